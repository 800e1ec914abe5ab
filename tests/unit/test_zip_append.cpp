// The append flag of the opens: ZIP_OPEN_CREATE (0) creates, replacing;
// ZIP_OPEN_CREATE_AFTER (1) writes a new archive after the end of a file
// that exists, whose bytes stay, with offsets from the start of the file;
// any other value is refused and the file is not touched. On the recording
// table, and on real files through the standard I/O and Win32 tables (our
// stand-in on Linux, the real API in the Windows tier), 32- and 64-bit;
// on Linux the outside readers judge the archives behind a stub.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <zlib.h>

#include "fake_table.h"
#include "io/ioapi.h"
#include "io/iowin32.h"
#include "test_support.h"
#include "zip/zip.h"
#include "zip_check.h"

namespace {

// Runs each flag through the 32-bit and the 64-bit table and reads the order of the calls from the
// record, which a real file would not show.
TEST(Append, FlagsOnTheRecordingTable) {
    struct row {
        int append;
        bool opens;
        int mode;  // of the open call
    };
    // The refused values catch careless tests of the flag. 3 and 0x101 both have the lowest bit
    // set, and 0x101 cut to one byte would be 1, so either could pass for ZIP_OPEN_CREATE_AFTER.
    const row rows[] = {
        {ZIP_OPEN_CREATE, true, 11},
        {ZIP_OPEN_CREATE_AFTER, true, 7},
        {2, false, 0},
        {-1, false, 0},
        {3, false, 0},
        {0x101, false, 0},
        {INT_MIN, false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.append);
        for (const bool wide : {false, true}) {
            // A new file record for each opening, so the calls counted below start at index 0.
            fake_file f;
            f.start = 500;  // the file holds 500 bytes: open leaves the stream at their end
            zip_archive* zf = nullptr;
            // The tables are declared outside the branches so that they outlive the archive that
            // is opened with them. Only the one for this pass is filled.
            filefunc_table t32;
            filefunc64_table t64;
            if (wide) {
                fill_fake_filefunc64(&t64, &f);
                zf = zipOpen2_64("a.zip", r.append, nullptr, &t64);
            } else {
                fill_fake_filefunc(&t32, &f);
                zf = zipOpen2("a.zip", r.append, nullptr, &t32);
            }
            if (!r.opens) {
                EXPECT_EQ(zf, nullptr);
                EXPECT_TRUE(f.calls.empty()) << "a refused flag calls nothing";
                continue;
            }
            ASSERT_NE(zf, nullptr);
            ASSERT_GE(f.calls.size(), 2u);
            EXPECT_EQ(f.calls[0].op, 'o');
            // For an open call the record keeps the mode in the origin field.
            EXPECT_EQ(f.calls[0].origin, r.mode);
            // The order matters: the position asked for after the seek is the place where the
            // archive starts, and the offsets are built on it.
            if (r.append == ZIP_OPEN_CREATE_AFTER) {
                // To the end, then where that is.
                EXPECT_EQ(f.calls[1].op, 's');
                EXPECT_EQ(f.calls[1].offset, 0);
                EXPECT_EQ(f.calls[1].origin, SEEK_ORIGIN_END);
                EXPECT_EQ(f.calls[2].op, 't');
            } else {
                EXPECT_EQ(f.calls[1].op, 't') << "no seek when creating";
            }
            ASSERT_EQ(zipOpenNewFileInZip(zf, "e", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0), ZIP_RESULT_OK);
            ASSERT_EQ(zipWriteInFileInZip(zf, "abc", 3), ZIP_RESULT_OK);
            ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
            // f.bytes holds what was written behind the 500 bytes that are only pretended, so the
            // check is told where it begins. The tests on real files pass the whole file and 0.
            const checked_archive a = check_zip(f.bytes, 500);
            ASSERT_TRUE(a.all_ok()) << a.problem;
            ASSERT_EQ(a.entries.size(), 1u);
            // The same 500 is expected when creating, since the fake stream stands there in both
            // modes. The writer thus takes its starting offset from the position the table reports
            // and not from the flag.
            EXPECT_EQ(a.entries[0].local_offset, 500u) << "offsets count from the start of the file";
        }
    }
}

enum class table { stdio32, stdio64, win32_32, win32_64 };

// The switch has no default, so a compiler can warn when a new table is added to the enum and not
// named here. The return behind it is reached only by a value outside the enum.
const char* name_of(table t) {
    switch (t) {
    case table::stdio32: return "standard I/O, 32-bit";
    case table::stdio64: return "standard I/O, 64-bit";
    case table::win32_32: return "Win32, 32-bit";
    case table::win32_64: return "Win32, 64-bit";
    }
    return "";
}

// Fills the chosen table and opens path with it, returning null where the open is refused. The
// tables end with this function while the archive is still in use, so this works only as long as
// the opens keep no pointer to them.
zip_archive* open_with(table t, const std::string& path, int append) {
    filefunc_table t32;
    filefunc64_table t64;
    switch (t) {
    case table::stdio32: fill_fopen_filefunc(&t32); return zipOpen2(path.c_str(), append, nullptr, &t32);
    case table::stdio64: fill_fopen64_filefunc(&t64); return zipOpen2_64(path.c_str(), append, nullptr, &t64);
    case table::win32_32: fill_win32_filefunc(&t32); return zipOpen2(path.c_str(), append, nullptr, &t32);
    case table::win32_64: fill_win32_filefunc64(&t64); return zipOpen2_64(path.c_str(), append, nullptr, &t64);
    }
    return nullptr;
}

// The tests on real files loop over this list, so a new table is tested only once it is added here
// as well as to the enum.
const table kTables[] = {table::stdio32, table::stdio64, table::win32_32, table::win32_64};

#ifndef _WIN32
// The outside readers take the archive as it is: no warning about bytes
// before it, the first entry where the stub ends, the data as written.
void check_with_readers(const std::string& path, std::size_t stub, const std::string& data) {
    // The single quotes protect blanks in the path from the shell; a path that itself contains a
    // single quote would break the commands.
    const std::string q = "'" + path + "'";
    // unzip ends with 1 even for a mere warning, so 0 also rules out a complaint about bytes in
    // front of the archive. A reader that is not installed gives a nonzero result too and fails
    // the test.
    EXPECT_EQ(std::system(("unzip -tq " + q + " >/dev/null 2>&1").c_str()), 0) << "unzip -t";
    const std::string python =
        "python3 -c 'import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "assert z.infolist()[0].header_offset == int(sys.argv[2])\n"
        "assert z.comment == b\"after the stub\"' " +
        q + " " + std::to_string(stub);
    // A failed assert in the script ends Python with a nonzero status, which is all that is seen
    // here. The path and the stub's length reach it as arguments 1 and 2.
    EXPECT_EQ(std::system(python.c_str()), 0) << "Python's zipfile";
    const std::string extracted = path + ".out";
    // With -O all entries go to standard output one after the other, so data has to be the
    // contents of all entries joined in archive order.
    EXPECT_EQ(std::system(("bsdtar -xOf " + q + " > '" + extracted + "' 2>/dev/null").c_str()), 0) << "bsdtar";
    EXPECT_EQ(file_content(extracted), data) << "bsdtar -xOf";
    EXPECT_EQ(std::system(("7zz t " + q + " >/dev/null 2>&1").c_str()), 0) << "7zz t";
}
#endif

TEST(Append, AfterAnExistingFileItsBytesStayAndOffsetsCountFromItsStart) {
    temp_dir dir;
    const bytes stub_bytes = noise(1000, 7);
    const std::string stub(stub_bytes.begin(), stub_bytes.end());
    std::string text;
    for (int i = 0; i < 300; ++i) text += "a line behind the stub, " + std::to_string(i) + "\n";
    for (const table t : kTables) {
        SCOPED_TRACE(name_of(t));
        const std::string path = dir.file("sfx.bin");
        // All four tables use the same path. Writing the stub anew removes the archive that the
        // table before appended.
        put_file(path, stub);
        zip_archive* zf = open_with(t, path, ZIP_OPEN_CREATE_AFTER);
        ASSERT_NE(zf, nullptr);
        // One stored and one deflated entry. The second header's offset depends on both the stub
        // and the first entry, so a wrong base shows in either.
        ASSERT_EQ(zipOpenNewFileInZip(zf, "stored.txt", nullptr, nullptr, 0, nullptr, 0, "first", 0, 0), ZIP_RESULT_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, "stored\n", 7), ZIP_RESULT_OK);
        ASSERT_EQ(zipOpenNewFileInZip(zf, "text.txt", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9),
                  ZIP_RESULT_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, text.data(), static_cast<std::uint32_t>(text.size())), ZIP_RESULT_OK);
        ASSERT_EQ(zipClose(zf, "after the stub"), ZIP_RESULT_OK);

        const bytes all = file_bytes(path);
        ASSERT_GT(all.size(), stub.size());
        // The length check just before makes sure that the file has at least as many bytes as this
        // comparison reads.
        EXPECT_TRUE(std::equal(stub_bytes.begin(), stub_bytes.end(), all.begin())) << "the file's bytes changed";
        const checked_archive a = check_zip(all, 0);
        ASSERT_TRUE(a.all_ok()) << a.problem;
        ASSERT_EQ(a.entries.size(), 2u);
        EXPECT_EQ(a.entries[0].local_offset, stub.size());
        EXPECT_EQ(std::string(a.entries[0].data.begin(), a.entries[0].data.end()), "stored\n");
        EXPECT_EQ(std::string(a.entries[1].data.begin(), a.entries[1].data.end()), text);
        EXPECT_EQ(a.comment, "after the stub");
#ifndef _WIN32
        check_with_readers(path, stub.size(), "stored\n" + text);
#endif
    }
}

// An archive without entries is only the end record: 22 bytes when there is no comment, with its
// signature at the very start. An empty file in front must add nothing to that.
TEST(Append, AfterAnEmptyFileIsANewArchive) {
    temp_dir dir;
    for (const table t : kTables) {
        SCOPED_TRACE(name_of(t));
        const std::string path = dir.file("empty.zip");
        put_file(path, "");
        zip_archive* zf = open_with(t, path, ZIP_OPEN_CREATE_AFTER);
        ASSERT_NE(zf, nullptr);
        ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
        const bytes all = file_bytes(path);
        ASSERT_EQ(all.size(), 22u);
        EXPECT_EQ(le32(all, 0), 0x06054b50u);
    }
}

TEST(Append, RefusedFlagsAndAMissingFileLeaveTheDiskAsItWas) {
    temp_dir dir;
    const std::string old = "an old archive, or anything else";
    for (const table t : kTables) {
        SCOPED_TRACE(name_of(t));
        const std::string path = dir.file("kept.zip");
        for (const int append : {2, -1, 3, 255}) {
            SCOPED_TRACE(append);
            // The file is written again for each flag, so damage done by one value cannot be
            // blamed on the next.
            put_file(path, old);
            EXPECT_EQ(open_with(t, path, append), nullptr);
            EXPECT_EQ(file_content(path), old);
            const std::string missing = dir.file("missing.zip");
            EXPECT_EQ(open_with(t, missing, append), nullptr);
            // The open must refuse the flag before it reaches the file system, or an empty file
            // would be left under this name.
            EXPECT_FALSE(std::filesystem::exists(missing));
        }
        // After a file that does not exist: nothing to write after, nothing created.
        const std::string missing = dir.file("not-there.zip");
        EXPECT_EQ(open_with(t, missing, ZIP_OPEN_CREATE_AFTER), nullptr);
        EXPECT_FALSE(std::filesystem::exists(missing));
        // ZIP_OPEN_CREATE replaces the file, as it always has.
        zip_archive* zf = open_with(t, path, ZIP_OPEN_CREATE);
        ASSERT_NE(zf, nullptr);
        ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
        // The old text has 32 bytes and an empty archive 22, so this size also shows that the old
        // file was cut off and not just overwritten from its start.
        EXPECT_EQ(file_bytes(path).size(), 22u);
    }
}

}  // namespace
