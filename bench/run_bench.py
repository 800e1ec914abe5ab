#!/usr/bin/env python3
"""Runs the benchmark and writes its report; bench/run.sh calls it after the
build and the corpora are made.

  run_bench.py BUILD_DIR [--quick] [--threads-only | --split-only | --engine-only]
  run_bench.py BUILD_DIR [--quick] --baseline KESTRUP [--threads-only] [--one-thread-only] [--split-only]
               [--rows REGEX] [--repeats N]

For every corpus and level, each tool runs in the corpus directory on the
same base names. The runs of one cell are interleaved: round after round,
every tool once, in an order that turns each round, so that the load of
other work on the machine falls on all tools alike. A warm-up per corpus
(every tool once, untimed) comes first. Wall time is taken around the child
process, peak memory (max RSS) from GNU time. Medians are reported.

Results: bench/out/results.json, and the sections between the markers in
bench/README.md, with the chart bench/results.png.

With --baseline, the kestrup rows of the sets named (all three when none is)
run against the older build KESTRUP instead, in pairs; the ratios go to
bench/out/baseline.json and the README's baseline section, and the exit
status is 1 when the two builds' archives differ on any row.
"""
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(BENCH, os.pardir, "tests", "support"))
import kestrup_process  # noqa: E402  (the tool's command words, as the tests form them)
OUT = os.path.join(BENCH, "out")
CORPUS = os.path.join(OUT, "corpus")
LISTS = os.path.join(OUT, "lists")
ARCH = os.path.join(OUT, "archives")
README = os.path.join(BENCH, "README.md")
CHART = os.path.join(BENCH, "results.png")

LEVELS = [0, 1, 6, 9]
CORPORA = ["small", "large", "many-tiny"]
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class Tool:
    def __init__(self, ident, label, argv, key=False, stdin_list=False, env=None, processes=1):
        self.ident, self.label, self.argv, self.key, self.stdin_list = ident, label, argv, key, stdin_list
        # env: variables set for the run (KESTRUP_THREADS); processes: the
        # floor run as that many processes side by side over parts of the list.
        self.env, self.processes = env, processes


def level_opt(level):
    # Level 6 is "no level given" for kestrup and the floor: zlib's default (-1).
    return [] if level == 6 else ["-%d" % level]


def kestrup_words(build, variant=None):
    """The command words of the tool in `build`, or of one of its heap variants."""
    path = os.path.join(build, "kestrup") if variant is None else os.path.join(build, "bench", "kestrup_" + variant)
    return kestrup_process.command([path])


def tools(build):
    kestrup = kestrup_words(build)
    floor = os.path.join(build, "bench", "kestrup_floor")
    pyzip = os.path.join(BENCH, "pyzip.py")

    def sevenz(threads):
        return lambda lv, a, l: ["7zz", "a", "-tzip", "-mx=%d" % lv, "-mmt=" + threads, "-bd", "-bso0", "-bsp0", a, "@" + l]

    def bsdtar(lv, a, l):
        opt = "zip:compression=store" if lv == 0 else "zip:compression-level=%d" % lv
        return ["bsdtar", "--format", "zip", "--options", opt, "-cf", a, "-n", "-T", l]

    return [
        Tool("floor", "floor (zlib, no output)", lambda lv, a, l: [floor] + level_opt(lv) + ["@" + l], key=True),
        Tool("kestrup", "kestrup", lambda lv, a, l: kestrup + [a] + level_opt(lv) + ["@" + l], key=True),
        Tool("zip", "zip -j", lambda lv, a, l: ["zip", "-q", "-j", "-%d" % lv, a, "-@"], key=True, stdin_list=True),
        Tool("zipX", "zip -j -X", lambda lv, a, l: ["zip", "-q", "-j", "-X", "-%d" % lv, a, "-@"], stdin_list=True),
        Tool("7zz1", "7zz -mmt=1", sevenz("1")),
        Tool("7zzmt", "7zz (%d threads)" % os.cpu_count(), sevenz("on")),
        Tool("bsdtar", "bsdtar --format zip", bsdtar),
        Tool("python", "Python zipfile", lambda lv, a, l: [PY, pyzip, a, str(-1 if lv == 6 else lv), l]),
    ]


def spawn(argv, cwd, stdin=subprocess.DEVNULL, env=None, cpu=None):
    """Runs argv: (wall seconds, peak RSS in KiB); appends the CPU seconds
    (user and system, every thread) to the list `cpu` when one is given.
    The peak comes from GNU time around the command, not from this process's
    wait4: a child forked from Python counts Python's own pages in its
    ru_maxrss. Its CPU times do come from wait4, which counts the command
    that GNU time waited for, to the microsecond."""
    rss_file = os.path.join(OUT, "rss.txt")
    run_env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUP_")}
    run_env.update(env or {})
    with open(os.path.join(OUT, "bench.log"), "ab") as log:
        start = time.perf_counter()
        child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv, cwd=cwd, stdin=stdin,
                                 stdout=subprocess.DEVNULL, stderr=log, env=run_env)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
        child.returncode = code = os.waitstatus_to_exitcode(status)
    if cpu is not None:
        cpu.append(usage.ru_utime + usage.ru_stime)
    if code != 0:
        raise RuntimeError("failed (%d): %s" % (code, " ".join(argv)))
    with open(rss_file) as fh:
        rss = int(fh.read().split()[-1])
    return elapsed, rss


def part_lists(corpus, n):
    """The corpus list cut into n parts of about equal bytes (largest files
    first, each to the lightest part): the best a set of n single-threaded
    processes can do. Returns the part lists' paths."""
    names = [l.strip() for l in open(os.path.join(LISTS, corpus + ".lst")) if l.strip()]
    sized = sorted(((os.path.getsize(os.path.join(CORPUS, corpus, x)), x) for x in names), reverse=True)
    parts = [[0, []] for _ in range(n)]
    for size, name in sized:
        lightest = min(parts, key=lambda p: p[0])
        lightest[0] += size
        lightest[1].append(name)
    paths = []
    for i, (_, part) in enumerate(parts):
        path = os.path.join(LISTS, "%s.part%d-%d.lst" % (corpus, n, i))
        with open(path, "w") as fh:
            fh.write("".join(x + "\n" for x in part))
        paths.append(path)
    return paths


def spawn_many(argvs, cwd):
    """Runs the commands side by side: (wall seconds until the last ends,
    the sum of their peak RSS in KiB)."""
    rss_files = [os.path.join(OUT, "rss%d.txt" % i) for i in range(len(argvs))]
    with open(os.path.join(OUT, "bench.log"), "ab") as log:
        start = time.perf_counter()
        procs = [subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", f] + a, cwd=cwd, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=log) for a, f in zip(argvs, rss_files)]
        codes = [p.wait() for p in procs]
        elapsed = time.perf_counter() - start
    if any(codes):
        raise RuntimeError("failed (%s): %s" % (codes, " ".join(argvs[0])))
    return elapsed, sum(int(open(f).read().split()[-1]) for f in rss_files)


def run_once(tool, level, corpus, listname=None):
    """One timed run: (seconds, max RSS in KiB, archive bytes or None), on
    the corpus's list or on `listname` (names in the corpus directory)."""
    listname = listname or os.path.join(LISTS, corpus + ".lst")
    archive = os.path.join(ARCH, tool.ident + ".zip")
    if os.path.exists(archive):
        os.remove(archive)
    if tool.processes > 1:
        argvs = [tool.argv(level, archive, part) for part in part_lists(corpus, tool.processes)]
        elapsed, rss = spawn_many(argvs, os.path.join(CORPUS, corpus))
        return elapsed, rss, None
    argv = tool.argv(level, archive, listname)
    if tool.stdin_list:
        with open(listname, "rb") as stdin:
            elapsed, rss = spawn(argv, os.path.join(CORPUS, corpus), stdin, env=tool.env)
    else:
        elapsed, rss = spawn(argv, os.path.join(CORPUS, corpus), env=tool.env)
    size = os.path.getsize(archive) if os.path.exists(archive) else None
    return elapsed, rss, size


def runs_wanted(tool, first, quick):
    if quick:
        return 1
    # The floor, kestrup and zip carry the targets and the ratios: never fewer
    # than three runs. A peer slower than 4 s runs once, to keep the whole
    # benchmark near a quarter of an hour.
    if tool.key:
        return 5 if first < 1.5 else 3
    return 3 if first < 4.0 else 1


def floor_summary(build, level, corpus):
    argv = [os.path.join(build, "bench", "kestrup_floor")] + level_opt(level) + ["-s", "@" + os.path.join(LISTS, corpus + ".lst")]
    out = subprocess.run(argv, cwd=os.path.join(CORPUS, corpus), check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def cell(all_tools, level, corpus, quick, listname=None):
    times = {t.ident: [] for t in all_tools}
    rss = {t.ident: [] for t in all_tools}
    sizes = {}
    wanted = {}
    rnd = 0
    while True:
        todo = [t for t in all_tools if t.ident not in wanted or len(times[t.ident]) < wanted[t.ident]]
        if not todo:
            break
        shift = rnd % len(todo)
        for t in todo[shift:] + todo[:shift]:
            secs, kib, size = run_once(t, level, corpus, listname)
            times[t.ident].append(secs)
            rss[t.ident].append(kib)
            sizes[t.ident] = size
            if t.ident not in wanted:
                wanted[t.ident] = runs_wanted(t, secs, quick)
        rnd += 1
    return {
        t.ident: {
            "median": statistics.median(times[t.ident]),
            "times": times[t.ident],
            "rss_kib": max(rss[t.ident]),
            "bytes": sizes[t.ident],
        }
        for t in all_tools
    }


def warm_up(all_tools, corpus):
    for root, _, files in os.walk(os.path.join(CORPUS, corpus)):
        for f in files:
            with open(os.path.join(root, f), "rb") as fh:
                while fh.read(1 << 20):
                    pass
    for t in all_tools:
        run_once(t, 1, corpus)


def heap_ab(build, quick):
    """The tool against its builds with other heap settings, side by side."""
    variants = [("kestrup", kestrup_words(build))]
    for v in ("default_heap", "trim_only", "trim_1m"):
        variants.append((v, kestrup_words(build, v)))
    result = {}
    for corpus in ("many-tiny", "small"):
        ts = [Tool(n, n, (lambda words: lambda lv, a, l: words + [a] + level_opt(lv) + ["@" + l])(p)) for n, p in variants]
        for t in ts:
            t.key = True
        result[corpus] = cell(ts, 6, corpus, quick)
    return result


def memory_check(build):
    """Peak memory for one 1 MiB file against one 1 GiB file, levels 0 and 6:
    the median of three runs pinned to one CPU, since the kernel's per-CPU
    RSS counters are otherwise off by up to some hundred KiB."""
    out = {}
    d = os.path.join(CORPUS, "mem")
    a = os.path.join(ARCH, "mem.zip")
    kestrup = kestrup_words(build)
    pin = ["taskset", "-c", "0"] if shutil.which("taskset") else []
    for name in ("one_mb.bin", "one_gb.bin"):
        for level in (0, 6):
            for ident, argv in (("kestrup", kestrup + [a] + level_opt(level) + [name]),
                                ("zip", ["zip", "-q", "-j", "-%d" % level, a, name])):
                peaks = []
                for _ in range(3):
                    if os.path.exists(a):
                        os.remove(a)
                    peaks.append(spawn(pin + argv, d)[1])
                out["%s %s L%d" % (ident, name, level)] = statistics.median(peaks)
    os.remove(a)
    return out


def syscalls(build):
    """strace -c of kestrup on many-tiny at the default level, per entry."""
    if shutil.which("strace") is None:
        return None
    listname = os.path.join(LISTS, "many-tiny.lst")
    entries = sum(1 for _ in open(listname))
    archive = os.path.join(ARCH, "strace.zip")
    report = os.path.join(OUT, "strace.txt")
    subprocess.run(["strace", "-c", "-o", report, *kestrup_words(build), archive, "@" + listname],
                   cwd=os.path.join(CORPUS, "many-tiny"), stdout=subprocess.DEVNULL, check=True)
    os.remove(archive)
    counts = {}
    for line in open(report):
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
        if m and m.group(2) != "total":
            counts[m.group(2)] = int(m.group(1))
    return {"entries": entries, "calls": counts}


def micro(build):
    exe = os.path.join(build, "bench", "writer_bench")
    if not os.path.exists(exe):
        return None
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.3"], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"]


# ---------------------------------------------------------------- threads

THREAD_LEVELS = [1, 6, 9]


def thread_counts():
    return sorted({1, 2, 4, 8, os.cpu_count() or 1})


def thread_tools(build):
    """kestrup with KESTRUP_THREADS at each count, the floor as that many
    processes over parts of the corpus, and 7zz's multithreaded default."""
    kestrup = kestrup_words(build)
    floor = os.path.join(build, "bench", "kestrup_floor")
    out = []
    for n in thread_counts():
        out.append(Tool("floor%d" % n, "floor x %d processes" % n,
                        lambda lv, a, l: [floor] + level_opt(lv) + ["@" + l], key=True, processes=n))
    for n in thread_counts():
        out.append(Tool("kestrup%d" % n, "kestrup KESTRUP_THREADS=%d" % n,
                        lambda lv, a, l: kestrup + [a] + level_opt(lv) + ["@" + l], key=True,
                        env={"KESTRUP_THREADS": str(n)}))
    out.append(Tool("7zzmt", "7zz (%d threads)" % os.cpu_count(),
                    lambda lv, a, l: ["7zz", "a", "-tzip", "-mx=%d" % lv, "-bd", "-bso0", "-bsp0", a, "@" + l],
                    key=True))
    return out


def thread_cells(build, quick):
    """Every corpus at levels 1, 6 and 9 with the thread tools, interleaved
    as the other cells are; the archive of every thread count must be the
    single-threaded one, byte for byte."""
    ts = thread_tools(build)
    result = {"counts": thread_counts(), "cells": {}, "load": {}}
    for corpus in CORPORA:
        warm_up([t for t in ts if t.ident in ("kestrup1", "floor1")], corpus)
        result["cells"][corpus] = {}
        for level in THREAD_LEVELS:
            t0 = time.time()
            result["load"]["%s %d" % (corpus, level)] = os.getloadavg()[0]
            c = cell(ts, level, corpus, quick)
            sizes = {c["kestrup%d" % n]["bytes"] for n in thread_counts()}
            if len(sizes) != 1:
                raise RuntimeError("archive sizes differ between thread counts: %s" % sizes)
            result["cells"][corpus][str(level)] = c
            top = thread_counts()[-1]
            print("%-9s level %d: %5.1f s  kestrup %d threads %.3f s, 1 thread %.3f s, 7zz %.3f s" % (
                corpus, level, time.time() - t0, top, c["kestrup%d" % top]["median"], c["kestrup1"]["median"],
                c["7zzmt"]["median"]), flush=True)
    return result


def thread_report(th, meta):
    counts = th["counts"]
    lines = ["Measured %s on %d cores, %s; load average (1 min) before each cell %s; the machine was shared "
             "with other builds and tests, so absolute times are noisy, ratios within a cell less so." % (
                 meta["date"], meta["cores"], meta["uptime"],
                 ", ".join("%.1f" % v for v in th["load"].values())), ""]
    if os.path.exists(THREAD_CHART):
        lines += ["![speed-up against threads](threads.png)", ""]
    lines += ["| corpus | level | tool | median s | x 1 thread | 7zz / this | archive bytes | peak RSS MiB |",
              "|---|---|---|---|---|---|---|---|"]
    for corpus in CORPORA:
        for level in THREAD_LEVELS:
            c = th["cells"][corpus][str(level)]
            seven = c["7zzmt"]["median"]
            for kind in ("floor", "kestrup"):
                one = c["%s1" % kind]["median"]
                for n in counts:
                    r = c["%s%d" % (kind, n)]
                    name = ("floor x %d" % n) if kind == "floor" else ("**kestrup %d**" % n)
                    lines.append("| %s | %s | %s | %.3f | %.2f | %.2f | %s | %.1f |" % (
                        corpus, "6 (default)" if level == 6 else level, name, r["median"], one / r["median"],
                        seven / r["median"], fmt_bytes(r["bytes"]) if r["bytes"] else "-", r["rss_kib"] / 1024))
            r = c["7zzmt"]
            lines.append("| %s | %s | 7zz (%d threads) | %.3f | - | 1.00 | %s | %.1f |" % (
                corpus, "6 (default)" if level == 6 else level, meta["cores"], r["median"], fmt_bytes(r["bytes"]),
                r["rss_kib"] / 1024))
    lines += ["", "Single-threaded, level 0 (the same run, interleaved, 5 runs each):", "",
              "| corpus | floor s | kestrup s | x floor | kestrup peak RSS MiB |", "|---|---|---|---|---|"]
    for corpus, c in th.get("level0", {}).items():
        lines.append("| %s | %.3f | %.3f | %.2f | %.1f |" % (corpus, c["floor"]["median"], c["kestrup"]["median"],
                                                         c["kestrup"]["median"] / c["floor"]["median"],
                                                         c["kestrup"]["rss_kib"] / 1024))
    sc = th.get("syscalls")
    if sc:
        total = sum(sc["calls"].values())
        lines += ["", "System calls on many-tiny (strace -c, default level): %d in all, %.2f per file: %s." % (
            total, total / sc["entries"], ", ".join("%s %.2f" % (k, v / sc["entries"]) for k, v in
                                                    sorted(sc["calls"].items(), key=lambda kv: -kv[1])
                                                    if v >= sc["entries"] // 10))]
    return "\n".join(lines) + "\n"


THREAD_CHART = os.path.join(BENCH, "threads.png")


def thread_chart(th):
    if shutil.which("gnuplot") is None:
        return False
    dat = os.path.join(OUT, "threads.dat")
    counts = th["counts"]
    with open(dat, "w") as fh:
        for corpus in CORPORA:
            fh.write("# %s\nthreads " % corpus + " ".join('"%s L%d"' % (k, lv) for k in ("kestrup", "floor")
                                                         for lv in THREAD_LEVELS) + "\n")
            for n in counts:
                row = []
                for k in ("kestrup", "floor"):
                    for lv in THREAD_LEVELS:
                        c = th["cells"][corpus][str(lv)]
                        row.append("%.3f" % (c["%s1" % k]["median"] / c["%s%d" % (k, n)]["median"]))
                fh.write("%d %s\n" % (n, " ".join(row)))
            fh.write("\n\n")
    script = """
set terminal pngcairo size 1500,500 font ",11" noenhanced
set output "%s"
set multiplot layout 1,3 title "Speed-up over one thread (kestrup: KESTRUP_THREADS; floor: that many processes over parts of the corpus)"
set xlabel "threads"
set ylabel "x one thread"
set grid
set key top left
set logscale x 2
""" % THREAD_CHART
    for i, corpus in enumerate(CORPORA):
        script += 'set title "%s"\n' % corpus
        script += "plot x notitle dt 3 lc rgb 'gray', " + ", ".join(
            '"%s" index %d using 1:%d with linespoints title columnheader(%d)%s' % (
                dat, i, col, col, " dt 2" if col > 1 + len(THREAD_LEVELS) else "")
            for col in range(2, 2 + 2 * len(THREAD_LEVELS))) + "\n"
    script += "unset multiplot\n"
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return True


def write_marked_section(name, text, heading=""):
    """Puts `text` between the README's <!-- name:begin --> and <!-- name:end
    --> markers, or at its end (after `heading`) when they are not there."""
    with open(README) as fh:
        doc = fh.read()
    begin, end = "<!-- %s:begin -->" % name, "<!-- %s:end -->" % name
    if begin in doc and end in doc:
        doc = doc[: doc.index(begin) + len(begin)] + "\n" + text + doc[doc.index(end):]
    else:
        doc += "\n" + heading + begin + "\n" + text + end + "\n"
    with open(README, "w") as fh:
        fh.write(doc)


def write_thread_section(text):
    write_marked_section("threads", text)


def run_threads(build, quick):
    os.makedirs(ARCH, exist_ok=True)
    started = time.time()
    uptime = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    th = thread_cells(build, quick)
    # The single-threaded gaps: level 0 on large against the floor, and the
    # system calls per file on many-tiny.
    pair = [t for t in tools(build) if t.ident in ("floor", "kestrup")]
    th["level0"] = {c: cell(pair, 0, c, quick) for c in ("large", "many-tiny")}
    th["syscalls"] = syscalls(build)
    meta = {"date": datetime.date.today().isoformat(), "cores": os.cpu_count(), "uptime": uptime,
            "seconds": round(time.time() - started),
            "uptime_after": subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()}
    th["meta"] = meta
    with open(os.path.join(OUT, "threads.json"), "w") as fh:
        json.dump(th, fh, indent=1)
    thread_chart(th)
    write_thread_section(thread_report(th, meta) + "\nThe run took %d s; `uptime` after it: %s.\n" % (
        meta["seconds"], meta["uptime_after"]))
    print("threads done in %d s" % meta["seconds"])
    return th


# ---------------------------------------------------------------- split streams

SPLIT = "1M"
BIG_FILES = ["libs.bin", "docs.txt"]  # the large corpus's files that deflate slowly (zeros and noise are quick)


def one_file_list(name):
    path = os.path.join(LISTS, "large.%s.lst" % name)
    with open(path, "w") as fh:
        fh.write(name + "\n")
    return path


def kestrup_tool(build, ident, label, threads, split=SPLIT, words=None, engine=None):
    kestrup = words or kestrup_words(build)
    env = {"KESTRUP_THREADS": str(threads)}
    if split is not None:
        env["KESTRUP_SPLIT"] = split
    if engine is not None:
        env["KESTRUP_ENGINE"] = engine
    return Tool(ident, label, lambda lv, a, l: kestrup + [a] + level_opt(lv) + ["@" + l], key=True, env=env)


def pigz_tool(threads):
    # One gzip stream over `threads` threads, of the one file the list names.
    def argv(lv, a, l):
        return ["pigz", "-p", str(threads), "-%d" % lv, "-c", "-k", open(l).read().strip()]
    return Tool("pigz%d" % threads, "pigz -p%d" % threads, argv, key=True)


def one_file_cell(ts, level, name, quick):
    """A cell over the one file `name` of the large corpus."""
    return cell(ts, level, "large", quick, one_file_list(name))


def split_cells(build, quick):
    cores = os.cpu_count() or 1
    floor = os.path.join(build, "bench", "kestrup_floor")
    r = {"cores": cores, "split": SPLIT, "load": {}}
    allsplit = kestrup_tool(build, "ksplit", "kestrup KESTRUP_THREADS=%d KESTRUP_SPLIT=%s" % (cores, SPLIT), cores)
    allplain = kestrup_tool(build, "kplain", "kestrup KESTRUP_THREADS=%d, unsplit" % cores, cores, split=None)
    warm_up([allsplit], "large")

    # One big file against pigz on all cores, levels 1, 6, 9.
    r["file"] = {}
    for name in BIG_FILES:
        r["file"][name] = {}
        for level in THREAD_LEVELS:
            r["load"]["%s %d" % (name, level)] = os.getloadavg()[0]
            c = one_file_cell([allsplit, allplain, pigz_tool(cores)], level, name, quick)
            r["file"][name][str(level)] = c
            print("%s level %d: split %.3f s, unsplit %.3f s, pigz %.3f s" % (
                name, level, c["ksplit"]["median"], c["kplain"]["median"], c["pigz%d" % cores]["median"]), flush=True)

    # The scaling curve for the first big file at level 6.
    counts = thread_counts()
    curve = [kestrup_tool(build, "ks%d" % n, "kestrup %d threads" % n, n) for n in counts] + [
        pigz_tool(n) for n in counts]
    r["load"]["curve"] = os.getloadavg()[0]
    r["curve"] = {"file": BIG_FILES[0], "level": 6, "counts": counts,
                  "cell": one_file_cell(curve, 6, BIG_FILES[0], quick)}
    print("curve done", flush=True)

    # The whole large corpus against 7zz's multithreaded default, and level 0 against the floor.
    sevenz = Tool("7zzmt", "7zz (%d threads)" % cores,
                  lambda lv, a, l: ["7zz", "a", "-tzip", "-mx=%d" % lv, "-bd", "-bso0", "-bsp0", a, "@" + l], key=True)
    r["large"] = {}
    for level in (1, 6):
        r["load"]["large %d" % level] = os.getloadavg()[0]
        r["large"][str(level)] = cell([allsplit, allplain, sevenz], level, "large", quick)
        print("large level %d done" % level, flush=True)
    floor1 = Tool("floor", "floor (1 thread)", lambda lv, a, l: [floor] + level_opt(lv) + ["@" + l], key=True)
    r["level0"] = cell([allsplit, floor1], 0, "large", quick)

    # Archive sizes, split against unsplit (the bytes do not depend on the thread count).
    r["sizes"] = {}
    for corpus in ("small", "large"):
        r["sizes"][corpus] = {}
        for level in THREAD_LEVELS:
            split_run = run_once(allsplit, level, corpus)
            plain_run = run_once(allplain, level, corpus)
            r["sizes"][corpus][str(level)] = {"split": split_run[2], "unsplit": plain_run[2],
                                              "split_rss": split_run[1], "unsplit_rss": plain_run[1]}
    return r


def mib(kib):
    return "%.1f" % (kib / 1024.0)


def split_report(r, meta):
    cores = r["cores"]
    lines = ["Measured %s on %d cores with `KESTRUP_THREADS=%d KESTRUP_SPLIT=%s` (`bench/run.sh --split-only`); "
             "medians of %s interleaved runs; `uptime` before: %s, after: %s; load average (1 min) before the "
             "cells: %s. Absolute times follow the machine's load; the ratios come from runs side by side." % (
                 meta["date"], cores, cores, r["split"], "3 to 5", meta["uptime"], meta["uptime_after"],
                 ", ".join("%.1f" % v for v in r["load"].values())), ""]
    lines += ["**One big file against pigz** (`pigz -p%d -N -c -k FILE`, one gzip stream on all cores), "
              "seconds and peak RSS:" % cores, "",
              "| file | level | kestrup split | kestrup unsplit | pigz -p%d | split / pigz | RSS MiB split / unsplit / pigz |" % cores,
              "|---|---|---|---|---|---|---|"]
    for name, levels in r["file"].items():
        for level, c in levels.items():
            p = c["pigz%d" % cores]
            lines.append("| %s | %s | %.3f | %.3f | %.3f | %.2fx | %s / %s / %s |" % (
                name, level, c["ksplit"]["median"], c["kplain"]["median"], p["median"],
                c["ksplit"]["median"] / p["median"], mib(c["ksplit"]["rss_kib"]), mib(c["kplain"]["rss_kib"]),
                mib(p["rss_kib"])))
    cur = r["curve"]
    lines += ["", "**Scaling on one file** (%s, level %d), seconds by thread count:" % (cur["file"], cur["level"]), "",
              "| threads | " + " | ".join(str(n) for n in cur["counts"]) + " |",
              "|---|" + "---|" * len(cur["counts"]),
              "| kestrup split | " + " | ".join("%.3f" % cur["cell"]["ks%d" % n]["median"] for n in cur["counts"]) + " |",
              "| pigz | " + " | ".join("%.3f" % cur["cell"]["pigz%d" % n]["median"] for n in cur["counts"]) + " |",
              "| kestrup speed-up | " + " | ".join("%.1fx" % (cur["cell"]["ks1"]["median"] / cur["cell"]["ks%d" % n]["median"])
                                                   for n in cur["counts"]) + " |",
              "| kestrup peak RSS MiB | " + " | ".join(mib(cur["cell"]["ks%d" % n]["rss_kib"]) for n in cur["counts"]) + " |"]
    lines += ["", "**The large corpus** against 7zz's multithreaded default (`7zz a -tzip -mx=N`):", "",
              "| level | kestrup split | kestrup unsplit | 7zz | 7zz / kestrup split | RSS MiB split / unsplit / 7zz |",
              "|---|---|---|---|---|---|"]
    for level, c in r["large"].items():
        lines.append("| %s | %.3f | %.3f | %.3f | %.1fx | %s / %s / %s |" % (
            level, c["ksplit"]["median"], c["kplain"]["median"], c["7zzmt"]["median"],
            c["7zzmt"]["median"] / c["ksplit"]["median"], mib(c["ksplit"]["rss_kib"]), mib(c["kplain"]["rss_kib"]),
            mib(c["7zzmt"]["rss_kib"])))
    l0 = r["level0"]
    lines += ["", "**Level 0 on large**: kestrup on all cores %.3f s (peak RSS %s MiB), the floor %.3f s: %.2fx the "
              "floor." % (l0["ksplit"]["median"], mib(l0["ksplit"]["rss_kib"]), l0["floor"]["median"],
                          l0["ksplit"]["median"] / l0["floor"]["median"]), ""]
    lines += ["**Archive size**, `KESTRUP_SPLIT=%s` against unsplit:" % r["split"], "",
              "| corpus | level | split bytes | unsplit bytes | ratio |", "|---|---|---|---|---|"]
    for corpus, levels in r["sizes"].items():
        for level, z in levels.items():
            lines.append("| %s | %s | %s | %s | %.5f |" % (corpus, level, fmt_bytes(z["split"]), fmt_bytes(z["unsplit"]),
                                                            z["split"] / z["unsplit"]))
    return "\n".join(lines) + "\n"


def write_split_section(text):
    write_marked_section("split", text, "## Split streams (KESTRUP_SPLIT)\n\n")


def run_measured(name, cells, report, write):
    """Runs `cells()`, keeps its results in bench/out/NAME.json and writes
    `report(results, meta)` with `write`, the load before and after noted."""
    os.makedirs(ARCH, exist_ok=True)
    started = time.time()
    uptime = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    r = cells()
    meta = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), "uptime": uptime,
            "seconds": round(time.time() - started),
            "uptime_after": subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()}
    r["meta"] = meta
    with open(os.path.join(OUT, name + ".json"), "w") as fh:
        json.dump(r, fh, indent=1)
    write(report(r, meta) + "\nThe run took %d s.\n" % meta["seconds"])
    print("%s done in %d s" % (name, meta["seconds"]))
    return r


def run_split(build, quick):
    return run_measured("split", lambda: split_cells(build, quick), split_report, write_split_section)


# ---------------------------------------------------------------- against an older build

AB_SETS = ("threads", "one-thread", "split")
AB_LIMIT = 1.03  # a row whose ratio is beyond this either way has moved


class AbRow:
    """One kestrup row as a set above runs it: the corpus (or one file of
    it), the level, KESTRUP_THREADS and KESTRUP_SPLIT (None: unset). The
    one-thread rows of the whole run, which leave KESTRUP_THREADS unset, run
    with 1, the same setting, and are one row with the threads set's."""

    def __init__(self, corpus, level, threads, split=None, file=None):
        self.corpus, self.level, self.threads, self.split, self.file = corpus, level, threads, split, file
        self.sets = []

    def key(self):
        return (CORPORA.index(self.corpus), self.file or "", self.split or "", self.level, self.threads)

    def name(self):
        return "%s -%d t%d%s" % (self.file or self.corpus, self.level, self.threads,
                                 " split %s" % self.split if self.split else "")

    def env(self):
        env = {"KESTRUP_THREADS": str(self.threads)}
        if self.split:
            env["KESTRUP_SPLIT"] = self.split
        return env


def ab_rows(sets):
    """Every kestrup row of the named sets, each once, in corpus order."""
    cores = os.cpu_count() or 1
    rows = {}

    def add(set_name, *args, **kw):
        row = AbRow(*args, **kw)
        row = rows.setdefault(row.key(), row)
        if set_name not in row.sets:
            row.sets.append(set_name)

    if "one-thread" in sets:
        for corpus in CORPORA:
            for level in LEVELS:
                add("one-thread", corpus, level, 1)
    if "threads" in sets:
        for corpus in CORPORA:
            for level in THREAD_LEVELS:
                for n in thread_counts():
                    add("threads", corpus, level, n)
        for corpus in ("large", "many-tiny"):
            add("threads", corpus, 0, 1)
    if "split" in sets:
        for name in BIG_FILES:
            for level in THREAD_LEVELS:
                add("split", "large", level, cores, SPLIT, file=name)
                add("split", "large", level, cores, file=name)
        for n in thread_counts():
            add("split", "large", 6, n, SPLIT, file=BIG_FILES[0])
        for level in (1, 6):
            add("split", "large", level, cores, SPLIT)
            add("split", "large", level, cores)
        add("split", "large", 0, cores, SPLIT)
        for level in (0, 6):
            for corpus in ("small", "large"):
                for threads in (1, cores):
                    add("split", corpus, level, threads)
    return sorted(rows.values(), key=AbRow.key)


def ab_rounds(pair_seconds, quick, repeats):
    """Rounds for a row whose first round (both builds) took pair_seconds:
    `repeats` (default 5) for rows of 4 s and more, 2 x repeats - 1 under
    4 s, 3 x repeats under 1 s, as short rows are cheap and noisy."""
    if quick:
        return 1
    n = repeats or 5
    return 3 * n if pair_seconds < 1.0 else 2 * n - 1 if pair_seconds < 4.0 else n


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        for block in iter(lambda: fh.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def ab_row(row, new, old, quick, repeats):
    """Both builds on `row`, alternating (new, old), (old, new), ...: the
    medians, peak RSS, the load around the row and whether every archive of
    both builds was the same bytes."""
    listname = one_file_list(row.file) if row.file else os.path.join(LISTS, row.corpus + ".lst")
    cwd = os.path.join(CORPUS, row.corpus)
    builds = (("new", new), ("old", old))
    out = {b: {"times": [], "cpu": [], "rss_kib": [], "digests": set()} for b, _ in builds}
    load_before = os.getloadavg()[0]
    rounds, i = 1, 0
    while i < rounds:
        pair = 0.0
        for ident, words in (builds if i % 2 == 0 else builds[::-1]):
            archive = os.path.join(ARCH, ident + ".zip")
            if os.path.exists(archive):
                os.remove(archive)
            secs, kib = spawn(words + [archive] + level_opt(row.level) + ["@" + listname], cwd, env=row.env(),
                              cpu=out[ident]["cpu"])
            pair += secs
            out[ident]["times"].append(secs)
            out[ident]["rss_kib"].append(kib)
            out[ident]["digests"].add(digest(archive))
        if i == 0:
            rounds = ab_rounds(pair, quick, repeats)
        i += 1
    result = {"name": row.name(), "sets": row.sets, "rounds": rounds, "load_before": load_before,
              "load_after": os.getloadavg()[0],
              "identical": len(out["new"]["digests"] | out["old"]["digests"]) == 1}
    for ident, _ in builds:
        times = out[ident]["times"]
        result[ident] = {"median": statistics.median(times), "min": min(times), "times": times,
                         "cpu": statistics.median(out[ident]["cpu"]), "cpus": out[ident]["cpu"],
                         "rss_kib": max(out[ident]["rss_kib"])}
    result["ratio"] = result["new"]["median"] / result["old"]["median"]
    result["min_ratio"] = result["new"]["min"] / result["old"]["min"]
    result["cpu_ratio"] = result["new"]["cpu"] / result["old"]["cpu"]
    return result


def moved(ratio):
    return ratio > AB_LIMIT or ratio < 1 / AB_LIMIT


def commit_of(path):
    """The commit a build was made from: build_rev.sh's directory name; for
    the build of this tree, the last commit that changed anything outside
    bench/ and doc/ (which the tool does not depend on), marked when the
    tree has changes of its own there."""
    m = re.search(r"/rev/([0-9a-f]{40})/", path)
    if m:
        return m.group(1)[:7]

    def git(*args):
        return subprocess.run(["git", "-C", BENCH] + list(args), capture_output=True, text=True).stdout.strip()

    outside = [":/", ":(top,exclude)bench", ":(top,exclude)doc"]
    commit = git("log", "-1", "--format=%h", "--", *outside) or "?"
    return commit + (" with changes not committed" if git("status", "--porcelain", "--", *outside) else "")


def ab_cells(build, baseline, sets, quick, repeats, pattern):
    new, old = kestrup_words(build), kestrup_process.command([baseline])
    rows = [r for r in ab_rows(sets) if pattern is None or re.search(pattern, r.name())]
    r = {"sets": list(sets), "quick": quick, "new": commit_of(os.path.join(build, "kestrup")),
         "old": commit_of(baseline), "rows": []}
    warmed = set()
    for row in rows:
        if row.corpus not in warmed:
            warm_up([], row.corpus)
            for words in (new, old):
                run_once(Tool("warm", "warm", lambda lv, a, l, w=words: w + [a] + level_opt(lv) + ["@" + l],
                              env={"KESTRUP_THREADS": str(os.cpu_count() or 1)}), 1, row.corpus)
            warmed.add(row.corpus)
        c = ab_row(row, new, old, quick, repeats)
        r["rows"].append(c)
        print("%-26s %2d rounds  new %8.3f s  old %8.3f s  %.3f%s  CPU %.3f  load %.1f-%.1f%s" % (
            c["name"], c["rounds"], c["new"]["median"], c["old"]["median"], c["ratio"],
            " MOVED" if moved(c["ratio"]) else "", c["cpu_ratio"], c["load_before"], c["load_after"],
            "" if c["identical"] else "  ARCHIVES DIFFER"), flush=True)
    if quick:
        # What a measured run of the same rows would take, from this one round.
        full = sum(ab_rounds(c["new"]["median"] + c["old"]["median"], False, repeats) *
                   (c["new"]["median"] + c["old"]["median"]) for c in r["rows"])
        print("a run of these rows with its full rounds would time about %d s of runs" % full)
    return r


def ab_report(r, meta):
    rows = r["rows"]
    out = [x for x in rows if moved(x["ratio"])]
    lines = ["Measured %s on %d cores (`bench/run.sh --baseline %s`, the rows of the sets %s): this build, %s, "
             "against %s; each row runs both builds in turn, the order swapped each round, in the same corpus "
             "directory with the same variables; medians of the rounds shown. `uptime` before: %s; after: %s. "
             "The run took %d s." % (
                 meta["date"], os.cpu_count() or 1, r["old"], ", ".join(r["sets"]), r["new"], r["old"],
                 meta["uptime"], meta["uptime_after"], meta["seconds"]), ""]
    if r["quick"]:
        lines += ["With `--quick`: one round per row, a check of the script, not a measurement.", ""]
    lines += ["%d rows; %d within %.2fx either way%s; the archives of both builds the same bytes in %d of %d." % (
        len(rows), len(rows) - len(out), AB_LIMIT,
        "" if not out else "; beyond it: " + ", ".join("%s (%.3f)" % (x["name"], x["ratio"]) for x in out),
        sum(1 for x in rows if x["identical"]), len(rows)), ""]
    lines += ["| row | sets | rounds | this build s | before s | ratio | ratio of minima | CPU s now / before | "
              "CPU ratio | load before / after | peak RSS MiB now / before | same bytes |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for x in rows:
        ratio = "%.3f" % x["ratio"]
        if moved(x["ratio"]):
            ratio = "**%s %s**" % (ratio, "slower" if x["ratio"] > 1 else "faster")
        lines.append("| %s | %s | %d | %.3f | %.3f | %s | %.3f | %.3f / %.3f | %.3f | %.1f / %.1f | %s / %s | %s |" % (
            x["name"], ", ".join(x["sets"]), x["rounds"], x["new"]["median"], x["old"]["median"], ratio,
            x["min_ratio"], x["new"]["cpu"], x["old"]["cpu"], x["cpu_ratio"], x["load_before"], x["load_after"],
            mib(x["new"]["rss_kib"]), mib(x["old"]["rss_kib"]), "yes" if x["identical"] else "**NO**"))
    return "\n".join(lines) + "\n"


def write_ab_section(text):
    write_marked_section("baseline", text, "## Against an older build (--baseline)\n\n")


def run_ab(build, baseline, sets, quick, repeats=None, pattern=None):
    """The A/B of `sets`; with a pattern, of the rows it matches, its table
    printed and kept in bench/out/baseline-rows.json, the README left as it
    is. True when every row's archives were the same bytes."""
    r = run_measured("baseline" if pattern is None else "baseline-rows",
                     lambda: ab_cells(build, baseline, sets, quick, repeats, pattern), ab_report,
                     write_ab_section if pattern is None else print)
    return all(x["identical"] for x in r["rows"])


# ---------------------------------------------------------------- engines

ENGINE_LEVELS = [1, 6]


def engine_tool(build, ident, label, engine, threads, split=None):
    return kestrup_tool(build, ident, label, threads, split=split, engine=engine)


def biggest_file(corpus):
    names = [l.strip() for l in open(os.path.join(LISTS, corpus + ".lst")) if l.strip()]
    return max(names, key=lambda n: os.path.getsize(os.path.join(CORPUS, corpus, n)))


def join_costs(build):
    """libdeflate_cost over the large corpus: compression and the join pass
    apart, one thread, blocks of 1 MiB and 16 MiB."""
    prog = os.path.join(build, "bench", "libdeflate_cost")
    names = [l.strip() for l in open(os.path.join(LISTS, "large.lst")) if l.strip()]
    out = []
    for block in (1 << 20, 16 << 20):
        for level in (1, 6, 9):
            text = subprocess.run([prog, str(block), str(level)] + names, cwd=os.path.join(CORPUS, "large"),
                                  check=True, capture_output=True, text=True).stdout
            out += [json.loads(l) for l in text.splitlines() if l.strip()]
    return out


def engine_cells(build, quick):
    cores = os.cpu_count() or 1
    r = {"cores": cores, "load": {}}
    z1 = engine_tool(build, "z1", "zlib, 1 thread", None, 1)
    l1 = engine_tool(build, "l1", "libdeflate, 1 thread", "libdeflate", 1)
    zn = engine_tool(build, "zn", "zlib, %d threads, SPLIT=1M" % cores, None, cores, "1M")
    ln = engine_tool(build, "ln", "libdeflate, %d threads, SPLIT=1M" % cores, "libdeflate", cores, "1M")
    lnd = engine_tool(build, "lnd", "libdeflate, %d threads" % cores, "libdeflate", cores)
    sevenz9 = Tool("7zz", "7zz a -tzip -mx=9 (all threads)",
                   lambda lv, a, l: ["7zz", "a", "-tzip", "-mx=%d" % lv, "-bd", "-bso0", "-bsp0", a, "@" + l])
    for corpus in CORPORA:
        warm_up([z1, l1], corpus)

    # One thread, the same level.
    r["one"] = {}
    for corpus in CORPORA:
        r["one"][corpus] = {}
        for level in ENGINE_LEVELS:
            r["load"]["one %s %d" % (corpus, level)] = os.getloadavg()[0]
            c = cell([z1, l1], level, corpus, quick)
            r["one"][corpus][str(level)] = c
            print("one thread %s -%d: zlib %.3f s libdeflate %.3f s" % (corpus, level, c["z1"]["median"],
                                                                        c["l1"]["median"]), flush=True)

    # All cores on large, -6, blocks of 1 MiB (and libdeflate's own 16 MiB).
    r["load"]["large all"] = os.getloadavg()[0]
    r["all"] = cell([zn, ln, lnd], 6, "large", quick)
    print("all cores large -6: zlib %.3f s libdeflate %.3f s" % (r["all"]["zn"]["median"], r["all"]["ln"]["median"]),
          flush=True)

    # The biggest file of large against pigz on all cores.
    big = biggest_file("large")
    r["big"] = {"file": big}
    r["load"]["big"] = os.getloadavg()[0]
    r["big"]["cell"] = cell([ln, zn, pigz_tool(cores)], 6, "large", quick, one_file_list(big))
    print("%s -6: libdeflate %.3f s pigz %.3f s" % (big, r["big"]["cell"]["ln"]["median"],
                                                    r["big"]["cell"]["pigz%d" % cores]["median"]), flush=True)

    # -9 on all cores against 7-Zip's strongest deflate. On many-tiny, the
    # writer's own floor runs beside them: zlib -1 on all cores, every
    # entry's open, read and write with next to no compression.
    zw = Tool("zw", "zlib -1, %d threads" % cores, lambda lv, a, l: kestrup_words(build) + [a, "-1", "@" + l],
              key=True, env={"KESTRUP_THREADS": str(cores)})
    # On small, libdeflate's level 12 alone (libdeflate_cost: each file read
    # and compressed whole, no archive) as `cores` processes side by side on
    # parts of equal bytes, and as one process: the floor of any tool that
    # makes these blocks, in the same rounds as kestrup and 7zz.
    cost = os.path.join(build, "bench", "libdeflate_cost")
    alone = [Tool("alone", "libdeflate alone, %d processes" % cores,
                  lambda lv, a, l: [cost, str(16 << 20), str(lv), "@" + l], key=True, processes=cores),
             Tool("alone1", "libdeflate alone, 1 process", lambda lv, a, l: [cost, str(16 << 20), str(lv), "@" + l])]
    extra = {"many-tiny": [zw], "small": alone}
    r["nine"] = {}
    for corpus in CORPORA:
        r["load"]["nine %s" % corpus] = os.getloadavg()[0]
        # 7zz is the measure of the -9 rows: three runs where it takes seconds, not one.
        peer = sevenz9 if corpus == "large" else Tool("7zz", sevenz9.label, sevenz9.argv, key=True)
        r["nine"][corpus] = cell([lnd, peer] + extra.get(corpus, []), 9, corpus, quick)
        print("-9 %s: libdeflate %.3f s 7zz %.3f s" % (corpus, r["nine"][corpus]["lnd"]["median"],
                                                       r["nine"][corpus]["7zz"]["median"]), flush=True)

    # What the missing dictionary costs: archive bytes by block size, zlib
    # (with its 32 KiB dictionary) and libdeflate (without), level 6.
    r["dictionary"] = {}
    for corpus in ("large",):
        sizes = {}
        for ident, engine, split in (("zlib unsplit", None, None), ("zlib 1M", None, "1M"),
                                     ("libdeflate 1G", "libdeflate", "1G"), ("libdeflate 16M", "libdeflate", None),
                                     ("libdeflate 1M", "libdeflate", "1M")):
            t = engine_tool(build, "d", ident, engine, cores, split)
            sizes[ident] = run_once(t, 6, corpus)[2]
        r["dictionary"][corpus] = sizes
    r["join"] = join_costs(build)
    return r


def engine_report(r, meta):
    cores = r["cores"]
    lines = ["Measured %s on %d cores (`bench/run.sh --engine-only`); medians of 3 to 5 interleaved runs (peers "
             "slower than 4 s once); `uptime` before: %s, after: %s; load average (1 min) before each cell: %s. "
             "The machine was shared with other work: absolute times follow its load, the ratios come from runs "
             "side by side." % (meta["date"], cores, meta["uptime"], meta["uptime_after"],
                                ", ".join("%.1f" % v for v in r["load"].values())), ""]
    lines += ["**One thread, the same level** (`KESTRUP_THREADS=1`; libdeflate with its 16 MiB blocks):", "",
              "| corpus | level | zlib s | libdeflate s | speed-up | zlib bytes | libdeflate bytes | size | "
              "peak RSS MiB zlib / libdeflate |", "|---|---|---|---|---|---|---|---|---|"]
    for corpus, levels in r["one"].items():
        for level, c in levels.items():
            z, l = c["z1"], c["l1"]
            lines.append("| %s | %s | %.3f | %.3f | %.2fx | %s | %s | %+.2f%% | %s / %s |" % (
                corpus, level, z["median"], l["median"], z["median"] / l["median"], fmt_bytes(z["bytes"]),
                fmt_bytes(l["bytes"]), 100.0 * (l["bytes"] / z["bytes"] - 1), mib(z["rss_kib"]), mib(l["rss_kib"])))
    a = r["all"]
    lines += ["", "**All %d cores, large, -6** (`KESTRUP_THREADS=%d`):" % (cores, cores), "",
              "| engine | blocks | s | bytes | peak RSS MiB |", "|---|---|---|---|---|"]
    for ident, engine, blocks in (("zn", "zlib", "1M"), ("ln", "libdeflate", "1M"), ("lnd", "libdeflate", "16M")):
        lines.append("| %s | %s | %.3f | %s | %s |" % (engine, blocks, a[ident]["median"], fmt_bytes(a[ident]["bytes"]),
                                                      mib(a[ident]["rss_kib"])))
    lines += ["", "libdeflate with `KESTRUP_SPLIT=1M` is %.2fx zlib's speed." % (a["zn"]["median"] / a["ln"]["median"])]
    b = r["big"]["cell"]
    p = b["pigz%d" % cores]
    lines += ["", "**The biggest file of large** (%s), -6, `KESTRUP_SPLIT=1M`, all cores, against `pigz -p%d`:" % (
        r["big"]["file"], cores), "",
        "| tool | s | peak RSS MiB |", "|---|---|---|",
        "| kestrup, libdeflate | %.3f | %s |" % (b["ln"]["median"], mib(b["ln"]["rss_kib"])),
        "| kestrup, zlib | %.3f | %s |" % (b["zn"]["median"], mib(b["zn"]["rss_kib"])),
        "| pigz -p%d | %.3f | %s |" % (cores, p["median"], mib(p["rss_kib"])), "",
        "libdeflate is %.2fx pigz's speed." % (p["median"] / b["ln"]["median"])]
    lines += ["", "**-9 on all cores against `7zz a -tzip -mx=9`** (libdeflate's level 12, its 16 MiB blocks):", "",
              "| corpus | kestrup s | 7zz s | speed-up | kestrup bytes | 7zz bytes | size | peak RSS MiB kestrup / 7zz |",
              "|---|---|---|---|---|---|---|---|"]
    for corpus, c in r["nine"].items():
        k, s = c["lnd"], c["7zz"]
        lines.append("| %s | %.3f | %.3f | %.1fx | %s | %s | %+.2f%% | %s / %s |" % (
            corpus, k["median"], s["median"], s["median"] / k["median"], fmt_bytes(k["bytes"]), fmt_bytes(s["bytes"]),
            100.0 * (k["bytes"] / s["bytes"] - 1), mib(k["rss_kib"]), mib(s["rss_kib"])))
    nine = r["nine"]
    if "alone" in nine["small"]:
        c = nine["small"]
        need = c["7zz"]["median"] / 5
        spread = c["alone1"]["median"] / cores
        verdict = ("below even that lossless spread: no tool making these blocks reaches it on this machine"
                   if need < spread else
                   "below libdeflate alone side by side" if need < c["alone"]["median"] else
                   "above libdeflate alone side by side")
        lines += ["", "**What bounds -9 on small**, in the same rounds: libdeflate's level 12 alone "
                  "(`libdeflate_cost`, every file read and compressed whole, no archive) takes %.3f s as one "
                  "process (%s over %d cores without any loss) and %.3f s as %d processes side by side on parts "
                  "of equal bytes (peak RSS %s MiB in all). 5x 7zz's %.3f s is %.3f s, %s; kestrup takes %.3f s, "
                  "%.2fx libdeflate alone side by side." % (
                      c["alone1"]["median"], "%.3f s" % spread, cores, c["alone"]["median"], cores,
                      mib(c["alone"]["rss_kib"]), c["7zz"]["median"], need, verdict, c["lnd"]["median"],
                      c["lnd"]["median"] / c["alone"]["median"])]
    if "zw" in nine["many-tiny"]:
        w = nine["many-tiny"]["zw"]
        lines += ["", "**On many-tiny the floor is the writer's** (every entry's open, read and write): zlib -1 on "
                  "%d threads, with next to no compression to do, takes %.3f s (peak RSS %s MiB) in the same "
                  "rounds; kestrup -9 takes %.2fx that, and 5x 7zz is %.3f s." % (
                      cores, w["median"], mib(w["rss_kib"]), nine["many-tiny"]["lnd"]["median"] / w["median"],
                      nine["many-tiny"]["7zz"]["median"] / 5)]
    lines += ["", "**The missing dictionary**: large at -6, archive bytes by block size (zlib's blocks take the "
              "32 KiB before them as dictionary, libdeflate's none):", "", "| engine, blocks | bytes | against one block per file |",
              "|---|---|---|"]
    for corpus, sizes in r["dictionary"].items():
        for ident, n in sizes.items():
            base = sizes["zlib unsplit"] if ident.startswith("zlib") else sizes["libdeflate 1G"]
            lines.append("| %s | %s | %+.3f%% |" % (ident, fmt_bytes(n), 100.0 * (n / base - 1)))
    lines += ["", "**The join pass** (`libdeflate_cost`, one thread, large; the read of each joined block's "
              "deflate structure, its BFINAL bit and marker, against libdeflate's compression of it):", "",
              "| blocks | level | compress s | join s | join / compress |", "|---|---|---|---|---|"]
    sums = {}
    for j in r["join"]:
        key = (j["block"], j["level"])
        c, jo = sums.get(key, (0.0, 0.0))
        sums[key] = (c + j["compress_s"], jo + j["join_s"])
    for (block, level), (c, jo) in sorted(sums.items()):
        lines.append("| %s | %d | %.3f | %.3f | %.1f%% |" % ("%d MiB" % (block >> 20), level, c, jo, 100.0 * jo / c))
    return "\n".join(lines) + "\n"


def write_engine_section(text):
    write_marked_section("engine", text, "## Engines (KESTRUP_ENGINE)\n\n")


def run_engine(build, quick):
    return run_measured("engine", lambda: engine_cells(build, quick), engine_report, write_engine_section)


# ---------------------------------------------------------------- report


def fmt_bytes(n):
    return "{:,}".format(n) if n is not None else "-"


def report(results, all_tools, meta):
    lines = []
    labels = {t.ident: t.label for t in all_tools}
    for corpus in CORPORA:
        c = results["cells"][corpus]
        info = results["corpora"][corpus]
        lines.append("### %s (%d files, %s bytes)" % (corpus, info["files"], fmt_bytes(info["bytes"])))
        lines.append("")
        lines.append("| level | tool | runs | median s | x floor | x zip | archive bytes | over minimum | peak RSS MiB |")
        lines.append("|---|---|---|---|---|---|---|---|---|")
        for level in LEVELS:
            cl = c[str(level)]
            floor_t, zip_t = cl["tools"]["floor"]["median"], cl["tools"]["zip"]["median"]
            minimum = cl["floor"]["min_archive"]
            for t in all_tools:
                r = cl["tools"][t.ident]
                over = "-" if t.ident == "floor" or r["bytes"] is None else "{:+,}".format(r["bytes"] - minimum)
                size = "(deflate %s)" % fmt_bytes(cl["floor"]["deflated"]) if t.ident == "floor" else fmt_bytes(r["bytes"])
                name = "**%s**" % labels[t.ident] if t.ident == "kestrup" else labels[t.ident]
                lines.append("| %s | %s | %d | %.3f | %.2f | %.2f | %s | %s | %.1f |" % (
                    "6 (default)" if level == 6 else level, name, len(r["times"]), r["median"],
                    r["median"] / floor_t, r["median"] / zip_t, size, over, r["rss_kib"] / 1024))
        lines.append("")
    return "\n".join(lines)


def chart(results, all_tools):
    if shutil.which("gnuplot") is None:
        return False
    dat = os.path.join(OUT, "chart.dat")
    with open(dat, "w") as fh:
        for corpus in CORPORA:
            fh.write("# %s\n" % corpus)
            fh.write("level " + " ".join('"%s"' % t.label for t in all_tools if t.ident != "floor") + "\n")
            for level in LEVELS:
                cl = results["cells"][corpus][str(level)]["tools"]
                floor_t = cl["floor"]["median"]
                fh.write("%d " % level + " ".join("%.4f" % (cl[t.ident]["median"] / floor_t)
                                                  for t in all_tools if t.ident != "floor") + "\n")
            fh.write("\n\n")
    n = len(all_tools) - 1
    script = """
set terminal pngcairo size 1500,1300 font ",11"
set output "%s"
set multiplot layout 3,1 title "Median wall time / floor (log scale; lower is better; 1 = the zlib floor)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set logscale y
set yrange [0.5:*]
set grid ytics
set key outside right top vertical
set ytics (0.5, 1, 1.25, 2, 5, 10, 20, 50)
set xlabel "compression level"
""" % CHART
    for i, corpus in enumerate(CORPORA):
        script += 'set title "%s"\n' % corpus
        script += "plot " + ", ".join('"%s" index %d using %d:xtic(1) title columnheader(%d)' % (dat, i, col, col)
                                      for col in range(2, n + 2)) + ", 1 notitle lw 2 lc rgb 'black'\n"
    script += "unset multiplot\n"
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return True


def extra_sections(results):
    lines = []
    ab = results.get("heap_ab")
    if ab:
        lines.append("### Heap settings, A/B (default level, same run, interleaved)")
        lines.append("")
        lines.append("| build | many-tiny s | small s | many-tiny peak RSS MiB |")
        lines.append("|---|---|---|---|")
        for v in ab["many-tiny"]:
            lines.append("| %s | %.3f | %.3f | %.1f |" % (v, ab["many-tiny"][v]["median"], ab["small"][v]["median"],
                                                      ab["many-tiny"][v]["rss_kib"] / 1024))
        lines.append("")
    mem = results.get("memory")
    if mem:
        lines.append("### Peak memory against input size (one file, max RSS KiB, median of 3, pinned to one CPU)")
        lines.append("")
        lines.append("| tool, level | 1 MiB file | 1 GiB file |")
        lines.append("|---|---|---|")
        for ident in ("kestrup", "zip"):
            for level in (0, 6):
                lines.append("| %s -%d | %d | %d |" % (ident, level, mem["%s one_mb.bin L%d" % (ident, level)],
                                                      mem["%s one_gb.bin L%d" % (ident, level)]))
        lines.append("")
    sc = results.get("syscalls")
    if sc:
        lines.append("### System calls per entry (strace -c, kestrup, many-tiny, default level)")
        lines.append("")
        lines.append("| call | count | per entry |")
        lines.append("|---|---|---|")
        for name, count in sorted(sc["calls"].items(), key=lambda kv: -kv[1]):
            if count >= sc["entries"] // 10:
                lines.append("| %s | %d | %.2f |" % (name, count, count / sc["entries"]))
        lines.append("")
    mb = results.get("micro")
    if mb:
        lines.append("### Writer micro-benchmarks (counting table, no bytes kept)")
        lines.append("")
        lines.append("| benchmark | time per iteration | rate |")
        lines.append("|---|---|---|")
        for b in mb:
            if "items_per_second" in b:
                rate = "%.0f entries/s" % b["items_per_second"]
            elif "bytes_per_second" in b:
                rate = "%.1f MB/s" % (b["bytes_per_second"] / 1e6)
            else:
                rate = "-"
            lines.append("| %s | %.3g %s | %s |" % (b["name"], b["real_time"], b["time_unit"], rate))
        lines.append("")
    return "\n".join(lines)


def write_readme(text):
    with open(README) as fh:
        doc = fh.read()
    begin, end = "<!-- results:begin -->", "<!-- results:end -->"
    if begin in doc and end in doc:
        doc = doc[: doc.index(begin) + len(begin)] + "\n" + text + "\n" + doc[doc.index(end):]
    else:
        doc += "\n" + begin + "\n" + text + "\n" + end + "\n"
    with open(README, "w") as fh:
        fh.write(doc)


def rewrite_report(results, all_tools):
    meta = results["meta"]
    have_chart = chart(results, all_tools)
    text = "Measured %s on %d cores (%s, Linux %s); the whole run took %d s.\n\n" % (
        meta["date"], meta["cores"], meta["cpu"], meta["kernel"], meta["seconds"])
    if have_chart:
        text += "![median wall time relative to the floor](results.png)\n\n"
    text += report(results, all_tools, meta) + "\n" + extra_sections(results)
    write_readme(text)


def main():
    build = os.path.abspath(sys.argv[1])
    quick = "--quick" in sys.argv
    if "--micro-only" in sys.argv:
        # Runs the micro-benchmarks again into the last results.
        with open(os.path.join(OUT, "results.json")) as fh:
            results = json.load(fh)
        results["micro"] = micro(build)
        with open(os.path.join(OUT, "results.json"), "w") as fh:
            json.dump(results, fh, indent=1)
        rewrite_report(results, tools(build))
        return
    if "--baseline" in sys.argv:
        args = sys.argv[2:]
        def value(flag):
            return args[args.index(flag) + 1] if flag in args else None
        if "--engine-only" in args:
            sys.exit("run_bench.py: --baseline takes --threads-only, --one-thread-only and --split-only")
        named = [s for s, flag in (("threads", "--threads-only"), ("one-thread", "--one-thread-only"),
                                   ("split", "--split-only")) if flag in args]
        repeats = value("--repeats")
        same = run_ab(build, os.path.abspath(value("--baseline")), named or list(AB_SETS), quick,
                      int(repeats) if repeats else None, value("--rows"))
        sys.exit(0 if same else 1)
    if "--threads-only" in sys.argv:
        run_threads(build, quick)
        return
    if "--engine-only" in sys.argv:
        run_engine(build, quick)
        return
    if "--split-only" in sys.argv:
        run_split(build, quick)
        return
    os.makedirs(ARCH, exist_ok=True)
    all_tools = tools(build)
    started = time.time()
    results = {"cells": {}, "corpora": {}}
    for corpus in CORPORA:
        names = [l.strip() for l in open(os.path.join(LISTS, corpus + ".lst")) if l.strip()]
        results["corpora"][corpus] = {
            "files": len(names),
            "bytes": sum(os.path.getsize(os.path.join(CORPUS, corpus, n)) for n in names),
        }
        warm_up(all_tools, corpus)
        results["cells"][corpus] = {}
        for level in LEVELS:
            t0 = time.time()
            tools_result = cell(all_tools, level, corpus, quick)
            results["cells"][corpus][str(level)] = {"tools": tools_result, "floor": floor_summary(build, level, corpus)}
            print("%-9s level %d: %5.1f s  kestrup/floor %.2f  kestrup/zip %.2f" % (
                corpus, level, time.time() - t0, tools_result["kestrup"]["median"] / tools_result["floor"]["median"],
                tools_result["kestrup"]["median"] / tools_result["zip"]["median"]), flush=True)
    results["heap_ab"] = heap_ab(build, quick)
    results["memory"] = memory_check(build)
    results["syscalls"] = syscalls(build)
    results["micro"] = micro(build)
    run_threads(build, quick)
    run_split(build, quick)
    elapsed = time.time() - started
    meta = {
        "date": datetime.date.today().isoformat(),
        "cores": os.cpu_count(),
        "cpu": next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?"),
        "kernel": platform.release(),
        "seconds": round(elapsed),
    }
    results["meta"] = meta
    with open(os.path.join(OUT, "results.json"), "w") as fh:
        json.dump(results, fh, indent=1)
    rewrite_report(results, all_tools)
    print("done in %d s; report in %s" % (elapsed, README))


if __name__ == "__main__":
    main()
