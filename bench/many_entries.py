#!/usr/bin/env python3
"""Many tiny entries: kestrup against Info-ZIP zip and 7-Zip on archives of
70,000 and 1,000,000 entries (past the classic 65,535, so with ZIP64 end
records), on demand and apart from the main benchmark.

  many_entries.py KESTRUP [--counts 70000,1000000] [--runs 3] [--dir DIR]

For each count it makes DIR/N/ with N files of 1 to 16 bytes (names
t0000000 ... in one directory, made once and kept for later runs) and their
list, then runs, interleaved round after round, in that directory:

  kestrup ARCHIVE -0 @list      zip -q -0 -j ARCHIVE -@      7zz a -tzip -mx=0 -mmt=1 ARCHIVE @list

(stored: the work is all in the entries, not in deflate). Wall time is taken
around each run, peak memory is GNU time's maximum RSS; medians are printed.
For every archive it prints the central directory's size per entry, read
from its ZIP64 end record, and for kestrup the growth of peak memory per
entry between the counts, which must stay flat as the count grows: the
central directory is held in memory until the end.
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "support"))
import kestrup_process  # noqa: E402


def make_corpus(root, count):
    d = os.path.join(root, str(count))
    listname = os.path.join(root, "%d.lst" % count)
    names = ["t%07d" % i for i in range(count)]
    if not os.path.exists(listname):
        os.makedirs(d, exist_ok=True)
        for i, name in enumerate(names):
            with open(os.path.join(d, name), "wb") as f:
                f.write(b"abcdefghijklmnop"[: 1 + i % 16])
        with open(listname, "w") as f:
            f.write("".join(n + "\n" for n in names))
    return d, listname


def run(argv, cwd, stdin_path=None):
    rss_file = os.path.join(cwd, os.pardir, "rss.txt")
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    start = time.perf_counter()
    code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv, cwd=cwd, stdin=stdin,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if stdin_path:
        stdin.close()
    if code != 0:
        raise RuntimeError("failed (%d): %s" % (code, " ".join(argv)))
    with open(rss_file) as f:
        return elapsed, int(f.read().split()[-1])


def directory_figures(archive):
    """(entries, central directory bytes) from the end records."""
    with open(archive, "rb") as f:
        f.seek(-22, os.SEEK_END)
        end = f.read(22)
        f.seek(-42, os.SEEK_END)
        locator = f.read(20)
        if locator[:4] == b"PK\x06\x07":
            f.seek(struct.unpack_from("<Q", locator, 8)[0])
            record = f.read(56)
            count, size = struct.unpack_from("<QQ", record, 32)
            return count, size
        return struct.unpack_from("<H", end, 10)[0], struct.unpack_from("<I", end, 12)[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("kestrup")
    ap.add_argument("--counts", default="70000,1000000")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default=os.path.join(HERE, "out", "many-entries"))
    args = ap.parse_args()
    kestrup = kestrup_process.command(args.kestrup)
    counts = [int(c) for c in args.counts.split(",")]
    root = os.path.abspath(args.dir)
    os.makedirs(root, exist_ok=True)
    tools = {
        "kestrup": lambda a, l: (kestrup + [a, "-0", "@" + l], None),
        "zip": lambda a, l: (["zip", "-q", "-0", "-j", a, "-@"], l),
        "7zz": lambda a, l: (["7zz", "a", "-tzip", "-mx=0", "-mmt=1", "-bd", "-bso0", "-bsp0", a, "@" + l], None),
    }
    peaks = {}
    print("%9s %-8s %10s %12s %14s" % ("entries", "tool", "time (s)", "peak RSS KiB", "CD bytes/entry"))
    for count in counts:
        d, listname = make_corpus(root, count)
        results = {name: [] for name in tools}
        figures = {}
        for r in range(args.runs):
            order = list(tools)[r % len(tools):] + list(tools)[: r % len(tools)]
            for name in order:
                archive = os.path.join(root, "%s-%d.zip" % (name, count))
                if os.path.exists(archive):
                    os.remove(archive)
                argv, stdin = tools[name](archive, listname)
                results[name].append(run(argv, d, stdin))
                figures[name] = directory_figures(archive)
                os.remove(archive)
        for name in tools:
            seconds = statistics.median(t for t, _ in results[name])
            rss = statistics.median(m for _, m in results[name])
            entries, cd = figures[name]
            if entries != count:
                raise RuntimeError("%s wrote %d entries, not %d" % (name, entries, count))
            peaks[(name, count)] = rss
            print("%9d %-8s %10.2f %12d %14.1f" % (count, name, seconds, rss, cd / entries))
    if len(counts) >= 2:
        a, b = counts[0], counts[-1]
        for name in tools:
            grow = (peaks[(name, b)] - peaks[(name, a)]) * 1024 / (b - a)
            print("%-8s peak memory grows by %.1f bytes per entry from %d to %d entries" % (name, grow, a, b))


if __name__ == "__main__":
    main()
