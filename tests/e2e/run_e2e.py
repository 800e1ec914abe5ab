#!/usr/bin/env python3
"""End-to-end tests of kestrup, run from outside against the built program.

Every case runs the tool in a fresh temporary directory (its working
directory, so that every path handed to the tool is relative) with TZ set,
and checks the exact standard output, an empty standard error, the exit
status and the files left behind. Every archive that is kept is parsed field
by field and then handed to independent readers: unzip -t, Python's zipfile,
bsdtar and 7zz.

    run_e2e.py --tool "<command words>" [--platform linux|windows]
               [--zlib-version X] [--threads N] [--libdeflate] [--group NAME]... [-v] [-k PATTERN]...

--tool is split like a shell would split it, so that a Windows build runs as
--tool "wine /path/kestrup.exe" --platform windows. Everything that differs
between the platforms is in the Platform records below. --threads N runs
every case with KESTRUP_THREADS=N (the group "threads" sets it itself): the
same output, files and archives are expected as on one thread. --libdeflate
says the tool has the libdeflate engine (KESTRUP_ENGINE=libdeflate); without
it the tool must say that it has none and use zlib.
"""
import argparse
import datetime
import os
import random
import re
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
import zlib
import zoneinfo
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import kestrup_process  # noqa: E402  (tests/support)

UTC = datetime.timezone.utc


# --------------------------------------------------------------------------
# Platforms


@dataclass(frozen=True)
class Platform:
    name: str
    # What one "\n" printed by the tool becomes on its standard output: the
    # Windows C library keeps standard output in text mode.
    newline: bytes
    # The separator the suite uses when it names a file in a directory.
    sep: str
    # The archive being written is open without sharing, so the tool cannot
    # open it again as an input file or as a list. On Linux our platform
    # layer keeps track of share modes; on Windows the system enforces them.
    archive_refuses_readers: bool
    # Longest archive name the ANSI file API opens (MAX_PATH less the
    # terminator); None where only the file system's own limits apply.
    longest_archive_name: int | None
    # FileTimeToLocalFileTime on Windows shifts by the zone's bias of the
    # current moment, not by the bias in force at the file's time; our POSIX
    # layer uses the latter.
    bias_of_file_time: bool

    def path(self, *parts):
        """A relative path as the tool is given it."""
        return self.sep.join(parts)

    def disk_path(self, name):
        """Where the file that the tool names `name` lies, relative to its
        working directory, with "/" separators."""
        if self.sep == "\\":
            name = name.replace("\\", "/")
            head, _, last = name.rpartition("/")
            # Windows drops trailing dots and blanks of a file name.
            last = last.rstrip(". ") or last
            name = f"{head}/{last}" if head else last
        return os.path.normpath(name)

    def utc_offset(self, tz, when):
        """The shift the tool applies to a file time `when` under TZ=tz."""
        zone = zoneinfo.ZoneInfo(tz)
        moment = when if self.bias_of_file_time else datetime.datetime.now(UTC)
        return moment.astimezone(zone).utcoffset()


PLATFORMS = {
    "linux": Platform("linux", b"\n", "/", True, None, True),
    "windows": Platform("windows", b"\r\n", "\\", True, 259, False),
}

# Set by main() from the command line.
TOOL: list = []
PLAT: Platform = PLATFORMS["linux"]
ZLIB_VERSION: str | None = None
WORK_DIR: str | None = None
# KESTRUP_THREADS for every run (--threads), None to leave it unset.
THREADS: str | None = None
THREAD_VARIABLES = ("KESTRUP_THREADS", "KESTRUP_THREADS_MEMORY", "KESTRUP_SPLIT", "KESTRUP_ENGINE")
# Whether the tool under test was built with libdeflate (--libdeflate).
HAS_LIBDEFLATE = False

# A run that takes longer has hung: the largest case takes well under a second.
RUN_TIMEOUT = 120

READERS = ("unzip", "bsdtar", "7zz")

USAGE = (
    "Usage : \n"
    "  kestrup [-C \"global comment\"] file[.zip] [file_entry]...\n"
    "where\n"
    "  file_entry: [-0 to -9] [-p path] [-c comment] file...\n"
    "     -p    Set relative path for following file(s)\n"
    "     -c    Set file comment for next file\n"
    "     -0    Store only\n"
    "     -1    Compress faster\n"
    "     -9    Compress better\n"
    "     file  is either a file whose content is stored and base name kept,\n"
    "           or @list, where list is a file containing names of files to store:\n"
    "              * one file name per line,\n"
    "              * empty lines and lines beginning with # are discarded,\n"
    "              * lines beginning with ## are stored if no -c comment is given.\n"
)

# Every input file gets this last-write time unless a case sets another, so
# that under TZ=UTC every entry's DOS date and time is known on both platforms.
DEFAULT_MTIME = datetime.datetime(2020, 2, 29, 10, 20, 31, tzinfo=UTC)
DEFAULT_DOS = (2020, 2, 29, 10, 20, 30)  # DOS seconds are even

EMPTY_ARCHIVE = b"PK\x05\x06" + bytes(18)


# --------------------------------------------------------------------------
# Test data


WORDS = (b"alpha beta gamma delta archive entry deflate stored header central "
         b"directory record block window level prefix comment list").split()


def text_bytes(size, seed):
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 12))) + b"\n"
    return bytes(out[:size])


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


PRINTABLE = frozenset(b"\t\n\r" + bytes(range(32, 127)))


def text_guess(data):
    """zlib's judgement of deflated data as text (1) or binary (0), where
    every zlib release agrees on it: plain printable ASCII is text, a good
    stretch of random bytes is binary. None: not checked."""
    if not data:
        return None
    if all(b in PRINTABLE for b in data):
        return 1
    head = data[:4096]
    if len(head) >= 256 and any(b < 7 for b in head) and sum(b >= 128 for b in head) > len(head) // 4:
        return 0
    return None


# The deflate option of an entry, general-purpose bits 1 and 2 (APPNOTE
# 4.4.4: 00 normal, 01 maximum, 10 fast, 11 super fast), by the names
# zipinfo -v gives them ("compression sub-type").
DEFLATE_OPTIONS = {"normal": 0b00, "maximum": 0b01, "fast": 0b10, "superfast": 0b11}
# What each level stands for: -1 the fastest, -2 fast, -8 and -9 the best,
# any other (the default included) normal. Stored entries name no option
# and keep the bits 0.
OPTION_OF_LEVEL = {1: "superfast", 2: "fast", 8: "maximum", 9: "maximum"}


def bit_flag(level):
    """The general-purpose bits of an entry written at `level`."""
    return 0 if level == 0 else DEFLATE_OPTIONS[OPTION_OF_LEVEL.get(level, "normal")] << 1


# --------------------------------------------------------------------------
# Archive layout


@dataclass
class Entry:
    """What one entry of a kept archive must hold."""
    name: str                       # stored name
    data: bytes
    comment: bytes = b""
    level: int = -1                 # the tool's level when it was added
    when: tuple = DEFAULT_DOS       # DOS date and time as (Y, M, D, h, m, s)

    @property
    def method(self):
        return 0 if self.level == 0 else 8


@dataclass
class EntryFields:
    """The run of fields both headers of an entry carry in the same order
    (ENTRY_FIELDS): from offset 4 of the local header, from offset 6 of the
    central one. The name and extra lengths follow it in both."""
    version: int
    flag: int
    method: int
    time: int
    date: int
    crc: int
    csize: int
    usize: int


ENTRY_FIELDS = "<HHHHHIIIHH"  # EntryFields, then the name and extra lengths


@dataclass
class LocalHeader(EntryFields):
    offset: int
    name: bytes
    extra: bytes
    payload: bytes


@dataclass
class CentralHeader(EntryFields):
    made_by: int
    disk: int
    internal: int
    external: int
    offset: int
    name: bytes
    extra: bytes
    comment: bytes


@dataclass
class EndRecord:
    offset: int
    disk: int
    cd_disk: int
    entries_here: int
    entries: int
    cd_size: int
    cd_offset: int
    comment: bytes


@dataclass
class Zip64End:
    """The ZIP64 end of central directory record and its locator."""
    offset: int
    rest_size: int
    made_by: int
    version: int
    disk: int
    cd_disk: int
    entries_here: int
    entries: int
    cd_size: int
    cd_offset: int
    locator_disk: int
    locator_offset: int
    disks: int


@dataclass
class Layout:
    locals: list = field(default_factory=list)
    centrals: list = field(default_factory=list)
    cd_start: int = 0
    zip64: Zip64End = None  # only where a classic field of the end record overflows
    end: EndRecord = None


class LayoutError(Exception):
    pass


def parse_archive(blob):
    """Reads an archive front to back as the writer lays it out: local
    headers each followed by its data, the central directory, the end
    record, and nothing after it."""
    layout = Layout()
    pos = 0
    while blob[pos:pos + 4] == b"PK\x03\x04":
        if pos + 30 > len(blob):
            raise LayoutError(f"local header at {pos} cut short")
        *fields, nlen, xlen = struct.unpack_from(ENTRY_FIELDS, blob, pos + 4)
        local = LocalHeader(*fields, offset=pos, name=blob[pos + 30:pos + 30 + nlen],
                            extra=blob[pos + 30 + nlen:pos + 30 + nlen + xlen], payload=b"")
        start = pos + 30 + nlen + xlen
        if start + local.csize > len(blob):
            raise LayoutError(f"data of the entry at {pos} runs past the end")
        local.payload = blob[start:start + local.csize]
        layout.locals.append(local)
        pos = start + local.csize
    layout.cd_start = pos
    while blob[pos:pos + 4] == b"PK\x01\x02":
        if pos + 46 > len(blob):
            raise LayoutError(f"central header at {pos} cut short")
        (made_by,) = struct.unpack_from("<H", blob, pos + 4)
        *fields, nlen, xlen = struct.unpack_from(ENTRY_FIELDS, blob, pos + 6)
        clen, disk, internal, external, offset = struct.unpack_from("<HHHII", blob, pos + 32)
        layout.centrals.append(CentralHeader(
            *fields, made_by=made_by, disk=disk, internal=internal, external=external, offset=offset,
            name=blob[pos + 46:pos + 46 + nlen], extra=blob[pos + 46 + nlen:pos + 46 + nlen + xlen],
            comment=blob[pos + 46 + nlen + xlen:pos + 46 + nlen + xlen + clen]))
        pos += 46 + nlen + xlen + clen
    if blob[pos:pos + 4] == b"PK\x06\x06":
        if pos + 76 > len(blob) or blob[pos + 56:pos + 60] != b"PK\x06\x07":
            raise LayoutError(f"ZIP64 end record at {pos} without its locator")
        layout.zip64 = Zip64End(pos, *struct.unpack_from("<QHHIIQQQQ", blob, pos + 4),
                                *struct.unpack_from("<IQI", blob, pos + 60))
        pos += 76
    if blob[pos:pos + 4] != b"PK\x05\x06" or pos + 22 > len(blob):
        raise LayoutError(f"no end record at {pos} (archive of {len(blob)} bytes)")
    (_, disk, cd_disk, here, total, cd_size, cd_offset,
     clen) = struct.unpack_from("<IHHHHIIH", blob, pos)
    layout.end = EndRecord(pos, disk, cd_disk, here, total, cd_size, cd_offset,
                           blob[pos + 22:pos + 22 + clen])
    if pos + 22 + clen != len(blob):
        raise LayoutError(f"{len(blob) - pos - 22 - clen} bytes after the end record's comment")
    return layout


def dos_fields(when):
    y, mo, d, h, mi, s = when
    return (h << 11) | (mi << 5) | (s // 2), ((y - 1980) << 9) | (mo << 5) | d


def inflate_raw(payload):
    d = zlib.decompressobj(-15)
    out = d.decompress(payload) + d.flush()
    return out, d.eof, d.unused_data


# --------------------------------------------------------------------------
# The test case base


@dataclass
class Run:
    stdout: bytes
    stderr: bytes
    status: int


class ToolCase(unittest.TestCase):
    maxDiff = 4000

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrup-e2e-", dir=WORK_DIR)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    # Files of the case -----------------------------------------------------

    def disk(self, name):
        return os.path.join(self.dir, PLAT.disk_path(name))

    def put(self, name, data=None, mtime=DEFAULT_MTIME):
        """Writes the input file the tool will know as `name` and returns its
        contents."""
        if data is None:
            data = f"contents of {name}\n".encode()
        path = self.disk(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.set_mtime(name, mtime)
        return data

    def set_mtime(self, name, when):
        ns = int((when - datetime.datetime(1970, 1, 1, tzinfo=UTC)).total_seconds()) * 10**9
        path = self.disk(name)
        os.utime(path, ns=(ns, ns))
        if os.stat(path).st_mtime_ns != ns:
            self.fail(f"the file system does not keep the time {when} on {path}")

    def put_list(self, name, lines, newline="\n"):
        return self.put(name, "".join(line + newline for line in lines).encode())

    def listing(self):
        found = set()
        for root, dirs, files in os.walk(self.dir):
            rel = os.path.relpath(root, self.dir)
            for d in dirs:
                found.add(os.path.normpath(os.path.join(rel, d)) + "/")
            for f in files:
                found.add(os.path.normpath(os.path.join(rel, f)))
        return found

    # Running the tool ------------------------------------------------------

    def kestrup(self, *args, tz="UTC", env=None):
        """Runs the tool. env: KESTRUP_THREADS and KESTRUP_THREADS_MEMORY for
        this run (the suite's --threads otherwise)."""
        if env is None and THREADS is not None:
            env = {"KESTRUP_THREADS": THREADS}
        changes = {name: (env or {}).get(name) for name in THREAD_VARIABLES}
        r = kestrup_process.run(TOOL, args, self.dir, tz=tz, timeout=RUN_TIMEOUT, env_changes=changes)
        return Run(r.out, r.err, r.status)

    def expect_run(self, args, out, status=0, archive=None, entries=None, comment=b"", tz="UTC",
                   replaces=False, env=None):
        """Runs the tool and checks everything it shows and leaves.

        out: the lines it prints. archive: the name it is given for the
        archive; with `entries` the archive must be kept and hold exactly
        those entries and `comment`, without it the archive must not exist
        afterwards. replaces: the archive's name already stood for a file
        before the run. Nothing else in the directory may change."""
        before = self.listing()
        run = self.kestrup(*args, tz=tz, env=env)
        expected = "".join(line + "\n" for line in out).encode("latin-1")
        self.assertEqual(run.stdout.decode("latin-1"),
                         expected.replace(b"\n", PLAT.newline).decode("latin-1"),
                         f"standard output of kestrup {shlex.join(args)} "
                         f"(exit status {run.status}, standard error {run.stderr[:2000]!r})")
        self.assertEqual(run.stderr, b"", f"standard error of kestrup {shlex.join(args)}")
        self.assertEqual(run.status, status, f"exit status of kestrup {shlex.join(args)}")
        after = set(before)
        if archive is not None:
            where = PLAT.disk_path(archive)
            if replaces:
                self.assertIn(where, before, "the file to be replaced was not there")
            if entries is not None:
                after.add(where)
            else:
                after.discard(where)
        self.assertEqual(self.listing(), after, "files in the working directory afterwards")
        if entries is not None:
            self.check_archive(archive, entries, comment)
        return run

    # Checking a kept archive ----------------------------------------------

    def check_archive(self, archive, entries, comment=b""):
        path = self.disk(archive)
        with open(path, "rb") as f:
            blob = f.read()
        self.check_layout(blob, entries, comment)
        self.check_with_readers(path, entries, comment)
        return blob

    def check_layout(self, blob, entries, comment):
        try:
            layout = parse_archive(blob)
        except LayoutError as e:
            self.fail(f"archive layout: {e}")
        names = [e.name.encode("latin-1") for e in entries]
        self.assertEqual([h.name for h in layout.locals], names, "local header names")
        self.assertEqual([h.name for h in layout.centrals], names, "central header names")
        for entry, loc, cen in zip(entries, layout.locals, layout.centrals):
            with self.subTest(entry=entry.name if len(entry.name) <= 40 else "..." + entry.name[-40:]):
                time, date = dos_fields(entry.when)
                crc = zlib.crc32(entry.data)
                self.assertEqual(
                    (loc.version, loc.flag, loc.method, loc.time, loc.date, loc.crc, loc.usize,
                     loc.extra),
                    (20, bit_flag(entry.level), entry.method, time, date, crc, len(entry.data),
                     b""), "local header: version, flag, method, time, date, crc, size, extra")
                if entry.method == 0:
                    self.assertEqual(loc.csize, len(entry.data), "stored size")
                    self.assertEqual(loc.payload, entry.data, "stored data")
                else:
                    data, eof, rest = inflate_raw(loc.payload)
                    self.assertTrue(eof, "the deflate stream ends")
                    self.assertEqual(rest, b"", "bytes after the deflate stream")
                    self.assertEqual(data, entry.data, "inflated data")
                self.assertEqual(
                    (cen.made_by, cen.version, cen.flag, cen.method, cen.time, cen.date, cen.crc,
                     cen.csize, cen.usize, cen.disk, cen.external, cen.offset, cen.extra,
                     cen.comment),
                    (0, 20, loc.flag, loc.method, loc.time, loc.date, crc, loc.csize,
                     len(entry.data), 0, 0, loc.offset, b"", entry.comment),
                    "central header: made by, version, flag, method, time, date, crc, sizes, "
                    "disk, external attributes, offset, extra, comment")
                guess = text_guess(entry.data) if entry.method == 8 else 0
                if guess is None:
                    self.assertIn(cen.internal, (0, 1), "internal attributes")
                else:
                    self.assertEqual(cen.internal, guess, "internal attributes (text flag)")
        end = layout.end
        # The suite's archives stay far below 4 GiB: only the count can overflow.
        count = len(entries)
        cd_end = layout.zip64.offset if layout.zip64 else end.offset
        self.assertEqual(layout.zip64 is not None, count >= 0xFFFF, "ZIP64 end records from 65535 entries on")
        self.assertEqual(
            (end.disk, end.cd_disk, end.entries_here, end.entries, end.cd_size, end.cd_offset,
             end.comment),
            (0, 0, min(count, 0xFFFF), min(count, 0xFFFF), cd_end - layout.cd_start, layout.cd_start,
             comment), "end record")
        if layout.zip64:
            z = layout.zip64
            self.assertEqual(
                (z.rest_size, z.made_by, z.version, z.disk, z.cd_disk, z.entries_here, z.entries, z.cd_size,
                 z.cd_offset, z.locator_disk, z.locator_offset, z.disks),
                (44, 0, 45, 0, 0, count, count, cd_end - layout.cd_start, layout.cd_start, 0, z.offset, 1),
                "ZIP64 end record and locator")

    def check_with_js_readers(self, path, entries, step=1):
        """The npm readers (jszip, node-stream-zip): names in order, and the
        data of every step-th entry and the last three."""
        import hashlib
        want = []
        for i, e in enumerate(entries):
            read = step == 1 or i % step == 0 or i >= len(entries) - 3
            want.append([e.name, len(e.data), hashlib.sha256(e.data).hexdigest()] if read else [e.name, None, None])
        reads = kestrup_process.js_reads(path, step)
        for reader in kestrup_process.JS_READERS:  # each of them, whatever the script answered
            got = reads.get(reader, "no answer")
            self.assertIsInstance(got, list, f"{reader} refuses the archive: {got}")
            self.assertEqual(got, want, f"{reader}: names, sizes and data")

    def check_with_readers(self, path, entries, comment):
        """The outside readers: each must accept the archive as it is."""
        names = [e.name for e in entries]
        rel = os.path.relpath(path, self.dir)

        def tool(*cmd):
            return subprocess.run(cmd, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT)

        p = tool("unzip", "-t", rel)
        if entries:
            self.assertEqual(p.returncode, 0, f"unzip -t:\n{p.stdout.decode('latin-1')}")
            self.assertIn(b"No errors detected", p.stdout, "unzip -t")
        else:
            # unzip calls an archive without entries a warning.
            self.assertEqual(p.returncode, 1, f"unzip -t:\n{p.stdout.decode('latin-1')}")
            self.assertIn(b"zipfile is empty", p.stdout, "unzip -t")

        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip(), "zipfile testzip")
            self.assertEqual(z.comment, comment, "zipfile: archive comment")
            infos = z.infolist()
            self.assertEqual([i.filename for i in infos], names, "zipfile: names")
            for entry, info in zip(entries, infos):
                self.assertEqual(
                    (info.compress_type, info.date_time, info.comment, info.file_size),
                    (entry.method, entry.when, entry.comment, len(entry.data)),
                    f"zipfile: method, date, comment, size of {entry.name}")
                self.assertEqual(z.read(info), entry.data, f"zipfile: data of {entry.name}")

        p = tool("bsdtar", "-tf", rel)
        self.assertEqual(p.returncode, 0, f"bsdtar -tf:\n{p.stdout.decode('latin-1')}")
        self.assertEqual(p.stdout.decode("latin-1").splitlines(), names, "bsdtar -tf")
        p = subprocess.run(["bsdtar", "-xOf", rel], cwd=self.dir, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        # Its warnings (a name such as b:c/a.txt loses its "drive") go to stderr.
        self.assertEqual(p.returncode, 0, f"bsdtar -xOf:\n{p.stderr.decode('latin-1')}")
        self.assertTrue(p.stdout == b"".join(e.data for e in entries), "bsdtar -xOf: data")

        p = tool("7zz", "t", rel)
        self.assertEqual(p.returncode, 0, f"7zz t:\n{p.stdout.decode('latin-1')}")
        self.assertIn(b"Everything is Ok", p.stdout, "7zz t")


# --------------------------------------------------------------------------
# Group cli: banner, archive names, options


class BannerAndNames(ToolCase):
    def test_no_arguments_prints_banner_and_usage(self):
        before = self.listing()
        run = self.kestrup()
        text = run.stdout.replace(PLAT.newline, b"\n").decode("latin-1")
        nl = PLAT.newline.decode()
        self.assertEqual(run.stdout.count(b"\n"), run.stdout.count(PLAT.newline), "line ends")
        banner, _, rest = text.partition("\n")
        if ZLIB_VERSION is not None:
            self.assertEqual(banner, f"kestrup 1.01, using Zlib version {ZLIB_VERSION} by Quenmark")
        else:
            self.assertRegex(banner, r"\Akestrup 1\.01, using Zlib version \d+\.\d+[0-9A-Za-z.\-]* by Quenmark\Z")
        self.assertEqual(rest, USAGE + "\n", f"usage text (line end {nl!r})")
        self.assertEqual((run.stderr, run.status), (b"", 0))
        self.assertEqual(self.listing(), before, "nothing is created")

    def test_options_without_archive_do_nothing(self):
        for args in (["-9"], ["-C"], ["-c", "x", "-p", "y", "-0"], ["-"]):
            with self.subTest(args=args):
                self.put("x")
                self.expect_run(args, [])

    def test_archive_names(self):
        d = "d" * 120
        e = "e" * 120
        long_name = PLAT.path(d, e, "f" * 58)                 # 300 characters, no dot
        late_dot = PLAT.path(d, e, "f" * 30 + ".txt")         # its dot lies past character 259
        cases = [
            # given, derived, directories to create first
            ("out", "out.zip", []),
            ("out.", "out.", []),
            ("out.zip", "out.zip", []),
            ("a.b.c", "a.b.c", []),
            (PLAT.path(".", "out"), PLAT.path(".", "out"), []),
            (PLAT.path("dir.old", "out"), PLAT.path("dir.old", "out"), ["dir.old"]),
            (PLAT.path("sub", "out"), PLAT.path("sub", "out.zip"), ["sub"]),
            ("", ".zip", []),
            ("@out", "@out.zip", []),
            # Longer than 259 characters: refused under the name the cut would
            # give, since that name may well be another file's.
            (long_name, long_name[:259] + ".zip", [PLAT.path(d, e)]),
            (late_dot, late_dot[:259] + ".zip", [PLAT.path(d, e)]),
        ]
        self.assertEqual(len(long_name), 300)
        for given, derived, dirs in cases:
            with self.subTest(name=given[:20], length=len(given)):
                self.setUp()
                for sub in dirs:
                    os.makedirs(self.disk(sub))
                limit = PLAT.longest_archive_name
                if len(given) > 259 or (limit is not None and len(derived) > limit):
                    self.expect_run([given], [f"error opening {derived}"], status=1, archive=derived)
                else:
                    self.expect_run([given], [f"creating {derived}"], archive=derived, entries=[])
                    with open(self.disk(derived), "rb") as f:
                        self.assertEqual(f.read(), EMPTY_ARCHIVE)

    def test_options_and_archive_name(self):
        """How options and their values combine, before and after the name."""
        a = b"contents of a.txt\n"
        cases = [
            # arguments, archive, lines after "creating", entries
            (["-10", "out", "a.txt"], "out.zip", ["adding a.txt"], [Entry("a.txt", a, level=0)]),
            (["--9", "out", "a.txt"], "out.zip", ["adding a.txt"], [Entry("a.txt", a, level=9)]),
            (["-x9q", "out", "a.txt"], "out.zip", ["adding a.txt"], [Entry("a.txt", a, level=9)]),
            (["-", "out", "-", "a.txt"], "out.zip", ["adding a.txt"], [Entry("a.txt", a)]),
            (["out", "-2", "a.txt", "-8", "b.txt"], "out.zip", ["adding a.txt", "adding b.txt"],
             [Entry("a.txt", a, level=2), Entry("b.txt", b"contents of b.txt\n", level=8)]),
            (["out", "-c", "-9", "a.txt"], "out.zip", ["adding a.txt"],
             [Entry("a.txt", a, comment=b"-9")]),
            (["out", "-cp", "A", "B", "a.txt"], "out.zip", ["adding B/a.txt"],
             [Entry("B/a.txt", a, comment=b"A")]),
            (["out", "-pc", "A", "B", "a.txt"], "out.zip", ["adding A/a.txt"],
             [Entry("A/a.txt", a, comment=b"B")]),
            (["out", "-p", "@x", "a.txt"], "out.zip", ["adding @x/a.txt"], [Entry("@x/a.txt", a)]),
            (["out", "a.txt", "-p"], "out.zip", ["adding a.txt"], [Entry("a.txt", a)]),
            (["out", "-p", "P", "-9", "a.txt", "-0", "b.txt"], "out.zip",
             ["adding P/a.txt", "adding P/b.txt"],
             [Entry("P/a.txt", a, level=9), Entry("P/b.txt", b"contents of b.txt\n", level=0)]),
            (["a.txt", "b.txt"], "a.txt", ["adding b.txt"],
             [Entry("b.txt", b"contents of b.txt\n")]),
            (["-c", "out.zip", "a.txt"], "a.txt", [], []),
            (["@list.txt", "a.txt"], "@list.txt", ["adding a.txt"], [Entry("a.txt", a)]),
        ]
        for args, archive, out, entries in cases:
            with self.subTest(args=args):
                self.setUp()
                self.put("a.txt")
                self.put("b.txt")
                self.put("@list.txt", b"b.txt\n")
                replaces = archive in ("a.txt", "@list.txt")
                self.expect_run(args, [f"creating {archive}"] + out, archive=archive,
                                entries=entries, replaces=replaces)

    def test_global_comment(self):
        long = "".join(chr(32 + i % 95) for i in range(1000))
        cases = [
            (["-C", "G", "out.zip", "a.txt"], b"G"),
            (["out.zip", "a.txt", "-C", "G"], b"G"),
            (["out.zip", "-C", "in between", "a.txt"], b"in between"),
            (["out.zip", "a.txt", "-C"], b""),
            (["-C", "G", "out.zip", "a.txt", "-C"], b"G"),
            (["-C", "G1", "out.zip", "-C", "G2", "a.txt"], b"G2"),
            (["-C", "", "out.zip", "a.txt"], b""),
            (["out.zip", "-C", long, "a.txt"], long.encode()),
        ]
        for args, comment in cases:
            with self.subTest(args=[a[:20] for a in args]):
                self.setUp()
                data = self.put("a.txt")
                self.expect_run(args, ["creating out.zip", "adding a.txt"], archive="out.zip",
                                entries=[Entry("a.txt", data)], comment=comment)

    def test_entry_comment_goes_to_the_next_file_only(self):
        cases = [
            (["-c", "X", "a.txt", "b.txt"], [b"X", b""]),
            (["-c", "X", "-c", "Y", "a.txt", "b.txt"], [b"Y", b""]),
            (["a.txt", "-c", "X", "b.txt"], [b"", b"X"]),
            (["-c", "", "a.txt", "b.txt"], [b"", b""]),
            (["-c", "with blanks  inside", "a.txt", "-c", "Z", "b.txt"], [b"with blanks  inside", b"Z"]),
            (["a.txt", "b.txt", "-c", "unused"], [b"", b""]),
        ]
        for args, comments in cases:
            with self.subTest(args=args):
                self.setUp()
                entries = [Entry(n, self.put(n), comment=c) for n, c in zip(("a.txt", "b.txt"), comments)]
                self.expect_run(["out.zip"] + args, ["creating out.zip", "adding a.txt", "adding b.txt"],
                                archive="out.zip", entries=entries)


# --------------------------------------------------------------------------
# Group failures: failed runs, replaced and deleted archives, sharing


class Failures(ToolCase):
    def test_archive_in_a_missing_directory(self):
        name = PLAT.path("nowhere", "out.zip")
        self.put("a.txt")
        self.expect_run([name, "a.txt"], [f"error opening {name}"], status=1, archive=name)

    def test_existing_file_is_replaced(self):
        self.put("out.zip", b"old contents " * 1000)
        data = self.put("a.txt")
        self.expect_run(["out.zip", "a.txt"], ["creating out.zip", "adding a.txt"], archive="out.zip",
                        entries=[Entry("a.txt", data)], replaces=True)

    def test_existing_file_is_kept_when_the_run_fails(self):
        self.put("out.zip", b"old contents")
        self.expect_run(["out.zip", "missing.txt"],
                        ["creating out.zip", "cannot get date of missing.txt",
                         "error in opening missing.txt in zipfile"],
                        status=1)
        with open(self.disk("out.zip"), "rb") as f:
            self.assertEqual(f.read(), b"old contents", "the file the failed run was to replace")

    def test_run_stops_at_the_first_failing_file(self):
        # c.txt is missing too: had it been examined, it would have printed.
        self.put("a.txt")
        self.put("b.txt")
        self.expect_run(["out.zip", "a.txt", "missing.txt", "c.txt", "b.txt", "-C", "G"],
                        ["creating out.zip", "adding a.txt", "cannot get date of missing.txt",
                         "error in opening missing.txt in zipfile"],
                        status=1, archive="out.zip")

    def test_missing_file_in_a_directory(self):
        name = PLAT.path("sub", "missing.txt")
        os.makedirs(self.disk("sub"))
        self.expect_run(["out.zip", "-p", "P", name],
                        ["creating out.zip", f"cannot get date of {name}",
                         "error in opening P/missing.txt in zipfile"],
                        status=1, archive="out.zip")

    def test_directory_named_as_a_file(self):
        self.put("a.txt")
        os.makedirs(self.disk("adir"))
        self.expect_run(["out.zip", "a.txt", "adir", "a.txt"],
                        ["creating out.zip", "adding a.txt", "error in opening adir for reading"],
                        status=1, archive="out.zip")

    def test_archive_cannot_be_read_while_it_is_written(self):
        if not PLAT.archive_refuses_readers:
            self.skipTest("this platform lets the archive be read while it is written")
        a = self.put("a.txt")
        with self.subTest("as a file"):
            self.expect_run(["out.zip", "a.txt", "out.zip", "a.txt"],
                            ["creating out.zip", "adding a.txt", "error in opening out.zip for reading"],
                            status=1, archive="out.zip")
        with self.subTest("as a line of a list"):
            self.put_list("self.lst", ["a.txt", "out.zip", "a.txt"])
            self.expect_run(["out.zip", "@self.lst"],
                            ["creating out.zip", "adding a.txt", "error in opening out.zip for reading"],
                            status=1, archive="out.zip")
        with self.subTest("as a list: skipped"):
            self.expect_run(["out.zip", "@out.zip", "a.txt"], ["creating out.zip", "adding a.txt"],
                            archive="out.zip", entries=[Entry("a.txt", a)])


# --------------------------------------------------------------------------
# Group data: contents and levels


CONTENTS = [
    ("empty", lambda: b""),
    ("16383 random", lambda: random_bytes(16383, 1)),
    ("16384 text", lambda: text_bytes(16384, 2)),
    ("16385 random", lambda: random_bytes(16385, 3)),
    ("32768 random", lambda: random_bytes(32768, 4)),
    ("1 MiB text", lambda: text_bytes(1 << 20, 5)),
    ("1 MiB random", lambda: random_bytes(1 << 20, 6)),
]
_content_cache = {}


def content(label, make):
    if label not in _content_cache:
        _content_cache[label] = make()
    return _content_cache[label]


class Contents(ToolCase):
    """Every content through every level: method, bit flag and a round trip
    through the layout check and every reader."""

    def check_level(self, level_args, level):
        for label, make in CONTENTS:
            with self.subTest(content=label):
                self.setUp()
                data = self.put("in.bin", content(label, make))
                self.expect_run(["out.zip"] + level_args + ["in.bin"], ["creating out.zip", "adding in.bin"],
                                archive="out.zip", entries=[Entry("in.bin", data, level=level)])

    def test_default_level(self):
        self.check_level([], -1)

    def test_level_0_stores(self):
        self.check_level(["-0"], 0)

    def test_level_1(self):
        self.check_level(["-1"], 1)

    def test_level_2(self):
        self.check_level(["-2"], 2)

    def test_level_6(self):
        self.check_level(["-6"], 6)

    def test_level_9(self):
        self.check_level(["-9"], 9)

    def test_deflate_option_per_level(self):
        # Each level's entry, as the readers see it: zipinfo names the
        # option, Python's zipfile gives the bits it stands for.
        data = self.put("in.txt", b"".join(b"line %d of a text\n" % i for i in range(3000)))
        for level in [None, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9]:
            with self.subTest(level=level):
                args = ["out.zip"] + ([f"-{level}"] if level is not None else []) + ["in.txt"]
                run = self.kestrup(*args)
                self.assertEqual((run.status, run.stdout.replace(PLAT.newline, b"\n")),
                                 (0, b"creating out.zip\nadding in.txt\n"))
                p = subprocess.run(["zipinfo", "-v", self.disk("out.zip")], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
                self.assertEqual(p.returncode, 0, p.stdout.decode("latin-1")[-2000:])
                named = re.findall(rb"compression sub-type \(deflation\): +(\S+)", p.stdout)
                with zipfile.ZipFile(self.disk("out.zip")) as z:
                    (info,) = z.infolist()
                    self.assertEqual(z.read(info), data)
                if level == 0:
                    self.assertEqual(info.compress_type, zipfile.ZIP_STORED)
                    self.assertEqual(named, [], "a stored entry names no option")
                    self.assertEqual(info.flag_bits & 0b110, 0)
                    continue
                expected = OPTION_OF_LEVEL.get(level, "normal")
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                self.assertEqual([n.decode() for n in named], [expected], "zipinfo's compression sub-type")
                self.assertEqual(info.flag_bits & 0b110, DEFLATE_OPTIONS[expected] << 1, "zipfile's flag bits")


# --------------------------------------------------------------------------
# Group entries: stored names, dates, many entries


class Entries(ToolCase):
    def test_path_prefixes(self):
        cases = [
            ("backup", "backup/a.txt"),
            ("backup/", "backup/a.txt"),
            ("backup\\", "backup/a.txt"),
            ("C:\\backup\\old", "backup/old/a.txt"),
            ("C:\\x", "x/a.txt"),
            ("//srv/x", "srv/x/a.txt"),
            ("\\/\\srv", "srv/a.txt"),
            ("/", "a.txt"),
            (":", "a.txt"),
            ("C:", "a.txt"),
            ("a:b:c", "b:c/a.txt"),
            ("", "a.txt"),
            ("one two/three", "one two/three/a.txt"),
        ]
        for prefix, stored in cases:
            with self.subTest(prefix=prefix):
                self.setUp()
                data = self.put("a.txt")
                self.expect_run(["out.zip", "-p", prefix, "a.txt"], ["creating out.zip", f"adding {stored}"],
                                archive="out.zip", entries=[Entry(stored, data)])

    def test_base_names(self):
        cases = [
            (PLAT.path("sub", "a.txt"), "P/a.txt"),
            (PLAT.path("x", "y", "a.txt"), "P/a.txt"),
            ("dir\\sub/name\\z.txt", "P/name/z.txt"),
        ]
        for given, stored in cases:
            with self.subTest(name=given):
                self.setUp()
                data = self.put(given)
                self.expect_run(["out.zip", "-p", "P", given], ["creating out.zip", f"adding {stored}"],
                                archive="out.zip", entries=[Entry(stored, data)])

    def test_stored_name_length_limit(self):
        # The cut prefix and the base name may hold 259 bytes together; the
        # slash put between them is not counted, so a stored name reaches
        # 260. (given prefix, cut prefix, base name length, stored length or
        # None for refused)
        p200 = "p" * 200
        p199s = "p" * 199 + "/"
        cases = [
            ("//" + p200, p200, 58, 259),
            ("//" + p200, p200, 59, 260),
            ("C:\\" + p200, p200, 60, None),
            (p200, p200, 61, None),
            (p199s, p199s, 58, 258),
            (p199s, p199s, 59, 259),
            (p199s, p199s, 60, None),
            (p199s, p199s, 61, None),
        ]
        for given, cut, base_length, stored_length in cases:
            base = "n" * (base_length - 4) + ".txt"
            with self.subTest(cut=len(cut), base=base_length):
                self.setUp()
                data = self.put(base)
                if stored_length is None:
                    self.expect_run(["out.zip", "-p", given, base],
                                    ["creating out.zip", f"name too long: {cut} + {base}",
                                     f"error in opening {base} in zipfile"],
                                    status=1, archive="out.zip")
                    continue
                stored = cut + ("" if cut.endswith("/") else "/") + base
                self.assertEqual(len(stored), stored_length)
                self.expect_run(["out.zip", "-p", given, base], ["creating out.zip", f"adding {stored}"],
                                archive="out.zip", entries=[Entry(stored, data)])
        with self.subTest("too long and missing"):
            self.setUp()
            base60 = "n" * 56 + ".txt"
            self.expect_run(["out.zip", "-p", p200, base60],
                            ["creating out.zip", f"name too long: {p200} + {base60}",
                             f"cannot get date of {base60}", f"error in opening {base60} in zipfile"],
                            status=1, archive="out.zip")

    # (file, last-write time in UTC, the zone's offset in hours at that time)
    DATES = [
        ("winter.txt", datetime.datetime(2021, 1, 15, 12, 34, 56, tzinfo=UTC), {"UTC": 0, "Europe/Berlin": 1}),
        ("summer.txt", datetime.datetime(2021, 7, 15, 12, 34, 57, tzinfo=UTC), {"UTC": 0, "Europe/Berlin": 2}),
        ("midnight.txt", datetime.datetime(2021, 12, 31, 23, 30, 0, tzinfo=UTC), {"UTC": 0, "Europe/Berlin": 1}),
        ("y1975.txt", datetime.datetime(1975, 6, 1, 8, 0, 0, tzinfo=UTC), {"UTC": 0, "Europe/Berlin": 1}),
        ("y1979.txt", datetime.datetime(1979, 12, 31, 23, 30, 0, tzinfo=UTC), {"UTC": 0, "Europe/Berlin": 1}),
        ("y2107.txt", datetime.datetime(2107, 6, 15, 10, 0, 0, tzinfo=UTC), {"UTC": 0, "Europe/Berlin": 2}),
        ("y2107end.txt", datetime.datetime(2107, 12, 31, 21, 59, 59, tzinfo=UTC), {"UTC": 0, "Europe/Berlin": 1}),
        ("y2108.txt", datetime.datetime(2108, 3, 1, 0, 0, 0, tzinfo=UTC), {"UTC": 0, "Europe/Berlin": 1}),
    ]

    def test_dates(self):
        first = datetime.datetime(1980, 1, 1)
        end = datetime.datetime(2108, 1, 1)
        for tz in ("UTC", "Europe/Berlin"):
            with self.subTest(tz=tz):
                self.setUp()
                entries = []
                for name, when, offsets in self.DATES:
                    data = self.put(name, mtime=when)
                    shift = datetime.timedelta(hours=offsets[tz])
                    if not PLAT.bias_of_file_time:
                        shift = PLAT.utc_offset(tz, when)
                    else:
                        self.assertEqual(PLAT.utc_offset(tz, when), shift, "time zone data")
                    local = when.replace(tzinfo=None) + shift
                    if local < first:
                        dos = (1980, 1, 1, 0, 0, 0)
                    elif local >= end:
                        dos = (2107, 12, 31, 23, 59, 58)
                    else:
                        dos = (local.year, local.month, local.day, local.hour, local.minute,
                               local.second // 2 * 2)
                    entries.append(Entry(name, data, when=dos))
                self.expect_run(["out.zip"] + [e.name for e in entries],
                                ["creating out.zip"] + [f"adding {e.name}" for e in entries],
                                archive="out.zip", entries=entries, tz=tz)

    def test_central_directory_over_several_blocks(self):
        prefix = "q" * 150
        rows, entries = [], []
        for i in range(200):
            name = f"f{i:03d}" + "_" * (i % 37) + ".txt"
            data = self.put(name, f"entry {i}\n".encode() * (i % 5))
            comment = b""
            if i % 3 == 0:
                comment = (f"comment {i}:" + "c" * (i % 23)).encode()
                rows.append("## " + comment.decode())
            rows.append(name)
            entries.append(Entry(f"{prefix}/{name}", data, comment=comment))
        self.put_list("files.lst", rows)
        self.expect_run(["out.zip", "-p", prefix, "@files.lst"],
                        ["creating out.zip"] + [f"adding {e.name}" for e in entries],
                        archive="out.zip", entries=entries)
        with open(self.disk("out.zip"), "rb") as f:
            layout = parse_archive(f.read())
        self.assertGreater(layout.end.cd_size, 8 * 4080, "the central directory spans many blocks")


# --------------------------------------------------------------------------
# Group lists: list files


class Lists(ToolCase):
    def test_lists_that_cannot_be_opened_are_skipped(self):
        a = self.put("a.txt")
        b = self.put("b.txt")
        os.makedirs(self.disk("adir"))
        self.expect_run(["out.zip", "@missing.lst", "a.txt", "@", "@adir", "@" + PLAT.path("nowhere", "x.lst"),
                         "b.txt"],
                        ["creating out.zip", "adding a.txt", "adding b.txt"],
                        archive="out.zip", entries=[Entry("a.txt", a), Entry("b.txt", b)])

    def test_lists_that_add_nothing(self):
        a = self.put("a.txt")
        self.put_list("empty.lst", [])
        self.put_list("quiet.lst", ["", "# a.txt", "   # a.txt", "\t", "##", "## dropped", "#"])
        self.expect_run(["out.zip", "@empty.lst", "@quiet.lst", "a.txt"], ["creating out.zip", "adding a.txt"],
                        archive="out.zip", entries=[Entry("a.txt", a)])

    def test_list_files_take_level_and_prefix(self):
        a = self.put("a.txt")
        b = self.put(PLAT.path("sub", "b.txt"))
        self.put_list("l.lst", ["a.txt", PLAT.path("sub", "b.txt")])
        self.expect_run(["out.zip", "-0", "-p", "pre", "@l.lst", "-9", "@l.lst"],
                        ["creating out.zip", "adding pre/a.txt", "adding pre/b.txt",
                         "adding pre/a.txt", "adding pre/b.txt"],
                        archive="out.zip",
                        entries=[Entry("pre/a.txt", a, level=0), Entry("pre/b.txt", b, level=0),
                                 Entry("pre/a.txt", a, level=9), Entry("pre/b.txt", b, level=9)])

    def test_failing_line_stops_the_run(self):
        self.put("a.txt")
        self.put("b.txt")
        self.put("c.txt")
        self.put_list("l.lst", ["a.txt", "missing.txt", "b.txt"])
        self.expect_run(["out.zip", "@l.lst", "c.txt", "@l.lst"],
                        ["creating out.zip", "adding a.txt", "cannot get date of missing.txt",
                         "error in opening missing.txt in zipfile"],
                        status=1, archive="out.zip")

    def test_long_line_is_read_as_two_lines(self):
        second = "b" * 37 + ".txt"
        line = " " * 254 + "a.txt" + second
        self.assertEqual((len(line), len(line) - 259), (300, 41))
        a = self.put("a.txt")
        b = self.put(second)
        self.put_list("l.lst", [line])
        self.expect_run(["out.zip", "@l.lst"], ["creating out.zip", "adding a.txt", f"adding {second}"],
                        archive="out.zip", entries=[Entry("a.txt", a), Entry(second, b)])

    def test_lines_are_file_names_whatever_they_begin_with(self):
        a = self.put("a.txt")
        dash = self.put("-9.txt")
        at = self.put("@other.lst", b"a.txt\n")
        spaced = self.put("my file.txt")
        self.put_list("l.lst", ["-9.txt", "  @other.lst", "  my file.txt  "])
        self.expect_run(["out.zip", "@l.lst", "a.txt"],
                        ["creating out.zip", "adding -9.txt", "adding @other.lst", "adding my file.txt",
                         "adding a.txt"],
                        archive="out.zip",
                        entries=[Entry("-9.txt", dash), Entry("@other.lst", at), Entry("my file.txt", spaced),
                                 Entry("a.txt", a)])

    def test_crlf_list(self):
        a = self.put("a.txt")
        b = self.put("b.txt")
        with open(self.disk("l.lst"), "wb") as f:
            f.write(b"## first\r\na.txt\r\n\r\n  ##  two words \r\n## more\r\nb.txt")  # no final line end
        self.expect_run(["out.zip", "@l.lst"], ["creating out.zip", "adding a.txt", "adding b.txt"],
                        archive="out.zip",
                        entries=[Entry("a.txt", a, comment=b"first"), Entry("b.txt", b, comment=b"two words\nmore")])

    def test_list_comments(self):
        cases = [
            (["  ##   hello   ", "  a.txt  "], [("a.txt", b"hello")]),
            (["## one", "# note", "", "## two", "b.txt"], [("b.txt", b"one\ntwo")]),
            (["##", "c.txt"], [("c.txt", b"")]),
            (["## x", "a.txt", "b.txt"], [("a.txt", b"x"), ("b.txt", b"")]),
            (["###x", "##\t\t#y z", "a.txt"], [("a.txt", b"#x\n#y z")]),
            (["a.txt", "## tail"], [("a.txt", b"")]),
        ]
        for rows, expected in cases:
            with self.subTest(rows=rows):
                self.setUp()
                self.put_list("l.lst", rows)
                entries = [Entry(n, self.put(n), comment=c) for n, c in expected]
                self.expect_run(["out.zip", "@l.lst"],
                                ["creating out.zip"] + [f"adding {n}" for n, _ in expected],
                                archive="out.zip", entries=entries)

    def test_list_comment_ends_with_its_list(self):
        names = ("a1.txt", "a2.txt", "b.txt")
        data = {n: self.put(n) for n in names}
        self.put_list("tail.lst", ["a1.txt", "## dropped"])
        self.put_list("next.lst", ["a2.txt", "## dropped too"])
        self.expect_run(["out.zip", "@tail.lst", "@next.lst", "b.txt"],
                        ["creating out.zip"] + [f"adding {n}" for n in names],
                        archive="out.zip", entries=[Entry(n, data[n]) for n in names])

    def test_pending_comment_before_lists(self):
        names = ("a1.txt", "a2.txt", "a3.txt", "b.txt", "c.txt")
        data = {n: self.put(n) for n in names}
        self.put_list("one.lst", ["## ignored", "a1.txt", "# note", "a2.txt"])
        self.put_list("two.lst", ["##ignored", "a3.txt"])
        self.expect_run(["out.zip", "-c", "X", "@one.lst", "@two.lst", "b.txt", "c.txt", "@one.lst"],
                        ["creating out.zip"] + [f"adding {n}" for n in names] + ["adding a1.txt", "adding a2.txt"],
                        archive="out.zip",
                        entries=[Entry(n, data[n], comment=b"X") for n in names[:4]]
                        + [Entry("c.txt", data["c.txt"]), Entry("a1.txt", data["a1.txt"], comment=b"ignored"),
                           Entry("a2.txt", data["a2.txt"])])

    def test_comment_after_a_list(self):
        a = self.put("a1.txt")
        b = self.put("b.txt")
        self.put_list("one.lst", ["## L", "a1.txt", "## dropped"])
        self.expect_run(["out.zip", "@one.lst", "-c", "Y", "b.txt"],
                        ["creating out.zip", "adding a1.txt", "adding b.txt"],
                        archive="out.zip", entries=[Entry("a1.txt", a, comment=b"L"), Entry("b.txt", b, comment=b"Y")])

    def test_list_read_from_a_fifo(self):
        # A FIFO can be read only once: every line must reach the run that
        # adds the files, whatever else reads ahead. The list is longer than
        # one stdio buffer, so a second reader would take lines from it.
        if PLAT.name != "linux":
            self.skipTest("FIFOs are a POSIX case")
        names = [f"file-with-a-longish-name-{i:04}.txt" for i in range(600)]
        entries = [Entry(n, self.put(n)) for n in names]
        b = self.put("b.txt")
        os.mkfifo(self.disk("names.fifo"))
        content = "".join(n + "\n" for n in names).encode()

        def feed():
            with open(self.disk("names.fifo"), "wb") as f:
                f.write(content)
        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        self.expect_run(["out.zip", "-1", "@names.fifo", "b.txt"],
                        ["creating out.zip"] + [f"adding {n}" for n in names] + ["adding b.txt"],
                        archive="out.zip", entries=[Entry(e.name, e.data, level=1) for e in entries]
                        + [Entry("b.txt", b, level=1)])
        writer.join(timeout=RUN_TIMEOUT)


# --------------------------------------------------------------------------
# Group reliability: what a failed, refused or interrupted run leaves


def snapshot(root):
    """Everything under root, links not followed: path -> what it is, with
    the bytes and permission bits of every file."""
    found = {}
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                found[rel] = ("link", os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    found[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
            elif stat.S_ISDIR(st.st_mode):
                found[rel] = ("dir",)
            else:
                found[rel] = ("other", stat.S_IFMT(st.st_mode))
    return found


OLD_ARCHIVE = b"PK\x05\x06" + bytes(16) + b"\x03\x00old"  # an archive with the comment "old"


class Reliability(ToolCase):
    def expect_untouched(self, args, out, status=1):
        """A run that must leave every file, link and directory as it was."""
        before = snapshot(self.dir)
        run = self.kestrup(*args)
        expected = "".join(line + "\n" for line in out).encode("latin-1").replace(b"\n", PLAT.newline)
        self.assertEqual(run.stdout, expected, f"standard output of kestrup {shlex.join(args)}")
        self.assertEqual((run.stderr, run.status), (b"", status), f"kestrup {shlex.join(args)}")
        self.assertEqual(snapshot(self.dir), before, "what the run left")
        return run

    def expect_written(self, args, out, where, entries):
        """A successful run: only `where` (a disk path relative to the case's
        directory) changes, and it holds the archive."""
        before = snapshot(self.dir)
        run = self.kestrup(*args)
        expected = "".join(line + "\n" for line in out).encode("latin-1").replace(b"\n", PLAT.newline)
        self.assertEqual(run.stdout, expected, f"standard output of kestrup {shlex.join(args)}")
        self.assertEqual((run.stderr, run.status), (b"", 0), f"kestrup {shlex.join(args)}")
        after = snapshot(self.dir)
        after.pop(where, None)
        before.pop(where, None)
        self.assertEqual(after, before, "what the run left besides the archive")
        self.check_archive(where, entries)

    def need_linux(self, why):
        if PLAT.name != "linux":
            self.skipTest(why)

    def test_inputs_that_are_the_archive(self):
        # (case, old file at out.zip, arguments, lines printed)
        other_path = PLAT.path("sub", "..", "out.zip")
        cases = [
            ("plain input as the archive", None, ["in.dat", "in.dat"],
             ["creating in.dat", "error in opening in.dat for reading"]),
            ("existing archive as an input", OLD_ARCHIVE, ["out.zip", "a.txt", "out.zip"],
             ["creating out.zip", "adding a.txt", "error in opening out.zip for reading"]),
            ("existing archive by another path", OLD_ARCHIVE, ["out.zip", "a.txt", other_path],
             ["creating out.zip", "adding a.txt", f"error in opening {other_path} for reading"]),
            ("new archive by another path", None, ["out.zip", "a.txt", other_path],
             ["creating out.zip", "adding a.txt", f"error in opening {other_path} for reading"]),
            ("existing archive as a list line", OLD_ARCHIVE, ["out.zip", "@self.lst"],
             ["creating out.zip", "adding a.txt", "error in opening out.zip for reading"]),
        ]
        for case, old, args, out in cases:
            with self.subTest(case):
                self.setUp()
                self.put("in.dat", b"the only copy of in.dat\n")
                self.put("a.txt")
                os.makedirs(self.disk("sub"))
                self.put_list("self.lst", ["a.txt", "out.zip"])
                if old is not None:
                    self.put("out.zip", old)
                self.expect_untouched(args, out)

    def test_list_that_is_the_archive_is_skipped(self):
        self.put("out.zip", OLD_ARCHIVE)
        data = self.put("a.txt")
        self.expect_written(["out.zip", "@out.zip", "a.txt"], ["creating out.zip", "adding a.txt"], "out.zip",
                            [Entry("a.txt", data)])

    def test_failed_run_keeps_the_old_file(self):
        cases = [
            (["out.zip", "a.txt", "missing.txt"],
             ["creating out.zip", "adding a.txt", "cannot get date of missing.txt",
              "error in opening missing.txt in zipfile"]),
            (["out.zip", "a.txt", "adir"], ["creating out.zip", "adding a.txt", "error in opening adir for reading"]),
            (["out.zip", "-p", "p" * 256, "a.txt"],
             ["creating out.zip", f"name too long: {'p' * 256} + a.txt", "error in opening a.txt in zipfile"]),
        ]
        for old in (OLD_ARCHIVE, b"not an archive at all\n", None):
            for args, out in cases:
                with self.subTest(old=old, args=args[-1][:20]):
                    self.setUp()
                    self.put("a.txt")
                    os.makedirs(self.disk("adir"))
                    if old is not None:
                        self.put("out.zip", old)
                    self.expect_untouched(args, out)

    def test_long_archive_name_is_refused(self):
        # The name the cut would give is another file: it stays as it was.
        d = "d" * 120
        given = PLAT.path(d, "x" * 150 + ".zip")
        cut = given[:259] + ".zip"
        self.put("a.txt")
        self.put(cut, b"someone else's file\n")
        self.put(given[:259], b"and another\n")
        self.expect_untouched([given, "a.txt"], [f"error opening {cut}"])

    def test_targets_that_are_not_regular_files(self):
        cases = [("a directory", lambda: os.makedirs(self.disk("out.zip")))]
        if PLAT.name == "linux":  # FIFOs, sockets and links as targets are POSIX cases
            cases += [
                ("a FIFO", lambda: os.mkfifo(self.disk("out.zip"))),
                ("a socket", lambda: self.bind_socket(self.disk("out.zip"))),
                ("a link to a device", lambda: os.symlink("/dev/null", self.disk("out.zip"))),
            ]
            if os.geteuid() == 0:  # only root makes device nodes: the case where one used to be deleted
                cases.append(("a device node",
                              lambda: os.mknod(self.disk("out.zip"), stat.S_IFCHR | 0o666, os.makedev(1, 3))))
        for case, make in cases:
            with self.subTest(case):
                self.setUp()
                self.put("a.txt")
                make()
                self.expect_untouched(["out.zip", "a.txt"], ["error opening out.zip"])
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

    def bind_socket(self, path):
        import socket
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.bind(path)

    def test_links_at_the_target(self):
        self.need_linux("links at the target are a POSIX case")
        real = PLAT.path("sub", "real.zip")
        # (case, link text, old file, where the archive goes)
        cases = [
            ("link to a file", "real.zip", "real.zip"),
            ("link to a file in another directory", real, real),
            ("dangling link", "new.zip", "new.zip"),
            ("chain of links", "hop.zip", "real.zip"),
        ]
        for case, link, where in cases:
            for old in (OLD_ARCHIVE, None):
                if old is None and case != "dangling link":
                    continue
                with self.subTest(case, success=True):
                    self.setUp()
                    data = self.put("a.txt")
                    os.makedirs(self.disk("sub"))
                    if old is not None:
                        self.put(where, old)
                    os.symlink(link, self.disk("out.zip"))
                    os.symlink("real.zip", self.disk("hop.zip"))
                    self.expect_written(["out.zip", "a.txt"], ["creating out.zip", "adding a.txt"], where,
                                        [Entry("a.txt", data)])
                    self.assertEqual(os.readlink(self.disk("out.zip")), link, "the link itself")
                with self.subTest(case, success=False):
                    self.setUp()
                    self.put("a.txt")
                    os.makedirs(self.disk("sub"))
                    if old is not None:
                        self.put(where, old)
                    os.symlink(link, self.disk("out.zip"))
                    os.symlink("real.zip", self.disk("hop.zip"))
                    self.expect_untouched(["out.zip", "a.txt", "missing.txt"],
                                          ["creating out.zip", "adding a.txt", "cannot get date of missing.txt",
                                           "error in opening missing.txt in zipfile"])

    def test_read_only_target(self):
        self.need_linux("a read-only file is a POSIX case here (Wine runs as root, which may write it)")
        self.put("a.txt")
        self.put("out.zip", OLD_ARCHIVE)
        os.chmod(self.disk("out.zip"), 0o444)
        command = TOOL
        if os.geteuid() == 0:
            # root may write a read-only file: the case runs as nobody.
            os.chmod(self.dir, 0o777)
            os.chmod(self.disk("a.txt"), 0o644)
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + TOOL
        before = snapshot(self.dir)
        run = subprocess.run(command + ["out.zip", "a.txt"], cwd=self.dir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        self.assertEqual((run.stdout, run.stderr, run.returncode), (b"error opening out.zip\n", b"", 1))
        self.assertEqual(snapshot(self.dir), before, "what the refused run left")

    def test_replaced_file_keeps_its_permissions(self):
        self.need_linux("permission bits are a POSIX case")
        data = self.put("a.txt")
        for mode in (0o600, 0o640, 0o755):
            with self.subTest(mode=oct(mode)):
                self.put("out.zip", OLD_ARCHIVE)
                os.chmod(self.disk("out.zip"), mode)
                self.expect_written(["out.zip", "a.txt"], ["creating out.zip", "adding a.txt"], "out.zip",
                                    [Entry("a.txt", data)])
                self.assertEqual(stat.S_IMODE(os.stat(self.disk("out.zip")).st_mode), mode)
# Group threads: KESTRUP_THREADS


def no_libdeflate_text():
    """What a build without libdeflate says for KESTRUP_ENGINE=libdeflate."""
    if HAS_LIBDEFLATE:
        return b""
    return b'kestrup: KESTRUP_ENGINE="libdeflate": this build has no libdeflate; using zlib\n'


def thread_counts():
    """The counts every case compares with one thread. Under Wine each run
    costs about a second, so the Windows build is tried with 4 workers."""
    return ("4",) if PLAT.name == "windows" else ("1", "2", "3", "8", "64")


class Threads(ToolCase):
    """Every thread count writes the same archive, prints the same lines and
    fails at the same file with the same exit status as one thread."""

    # Sizes around the 16384-byte pieces and output buffer, and data that
    # deflates well, badly, or not at all (zeros: zlib's first block, and
    # with it its text guess, comes only at the end).
    def make_corpus(self):
        rng = random.Random(11)
        files = {
            "empty.txt": b"",
            "text.txt": text_bytes(40000, 1),
            "binary.bin": random_bytes(70000, 2)[:35000] + bytes(range(256)) * 100,
            "noise.bin": random_bytes(300000, 3),
            "zeros.bin": bytes(3 << 20),
            "long.txt": text_bytes(700000, 4),
        }
        for n in (1, 16383, 16384, 16385, 32768, 32769, 49152, 65537):
            kind = rng.choice((text_bytes, random_bytes))
            files[f"edge{n}.dat"] = kind(n, n)
        for name, data in files.items():
            self.put(name, data)
        edges = [n for n in files if n.startswith("edge")]
        self.put_list("more.lst", ["## from the list", edges[0], "# not a file"] + edges[1:])
        return files

    def run_args(self, level):
        digit = [] if level is None else [f"-{level}"]
        return (["out.zip"] + digit + ["empty.txt", "text.txt", "-c", "given", "binary.bin", "@more.lst", "noise.bin",
                                       "-p", "pre", "zeros.bin", "long.txt", "-C", "global"])

    def run_with(self, args, env):
        """One run; its output, status, files left and archive bytes (or None)."""
        path = self.disk("out.zip")
        if os.path.exists(path):
            os.remove(path)
        run = self.kestrup(*args, env=env)
        blob = None
        if os.path.exists(path):
            with open(path, "rb") as f:
                blob = f.read()
        return run, self.listing(), blob

    def expect_same_as_one_thread(self, args, envs, stderr=b""):
        base, base_files, base_blob = self.run_with(args, {})
        self.assertEqual(base.stderr, b"", "standard error on one thread")
        for env in envs:
            with self.subTest(env=env):
                run, files, blob = self.run_with(args, env)
                self.assertEqual(run.stdout, base.stdout, f"standard output of {shlex.join(args)}")
                self.assertEqual(run.stderr, stderr, "standard error")
                self.assertEqual(run.status, base.status, "exit status")
                self.assertEqual(files, base_files, "files left")
                self.assertTrue(blob == base_blob, "archive bytes differ from the single-threaded archive")
        return base, base_blob

    def test_same_archive_at_every_level_and_thread_count(self):
        files = self.make_corpus()
        envs = [{"KESTRUP_THREADS": n} for n in thread_counts()]
        for level in (None, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9):
            with self.subTest(level=level):
                base, blob = self.expect_same_as_one_thread(self.run_args(level), envs)
                self.assertEqual(base.status, 0)
                if level in (None, 0, 9):
                    # The archive itself, field by field and through the readers.
                    lv = -1 if level is None else level
                    edges = [n for n in files if n.startswith("edge")]
                    entries = ([Entry("empty.txt", b"", level=lv), Entry("text.txt", files["text.txt"], level=lv),
                                Entry("binary.bin", files["binary.bin"], comment=b"given", level=lv),
                                Entry(edges[0], files[edges[0]], comment=b"from the list", level=lv)]
                               + [Entry(n, files[n], level=lv) for n in edges[1:]]
                               + [Entry("noise.bin", files["noise.bin"], level=lv),
                                  Entry("pre/zeros.bin", files["zeros.bin"], level=lv),
                                  Entry("pre/long.txt", files["long.txt"], level=lv)])
                    self.check_archive("out.zip", entries, comment=b"global")

    def test_levels_changing_between_files(self):
        self.make_corpus()
        args = ["out.zip", "-1", "long.txt", "-9", "text.txt", "-0", "noise.bin", "-5", "@more.lst", "-0", "-6",
                "zeros.bin", "-", "--", "-x", "binary.bin"]
        envs = [{"KESTRUP_THREADS": n} for n in thread_counts()]
        base, _ = self.expect_same_as_one_thread(args, envs)
        self.assertEqual(base.status, 0)

    def test_memory_budget_small_or_none(self):
        # With no budget every file streams from its worker to the writer
        # while it is compressed; with a small one, some wait in memory.
        self.make_corpus()
        count = thread_counts()[-1]
        envs = [{"KESTRUP_THREADS": count, "KESTRUP_THREADS_MEMORY": b} for b in ("0", "1", "20000", "100000")]
        for level in (0, 1, 9):
            with self.subTest(level=level):
                base, _ = self.expect_same_as_one_thread(self.run_args(level), envs)
                self.assertEqual(base.status, 0)

    def test_failures_match_one_thread(self):
        self.make_corpus()
        os.makedirs(self.disk("adir"))
        self.put_list("self.lst", ["text.txt", "out.zip", "binary.bin"])
        self.put_list("late.lst", ["text.txt", "missing.txt"])
        cases = {
            "missing file in the middle": ["out.zip", "long.txt", "zeros.bin", "noise.bin", "missing.txt",
                                           "text.txt", "binary.bin"],
            "missing file in a list": ["out.zip", "-9", "long.txt", "@late.lst", "text.txt"],
            "the archive as its own input": ["out.zip", "-9", "long.txt", "noise.bin", "out.zip", "text.txt"],
            "the archive in a list": ["out.zip", "long.txt", "@self.lst", "text.txt"],
            "the archive as a list": ["out.zip", "text.txt", "@out.zip", "binary.bin"],
            "a directory in the middle": ["out.zip", "-1", "long.txt", "adir", "text.txt"],
            "a name too long": ["out.zip", "long.txt", "-p", "p" * 250, "binary.bin", "text.txt"],
        }
        envs = [{"KESTRUP_THREADS": n} for n in thread_counts()]
        envs.append({"KESTRUP_THREADS": thread_counts()[-1], "KESTRUP_THREADS_MEMORY": "0"})
        for name, args in cases.items():
            with self.subTest(name):
                base, _ = self.expect_same_as_one_thread(args, envs)
                if name != "the archive as a list":
                    self.assertEqual(base.status, 1, base.stdout)
                    self.assertNotIn("out.zip", self.listing(), "the failed archive is deleted")

    def test_big_stored_files_read_in_blocks(self):
        # Stored files of more than 1 MiB are read by the workers in blocks
        # of 1 MiB: a last block of one byte, one cut off the 16384-byte
        # grid, and files of exactly two and three blocks, with memory
        # budgets that leave the blocks no room or little.
        files = {
            "one-past.bin": random_bytes((1 << 20) + 1, 21),
            "odd.txt": text_bytes((2 << 20) + 12345, 22),
            "two.bin": random_bytes(1 << 20, 23) + bytes(1 << 20),
            "small.txt": text_bytes(5000, 24),
            "three.bin": bytes(3 << 20),
        }
        for name, data in files.items():
            self.put(name, data)
        args = ["out.zip", "-0"] + list(files)
        count = thread_counts()[-1]
        envs = [{"KESTRUP_THREADS": n} for n in thread_counts()]
        envs += [{"KESTRUP_THREADS": count, "KESTRUP_THREADS_MEMORY": b} for b in ("0", "20000", "3000000")]
        base, _ = self.expect_same_as_one_thread(args, envs)
        self.assertEqual(base.status, 0, base.stdout)
        self.check_archive("out.zip", [Entry(n, d, level=0) for n, d in files.items()])

    def test_values_of_the_variable(self):
        self.make_corpus()
        args = self.run_args(None)
        with self.subTest("on one thread or all"):
            self.expect_same_as_one_thread(args, [{"KESTRUP_THREADS": v} for v in ("", "1", "0", "auto", "002")])
        for value in ("x", "-1", "257", " 4", "4 ", "1.5", "auto4", "AUTO", "+2"):
            with self.subTest(value=value):
                line = (f'kestrup: KESTRUP_THREADS="{value}" is not 0, auto or a number of threads up to 256; '
                        f"running on one thread\n").encode().replace(b"\n", PLAT.newline)
                self.expect_same_as_one_thread(args, [{"KESTRUP_THREADS": value}], stderr=line)


class Split(ToolCase):
    """KESTRUP_SPLIT=SIZE cuts deflated entries into blocks: every thread
    count still writes the same archive, every reader takes it and gives the
    data back, stored entries and files of one block keep today's bytes,
    and a bad value is said once and ignored."""

    # Under Wine each run costs about a second: a block size of 64K there.
    SPLIT = "64K" if PLAT.name == "windows" else "32K"
    BLOCK = 65536 if PLAT.name == "windows" else 32768
    run_with = Threads.run_with

    def make_split_corpus(self):
        b = self.BLOCK
        files = {
            "empty.txt": b"",
            "short.txt": text_bytes(b - 1, 1),
            "block.txt": text_bytes(b, 2),
            "block1.bin": random_bytes(b + 1, 3),
            "two.txt": text_bytes(2 * b, 4),
            "two1.bin": random_bytes(2 * b - 5000, 5) + bytes(range(256)) * 20 + b"\0" * 5,
            "long.txt": text_bytes(700000, 6),
            "noise.bin": random_bytes(300000, 7),
            "zeros.bin": bytes(3 << 20),
        }
        for name, data in files.items():
            self.put(name, data)
        self.put_list("more.lst", ["## listed", "two.txt", "# not a file", "noise.bin"])
        return files

    def split_args(self, level):
        digit = [] if level is None else [f"-{level}"]
        return (["out.zip"] + digit + ["empty.txt", "short.txt", "block.txt", "-c", "given", "block1.bin",
                                       "two1.bin", "@more.lst", "-p", "pre", "long.txt", "zeros.bin", "-C", "g"])

    def split_entries(self, files, level):
        """The entries split_args adds from the corpus, at `level` (None: none given)."""
        lv = -1 if level is None else level
        return ([Entry(n, files[n], level=lv) for n in ("empty.txt", "short.txt", "block.txt")]
                + [Entry("block1.bin", files["block1.bin"], comment=b"given", level=lv),
                   Entry("two1.bin", files["two1.bin"], level=lv),
                   Entry("two.txt", files["two.txt"], comment=b"listed", level=lv),
                   Entry("noise.bin", files["noise.bin"], level=lv),
                   Entry("pre/long.txt", files["long.txt"], level=lv),
                   Entry("pre/zeros.bin", files["zeros.bin"], level=lv)])

    def split_envs(self, extra=None):
        return [dict({"KESTRUP_SPLIT": self.SPLIT, "KESTRUP_THREADS": n}, **(extra or {}))
                for n in thread_counts()]

    def test_same_split_archive_for_every_thread_count(self):
        files = self.make_split_corpus()
        levels = (None, 9) if PLAT.name == "windows" else (None, 0, 1, 6, 9)
        for level in levels:
            with self.subTest(level=level):
                args = self.split_args(level)
                base, _, blob = self.run_with(args, {"KESTRUP_SPLIT": self.SPLIT})
                self.assertEqual((base.status, base.stderr), (0, b""), base.stdout)
                # A small memory budget: blocks wait for the writer, the one it
                # is on streams.
                small = [] if PLAT.name == "windows" else self.split_envs({"KESTRUP_THREADS_MEMORY": "20000"})[-1:]
                for env in self.split_envs() + small:
                    with self.subTest(env=env):
                        run, _, other = self.run_with(args, env)
                        self.assertEqual((run.stdout, run.stderr, run.status), (base.stdout, b"", 0))
                        self.assertTrue(other == blob, "archive bytes differ from the single-threaded one")
                unsplit, _, plain = self.run_with(args, {})
                self.assertEqual(unsplit.stdout, base.stdout)
                if level == 0:
                    self.assertTrue(plain == blob, "stored entries do not change with KESTRUP_SPLIT")
                else:
                    self.assertTrue(plain != blob, "big files are split")
                    self.assertLess(len(blob), len(plain) * 1.02, "a split archive is a little larger")
                entries = self.split_entries(files, level)
                with open(self.disk("out.zip"), "wb") as f:
                    f.write(blob)
                self.check_archive("out.zip", entries, comment=b"g")

    def test_files_of_one_block_keep_their_bytes(self):
        files = self.make_split_corpus()
        args = ["out.zip", "-6", "empty.txt", "short.txt", "block.txt"]
        _, _, plain = self.run_with(args, {})
        for env in [{"KESTRUP_SPLIT": self.SPLIT}] + self.split_envs():
            with self.subTest(env=env):
                run, _, blob = self.run_with(args, env)
                self.assertEqual(run.status, 0, run.stdout)
                self.assertTrue(blob == plain, "a file of one block is today's entry")
        self.assertEqual(len(files["block.txt"]), self.BLOCK)

    def test_failures_match_one_thread_when_split(self):
        self.make_split_corpus()
        cases = {
            "missing file after a split one": ["out.zip", "long.txt", "missing.txt", "two.txt"],
            "a name too long after a split one": ["out.zip", "-1", "long.txt", "-p", "p" * 253, "two.txt"],
        }
        for name, args in cases.items():
            with self.subTest(name):
                base, _, _ = self.run_with(args, {"KESTRUP_SPLIT": self.SPLIT})
                self.assertEqual(base.status, 1, base.stdout)
                for env in self.split_envs() + self.split_envs({"KESTRUP_THREADS_MEMORY": "0"})[-1:]:
                    run, files, blob = self.run_with(args, env)
                    self.assertEqual((run.stdout, run.stderr, run.status), (base.stdout, b"", 1), env)
                    self.assertIsNone(blob, "the failed archive is deleted")

    def test_values_of_the_split_variable(self):
        self.make_split_corpus()
        args = ["out.zip", "-6", "two.txt", "long.txt"]
        _, _, plain = self.run_with(args, {})
        windows = PLAT.name == "windows"
        for value in ("64K",) if windows else ("32768", "32K", "1M", "1G", "1024M"):
            with self.subTest(value=value):
                run, _, blob = self.run_with(args, {"KESTRUP_SPLIT": value})
                self.assertEqual((run.status, run.stderr), (0, b""), run.stdout)
        run, _, blob = self.run_with(args, {"KESTRUP_SPLIT": ""})
        self.assertTrue(blob == plain, "empty: not split")
        bad = ("x", "2G") if windows else ("x", "32767", "31K", "2G", "1025M", "1k", "1 M", " 1M", "1MB", "-1M", "0")
        # A bad value says what the run's engine does without the variable,
        # and does it: zlib does not split, libdeflate keeps its own blocks
        # (a build without libdeflate says so next, and does not split).
        libdeflate = {"KESTRUP_ENGINE": "libdeflate"}
        ours = "using libdeflate's blocks of 16M" if HAS_LIBDEFLATE else "not splitting"
        engines = [
            ("zlib", {}, "not splitting", b""),
            ("libdeflate", libdeflate, ours, no_libdeflate_text()),
            ("libdeflate, 8 threads", dict(libdeflate, KESTRUP_THREADS="8"), ours, no_libdeflate_text()),
            ("a bad engine", {"KESTRUP_ENGINE": "x"}, "not splitting",
             b'kestrup: KESTRUP_ENGINE="x" is not zlib or libdeflate; using zlib\n'),
        ]
        for name, env, instead, after in engines[:2] if windows else engines:
            _, _, unset = self.run_with(args, env)
            for value in bad:
                with self.subTest(engine=name, value=value):
                    line = (f'kestrup: KESTRUP_SPLIT="{value}" is not a size from 32K to 1G (bytes, or a number with '
                            f"K, M or G); {instead}\n").encode() + after
                    run, _, blob = self.run_with(args, dict(env, KESTRUP_SPLIT=value))
                    self.assertEqual((run.status, run.stderr), (0, line.replace(b"\n", PLAT.newline)), run.stdout)
                    self.assertTrue(blob == unset, "a bad value: as if the variable were unset")
                    if name == "zlib":
                        self.assertTrue(blob == plain, "a bad value: not split")
        if HAS_LIBDEFLATE and not windows:
            # What libdeflate's line says, with a file of more than one of its
            # blocks: the archive of KESTRUP_SPLIT=16M.
            self.put("big.txt", text_bytes(1 << 20, 8) * 17)
            big = ["out.zip", "-1", "big.txt"]
            _, _, sixteen = self.run_with(big, dict(libdeflate, KESTRUP_SPLIT="16M"))
            _, _, whole = self.run_with(big, dict(libdeflate, KESTRUP_SPLIT="1G"))
            self.assertTrue(sixteen != whole, "the file is more than one block")
            run, _, blob = self.run_with(big, dict(libdeflate, KESTRUP_SPLIT="x"))
            self.assertEqual(run.status, 0, run.stdout)
            self.assertTrue(blob == sixteen, "libdeflate's blocks of 16M")


class Engine(ToolCase):
    """KESTRUP_ENGINE=libdeflate: every thread count and memory budget
    writes the same archive, which every reader takes and gives the data
    back from; zlib's archives are unchanged with the variable unset, empty
    or zlib; any other value is said once and zlib goes on. A build without
    libdeflate says so once and writes zlib's archive."""

    SPLIT = Split.SPLIT
    BLOCK = Split.BLOCK
    run_with = Threads.run_with
    make_corpus = Split.make_split_corpus
    args_at = Split.split_args
    split_entries = Split.split_entries

    def envs(self, engine, extra=None):
        return [dict({"KESTRUP_ENGINE": engine, "KESTRUP_THREADS": n}, **(extra or {})) for n in thread_counts()]

    def no_libdeflate_line(self):
        return no_libdeflate_text().replace(b"\n", PLAT.newline)

    def test_same_archive_for_every_thread_count(self):
        files = self.make_corpus()
        said = self.no_libdeflate_line()
        for level in (None, 9) if PLAT.name == "windows" else (None, 1, 6, 9):
            for split in (self.SPLIT, None):
                with self.subTest(level=level, split=split):
                    extra = {"KESTRUP_SPLIT": split} if split else {}
                    args = self.args_at(level)
                    base, _, blob = self.run_with(args, dict({"KESTRUP_ENGINE": "libdeflate"}, **extra))
                    self.assertEqual((base.status, base.stderr), (0, said), base.stdout)
                    _, _, plain = self.run_with(args, extra)
                    if HAS_LIBDEFLATE:
                        self.assertTrue(blob != plain, "libdeflate's bytes are not zlib's")
                    else:
                        self.assertTrue(blob == plain, "no libdeflate: zlib's archive")
                    small = [] if PLAT.name == "windows" else self.envs(
                        "libdeflate", dict({"KESTRUP_THREADS_MEMORY": "20000"}, **extra))[-1:]
                    for env in self.envs("libdeflate", extra) + small:
                        with self.subTest(env=env):
                            run, _, other = self.run_with(args, env)
                            self.assertEqual((run.stdout, run.stderr, run.status), (base.stdout, said, 0))
                            self.assertTrue(other == blob, "archive bytes differ from the single-threaded one")
                    entries = self.split_entries(files, level)
                    with open(self.disk("out.zip"), "wb") as f:
                        f.write(blob)
                    self.check_archive("out.zip", entries, comment=b"g")

    def test_failures_match_one_thread(self):
        self.make_corpus()
        said = self.no_libdeflate_line()
        cases = {
            "missing file after a big one": ["out.zip", "long.txt", "missing.txt", "two.txt"],
            "a name too long after a big one": ["out.zip", "-1", "long.txt", "-p", "p" * 253, "two.txt"],
        }
        for name, args in cases.items():
            with self.subTest(name):
                env = {"KESTRUP_ENGINE": "libdeflate", "KESTRUP_SPLIT": self.SPLIT}
                base, _, _ = self.run_with(args, env)
                self.assertEqual((base.status, base.stderr), (1, said), base.stdout)
                for other in self.envs("libdeflate", {"KESTRUP_SPLIT": self.SPLIT}):
                    run, _, blob = self.run_with(args, other)
                    self.assertEqual((run.stdout, run.stderr, run.status), (base.stdout, said, 1), other)
                    self.assertIsNone(blob, "the failed archive is deleted")

    def test_only_a_libdeflate_run_maps_libdeflate(self):
        # libdeflate is loaded when KESTRUP_ENGINE asks for it: a zlib run's
        # address space holds nothing of it (under `ulimit -v` it does what
        # a build without the engine does). Read from /proc while the run
        # waits on a FIFO, after a file deflated by its engine.
        if PLAT.name != "linux":
            self.skipTest("a process's mappings are read from /proc")
        cases = [(None, False), ("", False), ("zlib", False), ("x", False)]
        if HAS_LIBDEFLATE:
            cases.append(("libdeflate", True))
        for engine, mapped in cases:
            with self.subTest(engine=engine):
                self.put("a.txt", b"some text to deflate\n" * 2000)
                fifo = self.disk("wait.fifo")
                if os.path.exists(fifo):
                    os.remove(fifo)
                os.mkfifo(fifo)
                env = {k: v for k, v in os.environ.items() if k not in THREAD_VARIABLES}
                if engine is not None:
                    env["KESTRUP_ENGINE"] = engine
                proc = subprocess.Popen(TOOL + ["out.zip", "a.txt", "wait.fifo"], cwd=self.dir, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(lambda: proc.poll() is None and proc.kill())
                fd = os.open(fifo, os.O_WRONLY)  # once the tool has opened it, past a.txt
                try:
                    with open(f"/proc/{proc.pid}/maps") as f:
                        maps = f.read()
                finally:
                    os.close(fd)
                out, _ = proc.communicate(timeout=RUN_TIMEOUT)
                self.assertEqual(proc.returncode, 0, out)
                self.assertEqual("libdeflate" in maps, mapped, maps)

    def test_values_of_the_engine_variable(self):
        self.make_corpus()
        args = self.args_at(6)
        _, _, plain = self.run_with(args, {})
        for value in ("", "zlib"):
            with self.subTest(value=value):
                run, _, blob = self.run_with(args, {"KESTRUP_ENGINE": value})
                self.assertEqual((run.status, run.stderr), (0, b""), run.stdout)
                self.assertTrue(blob == plain, "zlib's archive, unchanged")
        bad = ("x", "ZLIB", "libdeflate ", "%s%n") if PLAT.name == "windows" else (
            "x", "ZLIB", "Libdeflate", "libdeflate ", " zlib", "zlib,libdeflate", "%s%n%x")
        for value in bad:
            with self.subTest(value=value):
                line = (f'kestrup: KESTRUP_ENGINE="{value}" is not zlib or libdeflate; using zlib\n'
                        ).encode().replace(b"\n", PLAT.newline)
                for env in [{}] + self.envs(value)[-1:]:
                    run, _, blob = self.run_with(args, dict(env, KESTRUP_ENGINE=value))
                    self.assertEqual((run.status, run.stderr), (0, line), run.stdout)
                    self.assertTrue(blob == plain, "a bad value: zlib's archive")
        run, _, blob = self.run_with(args, {"KESTRUP_ENGINE": "libdeflate"})
        self.assertEqual((run.status, run.stderr), (0, self.no_libdeflate_line()), run.stdout)
        self.assertEqual(blob != plain, HAS_LIBDEFLATE, "libdeflate's archive, or zlib's without libdeflate")


class Utf8Names(ToolCase):
    """Entries whose name or comment is UTF-8 are marked so (flag bit 11, and
    a host other than MS-DOS, whose names readers take for code page 437),
    and every reader gives the names back; ASCII names and names in another
    encoding are stored exactly as before, unmarked."""

    # (name bytes, comment bytes or None, marked on POSIX)
    CASES = [
        (b"plain.txt", None, False),
        ("\u00e9t\u00e9.txt".encode(), None, True),
        ("\u65e5\u672c\u8a9e.txt".encode(), None, True),
        ("emoji-\U0001F600.txt".encode(), None, True),
        (b"ascii-name.txt", "caf\u00e9".encode(), True),
        (b"latin1-\xe9.txt", None, False),                     # not UTF-8: some other encoding
        ("utf8-\u00e9.txt".encode(), b"latin1 \xe9", False),   # the comment is not UTF-8
        (b"surrogate-\xed\xa0\x80.txt", None, False),
        (b"overlong-\xc0\xaf.txt", None, False),
        (b"cut-\xe6\x97.txt", None, False),
    ]

    def test_names_through_every_reader(self):
        if PLAT.name != "linux":
            self.skipTest("on Windows names come in the ANSI code page, which is not UTF-8 under Wine")
        root = os.fsencode(self.dir)
        args, expected = ["out.zip"], []
        for name, comment, marked in self.CASES:
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"contents of " + name)
            if comment is not None:
                args += ["-c", os.fsdecode(comment)]
            args.append(os.fsdecode(name))
            expected.append((name, comment or b"", marked))
        run = self.kestrup(*args)
        self.assertEqual((run.stderr, run.status), (b"", 0), run.stdout)
        archive = os.path.join(root, b"out.zip")
        with open(archive, "rb") as f:
            layout = parse_archive(f.read())
        self.assertEqual([(c.name, c.comment) for c in layout.centrals], [(n, c) for n, c, _ in expected])
        for (name, _, marked), loc, cen in zip(expected, layout.locals, layout.centrals):
            with self.subTest(name=name):
                self.assertEqual(loc.name, name)
                self.assertEqual((loc.flag & 0x800, cen.flag & 0x800), (0x800, 0x800) if marked else (0, 0))
                self.assertEqual(loc.flag & ~0x800, bit_flag(-1))
                self.assertEqual(cen.made_by, 11 << 8 if marked else 0, "version made by")

        env = dict(os.environ, LC_ALL="C.UTF-8")
        for command in (["unzip", "-t", "out.zip"], ["7zz", "t", "out.zip"], ["bsdtar", "-tf", "out.zip"]):
            p = subprocess.run(command, cwd=self.dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(p.returncode, 0, p.stdout.decode("latin-1"))
        with zipfile.ZipFile(os.fsdecode(archive)) as z:
            for (name, _, marked), info in zip(expected, z.infolist()):
                stored = info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
                self.assertEqual(stored, name, "Python's zipfile")
                if marked:
                    self.assertEqual(info.filename, name.decode(), "Python's zipfile decodes the name")
                self.assertEqual(z.read(info), b"contents of " + name)
        # Extracted by each reader, a marked name is the file's own name again.
        for reader, command in (("unzip", ["unzip", "-q", "-o", "../out.zip"]),
                                ("bsdtar", ["bsdtar", "-xf", "../out.zip"]),
                                ("7zz", ["7zz", "x", "-y", "../out.zip"])):
            where = os.path.join(root, reader.encode())
            os.mkdir(where)
            p = subprocess.run(command, cwd=where, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            got = set(os.listdir(where))
            for name, _, marked in expected:
                if marked or name.isascii():
                    with self.subTest(reader=reader, name=name):
                        self.assertIn(name, got, p.stdout.decode("latin-1"))
                        with open(os.path.join(where, name), "rb") as f:
                            self.assertEqual(f.read(), b"contents of " + name)

    def test_name_in_another_encoding_stays_unmarked(self):
        # A Latin-1 byte: not UTF-8 on POSIX; on Windows the name in an ANSI
        # code page that is not UTF-8 (Wine's is 1252). Stored as given, as
        # before, with no mark.
        root = os.fsencode(self.dir)
        disk_name = b"caf\xe9.txt" if PLAT.name == "linux" else "caf\u00e9.txt".encode()
        with open(os.path.join(root, disk_name), "wb") as f:
            f.write(b"latin-1 named\n")
        with open(os.path.join(root, b"l.lst"), "wb") as f:
            f.write(b"caf\xe9.txt\n")
        run = self.kestrup("out.zip", "@l.lst")
        nl = PLAT.newline
        self.assertEqual((run.stdout, run.stderr, run.status),
                         (b"creating out.zip" + nl + b"adding caf\xe9.txt" + nl, b"", 0))
        with open(os.path.join(root, b"out.zip"), "rb") as f:
            layout = parse_archive(f.read())
        (loc,), (cen,) = layout.locals, layout.centrals
        self.assertEqual((loc.name, cen.name), (b"caf\xe9.txt", b"caf\xe9.txt"))
        self.assertEqual((loc.flag, cen.flag, cen.made_by), (bit_flag(-1), bit_flag(-1), 0))

    def test_ascii_archive_is_unchanged(self):
        # Byte for byte what the tool always wrote: flag and host as before.
        data = self.put("a.txt")
        self.expect_run(["out.zip", "-c", "plain comment", "a.txt"], ["creating out.zip", "adding a.txt"],
                        archive="out.zip", entries=[Entry("a.txt", data, comment=b"plain comment")])


class Interruptions(ToolCase):
    """Signals at chosen moments of a run. A FIFO as an input (or as a list)
    holds the run where the case wants it: the tool waits in a read until
    the case writes more, so that a signal meets it there, every time."""

    def setUp(self):
        super().setUp()
        if PLAT.name != "linux":
            self.skipTest("signals are a POSIX case (Wine 8 turns no signal into a console event "
                          "for a program without a console)")

    def start(self, args, **popen):
        env = dict(os.environ, TZ="UTC")
        popen.setdefault("stdout", subprocess.PIPE)
        proc = subprocess.Popen(TOOL + list(args), cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, **popen)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def feed(self, name):
        """The write end of the FIFO `name`, once the tool has opened it."""
        fd = os.open(self.disk(name), os.O_WRONLY)

        def close():
            try:
                os.close(fd)
            except OSError:
                pass  # the case closed it itself
        self.addCleanup(close)
        return fd

    @staticmethod
    def drained(fd):
        """Waits until the tool has read everything written to the FIFO."""
        import fcntl
        import termios
        for _ in range(2000):
            left = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
            if left == 0:
                return
            time.sleep(0.005)
        raise AssertionError("the tool does not read its FIFO")

    @staticmethod
    def stop(proc, fd, nudge):
        """Waits for the interrupted run to end. Should the signal have come
        just before the tool began to wait in its read, the read would wait
        for ever: a few more bytes (`nudge`, which changes nothing the run
        prints) bring it back to its next safe point."""
        for _ in range(200):
            try:
                return proc.communicate(timeout=0.1)
            except subprocess.TimeoutExpired:
                try:
                    os.write(fd, nudge)
                except BrokenPipeError:
                    pass  # the tool has closed its end: it is on its way out
        raise AssertionError("the interrupted run does not end")

    def interrupted(self, old, args, fifo, data, nudge, out, signals=(signal.SIGINT,)):
        for sig in signals:
            for previous in (old, None):
                with self.subTest(signal=signal.Signals(sig).name, old_archive=previous is not None):
                    self.setUp()
                    self.put("a.txt")
                    self.put("b.txt")
                    os.mkfifo(self.disk(fifo))
                    if previous is not None:
                        self.put("out.zip", previous)
                    before = snapshot(self.dir)
                    proc = self.start(args)
                    fd = self.feed(fifo)
                    os.write(fd, data)
                    self.drained(fd)
                    proc.send_signal(sig)
                    stdout, stderr = self.stop(proc, fd, nudge)
                    expected = "".join(line + "\n" for line in out).encode()
                    self.assertEqual((stdout, stderr, proc.returncode), (expected, b"", -sig))
                    self.assertEqual(snapshot(self.dir), before, "what the interrupted run left")

    def test_signal_during_a_file(self):
        self.interrupted(OLD_ARCHIVE, ["out.zip", "a.txt", "slow.fifo", "b.txt"], "slow.fifo", b"x" * 20000, b"x",
                         ["creating out.zip", "adding a.txt", "adding slow.fifo"],
                         signals=(signal.SIGINT, signal.SIGTERM, signal.SIGHUP))

    def test_signal_between_files(self):
        # The list's next line has not come yet: b.txt is done, the run waits.
        self.interrupted(OLD_ARCHIVE, ["out.zip", "a.txt", "@names.fifo", "a.txt"], "names.fifo", b"b.txt\n", b"\n",
                         ["creating out.zip", "adding a.txt", "adding b.txt"],
                         signals=(signal.SIGINT, signal.SIGTERM, signal.SIGHUP))

    def test_second_signal_ends_at_once(self):
        # Both signals arrive before the run can reach a safe point: the
        # second ends the process from its handler, which removes the
        # temporary file (and the target this run created) itself.
        for previous in (OLD_ARCHIVE, None):
            with self.subTest(old_archive=previous is not None):
                self.setUp()
                self.put("a.txt")
                os.mkfifo(self.disk("slow.fifo"))
                if previous is not None:
                    self.put("out.zip", previous)
                before = snapshot(self.dir)
                proc = self.start(["out.zip", "a.txt", "slow.fifo"])
                fd = self.feed("slow.fifo")
                os.write(fd, b"y" * 20000)
                self.drained(fd)
                proc.send_signal(signal.SIGSTOP)
                proc.send_signal(signal.SIGINT)
                proc.send_signal(signal.SIGTERM)
                proc.send_signal(signal.SIGCONT)
                stdout, stderr = self.stop(proc, fd, b"y")
                # Ended from the handler: nothing flushed, no safe point reached.
                self.assertEqual((stdout, stderr), (b"", b""))
                self.assertIn(proc.returncode, (-signal.SIGINT, -signal.SIGTERM))
                self.assertEqual(snapshot(self.dir), before, "what the run left")

    def test_ignored_signal_stays_ignored(self):
        # As under nohup: SIGHUP ignored when the run began does not stop it.
        self.put("a.txt")
        os.mkfifo(self.disk("slow.fifo"))
        proc = self.start(["out.zip", "a.txt", "slow.fifo"],
                          preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        fd = self.feed("slow.fifo")
        os.write(fd, b"z" * 20000)
        self.drained(fd)
        proc.send_signal(signal.SIGHUP)
        os.write(fd, b"z" * 100)
        os.close(fd)
        stdout, stderr = proc.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual((stdout, stderr, proc.returncode),
                         (b"creating out.zip\nadding a.txt\nadding slow.fifo\n", b"", 0))
        with zipfile.ZipFile(self.disk("out.zip")) as z:
            self.assertEqual(z.read("slow.fifo"), b"z" * 20100)


# --------------------------------------------------------------------------
# Group zip64: past the classic format's entry count


class ManyEntries(ToolCase):
    def test_exactly_65535_entries(self):
        # The first count whose classic field reads 0xFFFF, the value that
        # sends readers to the ZIP64 end record: it must be there
        # (check_layout), or jszip and node-stream-zip refuse the archive.
        entries = [Entry(f"f{i:05d}", b"%d\n" % i * (1 + i % 2)) for i in range(65535)]
        for e in entries:
            self.put(e.name, e.data)
        self.put_list("all.lst", [e.name for e in entries])
        self.expect_run(["out.zip", "@all.lst"], ["creating out.zip"] + [f"adding {e.name}" for e in entries],
                        archive="out.zip", entries=entries)
        self.check_with_js_readers(self.disk("out.zip"), entries, step=997)

    def test_seventy_thousand_entries(self):
        # More than 65535 entries: the ZIP64 end record and its locator come
        # before the end record, whose counts read 0xFFFF; every header stays
        # classic. The files are listed, one list line each.
        count = 70000
        entries = []
        for i in range(count):
            name = f"e{i:05d}.txt"
            entries.append(Entry(name, self.put(name, b"entry %d\n" % i * (1 + i % 3))))
        self.put_list("all.lst", [e.name for e in entries])
        self.expect_run(["out.zip", "@all.lst"], ["creating out.zip"] + [f"adding {e.name}" for e in entries],
                        archive="out.zip", entries=entries)
        path = self.disk("out.zip")
        self.check_with_js_readers(path, entries, step=997)

        p = subprocess.run(["zipinfo", "-t", path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT)
        self.assertEqual(p.returncode, 0, f"zipinfo -t:\n{p.stdout.decode('latin-1')[-2000:]}")
        self.assertRegex(p.stdout, rb"\A70000 files, ", "zipinfo -t: the count from the ZIP64 end record")
        # A streaming read: each entry's bytes in small pieces, CRC checked at its end.
        with zipfile.ZipFile(path) as z:
            for entry, info in zip(entries, z.infolist()):
                with z.open(info) as stream:
                    got = b""
                    while piece := stream.read(3):
                        got += piece
                self.assertEqual(got, entry.data, entry.name)
        # Extraction, file by file.
        out = os.path.join(self.dir, "x")
        os.mkdir(out)
        p = subprocess.run(["bsdtar", "-xf", path, "-C", out], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT)
        self.assertEqual(p.returncode, 0, f"bsdtar -xf:\n{p.stdout.decode('latin-1')[-2000:]}")
        self.assertEqual(sorted(os.listdir(out)), [e.name for e in entries])
        for entry in entries[::997] + entries[-3:]:
            with open(os.path.join(out, entry.name), "rb") as f:
                self.assertEqual(f.read(), entry.data, f"bsdtar -xf: {entry.name}")


# --------------------------------------------------------------------------
# Group robustness: a hostile or unlucky run, with 1, 8 and 64 threads


def robust_thread_counts():
    """Every case of the group runs with each of these; all must give the
    single-threaded outcome. Wine costs about a second per run."""
    return ("1", "4") if PLAT.name == "windows" else ("1", "8", "64")


class Robustness(ToolCase):
    """Runs that meet a moved directory, a sticky directory, crowded names,
    missing resources or signals: with every thread count the same lines,
    exit status and files left (an old archive byte for byte)."""

    feed = Interruptions.feed
    drained = staticmethod(Interruptions.drained)

    def threads_env(self, threads):
        return {"KESTRUP_THREADS": threads}

    def start(self, args, threads, memory=None, **popen):
        env = dict(os.environ, TZ="UTC", KESTRUP_THREADS=threads)
        env.pop("KESTRUP_THREADS_MEMORY", None)
        if memory is not None:
            env["KESTRUP_THREADS_MEMORY"] = memory
        proc = subprocess.Popen(TOOL + list(args), cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def waiting_run(self, target, old, threads):
        """Starts `target a.txt slow.fifo` (an old archive at target, or
        none) and returns once the run waits on the FIFO: the snapshot
        taken before, the process and the FIFO's write end."""
        self.put("a.txt")
        os.makedirs(os.path.dirname(self.disk(target)), exist_ok=True)
        os.mkfifo(self.disk("slow.fifo"))
        if old is not None:
            self.put(target, old)
        before = snapshot(self.dir)
        proc = self.start([target, "a.txt", "slow.fifo"], threads)
        fd = self.feed("slow.fifo")
        os.write(fd, b"x" * 20000)
        self.drained(fd)
        return before, proc, fd

    def each_thread_count(self, case):
        """Runs case(threads) for every thread count, each in a fresh directory."""
        for threads in robust_thread_counts():
            with self.subTest(threads=threads):
                self.setUp()
                case(threads)

    def test_directory_moved_during_the_run(self):
        # The run waits on a FIFO while its target's directory is moved away
        # and a new one made under its name: the archive goes nowhere, and
        # neither directory keeps anything of the run.
        if PLAT.name != "linux":
            self.skipTest("Windows moves no directory that holds an open file")
        for old in (OLD_ARCHIVE, None):
            def case(threads):
                before, proc, fd = self.waiting_run("d/out.zip", old, threads)
                os.rename(self.disk("d"), self.disk("d2"))
                os.makedirs(self.disk("d"))
                os.close(fd)
                stdout, stderr = proc.communicate(timeout=RUN_TIMEOUT)
                self.assertEqual((stdout, stderr, proc.returncode),
                                 (b"creating d/out.zip\nadding a.txt\nadding slow.fifo\nerror in closing d/out.zip\n",
                                  b"", 1))
                expected = {("d2" + k[1:] if k == "d" or k.startswith("d/") else k): v for k, v in before.items()}
                expected["d"] = ("dir",)
                self.assertEqual(snapshot(self.dir), expected, "what the run left in either directory")
            with self.subTest(old_archive=old is not None):
                self.each_thread_count(case)

    def test_sticky_directory(self):
        # A sticky directory lets only the owner of a file (or of the
        # directory) replace it: a target of another owner is refused at the
        # start, before any file is read; one's own target, or none, is not.
        if PLAT.name != "linux":
            self.skipTest("sticky directories are a POSIX case")
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the tool as nobody beside a file of another owner")
        nobody = 65534
        # (owner of st/out.zip or None for no file, lines printed, kept)
        cases = [
            (0, ["error opening st/out.zip"], False),
            (nobody, ["creating st/out.zip", "adding a.txt"], True),
            (None, ["creating st/out.zip", "adding a.txt"], True),
        ]
        for owner, out, kept in cases:
            def case(threads):
                os.chmod(self.dir, 0o755)
                data = self.put("a.txt")
                os.chmod(self.disk("a.txt"), 0o644)
                os.makedirs(self.disk("st"))
                os.chmod(self.disk("st"), 0o1777)
                if owner is not None:
                    self.put("st/out.zip", OLD_ARCHIVE)
                    os.chmod(self.disk("st/out.zip"), 0o666)  # writable: only the rename would be refused
                    os.chown(self.disk("st/out.zip"), owner, owner)
                before = snapshot(self.dir)
                r = kestrup_process.run(TOOL, ["st/out.zip", "a.txt"], self.dir, tz="UTC", timeout=RUN_TIMEOUT,
                                        prefix=["setpriv", f"--reuid={nobody}", f"--regid={nobody}",
                                                "--clear-groups"],
                                        env_changes={"KESTRUP_THREADS": threads})
                self.assertEqual((r.out, r.err, r.status),
                                 ("".join(line + "\n" for line in out).encode(), b"", 0 if kept else 1))
                after = snapshot(self.dir)
                if kept:
                    after.pop("st/out.zip")
                    before.pop("st/out.zip", None)
                    self.check_archive("st/out.zip", [Entry("a.txt", data)])
                self.assertEqual(after, before, "what the run left")
            with self.subTest(owner=owner):
                self.each_thread_count(case)

    # Resource limits ---------------------------------------------------------

    def need_posix_limits(self, what):
        if PLAT.name != "linux":
            self.skipTest(f"{what} is a POSIX resource limit")
        path = shutil.which(TOOL[0]) or TOOL[0]
        with open(path, "rb") as f:
            binary = f.read()
        if b"__asan_init" in binary or b"__tsan_init" in binary:
            self.skipTest(f"a sanitizer's runtime has needs of its own under {what}")

    def limited_corpus(self, strongest=False):
        """200 small files, most of them named in a list, a few on the command
        line, and one of 400 kB (13 blocks where KESTRUP_SPLIT=32K); with
        `strongest` also one of 200 kB at -9."""
        names = [f"f{i:03}.dat" for i in range(200)]
        for i, n in enumerate(names):
            self.put(n, (text_bytes if i % 3 else random_bytes)(300 + 97 * i, i))
        self.put_list("files.lst", names[2:197])
        self.put("big.dat", text_bytes(400000, 7))
        strong = []
        if strongest:
            self.put("strong.dat", text_bytes(200000, 8))
            strong = ["-9", "strong.dat", "-1"]
        return ["out.zip", names[0], names[1], "@files.lst", "-1", names[197], "big.dat"] + strong + names[198:200]

    def limited_run(self, args, threads, resource, value, fresh=True, split=None, settings=None):
        """One run under the limit (fresh: with no old out.zip), with the
        KESTRUP_* `settings` (engine, budget); its output, status, files
        left and archive bytes (None when none was kept)."""
        path = self.disk("out.zip")
        if fresh and os.path.exists(path):
            os.remove(path)

        def limit():
            import resource as res
            soft, hard = res.getrlimit(resource)
            res.setrlimit(resource, (value, hard))
        env = {"KESTRUP_THREADS": threads, "KESTRUP_THREADS_MEMORY": None, "KESTRUP_SPLIT": split,
               "KESTRUP_ENGINE": None}
        env.update(settings or {})
        r = kestrup_process.run(TOOL, args, self.dir, tz="UTC", timeout=RUN_TIMEOUT, preexec_fn=limit,
                                env_changes=env)
        blob = None
        if os.path.exists(path):
            with open(path, "rb") as f:
                blob = f.read()
        return (r.out, r.err, r.status), snapshot(self.dir) if blob is None else self.listing(), blob

    def sweep(self, resource, values, what, split=None, settings=None, args=None, threads_counts=None):
        """Every value of the limit gives, with each thread count, what it
        gives with one thread; returns the single-threaded outcomes."""
        args = args or self.limited_corpus()
        outcomes = {}
        for value in values:
            base = self.limited_run(args, "1", resource, value, split=split, settings=settings)
            outcomes[value] = base
            for threads in (threads_counts or robust_thread_counts())[1:]:
                with self.subTest(**{what: value, "threads": threads, "split": split, "settings": settings}):
                    got = self.limited_run(args, threads, resource, value, split=split, settings=settings)
                    self.assertEqual(got[0], base[0], "output, standard error and exit status")
                    self.assertEqual(got[1], base[1], "files left")
                    self.assertTrue(got[2] == base[2], "the archive differs from the single-threaded one")
        return outcomes

    def smallest_surviving(self, resource, start, step, stop, split=None, settings=None, args=None):
        args = args or self.limited_corpus()
        for value in range(start, stop, step):
            if self.limited_run(args, "1", resource, value, split=split, settings=settings)[0][2] == 0:
                return value
        self.fail(f"one thread fails under every limit up to {stop}")

    def test_descriptor_limit_sweep(self):
        # From a few descriptors (the list cannot be opened, then the first
        # file) up past the smallest limit one thread survives; also with a
        # big file's blocks spread over the workers (KESTRUP_SPLIT).
        self.need_posix_limits("ulimit -n")
        import resource
        for split in (None, "32K"):
            first = self.smallest_surviving(resource.RLIMIT_NOFILE, 4, 1, 64, split=split)
            outcomes = self.sweep(resource.RLIMIT_NOFILE, range(4, first + 6), "descriptors", split=split)
            self.assertEqual(outcomes[first][0][2], 0)
            self.assertEqual(outcomes[first - 1][0][2], 1, "one descriptor fewer fails")

    def test_memory_limit_sweep(self):
        # From the smallest address space one thread survives (in steps of
        # 256 KiB) up by 40 MiB, past the stacks of several workers. The
        # libdeflate engine holds each block whole with its output and a
        # compressor (8.6 MiB at -9) on every thread that compresses: up
        # past the limits at which one worker, then several, hold a block
        # beside the writer's, under budgets that count them; with 16 MiB
        # blocks and 32 KiB ones.
        self.need_posix_limits("ulimit -v")
        import resource
        # (settings, MiB above the smallest limit, with the file at -9)
        rows = [({}, (0, 1, 2, 3, 5, 8, 12, 16, 24, 32, 40), False)]
        if HAS_LIBDEFLATE:
            steps = (0, 1, 2, 4, 8, 16, 32, 48, 64, 96, 160, 256, 320)
            rows += [({"KESTRUP_ENGINE": "libdeflate", "KESTRUP_SPLIT": split, "KESTRUP_THREADS_MEMORY": memory},
                      steps, True)
                     for split, memory in ((None, None), ("32K", None), ("32K", "300000"), (None, "0"))]
        zlib_first = 1 << 20
        for settings, steps, strongest in rows:
            self.setUp()
            args = self.limited_corpus(strongest)
            # libdeflate needs more than zlib: its search starts where zlib's
            # ended, unless one thread already succeeds there.
            first = self.smallest_surviving(resource.RLIMIT_AS, zlib_first, 256 << 10, 256 << 20, settings=settings,
                                            args=args)
            if first == zlib_first and settings:
                first = self.smallest_surviving(resource.RLIMIT_AS, 1 << 20, 256 << 10, 256 << 20,
                                                settings=settings, args=args)
            if not settings:
                zlib_first = first
            values = [first + (k << 20) for k in steps]
            outcomes = self.sweep(resource.RLIMIT_AS, values, "address_space", settings=settings, args=args,
                                  threads_counts=("1", "2", "8", "64"))
            for value in values:
                self.assertEqual(outcomes[value][0][2], 0, f"one thread under {value} bytes with {settings}")

    def test_list_errors(self):
        # A list that cannot be opened for want of descriptors, and one whose
        # reading fails (/proc/self/mem: a read at its start is an I/O error),
        # fail the run with one line naming the list; the old archive stays.
        # A list that does not exist, or is a directory, is skipped.
        self.need_posix_limits("ulimit -n")
        import resource
        # (case, arguments, descriptor limit or None, lines printed, exit status)
        cases = [
            ("no descriptor for the list", ["out.zip", "@names.lst", "a.txt"], "list",
             ["creating out.zip", "error in opening list names.lst"], 1),
            ("a read error in the list", ["out.zip", "a.txt", "@/proc/self/mem", "b.txt"], None,
             ["creating out.zip", "adding a.txt", "error in reading list /proc/self/mem"], 1),
            ("missing and directory lists are skipped", ["out.zip", "a.txt", "@missing.lst", "@adir", "b.txt"], None,
             ["creating out.zip", "adding a.txt", "adding b.txt"], 0),
        ]
        for case_name, args, limit, out, status in cases:
            def case(threads):
                self.put("a.txt")
                self.put("b.txt")
                self.put_list("names.lst", ["b.txt"])
                os.makedirs(self.disk("adir"))
                self.put("out.zip", OLD_ARCHIVE)
                value = None
                if limit == "list":
                    # Two fewer than the smallest limit under which one thread adds
                    # the list's file: one for the list, one for its file.
                    value = next(n for n in range(4, 64)
                                 if self.limited_run(["out.zip", "@names.lst"], "1",
                                                     resource.RLIMIT_NOFILE, n)[0][0].endswith(b"adding b.txt\n")) - 2
                    self.put("out.zip", OLD_ARCHIVE)
                before = snapshot(self.dir)
                if value is None:
                    r = self.kestrup(*args, env=self.threads_env(threads))
                    got = (r.stdout, r.stderr, r.status)
                else:
                    got = self.limited_run(args, threads, resource.RLIMIT_NOFILE, value, fresh=False)[0]
                self.assertEqual(got, ("".join(line + "\n" for line in out).encode(), b"", status))
                after = snapshot(self.dir)
                if status == 0:
                    after.pop("out.zip")
                    before.pop("out.zip")
                self.assertEqual(after, before, "what the run left (the old archive byte for byte)")
            with self.subTest(case_name):
                self.each_thread_count(case)

    # Signals -------------------------------------------------------------

    def test_sigkill_leaves_what_the_readme_says(self):
        # A run killed outright: an old archive stays byte for byte; where
        # there was none, an empty file of its name may stay. Beside it at
        # most one temporary file: a dot and 12 or more letters.
        if PLAT.name != "linux":
            self.skipTest("SIGKILL is a POSIX case")
        import re
        for old in (OLD_ARCHIVE, None):
            def case(threads):
                before, proc, _ = self.waiting_run("out.zip", old, threads)
                proc.kill()
                proc.communicate(timeout=RUN_TIMEOUT)
                after = snapshot(self.dir)
                temps = [n for n in after if n not in before]
                if old is None:
                    kind, _, data = after.pop("out.zip")
                    self.assertEqual((kind, data), ("file", b""), "the empty target")
                    temps.remove("out.zip")
                self.assertLessEqual(len(temps), 1, f"files left: {temps}")
                for t in temps:
                    self.assertRegex(t, r"\A\.[0-9a-z]{12,}\Z")
                    after.pop(t)
                self.assertEqual(after, before, "what the killed run left besides its temporary file")
            with self.subTest(old_archive=old is not None):
                self.each_thread_count(case)

    def signal_to_a_worker_thread(self, send):
        """send(pid, thread id, signal) while the writer waits on a FIFO: the
        writer's wait is cut short and the run ends at once, by SIGINT, the
        target as it was. The last thread made gets it (the main thread with
        one thread). A budget of one byte keeps the workers waiting, alive,
        for the files after the FIFO."""
        if PLAT.name != "linux":
            self.skipTest("thread ids are a Linux case")
        for old in (OLD_ARCHIVE, None):
            def case(threads):
                for i in range(20):
                    self.put(f"a{i}.txt")
                os.mkfifo(self.disk("slow.fifo"))
                if old is not None:
                    self.put("out.zip", old)
                before = snapshot(self.dir)
                proc = self.start(["out.zip"] + [f"a{i}.txt" for i in range(20)] + ["slow.fifo", "a0.txt"], threads,
                                  memory="1")
                fd = self.feed("slow.fifo")
                os.write(fd, b"x" * 20000)
                self.drained(fd)
                tids = sorted(int(t) for t in os.listdir(f"/proc/{proc.pid}/task"))
                workers = [t for t in tids if t != proc.pid]
                # (a sanitizer's runtime may add a thread of its own, made first)
                self.assertGreaterEqual(len(workers), 0 if threads == "1" else int(threads), "threads of the run")
                send(proc.pid, workers[-1] if threads != "1" else proc.pid, signal.SIGINT)
                try:
                    stdout, stderr = proc.communicate(timeout=10)
                except subprocess.TimeoutExpired:
                    self.fail("the signal sent to a worker thread was not acted on")
                out = "".join(f"adding a{i}.txt\n" for i in range(20))
                self.assertEqual((stdout, stderr, proc.returncode),
                                 (f"creating out.zip\n{out}adding slow.fifo\n".encode(), b"", -signal.SIGINT))
                self.assertEqual(snapshot(self.dir), before, "what the interrupted run left")
            with self.subTest(old_archive=old is not None):
                self.each_thread_count(case)

    def test_sigint_to_a_worker_thread(self):
        # kill(2) with a worker's thread id sends the signal to the process.
        self.signal_to_a_worker_thread(lambda pid, tid, sig: os.kill(tid, sig))

    def test_sigint_to_a_worker_thread_alone(self):
        # tgkill(2) sends it to that one thread, which passes it on.
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)

        def tgkill(pid, tid, sig):
            if libc.tgkill(pid, tid, int(sig)) != 0:
                raise OSError(ctypes.get_errno(), "tgkill")
        self.signal_to_a_worker_thread(tgkill)

    # Standard streams and limits ----------------------------------------

    def run_with(self, args, threads, preexec_fn=None, stdout=subprocess.PIPE):
        """One run with the given standard output and set-up in the child:
        (standard output or None, standard error, exit status)."""
        env = dict(os.environ, TZ="UTC", KESTRUP_THREADS=threads)
        env.pop("KESTRUP_THREADS_MEMORY", None)
        env.pop("KESTRUP_SPLIT", None)
        p = subprocess.run(TOOL + list(args), cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                           stderr=subprocess.PIPE, preexec_fn=preexec_fn, timeout=RUN_TIMEOUT)
        return p.stdout, p.stderr, p.returncode

    def expect_outcome(self, before, got, expected, entries):
        """`got` is `expected`; with `entries` the new archive is in place and
        holds them, otherwise everything (an old archive byte for byte) is as
        it was before the run."""
        self.assertEqual(got, expected)
        after = snapshot(self.dir)
        if entries is None:
            self.assertEqual(after, before, "what the failed run left (the old archive byte for byte)")
            return
        self.check_archive("out.zip", entries)
        after.pop("out.zip")
        before.pop("out.zip", None)
        self.assertEqual(after, before, "what the run left besides the archive")

    def test_closed_standard_descriptors(self):
        # Started with standard input, output or error closed (<&- >&- 2>&-):
        # no file of the run may take their descriptors, or the lines
        # printed (more than one buffer of them here) would go into the
        # archive. A big stored file is read in blocks by the workers.
        if PLAT.name != "linux":
            self.skipTest("closed descriptors are a POSIX case")
        for closed in ((0, 1), (0, 1, 2), (1,), (0, 2)):
            def case(threads):
                entries = [Entry("big.bin", self.put("big.bin", random_bytes(1_500_000, 31)), level=0)]
                entries += [Entry(f"f{i:03d}.txt", self.put(f"f{i:03d}.txt"), level=0) for i in range(300)]
                self.put("out.zip", OLD_ARCHIVE)
                before = snapshot(self.dir)
                got = self.run_with(["out.zip", "-0"] + [e.name for e in entries], threads,
                                    preexec_fn=lambda: [os.close(fd) for fd in closed])
                lines = "creating out.zip\n" + "".join(f"adding {e.name}\n" for e in entries)
                self.expect_outcome(before, got, (b"" if 1 in closed else lines.encode(), b"", 0), entries)
            with self.subTest(closed=closed):
                self.each_thread_count(case)

    def test_file_size_limit(self):
        # Under a file-size limit (ulimit -f) with SIGXFSZ at its default
        # action, a write past the limit fails as on a full disk: the step's
        # message, exit status 1, the old archive as it was (or none), no
        # temporary file. Limits in an entry's data and in the end record.
        if PLAT.name != "linux":
            self.skipTest("file-size limits are a POSIX case")
        big = random_bytes(1_000_000, 37)
        small = b"contents of a.txt\n"
        whole = (30 + 6 + len(big)) + (30 + 5 + len(small)) + (46 + 6) + (46 + 5) + 22  # -0 m1.bin a.txt

        def size_limit(limit):
            def set_limit():
                import resource
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
            return set_limit
        # (arguments, limit, lines printed, exit status)
        cases = [
            (["out.zip", "m1.bin"], 100 << 10,
             ["creating out.zip", "adding m1.bin", "error in writing m1.bin in the zipfile",
              "error in closing out.zip"], 1),
            (["out.zip", "-0", "m1.bin", "a.txt"], whole - 1,
             ["creating out.zip", "adding m1.bin", "adding a.txt", "error in closing out.zip"], 1),
            (["out.zip", "-0", "m1.bin", "a.txt"], whole, ["creating out.zip", "adding m1.bin", "adding a.txt"], 0),
        ]
        for args, limit, out, status in cases:
            for old in (OLD_ARCHIVE, None):
                def case(threads):
                    self.put("m1.bin", big)
                    self.put("a.txt", small)
                    if old is not None:
                        self.put("out.zip", old)
                    before = snapshot(self.dir)
                    got = self.run_with(args, threads, preexec_fn=size_limit(limit))
                    entries = [Entry("m1.bin", big, level=0), Entry("a.txt", small, level=0)] if status == 0 else None
                    self.expect_outcome(before, got, ("".join(line + "\n" for line in out).encode(), b"", status),
                                        entries)
                with self.subTest(args=args, limit=limit, old_archive=old is not None):
                    self.each_thread_count(case)

    def test_messages_that_cannot_be_written(self):
        # Standard output a pipe no one reads any more ({ sleep 1; kestrup
        # ...; } | true), one closed after the first line (| head -1), or a
        # full device (>/dev/full): the lines are lost, the outcome is the
        # one the run has with them written, and the exit status tells it:
        # 0 with the new archive in place, 1 with the old one as it was.
        if PLAT.name != "linux":
            self.skipTest("pipes and /dev/full are a POSIX case")
        name = "a_file_with_a_rather_long_name_for_many_lines.txt"
        runs = [
            ("one line", ["out.zip", "a.txt"], [Entry("a.txt", b"contents of a.txt\n")]),
            ("more than a buffer", ["out.zip"] + [name] * 200,
             [Entry(name, f"contents of {name}\n".encode())] * 200),
            ("a failure", ["out.zip", "a.txt", "missing.txt"], None),
        ]
        for reader in ("closed", "head -1", "/dev/full"):
            for what, args, entries in runs:
                for old in (OLD_ARCHIVE, None):
                    def case(threads):
                        self.put("a.txt")
                        self.put(name)
                        if old is not None:
                            self.put("out.zip", old)
                        before = snapshot(self.dir)
                        if reader == "/dev/full":
                            with open("/dev/full", "wb") as full:
                                got = self.run_with(args, threads, stdout=full)
                        else:
                            r, w = os.pipe()
                            with os.fdopen(r, "rb") as out:
                                if reader == "closed":
                                    out.close()
                                    got = self.run_with(args, threads, stdout=w)
                                else:
                                    def head():
                                        out.readline()
                                        out.close()
                                    t = threading.Thread(target=head)
                                    t.start()
                                    got = self.run_with(args, threads, stdout=w)
                                    t.join()
                            os.close(w)
                        self.expect_outcome(before, got, (None, b"", 0 if entries else 1), entries)
                    with self.subTest(reader=reader, run=what, old_archive=old is not None):
                        self.each_thread_count(case)

    def test_short_target_name_with_every_one_letter_name_taken(self):
        # Temporary names are a dot and many letters: one-letter names (the
        # target's among them) never stand in the way.
        letters = "0123456789abcdefghijklmnopqrstuvwxyz"

        def case(threads):
            data = self.put("a.txt")
            for c in letters:
                self.put(PLAT.path("d.d", c), b"one letter " + c.encode())
            self.put(PLAT.path("d.d", "x"), OLD_ARCHIVE)
            target = PLAT.path("d.d", "x")  # the dot in the directory keeps ".zip" off
            before = snapshot(self.dir)
            run = self.kestrup(target, "a.txt", env=self.threads_env(threads))
            expected = f"creating {target}\nadding a.txt\n".encode().replace(b"\n", PLAT.newline)
            self.assertEqual((run.stdout, run.stderr, run.status), (expected, b"", 0))
            after = snapshot(self.dir)
            after.pop(os.path.join("d.d", "x"))
            before.pop(os.path.join("d.d", "x"))
            self.assertEqual(after, before, "what the run left besides the archive")
            self.check_archive(PLAT.disk_path(target), [Entry("a.txt", data)])
        self.each_thread_count(case)


GROUPS = {
    "cli": [BannerAndNames],
    "failures": [Failures],
    "data": [Contents],
    "entries": [Entries],
    "lists": [Lists],
    "reliability": [Reliability],
    "threads": [Threads],
    "split": [Split],
    "engine": [Engine],
    "interruptions": [Interruptions],
    "names": [Utf8Names],
    "zip64": [ManyEntries],
    "robustness": [Robustness],
}


# --------------------------------------------------------------------------


def main():
    global TOOL, PLAT, ZLIB_VERSION, WORK_DIR, THREADS, HAS_LIBDEFLATE
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tool", help="command words that start kestrup")
    ap.add_argument("--platform", choices=sorted(PLATFORMS), default="linux")
    ap.add_argument("--zlib-version", help="zlib version kestrup was built with (else only its form is checked)")
    ap.add_argument("--group", action="append", choices=sorted(GROUPS), help="run only these groups")
    ap.add_argument("--list-groups", action="store_true", help="print the group names and stop")
    ap.add_argument("--work-dir", help="where the cases' temporary directories go")
    ap.add_argument("--threads", help="KESTRUP_THREADS for every case")
    ap.add_argument("--libdeflate", action="store_true", help="the tool has the libdeflate engine")
    ap.add_argument("-v", "--verbose", action="store_true")
    ap.add_argument("-k", dest="patterns", action="append", help="only tests matching this pattern")
    args = ap.parse_args()
    if args.list_groups:
        print(";".join(GROUPS))
        return 0
    if not args.tool:
        ap.error("--tool is required")
    TOOL = kestrup_process.command(args.tool)
    PLAT = PLATFORMS[args.platform]
    ZLIB_VERSION = args.zlib_version or None
    WORK_DIR = os.path.abspath(args.work_dir) if args.work_dir else None
    THREADS = args.threads
    HAS_LIBDEFLATE = args.libdeflate

    missing = [r for r in READERS if shutil.which(r) is None]
    if missing:
        print(f"missing outside readers: {' '.join(missing)} (scripts/install-test-deps.sh installs them)",
              file=sys.stderr)
        return 1

    loader = unittest.TestLoader()
    if args.patterns:
        loader.testNamePatterns = [p if "*" in p else f"*{p}*" for p in args.patterns]
    suite = unittest.TestSuite()
    for group in args.group or GROUPS:
        for cls in GROUPS[group]:
            suite.addTests(loader.loadTestsFromTestCase(cls))
    result = unittest.TextTestRunner(verbosity=2 if args.verbose else 1).run(suite)
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
