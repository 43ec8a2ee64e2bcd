#!/usr/bin/python3
"""Writes the archive check's seed corpus: one file per input, the first byte
picking the road (0 raw tar, 1 gzip, 2 gzip with the Android link allowance),
the rest the archive. Sound archives in each format tar programs write, and
the hostile and broken ones the check must refuse."""
import gzip
import io
import os
import sys
import tarfile

here = os.path.dirname(os.path.abspath(__file__))


def archive(members, fmt=tarfile.GNU_FORMAT, pax_headers=None):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt, pax_headers=pax_headers) as tar:
        for kind, name, extra in members:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            data = None
            if kind == "file":
                data = extra.encode()
                info.size = len(data)
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
            elif kind == "sym":
                info.type = tarfile.SYMTYPE
                info.linkname = extra
            elif kind == "hard":
                info.type = tarfile.LNKTYPE
                info.linkname = extra
            elif kind == "chr":
                info.type = tarfile.CHRTYPE
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def gz(data):
    return gzip.compress(data, mtime=0)


def header(name, kind=tarfile.REGTYPE, size=0, linkname=""):
    """One ustar header block, its size field as given (no data follows)."""
    info = tarfile.TarInfo(name)
    info.mtime = 1700000000
    info.type = kind
    info.size = size
    info.linkname = linkname
    return info.tobuf(tarfile.USTAR_FORMAT)


def members_only(data):
    """An archive without its end marker and padding, for more members to follow."""
    end = len(data.rstrip(b"\0"))
    return data[: (end + 511) // 512 * 512]


def pax_header(records):
    """A pax extended header with exactly these records, whatever the member
    after it says."""
    payload = b""
    for key, value in records:
        record = (" %s=%s\n" % (key, value)).encode()
        length = len(record) + 1
        length = len(record) + len(str(length))
        payload += str(length).encode() + record
    block = header("PaxHeader", tarfile.XHDTYPE, len(payload))
    return block + payload + b"\0" * (-len(payload) % 512)


tree = [("dir", "./", None), ("dir", "./Documents", None), ("file", "./Documents/a.txt", "hello"),
        ("sym", "./Library/up", "../Documents/a.txt"), ("hard", "./b.txt", "./Documents/a.txt")]
long_name = "./Library/" + "L" * 120 + "/" + "M" * 120 + ".txt"
seeds = {
    "gnu_tree": (1, gz(archive(tree))),
    "pax_tree": (1, gz(archive(tree, tarfile.PAX_FORMAT))),
    "ustar_raw": (0, archive(tree, tarfile.USTAR_FORMAT)),
    "gnu_long_names": (0, archive(tree + [("file", long_name, "x"), ("sym", "./l", long_name[2:])])),
    "pax_long_names": (0, archive(tree + [("file", long_name, "x"), ("sym", "./l", long_name[2:])],
                                  tarfile.PAX_FORMAT)),
    "android_lib": (2, gz(archive(tree + [("sym", "./lib", "/data/app/~~a/com.example-1/lib/arm64")]))),
    "dot_dot": (1, gz(archive(tree + [("file", "../evil", "x")]))),
    "absolute": (1, gz(archive(tree + [("file", "/etc/evil", "x")]))),
    "symlink_escape": (1, gz(archive(tree + [("sym", "./out", "../../etc")]))),
    "symlink_absolute": (1, gz(archive(tree + [("sym", "./out", "/etc")]))),
    "hardlink_escape": (1, gz(archive(tree + [("hard", "./h", "../../etc/shadow")]))),
    "device": (1, gz(archive(tree + [("chr", "./tty", None)]))),
    "fifo": (1, gz(archive(tree + [("fifo", "./pipe", None)]))),
    "chain_escape": (0, archive(tree + [("sym", "a/b/up", "../.."), ("sym", "a/b/t", "UP/../x")])),
    "beneath_link": (0, archive(tree + [("sym", "./s", "Documents"), ("file", "./s/x", "x")])),
    "loop": (0, archive(tree + [("sym", "a", "b"), ("sym", "b", "a")])),
}
sound = archive(tree)
seeds["truncated"] = (1, gz(sound)[:-9])
seeds["trailing_garbage"] = (1, gz(sound) + b"garbage")
seeds["two_gzip_members"] = (1, gz(sound[:1024]) + gz(sound[1024:]))
bad = bytearray(sound)
bad[148] = ord("7") if bad[148] != ord("7") else ord("6")
seeds["bad_checksum"] = (0, bytes(bad))
seeds["after_end_marker"] = (0, sound + archive([("file", "../late", "x")]))
seeds["global_pax"] = (0, archive(tree, tarfile.PAX_FORMAT, {"comment": "seed"}))
seeds["global_pax_path"] = (0, archive(tree, tarfile.PAX_FORMAT, {"path": "../x"}))

# Pax records that say otherwise than the header: a reader without pax support
# (the device's tar) unpacks another archive than the check reads.
seeds["pax_size_hides_headers"] = (2, gz(members_only(archive(tree)) + pax_header([("size", "1024")]) +
                                         header("files/cover") +
                                         header("files/h", tarfile.LNKTYPE, linkname="/data/system/packages.xml") +
                                         header("files/after") + b"\0" * 1024))
seeds["pax_linkpath_over_lib"] = (2, gz(members_only(archive(tree)) + pax_header([("linkpath", "files")]) +
                                        header("x", tarfile.SYMTYPE, linkname="lib") +
                                        header("h", tarfile.LNKTYPE, linkname="x/libc.so") + b"\0" * 1024))

# Hard links through the archive's own symbolic links (the device's tar links
# by name, through whatever links it has created), to later members, to
# directories.
seeds["hardlink_through_link"] = (2, gz(archive(tree + [("sym", "./s", "."), ("hard", "./h", "s/lib/libnative.so")])))
seeds["hardlink_through_climbing_link"] = (2, gz(archive(tree + [("sym", "./files/top", ".."),
                                                                 ("hard", "./files/h", "files/top/lib/libnative.so")])))
seeds["hardlink_through_chain"] = (2, gz(archive(tree + [("sym", "a", "b"), ("sym", "b", "."),
                                                         ("hard", "h", "a/lib/libnative.so")])))
seeds["hardlink_through_up"] = (2, gz(archive(tree + [("sym", "up", "Documents/.."), ("hard", "h", "up/lib/x.so")])))
seeds["hardlink_beside_lib"] = (2, gz(archive(tree + [("sym", "./lib", "/data/system"), ("sym", "s", "."),
                                                      ("hard", "h", "s/lib/packages.xml")])))
seeds["hardlink_to_later"] = (0, archive(tree + [("hard", "./h", "./late.txt"), ("file", "./late.txt", "x")]))
seeds["hardlink_to_directory"] = (0, archive(tree + [("hard", "./h", "./Documents")]))
# The kept lib link under a spelling the restore's exclusion does not match.
seeds["lib_without_dot_slash"] = (2, gz(archive(tree + [("sym", "lib", "/")])))
# What toybox reads otherwise than the check would: a blank before a pax key,
# a name prefix in a GNU header.
seeds["pax_blank_key"] = (2, gz(members_only(archive(tree)) + pax_header([(" path", "files/evil")]) +
                                header("files/ok") + b"\0" * 1024))
gnu_prefixed = bytearray(header("files/ok"))
gnu_prefixed[257:265] = b"ustar  \0"
gnu_prefixed[345:349] = b"evil"
gnu_prefixed[148:156] = b" " * 8
gnu_prefixed[148:156] = b"%06o\0 " % sum(gnu_prefixed)
seeds["gnu_prefix"] = (0, members_only(archive(tree)) + bytes(gnu_prefixed) + b"\0" * 1024)
# Names the header cannot hold, as Python (its default pax format) and bsdtar
# shorten them.
seeds["python_non_ascii"] = (1, gz(archive(tree + [("file", "./caf\u00e9-\u00fc.txt", "x")], tarfile.PAX_FORMAT)))
deep_head = "./Library/" + "A" * 90
seeds["bsdtar_long_path"] = (0, members_only(archive(tree)) +
                             pax_header([("path", deep_head + "/" + "B" * 90 + "/" + "C" * 90 + "/notes.txt")]) +
                             header(deep_head + "/" + "C" * 90 + "/notes.txt") + b"\0" * 1024)
# Headers the device's tar reads otherwise than the check, though the check
# accepts them: the device is given only the archive written again.
seeds["regular_with_link_target"] = (2, gz(members_only(archive(tree)) +
                                           header("files/a", size=5, linkname="/data/system/packages.xml") +
                                           b"hello" + b"\0" * 507 + b"\0" * 1024))
long_link = bytearray(header("././@LongLink", tarfile.GNUTYPE_LONGLINK, 26))
seeds["regular_after_long_link"] = (2, gz(members_only(archive(tree)) + bytes(long_link) +
                                          b"/data/system/packages.xml\0" + b"\0" * 486 + header("files/a") +
                                          b"\0" * 1024))
empty_named_pax = bytearray(header("", tarfile.XHDTYPE, 16))
seeds["pax_with_empty_name"] = (2, gz(members_only(archive(tree)) + bytes(empty_named_pax) +
                                      b"16 path=files/a\n" + b"\0" * 496 + header("files/a") + b"\0" * 1024))
seeds["vendor_key_renaming"] = (2, gz(members_only(archive(tree)) + pax_header([("RHT.path", "lib/x")]) +
                                      header("files/ok") + b"\0" * 1024))
blank_size = bytearray(header("files/a", size=64))
blank_size[124:136] = b" 0000000100\0"[:12]
blank_size[148:156] = b" " * 8
blank_size[148:156] = b"%06o\0 " % sum(blank_size)
seeds["size_with_leading_blank"] = (2, gz(members_only(archive(tree)) + bytes(blank_size) + b"d" * 64 +
                                          b"\0" * 448 + b"\0" * 1024))
# Ordinary archives once refused: long link targets in pax, links to the
# app's own directory by its absolute path.
seeds["pax_long_link_target"] = (1, gz(archive(tree + [("sym", "./l", "Documents/" + "d/" * 60 + "x")],
                                               tarfile.PAX_FORMAT)))
seeds["own_absolute_link"] = (2, gz(archive(tree + [("sym", "./l", "/data/user/0/com.example.app/Documents")])))
out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "archive")
os.makedirs(out_dir, exist_ok=True)
for name, (road, data) in seeds.items():
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(bytes([road]) + data)
print(len(seeds), "seeds written")
