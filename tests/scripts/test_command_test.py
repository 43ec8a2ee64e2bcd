#!/usr/bin/python3
"""scripts/test.sh against stand-ins for the dependency installer, the build and
ctest: both platform roads are built and tested whatever the first one gives,
the command fails when either failed, and its last lines name what failed on
each road.

    python3 tests/scripts/test_command_test.py REPO_ROOT
"""
import os
import shutil
import subprocess
import sys
import tempfile

from script_fixture import report, write_script

# build.sh's stand-in: makes the build folder, fails when told to.
FAKE_BUILD = """#!/usr/bin/env bash
road=linux; dir=build
if [ "${1:-}" = posix ]; then road=posix; dir=build-posix; fi
echo "$road" >> "$CALLS"
case " ${FAIL_BUILD:-} " in *" $road "*) echo "build failed on $road" >&2; exit 1;; esac
mkdir -p "$(dirname "$0")/../$dir"
"""

# ctest's stand-in: writes the failed-tests list the way ctest does.
FAKE_CTEST = """#!/usr/bin/env bash
road=linux; [ "$(basename "$PWD")" = build-posix ] && road=posix
echo "ctest $road" >> "$CALLS"
eval "names=\\"\\${FAIL_TESTS_$road:-}\\""
[ -z "$names" ] && exit 0
mkdir -p Testing/Temporary
n=0
for name in $names; do n=$((n + 1)); echo "$n:$name"; done > Testing/Temporary/LastTestsFailed.log
exit 8
"""

CASES = [
    # (name, environment, expected exit status, calls, lines that must end the output)
    ("both pass", {}, 0, ["linux", "ctest linux", "posix", "ctest posix"],
     ["linux road: all tests passed", "posix road: all tests passed"]),
    ("the first road fails", {"FAIL_TESTS_linux": "Readiness.A Runner.B"}, 1,
     ["linux", "ctest linux", "posix", "ctest posix"],
     ["linux road: 2 failed:", "    Readiness.A", "    Runner.B", "posix road: all tests passed"]),
    ("the second road fails", {"FAIL_TESTS_posix": "ProcessRun.C"}, 1,
     ["linux", "ctest linux", "posix", "ctest posix"],
     ["linux road: all tests passed", "posix road: 1 failed:", "    ProcessRun.C"]),
    ("both fail", {"FAIL_TESTS_linux": "A.B", "FAIL_TESTS_posix": "C.D"}, 1,
     ["linux", "ctest linux", "posix", "ctest posix"],
     ["linux road: 1 failed:", "    A.B", "posix road: 1 failed:", "    C.D"]),
    ("the first build fails", {"FAIL_BUILD": "linux"}, 1, ["linux", "posix", "ctest posix"],
     ["linux road: the build failed", "posix road: all tests passed"]),
]


def run_case(repo, name, extra_env, expected_status, expected_calls, expected_tail):
    work = tempfile.mkdtemp(prefix="brevanto-test-command-")
    try:
        scripts = os.path.join(work, "repo", "scripts")
        os.makedirs(scripts)
        shutil.copy(os.path.join(repo, "scripts", "test.sh"), scripts)
        write_script(os.path.join(scripts, "install-deps.sh"), "#!/usr/bin/env bash\nexit 0\n")
        write_script(os.path.join(scripts, "build.sh"), FAKE_BUILD)
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        write_script(os.path.join(bin_dir, "ctest"), FAKE_CTEST)
        calls = os.path.join(work, "calls")
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), CALLS=calls)
        env.update(extra_env)
        run = subprocess.run(["bash", os.path.join(scripts, "test.sh")], env=env, capture_output=True, text=True,
                             timeout=60)
        failures = []
        if run.returncode != expected_status:
            failures.append("exit status %d, expected %d" % (run.returncode, expected_status))
        made = open(calls).read().split("\n")[:-1] if os.path.exists(calls) else []
        if made != expected_calls:
            failures.append("ran %r, expected %r" % (made, expected_calls))
        lines = run.stdout.rstrip("\n").split("\n")
        if lines[-len(expected_tail):] != expected_tail:
            failures.append("output ends %r, expected %r" % (lines[-len(expected_tail):], expected_tail))
        return ["%s: %s" % (name, failure) for failure in failures]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if os.uname().sysname != "Linux":
        print("only Linux runs both roads")
        return 0
    failures = []
    for case in CASES:
        failures += run_case(sys.argv[1], *case)
    return report(failures, "scripts/test.sh: %d cases OK" % len(CASES))


if __name__ == "__main__":
    sys.exit(main())
