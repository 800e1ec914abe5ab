"""Runs two kestrup binaries over one table of cases and compares what they
do, byte for byte (scripts/compare-builds.sh builds them and says what the
table holds).

    python3 scripts/compare_builds.py BASE_BIN NEW_BIN

A case is a command line, the KESTRUP_* variables set for it and the
resource limits it runs under. Each case has a directory of its own holding
"c", a link to the one corpus every case reads, and "o", where the archive
is written; the base binary runs first, then "o" is emptied and the new
binary runs in the same place, so that both print the same paths. What is
compared: exit status (or the signal that ended the run), standard output,
standard error, and every file in "o" afterwards by name and bytes (a
temporary archive name, a dot and random letters, is compared as a
temporary name). A case whose run exits 0 must also leave an archive that
Python's zipfile reads back without error, so that a table of two broken
builds cannot pass.

Prints one line per case ("same" or "DIFF" with what differed) and a
summary; exit status 0 when every case is the same, 1 otherwise.
"""
import concurrent.futures
import hashlib
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import zipfile

NOBODY = 65534
TEMP_NAME = re.compile(r"^\.[a-z0-9]{12,}$")
KIB, MIB = 1024, 1024 * 1024

THREADS = (None, "1", "2", "3", "8", "64")
SPLITS = (None, "32K", "50000", "1M")
MEMORIES = ("0", "20000", "3000000")


# --- the corpus -------------------------------------------------------------

WORDS = ("the archive writer reads each file once and deflates its blocks in order while "
         "workers ahead of it open read and compress the files named further on kestrup "
         "zip entry header central directory stored deflated split block dictionary").split()


def text(rng, size):
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choices(WORDS, k=rng.randint(3, 14))) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def binary(rng, size):
    # Structured records with a slowly changing counter: compressible, not text.
    out = bytearray()
    i = 0
    while len(out) < size:
        out += i.to_bytes(4, "little") + bytes([i & 0xFF, 0, 0xFF, rng.randrange(4)]) * 3
        i += 1
    return bytes(out[:size])


BOUNDARY_SIZES = (32767, 32768, 32769, 49999, 50000, 50001, 100000, 100001, MIB - 1, MIB, MIB + 1)


def make_corpus(path):
    rng = random.Random(20270102)
    files = {
        "text.txt": text(rng, 200 * KIB),
        "bin.dat": binary(rng, 150 * KIB),
        "rand.bin": rng.randbytes(300 * KIB),
        "zeros.bin": bytes(3 * MIB // 2),
        "empty.txt": b"",
        "big_rand.bin": rng.randbytes(5 * MIB // 2),
        "big_text.txt": text(rng, 2 * MIB + 12345),
        "sub/inner.txt": text(rng, 5000),
    }
    for size in BOUNDARY_SIZES:
        files[f"b{size}.txt"] = text(rng, size)
    files["b1048577.bin"] = rng.randbytes(MIB + 1)
    files["all.lst"] = b"\n".join([
        b"# a list: comments, entry comments, empty lines", b"c/text.txt", b"", b"##the comment of bin.dat",
        b"c/bin.dat", b"  c/sub/inner.txt  ", b"##", b"c/b50001.txt", b"#c/nosuch.txt", b"c/zeros.bin",
        b"c/empty.txt", b""
    ])
    files["stored.lst"] = b"c/big_rand.bin\nc/b1048577.bin\nc/text.txt\n"
    files["bad.lst"] = b"c/text.txt\n##before the missing one\nc/nosuch.txt\nc/bin.dat\n"
    files["baddir.lst"] = b"c/text.txt\nc/adir\nc/bin.dat\n"
    files["secret.lst"] = b"c/text.txt\n"
    files["badsecret.lst"] = b"c/text.txt\nc/secret.txt\nc/bin.dat\n"
    files["secret.txt"] = text(rng, 3000)
    for name, data in files.items():
        full = os.path.join(path, name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, 0o644)
    os.makedirs(os.path.join(path, "adir"))
    for d in ("", "sub", "adir"):
        os.chmod(os.path.join(path, d), 0o755)
    os.chmod(os.path.join(path, "secret.txt"), 0)
    os.chmod(os.path.join(path, "secret.lst"), 0)


# --- the table --------------------------------------------------------------

ALL = ["c/text.txt", "c/bin.dat", "c/rand.bin", "c/zeros.bin", "c/empty.txt", "c/big_text.txt"] + \
      [f"c/b{s}.txt" for s in BOUNDARY_SIZES] + ["c/b1048577.bin", "c/big_rand.bin"]
MEDIUM = ["c/text.txt", "c/bin.dat", "c/b50001.txt", "c/rand.bin", "c/zeros.bin", "c/b1048577.txt"]

COMMANDS = {
    "level0": ["o/out.zip", "-0"] + ALL,
    "level1": ["o/out.zip", "-1"] + ALL,
    "level6": ["o/out.zip", "-6"] + ALL,
    "level9": ["o/out.zip", "-9"] + ALL,
    "default-level": ["o/out.zip"] + MEDIUM,
    "options": ["-C", "the global comment", "o/out.zip", "-p", "docs/", "-c", "first file", "c/text.txt", "-9",
                "c/bin.dat", "-p", "", "-c", "-9", "c/rand.bin", "-1", "-cp", "C2", "pre/", "c/zeros.bin", "-10",
                "c/b50000.txt", "-", "-x", "c/sub/inner.txt", "-C"],
    "lists": ["o/out.zip", "-6", "-p", "in/", "-c", "outer", "@c/all.lst", "-0", "@c/stored.lst", "-9",
              "c/big_text.txt", "-C", "end"],
    "missing-list": ["o/out.zip", "c/text.txt", "@c/nosuch.lst", "c/bin.dat"],
    "list-is-dir": ["o/out.zip", "c/text.txt", "@c/adir", "c/bin.dat"],
    "unreadable-list": ["o/out.zip", "c/text.txt", "@c/secret.lst", "c/bin.dat"],
    "list-missing-entry": ["o/out.zip", "-9", "c/big_text.txt", "@c/bad.lst", "c/rand.bin"],
    "list-dir-entry": ["o/out.zip", "c/zeros.bin", "@c/baddir.lst", "c/rand.bin"],
    "list-unreadable-entry": ["o/out.zip", "-1", "@c/badsecret.lst", "c/rand.bin"],
    "missing-mid": ["o/out.zip", "c/text.txt", "c/big_text.txt", "c/rand.bin", "c/nosuch.txt", "c/bin.dat"],
    "unreadable-mid": ["o/out.zip", "c/big_text.txt", "c/b100001.txt", "c/secret.txt", "c/bin.dat"],
    "dir-as-file": ["o/out.zip", "-0", "c/big_rand.bin", "c/text.txt", "c/adir", "c/bin.dat"],
    "self-input": ["o/out.zip", "c/text.txt", "c/big_text.txt", "o/out.zip", "c/bin.dat"],
    "no-such-dir": ["nodir/out.zip", "c/text.txt"],
    "archive-is-dir": ["c/sub/.", "c/text.txt"],
}


def env_name(env):
    return ",".join(f"{k[8:].lower()}={v}" for k, v in env.items()) or "no-env"


def cases():
    """(case id, args, environment changes, limits) for every case."""
    out = [("banner", [], {}, {}), ("options-only", ["-9", "-p", "x"], {}, {})]
    for name, args in COMMANDS.items():
        for threads in THREADS:
            for split in SPLITS:
                env = {}
                if threads is not None:
                    env["KESTRUP_THREADS"] = threads
                if split is not None:
                    env["KESTRUP_SPLIT"] = split
                out.append((f"{name} {env_name(env)}", args, env, {}))
    for name in ("level0", "level6", "lists", "missing-mid", "list-missing-entry"):
        for threads in ("2", "8", "64"):
            for memory in MEMORIES:
                for split in (None, "50000"):
                    env = {"KESTRUP_THREADS": threads, "KESTRUP_THREADS_MEMORY": memory}
                    if split is not None:
                        env["KESTRUP_SPLIT"] = split
                    out.append((f"{name} {env_name(env)}", COMMANDS[name], env, {}))
    bad = [{"KESTRUP_THREADS": "abc"}, {"KESTRUP_THREADS": "257"}, {"KESTRUP_THREADS": "-1"},
           {"KESTRUP_THREADS": "auto"}, {"KESTRUP_THREADS": "0"}, {"KESTRUP_THREADS": ""},
           {"KESTRUP_SPLIT": "10"}, {"KESTRUP_SPLIT": "2G"}, {"KESTRUP_SPLIT": "1X"}, {"KESTRUP_SPLIT": ""},
           {"KESTRUP_SPLIT": "1G"}, {"KESTRUP_THREADS": "4", "KESTRUP_THREADS_MEMORY": "x"},
           {"KESTRUP_THREADS": "4", "KESTRUP_THREADS_MEMORY": "2000000000"},
           {"KESTRUP_THREADS": "x", "KESTRUP_SPLIT": "y", "KESTRUP_THREADS_MEMORY": "z"}]
    for env in bad:
        out.append((f"options {env_name(env)}", COMMANDS["options"], env, {}))
    medium = ["o/out.zip", "-6"] + MEDIUM
    stored = ["o/out.zip", "-0", "c/text.txt", "c/big_rand.bin", "c/b1048577.bin", "c/bin.dat"]
    for size in (0, 1, 100, 1000, 16384, 16385, 30000, 65536, 100000, 250000, 500000, 1000000, 1500000, 3000000, 5000000):
        for threads in (None, "8"):
            for split in (None, "50000"):
                env = {k: v for k, v in (("KESTRUP_THREADS", threads), ("KESTRUP_SPLIT", split)) if v}
                out.append((f"fsize={size} medium {env_name(env)}", medium, env, {"fsize": size}))
            env = {"KESTRUP_THREADS": threads} if threads else {}
            out.append((f"fsize={size} stored {env_name(env)}", stored, env, {"fsize": size}))
    for files in (4, 5, 6, 7, 8, 10, 12, 16, 24):
        for threads in (None, "3", "64"):
            env = {"KESTRUP_THREADS": threads} if threads else {}
            out.append((f"nofile={files} medium {env_name(env)}", medium, env, {"nofile": files}))
            out.append((f"nofile={files} lists {env_name(env)}", COMMANDS["lists"], env, {"nofile": files}))
    for where in STDOUT:
        for name in ("level6", "lists", "missing-mid"):
            for threads in (None, "8"):
                env = {"KESTRUP_THREADS": threads} if threads else {}
                out.append((f"stdout={where} {name} {env_name(env)}", COMMANDS[name], env, {"stdout": where}))
    for kib in (3300, 3600, 3900, 4200, 4600, 5200, 6400, 8192, 16384, 65536):
        for threads in (None, "8", "64"):
            for split in (None, "1M"):
                env = {k: v for k, v in (("KESTRUP_THREADS", threads), ("KESTRUP_SPLIT", split)) if v}
                out.append((f"as={kib}K medium {env_name(env)}", medium, env, {"as": kib * KIB}))
    return out


# --- running and comparing --------------------------------------------------

LIMITS = {"fsize": resource.RLIMIT_FSIZE, "nofile": resource.RLIMIT_NOFILE, "as": resource.RLIMIT_AS}
# Standard output that cannot take the messages: a full device, or closed.
STDOUT = ("full", "closed")


def run_one(binary, args, env_changes, limits, where):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRUP_")}
    env.update(env_changes)

    def limit():
        # A write past the file size limit fails with EFBIG instead of ending
        # the process (COMPARE_SIGXFSZ=default leaves the signal as it is).
        if os.environ.get("COMPARE_SIGXFSZ") != "default":
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        for key, value in limits.items():
            if key in LIMITS:
                resource.setrlimit(LIMITS[key], (value, value))
        if limits.get("stdout") == "closed":
            os.close(1)

    as_nobody = {"user": NOBODY, "group": NOBODY, "extra_groups": []} if os.geteuid() == 0 else {}
    full = open("/dev/full", "wb") if limits.get("stdout") == "full" else None
    try:
        p = subprocess.run([binary] + args, cwd=where, env=env, stdin=subprocess.DEVNULL,
                           stdout=full or subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, preexec_fn=limit,
                           **as_nobody)
        status = p.returncode
        out, err = p.stdout or b"", p.stderr
    except subprocess.TimeoutExpired as e:
        status, out, err = "timeout", e.stdout or b"", e.stderr or b""
    finally:
        if full is not None:
            full.close()
    left = {}
    for dirpath, dirnames, filenames in os.walk(os.path.join(where, "o")):
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, where)
            shown = os.path.join(os.path.dirname(rel), "<temporary>") if TEMP_NAME.match(name) else rel
            try:
                with open(full, "rb") as f:
                    data = f.read()
            except OSError as e:
                data = f"<unreadable: {e.strerror}>".encode()
            left[shown] = left.get(shown, b"") + data
    return status, out, err, left


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def clean(where):
    o = os.path.join(where, "o")
    shutil.rmtree(o, ignore_errors=True)
    os.mkdir(o)
    os.chmod(o, 0o777)


def compare_case(base_bin, new_bin, scratch, index, case):
    name, args, env, limits = case
    where = os.path.join(scratch, f"case{index}")
    os.mkdir(where)
    os.chmod(where, 0o755)
    os.symlink(os.path.join(scratch, "corpus"), os.path.join(where, "c"))
    clean(where)
    base = run_one(base_bin, args, env, limits, where)
    clean(where)
    new = run_one(new_bin, args, env, limits, where)
    problems = []
    if base[0] != new[0]:
        problems.append(f"exit status {base[0]} -> {new[0]}")
    for label, a, b in (("stdout", base[1], new[1]), ("stderr", base[2], new[2])):
        if a != b:
            at = first_difference(a, b)
            problems.append(f"{label} from byte {at}: {a[at:at + 60]!r} -> {b[at:at + 60]!r}")
    for path in sorted(set(base[3]) | set(new[3])):
        a, b = base[3].get(path), new[3].get(path)
        if a is None or b is None:
            problems.append(f"{path} {'only after the new build' if a is None else 'only after the base build'}")
        elif a != b:
            problems.append(f"{path} differs from byte {first_difference(a, b)} (sizes {len(a)}, {len(b)}, "
                            f"sha256 {hashlib.sha256(a).hexdigest()[:12]}, {hashlib.sha256(b).hexdigest()[:12]})")
    archive = os.path.join(where, "o", "out.zip")
    checked = False
    if not problems and new[0] == 0 and os.path.isfile(archive):
        try:
            with zipfile.ZipFile(archive) as z:
                bad = z.testzip()
            if bad is not None:
                problems.append(f"zipfile finds a bad entry {bad} in the archive of both builds")
            checked = True
        except (zipfile.BadZipFile, OSError) as e:
            problems.append(f"zipfile cannot read the archive of both builds: {e}")
    shutil.rmtree(where, ignore_errors=True)
    return name, problems, new[0], checked


def main():
    if len(sys.argv) != 3:
        print("usage: python3 scripts/compare_builds.py BASE_BIN NEW_BIN", file=sys.stderr)
        return 2
    scratch = tempfile.mkdtemp(prefix="kestrup-compare-run-")
    os.chmod(scratch, 0o755)
    bins = []
    for i, b in enumerate(sys.argv[1:]):
        # The same name for both: the loader's and the tool's messages may show it.
        os.mkdir(os.path.join(scratch, f"bin{i}"), 0o755)
        copy = os.path.join(scratch, f"bin{i}", "kestrup")
        shutil.copy(b, copy)
        os.chmod(copy, 0o755)
        bins.append(copy)
    make_corpus(os.path.join(scratch, "corpus"))
    table = cases()
    jobs = int(os.environ.get("COMPARE_JOBS", os.cpu_count() or 4))
    differ, statuses, checked = 0, {}, 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(compare_case, bins[0], bins[1], scratch, i, c) for i, c in enumerate(table)]
        for f in futures:
            name, problems, status, ok = f.result()
            statuses[status] = statuses.get(status, 0) + 1
            checked += ok
            if problems:
                differ += 1
                print(f"DIFF  {name} (exit {status}): " + "; ".join(problems), flush=True)
            else:
                print(f"same  {name} (exit {status})", flush=True)
    if os.environ.get("COMPARE_KEEP") == "1":
        print(f"compare: run directory kept: {scratch}")
    else:
        shutil.rmtree(scratch, ignore_errors=True)
    spread = ", ".join(f"{statuses[s]} x {s}" for s in sorted(statuses, key=str))
    print(f"compare: {len(table)} cases, {len(table) - differ} same, {differ} differ "
          f"(exit statuses of the new build: {spread}; {checked} archives read back by zipfile)")
    if checked == 0 or len(statuses) < 2:
        print("compare: the table exercised nothing (no archive written, or every run ended alike)")
        return 1
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
