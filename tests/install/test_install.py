#!/usr/bin/env python3
"""The installed kestrup, as a user gets it.

The build is installed into a temporary prefix; the example program
(examples/) is built against that prefix with find_package and with
pkg-config, run, and its archive is checked byte by byte and with the outside
readers (the end-to-end suite's checks). A second, shared build shows the
library's SONAME and exported symbols; the man page is linted; the Debian
package is built and its control data and contents listed and checked.

  test_install.py --build-dir B --source-dir S --work-dir W --version V \\
                  --zlib-version Z [unittest arguments, e.g. Install.test_headers]

The cases run one by one under CTest; the prefix install is the fixture the
others need (Install.test_installed_files makes it).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import run_e2e  # noqa: E402  (the archive checks of the end-to-end suite)

ARGS = None
RUN_TIMEOUT = 600

# Exactly what an install puts under the prefix (static library, the default).
INSTALLED = {
    "bin/kestrup",
    "include/kestrup/ioapi.h",
    "include/kestrup/iowin32.h",
    "include/kestrup/zip.h",
    "lib/libkestrup.a",
    "lib/cmake/kestrup/kestrupConfig.cmake",
    "lib/cmake/kestrup/kestrupConfigVersion.cmake",
    "lib/cmake/kestrup/kestrupTargets.cmake",
    "lib/cmake/kestrup/kestrupTargets-release.cmake",
    "lib/pkgconfig/kestrup.pc",
    "share/man/man1/kestrup.1",
    "share/doc/kestrup/README.md",
    "share/doc/kestrup/LICENSE",
}
HEADERS = ("ioapi.h", "iowin32.h", "zip.h")

# What examples/write_archive.cpp writes.
EXAMPLE_DATE = (2024, 5, 1, 12, 30, 0)
EXAMPLE_TEXT = b"Every line of this text repeats, so deflate shrinks it well.\n" * 200
EXAMPLE_ENTRIES = [
    run_e2e.Entry("hello.txt", b"Hello from kestrup.\n", b"stored as it is", 0, EXAMPLE_DATE),
    run_e2e.Entry("docs/repeated.txt", EXAMPLE_TEXT, b"deflated at level 9", 9, EXAMPLE_DATE),
]
EXAMPLE_COMMENT = b"written by the kestrup library example"

# The Windows names of our platform stand-in, which the library must not
# define at global scope: a program may have its own.
WINDOWS_NAMES = ("GetLastError", "SetLastError", "CreateFileA", "ReadFile", "WriteFile", "SetFilePointer",
                 "CloseHandle", "GetFileType", "MoveFileExA", "DeleteFileA", "FindFirstFileA", "_fsopen")
# The namespaces of our own code inside the library.
OWN_NAMESPACES = ("kestrup_platform::", "zip_internal::")


def run(cmd, **kwargs):
    """Runs cmd; its output (with standard error) is echoed for the CTest log."""
    print("$ " + " ".join(str(c) for c in cmd), flush=True)
    p = subprocess.run([str(c) for c in cmd], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT, **kwargs)
    out = p.stdout.decode(errors="replace")
    if out:
        print(out.rstrip(), flush=True)
    return p.returncode, out


def api_functions(include_dir):
    """The names of the functions the installed headers declare: the
    library's API."""
    names = set()
    for header in HEADERS:
        text = (include_dir / "kestrup" / header).read_text()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        text = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
        names |= {n for n in re.findall(r"\b([A-Za-z]\w*)\s*\((?!\s*\*)", text)
                  if n not in ("sizeof", "alignof", "decltype", "static_assert", "defined")}
    return names


def defined_symbols(nm_args, library):
    """(type letter, raw name, demangled name) of every defined external
    symbol that nm lists."""
    raw = subprocess.run(["nm", *nm_args, "--defined-only", library], check=True, capture_output=True, text=True)
    rows = [line.split() for line in raw.stdout.splitlines()]
    rows = [r for r in rows if len(r) == 3]
    demangled = subprocess.run(["c++filt"], input="\n".join(r[2] for r in rows), check=True,
                               capture_output=True, text=True).stdout.splitlines()
    return [(r[1], r[2], d) for r, d in zip(rows, demangled)]


def base_name(demangled):
    """zipClose for "zipClose(zip_archive*, char const*)", and for a C
    name with its version node, "zipClose@@KESTRUP_1"."""
    return demangled.split("(", 1)[0].split("@", 1)[0]


def work(*parts):
    return ARGS.work_dir.joinpath(*parts)


def prefix():
    return work("prefix")


class Install(run_e2e.ToolCase):
    """run_e2e.ToolCase gives each case a scratch directory and the checks
    of a kept archive."""

    def ok(self, cmd, **kwargs):
        rc, out = run(cmd, **kwargs)
        self.assertEqual(rc, 0, f"{cmd[0]} failed:\n{out}")
        return out

    def check_example_archive(self, program, name):
        archive = Path(self.dir) / name
        out = self.ok([program, archive])
        self.assertEqual(out, f"wrote {archive}\n")
        self.check_layout(archive.read_bytes(), EXAMPLE_ENTRIES, EXAMPLE_COMMENT)
        self.check_with_readers(str(archive), EXAMPLE_ENTRIES, EXAMPLE_COMMENT)

    def build_example_with_cmake(self, install_prefix, build):
        shutil.rmtree(build, ignore_errors=True)
        self.ok([ARGS.cmake, "-S", ARGS.source_dir / "examples", "-B", build,
                 f"-DCMAKE_PREFIX_PATH={install_prefix}", "-DCMAKE_BUILD_TYPE=Release"])
        self.ok([ARGS.cmake, "--build", build])
        return build / "write_archive"

    # The fixture: the prefix install -----------------------------------

    def test_installed_files(self):
        shutil.rmtree(prefix(), ignore_errors=True)
        self.ok([ARGS.cmake, "--install", ARGS.build_dir, "--prefix", prefix()])
        found = {str(p.relative_to(prefix())) for p in prefix().rglob("*") if not p.is_dir()}
        self.assertEqual(found, INSTALLED, "installed files")

    # Uses of the fixture -------------------------------------------------

    def test_headers_stand_alone(self):
        """Each installed header compiles on its own, from the prefix alone,
        and none brings in the Windows types of the platform stand-in."""
        include = prefix() / "include"
        for header in HEADERS:
            with self.subTest(header=header):
                source = Path(self.dir) / "alone.cpp"
                # Twice: the include guard holds.
                source.write_text(f"#include <kestrup/{header}>\n#include <kestrup/{header}>\n"
                                  "int main() { return 0; }\n")
                self.ok([ARGS.cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-pedantic", "-fsyntax-only",
                         "-I" + str(include), source])
        # Names that <windows.h> or our stand-in would declare stay free.
        source = Path(self.dir) / "names.cpp"
        source.write_text("#include <kestrup/zip.h>\n#include <kestrup/iowin32.h>\n"
                          "int HANDLE, DWORD, BOOL, TRUE, FALSE, _fsopen, CreateFileA, MAX_PATH;\n"
                          "int main() { filefunc_table t; fill_win32_filefunc(&t); return t.open ? 0 : 1; }\n")
        self.ok([ARGS.cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-I" + str(include), source])

    def test_static_library_symbols(self):
        """The static library defines at global scope only the API: every
        other external symbol is in a namespace of ours, or a weak copy of a
        C++ standard library template (one copy kept by the linker, so it
        never clashes)."""
        api = api_functions(prefix() / "include")
        self.assertIn("zipOpen2", api)
        self.assertIn("fill_win32_filefunc", api)
        symbols = defined_symbols(["-g"], prefix() / "lib" / "libkestrup.a")
        defined_api, foreign = set(), []
        for kind, raw, name in symbols:
            if base_name(name) in api:
                defined_api.add(base_name(name))
            elif name.startswith(OWN_NAMESPACES):
                pass
            elif kind in "WVu" and (name.startswith("std::") or raw == "DW.ref.__gxx_personality_v0"):
                pass
            else:
                foreign.append(f"{kind} {name}")
        self.assertEqual(foreign, [], "global symbols of libkestrup.a beyond the API")
        self.assertEqual(defined_api, api, "API functions defined in libkestrup.a")
        for kind, raw, name in symbols:
            self.assertNotIn(base_name(name), WINDOWS_NAMES, f"{kind} {raw}")

    def test_program_with_windows_names(self):
        """A program with functions of the Windows names (the signatures of
        our stand-in's) links the static library and writes through the
        Win32 table."""
        source = Path(self.dir) / "own_names.cpp"
        source.write_text(OWN_WINDOWS_NAMES_PROGRAM)
        program = Path(self.dir) / "own_names"
        self.ok([ARGS.cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", source, "-o", program,
                 "-I" + str(prefix() / "include"), prefix() / "lib" / "libkestrup.a", "-lz"])
        archive = Path(self.dir) / "own.zip"
        self.assertEqual(self.ok([program, archive]), "own GetLastError 7\n")
        self.check_with_readers(str(archive), [run_e2e.Entry("a.txt", b"abc", b"", 0, EXAMPLE_DATE)], b"")

    def test_example_with_find_package(self):
        program = self.build_example_with_cmake(prefix(), work("example-cmake"))
        self.check_example_archive(program, "cmake.zip")

    def test_example_with_pkg_config(self):
        env = {**os.environ, "PKG_CONFIG_PATH": str(prefix() / "lib" / "pkgconfig")}
        flags = self.ok(["pkg-config", "--cflags", "--libs", "kestrup"], env=env).split()
        # The library is static: zlib comes along on every link.
        self.assertEqual([f for f in flags if f.startswith("-l")], ["-lkestrup", "-lz"])
        self.assertEqual([os.path.normpath(f[2:]) for f in flags if f.startswith("-L")], [str(prefix() / "lib")])
        program = work("example-pkg-config", "write_archive")
        program.parent.mkdir(parents=True, exist_ok=True)
        self.ok([ARGS.cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-O2",
                 ARGS.source_dir / "examples" / "write_archive.cpp", "-o", program, *flags])
        self.check_example_archive(program, "pkg-config.zip")

    def test_one_version(self):
        """project(VERSION) reaches the banner, pkg-config, the CMake
        package version file and the man page, written the same way."""
        banner = self.ok([prefix() / "bin" / "kestrup"]).splitlines()[0]
        self.assertEqual(banner, f"kestrup {ARGS.version}, using Zlib version {ARGS.zlib_version} by Quenmark")
        env = {**os.environ, "PKG_CONFIG_PATH": str(prefix() / "lib" / "pkgconfig")}
        self.assertEqual(self.ok(["pkg-config", "--modversion", "kestrup"], env=env).strip(), ARGS.version)
        version_file = (prefix() / "lib" / "cmake" / "kestrup" / "kestrupConfigVersion.cmake").read_text()
        self.assertIn(f'set(PACKAGE_VERSION "{ARGS.version}")', version_file)
        man = (prefix() / "share" / "man" / "man1" / "kestrup.1").read_text()
        self.assertRegex(man, rf'(?m)^\.TH KESTRUP 1 \S+ "kestrup {re.escape(ARGS.version)}"')

    def test_man_page_lint(self):
        page = prefix() / "share" / "man" / "man1" / "kestrup.1"
        out = self.ok(["groff", "-ww", "-z", "-man", page])
        self.assertEqual(out, "", "groff warnings")
        out = self.ok(["mandoc", "-Tlint", "-W", "all", page])
        self.assertEqual(out, "", "mandoc -Tlint")

    # Cases of their own ------------------------------------------------------

    def test_shared_library(self):
        """BUILD_SHARED_LIBS: libkestrup.so.<version> with SONAME
        libkestrup.so.<major>, exporting only the operations of the public
        headers, and the example built and run against it.

        Configured as a packager would, with no build type and no test
        option, and GoogleTest hidden: a Release build with the tests off."""
        build, shared_prefix = work("shared-build"), work("shared-prefix")
        shutil.rmtree(shared_prefix, ignore_errors=True)
        shutil.rmtree(build, ignore_errors=True)
        out = self.ok([ARGS.cmake, "-S", ARGS.source_dir, "-B", build, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                       "-DBUILD_SHARED_LIBS=ON", "-DKESTRUP_WERROR=ON"])
        self.assertIn("-- kestrup: tests off (no GoogleTest; bash scripts/install-test-deps.sh installs it)\n", out)
        cache = (build / "CMakeCache.txt").read_text()
        self.assertIn("\nCMAKE_BUILD_TYPE:STRING=Release\n", cache)
        self.ok([ARGS.cmake, "--build", build, "-j", str(os.cpu_count() or 2)])
        self.assertFalse((build / "CTestTestfile.cmake").exists(), "tests configured without GoogleTest")
        self.assertTrue((build / "kestrup").exists())
        self.ok([ARGS.cmake, "--install", build, "--prefix", shared_prefix])
        lib = shared_prefix / "lib"
        major = ARGS.version.split(".")[0]
        self.assertEqual(os.readlink(lib / "libkestrup.so"), f"libkestrup.so.{major}")
        self.assertEqual(os.readlink(lib / f"libkestrup.so.{major}"), f"libkestrup.so.{ARGS.version}")
        self.assertFalse((lib / "libkestrup.a").exists())
        dynamic = self.ok(["readelf", "-d", lib / f"libkestrup.so.{ARGS.version}"])
        self.assertIn(f"Library soname: [libkestrup.so.{major}]", dynamic)
        self.assertRegex(dynamic, r"Shared library: \[libz\.so\.1\]")

        # The dynamic symbol table holds the API and nothing else (beside
        # the version node, type A).
        api = api_functions(shared_prefix / "include")
        symbols = defined_symbols(["-D"], lib / f"libkestrup.so.{ARGS.version}")
        exported = {base_name(name) for kind, raw, name in symbols if kind != "A"}
        self.assertEqual(exported, api, "dynamic symbols of the shared library")

        program = self.build_example_with_cmake(shared_prefix, work("example-shared"))
        self.assertRegex(self.ok(["ldd", program]), rf"libkestrup\.so\.{major} => {re.escape(str(lib))}/")
        self.check_example_archive(program, "shared.zip")

    def test_debian_package(self):
        """cpack -G DEB from the test build: control data and contents."""
        packages = work("deb")
        shutil.rmtree(packages, ignore_errors=True)
        self.ok([ARGS.cpack, "-G", "DEB", "--config", ARGS.build_dir / "CPackConfig.cmake", "-B", packages])
        debs = sorted(packages.glob("*.deb"))
        self.assertEqual(len(debs), 1, f"packages: {debs}")
        deb = debs[0]
        self.assertEqual(deb.name, f"kestrup_{ARGS.version}_amd64.deb")
        info = self.ok(["dpkg-deb", "--info", deb])
        fields = dict(re.findall(r"(?m)^ (\w[\w-]*): (.*)$", info))
        self.assertEqual((fields.get("Package"), fields.get("Version"), fields.get("Architecture")),
                         ("kestrup", ARGS.version, "amd64"))
        self.assertRegex(fields.get("Depends", ""), r"libc6 \(>= [\d.]+\)")
        self.assertRegex(fields.get("Depends", ""), r"zlib1g \(>= ")
        contents = self.ok(["dpkg-deb", "--contents", deb])
        files = {line.split()[-1].removeprefix("./") for line in contents.splitlines() if not line.startswith("d")}
        expected = {"usr/" + f for f in INSTALLED}
        self.assertEqual(files, expected, "package contents")
        # What `man kestrup` and the shell will find after dpkg -i.
        mode = {line.split()[-1]: line.split()[0] for line in contents.splitlines()}
        self.assertEqual(mode.get("./usr/bin/kestrup"), "-rwxr-xr-x")


# Its own GetLastError, CreateFileA, ReadFile, WriteFile and _fsopen, with
# the signatures our stand-in once had at global scope, beside the Win32
# table; it writes one stored entry.
OWN_WINDOWS_NAMES_PROGRAM = r"""
#include <kestrup/iowin32.h>
#include <kestrup/zip.h>

#include <cstdio>

static unsigned last_error = 7;
unsigned GetLastError() { return last_error; }
void SetLastError(unsigned code) { last_error = code; }
void* CreateFileA(const char*, unsigned, unsigned, void*, unsigned, unsigned, void*) { return nullptr; }
int ReadFile(void*, void*, unsigned, unsigned*, void*) { return 0; }
int WriteFile(void*, const void*, unsigned, unsigned*, void*) { return 0; }
int CloseHandle(void*) { return 0; }
std::FILE* _fsopen(const char*, const char*, int) { return nullptr; }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    filefunc_table table;
    fill_win32_filefunc(&table);
    zip_archive* archive = zipOpen2(argv[1], 0, nullptr, &table);
    if (archive == nullptr) return 1;
    zip_entry_info info{};
    info.date = zip_date{0, 30, 12, 1, 4, 2024};
    int result = zipOpenNewFileInZip(archive, "a.txt", &info, nullptr, 0, nullptr, 0, nullptr, 0, 0);
    if (result == 0) result = zipWriteInFileInZip(archive, "abc", 3);
    if (result == 0) result = zipCloseFileInZip(archive);
    const int closed = zipClose(archive, nullptr);
    if (result != 0 || closed != 0) return 1;
    std::printf("own GetLastError %u\n", GetLastError());
    return 0;
}
"""


def main():
    global ARGS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", type=Path, required=True)
    ap.add_argument("--source-dir", type=Path, required=True)
    ap.add_argument("--work-dir", type=Path, required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--zlib-version", required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--cpack", default="cpack")
    ap.add_argument("--cxx", default="c++")
    ARGS, rest = ap.parse_known_args()
    ARGS.work_dir = ARGS.work_dir.resolve()
    ARGS.work_dir.mkdir(parents=True, exist_ok=True)
    run_e2e.WORK_DIR = str(ARGS.work_dir)
    missing = [t for t in ("pkg-config", "groff", "mandoc", "dpkg-deb", "readelf", "nm", "c++filt", *run_e2e.READERS)
               if shutil.which(t) is None]
    if missing:
        print(f"missing: {' '.join(missing)} (scripts/install-test-deps.sh installs them)")
        return 1
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
