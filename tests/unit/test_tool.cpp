// The command-line tool run in-process: stored names from prefix and base
// name, the messages and results of adding one file, list files and the
// argument scan. Every test works in a fresh temporary directory and reads
// back the archives it makes, checking sizes and CRC.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "fake_table.h"
#include "test_support.h"
#include "tool_under_test.h"
#include "zip/zip.h"

namespace {

namespace fs = std::filesystem;

// One entry as the central directory describes it, with its data already unpacked, so a test can
// compare it to plain strings.
struct entry {
    std::string name;
    std::string comment;
    std::uint32_t method = 0;
    std::uint32_t flag = 0;
    std::string data;  // uncompressed
};

struct archive {
    std::vector<entry> entries;
    std::string comment;
};

// The directory's entries with their data read through the local headers,
// sizes and CRC checked on the way.
archive read_archive(const bytes& b) {
    // Damage is reported by throwing, because gtest's ASSERT macros return from the function and
    // cannot be used in one that returns a value. GoogleTest turns the exception into a failure of
    // the running test.
    const directory d = read_directory(b);
    archive a;
    a.comment = d.comment;
    for (const central_header& c : d.entries) {
        if (c.signature != 0x02014b50u) throw std::runtime_error("bad central header signature");
        const local_header l = read_local(b, c.offset);
        if (l.signature != 0x04034b50u) throw std::runtime_error("bad local header signature");
        // The figures must stand in the local header itself: an entry that left them zero there,
        // to give them after its data, would be refused here.
        if (l.crc != c.crc || l.compressed != c.compressed || l.uncompressed != c.uncompressed) {
            throw std::runtime_error("local header figures differ from the central header: " + c.name);
        }
        // Has to come before the data is touched, since both branches below read c.compressed
        // bytes from l.data_at without a check of their own.
        if (l.data_at + c.compressed > b.size()) throw std::runtime_error("entry data past the end");
        // Method 8 is raw deflate. Data of any other method is copied as it lies, so for a stored
        // entry the size check below also demands that the compressed and uncompressed sizes
        // agree.
        const bytes data = c.method == 8 ? inflate_raw(b.data() + l.data_at, c.compressed)
                                         : bytes(b.begin() + static_cast<std::ptrdiff_t>(l.data_at),
                                                 b.begin() + static_cast<std::ptrdiff_t>(l.data_at + c.compressed));
        if (data.size() != c.uncompressed) throw std::runtime_error("uncompressed size differs: " + c.name);
        // Taken over the unpacked bytes, so it covers the writer's CRC and its compressed stream
        // together.
        if (crc_of(data) != c.crc) throw std::runtime_error("CRC differs: " + c.name);
        a.entries.push_back({c.name, c.comment, c.method, c.bit_flag, std::string(data.begin(), data.end())});
    }
    return a;
}

// One archive on the recording in-memory table, for add_file_in_zip.
struct memory_archive : fake_archive {
    // Closing writes the central directory, so the bytes can be read back only after it. Call it
    // once, as the last step with the archive.
    archive finish() {
        if (close() != ZIP_RESULT_OK) throw std::runtime_error("zipClose failed");
        return read_archive(f.bytes);
    }
};

// Runs add_file_in_zip with its standard output captured. The lambda stores the status by
// reference while the capture runs, and the text is complete only when capture_stdout returns. A
// null comment means the entry gets none.
tool_result add(const std::string& file, const std::string& prefix, const char* comment, zip_archive* zf) {
    tool_result r;
    r.out = capture_stdout([&] { r.status = add_file_in_zip(file.c_str(), prefix.c_str(), comment, zf); });
    return r;
}

// Makes the process stand in a directory of its own, so that tests can use bare relative names.
// Working directory and compression level belong to the whole process, so tests of this fixture
// cannot run side by side in threads.
class Tool : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be read before the change of directory; TearDown has no other way back.
        home_ = fs::current_path();
        fs::current_path(dir_.path());
        // This global outlives a test, so a level left by an earlier one would otherwise change
        // the methods and flags expected here. -1 is zlib's default level.
        opt_compress_level = -1;
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) put_file(name, std::string("contents of ") + name);
    }
    // Runs before the fixture's members are destroyed, so the process no longer stands inside dir_
    // when that goes away.
    void TearDown() override { fs::current_path(home_); }

private:
    fs::path home_;
    temp_dir dir_;
};

// ---------------------------------------------------------------- names

TEST_F(Tool, StoredNameIsCutPrefixAndBaseName) {
    // Backslashes and colons are plain characters in Linux file names, so
    // these Windows-looking names exist as they are written.
    put_file("C:\\data\\report.txt", "r");
    put_file("C:report.txt", "r");
    put_file("x:y:z.txt", "r");
    // The backslash is part of this directory's name; the only real separator in the path of the
    // next line is the slash.
    fs::create_directory("dir\\sub");
    put_file("dir\\sub/name\\z.txt", "r");
    struct row {
        const char* file;
        const char* prefix;
        const char* stored;
    };
    // The rows fix the order of the cuts. A file name is cut after its last slash; without a
    // slash, after its last backslash; without either, after its first colon, so x:y:z.txt leaves
    // y:z.txt. A backslash that survives becomes a slash, as in name/z.txt. A prefix loses
    // everything up to its first colon, then its leading separators: C:\backup\old becomes
    // backup/old, and a slash is put before the base name if the prefix does not end in one.
    const row rows[] = {
        {"C:\\data\\report.txt", "backup", "backup/report.txt"},
        {"C:\\data\\report.txt", "backup/", "backup/report.txt"},
        {"C:\\data\\report.txt", "backup\\", "backup/report.txt"},
        {"C:\\data\\report.txt", "C:\\backup\\old", "backup/old/report.txt"},
        {"C:\\data\\report.txt", "//srv/x", "srv/x/report.txt"},
        {"C:\\data\\report.txt", "\\/\\x", "x/report.txt"},
        {"C:\\data\\report.txt", "/", "report.txt"},
        {"C:\\data\\report.txt", ":", "report.txt"},
        {"C:\\data\\report.txt", "C:", "report.txt"},
        {"C:\\data\\report.txt", "a:b:c", "b:c/report.txt"},
        {"C:\\data\\report.txt", "", "report.txt"},
        {"C:report.txt", "", "report.txt"},
        {"x:y:z.txt", "", "y:z.txt"},
        {"dir\\sub/name\\z.txt", "", "name/z.txt"},
        {"a.txt", "", "a.txt"},
    };
    for (const row& r : rows) {
        memory_archive m;
        ASSERT_NE(m.zf, nullptr);
        const tool_result a = add(r.file, r.prefix, nullptr, m.zf);
        EXPECT_EQ(a.status, 0) << r.file << " with " << r.prefix;
        EXPECT_EQ(a.out, std::string("adding ") + r.stored + "\n") << r.file << " with " << r.prefix;
        // The tool keeps the stored name in this global, and it must agree with both the message
        // and the archive.
        EXPECT_STREQ(filename_try, r.stored);
        const archive z = m.finish();
        ASSERT_EQ(z.entries.size(), 1u);
        EXPECT_EQ(z.entries[0].name, r.stored) << r.file << " with " << r.prefix;
        // Read through the full path, which shows that the tool opened the file by its given name
        // and used the cut name only inside the archive.
        const bytes content = file_bytes(r.file);
        EXPECT_EQ(z.entries[0].data, std::string(content.begin(), content.end()));
    }
}

// The cut prefix (separator included) and the base name may have 259 bytes
// together; the slash put between them is not counted.
TEST_F(Tool, StoredNameLengthRule) {
    // The lengths sit on both sides of the limit: 200 + 59 = 259 passes and 200 + 60 = 260 does
    // not. With its own slash the prefix of 199 counts as 200 and passes with 59, while the prefix
    // of 200 counts as 201 and fails with the same base name.
    const std::string p200(200, 'p');
    const std::string p199s = std::string(199, 'p') + "/";
    const std::string p200s = p200 + "/";
    const std::string b59(59, 'b');
    const std::string b60(60, 'c');
    put_file(b59, "x");
    put_file(b60, "x");
    struct row {
        std::string prefix;
        std::string cut;
        std::string base;
        bool accepted;
        std::string stored;
    };
    const row rows[] = {
        {"X:\\" + p200, p200, b59, true, p200 + "/" + b59},
        {"X:\\" + p200, p200, b60, false, ""},
        {p199s, p199s, b59, true, p199s + b59},
        {p200s, p200s, b59, false, ""},
    };
    for (const row& r : rows) {
        memory_archive m;
        ASSERT_NE(m.zf, nullptr);
        // Opening the archive has already made calls, so only growth beyond this number tells that
        // adding touched it.
        const std::size_t before = m.f.calls.size();
        const tool_result a = add(r.base, r.prefix, nullptr, m.zf);
        if (r.accepted) {
            EXPECT_EQ(a.status, 0);
            EXPECT_EQ(a.out, "adding " + r.stored + "\n");
            const archive z = m.finish();
            ASSERT_EQ(z.entries.size(), 1u);
            EXPECT_EQ(z.entries[0].name, r.stored);
            // A prefix without a final slash gains one that the limit does not count, so the first
            // row stores 200 + 1 + 59 = 260 bytes, one more than the limit itself.
            EXPECT_EQ(z.entries[0].name.size(), r.cut.size() + r.base.size() + (r.cut.back() == '/' ? 0 : 1));
        } else {
            EXPECT_EQ(a.status, 1);
            EXPECT_EQ(a.out,
                      "name too long: " + r.cut + " + " + r.base + "\nerror in opening " + r.base + " in zipfile\n");
            EXPECT_EQ(m.f.calls.size(), before) << "the archive is not touched";
            // A refused name leaves the handle usable: the archive still closes without error and
            // has no entries.
            EXPECT_TRUE(m.finish().entries.empty());
        }
    }
}

// ------------------------------------------------------ adding one file

TEST_F(Tool, AddFileCopiesTheWholeFileAtTheCurrentLevel) {
    // The fixed seed gives the same contents on each run, so a failure can be repeated.
    std::mt19937 gen(5);
    struct row {
        std::size_t size;
        int level;
        std::uint32_t method, flag;
    };
    // At level 0 the data goes out in writes of 16384 bytes, so 16384 and 32768 are exact
    // multiples and 40000 leaves a rest of 7232. An empty file still gets method 8 at the default
    // level; only level 0 stores. The flag shows the level: 6 for 1, 4 for 2, 2 for 9 and 0 for
    // the default.
    const row rows[] = {
        {0, -1, 8, 0},     {0, 0, 0, 0},     {16384, 0, 0, 0}, {32768, 0, 0, 0}, {40000, 0, 0, 0},
        {32768, -1, 8, 0}, {40000, 1, 8, 6}, {40000, 9, 8, 2}, {100, 2, 8, 4},
    };
    for (const row& r : rows) {
        std::string content(r.size, '\0');
        // About one byte in seven can take any value and the rest are a, b or c, so deflate finds
        // something to compress while zero and high bytes still occur.
        for (char& c : content) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 3);
        put_file("data.bin", content);
        memory_archive m;
        ASSERT_NE(m.zf, nullptr);
        // add_file_in_zip has no parameter for the level and takes it from this global, so it must
        // be set before the call.
        opt_compress_level = r.level;
        const tool_result a = add("data.bin", "", "note", m.zf);
        EXPECT_EQ(a.status, 0) << r.size << " at " << r.level;
        EXPECT_EQ(a.out, "adding data.bin\n");
        const archive z = m.finish();
        ASSERT_EQ(z.entries.size(), 1u);
        EXPECT_EQ(z.entries[0].method, r.method) << r.size << " at " << r.level;
        EXPECT_EQ(z.entries[0].flag, r.flag) << r.size << " at " << r.level;
        EXPECT_EQ(z.entries[0].comment, "note");
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to 40000 binary bytes.
        EXPECT_TRUE(z.entries[0].data == content) << r.size << " at " << r.level;
    }
}

// The failures of adding a file: messages in order, the result, and whether
// the archive was touched at all.
TEST_F(Tool, AddFileFailures) {
    const std::string p200(200, 'p');
    const std::string c60(60, 'c');
    put_file("big.bin", std::string(40000, 'z'));
    fs::create_directory("d");
    // An op of 0 means that the row injects no fault.
    struct fault {
        char op;  // the first call of this kind (and size, if not 0) after the archive's opening fails
        std::uint32_t size;
    };
    struct row {
        const char* what;
        std::string file;
        std::string prefix;
        int level;
        fault fail;
        std::string out;
        int status;
        // True where the failure must come before any call on the archive's stream.
        bool untouched;
    };
    // The status tells the stage: 1 when the name or the file's date already fails, -1 for the
    // later failures. A name that is too long does not end the checks, so the date message can
    // follow it, and the last message then falls back to the base name. Level 42 lies outside the
    // range deflateInit2 accepts. /proc/self/mem can be opened, but reading it at offset 0 fails
    // because nothing is mapped there.
    const row rows[] = {
        {"success", "a.txt", "", -1, {0, 0}, "adding a.txt\n", 0, false},
        {"missing file",
         "missing.txt",
         "p",
         -1,
         {0, 0},
         "cannot get date of missing.txt\nerror in opening p/missing.txt in zipfile\n",
         1,
         true},
        {"too long and missing",
         "nodir/" + c60,
         p200,
         -1,
         {0, 0},
         "name too long: " + p200 + " + " + c60 + "\ncannot get date of nodir/" + c60 + "\nerror in opening " + c60 +
             " in zipfile\n",
         1,
         true},
        {"header write fails", "a.txt", "", -1, {'w', 0}, "error in opening a.txt in zipfile\n", -1, false},
        // Refused before anything reaches the archive.
        {"compressor refuses level 42", "a.txt", "", 42, {0, 0}, "error in opening a.txt in zipfile\n", -1, true},
        {"a directory cannot be read", "d", "", -1, {0, 0}, "error in opening d for reading\n", -1, false},
        {"read fails", "/proc/self/mem", "", 0, {0, 0}, "adding mem\nerror in reading /proc/self/mem\n", -1, false},
        {"data write fails",
         "big.bin",
         "",
         0,
         {'w', 16384},
         "adding big.bin\nerror in writing big.bin in the zipfile\n",
         -1,
         false},
        {"close fails",
         "a.txt",
         "q\\",
         -1,
         {'s', 0},
         "adding q/a.txt\nerror in closing q/a.txt in the zipfile\n",
         -1,
         false},
    };
    for (const row& r : rows) {
        // Stays -1 for rows without a fault. Otherwise it is the position of the failing call,
        // counted from 0 at the opening of the stream.
        long fail_index = -1;
        if (r.fail.op != 0) {
            // A dry run finds where the chosen call comes.
            memory_archive dry;
            // The level must match the real run below, or the two would make different calls and
            // the index found would point at the wrong one.
            opt_compress_level = r.level;
            (void)add(r.file, r.prefix, nullptr, dry.zf);
            // Calls 0 and 1 are the open and the tell of opening the archive, which must succeed.
            // For the row with {'w', 16384} the header's smaller writes are passed over and the
            // first full block of data is chosen.
            for (std::size_t i = 2; i < dry.f.calls.size() && fail_index < 0; ++i) {
                const fake_call& c = dry.f.calls[i];
                if (c.op == r.fail.op && (r.fail.size == 0 || c.size == r.fail.size)) fail_index = static_cast<long>(i);
            }
            // A row whose call does not occur in the dry run stops here, instead of passing with
            // no fault injected.
            ASSERT_GE(fail_index, 0) << r.what;
        }
        memory_archive m;
        ASSERT_NE(m.zf, nullptr);
        // Set after the archive is open; the index still fits because it counts the opening calls
        // too.
        m.f.fail_call = fail_index;
        const std::size_t before = m.f.calls.size();
        opt_compress_level = r.level;
        const tool_result a = add(r.file, r.prefix, nullptr, m.zf);
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_EQ(a.out, r.out) << r.what;
        EXPECT_EQ(m.f.faults, fail_index >= 0 ? 1 : 0) << r.what << ": the fault chosen was not injected";
        if (r.untouched) {
            EXPECT_EQ(m.f.calls.size(), before) << r.what;
        } else {
            EXPECT_GT(m.f.calls.size(), before) << r.what;
        }
    }
}

// ---------------------------------------------------------- list files

struct named_entry {
    std::string name;
    std::string comment;
};

// Runs the whole tool on list files and compares the output, the order of the entries and their
// comments. The odd file names are created first, so that a row fails over parsing and not over a
// missing file.
TEST_F(Tool, ListFiles) {
    put_file("my file.txt", "m");
    put_file("@other.lst", "a.txt\n");
    put_file("-x.txt", "x");
    // 0xA0 is the no-break space in Latin-1, which a locale-aware test for white space could trim
    // away.
    put_file("\xA0.txt", "nbsp");
    // 150 + 1 + 108 = 259 characters make up the first path, and 41 more bring the line to 300.
    // The line is split after 259 characters, so each piece has to name a file that exists.
    const std::string long_dir(150, 'd');
    const std::string long_base(108, 'e');
    const std::string tail_name(41, 'f');
    fs::create_directory(long_dir);
    put_file(long_dir + "/" + long_base, "long");
    put_file(tail_name, "tail");
    const std::string line300 = long_dir + "/" + long_base + tail_name;
    ASSERT_EQ(line300.size(), 300u);

    struct row {
        const char* what;
        std::string list;
        std::vector<std::string> args;  // empty: out @list.lst
        std::vector<named_entry> entries;
    };
    // A line starting with one # is skipped; one starting with ## adds its trimmed text to the
    // comment of the next file, further texts being joined by newlines. A marker without text adds
    // nothing, so the bare markers before q leave no empty lines. A comment set by -c beats those
    // of the list and outlives it: a.txt and b.txt get X from the list, c.txt on the command line
    // gets X and uses it up, and the last a.txt has none.
    const row rows[] = {
        {"comment line with leading blanks", "   # x\na.txt\n", {}, {{"a.txt", ""}}},
        {"entry comment trimmed", "  ##   hello   \n  a.txt  \n", {}, {{"a.txt", "hello"}}},
        {"comment lines joined", "## one\n# note\n\n## two\nb.txt\n", {}, {{"b.txt", "one\ntwo"}}},
        {"three comment lines", "##   x\n## yy\n##z\na.txt\n", {}, {{"a.txt", "x\nyy\nz"}}},
        {"bare markers", "##\n##   \n##\tq\nc.txt\n", {}, {{"c.txt", "q"}}},
        {"trailing comment lines dropped",
         "a.txt\n## late\n",
         {"out", "@list.lst", "b.txt"},
         {{"a.txt", ""}, {"b.txt", ""}}},
        {"comment for the next file only", "## x\na.txt\nb.txt\n", {}, {{"a.txt", "x"}, {"b.txt", ""}}},
        {"pending comment wins and stays pending",
         "## y\na.txt\n# z\nb.txt\n",
         {"out", "-c", "X", "@list.lst", "c.txt", "a.txt"},
         {{"a.txt", "X"}, {"b.txt", "X"}, {"c.txt", "X"}, {"a.txt", ""}}},
        {"triple hash", "###x\na.txt", {}, {{"a.txt", "#x"}}},
        {"no nesting", "@other.lst\n", {}, {{"@other.lst", ""}}},
        {"no options", "-x.txt\n", {}, {{"-x.txt", ""}}},
        {"inner blanks kept", "  my file.txt  \n", {}, {{"my file.txt", ""}}},
        {"all kinds of white space", "\t\v a.txt \f\r\n", {}, {{"a.txt", ""}}},
        {"byte 0xA0 is no space", "\xA0.txt\n", {}, {{"\xA0.txt", ""}}},
        {"CRLF line ends", "## c1\r\na.txt\r\n## c2\r\nb.txt\r\n", {}, {{"a.txt", "c1"}, {"b.txt", "c2"}}},
        {"300 characters are two lines", line300 + "\n", {}, {{long_base, ""}, {tail_name, ""}}},
        {"prefix and list", "a.txt\n", {"-p", "pre", "out", "@list.lst"}, {{"pre/a.txt", ""}}},
        {"only comments", "# a\n\n## b\n", {}, {}},
        {"missing list and bare @ skipped", "", {"out", "@nope.lst", "@", "a.txt"}, {{"a.txt", ""}}},
    };
    for (const row& r : rows) {
        put_file("list.lst", r.list);
        // The archive is named without an extension, so these rows also cover the added .zip.
        const std::vector<std::string> args = r.args.empty() ? std::vector<std::string>{"out", "@list.lst"} : r.args;
        const tool_result run = run_tool(args);
        EXPECT_EQ(run.status, 0) << r.what;
        // The output is compared as a whole, so the row with the missing list also shows that
        // skipping one prints nothing.
        std::string expected_out = "creating out.zip\n";
        for (const named_entry& e : r.entries) expected_out += "adding " + e.name + "\n";
        EXPECT_EQ(run.out, expected_out) << r.what;
        const archive z = read_archive(file_bytes("out.zip"));
        // Has to stop the test on a mismatch, because the loop below indexes both vectors by the
        // same number.
        ASSERT_EQ(z.entries.size(), r.entries.size()) << r.what;
        for (std::size_t i = 0; i < r.entries.size(); ++i) {
            EXPECT_EQ(z.entries[i].name, r.entries[i].name) << r.what;
            EXPECT_EQ(z.entries[i].comment, r.entries[i].comment) << r.what;
        }
        // The next row must find no archive, so that what it reads back is its own.
        fs::remove("out.zip");
    }
}

// ------------------------------------------------------- argument scan

struct scanned_entry {
    std::string name;
    std::string comment;
    std::uint32_t method;
    std::uint32_t flag;  // tells the level: 0 for -1, 0 and 3 to 7; 6 for 1; 4 for 2; 2 for 8 and 9
};

// Runs the tool on whole command lines and compares the output, the global comment and each
// entry's name, comment, method and flag.
TEST_F(Tool, ArgumentScan) {
    put_file("@list.txt", "b.txt\n");
    struct row {
        const char* what;
        std::vector<std::string> args;
        // The name of the file made, which is not always the first argument: options may come
        // before it and a value may swallow it.
        std::string archive_name;
        std::vector<scanned_entry> entries;
        std::string global_comment;
    };
    // Letters in one argument act from left to right, each taking the next unused argument as its
    // value. Digits do the same with the level, so the last one counts: -10 ends at 0 and stores,
    // -01 ends at 1 and gives flag 6. A value is taken whatever it looks like, so with -c out.zip
    // a.txt the archive becomes a.txt and stays empty. An option changes only the files after it,
    // but -C acts at the close and may follow the last file.
    const row rows[] = {
        {"-cp takes values in order", {"-cp", "A", "B", "out", "a.txt"}, "out.zip", {{"B/a.txt", "A", 8, 0}}, ""},
        {"-pc takes values in order", {"-pc", "A", "B", "out", "a.txt"}, "out.zip", {{"A/a.txt", "B", 8, 0}}, ""},
        {"-10 sets level 0", {"-10", "out", "a.txt"}, "out.zip", {{"a.txt", "", 0, 0}}, ""},
        {"-01 sets level 1", {"-01", "out", "a.txt"}, "out.zip", {{"a.txt", "", 8, 6}}, ""},
        {"a value that looks like an option", {"out", "-c", "-9", "a.txt"}, "out.zip", {{"a.txt", "-9", 8, 0}}, ""},
        {"a value that looks like a list", {"out", "-c", "@x", "a.txt"}, "out.zip", {{"a.txt", "@x", 8, 0}}, ""},
        {"-c takes the meant archive name", {"-c", "out.zip", "a.txt"}, "a.txt", {}, ""},
        {"lone dash ignored", {"out", "-", "a.txt"}, "out.zip", {{"a.txt", "", 8, 0}}, ""},
        {"unknown letters ignored",
         {"out", "-qz9-", "a.txt", "--", "b.txt"},
         "out.zip",
         {{"a.txt", "", 8, 2}, {"b.txt", "", 8, 2}},
         ""},
        {"-C as last argument ignored", {"out", "a.txt", "-C"}, "out.zip", {{"a.txt", "", 8, 0}}, ""},
        {"-C as last argument keeps the earlier one",
         {"-C", "G", "out", "a.txt", "-C"},
         "out.zip",
         {{"a.txt", "", 8, 0}},
         "G"},
        {"-C after the last file", {"out", "a.txt", "-C", "G"}, "out.zip", {{"a.txt", "", 8, 0}}, "G"},
        {"last -C wins", {"-C", "A", "out", "a.txt", "-C", "B"}, "out.zip", {{"a.txt", "", 8, 0}}, "B"},
        {"options before the archive name",
         {"-9", "-p", "pre", "-C", "G", "out", "a.txt"},
         "out.zip",
         {{"pre/a.txt", "", 8, 2}},
         "G"},
        {"@ names the archive when none is open", {"@list.txt", "a.txt"}, "@list.txt", {{"a.txt", "", 8, 0}}, ""},
        {"-c is for the next file only",
         {"-c", "X", "out", "a.txt", "b.txt"},
         "out.zip",
         {{"a.txt", "X", 8, 0}, {"b.txt", "", 8, 0}},
         ""},
        {"settings last until changed",
         {"-0", "out", "a.txt", "-9", "b.txt", "-p", "q", "c.txt", "a.txt"},
         "out.zip",
         {{"a.txt", "", 0, 0}, {"b.txt", "", 8, 2}, {"q/c.txt", "", 8, 2}, {"q/a.txt", "", 8, 2}},
         ""},
    };
    for (const row& r : rows) {
        // Written again for each row, because two rows use a.txt and @list.txt as the archive name
        // and the removal at the end of the loop then takes the input file away.
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) put_file(name, std::string("contents of ") + name);
        put_file("@list.txt", "b.txt\n");
        opt_compress_level = 1;  // main must start from the default level itself
        const tool_result run = run_tool(r.args);
        EXPECT_EQ(run.status, 0) << r.what;
        std::string expected_out = "creating " + r.archive_name + "\n";
        for (const scanned_entry& e : r.entries) expected_out += "adding " + e.name + "\n";
        EXPECT_EQ(run.out, expected_out) << r.what;
        const archive z = read_archive(file_bytes(r.archive_name));
        EXPECT_EQ(z.comment, r.global_comment) << r.what;
        ASSERT_EQ(z.entries.size(), r.entries.size()) << r.what;
        for (std::size_t i = 0; i < r.entries.size(); ++i) {
            const scanned_entry& e = r.entries[i];
            EXPECT_EQ(z.entries[i].name, e.name) << r.what;
            EXPECT_EQ(z.entries[i].comment, e.comment) << r.what;
            // Method and flag are the only trace of the level in an archive, and several levels
            // share a flag of 0, so a row can tell only the groups apart.
            EXPECT_EQ(z.entries[i].method, e.method) << r.what << ": " << e.name;
            EXPECT_EQ(z.entries[i].flag, e.flag) << r.what << ": " << e.name;
        }
        fs::remove(r.archive_name);
    }
}

// The banner names the zlib of the headers the writer is built with.
TEST_F(Tool, NoArgumentsPrintBannerAndUsage) {
    const tool_result run = run_tool({});
    EXPECT_EQ(run.status, 0);
    const std::string banner = std::string("kestrup 1.01, using Zlib version ") + ZLIB_VERSION + " by Quenmark\n";
    EXPECT_EQ(run.out.substr(0, banner.size()), banner);
    // The nine characters are those of the expected text, its line end included.
    EXPECT_EQ(run.out.substr(banner.size(), 9), "Usage : \n");
    // Without this a shorter output would make the unsigned subtraction below wrap around and
    // substr throw.
    ASSERT_GE(run.out.size(), 2u);
    EXPECT_EQ(run.out.substr(run.out.size() - 2), "\n\n") << "the usage ends with an empty line";
}

// The value x belongs to -c and must not be taken for an archive name, so the scan ends with no
// archive opened and nothing printed.
TEST_F(Tool, OptionsAloneCreateNothing) {
    const tool_result run = run_tool({"-9", "-c", "x"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    std::size_t files = 0;
    for (const auto& item : fs::directory_iterator(".")) {
        (void)item;
        ++files;
    }
    // These three come from SetUp; a fourth would be an archive made by mistake.
    EXPECT_EQ(files, 3u) << "only a.txt, b.txt and c.txt";
}

// A failure stops the scan where it happens; the archive is closed and deleted.
TEST_F(Tool, FailureStopsTheRunAndDeletesTheArchive) {
    put_file("bad.lst", "a.txt\nmissing.txt\nb.txt\n");
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string out;
    };
    // Each row has a file after the failing one, and its missing "adding" line is what shows that
    // the scan stopped. In the second row out.zip already exists as the open archive, so its date
    // can be read and the refusal comes later, with the message for reading.
    const row rows[] = {
        {"missing file",
         {"out.zip", "a.txt", "missing.txt", "c.txt"},
         "creating out.zip\nadding a.txt\ncannot get date of missing.txt\nerror in opening missing.txt in zipfile\n"},
        {"the archive itself",
         {"out.zip", "out.zip", "a.txt"},
         "creating out.zip\nerror in opening out.zip for reading\n"},
        {"missing file in a list",
         {"out.zip", "@bad.lst", "c.txt"},
         "creating out.zip\nadding a.txt\ncannot get date of missing.txt\nerror in opening missing.txt in zipfile\n"},
    };
    for (const row& r : rows) {
        const tool_result run = run_tool(r.args);
        // The exit status is 1 in each row, although the message of the second one came with -1
        // when add_file_in_zip was called directly.
        EXPECT_EQ(run.status, 1) << r.what;
        EXPECT_EQ(run.out, r.out) << r.what;
        EXPECT_FALSE(fs::exists("out.zip")) << r.what;
    }
}

}  // namespace

namespace {

// The tool reserves the ZIP64 extra exactly for the files whose sizes could
// reach 0xFFFFFFFF: at level 0 the size itself, otherwise deflate's worst
// case, which reaches it from 4,293,656,835 bytes on (1.25 MiB short of 4 GiB).
TEST(ToolZip64, ReservationThreshold) {
    // The size n at which n + n/4096 + n/16384 + n/33554432 + 13, in whole numbers, reaches the
    // limit: 4293656835 + 1048256 + 262064 + 127 + 13 = 4294967295, which is 0xFFFFFFFF. One byte
    // less gives 0xFFFFFFFE and still fits.
    constexpr std::uint64_t kFirstDeflated = 4293656835ull;
    struct row {
        std::uint64_t size;
        int level;
        int reserved;
    };
    // The sizes above 4 GiB catch a cut to 32 bits: 0x100000000 would turn into 0 and 0x120000000
    // into 512 MiB, and neither would be reserved. The row one below the threshold at level 0
    // shows that stored files ignore deflate's growth.
    const row rows[] = {
        {0, 0, 0},
        {0, -1, 0},
        {1u << 30, 9, 0},
        {0xFFFFFFFEull, 0, 0},
        {0xFFFFFFFFull, 0, 1},
        {0x100000000ull, 0, 1},
        {0x120000000ull, 0, 1},
        {kFirstDeflated - 1, 0, 0},
        {kFirstDeflated - 1, -1, 0},
        {kFirstDeflated - 1, 1, 0},
        {kFirstDeflated - 1, 9, 0},
        {kFirstDeflated, -1, 1},
        {kFirstDeflated, 1, 1},
        {kFirstDeflated, 6, 1},
        {kFirstDeflated, 9, 1},
        {0xFFFFFFFFull, 1, 1},
        {0x120000000ull, 1, 1},
    };
    for (const row& r : rows) {
        EXPECT_EQ(entry_needs_zip64(r.size, r.level), r.reserved) << r.size << " at level " << r.level;
    }
}

// Where the tool does not reserve, zlib's own bound on raw deflate output,
// with the tool's parameters, stays below 0xFFFFFFFF at every level.
TEST(ToolZip64, NoReservationOnlyWhereZlibsBoundFits) {
    if (sizeof(uLong) < 8) GTEST_SKIP() << "zlib's bound takes a 32-bit size here";
    // Level 0 is left out because the tool stores such files without deflate, so this bound does
    // not concern them.
    for (int level : {-1, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
        z_stream s{};
        // deflateBound depends on the parameters of the stream it is given. Negative window bits
        // select raw deflate, without the zlib header and trailer, as entries in an archive need
        // it.
        ASSERT_EQ(deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        // Starts with the largest size that goes without the reservation, where the bound comes
        // closest to the limit.
        for (std::uint64_t size : {4293656834ull, 4293000000ull, 4000000000ull}) {
            ASSERT_EQ(entry_needs_zip64(size, level), 0);
            EXPECT_LT(deflateBound(&s, static_cast<uLong>(size)), 0xFFFFFFFFull) << size << " at level " << level;
        }
        // One byte above the first size of the loop, so the two checks together pin the threshold.
        EXPECT_EQ(entry_needs_zip64(4293656835ull, level), 1);
        deflateEnd(&s);
    }
}

}  // namespace
