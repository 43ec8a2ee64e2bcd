#!/usr/bin/python3
"""The two platform roads' builds (./build and ./build-posix, as
scripts/build.sh configures them) share their compiles: every compile command
as the compiler cache sees it (paths under the source tree made relative to
the compile's folder) is the same in both, but for the platform files and
their test. Skipped (status 77) while the other road is not configured: the
test command configures both before the second road's tests run.

    python3 tests/scripts/shared_compiles_test.py SOURCE_ROOT BUILD_DIR
"""
import json
import os
import sys

ROAD_FILES = ("src/base/platform/", "tests/unit/base/platform_test.cc")
SKIPPED = 77


def as_cached(root, command, directory):
    """The command's words with every path under `root` relative to `directory`."""
    words = []
    for word in command.split():
        at = word.find(root + "/")
        if at >= 0:
            word = word[:at] + os.path.relpath(word[at:], directory)
        words.append(word)
    return words


def commands(root, build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        return {os.path.relpath(e["file"], root): as_cached(root, e["command"], e["directory"]) for e in json.load(f)}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, build = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    name = "build-posix" if os.path.basename(build) == "build" else "build"
    other = os.path.join(root, name)
    if not os.path.exists(os.path.join(other, "compile_commands.json")):
        print("skipped: ./%s is not configured" % name)
        return SKIPPED
    ours, theirs = commands(root, build), commands(root, other)
    differing = sorted(f for f in ours.keys() & theirs.keys() if ours[f] != theirs[f] and not f.startswith(ROAD_FILES))
    for f in differing:
        print("FAIL: %s compiles differently in ./%s:\n  %s\n  %s" % (f, name, " ".join(ours[f]), " ".join(theirs[f])),
              file=sys.stderr)
    if not differing:
        print("%d compiles, all but the platform road's the same in ./%s" % (len(ours), name))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
