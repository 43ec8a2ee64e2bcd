#!/usr/bin/python3
"""scripts/start.sh with stand-ins for the dependency installer and cmake: it
configures with CMake's output shown, builds the daemon's target alone, and
runs the daemon with the arguments it was given.

    python3 tests/scripts/start_command_test.py REPO_ROOT
"""
import os
import shutil
import subprocess
import sys
import tempfile

from script_fixture import report, write_script

# cmake's stand-in: records its arguments, says what it does, and leaves a
# build folder with a daemon that names its arguments.
FAKE_CMAKE = """#!/usr/bin/env bash
echo "cmake $*" >> "$CALLS"
if [ "$1" = "--build" ]; then
  echo "[1/1] Linking CXX executable brevanto-core"
  printf '#!/bin/sh\\necho "daemon started with: $*"\\n' > "$2/brevanto-core"
  chmod +x "$2/brevanto-core"
else
  mkdir -p "$4"
  : > "$4/build.ninja"
  echo "-- Build files have been written to: $4"
fi
"""


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    work = tempfile.mkdtemp(prefix="brevanto-start-command-")
    failures = []
    try:
        scripts = os.path.join(work, "repo", "scripts")
        os.makedirs(scripts)
        for name in ("start.sh", "build.sh"):
            shutil.copy(os.path.join(sys.argv[1], "scripts", name), scripts)
            os.chmod(os.path.join(scripts, name), 0o755)
        write_script(os.path.join(scripts, "install-deps.sh"), "#!/usr/bin/env bash\nexit 0\n")
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        write_script(os.path.join(bin_dir, "cmake"), FAKE_CMAKE)
        calls = os.path.join(work, "calls")
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), CALLS=calls,
                   BREVANTO_BUILD_JOBS="2")
        run = subprocess.run(["bash", os.path.join(scripts, "start.sh"), "--port", "1234"], env=env,
                             capture_output=True, text=True, timeout=60)
        made = open(calls).read().splitlines() if os.path.exists(calls) else []
        expected = ["cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "cmake --build build --target brevanto-core -- -j2"]
        if made != expected:
            failures.append("cmake ran as %r, expected %r" % (made, expected))
        for shown in ("-- Build files have been written to: build", "[1/1] Linking CXX executable brevanto-core",
                      "daemon started with: --port 1234"):
            if shown not in run.stdout:
                failures.append("not shown: %r (output: %r)" % (shown, run.stdout))
        if run.returncode != 0:
            failures.append("exit status %d: %s" % (run.returncode, run.stderr))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(failures, "scripts/start.sh: configure shown, the daemon's target built alone, the daemon started: OK")


if __name__ == "__main__":
    sys.exit(main())
