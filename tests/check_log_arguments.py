#!/usr/bin/env python3
"""Fails when a log call's arguments do something the program needs done.

A log line whose level the filter drops evaluates none of its arguments, so a
wait, a read or write, a counter or an assignment inside one happens only
while that level is logged. Such work runs as a statement of its own.

Usage: check_log_arguments.py REPO_ROOT
Before checking the repository it checks itself on planted violations, so a
pattern that silently stopped matching cannot pass unnoticed."""
import os
import re
import sys
import tempfile

import source_check

LOG_CALL = re.compile(r"\bBLOG(?:_[A-Z]+)?\s*\(")
STRING_OR_CHAR = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'')
EFFECTS = [
    ("increment or decrement", re.compile(r"\+\+|--")),
    ("assignment", re.compile(r"(?<![=!<>+\-*/%&|^])=(?!=)|[+\-*/%&|^]=(?!=)")),
    ("call with an effect",
     re.compile(r"\b(?:wait|read|write|take|pop|push|release|exchange|fetch|erase|remove|kill|send|recv|close"
                r"|run|consume|spawn|start|stop)(?:_\w*)?\s*\(")),
]
SCANNED_DIRS = ("src",)
SUFFIXES = (".cc", ".h")
# The macros themselves.
SKIPPED = ("src/base/log.h",)


def log_calls(text):
    """(line, arguments) of each log call, with string and character literals blanked."""
    for match in LOG_CALL.finditer(text):
        depth, at = 1, match.end()
        body = []
        while at < len(text) and depth:
            literal = STRING_OR_CHAR.match(text, at)
            if literal:
                body.append('""')
                at = literal.end()
                continue
            ch = text[at]
            depth += ch == "("
            depth -= ch == ")"
            body.append(ch)
            at += 1
        yield text.count("\n", 0, match.start()) + 1, "".join(body[:-1])


def violations(root):
    found = []
    for top in SCANNED_DIRS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if rel in SKIPPED:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for line, arguments in log_calls(text):
                    for label, pattern in EFFECTS:
                        if pattern.search(arguments):
                            found.append(f"{rel}:{line}: {label}: {' '.join(arguments.split())[:160]}")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "src"))
        with open(os.path.join(root, "src", "a.cc"), "w") as f:
            f.write('BLOG_INFO(kTarget, fmt::format("Received {}", name(wait_for_signal())));\n'
                    'BLOG_DEBUG(kTarget, "n", log::number("n", ++count));\n'
                    'BLOG_WARN(kTarget, "x", log::text("v", value = next));\n'
                    'BLOG_INFO(kTarget, "ok (a == b) -- (c)", log::number("n", a == b), log::text("e", read.error().outer()));\n')
        found = violations(root)
        if [v.split(":")[1] for v in found] != ["1", "2", "3"]:
            sys.exit("self-test failed: " + repr(found))


def main():
    return source_check.run(self_test, violations, sys.argv[1], "log call(s) whose arguments carry an effect")


if __name__ == "__main__":
    sys.exit(main())
