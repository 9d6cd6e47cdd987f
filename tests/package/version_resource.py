#!/usr/bin/env python3
"""Prints the version resource of a Windows DLL or program, as Windows reads
it for the file's properties: the fixed file and product versions and the
strings of the first string table.

usage: version_resource.py FILE
prints lines "FileVersion(fixed) 1.0.0.0", "ProductVersion(fixed) 1.0.0.0",
then "NAME VALUE" for every string; exits 1 when there is no resource.
"""
import struct
import sys


def sections(pe):
    off = struct.unpack_from("<I", pe, 0x3C)[0]
    assert pe[off:off + 4] == b"PE\0\0", "not a PE file"
    count = struct.unpack_from("<H", pe, off + 6)[0]
    opt_size = struct.unpack_from("<H", pe, off + 20)[0]
    table = off + 24 + opt_size
    for i in range(count):
        s = table + 40 * i
        name = pe[s:s + 8].rstrip(b"\0").decode()
        vsize, va, rsize, raw = struct.unpack_from("<IIII", pe, s + 8)
        yield name, va, raw, rsize


def find_version(pe):
    """The bytes of the RT_VERSION resource (type 16), first name and language."""
    for name, va, raw, _ in sections(pe):
        if name != ".rsrc":
            continue

        def entries(dir_off):
            named, ids = struct.unpack_from("<HH", pe, raw + dir_off + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", pe, raw + dir_off + 16 + 8 * i)
                yield ident, target

        for ident, target in entries(0):
            if ident != 16 or not target & 0x80000000:
                continue
            _, names = next(entries(target & 0x7FFFFFFF))
            _, langs = next(entries(names & 0x7FFFFFFF))
            data_rva, size = struct.unpack_from("<II", pe, raw + langs)
            start = raw + data_rva - va
            return pe[start:start + size]
    return None


def walk(block, out):
    """VS_VERSIONINFO and its children: (key, value bytes, children)."""
    length, value_len, kind = struct.unpack_from("<HHH", block, 0)
    end_key = block.index(b"\0\0", 6)
    while (end_key - 6) % 2:
        end_key = block.index(b"\0\0", end_key + 1)
    key = block[6:end_key].decode("utf-16-le")
    pos = (end_key + 2 + 3) & ~3
    value_bytes = value_len * 2 if kind == 1 else value_len
    value = block[pos:pos + value_bytes]
    pos = (pos + value_bytes + 3) & ~3
    children = []
    while pos < length:
        child_len = struct.unpack_from("<H", block, pos)[0]
        if child_len == 0:
            break
        children.append(walk(block[pos:pos + child_len], out))
        pos = (pos + child_len + 3) & ~3
    out.append((key, kind, value))
    return key, kind, value


def main():
    pe = open(sys.argv[1], "rb").read()
    res = find_version(pe)
    if res is None:
        print("no version resource", file=sys.stderr)
        return 1
    nodes = []
    walk(res, nodes)
    for key, kind, value in reversed(nodes):
        if key == "VS_VERSION_INFO":
            sig, _, fms, fls, pms, pls = struct.unpack_from("<IIIIII", value, 0)
            assert sig == 0xFEEF04BD, "bad fixed file info"
            print("FileVersion(fixed) %d.%d.%d.%d" % (fms >> 16, fms & 0xFFFF, fls >> 16, fls & 0xFFFF))
            print("ProductVersion(fixed) %d.%d.%d.%d" % (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF))
    for key, kind, value in reversed(nodes):
        if kind == 1 and value and key not in ("VS_VERSION_INFO",):
            print(key, value.decode("utf-16-le").rstrip("\0"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
