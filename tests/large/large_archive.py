#!/usr/bin/env python3
"""Archives past 2 GiB and past 4 GiB, written by the real tool.

Usage: large_archive.py "KESTRUP COMMAND" [unittest names...]

The command is split as a shell would split it, so a Windows build runs as
"wine /path/kestrup.exe" (with WINEPREFIX set). The inputs are sparse files
(holes read as zeros, with a few marker bytes written in), so they cost no
disk space; the archives are real files of up to about 5 GiB (a stored
entry) and are removed after each case. Slow (minutes) and disk-hungry:
label "large", not run by CI; `ctest --preset large` runs them.
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import threading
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

    def run_tool(self, args, env=None):
        r = kestrup_process.run(TOOL, args, self.dir, timeout=1800, env_changes=env)
        # The Windows C library keeps standard output in text mode.
        out = r.out.replace(b"\r\n", b"\n") if kestrup_process.is_windows_build(TOOL) else r.out
        return r.status, out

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

    def test_archive_of_four_gib_is_classic(self):
        # One byte more: the end record itself ends past 4 GiB, but nothing
        # points there, so no field overflows and the archive stays classic.
        size = 0x100000000 - self.OVERHEAD
        sparse_file(self.path("z.bin"), size, [(0, b"start"), (size - 3, b"end")])
        status, out = self.run_tool(["out.zip", "-0", "z.bin"])
        self.assertEqual((status, out), (0, b"creating out.zip\nadding z.bin\n"))
        archive = self.path("out.zip")
        self.assertEqual(os.path.getsize(archive), 0x100000000)
        layout = self.layout(archive)
        self.assertEqual((layout["zip64_end"], layout["local_extra"], layout["central_extra"]), (False, b"", b""))
        self.assert_readers_accept(archive, [("z.bin", self.path("z.bin"))])

    # ZIP64 ------------------------------------------------------------------

    def layout(self, archive, entry=0):
        """What the records say about one entry and the end of the archive:
        its local and central extra fields and versions, and whether the ZIP64
        end record and locator are there."""
        with open(archive, "rb") as f:
            f.seek(-22, os.SEEK_END)
            end = f.read(22)
            self.assertEqual(end[:4], b"PK\x05\x06")
            f.seek(-42, os.SEEK_END)
            locator = f.read(20)
            zip64_end = locator[:4] == b"PK\x06\x07"
            if zip64_end:
                f.seek(struct.unpack_from("<Q", locator, 8)[0])
                record = f.read(56)
                self.assertEqual(record[:4], b"PK\x06\x06")
                self.assertEqual(struct.unpack_from("<QHHII", record, 4), (44, 0, 45, 0, 0))
                cd_offset = struct.unpack_from("<Q", record, 48)[0]
            else:
                cd_offset = struct.unpack_from("<I", end, 16)[0]
            f.seek(cd_offset)
            for _ in range(entry + 1):
                central = f.read(46)
                nlen, xlen, clen = struct.unpack_from("<HHH", central, 28)
                name = f.read(nlen)
                central_extra = f.read(xlen)
                f.read(clen)
            offset = struct.unpack_from("<I", central, 42)[0]
            if offset == 0xFFFFFFFF:
                offset = struct.unpack_from("<Q", central_extra, 4 + 8 * (central_extra[2] // 8 - 1))[0]
            f.seek(offset)
            local = f.read(30)
            lnlen, lxlen = struct.unpack_from("<HH", local, 26)
            f.read(lnlen)
            local_extra = f.read(lxlen)
        return {"name": name.decode(), "zip64_end": zip64_end, "local_version": struct.unpack_from("<H", local, 4)[0],
                "local_sizes": struct.unpack_from("<II", local, 18), "local_extra": local_extra,
                "central_version": struct.unpack_from("<H", central, 6)[0],
                "central_sizes": struct.unpack_from("<II", central, 20), "central_extra": central_extra,
                "offset": offset}

    def assert_readers_extract(self, archive, inputs):
        """unzip and bsdtar extract every entry, 7zz extracts the first one
        to its standard output, each equal to its input; zipinfo lists them."""
        r = subprocess.run(["zipinfo", archive], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace")[-2000:])
        for name, source in inputs:
            self.assertIn(b" %d " % os.path.getsize(source), r.stdout, "zipinfo: the size of " + name)
        for label, command in (("unzip", ["unzip", "-qq", "-d", "{out}", archive]),
                               ("bsdtar", ["bsdtar", "-xf", archive, "-C", "{out}"])):
            out = self.path(label + ".out")
            os.mkdir(out)
            r = subprocess.run([w.replace("{out}", out) for w in command], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=3600)
            self.assertEqual(r.returncode, 0, label + ": " + r.stdout.decode(errors="replace")[-2000:])
            for name, source in inputs:
                self.assert_same_file(os.path.join(out, name), source, label + ": " + name)
            shutil.rmtree(out)
        name, source = inputs[0]
        r = subprocess.Popen(["7zz", "e", "-so", archive, name], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        with open(source, "rb") as want:
            self.assert_same_stream(r.stdout, want, "7zz e -so: " + name)
        self.assertEqual(r.wait(timeout=3600), 0, "7zz e -so")

    def assert_same_file(self, got, want, what):
        with open(got, "rb") as a, open(want, "rb") as b:
            self.assert_same_stream(a, b, what)

    def assert_same_stream(self, a, b, what):
        offset = 0
        while True:
            x = a.read(CHUNK)
            y = b.read(CHUNK)
            if len(x) < len(y) and x:  # a pipe may give less than asked
                y = y[:len(x)]
                b.seek(offset + len(x))
            self.assertEqual(len(x), len(y), "%s: length differs near %d" % (what, offset))
            if x != y:
                self.fail("%s: data differ in the %d bytes from %d" % (what, len(x), offset))
            if not x:
                break
            offset += len(x)

    def big_entry(self, level):
        """One entry of 4.5 GiB: its size known from its attributes, so the
        local header reserves the ZIP64 extra."""
        size = 4 * GIB + GIB // 2
        sparse_file(self.path("big.bin"), size, [(0, b"first"), (0xFFFFFFFF, b"\xff\xfe"), (size - 4, b"last")])
        status, out = self.run_tool(["out.zip", "-%d" % level, "big.bin"])
        self.assertEqual((status, out), (0, b"creating out.zip\nadding big.bin\n"))
        archive = self.path("out.zip")
        layout = self.layout(archive)
        self.assertEqual((layout["local_version"], layout["local_sizes"]), (45, (0xFFFFFFFF, 0xFFFFFFFF)))
        usize, csize = struct.unpack_from("<QQ", layout["local_extra"], 4)
        self.assertEqual(layout["local_extra"][:4], b"\x01\x00\x10\x00")
        self.assertEqual(usize, size)
        self.assertEqual(layout["central_version"], 45)
        return archive, usize, csize, layout

    def test_stored_entry_of_four_and_a_half_gib(self):
        archive, usize, csize, layout = self.big_entry(0)
        self.assertEqual(csize, usize)
        # Both sizes overflow in the central header, the offset does not.
        self.assertEqual(layout["central_sizes"], (0xFFFFFFFF, 0xFFFFFFFF))
        self.assertEqual(layout["central_extra"], struct.pack("<HHQQ", 1, 16, usize, csize))
        self.assertTrue(layout["zip64_end"], "the central directory lies past 4 GiB")
        self.assert_readers_accept(archive, [("big.bin", self.path("big.bin"))])
        self.assert_readers_extract(archive, [("big.bin", self.path("big.bin"))])

    def test_deflated_entry_of_four_and_a_half_gib(self):
        archive, usize, csize, layout = self.big_entry(1)
        self.assertLess(csize, 0xFFFFFFFF)
        # Only the uncompressed size overflows.
        self.assertEqual(layout["central_sizes"], (csize, 0xFFFFFFFF))
        self.assertEqual(layout["central_extra"], struct.pack("<HHQ", 1, 8, usize))
        self.assertFalse(layout["zip64_end"])
        self.assert_readers_accept(archive, [("big.bin", self.path("big.bin"))])
        self.assert_readers_extract(archive, [("big.bin", self.path("big.bin"))])

    def test_archive_past_four_gib_of_smaller_entries(self):
        # Three stored entries of 1.5 GiB carry the fourth's local header and
        # the central directory past 4 GiB: no entry reserves anything, the
        # fourth's central header holds its offset in the ZIP64 extra, and
        # the archive ends with the ZIP64 end records.
        inputs = []
        for i in range(3):
            name = "part%d.bin" % i
            sparse_file(self.path(name), 3 * GIB // 2, [(i * 1000, b"part %d" % i), (3 * GIB // 2 - 1, b"!")])
            inputs.append((name, self.path(name)))
        with open(self.path("small.txt"), "wb") as f:
            f.write(b"".join(b"after four GiB, line %d\n" % i for i in range(1000)))
        inputs.append(("small.txt", self.path("small.txt")))
        status, out = self.run_tool(["out.zip", "-0", "part0.bin", "part1.bin", "part2.bin", "-6", "small.txt"])
        self.assertEqual((status, out), (0, b"creating out.zip\n" + b"".join(b"adding %s\n" % n.encode()
                                                                           for n, _ in inputs)))
        archive = self.path("out.zip")
        first = self.layout(archive, 0)
        self.assertEqual((first["local_extra"], first["central_extra"], first["local_version"]), (b"", b"", 20))
        last = self.layout(archive, 3)
        self.assertGreater(last["offset"], 0xFFFFFFFF)
        self.assertEqual((last["local_extra"], last["local_version"], last["central_version"]), (b"", 20, 45))
        self.assertEqual(last["central_extra"], struct.pack("<HHQ", 1, 8, last["offset"]))
        self.assertTrue(last["zip64_end"])
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.getinfo("small.txt").header_offset, last["offset"])
        self.assert_readers_accept(archive, inputs)
        self.assert_readers_extract(archive, inputs)

    def test_reserved_entry_that_stays_small(self):
        # At -1 a file from 4,293,656,835 bytes on could deflate past
        # 0xFFFFFFFF, so it reserves; its zeros deflate small, and its
        # central header needs no ZIP64 field at all.
        size = 4293656835
        sparse_file(self.path("z.bin"), size, [(0, b"start"), (size - 3, b"end")])
        status, out = self.run_tool(["out.zip", "-1", "z.bin"])
        self.assertEqual((status, out), (0, b"creating out.zip\nadding z.bin\n"))
        archive = self.path("out.zip")
        layout = self.layout(archive)
        self.assertEqual((layout["local_version"], layout["local_sizes"]), (45, (0xFFFFFFFF, 0xFFFFFFFF)))
        csize = struct.unpack_from("<Q", layout["local_extra"], 12)[0]
        self.assertEqual(layout["central_sizes"], (csize, size))
        self.assertEqual((layout["central_extra"], layout["central_version"]), (b"", 45))
        self.assert_readers_accept(archive, [("z.bin", self.path("z.bin"))])

    def test_split_entry_reserves_from_its_own_threshold(self):
        # Split into 1 MiB blocks, each with its own worst case and a flush
        # marker, a deflated file reserves from 4,293,579,200 bytes on (an
        # unsplit one from 4,293,656,835); one byte less does not. Every
        # thread count writes the same archive.
        first = 4293579200
        for size, reserved in ((first - 1, False), (first, True)):
            with self.subTest(size=size):
                sparse_file(self.path("z.bin"), size, [(0, b"start"), (size // 2, b"middle"), (size - 3, b"end")])
                blobs = []
                for threads in (None, str(os.cpu_count() or 1)):
                    if os.path.exists(self.path("out.zip")):
                        os.remove(self.path("out.zip"))
                    status, out = self.run_tool(["out.zip", "-1", "z.bin"],
                                                env={"KESTRUP_SPLIT": "1M", "KESTRUP_THREADS": threads})
                    self.assertEqual((status, out), (0, b"creating out.zip\nadding z.bin\n"))
                    with open(self.path("out.zip"), "rb") as f:
                        blobs.append(f.read())
                self.assertTrue(blobs[0] == blobs[1], "the archive differs with threads")
                layout = self.layout(self.path("out.zip"))
                self.assertEqual(layout["local_version"], 45 if reserved else 20)
                if reserved:
                    self.assert_readers_accept(self.path("out.zip"), [("z.bin", self.path("z.bin"))])
                os.remove(self.path("z.bin"))

    def test_deflated_entry_of_four_gib_minus_one_reserves(self):
        # 0xFFFFFFFF itself is the marker: the size goes to the ZIP64 extra.
        size = 0xFFFFFFFF
        sparse_file(self.path("z.bin"), size, [(0, b"start"), (size - 3, b"end")])
        status, out = self.run_tool(["out.zip", "-1", "z.bin"])
        self.assertEqual((status, out), (0, b"creating out.zip\nadding z.bin\n"))
        archive = self.path("out.zip")
        layout = self.layout(archive)
        self.assertEqual(layout["local_version"], 45)
        self.assertEqual(layout["central_extra"], struct.pack("<HHQ", 1, 8, size))
        self.assert_readers_accept(archive, [("z.bin", self.path("z.bin"))])

    def assert_js_reader_accepts(self, archive, inputs):
        """node-stream-zip (jszip cannot hold an archive of 4 GiB) reads
        every entry, its CRC checked, equal to its input."""
        want = []
        for name, source in inputs:
            h = hashlib.sha256()
            with open(source, "rb") as f:
                while piece := f.read(CHUNK):
                    h.update(piece)
            want.append([name, os.path.getsize(source), h.hexdigest()])
        got = kestrup_process.js_reads(archive, readers=["node-stream-zip"])["node-stream-zip"]
        self.assertEqual(got, want, "node-stream-zip")

    def test_entries_after_a_size_of_four_gib_minus_one(self):
        # Info-ZIP's unzip 6.0, once it has read a ZIP64 size of exactly
        # 0xFFFFFFFF, takes the next central ZIP64 extra it parses to hold
        # that size too: the next extra written carries it (its 4-byte field
        # reading 0xFFFFFFFF). (arguments, the files, then for each entry the
        # ZIP64 fields its central extra holds: u, c and o for the sizes and
        # the offset.)
        cases = [
            # A stored file of 4 GiB - 1 and two small ones after it: the
            # first after it carries both sizes beside its offset, which
            # puts unzip right again for the second.
            (["-0", "f.bin", "hello.txt", "two.txt"], {"f.bin": 0xFFFFFFFF}, ["uc", "uco", "o"]),
            # Deflated, only its uncompressed size is 0xFFFFFFFF; a stored
            # file of 4 GiB - 2 (no ZIP64 field) carries the next one past
            # 4 GiB, whose extra then carries the uncompressed size.
            (["-1", "f.bin", "-0", "g.bin", "hello.txt"], {"f.bin": 0xFFFFFFFF, "g.bin": 0xFFFFFFFE},
             ["u", "", "uo"]),
        ]
        for args, big, fields in cases:
            with self.subTest(args=" ".join(args)):
                names = [a for a in args if not a.startswith("-")]
                inputs = []
                for name in names:
                    if name in big:
                        sparse_file(self.path(name), big[name], [(0, name.encode()), (big[name] - 3, b"end")])
                    else:
                        with open(self.path(name), "wb") as f:
                            f.write(b"%s after the big ones\n" % name.encode())
                    inputs.append((name, self.path(name)))
                status, out = self.run_tool(["out.zip", *args])
                self.assertEqual((status, out), (0, b"creating out.zip\n" + b"".join(b"adding %s\n" % n.encode()
                                                                                   for n in names)))
                archive = self.path("out.zip")
                with zipfile.ZipFile(archive) as z:
                    infos = z.infolist()
                for i, (info, want) in enumerate(zip(infos, fields)):
                    layout = self.layout(archive, i)
                    values = {"u": info.file_size, "c": info.compress_size, "o": info.header_offset}
                    extra = b"".join(struct.pack("<Q", values[k]) for k in want)
                    self.assertEqual(layout["central_extra"], struct.pack("<HH", 1, len(extra)) + extra if want else b"",
                                     info.filename + ": its central ZIP64 extra")
                    self.assertEqual(layout["central_sizes"],
                                     (0xFFFFFFFF if "c" in want else info.compress_size,
                                      0xFFFFFFFF if "u" in want else info.file_size),
                                     info.filename + ": its central sizes")
                self.assert_readers_accept(archive, inputs)
                self.assert_js_reader_accepts(archive, inputs)
                for name, source in inputs:
                    if name in big:
                        continue
                    r = subprocess.run(["unzip", "-p", archive, name], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=600)
                    with open(source, "rb") as f:
                        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f.read(), b""), "unzip -p " + name)
                    r = subprocess.run(["zipinfo", "-v", archive, name], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, timeout=600)
                    self.assertNotIn(b"warning", r.stdout, "zipinfo -v " + name)
                for name in ["out.zip", *names]:
                    os.remove(self.path(name))

    def test_input_growing_past_four_gib_without_reservation_fails(self):
        # A pipe has no size in its attributes: its entry reserves nothing,
        # and the data that would carry it to 4 GiB are refused.
        fifo = self.path("z.bin")
        os.mkfifo(fifo)

        def feed():
            zeros = bytes(CHUNK)
            try:
                with open(fifo, "wb") as f:
                    for _ in range((4 * GIB) // CHUNK):
                        f.write(zeros)
                    f.write(b"x")
            except BrokenPipeError:
                pass

        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            self.assert_refused(["out.zip", "-1", "z.bin"],
                                b"creating out.zip\nadding z.bin\nerror in writing z.bin in the zipfile\n")
        finally:
            # A feeder still waiting for a reader gets one that goes at once.
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            feeder.join()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOOL = kestrup_process.command(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
