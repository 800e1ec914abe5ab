#!/usr/bin/env python3
"""What only the Windows build of kestrup can show, run under Wine.

- The same inputs with the same file times give byte-identical archives and
  the same messages from the Linux and the Windows builds under TZ=UTC; on
  Windows every line of standard output ends in CR LF (text mode).
- The start-up code expands wildcard patterns that reach the program
  unexpanded.

KESTRUP_WINDOWS_TOOL holds the command words that start kestrup.exe (for
example "wine build/windows/kestrup.exe"); KESTRUP_LINUX_TOOL the Linux
kestrup. run_tier.py sets both, along with the Wine prefix.
"""
import calendar
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import kestrup_process  # noqa: E402  (tests/support)

WINDOWS_TOOL = kestrup_process.command(os.environ.get("KESTRUP_WINDOWS_TOOL", ""))
LINUX_TOOL = os.environ.get("KESTRUP_LINUX_TOOL", "")

# Odd seconds: a DOS time holds even seconds only, and both builds must round alike.
FILE_TIMES = {
    "notes.txt": (2021, 6, 15, 12, 34, 57),
    "crlf.bin": (1999, 12, 31, 23, 59, 59),
    "empty.txt": (2000, 2, 29, 0, 0, 1),
    "big.log": (2038, 1, 19, 3, 14, 9),
    "sub/deep.txt": (1980, 1, 1, 0, 0, 3),
    "list.lst": (2010, 7, 4, 8, 0, 0),
}


def utc_seconds(fields):
    return calendar.timegm((*fields, 0, 0, 0))


def make_inputs(root):
    """A tree whose bytes would change under any text-mode read: LF only, CR LF,
    a Ctrl-Z in the middle, high bytes, an empty file, several copy buffers."""
    (root / "sub").mkdir()
    contents = {
        "notes.txt": b"first line\nsecond line\n\nlast line without end",
        "crlf.bin": b"dos\r\nline\r\n\x1a after the ctrl-z\r\n" + bytes(range(256)),
        "empty.txt": b"",
        "big.log": b"".join(b"%06d entry with some repeated text\n" % i for i in range(3000)),
        "sub/deep.txt": b"in a subdirectory\n",
        "list.lst": b"# a list\n## first comment line\n## second comment line\n  sub/deep.txt  \n\nempty.txt\n",
    }
    for name, data in contents.items():
        (root / name).write_bytes(data)
        t = utc_seconds(FILE_TIMES[name])
        os.utime(root / name, (t, t))
    return contents


def run_tool(tool_words, args, cwd):
    """Runs the tool under TZ=UTC."""
    r = kestrup_process.run(tool_words, args, cwd, tz="UTC")
    return subprocess.CompletedProcess(args, r.status, r.out, r.err)


def check_archive(test, archive, expected):
    """Every outside reader accepts the archive, and its data reads back equal."""
    with zipfile.ZipFile(archive) as z:
        test.assertIsNone(z.testzip())
        test.assertEqual({i.filename: z.read(i) for i in z.infolist()}, expected)
    test.assertEqual(kestrup_process.reader_failures(archive), [])


@unittest.skipUnless(WINDOWS_TOOL and LINUX_TOOL, "KESTRUP_WINDOWS_TOOL and KESTRUP_LINUX_TOOL must be set")
class SameArchiveFromBothBuilds(unittest.TestCase):
    # Command lines run by both builds in identical trees, each keeping
    # out.zip, with the stored names and the files they come from.
    CASES = [
        ("deflate at each level, comments, prefixes and a list",
         ["-C", "global comment", "out.zip", "notes.txt", "-c", "entry comment", "crlf.bin", "-1", "big.log",
          "-9", "-p", "docs\\deep", "sub/deep.txt", "-p", "", "@list.lst"],
         {"notes.txt": "notes.txt", "crlf.bin": "crlf.bin", "big.log": "big.log",
          "docs/deep/deep.txt": "sub/deep.txt", "deep.txt": "sub/deep.txt", "empty.txt": "empty.txt"}),
        ("stored entries", ["out.zip", "-0", "notes.txt", "crlf.bin", "big.log", "empty.txt"],
         {"notes.txt": "notes.txt", "crlf.bin": "crlf.bin", "big.log": "big.log", "empty.txt": "empty.txt"}),
        ("a list with a pending comment", ["-c", "for all", "out.zip", "@list.lst"],
         {"deep.txt": "sub/deep.txt", "empty.txt": "empty.txt"}),
    ]

    def test_archives_and_messages_match(self):
        with tempfile.TemporaryDirectory() as tmp:
            for title, args, sources in self.CASES:
                with self.subTest(title):
                    runs = {}
                    for build, tool in (("linux", [LINUX_TOOL]), ("windows", WINDOWS_TOOL)):
                        root = Path(tmp) / title.replace(" ", "_") / build
                        root.mkdir(parents=True)
                        contents = make_inputs(root)
                        runs[build] = (run_tool(tool, args, root), root)
                    (linux, linux_root), (windows, windows_root) = runs["linux"], runs["windows"]
                    self.assertEqual((linux.returncode, windows.returncode), (0, 0),
                                     windows.stdout.decode(errors="replace"))
                    self.assertEqual(windows.stdout, linux.stdout.replace(b"\n", b"\r\n"))
                    self.assertNotIn(b"\r\r", windows.stdout)
                    self.assertEqual(windows.stderr, b"")
                    archive = (linux_root / "out.zip").read_bytes()
                    self.assertEqual((windows_root / "out.zip").read_bytes(), archive)
                    check_archive(self, linux_root / "out.zip", {n: contents[f] for n, f in sources.items()})
                    with zipfile.ZipFile(linux_root / "out.zip") as z:
                        for info in z.infolist():
                            *day, s = FILE_TIMES[sources[info.filename]]
                            self.assertEqual(info.date_time, (*day, s - s % 2), info.filename)

    # Runs that create no archive, or fail and delete it: the same messages
    # and the same files left behind.
    OTHER_RUNS = [
        [],  # banner and usage
        ["out.zip", "notes.txt", "missing.txt", "crlf.bin"],
        ["no/such/dir/out"],
        ["out.zip", "notes.txt", "sub"],   # a directory is found but cannot be read
        ["out.zip", "notes.txt", "sub/"],  # with a trailing separator it is not found
        ["out.zip", "out.zip"],            # the archive being written is not shared
    ]

    def test_usage_and_failure_messages_match(self):
        with tempfile.TemporaryDirectory() as tmp:
            for case, args in enumerate(self.OTHER_RUNS):
                with self.subTest(args=args):
                    results = []
                    for build, tool in (("linux", [LINUX_TOOL]), ("windows", WINDOWS_TOOL)):
                        root = Path(tmp) / str(case) / build
                        root.mkdir(parents=True)
                        make_inputs(root)
                        proc = run_tool(tool, args, root)
                        results.append((proc.returncode, proc.stdout, sorted(os.listdir(root))))
                    (lrc, lout, lfiles), (wrc, wout, wfiles) = results
                    self.assertEqual(wrc, lrc)
                    self.assertEqual(wout, lout.replace(b"\n", b"\r\n"))
                    self.assertEqual(wfiles, lfiles)


@unittest.skipUnless(WINDOWS_TOOL, "KESTRUP_WINDOWS_TOOL must be set")
class WildcardExpansion(unittest.TestCase):
    # Pattern as the program receives it -> the stored names (None: the
    # pattern matches nothing and stays as it is, a file that is not found).
    CASES = [
        (["*.txt"], {"a.txt", "b.txt"}),
        (["?.dat"], {"c.dat"}),
        (["sub/*.txt"], {"d.txt"}),
        (["sub\\*"], {"d.txt", "e.dat"}),
        (["*.txt", "c.*"], {"a.txt", "b.txt", "c.dat"}),
        (["*.none"], None),
    ]

    def test_patterns(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            (root / "sub").mkdir()
            for name in ("a.txt", "b.txt", "c.dat", "sub/d.txt", "sub/e.dat"):
                (root / name).write_bytes(name.encode())
            for patterns, expected in self.CASES:
                with self.subTest(patterns=patterns):
                    archive = root / "out.zip"
                    archive.unlink(missing_ok=True)
                    proc = run_tool(WINDOWS_TOOL, ["out.zip", *patterns], root)
                    out = proc.stdout.decode(errors="replace")
                    if expected is None:
                        self.assertEqual(proc.returncode, 1, out)
                        self.assertIn(f"cannot get date of {patterns[0]}\r\n", out)
                        self.assertFalse(archive.exists())
                        continue
                    self.assertEqual(proc.returncode, 0, out)
                    with zipfile.ZipFile(archive) as z:
                        self.assertEqual({i.filename for i in z.infolist()}, expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
