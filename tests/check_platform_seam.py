#!/usr/bin/env python3
"""Fails when an interface that plain POSIX systems (macOS) lack is used
outside src/base/platform/, the one place allowed to choose between roads.

Usage: check_platform_seam.py REPO_ROOT
Before checking the repository it checks itself on a planted violation, so a
pattern that silently stopped matching cannot pass unnoticed."""
import os
import re
import sys
import tempfile

import source_check

LINUX_ONLY = [
    ("pidfd", r"\bpidfd_\w+|\bSYS_pidfd"),
    ("pipe2", r"\bpipe2\s*\("),
    ("accept4", r"\baccept4\s*\("),
    ("socket type flags", r"\bSOCK_(CLOEXEC|NONBLOCK)\b"),
    ("MSG_NOSIGNAL", r"\bMSG_NOSIGNAL\b"),
    ("closefrom", r"closefrom"),
    ("epoll", r"\bepoll_\w+|sys/epoll\.h"),
    ("signalfd", r"\bsignalfd\b|sys/signalfd\.h"),
    ("eventfd", r"\beventfd\b|sys/eventfd\.h"),
    ("prctl", r"\bprctl\s*\(|sys/prctl\.h"),
    ("POLLRDHUP", r"\bPOLLRDHUP\b"),
    ("socket queue sizes", r"\b(SIOCOUTQ|SIOCINQ|TIOCOUTQ)\b|linux/sockios\.h"),
    ("raw system calls", r"\bsyscall\s*\(|sys/syscall\.h"),
    ("Linux test", r"__linux__"),
    ("Linux stat field", r"\bst_mtim\b"),
    ("spawn extensions", r"posix_spawn_\w+_np\b"),
    ("/proc", r"\"/proc\b"),
    ("glibc allocator", r"\bmallopt\s*\(|\bmalloc_trim\s*\(|<malloc\.h>"),
]
# Shell lines that adb runs on the device name the device's /proc, not ours.
DEVICE_SHELL_DIRS = ("src/adb/", "tests/unit/adb/")
ALLOWED_DIR = "src/base/platform/"
SCANNED_DIRS = ("src", "tests", "bench")
SUFFIXES = (".cc", ".h", ".cpp", ".hpp")


def violations(root):
    found = []
    for top in SCANNED_DIRS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if rel.startswith(ALLOWED_DIR):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        for label, pattern in LINUX_ONLY:
                            if label == "/proc" and rel.startswith(DEVICE_SHELL_DIRS):
                                continue
                            if re.search(pattern, line):
                                found.append(f"{rel}:{number}: {label}: {line.strip()}")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "src", "base", "platform"))
        os.makedirs(os.path.join(root, "src", "other"))
        with open(os.path.join(root, "src", "base", "platform", "ok.cc"), "w") as f:
            f.write("int fd = ::accept4(l, 0, 0, SOCK_CLOEXEC);\n")
        with open(os.path.join(root, "src", "other", "bad.cc"), "w") as f:
            f.write("send(fd, p, n, MSG_NOSIGNAL);\n#ifdef __linux__\n")
        found = violations(root)
        if len(found) != 2 or not all("src/other/bad.cc" in v for v in found):
            sys.exit("self-test failed: " + repr(found))


def main():
    return source_check.run(self_test, violations, sys.argv[1], f"use(s) of Linux-only interfaces outside {ALLOWED_DIR}")


if __name__ == "__main__":
    sys.exit(main())
