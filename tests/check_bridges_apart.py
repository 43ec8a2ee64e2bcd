#!/usr/bin/env python3
"""Fails when a platform bridge (src/adb/, src/ios/) includes headers other
than its own and src/base/'s: what a bridge shares with the other, or with
another module (the capture CA's files, say), belongs in src/base/.

Usage: check_bridges_apart.py REPO_ROOT
Before checking the repository it checks itself on a planted violation, so a
pattern that silently stopped matching cannot pass unnoticed."""
import os
import re
import sys
import tempfile

import source_check

BRIDGES = ("adb", "ios")
SUFFIXES = (".cc", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s+"(\w+)/')


def violations(root):
    found = []
    for bridge in BRIDGES:
        top = os.path.join(root, "src", bridge)
        for dirpath, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if match and match.group(1) not in (bridge, "base"):
                            found.append(f"{rel}:{number}: {line.strip()}")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as root:
        for bridge in BRIDGES:
            os.makedirs(os.path.join(root, "src", bridge))
        with open(os.path.join(root, "src", "adb", "ok.cc"), "w") as f:
            f.write('#include "adb/runner.h"\n#include "base/text.h"\n')
        with open(os.path.join(root, "src", "ios", "bad.cc"), "w") as f:
            f.write('#include "ios/xcrun.h"\n#include "adb/parsers.h"\n')
        with open(os.path.join(root, "src", "adb", "bad.h"), "w") as f:
            f.write('#include "base/fd.h"\n#include "mitm_ca/ca_files.h"\n')
        found = violations(root)
        if len(found) != 2 or "src/adb/bad.h:2" not in found[0] or "src/ios/bad.cc:2" not in found[1]:
            sys.exit("self-test failed: " + repr(found))


def main():
    return source_check.run(self_test, violations, sys.argv[1], "include(s) by a platform bridge of another module than base")


if __name__ == "__main__":
    sys.exit(main())
