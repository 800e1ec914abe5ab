// The 4 GiB limit: archives of up to 4 GiB - 1 bytes are written, and the
// call that would carry an entry's size, a header or the end of the archive
// to 4 GiB is refused before anything passes it. Cheap on the recording
// table started just below 4 GiB; on sparse files for the real tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_table.h"
#include "io/ioapi.h"
#include "io/iowin32.h"
#include "test_support.h"
#include "tool_under_test.h"
#include "zip/zip.h"
#include "zip/zip_internal.h"
#include "zip_check.h"

using namespace zip_internal;  // the writer's internals under test

namespace {

constexpr std::uint64_t k4G = 0x100000000ull;
constexpr std::uint32_t kLocal = 30 + 1;    // local header of an entry named "a"
constexpr std::uint32_t kCentral = 46 + 1;  // its central header
constexpr std::uint32_t kEnd = 22;

struct limited {
    fake_file f;
    filefunc_table t;
    zip_archive* zf = nullptr;
    explicit limited(std::uint64_t start) {
        f.start = start;
        fill_fake_filefunc(&t, &f);
        zf = zipOpen2("big.zip", 0, nullptr, &t);
    }
    int open_entry(int method = 0) {
        return zipOpenNewFileInZip(zf, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, method, method == 0 ? 0 : 6);
    }
    int writes_after(std::size_t call) const {
        int n = 0;
        for (std::size_t i = call; i < f.calls.size(); ++i) n += f.calls[i].op == 'w';
        return n;
    }
};

// One stored empty entry "a" takes 31 + 47 + 22 = 100 bytes: started 100
// bytes below 4 GiB - 1 the archive ends exactly at the largest size.
TEST(Limits, ArchiveEndingAtFourGibMinusOneIsWhole) {
    const std::uint64_t start = 0xFFFFFFFFull - (kLocal + kCentral + kEnd);
    limited w(start);
    ASSERT_NE(w.zf, nullptr);
    ASSERT_EQ(w.open_entry(), ZIP_RESULT_OK);
    ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK);
    ASSERT_EQ(zipClose(w.zf, nullptr), ZIP_RESULT_OK);
    EXPECT_EQ(w.f.length, 0xFFFFFFFFull);
    const checked_archive a = check_zip(w.f.bytes, start);
    ASSERT_TRUE(a.all_ok()) << a.problem;
    ASSERT_EQ(a.entries.size(), 1u);
    EXPECT_EQ(a.entries[0].local_offset, start) << "offsets are positions above 2 GiB, unsigned";
}

// Refusals at each place the archive could pass 4 GiB: the operation gives
// its negative result and nothing is written past the limit.
TEST(Limits, CallsThatWouldReachFourGibAreRefused) {
    struct row {
        const char* what;
        std::uint64_t start;
        int method;
        std::uint32_t data;   // bytes handed over in one piece (0: none)
        const char* comment;  // the global comment
        int open_result, write_result, close_entry_result, close_result;
        std::size_t entries;  // entries in the finished archive, when it is finished
        bool whole;           // and every one of them intact
    };
    const std::uint64_t top = 0xFFFFFFFFull;
    const row rows[] = {
        // The local header would end past 4 GiB - 1: refused, nothing written; the archive still closes.
        {"header one byte too long", top - kLocal + 1, 0, 0, nullptr, ZIP_RESULT_BAD_PARAM, ZIP_RESULT_BAD_PARAM,
         ZIP_RESULT_BAD_PARAM, ZIP_RESULT_OK, 0, true},
        // The end record would not fit after the central directory.
        {"end record one byte too long", top - (kLocal + kCentral + kEnd) + 1, 0, 0, nullptr, ZIP_RESULT_OK,
         ZIP_RESULT_OK, ZIP_RESULT_OK, ZIP_RESULT_BAD_PARAM, 0, false},
        {"global comment one byte too long", top - (kLocal + kCentral + kEnd), 0, 0, "x", ZIP_RESULT_OK, ZIP_RESULT_OK,
         ZIP_RESULT_OK, ZIP_RESULT_BAD_PARAM, 0, false},
        // A full buffer would cross 4 GiB while data come in: the write fails
        // and the buffer is lost, which fails the handle: the entry's close
        // and zipClose fail too, and nothing more is written.
        {"data buffer crossing 4 GiB", k4G - kLocal - 16384, 0, 16385, nullptr, ZIP_RESULT_OK, ZIP_RESULT_IO_ERROR,
         ZIP_RESULT_IO_ERROR, ZIP_RESULT_IO_ERROR, 0, false},
        // The full buffer ends at 4 GiB - 1; its last byte, sent at closing,
        // would cross. The stream then stands at 4 GiB - 1, which cannot be told.
        {"last data byte crossing 4 GiB", k4G - 1 - kLocal - 16384, 0, 16385, nullptr, ZIP_RESULT_OK, ZIP_RESULT_OK,
         ZIP_RESULT_IO_ERROR, ZIP_RESULT_IO_ERROR, 0, false},
        // Deflated data that cannot fit behind the header: lost at closing,
        // which fails the handle.
        {"deflated data crossing 4 GiB", top - kLocal - 10, Z_DEFLATED, 1000, nullptr, ZIP_RESULT_OK, ZIP_RESULT_OK,
         ZIP_RESULT_IO_ERROR, ZIP_RESULT_IO_ERROR, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        limited w(r.start);
        ASSERT_NE(w.zf, nullptr);
        EXPECT_EQ(w.open_entry(r.method), r.open_result);
        std::vector<unsigned char> data(r.data);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7919 >> 3);
        if (r.data != 0) {
            EXPECT_EQ(zipWriteInFileInZip(w.zf, data.data(), r.data), r.write_result);
        }
        EXPECT_EQ(zipCloseFileInZip(w.zf), r.close_entry_result);
        const std::size_t close_from = w.f.calls.size();
        EXPECT_EQ(zipClose(w.zf, r.comment), r.close_result);
        EXPECT_LE(w.f.length, 0xFFFFFFFFull) << "bytes went past 4 GiB - 1";
        EXPECT_EQ(w.f.closes, 1);
        if (r.close_result == ZIP_RESULT_OK) {
            const checked_archive a = check_zip(w.f.bytes, r.start);
            EXPECT_TRUE(a.structure_ok) << a.problem;
            EXPECT_EQ(a.all_ok(), r.whole);
            EXPECT_EQ(a.entries.size(), r.entries);
        } else {
            EXPECT_EQ(w.writes_after(close_from), 0) << "the refused close wrote something";
        }
    }
}

// The last position, 4 GiB - 1, can be reached but not told (tell's -1 is
// its failure): a run whose entry ends there fails rather than guess.
TEST(Limits, EntryEndingAtTheLastPositionFailsCleanly) {
    limited w(0xFFFFFFFFull - kLocal - 100);
    ASSERT_NE(w.zf, nullptr);
    ASSERT_EQ(w.open_entry(), ZIP_RESULT_OK);
    std::vector<unsigned char> data(100, 'z');
    ASSERT_EQ(zipWriteInFileInZip(w.zf, data.data(), 100), ZIP_RESULT_OK);
    EXPECT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_IO_ERROR);
    EXPECT_LT(zipClose(w.zf, nullptr), 0);
    EXPECT_EQ(w.f.length, 0xFFFFFFFFull);
    EXPECT_EQ(w.f.closes, 1);
}

// An entry opened without the ZIP64 reservation counts its uncompressed
// size to 4 GiB - 1 and no further. The writer's counters are set just
// below the limit instead of moving 4 GiB of data.
TEST(Limits, UncompressedSizeStopsAtFourGibMinusOne) {
    fake_file f;
    f.keep_bytes = false;
    filefunc_table t;
    fill_fake_filefunc(&t, &f);
    zip_archive* zf = zipOpen2("big.zip", 0, nullptr, &t);
    ASSERT_NE(zf, nullptr);
    ASSERT_EQ(zipOpenNewFileInZip(zf, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0), ZIP_RESULT_OK);
    std::uint64_t& taken = zf->current_entry.uncompressed_total;
    taken = 0xFFFFFFFFull - 10;
    const unsigned char bytes[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::uint32_t crc = zf->current_entry.running_crc;
    EXPECT_EQ(zipWriteInFileInZip(zf, bytes, 11), ZIP_RESULT_BAD_PARAM);
    EXPECT_EQ(taken, 0xFFFFFFFFull - 10) << "a refused piece is not taken";
    EXPECT_EQ(zf->current_entry.running_crc, crc);
    EXPECT_EQ(zf->current_entry.buffered_bytes, 0u);
    EXPECT_EQ(zipWriteInFileInZip(zf, bytes, 10), ZIP_RESULT_OK);
    EXPECT_EQ(taken, 0xFFFFFFFFull);
    EXPECT_EQ(zipWriteInFileInZip(zf, bytes, 1), ZIP_RESULT_BAD_PARAM);
    EXPECT_EQ(zipWriteInFileInZip(zf, bytes, 0), ZIP_RESULT_OK) << "nothing more still fits";
    // A compressed size that reached 4 GiB would be refused at closing.
    zf->current_entry.compressed_total = k4G;
    EXPECT_EQ(zipCloseFileInZip(zf), ZIP_RESULT_IO_ERROR);
    EXPECT_EQ(zf->entry_count, 0u) << "an entry too large is not listed";
    EXPECT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
}

// Real tables on sparse files.

enum class table_kind { stdio, win32 };

void fill(table_kind k, filefunc_table* t) {
    if (k == table_kind::stdio) fill_fopen_filefunc(t);
    else fill_win32_filefunc(t);
}

const char* name_of(table_kind k) { return k == table_kind::stdio ? "standard I/O table" : "Windows table"; }

std::vector<unsigned char> read_at(const std::string& path, std::uint64_t at, std::size_t n) {
    std::vector<unsigned char> out(n);
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(at));
    ::close(fd);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

std::uint32_t as_position(std::int32_t told) { return static_cast<std::uint32_t>(told); }

// The open for writing of a file the test makes sparse: an existing file,
// not an empty one created, for the POSIX stand-in gives a new archive a
// write-behind that reserves the disk space up to each write, and a write
// 2-4 GiB in would take that much disk (and fail where less is free, as
// with a few copies of the tests at once).
int sparse_mode(const std::string& path, int mode) {
    put_file(path, "-");
    return (mode & ~OPEN_MODE_CREATE) | OPEN_MODE_EXISTING;
}

TEST(Limits, RealTablesSeekTellAndWriteAboveTwoGib) {
    temp_dir dir;
    for (table_kind k : {table_kind::stdio, table_kind::win32}) {
        for (std::uint32_t pos : {0x7FFFFFF0u, 0x80000000u, 0xC0000001u, 0xFFFFFFF0u}) {
            SCOPED_TRACE(std::string(name_of(k)) + " at " + std::to_string(pos));
            const std::string path = dir.file("sparse.bin");
            filefunc_table t;
            fill(k, &t);
            void* s = t.open(t.context, path.c_str(), sparse_mode(path, OPEN_MODE_READ | OPEN_MODE_WRITE));
            ASSERT_NE(s, nullptr);
            ASSERT_EQ(t.seek(t.context, s, static_cast<std::int32_t>(pos), SEEK_ORIGIN_START), 0);
            EXPECT_EQ(as_position(t.tell(t.context, s)), pos);
            const unsigned char eight[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
            ASSERT_EQ(t.write(t.context, s, eight, 8), 8u);
            EXPECT_EQ(as_position(t.tell(t.context, s)), pos + 8);
            // Back into what was written, as the writer does for a local header.
            ASSERT_EQ(t.seek(t.context, s, static_cast<std::int32_t>(pos + 2), SEEK_ORIGIN_START), 0);
            ASSERT_EQ(t.write(t.context, s, "xy", 2), 2u);
            EXPECT_EQ(as_position(t.tell(t.context, s)), pos + 4);
            ASSERT_EQ(t.seek(t.context, s, static_cast<std::int32_t>(pos + 8), SEEK_ORIGIN_START), 0);
            EXPECT_EQ(as_position(t.tell(t.context, s)), pos + 8);
            EXPECT_EQ(t.close(t.context, s), 0);
            EXPECT_EQ(file_size(path), static_cast<long>(pos) + 8);
            const std::vector<unsigned char> expected = {'A', 'B', 'x', 'y', 'E', 'F', 'G', 'H'};
            EXPECT_EQ(read_at(path, pos, 8), expected);
            std::remove(path.c_str());
        }
    }
}

TEST(Limits, RealTablesCannotTellTheLastPositionOrBeyond) {
    temp_dir dir;
    for (table_kind k : {table_kind::stdio, table_kind::win32}) {
        SCOPED_TRACE(name_of(k));
        const std::string path = dir.file("sparse.bin");
        filefunc_table t;
        fill(k, &t);
        void* s = t.open(t.context, path.c_str(), sparse_mode(path, OPEN_MODE_READ | OPEN_MODE_WRITE));
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(t.seek(t.context, s, static_cast<std::int32_t>(0xFFFFFFFEu), SEEK_ORIGIN_START), 0);
        EXPECT_EQ(as_position(t.tell(t.context, s)), 0xFFFFFFFEu) << "the last position that can be told";
        ASSERT_EQ(t.write(t.context, s, "z", 1), 1u);
        EXPECT_EQ(t.tell(t.context, s), -1) << "4 GiB - 1 reads as the failure value";
        ASSERT_EQ(t.write(t.context, s, "zz", 2), 2u);
        EXPECT_EQ(t.tell(t.context, s), -1) << "past 4 GiB";
        EXPECT_EQ(t.close(t.context, s), 0);
        std::remove(path.c_str());
    }
}

// A real table whose stream starts high: open leaves it at `start`, as if
// the file already held that many bytes.
struct high_start {
    filefunc_table real;
    std::uint32_t start;
};

void* high_open(void* c, const char* name, int mode) {
    auto* h = static_cast<high_start*>(c);
    void* s = h->real.open(h->real.context, name, sparse_mode(name, mode));
    if (s != nullptr && h->real.seek(h->real.context, s, static_cast<std::int32_t>(h->start), SEEK_ORIGIN_START) != 0) {
        h->real.close(h->real.context, s);
        return nullptr;
    }
    return s;
}
std::uint32_t high_write(void* c, void* s, const void* b, std::uint32_t n) {
    auto* h = static_cast<high_start*>(c);
    return h->real.write(h->real.context, s, b, n);
}
std::uint32_t high_read(void* c, void* s, void* b, std::uint32_t n) {
    auto* h = static_cast<high_start*>(c);
    return h->real.read(h->real.context, s, b, n);
}
std::int32_t high_tell(void* c, void* s) {
    auto* h = static_cast<high_start*>(c);
    return h->real.tell(h->real.context, s);
}
std::int32_t high_seek(void* c, void* s, std::int32_t o, int origin) {
    auto* h = static_cast<high_start*>(c);
    return h->real.seek(h->real.context, s, o, origin);
}
int high_close(void* c, void* s) {
    auto* h = static_cast<high_start*>(c);
    return h->real.close(h->real.context, s);
}
int high_error(void* c, void* s) {
    auto* h = static_cast<high_start*>(c);
    return h->real.error(h->real.context, s);
}

TEST(Limits, WriterOnRealTablesAboveTwoGib) {
    temp_dir dir;
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "high positions " + std::to_string(i) + "\n";
    std::vector<unsigned char> noise(30000);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    for (table_kind k : {table_kind::stdio, table_kind::win32}) {
        for (std::uint32_t start : {0x80000000u, 0xFFF00000u}) {
            SCOPED_TRACE(std::string(name_of(k)) + " from " + std::to_string(start));
            const std::string path = dir.file("high.zip");
            high_start h;
            fill(k, &h.real);
            h.start = start;
            filefunc_table t{high_open, high_read, high_write, high_tell, high_seek, high_close, high_error, &h};
            zip_archive* zf = zipOpen2(path.c_str(), 0, nullptr, &t);
            ASSERT_NE(zf, nullptr);
            ASSERT_EQ(zipOpenNewFileInZip(zf, "noise.bin", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0),
                      ZIP_RESULT_OK);
            ASSERT_EQ(zipWriteInFileInZip(zf, noise.data(), static_cast<std::uint32_t>(noise.size())), ZIP_RESULT_OK);
            ASSERT_EQ(zipOpenNewFileInZip(zf, "text.txt", nullptr, nullptr, 0, nullptr, 0, "c", Z_DEFLATED, 9),
                      ZIP_RESULT_OK);
            ASSERT_EQ(zipWriteInFileInZip(zf, text.data(), static_cast<std::uint32_t>(text.size())), ZIP_RESULT_OK);
            ASSERT_EQ(zipClose(zf, "high"), ZIP_RESULT_OK);

            const long size = file_size(path);
            ASSERT_GT(size, static_cast<long>(start));
            const checked_archive a = check_zip(read_at(path, start, static_cast<std::size_t>(size - start)), start);
            ASSERT_TRUE(a.all_ok()) << a.problem;
            ASSERT_EQ(a.entries.size(), 2u);
            EXPECT_EQ(a.entries[0].local_offset, start);
            EXPECT_EQ(a.entries[0].data, noise);
            EXPECT_EQ(std::string(a.entries[1].data.begin(), a.entries[1].data.end()), text);
            EXPECT_EQ(a.comment, "high");
            std::remove(path.c_str());
        }
    }
}

// With a real table, an entry that would carry the file past 4 GiB is
// refused and the file never grows beyond 4 GiB - 1.
TEST(Limits, WriterOnRealTablesStopsBelowFourGib) {
    temp_dir dir;
    std::vector<unsigned char> data(40000, 'q');
    for (table_kind k : {table_kind::stdio, table_kind::win32}) {
        SCOPED_TRACE(name_of(k));
        const std::string path = dir.file("top.zip");
        high_start h;
        fill(k, &h.real);
        h.start = 0xFFFFFFFFu - 30000;
        filefunc_table t{high_open, high_read, high_write, high_tell, high_seek, high_close, high_error, &h};
        zip_archive* zf = zipOpen2(path.c_str(), 0, nullptr, &t);
        ASSERT_NE(zf, nullptr);
        ASSERT_EQ(zipOpenNewFileInZip(zf, "fits.bin", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0), ZIP_RESULT_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, data.data(), 1000), ZIP_RESULT_OK);
        ASSERT_EQ(zipOpenNewFileInZip(zf, "too-big.bin", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0),
                  ZIP_RESULT_OK);
        EXPECT_EQ(zipWriteInFileInZip(zf, data.data(), static_cast<std::uint32_t>(data.size())), ZIP_RESULT_IO_ERROR);
        // The lost buffer fails the handle: the entry ends, and nothing more is
        // written. The file ends with the one buffer of the second entry that fit.
        EXPECT_EQ(zipCloseFileInZip(zf), ZIP_RESULT_IO_ERROR);
        EXPECT_EQ(zipClose(zf, nullptr), ZIP_RESULT_IO_ERROR);
        EXPECT_EQ(file_size(path), static_cast<long>(h.start + (30 + 8) + 1000 + (30 + 11) + 16384));
        std::remove(path.c_str());
    }
}

}  // namespace
