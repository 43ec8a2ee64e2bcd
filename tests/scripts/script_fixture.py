"""Shared by the tests of the repository's scripts: stand-in programs and the
report at the end."""
import os
import stat
import sys


def write_script(path, text):
    """An executable file with this text."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def report(failures, success_line):
    """Prints the failures (or the success line); the exit status."""
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if not failures:
        print(success_line)
    return 1 if failures else 0
