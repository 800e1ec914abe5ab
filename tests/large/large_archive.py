#!/usr/bin/env python3
"""Archives past 2 GiB and at the 4 GiB limit, written by the real tool.

Usage: large_archive.py KESTRUP [unittest names...]

The inputs are sparse files (holes read as zeros, with a few marker bytes
written in), so they cost no disk space; the archives are real files of up
to 4 GiB - 1 bytes. Slow (minutes) and disk-hungry: label "large", not run
by CI.
"""
import os
import shutil
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import kestrup_process  # noqa: E402  (tests/support)

TOOL = None
GIB = 1 << 30
CHUNK = 16 << 20


def sparse_file(path, size, markers=()):
    """A file of `size` bytes, zeros but for the (offset, bytes) markers."""
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in markers:
            f.seek(offset)
            f.write(data)


class LargeArchives(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrup-large-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, args):
        r = kestrup_process.run(TOOL, args, self.dir, timeout=1800)
        return r.status, r.out

    def assert_refused(self, args, expected_out):
        """The run fails with `expected_out` and leaves only its input behind."""
        status, out = self.run_tool(args)
        self.assertEqual(out, expected_out)
        self.assertEqual(status, 1)
        self.assertFalse(os.path.exists(self.path("out.zip")))
        self.assertEqual(sorted(os.listdir(self.dir)), ["z.bin"])

    def assert_readers_accept(self, archive, inputs):
        """inputs: list of (stored name, input path), in archive order."""
        self.assertEqual(kestrup_process.reader_failures(archive), [])
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
            self.assertEqual([i.filename for i in infos], [name for name, _ in inputs])
            for info, (name, source) in zip(infos, inputs):
                self.assertEqual(info.file_size, os.path.getsize(source), name)
                # zipfile checks the CRC at the end of the stream; the bytes
                # are compared with the input on the way.
                with z.open(info) as got, open(source, "rb") as want:
                    offset = 0
                    while True:
                        a = got.read(CHUNK)
                        b = want.read(CHUNK)
                        self.assertEqual(len(a), len(b), "%s: length differs near %d" % (name, offset))
                        if a != b:
                            self.fail("%s: data differ in the %d bytes from %d" % (name, len(a), offset))
                        if not a:
                            break
                        offset += len(a)

    def test_archive_past_two_gib(self):
        # Two stored entries carry the third's local header and the central
        # directory past 2 GiB, where offsets no longer fit a signed 32-bit number.
        sparse_file(self.path("first.bin"), 3 * GIB // 2, [(0, b"first"), (3 * GIB // 2 - 4, b"last")])
        sparse_file(self.path("second.bin"), 3 * GIB // 4, [(12345, b"\x01\x02\x03"), (GIB // 2, b"middle")])
        with open(self.path("small.txt"), "wb") as f:
            f.write(b"".join(b"after two GiB, line %d\n" % i for i in range(1000)))
        status, out = self.run_tool(["out.zip", "-0", "first.bin", "second.bin", "-6", "small.txt"])
        self.assertEqual(out, b"creating out.zip\nadding first.bin\nadding second.bin\nadding small.txt\n")
        self.assertEqual(status, 0)
        archive = self.path("out.zip")
        self.assertGreater(os.path.getsize(archive), 2 * GIB + GIB // 4)
        with zipfile.ZipFile(archive) as z:
            self.assertGreater(z.getinfo("small.txt").header_offset, 2 * GIB)
        self.assert_readers_accept(archive, [("first.bin", self.path("first.bin")),
                                             ("second.bin", self.path("second.bin")),
                                             ("small.txt", self.path("small.txt"))])

    # One stored entry named "z.bin": 35 bytes of local header, 51 of
    # central header and 22 of end record around its data.
    OVERHEAD = 30 + 5 + 46 + 5 + 22

    def test_archive_of_four_gib_minus_one(self):
        size = 0xFFFFFFFF - self.OVERHEAD
        sparse_file(self.path("z.bin"), size, [(0, b"start"), (size - 3, b"end")])
        status, out = self.run_tool(["out.zip", "-0", "z.bin"])
        self.assertEqual(out, b"creating out.zip\nadding z.bin\n")
        self.assertEqual(status, 0)
        archive = self.path("out.zip")
        self.assertEqual(os.path.getsize(archive), 0xFFFFFFFF, "the largest archive the format holds")
        self.assert_readers_accept(archive, [("z.bin", self.path("z.bin"))])

    def test_archive_reaching_four_gib_is_refused(self):
        # One byte more: the end record would reach 4 GiB.
        sparse_file(self.path("z.bin"), 0x100000000 - self.OVERHEAD)
        self.assert_refused(["out.zip", "-0", "z.bin"], b"creating out.zip\nadding z.bin\nerror in closing out.zip\n")

    def test_entry_reaching_four_gib_is_refused(self):
        # The data themselves would carry the archive past 4 GiB: the buffer
        # that would cross is refused while the file is being copied.
        sparse_file(self.path("z.bin"), 0x100000000)
        self.assert_refused(["out.zip", "-0", "z.bin"],
                            b"creating out.zip\nadding z.bin\nerror in writing z.bin in the zipfile\n")

    def test_deflated_entry_of_four_gib_minus_one(self):
        # Deflated zeros stay small, so here the entry's uncompressed size
        # meets the limit long before the archive does.
        size = 0xFFFFFFFF
        sparse_file(self.path("z.bin"), size, [(0, b"start"), (size - 3, b"end")])
        status, out = self.run_tool(["out.zip", "-1", "z.bin"])
        self.assertEqual(out, b"creating out.zip\nadding z.bin\n")
        self.assertEqual(status, 0)
        archive = self.path("out.zip")
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.getinfo("z.bin").file_size, 0xFFFFFFFF)
        self.assert_readers_accept(archive, [("z.bin", self.path("z.bin"))])

    def test_deflated_entry_reaching_four_gib_is_refused(self):
        # The last piece would make the uncompressed size 4 GiB: refused.
        sparse_file(self.path("z.bin"), 0x100000000)
        self.assert_refused(["out.zip", "-1", "z.bin"],
                            b"creating out.zip\nadding z.bin\nerror in writing z.bin in the zipfile\n")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOOL = kestrup_process.command([sys.argv[1]])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
