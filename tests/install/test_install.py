#!/usr/bin/env python3
"""The installed kestrup, as a user gets it.

The test build is installed into a temporary prefix: its files, the headers
alone, the symbols of the static and the shared library, and the examples
(examples/, C++ and C99) built against the static and the shared library,
with find_package and with pkg-config, run, and their archives checked byte
by byte and with the outside readers (the end-to-end suite's checks). A
second build, configured as a packager does for /usr, makes the three Debian
packages, whose control data and contents are checked and which lintian
judges.

  test_install.py --build-dir B --source-dir S --work-dir W --version V \\
                  --zlib-version Z [unittest arguments, e.g. Install.test_headers]

The cases run one by one under CTest; the prefix install
(Install.test_installed_files) and the packages (Install.test_deb_build)
are the fixtures the others need.
"""
import argparse
import json
import gzip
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

# The shared library's ABI number, its file and its SONAME.
SOVERSION = "2"
SHARED_FILE = f"libkestrup.so.{SOVERSION}.0.0"
SONAME = f"libkestrup.so.{SOVERSION}"

# Exactly what an install puts under the prefix, with the pages of doc_pages().
INSTALLED = {
    "bin/kestrup",
    "include/kestrup/ioapi.h",
    "include/kestrup/iowin32.h",
    "include/kestrup/zip.h",
    "lib/libkestrup.a",
    "lib/libkestrup.so",
    f"lib/{SONAME}",
    f"lib/{SHARED_FILE}",
    "lib/cmake/kestrup/kestrupConfig.cmake",
    "lib/cmake/kestrup/kestrupConfigVersion.cmake",
    "lib/cmake/kestrup/kestrupTargets.cmake",
    "lib/cmake/kestrup/kestrupTargets-release.cmake",
    "lib/pkgconfig/kestrup.pc",
    "lib/pkgconfig/kestrup-static.pc",
    "share/man/man1/kestrup.1.gz",
    "share/doc/kestrup/README.md",
    "share/doc/kestrup/LICENSE",
}
HEADERS = ("ioapi.h", "iowin32.h", "zip.h")


def doc_pages(docdir):
    """The pages README links to (the source tree's doc/*.md), as installed
    under `docdir`: each one must be there, so that README's links hold."""
    return {f"{docdir}/doc/{p.name}" for p in (ARGS.source_dir / "doc").glob("*.md")}


def packaged_docs(docdir):
    """{installed path: source file} of README and its pages in the kestrup
    package: as Debian wants documentation, each over 4 KiB gzip-compressed
    (name.gz), the others as they are."""
    sources = [ARGS.source_dir / "README.md", *(ARGS.source_dir / "doc").glob("*.md")]
    found = {}
    for source in sources:
        path = f"{docdir}/{source.relative_to(ARGS.source_dir)}"
        found[path + ".gz" if source.stat().st_size > 4096 else path] = source
    return found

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
OWN_NAMESPACES = ("kestrup_platform::", "zip_internal::", "io_internal::")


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
        text = re.sub(r"\\\n", " ", text)  # a macro's continued lines are one line
        text = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
        names |= {n for n in re.findall(r"\b([A-Za-z]\w*)\s*\((?!\s*\*)", text)
                  if n not in ("sizeof", "alignof", "decltype", "static_assert", "defined")}
    return names


def defined_symbols(nm_args, library):
    """(type letter, raw name, demangled name) of every defined external
    symbol that nm lists, without a version (zipOpen2@@KESTRUP_2)."""
    raw = subprocess.run(["nm", *nm_args, "--defined-only", library], check=True, capture_output=True, text=True)
    rows = [line.split() for line in raw.stdout.splitlines()]
    rows = [[r[0], r[1], r[2].split("@", 1)[0]] for r in rows if len(r) == 3]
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


# The example programs: (target name, source file). Each writes
# EXAMPLE_ENTRIES and EXAMPLE_COMMENT and prints "wrote <archive>".
EXAMPLES = (("write_archive", "write_archive.cpp"), ("write_archive_c", "write_archive.c"))


def deb_build():
    return work("deb-build")


def debs():
    """The three packages of the deb-build fixture: {package name: path}."""
    return {p.name.split("_", 1)[0]: p for p in (deb_build() / "packages").glob("*.deb")}


class Install(run_e2e.ToolCase):
    """run_e2e.ToolCase gives each case a scratch directory and the checks
    of a kept archive."""

    def ok(self, cmd, **kwargs):
        rc, out = run(cmd, **kwargs)
        self.assertEqual(rc, 0, f"{cmd[0]} failed:\n{out}")
        return out

    def check_example_archive(self, program, name, env=None):
        archive = Path(self.dir) / name
        out = self.ok([program, archive], env=env)
        self.assertEqual(out, f"wrote {archive}\n")
        self.check_layout(archive.read_bytes(), EXAMPLE_ENTRIES, EXAMPLE_COMMENT)
        self.check_with_readers(str(archive), EXAMPLE_ENTRIES, EXAMPLE_COMMENT)

    def check_linkage(self, program, form):
        """A shared-library program loads libkestrup.so.2 from the prefix; a
        static one loads no libkestrup at all."""
        loaded = self.ok(["ldd", program], env=self.run_env())
        if form == "shared":
            self.assertRegex(loaded, rf"{re.escape(SONAME)} => {re.escape(str(prefix() / 'lib'))}/")
        else:
            self.assertNotIn("libkestrup", loaded)

    def run_env(self):
        """Where a program linked by pkg-config (no run path) finds the
        shared library."""
        return {**os.environ, "LD_LIBRARY_PATH": str(prefix() / "lib")}

    def pkg_config(self, *args):
        env = {**os.environ, "PKG_CONFIG_PATH": str(prefix() / "lib" / "pkgconfig")}
        return self.ok(["pkg-config", *args], env=env).split()

    def compile_with_pkg_config(self, source, program, form):
        """Compiles a C99 or C++17 source with the flags of kestrup.pc
        (shared) or kestrup-static.pc (static)."""
        module = "kestrup" if form == "shared" else "kestrup-static"
        flags = self.pkg_config("--cflags", "--libs", module)
        program.parent.mkdir(parents=True, exist_ok=True)
        if source.suffix == ".c":
            compiler = [ARGS.cc, "-std=c99", "-pedantic"]
        else:
            compiler = [ARGS.cxx, "-std=c++17"]
        self.ok([*compiler, "-Wall", "-Wextra", "-Werror", "-O2", source, "-o", program, *flags])
        return program

    def build_with_cmake(self, source_dir, build, form, install_prefix=None):
        """Configures and builds a project that uses find_package(kestrup):
        kestrup::zip is the shared library, the static one with
        KESTRUP_USE_STATIC_LIBS."""
        shutil.rmtree(build, ignore_errors=True)
        self.ok([ARGS.cmake, "-S", source_dir, "-B", build, f"-DCMAKE_PREFIX_PATH={install_prefix or prefix()}",
                 "-DCMAKE_BUILD_TYPE=Release", f"-DKESTRUP_USE_STATIC_LIBS={'ON' if form == 'static' else 'OFF'}"])
        self.ok([ARGS.cmake, "--build", build])
        return build

    # The fixture: the prefix install -----------------------------------

    def test_installed_files(self):
        shutil.rmtree(prefix(), ignore_errors=True)
        self.ok([ARGS.cmake, "--install", ARGS.build_dir, "--prefix", prefix()])
        found = {str(p.relative_to(prefix())) for p in prefix().rglob("*") if not p.is_dir()}
        self.assertEqual(found, INSTALLED | doc_pages("share/doc/kestrup"), "installed files")

    # Uses of the fixture -------------------------------------------------

    def test_headers_stand_alone(self):
        """Each installed header compiles on its own, from the prefix alone,
        and none brings in the Windows types of the platform stand-in."""
        include = prefix() / "include"
        for header in HEADERS:
            for compiler, standard, suffix in ((ARGS.cc, "c99", "c"), (ARGS.cxx, "c++11", "cpp"),
                                               (ARGS.cxx, "c++20", "cpp")):
                with self.subTest(header=header, standard=standard):
                    source = Path(self.dir) / f"alone.{suffix}"
                    # Twice: the include guard holds.
                    source.write_text(f"#include <kestrup/{header}>\n#include <kestrup/{header}>\n"
                                      "int main(void) { return 0; }\n")
                    self.ok([compiler, f"-std={standard}", "-Wall", "-Wextra", "-Werror", "-pedantic",
                             "-fsyntax-only", "-I" + str(include), source])
        # Names that <windows.h> or our stand-in would declare stay free.
        source = Path(self.dir) / "names.cpp"
        source.write_text("#include <kestrup/zip.h>\n#include <kestrup/iowin32.h>\n"
                          "int HANDLE, DWORD, BOOL, TRUE, FALSE, _fsopen, CreateFileA, MAX_PATH;\n"
                          "int main() { filefunc_table t; fill_win32_filefunc(&t); return t.open ? 0 : 1; }\n")
        self.ok([ARGS.cxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", "-I" + str(include), source])

    def test_static_library_symbols(self):
        """The static library defines at global scope only the API, by its C
        names: every other external symbol is in a namespace of ours, or a
        weak copy of a C++ standard library template (one copy kept by the
        linker, so it never clashes)."""
        api = api_functions(prefix() / "include")
        self.assertIn("zipOpen2", api)
        self.assertIn("fill_win32_filefunc", api)
        symbols = defined_symbols(["-g"], prefix() / "lib" / "libkestrup.a")
        defined_api, foreign = set(), []
        for kind, raw, name in symbols:
            if base_name(name) in api:
                self.assertEqual(raw, base_name(name), "an API function without C linkage")
                defined_api.add(base_name(name))
            elif name.startswith(OWN_NAMESPACES):
                pass
            elif kind in "WVu" and name.startswith("std::"):
                pass
            else:
                foreign.append(f"{kind} {name}")
        self.assertEqual(foreign, [], "global symbols of libkestrup.a beyond the API")
        self.assertEqual(defined_api, api, "API functions defined in libkestrup.a")
        for kind, raw, name in symbols:
            self.assertNotIn(base_name(name), WINDOWS_NAMES, f"{kind} {raw}")

    def test_shared_library(self):
        """libkestrup.so.2.0.0 with SONAME libkestrup.so.2, the links a
        package needs, zlib as a dependency, and a dynamic symbol table that
        holds the API and nothing else (beside the version node, type A)."""
        lib = prefix() / "lib"
        self.assertEqual(os.readlink(lib / "libkestrup.so"), SONAME)
        self.assertEqual(os.readlink(lib / SONAME), SHARED_FILE)
        dynamic = self.ok(["readelf", "-d", lib / SHARED_FILE])
        self.assertIn(f"Library soname: [{SONAME}]", dynamic)
        self.assertRegex(dynamic, r"Shared library: \[libz\.so\.1\]")
        # Nothing of the C++ runtime, which the package does not depend on.
        self.assertNotRegex(dynamic, r"Shared library: \[lib(stdc\+\+|gcc_s)\.")
        api = api_functions(prefix() / "include")
        symbols = defined_symbols(["-D"], lib / SHARED_FILE)
        exported = {raw for kind, raw, name in symbols if kind != "A"}
        self.assertEqual(exported, api, "dynamic symbols of the shared library (C names)")
        self.assertEqual({raw for kind, raw, name in symbols if kind == "A"}, {f"KESTRUP_{SOVERSION}"})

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

    def check_examples(self, way, form):
        """Every example, built against the installed static or shared
        library with CMake or pkg-config, run, its archive checked."""
        build = work(f"examples-{way}-{form}")
        if way == "cmake":
            self.build_with_cmake(ARGS.source_dir / "examples", build, form)
            # The link lines CMake made from the package: zlib comes along.
            for link in build.rglob("link.txt"):
                text = link.read_text()
                self.assertIn("libkestrup.so" if form == "shared" else "libkestrup.a", text)
                self.assertRegex(text, r"libz\.(so|a)\b|-lz\b")
        for name, source in EXAMPLES:
            with self.subTest(example=name):
                if way == "cmake":
                    program = build / name
                else:
                    program = self.compile_with_pkg_config(ARGS.source_dir / "examples" / source, build / name, form)
                self.check_linkage(program, form)
                self.check_example_archive(program, f"{name}-{way}-{form}.zip", env=self.run_env())

    def test_examples_cmake_shared(self):
        self.check_examples("cmake", "shared")

    def test_examples_cmake_static(self):
        self.check_examples("cmake", "static")

    def test_examples_pkg_config_shared(self):
        # zlib comes along on the shared link too, for programs that call it.
        self.assertEqual([f for f in self.pkg_config("--libs", "kestrup") if f.startswith("-l")], ["-lkestrup", "-lz"])
        self.check_examples("pkg_config", "shared")

    def test_examples_pkg_config_static(self):
        libs = self.pkg_config("--libs", "kestrup-static")
        self.assertEqual([os.path.normpath(f) for f in libs if not f.startswith("-l")],
                         [str(prefix() / "lib" / "libkestrup.a")])
        self.assertEqual([f for f in libs if f.startswith("-l")], ["-lz"], "nothing of the C++ runtime")
        self.check_examples("pkg_config", "static")

    def test_program_calling_zlib(self):
        """A program that deflates and checksums with zlib itself (a raw
        entry) links with each library's flags alone: with the shared
        library, a zlib left off the link line fails with "DSO missing from
        command line"."""
        source = Path(self.dir) / "raw_entry.cpp"
        source.write_text(RAW_ENTRY_PROGRAM)
        (Path(self.dir) / "CMakeLists.txt").write_text(RAW_ENTRY_CMAKE)
        entry = [run_e2e.Entry("raw.txt", RAW_ENTRY_TEXT, b"", 9, EXAMPLE_DATE)]
        for form in ("shared", "static"):
            for way in ("cmake", "pkg_config"):
                with self.subTest(form=form, way=way):
                    if way == "cmake":
                        program = self.build_with_cmake(Path(self.dir), work(f"raw-{form}"), form) / "raw_entry"
                    else:
                        program = self.compile_with_pkg_config(source, work(f"raw-{form}-pc", "raw_entry"), form)
                    self.check_linkage(program, form)
                    archive = Path(self.dir) / f"raw-{form}-{way}.zip"
                    self.ok([program, archive], env=self.run_env())
                    self.check_with_readers(str(archive), entry, b"")

    def test_c_project_with_the_static_library(self):
        """A C-only CMake project links kestrup::zip as the static library
        (KESTRUP_USE_STATIC_LIBS): the library leaves nothing of the C++
        runtime undefined, the program links with the C compiler alone and
        writes the example's archive."""
        undefined = self.ok(["nm", "-u", prefix() / "lib" / "libkestrup.a"]).split()
        self.assertEqual([name for name in undefined if CXX_RUNTIME_SYMBOL.match(name)], [],
                         "C++ runtime symbols libkestrup.a needs")
        source_dir = Path(self.dir) / "c_only"
        source_dir.mkdir()
        (source_dir / "CMakeLists.txt").write_text(C_ONLY_CMAKE)
        shutil.copy(ARGS.source_dir / "examples" / "write_archive.c", source_dir)
        build = self.build_with_cmake(source_dir, work("c-only-static"), "static")
        link = (build / "CMakeFiles" / "write_archive_c.dir" / "link.txt").read_text()
        self.assertIn("libkestrup.a", link)
        self.assertNotIn("stdc++", link)
        program = build / "write_archive_c"
        self.check_linkage(program, "static")
        self.check_example_archive(program, "c-only-static.zip")

    def test_one_version(self):
        """project(VERSION) reaches the banner, pkg-config, the CMake
        package version file and the man page, written the same way."""
        banner = self.ok([prefix() / "bin" / "kestrup"]).splitlines()[0]
        self.assertEqual(banner, f"kestrup {ARGS.version}, using Zlib version {ARGS.zlib_version} by Quenmark")
        for module in ("kestrup", "kestrup-static"):
            self.assertEqual(self.pkg_config("--modversion", module), [ARGS.version])
        version_file = (prefix() / "lib" / "cmake" / "kestrup" / "kestrupConfigVersion.cmake").read_text()
        self.assertIn(f'set(PACKAGE_VERSION "{ARGS.version}")', version_file)
        man = gzip.decompress((prefix() / "share" / "man" / "man1" / "kestrup.1.gz").read_bytes()).decode()
        self.assertRegex(man, rf'(?m)^\.TH KESTRUP 1 \S+ "kestrup {re.escape(ARGS.version)}"')

    def test_man_page_lint(self):
        page = Path(self.dir) / "kestrup.1"
        page.write_bytes(gzip.decompress((prefix() / "share" / "man" / "man1" / "kestrup.1.gz").read_bytes()))
        out = self.ok(["groff", "-ww", "-z", "-man", page])
        self.assertEqual(out, "", "groff warnings")
        out = self.ok(["mandoc", "-Tlint", "-W", "all", page])
        self.assertEqual(out, "", "mandoc -Tlint")

    # The second fixture: the Debian packages ----------------------------------

    def test_deb_build(self):
        """Configured as a packager would, for /usr, with no build type and
        no test option, the libdeflate engine required, and GoogleTest
        hidden: a Release build with the tests off; CPack makes the three
        packages from it."""
        build = deb_build()
        shutil.rmtree(build, ignore_errors=True)
        out = self.ok([ARGS.cmake, "-S", ARGS.source_dir, "-B", build, "-DCMAKE_INSTALL_PREFIX=/usr",
                       "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DKESTRUP_WERROR=ON", "-DKESTRUP_LIBDEFLATE=ON"])
        self.assertIn("-- kestrup: tests off (no GoogleTest; bash scripts/install-test-deps.sh installs it)\n", out)
        cache = (build / "CMakeCache.txt").read_text()
        self.assertIn("\nCMAKE_BUILD_TYPE:STRING=Release\n", cache)
        self.assertIn("\nKESTRUP_DEB_BUILDFLAGS:BOOL=ON\n", cache, "a /usr build takes Debian's build flags")
        self.ok([ARGS.cmake, "--build", build, "-j", str(os.cpu_count() or 2)])
        # Every source compiled with Debian's hardening flags (those of
        # dpkg-buildflags with every hardening feature), -O2 and -g aside.
        env = {**os.environ, "DEB_BUILD_MAINT_OPTIONS": "hardening=+all"}
        wanted = set()
        for kind in ("CPPFLAGS", "CXXFLAGS"):
            wanted |= set(self.ok(["dpkg-buildflags", "--get", kind], env=env).split()) - {"-O2", "-g"}
        wanted = {f for f in wanted if not f.startswith("-ffile-prefix-map=")}
        self.assertTrue({"-D_FORTIFY_SOURCE=2", "-fstack-protector-strong"} <= wanted, wanted)
        commands = json.loads((build / "compile_commands.json").read_text())
        self.assertTrue(commands)
        for c in commands:
            self.assertLessEqual(wanted, set(c["command"].split()), c["file"])
        self.assertFalse((build / "CTestTestfile.cmake").exists(), "tests configured without GoogleTest")
        self.ok([ARGS.cpack, "--config", build / "CPackConfig.cmake", "-B", build / "packages"])
        self.assertEqual(sorted(p.name for p in (build / "packages").glob("*.deb")),
                         sorted(f"{name}_{ARGS.version}-1_amd64.deb" for name in PACKAGES))

    def test_debian_packages(self):
        """Each package's control fields and exact contents; binaries
        stripped, with read-only relocations bound at once, and the static
        library without debug sections; the man page, changelogs and every
        document over 4 KiB compressed; the copyright file machine-readable;
        the library's symbols file."""
        multiarch = self.ok(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).strip()
        for name, deb in sorted(debs().items()):
            with self.subTest(package=name):
                fields = dict(re.findall(r"(?m)^(\w[\w-]*): (.*)$", self.ok(["dpkg-deb", "--field", deb])))
                self.assertEqual((fields.get("Package"), fields.get("Version"), fields.get("Architecture")),
                                 (name, f"{ARGS.version}-1", "amd64"))
                self.assertEqual(fields.get("Section"), PACKAGES[name]["section"])
                self.assertEqual(fields.get("Multi-Arch"), PACKAGES[name]["multi-arch"], "Multi-Arch")
                depends = [d.strip() for d in fields.get("Depends", "").split(",")]
                for wanted in PACKAGES[name]["depends"]:
                    self.assertTrue(any(re.fullmatch(wanted.replace("VERSION", re.escape(ARGS.version)), d)
                                        for d in depends), f"Depends {depends}: {wanted}")
                self.assertEqual(len(depends), len(PACKAGES[name]["depends"]), f"Depends {depends}")
                for absent in ("Recommends", "Suggests", "Pre-Depends"):
                    self.assertNotIn(absent, fields)

                listing = self.ok(["dpkg-deb", "--contents", deb]).splitlines()
                files = {line.split()[5].removeprefix("./"): line.split()[0] for line in listing
                         if not line.startswith("d")}
                expected = {f.replace("MULTIARCH", multiarch) for f in PACKAGES[name]["files"]}
                expected |= {f"usr/share/doc/{name}/copyright", f"usr/share/doc/{name}/changelog.Debian.gz"}
                docs = packaged_docs("usr/share/doc/kestrup") if name == "kestrup" else {}
                expected |= set(docs)
                self.assertEqual(set(files), expected, "package contents")

                unpacked = work("deb-unpacked", name)
                shutil.rmtree(unpacked, ignore_errors=True)
                unpacked.mkdir(parents=True)
                self.ok(["dpkg-deb", "--extract", deb, unpacked])
                doc = unpacked / "usr" / "share" / "doc" / name
                copyright_text = (doc / "copyright").read_text()
                self.assertTrue(copyright_text.startswith(
                    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
                self.assertIn("\nFiles: *\n", copyright_text)
                self.assertIn("\nLicense: Zlib\n This software is provided 'as-is'", copyright_text)
                changelog = gzip.decompress((doc / "changelog.Debian.gz").read_bytes()).decode()
                self.assertTrue(changelog.startswith(f"kestrup ({ARGS.version}-1) "), changelog)
                for path, source in docs.items():
                    data = (unpacked / path).read_bytes()
                    if path.endswith(".gz"):
                        # gzip -9n: no file name, no time stamp, best compression.
                        self.assertEqual((data[3], data[4:8], data[8]), (0, bytes(4), 2), f"{path}: gzip -9n")
                        data = gzip.decompress(data)
                    self.assertEqual(data, source.read_bytes(), path)
                for path in (unpacked / "usr" / "share" / "doc").rglob("*"):
                    if path.is_file() and path.name != "copyright" and path.suffix != ".gz":
                        self.assertLessEqual(path.stat().st_size, 4096, f"{path} is left uncompressed")
                for path in unpacked.rglob("*"):
                    if not path.is_file() or path.is_symlink():
                        continue
                    magic = path.read_bytes()[:8]
                    if magic == b"!<arch>\n":
                        # A static library keeps its symbol table; its debug
                        # sections go.
                        sections = self.ok(["readelf", "-S", "-W", path])
                        self.assertFalse(".debug" in sections, f"{path} has debug sections")
                    elif magic[:4] == b"\x7fELF":
                        sections = self.ok(["readelf", "-S", "-W", path])
                        self.assertNotIn(".symtab", sections, f"{path} is not stripped")
                        self.assertNotIn(".debug", sections, f"{path} has debug sections")
                        self.assertIn("GNU_RELRO", self.ok(["readelf", "-l", "-W", path]), f"{path}: relro")
                        self.assertRegex(self.ok(["readelf", "-d", "-W", path]), r"\(BIND_NOW\)|\(FLAGS\)\s+BIND_NOW",
                                         f"{path}: bindnow")
                if name == "kestrup":
                    self.assertEqual(files["usr/bin/kestrup"], "-rwxr-xr-x")
                    self.assertIn(b".TH KESTRUP 1", gzip.decompress(
                        (unpacked / "usr/share/man/man1/kestrup.1.gz").read_bytes()))
                if name == f"libkestrup{SOVERSION}":
                    self.assertEqual(self.ok(["dpkg-deb", "--info", deb, "shlibs"]).strip(),
                                     f"libkestrup {SOVERSION} libkestrup{SOVERSION} (>= {ARGS.version}-1)")
                    self.assertEqual(self.ok(["dpkg-deb", "--info", deb, "triggers"]).strip(),
                                     "activate-noawait ldconfig")
                    # The symbols file is the one the source tree keeps, and
                    # it lists what the packaged library exports, no more and
                    # no less (dpkg-gensymbols -c4 fails on any difference).
                    symbols = self.ok(["dpkg-deb", "--info", deb, "symbols"])
                    self.assertEqual(symbols, (ARGS.source_dir / "cmake" / "debian" / "symbols").read_text())
                    self.assertTrue(symbols.startswith(f"{SONAME} {name} #MINVER#\n"), symbols)
                    tree = work("deb-symbols")
                    shutil.rmtree(tree, ignore_errors=True)
                    (tree / "debian").mkdir(parents=True)
                    (tree / "debian" / "control").write_text(f"Source: kestrup\n\nPackage: {name}\nArchitecture: any\n")
                    reference = tree / "symbols"
                    reference.write_text(symbols)
                    # lintian's override: the one tag, for the library alone.
                    override = (unpacked / "usr/share/lintian/overrides" / name).read_text()
                    self.assertEqual(override, (ARGS.source_dir / "cmake/debian/lintian-overrides").read_text())
                    self.assertEqual([line for line in override.splitlines() if line and not line.startswith("#")],
                                     [f"{name}: hardening-no-fortify-functions [usr/lib/*/{SHARED_FILE}]"])
                    library = unpacked / "usr" / "lib" / multiarch / SHARED_FILE
                    self.ok(["dpkg-gensymbols", f"-p{name}", f"-v{ARGS.version}-1", f"-e{library}", f"-I{reference}",
                             f"-O{tree / 'generated'}", "-c4"], cwd=tree)

    def test_lintian(self):
        """lintian: no error, and no warning beyond those named, with
        their reasons, in LINTIAN_WARNINGS; among its informational tags
        none about hardening (Debian's build flags are in) and no missing
        symbols file."""
        packages = [str(p) for _, p in sorted(debs().items())]
        rc, out = run(["lintian", "-I", "--tag-display-limit", "0", *packages])
        tags = re.findall(r"(?m)^([EWIPX]): (\S+): (\S+)", out)
        errors = [t for t in tags if t[0] == "E"]
        self.assertEqual(errors, [], "lintian errors")
        self.assertEqual([t for t in tags if t[2].startswith("hardening-") or t[2] == "no-symbols-control-file"], [],
                         "lintian -I: hardening and symbols")
        unexplained = sorted({f"{pkg}: {tag}" for kind, pkg, tag in tags
                              if kind == "W" and tag not in LINTIAN_WARNINGS})
        self.assertEqual(unexplained, [], "lintian warnings without a reason in LINTIAN_WARNINGS")
        self.assertEqual(rc, 0, out)


# The packages: section, Depends (regular expressions; VERSION is the
# upstream version) and files (MULTIARCH: the library directory's triplet).
PACKAGES = {
    "kestrup": {
        "section": "utils",
        "multi-arch": None,
        "depends": [r"libc6 \(>= [\d.]+\)", r"libdeflate0 \(>= [\d.:]+\)", r"zlib1g \(>= [\d.:]+\)"],
        # README and its pages: packaged_docs().
        "files": ["usr/bin/kestrup", "usr/share/man/man1/kestrup.1.gz"],
    },
    f"libkestrup{SOVERSION}": {
        "section": "libs",
        "multi-arch": "same",
        # The library needs no C++ runtime.
        "depends": [r"libc6 \(>= [\d.]+\)", r"zlib1g \(>= [\d.:]+\)"],
        "files": [f"usr/lib/MULTIARCH/{SONAME}", f"usr/lib/MULTIARCH/{SHARED_FILE}",
                  f"usr/share/lintian/overrides/libkestrup{SOVERSION}"],
    },
    "libkestrup-dev": {
        "section": "libdevel",
        "multi-arch": "same",
        "depends": [rf"libkestrup{SOVERSION} \(= VERSION-1\)", r"zlib1g-dev"],
        "files": ["usr/include/kestrup/ioapi.h", "usr/include/kestrup/iowin32.h", "usr/include/kestrup/zip.h",
                  "usr/lib/MULTIARCH/libkestrup.a", "usr/lib/MULTIARCH/libkestrup.so",
                  "usr/lib/MULTIARCH/cmake/kestrup/kestrupConfig.cmake",
                  "usr/lib/MULTIARCH/cmake/kestrup/kestrupConfigVersion.cmake",
                  "usr/lib/MULTIARCH/cmake/kestrup/kestrupTargets.cmake",
                  "usr/lib/MULTIARCH/cmake/kestrup/kestrupTargets-release.cmake",
                  "usr/lib/MULTIARCH/pkgconfig/kestrup.pc", "usr/lib/MULTIARCH/pkgconfig/kestrup-static.pc"],
    },
}

# The lintian warnings the packages keep, and why.
LINTIAN_WARNINGS = {
    # The changelog's one entry closes no ITP bug: these packages are not
    # uploaded to Debian's archive, so there is no bug to close.
    "initial-upload-closes-no-bugs": "not uploaded to Debian",
}

# Deflates a text with zlib itself and stores it as a raw entry, with the
# CRC it computed: the calls a program writing raw entries makes to zlib.
RAW_ENTRY_TEXT = b"raw entries are deflated by the caller. " * 100
RAW_ENTRY_PROGRAM = r"""
#include <kestrup/zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::vector<unsigned char> text;
    const char* line = "raw entries are deflated by the caller. ";
    for (int i = 0; i < 100; ++i) text.insert(text.end(), line, line + std::strlen(line));
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
    std::vector<unsigned char> packed(deflateBound(&z, text.size()));
    z.next_in = text.data();
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return 1;
    packed.resize(z.total_out);
    deflateEnd(&z);
    const unsigned long crc = crc32(0L, text.data(), static_cast<uInt>(text.size()));

    zip_archive* archive = zipOpen2(argv[1], 0, nullptr, nullptr);
    if (archive == nullptr) return 1;
    zip_entry_info info{};
    info.date = zip_date{0, 30, 12, 1, 4, 2024};
    int result = zipOpenNewFileInZip2(archive, "raw.txt", &info, nullptr, 0, nullptr, 0, nullptr, 8, 9, 1);
    if (result == 0) result = zipWriteInFileInZip(archive, packed.data(), static_cast<unsigned>(packed.size()));
    if (result == 0) result = zipCloseFileInZipRaw(archive, static_cast<unsigned>(text.size()), crc);
    const int closed = zipClose(archive, nullptr);
    return result == 0 && closed == 0 ? 0 : 1;
}
"""
RAW_ENTRY_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(raw_entry LANGUAGES CXX)
find_package(kestrup 1 CONFIG REQUIRED)
add_executable(raw_entry raw_entry.cpp)
target_compile_features(raw_entry PRIVATE cxx_std_17)
target_link_libraries(raw_entry PRIVATE kestrup::zip)
"""

# A project of C alone, with the C example: CMake links it with the C
# compiler, so the static library must need no C++ runtime.
C_ONLY_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(c_only LANGUAGES C)
set(KESTRUP_USE_STATIC_LIBS ON)
find_package(kestrup 1 CONFIG REQUIRED)
add_executable(write_archive_c write_archive.c)
set_target_properties(write_archive_c PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_link_libraries(write_archive_c PRIVATE kestrup::zip)
"""
# What a C program would need of the C++ runtime, by the symbols the static
# library leaves undefined: the standard library, the exception support and
# unwinder, operator new and delete.
CXX_RUNTIME_SYMBOL = re.compile(r"^(_ZSt|_ZNSt|_ZN9__gnu_cxx|_ZN10__cxxabiv1|__cxa_|__gxx_|_Unwind_|_Znw|_Zna|_Zdl|_Zda)")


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
    ap.add_argument("--cc", default="cc")
    ARGS, rest = ap.parse_known_args()
    ARGS.work_dir = ARGS.work_dir.resolve()
    ARGS.work_dir.mkdir(parents=True, exist_ok=True)
    run_e2e.WORK_DIR = str(ARGS.work_dir)
    missing = [t for t in ("pkg-config", "groff", "mandoc", "dpkg-deb", "dpkg-architecture", "readelf", "nm",
                           "c++filt", "ldd", "lintian", ARGS.cc, *run_e2e.READERS)
               if shutil.which(t) is None]
    if missing:
        print(f"missing: {' '.join(missing)} (scripts/install-test-deps.sh installs them)")
        return 1
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
