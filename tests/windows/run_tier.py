#!/usr/bin/env python3
"""The Windows tier: kestrup.exe built with mingw-w64 and tested under Wine.

Cross-configures and builds kestrup.exe and the Windows unit tests into
--build-dir, checks that both import only system DLLs and packs the Windows
zip (kestrup.exe stripped and with its version resource, README and its pages, licence),
whose kestrup.exe the steps under Wine run; creates a fresh Wine
prefix inside the build dir, and then runs, side by side under one Wine
server: the unit tests, the checks in test_windows_tool.py (which compare the
Windows build with --linux-tool) and the end-to-end suite with
--platform windows.

Exit status: 0 when everything passed, 1 on any failure, 77 when mingw-w64 or
Wine is missing (CTest reports that as skipped). With CI=true a missing
tool is a failure: CI must run this tier.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

SKIP = 77
TRIPLET = "x86_64-w64-mingw32"
MINGW_ROOT = Path("/usr") / TRIPLET
GTEST_SOURCES = Path("/usr/src/googletest/googletest")

# What a self-contained program may import: the system's own DLLs.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "ntdll.dll", "advapi32.dll", "user32.dll"}


def find_wine():
    """The Wine loader and server, or (None, None)."""
    for loader in (shutil.which("wine"), shutil.which("wine64"), "/usr/lib/wine/wine64"):
        if loader and os.access(loader, os.X_OK):
            break
    else:
        return None, None
    for server in (shutil.which("wineserver"), "/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"):
        if server and os.access(server, os.X_OK):
            return loader, server
    return None, None


def missing_prerequisites(wine):
    missing = []
    for tool in (f"{TRIPLET}-g++-posix", f"{TRIPLET}-objdump"):
        if shutil.which(tool) is None:
            missing.append(f"{tool} (g++-mingw-w64-x86-64)")
    if not (MINGW_ROOT / "lib" / "libz.a").exists():
        missing.append(f"{MINGW_ROOT}/lib/libz.a (libz-mingw-w64-dev)")
    if not (GTEST_SOURCES / "CMakeLists.txt").exists():
        missing.append(f"{GTEST_SOURCES} (googletest)")
    if wine is None:
        missing.append("wine (wine64)")
    return missing


def run(cmd, **kwargs):
    """Runs cmd to its end; its output, with standard error, comes back in
    .stdout. The output goes through a file, not a pipe: programs that Wine
    starts in the background (services.exe and the like) inherit it and
    would keep a pipe open long after cmd has ended."""
    with tempfile.TemporaryFile() as out:
        proc = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kwargs)
        out.seek(0)
        proc.stdout = out.read().decode(errors="replace")
    return proc


class Step:
    """One part of the tier: its command's output, verdict and time."""

    def __init__(self, name):
        self.name = name
        self.ok = False
        self.output = ""
        self.seconds = 0.0

    def run(self, cmd, **kwargs):
        start = time.monotonic()
        self.output = f"$ {shlex.join(str(c) for c in cmd)}\n"
        try:
            proc = run(cmd, **kwargs)
            self.output += proc.stdout
            self.ok = proc.returncode == 0
            if not self.ok:
                self.output += f"(exit status {proc.returncode})\n"
        except subprocess.TimeoutExpired as timeout:
            self.output += f"(still running after {timeout.timeout} s: stopped)\n"
        self.seconds = time.monotonic() - start
        return self

    def cases(self):
        """How many test cases the step's output says ran (GoogleTest or
        unittest), or None for a step that runs no tests."""
        found = re.findall(r"^\[==========\] (\d+) tests? from .* ran\.|^Ran (\d+) tests? in ", self.output, re.M)
        return sum(int(a or b) for a, b in found) if found else None

    def report(self, show_output):
        cases = self.cases()
        count = f", {cases} cases" if cases is not None else ""
        print(f"--- {self.name}: {'passed' if self.ok else 'FAILED'}{count} ({self.seconds:.1f} s)")
        if show_output or not self.ok:
            print(self.output.rstrip())
        sys.stdout.flush()


def imported_dlls(exe):
    out = run([f"{TRIPLET}-objdump", "-p", str(exe)], check=True).stdout
    return [line.split(":", 1)[1].strip() for line in out.splitlines() if "DLL Name:" in line]


def zlib_version(cross):
    """The version text of the zlib headers the cross build compiled against."""
    cache = (cross / "CMakeCache.txt").read_text(errors="replace")
    include = re.search(r"^ZLIB_INCLUDE_DIR:PATH=(.*)$", cache, re.M)
    header = Path(include.group(1)) / "zlib.h" if include else None
    if header is None or not header.exists():
        return None
    version = re.search(r'^#define ZLIB_VERSION "([^"]+)"', header.read_text(errors="replace"), re.M)
    return version.group(1) if version else None


def check_imports(exes):
    step = Step("imports only system DLLs")
    start = time.monotonic()
    lines, ok = [], True
    for exe in exes:
        dlls = imported_dlls(exe)
        foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS and not d.lower().startswith("api-ms-win-")]
        ok = ok and bool(dlls) and not foreign
        lines.append(f"{exe.name}: {', '.join(dlls) or 'no imports found'}"
                     + (f"  <- not a system DLL: {', '.join(foreign)}" if foreign else ""))
    step.ok, step.output, step.seconds = ok, "\n".join(lines) + "\n", time.monotonic() - start
    return step


def version_resource_strings(exe_bytes):
    """The StringFileInfo values of a PE file's version resource, read from
    its UTF-16 text (key, padding to 4 bytes, value), or {} when it has
    none."""
    found = {}
    if "VS_VERSION_INFO".encode("utf-16-le") not in exe_bytes:
        return found
    for key in ("FileVersion", "ProductVersion", "ProductName", "OriginalFilename"):
        at = exe_bytes.find((key + "\0").encode("utf-16-le"))
        if at < 0:
            continue
        at += 2 * (len(key) + 1)
        at += (-at) % 4  # the value starts on a 4-byte boundary of the block
        end = at
        while end + 1 < len(exe_bytes) and exe_bytes[end:end + 2] != b"\0\0":
            end += 2
        found[key] = exe_bytes[at:end].decode("utf-16-le", errors="replace")
    return found


def check_zip_package(cpack, cross, version, packages, source):
    """The Windows zip that CPack makes from the cross build: kestrup.exe,
    stripped and with a version resource, the README, the pages it links to
    (the source tree `source`'s doc/*.md, under doc/) and the licence, under
    one top-level directory. The exe is unpacked into packages/unpacked:
    the steps under Wine run the one that ships. Returns (step, exe)."""
    step = Step("windows zip package").run([cpack, "-G", "ZIP", "--config", str(cross / "CPackConfig.cmake"),
                                            "-B", str(packages)])
    if not step.ok:
        return step, None
    zips = sorted(packages.glob("kestrup-*-win64.zip"))
    if len(zips) != 1:
        step.ok = False
        step.output += f"expected one kestrup-*-win64.zip in {packages}, found {[z.name for z in zips]}\n"
        return step, None
    unpacked = packages / "unpacked"
    shutil.rmtree(unpacked, ignore_errors=True)
    with zipfile.ZipFile(zips[0]) as z:
        names = sorted(i.filename for i in z.infolist() if not i.is_dir())
        top = zips[0].stem
        pages = [f"doc/{p.name}" for p in (source / "doc").glob("*.md")]
        expected = sorted(f"{top}/{n}" for n in ("kestrup.exe", "README.md", "LICENSE", *pages))
        step.output += f"{zips[0].name}: {', '.join(names)}\n"
        if names != expected:
            step.ok = False
            step.output += f"expected {', '.join(expected)}\n"
            return step, None
        if z.testzip() is not None:
            step.ok = False
            step.output += "zipfile reports a damaged member\n"
            return step, None
        z.extractall(unpacked)
    exe = unpacked / top / "kestrup.exe"
    symbols = run([f"{TRIPLET}-objdump", "-t", str(exe)]).stdout
    if "no symbols" not in symbols:
        step.ok = False
        step.output += "kestrup.exe in the zip is not stripped (it has a symbol table)\n"
    sections = run([f"{TRIPLET}-objdump", "-h", str(exe)]).stdout
    if ".debug" in sections:
        step.ok = False
        step.output += "kestrup.exe in the zip has debug sections\n"
    resource = version_resource_strings(exe.read_bytes())
    want = {"FileVersion": version, "ProductVersion": version, "ProductName": "kestrup",
            "OriginalFilename": "kestrup.exe"}
    step.output += f"version resource: {resource}\n"
    if resource != want:
        step.ok = False
        step.output += f"expected the version resource {want}\n"
    return step, exe


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", type=Path, required=True)
    parser.add_argument("--build-dir", type=Path, required=True, help="the cross build and the Wine prefix go here")
    parser.add_argument("--linux-tool", type=Path, required=True, help="the Linux kestrup, for the comparison")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--version", required=True, help="the version the exe's resource must carry")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--verbose", action="store_true", help="show the output of passing steps too")
    args = parser.parse_args()
    started = time.monotonic()

    wine, wineserver = find_wine()
    missing = missing_prerequisites(wine)
    if missing:
        print("=" * 72)
        print("WINDOWS TIER NOT RUN: missing " + "; ".join(missing))
        print("install them with: bash scripts/install-test-deps.sh")
        if os.environ.get("CI") == "true":
            print("CI=true: the Windows tier is required, so this is a FAILURE")
            print("=" * 72)
            return 1
        print("reporting the test as SKIPPED")
        print("=" * 72)
        return SKIP

    source = args.source_dir.resolve()
    build = args.build_dir.resolve()
    cross = build / "cross"
    steps = []

    def finish():
        for step in steps:
            step.report(args.verbose)
        failed = sum(not s.ok for s in steps)
        print(f"windows tier: {len(steps) - failed} steps passed, {failed} failed, "
              f"{time.monotonic() - started:.1f} s in all")
        return 0 if failed == 0 else 1

    # The cross build is kept between runs; only what changed is rebuilt.
    configure = [args.cmake, "-S", source, "-B", cross, f"-DCMAKE_TOOLCHAIN_FILE={source}/cmake/mingw-w64.cmake",
                 "-DCMAKE_BUILD_TYPE=Release", "-DKESTRUP_WERROR=ON", "-DKESTRUP_BUILD_TESTS=ON"]
    steps.append(Step("cross-configure").run(configure))
    if not steps[-1].ok:
        return finish()
    steps.append(Step("cross-build").run([args.cmake, "--build", cross, "-j", str(args.jobs),
                                          "--target", "kestrup", "kestrup_unit_tests"]))
    if not steps[-1].ok:
        return finish()
    tool_exe = cross / "kestrup.exe"
    unit_exe = cross / "tests" / "windows" / "kestrup_unit_tests.exe"
    steps.append(check_imports([tool_exe, unit_exe]))
    step, shipped_exe = check_zip_package(args.cpack, cross, args.version, build / "packages", args.source_dir)
    steps.append(step)
    if shipped_exe is None:
        return finish()
    tool_exe = shipped_exe

    # A fresh prefix for every run, made once and shared by every step.
    prefix = build / "wineprefix"
    shutil.rmtree(prefix, ignore_errors=True)
    prefix.mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEARCH="win64",
               WINEDLLOVERRIDES="mscoree,mshtml=")  # no Mono or Gecko installer at prefix creation
    if os.path.basename(wine) == "wine64":
        env["WINELOADER"] = wine
    # A server that stays up between the programs, so that Wine's services
    # start once; it goes by itself 30 s after the last one, should this
    # script be stopped before it can end it. It leaves for the background
    # and must not hold on to our pipes.
    server = [wineserver, "-p30"]
    if subprocess.run(server, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        steps.append(Step("wine server").run(server, env=env, timeout=10))
        return finish()
    try:
        steps.append(Step("wine prefix").run([wine, "wineboot", "--init"], env=env, timeout=300))
        if not steps[-1].ok:
            return finish()

        tool_words = shlex.join([wine, str(tool_exe)])
        work = build / "work"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        suite = source / "tests" / "e2e" / "run_e2e.py"
        version = zlib_version(cross)
        zlib_args = ["--zlib-version", version] if version else []
        jobs = {
            "unit tests under wine": ([wine, str(unit_exe), "--gtest_brief=1"], {"cwd": work}),
            "windows checks": ([sys.executable, str(source / "tests" / "windows" / "test_windows_tool.py")],
                               {"cwd": work, "env": {**env, "KESTRUP_WINDOWS_TOOL": tool_words,
                                                    "KESTRUP_LINUX_TOOL": str(args.linux_tool.resolve())}}),
            "end-to-end suite under wine": ([sys.executable, str(suite), "--tool", tool_words, "--platform", "windows",
                                             "--work-dir", str(work), *zlib_args], {"cwd": work}),
        }
        # One after another: Wine programs started side by side on a loaded
        # two-core machine have come back with no output at all. A program
        # hanging under Wine is reported here, well before CTest's own timeout.
        for name, (cmd, extra) in jobs.items():
            step = Step(name).run(cmd, **{"env": env, "timeout": 300, **extra})
            if step.ok and not step.cases():
                step.ok = False
                step.output += "(no test case ran)\n"
            steps.append(step)
    finally:
        run([wineserver, "-k"], env=env)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
