#!/usr/bin/env python3
"""The kernel's cache of files that benchmarks read warm.

  page_cache.py refill STATE LOG FILE...
      Drops what the kernel keeps of each FILE, then reads them whole again,
      in an order that turns by one on every call (STATE keeps the count),
      and adds a line per file to LOG: the order it was read in, and how
      its first 64 MiB sit in memory (below).

  page_cache.py placement FILE
      How the first 64 MiB of FILE sit in memory once read: pages, pages
      in large folios, and the share of pages whose next page follows at
      the next physical address.

A warm read of a FUSE file copies from 4 KiB pages wherever the kernel put
them, and where they are decides much of how fast it runs; which file is
filled first after both were dropped decides much of where they land.
Refilling before every timed run, in turns, gives each file both places.
Physical addresses need root (/proc/self/pagemap, /proc/kpageflags);
without it, the placement is left empty.
"""
import mmap
import os
import struct
import sys

PAGE = 4096
LOOK = 64 << 20


def drop(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def read_whole(path):
    buffer = bytearray(1 << 20)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buffer):
            pass


def placement(path):
    """(pages, pages in large folios, share of pages followed by the next frame) or None."""
    fd = os.open(path, os.O_RDONLY)
    try:
        size = min(os.fstat(fd).st_size, LOOK) // PAGE * PAGE
        if size == 0:
            return None
        view = mmap.mmap(fd, size, prot=mmap.PROT_READ)
    finally:
        os.close(fd)
    try:
        for at in range(0, size, PAGE):
            view[at]  # maps the page the kernel keeps
        base = None
        me = os.path.realpath(path)
        with open("/proc/self/maps") as maps:
            for line in maps:
                if line.rstrip().endswith(me):
                    base = int(line.split("-")[0], 16)
                    break
        if base is None:
            return None
        frames, large = [], 0
        with open("/proc/self/pagemap", "rb") as pm, open("/proc/kpageflags", "rb") as kf:
            pm.seek(base // PAGE * 8)
            entries = struct.unpack(f"{size // PAGE}Q", pm.read(size // PAGE * 8))
            for e in entries:
                frame = e & ((1 << 55) - 1)
                if not e >> 63 or frame == 0:
                    return None  # not present, or addresses hidden from this user
                frames.append(frame)
                kf.seek(frame * 8)
                flags = struct.unpack("Q", kf.read(8))[0]
                large += bool(flags & (1 << 15 | 1 << 16))  # head or tail of a compound page
        following = sum(1 for a, b in zip(frames, frames[1:]) if b == a + 1)
        return len(frames), large, following / max(1, len(frames) - 1)
    except OSError:
        return None
    finally:
        view.close()


def main(argv):
    if len(argv) >= 4 and argv[0] == "refill":
        state, log, files = argv[1], argv[2], argv[3:]
        turn = int(open(state).read() or 0) if os.path.exists(state) else 0
        order = files[turn % len(files):] + files[:turn % len(files)]
        for path in files:
            drop(path)
        for path in order:
            read_whole(path)
        with open(state, "w") as f:
            f.write(str(turn + 1))
        with open(log, "a") as f:
            for position, path in enumerate(order, 1):
                p = placement(path)
                f.write(f"{turn},{position},{path}," + (f"{p[0]},{p[1]},{p[2]:.3f}" if p else ",,") + "\n")
        return 0
    if len(argv) == 2 and argv[0] == "placement":
        p = placement(argv[1])
        if p is None:
            print(f"{argv[1]}: placement not visible (root is needed)")
            return 1
        print(f"{argv[1]}: {p[0]} pages, {p[1]} in large folios, {p[2]:.1%} followed by the next frame")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
