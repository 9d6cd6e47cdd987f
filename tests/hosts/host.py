"""A Python host of the pelquor package: every call once on a real archive
in a folder of its own, and the failures a host meets. Run with the package
on PYTHONPATH and PELQUOR_LIBRARY naming the library to test, or neither
for the installed package."""
import os
import pathlib
import sys
import tempfile
import unittest

import pelquor


class Host(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="pelquor-py-", dir=os.environ.get("PELQUOR_HOST_DIR")))
        self.src = self.dir / "src"
        self.src.mkdir()
        (self.src / "a.txt").write_bytes(b"abc")
        (self.src / "b.bin").write_bytes(bytes(range(256)) * 3)
        (self.src / "caf\xe9.txt").write_bytes(b"\r\n\x1a\x00")  # a name that is not ASCII
        self.path = self.dir / "p.pq"

    def tearDown(self):
        for p in sorted(self.dir.rglob("*"), reverse=True):
            p.rmdir() if p.is_dir() else p.unlink()
        self.dir.rmdir()

    def test_every_call(self):
        files = sorted(self.src.iterdir())
        with pelquor.Archive(self.path) as a:
            self.assertEqual(a.pack(self.src), 3)
            self.assertEqual(len(a), 3)
            self.assertEqual(sorted(a.names()), sorted(p.name for p in files))
            for e in a:
                self.assertEqual(e.size, (self.src / e.name).stat().st_size)
                self.assertEqual(a.read(e.name), (self.src / e.name).read_bytes())
                self.assertEqual(a.read(e.index), (self.src / e.name).read_bytes())
            self.assertEqual(a.add(self.src / "a.txt", str(self.src / "b.bin")), [3, 768])
            self.assertEqual(a.insert(0, self.src / "a.txt"), 3)
            self.assertEqual(a.names()[0], "a.txt")
            a.remove(0)
            self.assertEqual(len(a), 5)
            self.assertEqual(a.find("b.bin"), a.names().index("b.bin"))

            out = self.dir / "out"
            out.mkdir()
            a.fetch("b.bin", str(out) + "/")
            self.assertEqual((out / "b.bin").read_bytes(), (self.src / "b.bin").read_bytes())

            every = self.dir / "every"
            every.mkdir()
            written = a.extract(every)
            self.assertEqual(set(written), {p.name for p in files})
            for p in files:
                self.assertEqual((every / p.name).read_bytes(), p.read_bytes())
            some = self.dir / "some"
            some.mkdir()
            self.assertEqual(set(a.extract(some, patterns=["*.txt"])), {"a.txt", "caf\xe9.txt"})
            self.assertEqual(sorted(os.listdir(some)), ["a.txt", "caf\xe9.txt"])

            plain = self.path.read_bytes()
            a.encrypt(1234)
            self.assertNotEqual(self.path.read_bytes(), plain)
            a.decrypt(1234)
            self.assertEqual(self.path.read_bytes(), plain)
            report = a.check()
            self.assertTrue(report.sound)
            self.assertEqual((report.count, report.file_size, report.fault), (5, len(plain), ""))
        with open(self.path, "ab") as f:
            f.write(b"!")
        report = pelquor.Archive(self.path).check()
        self.assertFalse(report.sound)
        self.assertEqual((report.entry, report.offset), (5, len(plain)))

    def test_failures(self):
        missing = self.dir / "none" / "x.pq"
        with pelquor.Archive(missing) as a:
            with self.assertRaises(pelquor.Error) as caught:
                len(a)
            e = caught.exception
            self.assertIsInstance(e, OSError)
            self.assertEqual((e.status, e.filename), ("open", str(missing)))
            self.assertTrue(e.strerror)
            self.assertIn(str(missing), str(e))
        a = pelquor.Archive(self.path)
        a.add(self.src / "a.txt")
        before = self.path.read_bytes()
        cases = [
            ("a missing file", lambda: a.add(self.src / "a.txt", self.src / "gone.txt"), "missing",
             str(self.src / "gone.txt")),
            ("the archive itself", lambda: a.add(self.path), "refused", None),
            ("an index past the end", lambda: a.remove(1), "no entry", str(self.path)),
            ("a name not there", lambda: a.read("b.bin"), "no entry", str(self.path)),
        ]
        for what, call, status, path in cases:
            with self.subTest(what), self.assertRaises(pelquor.Error) as caught:
                call()
            self.assertEqual(caught.exception.status, status, what)
            if path is not None:
                self.assertEqual(caught.exception.filename, path, what)
            self.assertEqual(self.path.read_bytes(), before, what)
        a.close()
        with self.assertRaises(ValueError):
            len(a)
        with self.assertRaises(TypeError):
            pelquor.Archive(self.path).remove(1.5)
        # A NUL would cut the path short and name another file.
        for call in (lambda: pelquor.Archive(str(self.path) + "\0x"), lambda: pelquor.Archive(self.path).read("a.txt\0")):
            with self.assertRaises(ValueError):
                call()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
