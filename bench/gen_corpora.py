#!/usr/bin/env python3
"""Makes the benchmark corpora under bench/out/corpus from what a Debian
machine already has; nothing of it is committed.

  small      up to 20,000 text files of at most 64 KiB, copied in sorted path
             order from /usr/include and other trees of headers, scripts and
             documentation, flattened to unique base names
  large      libs.bin (shared libraries concatenated, 32 MiB), docs.txt
             (documentation text concatenated, man pages unpacked, 48 MiB),
             random.bin (48 MiB from a fixed seed), zeros.bin (128 MiB);
             256 MiB in all, sized so that level 9 stays within the time
             budget (zlib level 9 runs at about 8 MB/s on libraries)
  many-tiny  50,000 files of 0 to 200 bytes from a fixed seed
  mem        one_mb.bin (1 MiB from a fixed seed) and one_gb.bin (that MiB
             1024 times), for the memory-against-input-size check

Each corpus gets a list file of its base names (bench/out/lists/NAME.lst);
every tool runs in the corpus directory on those names. A corpus is made
again only when its stamp is missing or was made with other parameters.
"""
import gzip
import json
import os
import random
import re
import shutil
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")
CORPUS = os.path.join(OUT, "corpus")
LISTS = os.path.join(OUT, "lists")

MiB = 1 << 20
SMALL_ROOTS = [
    "/usr/include", "/usr/share/mingw-w64", "/usr/lib/python3", "/usr/lib/python3.11",
    "/usr/share/perl", "/usr/share/perl5", "/usr/share/cmake-3.25", "/usr/share/vim",
    "/usr/share/doc", "/usr/src",
]
SMALL_MAX_FILES = 20000
SMALL_MAX_SIZE = 64 * 1024
LIB_DIRS = ["/usr/lib/x86_64-linux-gnu", "/usr/lib"]
DOC_DIRS = ["/usr/share/doc", "/usr/share/man"]
LARGE_SIZES = {"libs.bin": 32 * MiB, "docs.txt": 48 * MiB, "random.bin": 48 * MiB, "zeros.bin": 128 * MiB}
TINY_COUNT = 50000
TINY_MAX = 200
SEED = 20240601


def walk_sorted(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for f in sorted(filenames):
            p = os.path.join(dirpath, f)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            yield p


def is_text(p, limit):
    try:
        if os.path.getsize(p) > limit:
            return False
        with open(p, "rb") as fh:
            head = fh.read(8192)
    except OSError:
        return False
    return b"\0" not in head and not head.startswith(b"\x1f\x8b")


def flat_name(path, root, taken):
    """A base name every tool stores as it is: no separators, no white space,
    nothing that kestrup's list reader or base-name rule would change."""
    rel = os.path.relpath(path, os.path.dirname(root))
    name = re.sub(r"[^A-Za-z0-9._+-]", "_", rel.replace(os.sep, "_"))[-120:]
    if name[0] in "-#@.":
        name = "x" + name
    candidate, n = name, 1
    while candidate in taken:
        candidate = "%d_%s" % (n, name)
        n += 1
    taken.add(candidate)
    return candidate


def stamp_ok(directory, params):
    try:
        with open(os.path.join(directory, ".stamp")) as fh:
            return json.load(fh) == params
    except (OSError, ValueError):
        return False


def fresh_dir(directory):
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)


def finish(name, directory, params, names):
    with open(os.path.join(LISTS, name + ".lst"), "w") as fh:
        fh.write("".join(n + "\n" for n in names))
    with open(os.path.join(directory, ".stamp"), "w") as fh:
        json.dump(params, fh)
    total = sum(os.path.getsize(os.path.join(directory, n)) for n in names)
    print("%-9s %6d files %10d bytes" % (name, len(names), total))


def make_small():
    d = os.path.join(CORPUS, "small")
    params = {"roots": SMALL_ROOTS, "max_files": SMALL_MAX_FILES, "max_size": SMALL_MAX_SIZE}
    if stamp_ok(d, params):
        return
    fresh_dir(d)
    taken, names = set(), []
    for root in SMALL_ROOTS:
        if not os.path.isdir(root):
            continue
        for p in walk_sorted(root):
            if len(names) >= SMALL_MAX_FILES:
                break
            if not is_text(p, SMALL_MAX_SIZE):
                continue
            n = flat_name(p, root, taken)
            shutil.copyfile(p, os.path.join(d, n))
            names.append(n)
    finish("small", d, params, sorted(names))


def fill_from(out, paths, size, unpack):
    written = 0
    for p in paths:
        if written >= size:
            break
        try:
            if unpack and p.endswith(".gz"):
                with gzip.open(p, "rb") as fh:
                    data = fh.read()
            else:
                with open(p, "rb") as fh:
                    data = fh.read()
        except (OSError, EOFError, gzip.BadGzipFile):
            continue
        if unpack and b"\0" in data[:8192]:
            continue
        data = data[: size - written]
        out.write(data)
        written += len(data)
    return written


def make_large():
    d = os.path.join(CORPUS, "large")
    params = {"sizes": LARGE_SIZES, "libs": LIB_DIRS, "docs": DOC_DIRS, "seed": SEED}
    if stamp_ok(d, params):
        return
    fresh_dir(d)
    libs = []
    for root in LIB_DIRS:
        libs += [p for p in walk_sorted(root) if re.search(r"\.so(\.[0-9]+)*$", p)]
    docs = []
    for root in DOC_DIRS:
        docs += list(walk_sorted(root))
    for name, paths, unpack in (("libs.bin", libs, False), ("docs.txt", docs, True)):
        size = LARGE_SIZES[name]
        with open(os.path.join(d, name), "wb") as out:
            got = 0
            while got < size:  # a small machine may have less: go round again
                more = fill_from(out, paths, size - got, unpack)
                if more == 0:
                    sys.exit("gen_corpora: no input for " + name)
                got += more
    rng = random.Random(SEED)
    with open(os.path.join(d, "random.bin"), "wb") as out:
        for _ in range(LARGE_SIZES["random.bin"] // MiB):
            out.write(rng.randbytes(MiB))
    with open(os.path.join(d, "zeros.bin"), "wb") as out:
        block = bytes(MiB)
        for _ in range(LARGE_SIZES["zeros.bin"] // MiB):
            out.write(block)
    finish("large", d, params, sorted(LARGE_SIZES))


def make_tiny():
    d = os.path.join(CORPUS, "many-tiny")
    params = {"count": TINY_COUNT, "max": TINY_MAX, "seed": SEED}
    if stamp_ok(d, params):
        return
    fresh_dir(d)
    rng = random.Random(SEED)
    words = b"the of and to in is that for it as with was on be by at this from or an are have not".split()
    names = []
    for i in range(TINY_COUNT):
        size = rng.randint(0, TINY_MAX)
        text = bytearray()
        while len(text) < size:
            text += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
        name = "t%05d.txt" % i
        with open(os.path.join(d, name), "wb") as fh:
            fh.write(text[:size])
        names.append(name)
    finish("many-tiny", d, params, names)


def make_mem():
    d = os.path.join(CORPUS, "mem")
    params = {"one_mb.bin": MiB, "one_gb.bin": 1024 * MiB, "seed": SEED}
    if stamp_ok(d, params):
        return
    fresh_dir(d)
    # The same incompressible MiB, once and 1024 times: both fill every
    # buffer of the compressor, so any difference in peak memory comes from
    # the input's size alone.
    block = random.Random(SEED + 1).randbytes(MiB)
    for name in ("one_mb.bin", "one_gb.bin"):
        with open(os.path.join(d, name), "wb") as fh:
            for _ in range(params[name] // MiB):
                fh.write(block)
    finish("mem", d, params, ["one_gb.bin", "one_mb.bin"])


def main():
    os.makedirs(LISTS, exist_ok=True)
    make_small()
    make_large()
    make_tiny()
    make_mem()


if __name__ == "__main__":
    main()
