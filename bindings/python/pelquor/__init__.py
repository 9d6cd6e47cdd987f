"""Pelquor: many files in one archive file.

    import pelquor

    with pelquor.Archive("photos.pq") as a:
        a.add("holiday/beach.jpg", "holiday/hill.jpg")
        for entry in a:
            print(entry.index, entry.size, entry.name)
        data = a.read("beach.jpg")
        a.extract("out", patterns=["*.jpg"])

Every call opens the archive, does its work and closes it again; a call
that changes the archive and fails leaves it byte for byte as it was, and
raises pelquor.Error (an OSError) with the file that failed and the reason.

The library is libpelquor.so.1, loaded from the system's library path, or
the file that the environment variable PELQUOR_LIBRARY names.
"""

import ctypes
import fnmatch
import os
import sys
from typing import NamedTuple

__all__ = ["Archive", "Entry", "CheckReport", "Error"]

_SONAME = "libpelquor.so.1"


class Error(OSError):
    """A failed call: filename is the file that failed (the archive, a
    file being stored or written), strerror what the system said or what
    is wrong, status the kind of failure ("open", "no entry", ...)."""

    def __init__(self, status, path, reason, message):
        super().__init__(message)
        self.status = status
        self.filename = path
        self.strerror = reason

    def __str__(self):
        return self.args[0]


class Entry(NamedTuple):
    index: int
    name: str
    size: int


class CheckReport(NamedTuple):
    """What a structural check found: sound, or the first fault and where."""

    sound: bool
    file_size: int
    count: int
    entry: int
    offset: int
    fault: str


class _Report(ctypes.Structure):
    _fields_ = [
        ("sound", ctypes.c_int),
        ("file_size", ctypes.c_int64),
        ("count", ctypes.c_int32),
        ("entry", ctypes.c_int32),
        ("offset", ctypes.c_int64),
        ("fault", ctypes.c_char_p),
    ]


_NAME_TEST = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t)
_WRITTEN_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)

_lib = None


def _library():
    global _lib
    if _lib is not None:
        return _lib
    lib = ctypes.CDLL(os.environ.get("PELQUOR_LIBRARY") or _SONAME)
    handle = ctypes.c_void_p
    status = ctypes.c_int
    i32, p32 = ctypes.c_int32, ctypes.POINTER(ctypes.c_int32)
    signatures = {
        "pelquor_status_name": (ctypes.c_char_p, [ctypes.c_int]),
        "pelquor_open": (status, [ctypes.c_char_p, ctypes.POINTER(handle)]),
        "pelquor_close": (None, [handle]),
        "pelquor_message": (ctypes.c_char_p, [handle]),
        "pelquor_error_path": (ctypes.c_char_p, [handle]),
        "pelquor_error_reason": (ctypes.c_char_p, [handle]),
        "pelquor_count": (status, [handle, p32]),
        "pelquor_table": (status, [handle, p32, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p),
                                   ctypes.POINTER(ctypes.c_void_p)]),
        "pelquor_find": (status, [handle, ctypes.c_char_p, p32]),
        "pelquor_size": (status, [handle, i32, p32]),
        "pelquor_read": (status, [handle, i32, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]),
        "pelquor_fetch": (status, [handle, i32, ctypes.c_char_p]),
        "pelquor_extract": (status, [handle, ctypes.c_char_p, _NAME_TEST, _WRITTEN_FN, ctypes.c_void_p, p32]),
        "pelquor_check": (status, [handle, ctypes.POINTER(_Report)]),
        "pelquor_add": (status, [handle, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t, p32]),
        "pelquor_insert": (status, [handle, i32, ctypes.c_char_p, p32]),
        "pelquor_remove": (status, [handle, i32]),
        "pelquor_pack": (status, [handle, ctypes.c_char_p, p32]),
        "pelquor_encrypt": (status, [handle, i32]),
        "pelquor_decrypt": (status, [handle, i32]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    _lib = lib
    return lib


def _path(p):
    """A path or name as the library takes it: bytes, as the system sees them.
    A NUL would end the text early and name another file, so it is refused,
    as open() refuses it."""
    b = os.fsencode(p)
    if b"\0" in b:
        raise ValueError(f"embedded null byte in {p!r}")
    return b


def _index(i, what="index"):
    """A signed 32-bit number, as the library takes indexes and keys."""
    if isinstance(i, bool) or not isinstance(i, int):
        raise TypeError(f"the {what} must be an int, not {type(i).__name__}")
    if not -2**31 <= i < 2**31:
        raise OverflowError(f"{what} {i} is out of range")
    return i


class Archive:
    """One archive file, by path. No file is touched until a call needs it:
    an archive that is not there yet is made by the first call that adds."""

    def __init__(self, path):
        self._lib = _library()
        self.path = os.fspath(path)
        handle = ctypes.c_void_p()
        self._check(self._lib.pelquor_open(_path(self.path), ctypes.byref(handle)), handle=None)
        self._handle = handle

    # ---- the handle ----

    def close(self):
        """Frees the handle; the archive file is never held open between calls."""
        if self._handle:
            self._lib.pelquor_close(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        if getattr(self, "_handle", None):
            self.close()

    def __repr__(self):
        return f"pelquor.Archive({self.path!r})"

    def _live(self):
        if not self._handle:
            raise ValueError("the archive is closed")
        return self._handle

    def _check(self, status, handle=True):
        if status == 0:
            return
        name = self._lib.pelquor_status_name(status).decode("ascii")
        if handle is None:
            raise Error(name, self.path, name, f"{self.path}: {name}")
        h = self._handle
        raise Error(name, os.fsdecode(self._lib.pelquor_error_path(h)),
                    os.fsdecode(self._lib.pelquor_error_reason(h)), os.fsdecode(self._lib.pelquor_message(h)))

    # ---- reading ----

    def __len__(self):
        count = ctypes.c_int32()
        self._check(self._lib.pelquor_count(self._live(), ctypes.byref(count)))
        if count.value < 0:
            raise Error("malformed", self.path, f"negative entry count {count.value}",
                        f"{self.path}: damaged archive: negative entry count {count.value}")
        return count.value

    def entries(self):
        """Every entry, in one walk of the archive."""
        count, sizes, ends, names = ctypes.c_int32(), ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
        self._check(self._lib.pelquor_table(self._live(), ctypes.byref(count), ctypes.byref(sizes),
                                            ctypes.byref(ends), ctypes.byref(names)))
        n = count.value
        if n == 0:
            return []
        # Each array is copied in one piece; the names are cut apart here.
        sizes = memoryview(ctypes.string_at(sizes, 4 * n)).cast("i").tolist()
        ends = memoryview(ctypes.string_at(ends, ctypes.sizeof(ctypes.c_size_t) * n)).cast("N").tolist()
        blob = ctypes.string_at(names, ends[-1]) if ends[-1] else b""
        encoding, errors = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()  # as os.fsdecode
        names = [blob[start:end].decode(encoding, errors) for start, end in zip([0] + ends[:-1], ends)]
        return list(map(Entry._make, zip(range(n), names, sizes)))

    def __iter__(self):
        return iter(self.entries())

    def names(self):
        return [e.name for e in self.entries()]

    def find(self, name):
        """The index of the first entry with that name; Error when none has it."""
        index = ctypes.c_int32()
        self._check(self._lib.pelquor_find(self._live(), _path(name), ctypes.byref(index)))
        return index.value

    def _which(self, name_or_index):
        if isinstance(name_or_index, (str, bytes, os.PathLike)):
            return self.find(name_or_index)
        return _index(name_or_index)

    def read(self, name_or_index):
        """The bytes of an entry, by index or by name (the first of that name)."""
        index = self._which(name_or_index)
        size = ctypes.c_int32()
        self._check(self._lib.pelquor_size(self._live(), index, ctypes.byref(size)))
        got = ctypes.c_size_t()
        while True:
            buffer = ctypes.create_string_buffer(max(size.value, 0))
            self._check(self._lib.pelquor_read(self._handle, index, buffer, len(buffer), ctypes.byref(got)))
            if got.value <= len(buffer):
                return buffer.raw[:got.value]
            size.value = got.value  # changed by another program meanwhile

    def fetch(self, name_or_index, target):
        """Writes an entry to the file target, or into target when it ends with '/'."""
        self._check(self._lib.pelquor_fetch(self._live(), self._which(name_or_index), _path(target)))

    def extract(self, folder, patterns=None):
        """Writes every entry, or those whose names match one of the shell
        patterns, into folder; returns the names written, in order."""
        written = []
        if patterns is not None:
            patterns = [patterns] if isinstance(patterns, (str, bytes)) else list(patterns)
            patterns = [os.fsencode(p) for p in patterns]

        def wanted(_context, name, length):
            stored = ctypes.string_at(name, length)
            return any(fnmatch.fnmatchcase(stored, p) for p in patterns)

        def on_written(_context, name):
            written.append(os.fsdecode(name))

        test = _NAME_TEST(wanted) if patterns is not None else _NAME_TEST()
        self._check(self._lib.pelquor_extract(self._live(), _path(folder), test, _WRITTEN_FN(on_written), None, None))
        return written

    def check(self):
        """The first structural fault, or a sound report. A fault is a result;
        only an archive that cannot be opened or read raises."""
        report = _Report()
        self._check(self._lib.pelquor_check(self._live(), ctypes.byref(report)))
        return CheckReport(bool(report.sound), report.file_size, report.count, report.entry, report.offset,
                           os.fsdecode(report.fault or b""))

    # ---- changing the archive ----

    def add(self, *paths):
        """Appends the files in one rewrite, each under the last part of its
        path; returns their sizes. Nothing is added when one is missing."""
        files = (ctypes.c_char_p * len(paths))(*[_path(p) for p in paths])
        sizes = (ctypes.c_int32 * len(paths))()
        self._check(self._lib.pelquor_add(self._live(), files, len(paths), sizes))
        return list(sizes)

    def insert(self, index, path):
        """Stores the file before entry index; returns its size."""
        size = ctypes.c_int32()
        self._check(self._lib.pelquor_insert(self._live(), _index(index), _path(path), ctypes.byref(size)))
        return size.value

    def remove(self, index):
        self._check(self._lib.pelquor_remove(self._live(), _index(index)))

    def pack(self, folder):
        """Appends every file of the folder; returns how many."""
        count = ctypes.c_int32()
        self._check(self._lib.pelquor_pack(self._live(), _path(folder), ctypes.byref(count)))
        return count.value

    def encrypt(self, key):
        self._check(self._lib.pelquor_encrypt(self._live(), _index(key, "key")))

    def decrypt(self, key):
        self._check(self._lib.pelquor_decrypt(self._live(), _index(key, "key")))
