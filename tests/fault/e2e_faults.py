#!/usr/bin/env python3
"""The real tool on a disk that fills, on inputs it cannot read, and on the
oddest names it accepts.

Usage: e2e_faults.py KESTRUP [--threads N] [unittest names...]

--threads N runs the tool with KESTRUP_THREADS=N, workers reading ahead:
every expectation stays as it is on one thread.

A failed run must exit with status 1, print the message of the step that
failed, and leave no archive and no partial file behind. Every archive a
successful run leaves must pass unzip -t, Python's zipfile, bsdtar -tf and
7zz t, and read back equal to its inputs.
"""
import os
import random
import resource
import shutil
import signal
import struct
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import kestrup_process  # noqa: E402  (tests/support)

TOOL = None
THREADS = None  # KESTRUP_THREADS for every run, or None for one thread
NOBODY = 65534


def raw_name(info):
    # Without the UTF-8 flag zipfile decodes names as cp437, a one-to-one
    # map of all 256 byte values: encoding gives the stored bytes back.
    return info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


class Scratch:
    def __init__(self, test):
        self.path = tempfile.mkdtemp(prefix="kestrup-e2e-fault-")
        test.addCleanup(shutil.rmtree, self.path, True)

    def file(self, name):
        return os.path.join(os.fsencode(self.path), os.fsencode(name))

    def write(self, name, data):
        path = self.file(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def listing(self):
        return sorted(os.listdir(os.fsencode(self.path)))


def run_tool(args, cwd, size_limit=None, user=None, threads="default", split=None):
    """Runs the tool; returns (exit status, standard output as bytes).
    threads: KESTRUP_THREADS for this run, None for unset; by default the
    one given with --threads. split: KESTRUP_SPLIT, None for unset."""
    def limit():
        if size_limit is not None:
            # A disk that fills: writes beyond the limit fail with EFBIG
            # instead of killing the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size_limit, size_limit))

    if threads == "default":
        threads = THREADS
    prefix = [] if user is None else ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]
    r = kestrup_process.run(TOOL, args, cwd, prefix=prefix, preexec_fn=limit,
                            env_changes={"KESTRUP_THREADS": threads, "KESTRUP_THREADS_MEMORY": None,
                                         "KESTRUP_SPLIT": split})
    return r.status, r.out


class EndToEndFaults(unittest.TestCase):
    maxDiff = None

    def assert_archive(self, path, expected):
        """expected: list of (stored name bytes, data bytes, comment bytes) in order."""
        self.assertEqual(kestrup_process.reader_failures(path), [])
        with zipfile.ZipFile(os.fsdecode(path)) as z:
            self.assertIsNone(z.testzip())
            infos = z.infolist()
            self.assertEqual([raw_name(i) for i in infos], [e[0] for e in expected])
            for info, (name, data, comment) in zip(infos, expected):
                self.assertEqual(z.read(info), data, name)
                self.assertEqual(info.comment, comment, name)

    def assert_failed_cleanly(self, scratch, before, status, out, expected_out, archive=b"out.zip"):
        self.assertEqual(out, expected_out)
        self.assertEqual(status, 1)
        self.assertFalse(os.path.exists(scratch.file(archive)), "the failed archive was left behind")
        self.assertEqual(scratch.listing(), before, "a partial file was left behind")

    def assert_run_fails_cleanly(self, scratch, args, expected_out, user=None):
        """One run in `scratch`, held to assert_failed_cleanly against the files there now."""
        before = scratch.listing()
        status, out = run_tool(args, scratch.path, user=user)
        self.assert_failed_cleanly(scratch, before, status, out, expected_out)

    def test_disk_full(self):
        s = Scratch(self)
        rng = random.Random(7)
        stored = bytes(rng.getrandbits(8) for _ in range(40000))
        text = b"".join(b"line %d of a text that deflates well\n" % i for i in range(3000))
        s.write("stored.bin", stored)
        s.write("text.txt", text)
        s.write("empty.txt", b"")
        before = s.listing()
        args = ["out.zip", "-0", "stored.bin", "-6", "text.txt", "empty.txt"]

        status, out = run_tool(args, s.path)
        self.assertEqual(status, 0, out)
        archive = s.file("out.zip")
        with open(archive, "rb") as f:
            whole = f.read()
        self.assert_archive(archive, [(b"stored.bin", stored, b""), (b"text.txt", text, b""),
                                      (b"empty.txt", b"", b"")])
        os.remove(archive)
        size = len(whole)
        cd_offset = struct.unpack_from("<I", whole, size - 22 + 16)[0]
        with zipfile.ZipFile(zipfile.io.BytesIO(whole)) as z:
            infos = z.infolist()
        self.assertLess(infos[1].compress_size, 16384, "text.txt must go out in the closing flush alone")

        creating = b"creating out.zip\n"
        adding = [b"adding %s\n" % raw_name(i) for i in infos]

        # The step that meets the full disk reports it; closing the archive
        # then fails as well, with the disk still full, and says so too.
        closing = b"error in closing out.zip\n"

        def expected_for(limit):
            out = creating
            for k, info in enumerate(infos):
                name = raw_name(info)
                header_end = info.header_offset + 30 + len(name)
                if limit < header_end:
                    return out + b"error in opening %s in zipfile\n" % name + closing
                out += adding[k]
                if limit < header_end + info.compress_size:
                    # Full buffers go out while data come in; the last one at closing.
                    flushed_while_writing = (info.compress_size - 1) // 16384 if info.compress_type == 0 else 0
                    if (limit - header_end) // 16384 < flushed_while_writing:
                        return out + b"error in writing %s in the zipfile\n" % name + closing
                    return out + b"error in closing %s in the zipfile\n" % name + closing
            return out + closing

        limits = {0, 1, 10, 29, size - 1, size - 2, size - 22, size - 21, cd_offset, cd_offset + 1}
        for info in infos:
            header_end = info.header_offset + 30 + len(raw_name(info))
            limits |= {info.header_offset, info.header_offset + 17, header_end - 1, header_end,
                       header_end + 1, header_end + info.compress_size - 1}
            for at in range(header_end + 16384, header_end + info.compress_size, 16384):
                limits |= {at - 1, at, at + 100}
        for limit in sorted(l for l in limits if 0 <= l < size):
            with self.subTest(limit=limit):
                status, out = run_tool(args, s.path, size_limit=limit)
                self.assert_failed_cleanly(s, before, status, out, expected_for(limit))
        # Exactly enough room: the archive is written whole.
        status, out = run_tool(args, s.path, size_limit=size)
        self.assertEqual(status, 0, out)
        self.assertEqual(out, creating + b"".join(adding))
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), whole)

    def test_disk_full_as_on_one_thread(self):
        # Deflated entries of many output buffers, some emptied while data
        # come in and the last ones while the entry is closed: whichever
        # write meets the full disk, workers reading ahead must not change
        # the message, the exit status or what is left.
        s = Scratch(self)
        rng = random.Random(9)
        words = [b"alpha", b"beta", b"gamma", b"delta", b"archive", b"window"]
        text = b" ".join(rng.choice(words) for _ in range(120000))
        noise = bytes(rng.getrandbits(8) for _ in range(90000))
        s.write("text.txt", text)
        s.write("noise.bin", noise)
        s.write("a.txt", b"alpha\n")
        args = ["out.zip", "-1", "text.txt", "-9", "noise.bin", "a.txt", "-0", "noise.bin"]
        before = s.listing()
        status, out = run_tool(args, s.path, threads=None)
        self.assertEqual(status, 0, out)
        with open(s.file("out.zip"), "rb") as f:
            size = len(f.read())
        os.remove(s.file("out.zip"))
        limits = set(range(0, size, 4093)) | {size - 1}
        for at in range(0, size, 16384):
            limits |= {at - 1, at, at + 1}
        counts = [THREADS] if THREADS is not None else ["2", "4"]
        for limit in sorted(l for l in limits if 0 <= l < size):
            with self.subTest(limit=limit):
                one = run_tool(args, s.path, size_limit=limit, threads=None)
                self.assertEqual(one[0], 1, one[1])
                self.assertEqual(s.listing(), before)
                for n in counts:
                    self.assertEqual(run_tool(args, s.path, size_limit=limit, threads=n), one, "KESTRUP_THREADS=" + n)
                    self.assertEqual(s.listing(), before, "files left with KESTRUP_THREADS=" + n)

    def sweep_full_disk(self, s, args, limits, messages, split=None):
        """Runs `args` in `s` (which holds an old out.zip) on a disk that fills
        at each limit: one thread fails, leaves the files and the old archive
        as they were, and 2 and 8 threads (or --threads) give the same status
        and output and leave the same files. Returns which of `messages` the
        single-threaded runs printed."""
        before = s.listing()
        counts = [THREADS] if THREADS is not None else ["2", "8"]
        seen = set()
        for limit in limits:
            with self.subTest(limit=limit):
                one = run_tool(args, s.path, size_limit=limit, threads=None, split=split)
                self.assertEqual(one[0], 1, one[1])
                self.assertEqual(s.listing(), before)
                with open(s.file("out.zip"), "rb") as f:
                    self.assertEqual(f.read(), b"the old archive")
                seen |= {m for m in messages if m in one[1]}
                for n in counts:
                    self.assertEqual(run_tool(args, s.path, size_limit=limit, threads=n, split=split), one,
                                     "KESTRUP_THREADS=" + n)
                    self.assertEqual(s.listing(), before, "files left with KESTRUP_THREADS=" + n)
        return seen

    def test_disk_full_in_a_split_file(self):
        # Split entries (KESTRUP_SPLIT): the blocks' output goes out while
        # data come in, the last block's while the entry is closed. Wherever
        # the disk fills, every thread count gives the single-threaded
        # message, exit status and files left, and the old archive stays.
        s = Scratch(self)
        rng = random.Random(13)
        words = [b"alpha", b"beta", b"gamma", b"delta", b"archive", b"window"]
        s.write("text.txt", b" ".join(rng.choice(words) for _ in range(60000)))
        s.write("noise.bin", bytes(rng.getrandbits(8) for _ in range(150000)))
        s.write("out.zip", b"the old archive")
        args = ["out.zip", "-1", "text.txt", "-9", "noise.bin"]
        status, out = run_tool(args, s.path, threads=None, split="32K")
        self.assertEqual(status, 0, out)
        with open(s.file("out.zip"), "rb") as f:
            whole = f.read()
        size = len(whole)
        with open(s.file("out.zip"), "wb") as f:
            f.write(b"the old archive")
        limits = set(range(0, size, 7919)) | {size - 1, size - 200, size - 2000}
        for at in range(0, size, 16384):
            limits |= {at - 1, at, at + 1}
        seen = self.sweep_full_disk(s, args, sorted(l for l in limits if 0 <= l < size),
                                    (b"error in writing", b"error in closing noise.bin"), split="32K")
        self.assertIn(b"error in writing", seen, "a disk that fills while the data come in")
        self.assertIn(b"error in closing noise.bin", seen, "a disk that fills while the last block is finished")

    def test_disk_full_in_a_big_stored_file(self):
        # A stored file of more than 1 MiB is read by the workers in blocks
        # of 1 MiB that the writer stores in 16384-byte pieces: wherever the
        # disk fills, around the blocks' ends or the pieces', every thread
        # count gives the single-threaded message, exit status and files
        # left, and the old archive stays.
        s = Scratch(self)
        big = random.Random(17).randbytes((2 << 20) + 70000)
        s.write("big.bin", big)
        s.write("a.txt", b"alpha\n")
        s.write("out.zip", b"the old archive")
        args = ["out.zip", "-0", "big.bin", "a.txt"]
        status, out = run_tool(args, s.path, threads=None)
        self.assertEqual(status, 0, out)
        with open(s.file("out.zip"), "rb") as f:
            size = len(f.read())
        with open(s.file("out.zip"), "wb") as f:
            f.write(b"the old archive")
        data_start = 30 + len(b"big.bin")
        limits = {0, data_start - 1, data_start + 1, size - 1, size - 100}
        for block in range(1, 3):
            at = data_start + block * (1 << 20)
            limits |= {at - 16385, at - 16384, at - 1, at, at + 1, at + 16384, at + 16385}
        end = data_start + len(big)  # the last piece, 4464 bytes, goes out as the entry is closed
        limits |= {end - 4465, end - 4464, end - 1, end}
        limits |= set(range(data_start + 5000, size, 400009))
        seen = self.sweep_full_disk(s, args, sorted(l for l in limits if 0 <= l < size),
                                    (b"error in writing big.bin", b"error in closing big.bin"))
        self.assertIn(b"error in writing big.bin", seen, "a disk that fills while the blocks go out")
        self.assertIn(b"error in closing big.bin", seen, "a disk that fills with the last piece")

    def test_disk_full_in_the_zip64_end_records(self):
        # 65,536 entries: the archive ends with the ZIP64 end record and its
        # locator before the end record. A disk that fills anywhere in those
        # three records, or in the directory before them, fails the close,
        # and no archive is left.
        s = Scratch(self)
        names = ["f%05d" % i for i in range(65536)]
        for name in names:
            s.write(name, b"")
        s.write("all.lst", "".join(n + "\n" for n in names).encode())
        before = s.listing()
        args = ["out.zip", "-0", "@all.lst"]
        status, out = run_tool(args, s.path)
        self.assertEqual(status, 0, out[-500:])
        archive = s.file("out.zip")
        with open(archive, "rb") as f:
            whole = f.read()
        os.remove(archive)
        size = len(whole)
        self.assertEqual(whole[size - 42:size - 38], b"PK\x06\x07", "the locator")
        self.assertEqual(whole[size - 98:size - 94], b"PK\x06\x06", "the ZIP64 end record")
        expected = b"creating out.zip\n" + b"".join(b"adding %s\n" % n.encode() for n in names)
        expected += b"error in closing out.zip\n"
        record = size - 98
        for limit in (record - 1, record, record + 4, record + 55, record + 56, record + 60, size - 23, size - 22,
                      size - 1):
            with self.subTest(limit=limit):
                status, out = run_tool(args, s.path, size_limit=limit)
                self.assert_failed_cleanly(s, before, status, out, expected)
        status, out = run_tool(args, s.path, size_limit=size)
        self.assertEqual(status, 0, out[-500:])
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), whole)

    def test_unreadable_file(self):
        s = Scratch(self)
        s.write("a.txt", b"alpha\n")
        secret = s.write("secret.txt", b"not for you\n")
        s.write("c.txt", b"gamma\n")
        os.chmod(secret, 0)
        user = None
        if os.geteuid() == 0:
            # Root reads anything: run the tool as an ordinary user instead.
            if shutil.which("setpriv") is None:
                self.skipTest("running as root and setpriv is not available to drop privileges")
            probe = run_tool([], s.path, user=NOBODY)
            if probe[0] != 0:
                self.skipTest("the tool cannot be run as uid %d here: %r" % (NOBODY, probe[1][-200:]))
            os.chmod(s.path, 0o777)
            user = NOBODY
        self.assert_run_fails_cleanly(s, ["out.zip", "a.txt", "secret.txt", "c.txt"],
                                      b"creating out.zip\nadding a.txt\nerror in opening secret.txt for reading\n",
                                      user=user)

    def test_read_error(self):
        # Reading /proc/self/mem from its start fails (nothing is mapped at
        # address 0) while its name, date and open all succeed.
        s = Scratch(self)
        s.write("a.txt", b"alpha\n")
        self.assert_run_fails_cleanly(s, ["out.zip", "a.txt", "/proc/self/mem", "a.txt"],
                                      b"creating out.zip\nadding a.txt\nadding mem\nerror in reading /proc/self/mem\n")

    def test_directory_as_file(self):
        s = Scratch(self)
        s.write("a.txt", b"alpha\n")
        os.mkdir(s.file("sub"))
        self.assert_run_fails_cleanly(s, ["out.zip", "a.txt", "sub", "a.txt"],
                                      b"creating out.zip\nadding a.txt\nerror in opening sub for reading\n")

    def test_directory_as_list(self):
        s = Scratch(self)
        s.write("a.txt", b"alpha\n")
        os.mkdir(s.file("sub"))
        status, out = run_tool(["out.zip", "@sub", "a.txt"], s.path)
        self.assertEqual(status, 0, out)
        self.assertEqual(out, b"creating out.zip\nadding a.txt\n")
        self.assert_archive(s.file("out.zip"), [(b"a.txt", b"alpha\n", b"")])

    def test_odd_bytes(self):
        s = Scratch(self)
        names = {
            b"caf\xe9.txt": b"latin-1, not UTF-8\n",
            b"\xc3\xa9t\xc3\xa9.txt": b"UTF-8\n",
            b"tab\there.txt": b"tab inside\n",
            b"cr\rinside.txt": b"carriage return inside\n",
            b"\xff\xfe.bin": bytes(range(256)),
            b"  spaced  .txt": b"spaces inside and around the name\n",
        }
        for name, data in names.items():
            s.write(name, data)
        # CR LF line ends; white space, CR included, trimmed at both ends
        # only; the last line has no line end.
        s.write("odd.lst", b"  \xc3\xa9t\xc3\xa9.txt \r\n"
                           b"\tcr\rinside.txt\t\r\n"
                           b"## comment \xe9\xff \r\n"
                           b"\xff\xfe.bin")
        status, out = run_tool([b"out.zip", b"caf\xe9.txt", b"-c", b"\x80\r\t", b"tab\there.txt",
                                b"  spaced  .txt", b"@odd.lst"], s.path)
        self.assertEqual(status, 0, out)
        order = [b"caf\xe9.txt", b"tab\there.txt", b"  spaced  .txt", b"\xc3\xa9t\xc3\xa9.txt", b"cr\rinside.txt",
                 b"\xff\xfe.bin"]
        self.assertEqual(out, b"creating out.zip\n" + b"".join(b"adding %s\n" % n for n in order))
        comments = {b"tab\there.txt": b"\x80\r\t", b"\xff\xfe.bin": b"comment \xe9\xff"}
        self.assert_archive(s.file("out.zip"), [(n, names[n], comments.get(n, b"")) for n in order])

    def test_comments_at_the_format_limit(self):
        # The 2-byte comment lengths hold 65535: one byte more is refused,
        # never cut or saturated. Entry comments reach the limit through -c
        # and through a list's "##" lines; the global one through -C.
        s = Scratch(self)
        s.write("a.txt", b"alpha\n")
        longest = b"c" * 65535
        piece = b"x" * 250
        lines = [b"## " + piece] * 262  # 262 pieces joined by 261 line feeds: 65761 bytes
        s.write("long.lst", b"\n".join(lines + [b"a.txt"]) + b"\n")
        s.write("limit.lst", b"\n".join([b"## " + piece] * 261 + [b"## " + b"y" * 24, b"a.txt"]) + b"\n")
        self.assertEqual(len(b"\n".join([piece] * 261 + [b"y" * 24])), 65535)

        status, out = run_tool([b"out.zip", b"-C", longest, b"-c", longest, b"a.txt", b"@limit.lst"], s.path)
        self.assertEqual(status, 0, out)
        self.assertEqual(out, b"creating out.zip\nadding a.txt\nadding a.txt\n")
        self.assert_archive(s.file("out.zip"), [(b"a.txt", b"alpha\n", longest),
                                                (b"a.txt", b"alpha\n", b"\n".join([piece] * 261 + [b"y" * 24]))])
        with zipfile.ZipFile(os.fsdecode(s.file("out.zip"))) as z:
            self.assertEqual(z.comment, longest)
        os.remove(s.file("out.zip"))

        refused_entry = b"creating out.zip\nerror in opening a.txt in zipfile\n"
        self.assert_run_fails_cleanly(s, [b"out.zip", b"-c", longest + b"c", b"a.txt"], refused_entry)
        self.assert_run_fails_cleanly(s, [b"out.zip", b"@long.lst"], refused_entry)
        self.assert_run_fails_cleanly(s, [b"out.zip", b"-C", longest + b"c", b"a.txt"],
                                      b"creating out.zip\nadding a.txt\nerror in closing out.zip\n")

    def test_longest_names(self):
        s = Scratch(self)
        base = b"n" * 251 + b".txt"  # 255 bytes, the longest name a Linux directory holds
        self.assertEqual(len(base), 255)
        s.write(b"ddd/" + base, b"longest base name\n")
        line259 = b"ddd/" + base
        # A 260-byte line is read as its first 259 bytes and then the rest:
        # both name files here.
        line260 = b"dddd/" + base
        s.write(line260[:259], b"first 259 bytes of a longer line\n")
        s.write(line260[259:], b"the rest of that line\n")
        s.write("long.lst", line259 + b"\n" + line259 + b"\r\n" + line260 + b"\n")
        self.assertEqual(len(line259), 259)
        status, out = run_tool([b"out.zip", b"@long.lst", b"-p", b"pfx/", line259, b"-p", b"abc", line259],
                               s.path)
        self.assertEqual(status, 0, out)
        stored = [base, base, line260[5:259], line260[259:], b"pfx/" + base, b"abc/" + base]
        self.assertEqual(len(stored[4]), 259, "prefix and base name at the limit")
        self.assertEqual(len(stored[5]), 259, "with the inserted slash")
        self.assertEqual(out, b"creating out.zip\n" + b"".join(b"adding %s\n" % n for n in stored))
        data = {base: b"longest base name\n", line260[5:259]: b"first 259 bytes of a longer line\n",
                line260[259:]: b"the rest of that line\n"}
        self.assert_archive(s.file("out.zip"),
                            [(n, data[n.split(b"/")[-1]], b"") for n in stored])

        # One byte more than the limit: refused before the entry is begun.
        os.remove(s.file("out.zip"))
        self.assert_run_fails_cleanly(s, [b"out.zip", b"-p", b"pfxx/", line259],
                                      b"creating out.zip\nname too long: pfxx/ + " + base +
                                      b"\nerror in opening " + base + b" in zipfile\n")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOOL = kestrup_process.command([sys.argv[1]])
    rest = sys.argv[2:]
    if rest[:1] == ["--threads"]:
        THREADS, rest = rest[1], rest[2:]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
