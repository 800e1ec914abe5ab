"""Starting kestrup from the test scripts and the benchmark, one way, and
the outside readers' verdict on an archive it wrote.

    tool = command(words)            the command words that start the tool
    run(tool, args, cwd, ...)        -> Run(status, out, err)
    reader_failures(archive)         -> what unzip -t, bsdtar -tf and 7zz t
                                        said, for each that refused it
    js_reads(archive, ...)           -> what the npm readers jszip and
                                        node-stream-zip read from it

A script turns the tool's command into words once, with command(), and
starts the tool only through run(): standard input is empty, standard
output and standard error are caught, and a run has a time limit. A Windows
build (a command that runs a .exe, under Wine) writes its output to files
rather than pipes, since a Wine service started along the way would inherit
a pipe and hold it open; and a run of it that comes back having printed
nothing at all is repeated once, as Wine on a loaded machine has been seen
to start a program that way (the tool is deterministic, so the second
result is the one judged).
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile
from dataclasses import dataclass

READERS = (["unzip", "-tqq"], ["bsdtar", "-tf"], ["7zz", "t", "-bd"])
JS_READERS = ("jszip", "node-stream-zip")
JS_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "js_readers.js")


@dataclass
class Run:
    status: int
    out: bytes
    err: bytes


def command(words):
    """The tool's command words: a string is split as a shell would split
    it; a word that names an existing file becomes an absolute path, since
    the tool runs in another directory."""
    if isinstance(words, str):
        words = shlex.split(words)
    return [os.path.abspath(w) if os.sep in w and os.path.exists(w) else w for w in words]


def is_windows_build(tool):
    return any(str(w).lower().endswith(".exe") for w in tool)


def run(tool, args, cwd, tz=None, timeout=60, prefix=(), preexec_fn=None, env_changes=None):
    """Runs `tool` on `args` (str or bytes) in `cwd`. tz: the TZ of the run
    (None: this process's); prefix: words put before the tool's (setpriv);
    preexec_fn: as subprocess takes it (resource limits); env_changes:
    variables to set, or with None to remove, for this run."""
    env = dict(os.environ) if tz is None else dict(os.environ, TZ=tz)
    for name, value in (env_changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    argv = [*prefix, *tool, *args]
    windows = is_windows_build(tool)

    def once():
        if not windows:
            p = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=preexec_fn, timeout=timeout)
            return Run(p.returncode, p.stdout, p.stderr)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                               preexec_fn=preexec_fn, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return Run(p.returncode, out.read(), err.read())

    r = once()
    if windows and r.out == b"" and r.err == b"":
        shown = shlex.join(os.fsdecode(a) for a in args)
        print(f"note: no output at all from {shown} (exit status {r.status}); run again", file=sys.stderr)
        r = once()
    return r


def reader_failures(archive, timeout=1800):
    """[(reader command, its output)] for each outside reader that refuses
    `archive`; empty when all accept it. A reader that is not installed
    counts as a refusal."""
    failures = []
    for reader in READERS:
        argv = [*reader, os.fsdecode(archive)]
        try:
            p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=timeout)
        except FileNotFoundError:
            failures.append((shlex.join(argv), "not installed"))
            continue
        if p.returncode != 0:
            failures.append((shlex.join(argv), p.stdout.decode(errors="replace")[-2000:]))
    return failures


def js_reads(archive, step=1, readers=JS_READERS, timeout=1800):
    """{reader: [[name, size, sha256 hex], ...] in the reader's order, or
    {"error": text}} for each of `readers` (js_readers.js, with the readers
    that scripts/install-test-deps.sh installs globally). With a step of
    more than 1 only every step-th entry and the last three are read, the
    others give size and sha256 None. Missing node or readers count as
    every reader's error."""
    try:
        root = subprocess.run(["npm", "root", "-g"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, check=True).stdout.decode().strip()
        p = subprocess.run(["node", JS_SCRIPT, os.fsdecode(archive), str(step), *readers],
                           env=dict(os.environ, NODE_PATH=root), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except (OSError, subprocess.CalledProcessError) as e:
        return {r: {"error": f"{e} (scripts/install-test-deps.sh installs node and the readers)"} for r in readers}
    if p.returncode != 0:
        error = p.stderr.decode(errors="replace")[-2000:] + " (scripts/install-test-deps.sh installs the readers)"
        return {r: {"error": error} for r in readers}
    return json.loads(p.stdout)
