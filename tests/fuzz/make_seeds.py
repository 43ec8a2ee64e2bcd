#!/usr/bin/python3
"""Writes the decoder's seed corpus: one file per input, the first byte picking
the message type by its index in brevanto.proto (the order of declaration)."""
import os
import re
import sys

here = os.path.dirname(os.path.abspath(__file__))
proto = open(os.path.join(here, "..", "..", "proto", "brevanto.proto")).read()
types = re.findall(r"^message (\w+)", proto, re.M)


def varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([(v & 0x7F) | 0x80])
        v >>= 7
    return out + bytes([v])


def key(n, wt):
    return varint((n << 3) | wt)


def ld(n, payload):
    return key(n, 2) + varint(len(payload)) + payload


def chain(levels):
    inner = b""
    for _ in range(levels - 1):
        inner = ld(10, inner)
    return inner


seeds = {
    "tap_full": ("TapRequest", ld(1, b"req-1") + ld(2, ld(2, b"Login") + ld(10, ld(7, b"form"))) + key(3, 0) + varint(5000)),
    "tap_empty": ("TapRequest", b""),
    "tap_role": ("TapRequest", ld(2, ld(1, ld(1, b"button") + ld(2, b"OK") + key(3, 0) + b"\x01"))),
    "tap_deep": ("TapRequest", ld(2, chain(100))),
    "tap_too_deep": ("TapRequest", ld(2, chain(101))),
    "tap_bad_utf8": ("TapRequest", ld(1, b"\xff\xfe")),
    "tap_unknown_fields": ("TapRequest", key(99, 0) + b"\x07" + key(99, 1) + b"12345678" + key(99, 5) + b"1234" + key(99, 3) + key(1, 0) + b"\x01" + key(99, 4)),
    "tap_long_varint": ("TapRequest", key(3, 0) + b"\x80" * 10 + b"\x01"),
    "coords": ("TapCoordinatesRequest", key(2, 5) + b"\x00\x00\x80\x3f" + key(3, 5) + b"\x00\x00\x00\xc0"),
    "select_index": ("SelectOptionRequest", key(4, 0) + b"\xff" * 9 + b"\x01" + ld(3, b"Blue")),
    "set_device": ("SetDeviceRequest", ld(2, b"emulator-5554") + key(3, 0) + b"\x01" + ld(4, b"a.example") + ld(4, b"b.example")),
    "route_register": ("NetworkRouteClientMessage", ld(1, ld(1, b"r1") + ld(2, b"**/api/*"))),
    "route_decision": ("NetworkRouteClientMessage", ld(3, ld(1, b"i1") + ld(3, ld(1, b"https://x") + ld(3, ld(1, b"a") + ld(2, b"b")) + ld(4, b"\x00\xff")))),
    "route_fulfill_after_fetch": ("NetworkRouteClientMessage", ld(3, ld(4, key(1, 0) + b"\xc8\x01") + ld(6, ld(3, b"body")))),
    "route_subscribe": ("NetworkRouteClientMessage", ld(4, key(7, 0) + b"\x01")),
    "scroll": ("ScrollRequest", ld(2, ld(6, b"List")) + ld(3, b"down") + ld(4, ld(2, b"Item 50")) + key(5, 5) + b"\x00\x00\x48\x42"),
    "start_agent": ("StartAgentRequest", ld(2, b"com.example") + ld(3, b"/a.apk") + ld(4, b"/t.apk") + key(7, 0) + b"\x01"),
}

out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "decoder")
os.makedirs(out_dir, exist_ok=True)
for name, (type_name, payload) in seeds.items():
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(bytes([types.index(type_name)]) + payload)
print(len(seeds), "seeds written")
