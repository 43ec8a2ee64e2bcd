#!/usr/bin/python3
"""Writes the agent reply target's seed corpus: one file per input, the first
byte picking the line limit (index into the target's table), the second the
chunk size, the rest the bytes the agent sends."""
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
ID = "6f1d7a52-1b7e-4c53-9a42-0c8e2b1f3d10"
# Indices into kLineLimits: 1, 16, 300, 8191, 8192, 8193, 64 MiB.
TINY, SMALL, MEDIUM, READ_MINUS, READ, READ_PLUS, REAL = range(7)


def line(obj):
    return (json.dumps(obj, separators=(",", ":")) + "\n").encode()


def nested(levels):
    return b'{"id":"' + ID.encode() + b'","result":' + b"[" * levels + b"]" * levels + b"}\n"


tree = {"id": ID, "result": {"hierarchy": [{"class": "android.widget.Button", "text": "OK" * 20,
                                            "bounds": {"left": 0, "top": 10, "right": 200, "bottom": 80}}] * 60}}

seeds = {
    "success": (REAL, 200, line({"id": ID, "result": {"found": True, "element": {"text": "Login"}}})),
    "agent_error": (REAL, 200, line({"id": ID, "error": {"message": "Element not found", "type": "ELEMENT_NOT_FOUND"}})),
    "error_not_object": (REAL, 200, line({"id": ID, "error": "boom", "result": 1})),
    "other_id": (REAL, 200, line({"id": "someone-else", "result": {}})),
    "no_id": (REAL, 200, line({"result": [1, 2.5, -3, None, "x"]})),
    "numeric_id": (REAL, 200, line({"id": 7, "result": True})),
    "byte_by_byte": (REAL, 0, line({"id": ID, "result": "pong"}) + line({"id": ID, "result": {}})),
    "blank_then_reply": (REAL, 200, b"\n  \r\n" + line({"id": ID, "result": {}})),
    "crlf_and_spaces": (REAL, 200, b"  " + line({"id": ID, "result": {}})[:-1] + b" \r\n"),
    "bad_utf8": (REAL, 200, b'{"id":"' + ID.encode() + b'","result":"\xff\xfe"}\n'),
    "escapes": (REAL, 200, b'{"id":"' + ID.encode() + b'","result":"\\u00e9\\ud83d\\ude00\\n\\"[{"}\n'),
    "brackets_in_strings": (REAL, 200, b'{"id":"' + ID.encode() + b'","result":"[[[[{{{{\\\\"}\n'),
    "not_json": (REAL, 200, b"HTTP/1.1 400 Bad Request\n"),
    "truncated": (REAL, 200, b'{"id":"' + ID.encode() + b'","result":\n'),
    "no_newline_at_end": (REAL, 200, line({"id": ID, "result": {}})[:-1]),
    "deep_at_limit": (REAL, 255, nested(999)),
    "deep_over_limit": (REAL, 255, nested(1001)),
    "large_across_reads": (REAL, 200, line(tree)),
    "over_small_limit": (SMALL, 3, line({"id": ID, "result": "this line is longer than sixteen bytes"})),
    "at_tiny_limit": (TINY, 0, b"x\n\n{}\n"),
    "newline_at_read_size": (READ_MINUS, 192, b" " * 8190 + b"{}\n" + line({"id": ID, "result": {}})),
    "just_over_read_size": (READ, 192, b" " * 8193 + b"\n"),
    "fits_one_over": (READ_PLUS, 255, b" " * 8191 + b"{}\n"),
    "two_replies_one_chunk": (MEDIUM, 255, line({"id": ID, "result": 1}) + line({"id": ID, "result": 2})),
}

out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "agent_reply")
os.makedirs(out_dir, exist_ok=True)
for name, (limit, chunk, payload) in seeds.items():
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(bytes([limit, chunk]) + payload)
print(len(seeds), "seeds written")
