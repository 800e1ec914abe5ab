// ZIP64, byte by byte at the boundaries, on the recording table: the
// 64-bit table started near or past 4 GiB gives offsets there for nothing,
// and sizes past 4 GiB are set on the writer's counters instead of moving
// gigabytes. Also the 64-bit tables on real files past 4 GiB.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_table.h"
#include "io/ioapi.h"
#include "io/iowin32.h"
#include "test_support.h"
#include "zip/zip.h"
#include "zip/zip_internal.h"
#include "zip_check.h"

namespace {

constexpr std::uint64_t k4G = 0x100000000ull;
constexpr std::uint64_t kMarker = 0xFFFFFFFFull;

std::uint64_t le64(const bytes& b, std::size_t at) {
    return le32(b, at) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

// The little-endian bytes of a ZIP64 extra holding `values`.
bytes zip64_extra(const std::vector<std::uint64_t>& values) {
    bytes out = {0x01, 0x00, static_cast<unsigned char>(8 * values.size()), 0x00};
    for (std::uint64_t v : values) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    return out;
}

bytes as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// An extra field of `n` bytes (0 or at least 4): one block of tag 0xCAFE.
std::string one_block(std::uint32_t n, char fill) {
    if (n == 0) return "";
    std::string s = "\xFE\xCA";
    s += static_cast<char>((n - 4) & 0xFF);
    s += static_cast<char>((n - 4) >> 8);
    return s + std::string(n - 4, fill);
}

// An archive on the 64-bit recording table whose stream starts at `start`.
struct writer64 : fake_archive64 {
    using fake_archive64::fake_archive64;
    int open(const char* name, int method, int zip64, int raw = 0, const std::string& local_extra = "",
             const std::string& global_extra = "", const char* comment = nullptr) {
        return zipOpenNewFileInZip4(zf, name, nullptr, local_extra.empty() ? nullptr : local_extra.data(),
                                    static_cast<std::uint32_t>(local_extra.size()),
                                    global_extra.empty() ? nullptr : global_extra.data(),
                                    static_cast<std::uint32_t>(global_extra.size()), comment, method,
                                    method == 0 ? 0 : 6, raw, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, zip64);
    }
    int write(const std::string& s) { return zipWriteInFileInZip(zf, s.data(), static_cast<std::uint32_t>(s.size())); }
};

// Sizes on both sides of 0xFFFFFFFF, with and without the reservation. The
// entry is a raw one of three bytes: its uncompressed size is what closing
// names, its compressed size is set on the writer's counter, so the headers
// say what 4 GiB entries would make them say.
TEST(Zip64, SizeBoundariesInBothHeaders) {
    struct row {
        const char* what;
        int zip64;
        std::uint64_t uncompressed, compressed;
        int close_result;
        // Central header: both 4-byte size fields, the ZIP64 extra's values, version needed.
        std::uint64_t central_u, central_c;
        std::vector<std::uint64_t> extra;
        std::uint32_t version;
    };
    const row rows[] = {
        {"reserved, both 0xFFFFFFFE", 1, kMarker - 1, kMarker - 1, ZIP_RESULT_OK, kMarker - 1, kMarker - 1, {}, 45},
        {"reserved, uncompressed 0xFFFFFFFF", 1, kMarker, 10, ZIP_RESULT_OK, kMarker, 10, {kMarker}, 45},
        {"reserved, compressed 0xFFFFFFFF", 1, 10, kMarker, ZIP_RESULT_OK, 10, kMarker, {kMarker}, 45},
        {"reserved, uncompressed 2^32", 1, k4G, 3, ZIP_RESULT_OK, kMarker, 3, {k4G}, 45},
        {"reserved, both past 2^32", 1, k4G + 7, k4G + 1, ZIP_RESULT_OK, kMarker, kMarker, {k4G + 7, k4G + 1}, 45},
        {"reserved, small", 1, 3, 3, ZIP_RESULT_OK, 3, 3, {}, 45},
        {"classic, both 0xFFFFFFFE", 0, kMarker - 1, kMarker - 1, ZIP_RESULT_OK, kMarker - 1, kMarker - 1, {}, 20},
        // 0xFFFFFFFF is the marker: the central header must say it in its extra.
        {"classic, uncompressed 0xFFFFFFFF", 0, kMarker, 5, ZIP_RESULT_OK, kMarker, 5, {kMarker}, 45},
        {"classic, compressed 0xFFFFFFFF", 0, 5, kMarker, ZIP_RESULT_OK, 5, kMarker, {kMarker}, 45},
        {"classic, uncompressed 2^32", 0, k4G, 5, ZIP_RESULT_BAD_PARAM, 0, 0, {}, 0},
        {"classic, compressed 2^32", 0, 5, k4G, ZIP_RESULT_IO_ERROR, 0, 0, {}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        writer64 w;
        ASSERT_NE(w.zf, nullptr);
        ASSERT_EQ(w.open("a", Z_DEFLATED, r.zip64, 1), ZIP_RESULT_OK);
        ASSERT_EQ(w.write("raw"), ZIP_RESULT_OK);
        w.zf->current_entry.compressed_total = r.compressed;
        EXPECT_EQ(zipCloseFileInZipRaw64(w.zf, r.uncompressed, 0x12345678u), r.close_result);
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const bytes& b = w.f.bytes;

        // The local header: the reservation, then the sizes the seek-back put in.
        const local_header l = read_local(b, 0);
        // A refused raw size is refused before the entry's data go out.
        const std::size_t dir_at = l.data_at + (r.close_result == ZIP_RESULT_BAD_PARAM ? 0 : 3);
        if (r.close_result != ZIP_RESULT_OK) {
            EXPECT_EQ(le32(b, dir_at), 0x06054b50u) << "the refused entry is not listed";
            EXPECT_EQ(le16(b, dir_at + 10), 0u);
            continue;
        }
        EXPECT_EQ(l.crc, 0x12345678u);
        if (r.zip64 != 0) {
            EXPECT_EQ(l.version_needed, 45u);
            EXPECT_EQ(l.compressed, kMarker);
            EXPECT_EQ(l.uncompressed, kMarker);
            EXPECT_EQ(as_bytes(l.extra), zip64_extra({r.uncompressed, r.compressed})) << "both sizes, always";
        } else {
            EXPECT_EQ(l.version_needed, 20u);
            EXPECT_EQ(l.compressed, r.compressed);
            EXPECT_EQ(l.uncompressed, r.uncompressed);
            EXPECT_EQ(l.extra, "");
        }

        // The central header: only what overflows.
        const central_header c = read_central(b, dir_at);
        EXPECT_EQ(c.signature, 0x02014b50u);
        EXPECT_EQ(c.made_by, 0u);
        EXPECT_EQ(c.version_needed, r.version);
        EXPECT_EQ(c.crc, 0x12345678u);
        EXPECT_EQ(c.uncompressed, r.central_u);
        EXPECT_EQ(c.compressed, r.central_c);
        EXPECT_EQ(c.offset, 0u);
        EXPECT_EQ(as_bytes(c.extra), r.extra.empty() ? bytes{} : zip64_extra(r.extra));
        const std::size_t end = dir_at + 46 + 1 + c.extra.size();
        EXPECT_EQ(le32(b, end), 0x06054b50u) << "no ZIP64 end records: nothing there overflows";
        EXPECT_EQ(b.size(), end + 22);
    }
}

// Two stored entries of ten bytes each, the archive started at `start`: the
// local header offsets, the central directory's offset and the end records
// on both sides of 0xFFFFFFFF.
TEST(Zip64, OffsetsAcrossFourGib) {
    constexpr std::uint64_t kEntry = 30 + 1 + 10;  // local header of "a" or "b", and its data
    struct row {
        const char* what;
        std::uint64_t start;
    };
    const row rows[] = {
        {"directory at 0xFFFFFFFE", kMarker - 1 - 2 * kEntry},
        {"directory at 0xFFFFFFFF", kMarker - 2 * kEntry},
        {"second header at 0xFFFFFFFE", kMarker - 1 - kEntry},
        {"second header at 0xFFFFFFFF", kMarker - kEntry},
        {"first header at 0xFFFFFFFF", kMarker},
        {"first header at 2^32", k4G},
        {"far past 4 GiB", 5 * k4G + 12345},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        writer64 w(r.start);
        ASSERT_NE(w.zf, nullptr);
        for (const char* name : {"a", "b"}) {
            ASSERT_EQ(w.open(name, 0, 0), ZIP_RESULT_OK);
            ASSERT_EQ(w.write(std::string(10, name[0])), ZIP_RESULT_OK);
            ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK);
        }
        ASSERT_EQ(w.close("z"), ZIP_RESULT_OK);
        const bytes& b = w.f.bytes;

        std::size_t at = w.at(r.start + 2 * kEntry);  // the central directory
        std::size_t dir_size = 0;
        for (int i = 0; i < 2; ++i) {
            const std::uint64_t offset = r.start + static_cast<std::uint64_t>(i) * kEntry;
            const local_header l = read_local(b, w.at(offset));
            EXPECT_EQ(l.version_needed, 20u) << "the local header needs nothing for its offset";
            EXPECT_EQ(l.extra, "");
            const central_header c = read_central(b, at);
            const bool big = offset >= kMarker;
            EXPECT_EQ(c.offset, big ? kMarker : offset) << i;
            EXPECT_EQ(c.version_needed, big ? 45u : 20u) << i;
            EXPECT_EQ(as_bytes(c.extra), big ? zip64_extra({offset}) : bytes{}) << i;
            EXPECT_EQ(c.compressed, 10u);
            EXPECT_EQ(c.uncompressed, 10u);
            at += 46 + 1 + c.extra.size();
            dir_size += 46 + 1 + c.extra.size();
        }
        const std::uint64_t dir_offset = r.start + 2 * kEntry;
        if (dir_offset >= kMarker) {
            const std::uint64_t record = dir_offset + dir_size;
            EXPECT_EQ(le32(b, at), 0x06064b50u);
            EXPECT_EQ(le64(b, at + 4), 44u);
            EXPECT_EQ(le16(b, at + 12), 0u);
            EXPECT_EQ(le16(b, at + 14), 45u);
            EXPECT_EQ(le32(b, at + 16), 0u);
            EXPECT_EQ(le32(b, at + 20), 0u);
            EXPECT_EQ(le64(b, at + 24), 2u);
            EXPECT_EQ(le64(b, at + 32), 2u);
            EXPECT_EQ(le64(b, at + 40), dir_size);
            EXPECT_EQ(le64(b, at + 48), dir_offset);
            at += 56;
            EXPECT_EQ(le32(b, at), 0x07064b50u);
            EXPECT_EQ(le32(b, at + 4), 0u);
            EXPECT_EQ(le64(b, at + 8), record);
            EXPECT_EQ(le32(b, at + 16), 1u);
            at += 20;
        }
        EXPECT_EQ(le32(b, at), 0x06054b50u);
        EXPECT_EQ(le16(b, at + 4), 0u);
        EXPECT_EQ(le16(b, at + 6), 0u);
        EXPECT_EQ(le16(b, at + 8), 2u) << "the count does not overflow";
        EXPECT_EQ(le16(b, at + 10), 2u);
        EXPECT_EQ(le32(b, at + 12), dir_size);
        EXPECT_EQ(le32(b, at + 16), dir_offset >= kMarker ? kMarker : dir_offset);
        EXPECT_EQ(le16(b, at + 20), 1u);
        EXPECT_EQ(b.size(), at + 22 + 1);

        const checked_archive a = check_zip(b, r.start);
        ASSERT_TRUE(a.all_ok()) << a.problem;
        ASSERT_EQ(a.entries.size(), 2u);
        EXPECT_EQ(a.entries[1].local_offset, r.start + kEntry);
        EXPECT_EQ(a.entries[1].data, as_bytes(std::string(10, 'b')));
        EXPECT_EQ(a.zip64_end, dir_offset >= kMarker);
    }
}

// All three fields overflow: the extra holds them in the note's order,
// after the caller's own extra field and before the comment.
TEST(Zip64, AllThreeFieldsFollowTheCallersExtra) {
    const std::uint64_t start = k4G + 5;
    writer64 w(start);
    ASSERT_NE(w.zf, nullptr);
    const std::string local_extra("\x55\x55\x03\x00xyz", 7);
    const std::string global_extra(
        "\x99\x99\x02\x00"
        "ab",
        6);
    // Raw deflated: sizes of its own (a stored entry's are equal).
    ASSERT_EQ(w.open("big", Z_DEFLATED, 1, 1, local_extra, global_extra, "entry comment"), ZIP_RESULT_OK);
    ASSERT_EQ(w.write("raw"), ZIP_RESULT_OK);
    w.zf->current_entry.compressed_total = k4G + 2;
    ASSERT_EQ(zipCloseFileInZipRaw64(w.zf, k4G + 1, 7), ZIP_RESULT_OK);
    ASSERT_EQ(w.close(), ZIP_RESULT_OK);
    const bytes& b = w.f.bytes;

    const local_header l = read_local(b, 0);
    bytes want_local = as_bytes(local_extra);
    const bytes local_zip64 = zip64_extra({k4G + 1, k4G + 2});
    want_local.insert(want_local.end(), local_zip64.begin(), local_zip64.end());
    EXPECT_EQ(l.extra_length, 27u);
    EXPECT_EQ(as_bytes(l.extra), want_local);

    const central_header c = read_central(b, l.data_at + 3);
    bytes want_central = as_bytes(global_extra);
    const bytes central_zip64 = zip64_extra({k4G + 1, k4G + 2, start});
    want_central.insert(want_central.end(), central_zip64.begin(), central_zip64.end());
    EXPECT_EQ(c.extra_length, 6u + 28u);
    EXPECT_EQ(as_bytes(c.extra), want_central);
    EXPECT_EQ(c.comment, "entry comment");
    EXPECT_EQ(c.offset, kMarker);
    EXPECT_EQ(c.compressed, kMarker);
    EXPECT_EQ(c.uncompressed, kMarker);
    EXPECT_EQ(c.version_needed, 45u);
}

// Info-ZIP's unzip 6.0, once it has read a ZIP64 size of exactly
// 0xFFFFFFFF, reads that size from the next central ZIP64 extra whatever
// the 4-byte field says: that extra carries it (the field then reads
// 0xFFFFFFFF), until a value other than 0xFFFFFFFF has been written there.
// Raw entries of three bytes whose sizes are set on the writer's counters,
// the archive started so that the later ones lie past 4 GiB.
TEST(Zip64, SizesFollowASizeOfExactly0xFFFFFFFF) {
    struct entry {
        int zip64;
        std::uint64_t uncompressed, compressed;
        // Central header: what its 4-byte sizes read and which fields its
        // ZIP64 extra holds ('u', 'c', 'o').
        std::uint64_t central_u, central_c;
        const char* fields;
    };
    constexpr std::uint64_t kReserved = 30 + 1 + 20 + 3;  // local header with the reservation, and the data
    constexpr std::uint64_t kClassic = 30 + 1 + 3;
    struct row {
        const char* what;
        std::uint64_t start;
        std::vector<entry> entries;
    };
    const row rows[] = {
        {"uncompressed 0xFFFFFFFF, then past 4 GiB",
         kMarker - 10,
         {{1, kMarker, 10, kMarker, 10, "u"}, {0, 3, 3, kMarker, 3, "uo"}, {0, 3, 3, 3, 3, "o"}}},
        {"compressed 0xFFFFFFFF, then past 4 GiB",
         kMarker - 10,
         {{1, 10, kMarker, 10, kMarker, "c"}, {0, 3, 3, 3, kMarker, "co"}, {0, 3, 3, 3, 3, "o"}}},
        {"both 0xFFFFFFFF, then past 4 GiB",
         kMarker - 10,
         {{1, kMarker, kMarker, kMarker, kMarker, "uc"}, {0, 3, 3, kMarker, kMarker, "uco"}, {0, 3, 3, 3, 3, "o"}}},
        {"0xFFFFFFFF twice running",
         kMarker - 10,
         {{1, kMarker, 10, kMarker, 10, "u"}, {1, kMarker, 10, kMarker, 10, "uo"}, {0, 3, 3, kMarker, 3, "uo"}}},
        {"2^32 asks nothing of the next", kMarker - 10, {{1, k4G, k4G, kMarker, kMarker, "uc"}, {0, 3, 3, 3, 3, "o"}}},
        {"an entry without ZIP64 between",
         kMarker - kReserved - 10,
         {{1, kMarker, 10, kMarker, 10, "u"}, {0, 3, 3, 3, 3, ""}, {0, 3, 3, kMarker, 3, "uo"}}},
        {"a size past 4 GiB after it",
         kMarker - 10,
         {{1, kMarker, kMarker, kMarker, kMarker, "uc"},
          {1, k4G + 1, 3, kMarker, kMarker, "uco"},
          {0, 3, 3, 3, 3, "o"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        writer64 w(r.start);
        ASSERT_NE(w.zf, nullptr);
        std::vector<std::uint64_t> offsets;
        std::uint64_t offset = r.start;
        for (const entry& e : r.entries) {
            offsets.push_back(offset);
            offset += e.zip64 != 0 ? kReserved : kClassic;
            ASSERT_EQ(w.open("a", Z_DEFLATED, e.zip64, 1), ZIP_RESULT_OK);
            ASSERT_EQ(w.write("raw"), ZIP_RESULT_OK);
            w.zf->current_entry.compressed_total = e.compressed;
            ASSERT_EQ(zipCloseFileInZipRaw64(w.zf, e.uncompressed, 7), ZIP_RESULT_OK);
        }
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const bytes& b = w.f.bytes;
        std::size_t at = w.at(offset);
        for (std::size_t i = 0; i < r.entries.size(); ++i) {
            SCOPED_TRACE(i);
            const entry& e = r.entries[i];
            const central_header c = read_central(b, at);
            const std::string fields = e.fields;
            std::vector<std::uint64_t> values;
            if (fields.find('u') != std::string::npos) values.push_back(e.uncompressed);
            if (fields.find('c') != std::string::npos) values.push_back(e.compressed);
            if (fields.find('o') != std::string::npos) values.push_back(offsets[i]);
            EXPECT_EQ(as_bytes(c.extra), values.empty() ? bytes{} : zip64_extra(values));
            EXPECT_EQ(c.uncompressed, e.central_u);
            EXPECT_EQ(c.compressed, e.central_c);
            EXPECT_EQ(c.offset, offsets[i] >= kMarker ? kMarker : offsets[i]);
            EXPECT_EQ(c.version_needed, e.zip64 != 0 || !values.empty() ? 45u : 20u);
            at += 46 + 1 + c.extra.size();
        }
        const checked_archive a = check_zip(b, r.start);
        EXPECT_TRUE(a.structure_ok) << a.problem;
        ASSERT_EQ(a.entries.size(), r.entries.size());
        for (std::size_t i = 0; i < r.entries.size(); ++i) {
            EXPECT_EQ(a.entries[i].uncompressed_size, r.entries[i].uncompressed) << i;
            EXPECT_EQ(a.entries[i].compressed_size, r.entries[i].compressed) << i;
            EXPECT_EQ(a.entries[i].local_offset, offsets[i]) << i;
        }
    }
}

// The sizes that must follow a size of 0xFFFFFFFF count against the room a
// global extra field leaves, like the offset past 4 GiB.
TEST(Zip64, SizesThatFollowLeaveRoomInTheExtraField) {
    for (std::uint32_t global : {65535u - 4 - 24, 65535u - 4 - 24 + 1}) {
        SCOPED_TRACE(global);
        writer64 w(kMarker - 10);
        ASSERT_NE(w.zf, nullptr);
        ASSERT_EQ(w.open("a", Z_DEFLATED, 1, 1), ZIP_RESULT_OK);
        ASSERT_EQ(w.write("raw"), ZIP_RESULT_OK);
        w.zf->current_entry.compressed_total = kMarker;
        ASSERT_EQ(zipCloseFileInZipRaw64(w.zf, kMarker, 7), ZIP_RESULT_OK);
        const int fits = global + 4 + 24 <= 65535 ? ZIP_RESULT_OK : ZIP_RESULT_BAD_PARAM;
        ASSERT_EQ(w.open("b", 0, 0, 0, "", one_block(global, 'g')), fits);
        if (fits == ZIP_RESULT_OK) {
            ASSERT_EQ(w.write("b"), ZIP_RESULT_OK);
            ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK);
        }
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const checked_archive a = check_zip(w.f.bytes, kMarker - 10);
        EXPECT_TRUE(a.structure_ok) << a.problem;
        EXPECT_EQ(a.entries.size(), fits == ZIP_RESULT_OK ? 2u : 1u);
    }
}

// The writer's ZIP64 block must be the only one: a caller's extra field that
// holds one is refused before anything is written. Other bytes pass in a
// classic entry; where the writer's block must follow them, only whole
// tagged blocks do, or readers would never find it.
TEST(Zip64, CallersZip64BlockIsRefused) {
    struct row {
        const char* what;
        std::string local, global;
        int classic, reserved;
    };
    const int bad = ZIP_RESULT_BAD_PARAM;
    const row rows[] = {
        {"local 0x0001", std::string("\x01\x00\x00\x00", 4), "", bad, bad},
        {"global 0x0001", "",
         std::string("\x01\x00\x08\x00"
                     "12345678",
                     12),
         bad, bad},
        {"0x0001 after another block", std::string("\x0a\x00\x01\x00z\x01\x00\x00\x00", 9), "", bad, bad},
        {"0x0001 running past the end", "", std::string("\x01\x00\x40\x00", 4), bad, bad},
        {"other tags", std::string("\x00\x01\x00\x00\x0a\x00\x00\x00", 8), "", ZIP_RESULT_OK, ZIP_RESULT_OK},
        {"local bytes that are no blocks", "XX", "", ZIP_RESULT_OK, bad},
        {"global bytes that are no blocks", "", std::string("\x0a\x00\x00\x00\x01", 5), ZIP_RESULT_OK, bad},
        {"a block running past the end", std::string("\x0a\x00\x40\x00\x01\x00\x00\x00", 8), "", ZIP_RESULT_OK, bad},
    };
    for (const row& r : rows) {
        for (int zip64 : {0, 1}) {
            SCOPED_TRACE(std::string(r.what) + (zip64 != 0 ? ", reserved" : ", classic"));
            const int result = zip64 != 0 ? r.reserved : r.classic;
            writer64 w;
            ASSERT_NE(w.zf, nullptr);
            const std::size_t calls = w.f.calls.size();
            EXPECT_EQ(w.open("a", 0, zip64, 0, r.local, r.global), result);
            if (result != ZIP_RESULT_OK) {
                EXPECT_EQ(w.f.calls.size(), calls) << "nothing written, not even a tell";
                EXPECT_EQ(zipWriteInFileInZip(w.zf, "x", 1), ZIP_RESULT_BAD_PARAM) << "no entry open";
                continue;
            }
            ASSERT_EQ(w.close(), ZIP_RESULT_OK);
            const checked_archive a = check_zip(w.f.bytes);
            EXPECT_TRUE(a.all_ok()) << a.problem;
        }
    }
    // Past 4 GiB the offset needs the writer's block whatever was reserved.
    writer64 high(k4G);
    ASSERT_NE(high.zf, nullptr);
    EXPECT_EQ(high.open("a", 0, 0, 0, "", "no blocks"), ZIP_RESULT_BAD_PARAM);
    EXPECT_EQ(high.open("a", 0, 0, 0, "no blocks", ""), ZIP_RESULT_OK) << "the local header needs nothing";
}

// The writer's extra counts against the 2-byte extra length: the caller's
// local extra may take 65515 bytes with the reservation; a global one that
// leaves no room for the ZIP64 extra the entry will or may need is refused.
TEST(Zip64, ExtraFieldsLeaveRoomForTheWritersOwn) {
    struct row {
        const char* what;
        std::uint64_t start;
        int zip64;
        std::uint32_t local, global;
        int result;
    };
    const row rows[] = {
        {"reserved, local 65515", 0, 1, 65515, 0, ZIP_RESULT_OK},
        {"reserved, local 65516", 0, 1, 65516, 0, ZIP_RESULT_BAD_PARAM},
        {"reserved, global 65515", 0, 1, 0, 65515, ZIP_RESULT_OK},
        {"reserved, global 65516", 0, 1, 0, 65516, ZIP_RESULT_BAD_PARAM},
        {"offset past 4 GiB, global 65523", k4G, 0, 0, 65523, ZIP_RESULT_OK},
        {"offset past 4 GiB, global 65524", k4G, 0, 0, 65524, ZIP_RESULT_BAD_PARAM},
        {"classic, global 65535", 0, 0, 0, 65535, ZIP_RESULT_OK},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        writer64 w(r.start);
        ASSERT_NE(w.zf, nullptr);
        const std::string local = one_block(r.local, 'l');
        const std::string global = one_block(r.global, 'g');
        ASSERT_EQ(w.open("n", 0, r.zip64, 0, local, global), r.result);
        if (r.result != ZIP_RESULT_OK) {
            EXPECT_EQ(w.f.length, r.start) << "nothing written";
            continue;
        }
        ASSERT_EQ(w.write("data"), ZIP_RESULT_OK);
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const checked_archive a = check_zip(w.f.bytes, r.start);
        ASSERT_TRUE(a.all_ok()) << a.problem;
        const local_header l = read_local(w.f.bytes, 0);
        EXPECT_EQ(l.extra_length, r.local + (r.zip64 != 0 ? 20u : 0u));
    }
}

// The same entries through a 32-bit table and a 64-bit one, inside the
// classic limits: the same bytes, and the same calls.
TEST(Zip64, ClassicArchivesDoNotDependOnTheTable) {
    const std::string text(50000, 't');
    fake_file f32;
    filefunc_table t32{};
    fill_fake_filefunc(&t32, &f32);
    writer64 w;
    ASSERT_NE(w.zf, nullptr);
    zip_archive* z32 = zipOpen2("a.zip", 0, nullptr, &t32);
    ASSERT_NE(z32, nullptr);
    for (zip_archive* zf : {z32, w.zf}) {
        ASSERT_EQ(zipOpenNewFileInZip3(zf, "s", nullptr, "LX", 2, "GX", 2, "c", 0, 0, 0, -MAX_WBITS, 8,
                                       Z_DEFAULT_STRATEGY, nullptr, 0),
                  ZIP_RESULT_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, text.data(), 20000), ZIP_RESULT_OK);
        ASSERT_EQ(zipOpenNewFileInZip(zf, "d", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 9), ZIP_RESULT_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, text.data(), static_cast<std::uint32_t>(text.size())), ZIP_RESULT_OK);
    }
    ASSERT_EQ(zipClose(z32, "g"), ZIP_RESULT_OK);
    ASSERT_EQ(w.close("g"), ZIP_RESULT_OK);
    EXPECT_TRUE(f32.bytes == w.f.bytes);
    EXPECT_EQ(f32.write_sizes(), w.f.write_sizes());
    ASSERT_EQ(f32.calls.size(), w.f.calls.size());
    for (std::size_t i = 0; i < f32.calls.size(); ++i) {
        EXPECT_EQ(f32.calls[i].op, w.f.calls[i].op) << i;
        EXPECT_EQ(f32.calls[i].offset, w.f.calls[i].offset) << i;
    }
    EXPECT_TRUE(check_zip(w.f.bytes).all_ok());
}

// Reserved entries written for real and read back: stored and deflated,
// through the 32-bit table (below 4 GiB the reservation needs no 64-bit
// positions) and both 64-bit ones.
TEST(Zip64, ReservedEntriesReadBack) {
    temp_dir dir;
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "reserved line " + std::to_string(i) + "\n";
    enum kind { stdio32, stdio64, win32_64 };
    for (kind k : {stdio32, stdio64, win32_64}) {
        SCOPED_TRACE(k);
        const std::string path = dir.file("r.zip");
        zip_archive* zf = nullptr;
        if (k == stdio32) {
            filefunc_table t;
            fill_fopen_filefunc(&t);
            zf = zipOpen2(path.c_str(), 0, nullptr, &t);
        } else {
            filefunc64_table t;
            if (k == stdio64) fill_fopen64_filefunc(&t);
            else fill_win32_filefunc64(&t);
            zf = zipOpen2_64(path.c_str(), 0, nullptr, &t);
        }
        ASSERT_NE(zf, nullptr);
        int method = 0;
        for (const char* name : {"stored.txt", "deflated.txt", "empty.txt"}) {
            ASSERT_EQ(zipOpenNewFileInZip4(zf, name, nullptr, nullptr, 0, nullptr, 0, nullptr, method,
                                           method == 0 ? 0 : 9, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 1),
                      ZIP_RESULT_OK);
            if (name[0] != 'e') {
                ASSERT_EQ(zipWriteInFileInZip(zf, text.data(), static_cast<std::uint32_t>(text.size())), ZIP_RESULT_OK);
            }
            ASSERT_EQ(zipCloseFileInZip(zf), ZIP_RESULT_OK);
            method = Z_DEFLATED;
        }
        ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
        const checked_archive a = check_zip(file_bytes(path));
        ASSERT_TRUE(a.all_ok()) << a.problem;
        ASSERT_EQ(a.entries.size(), 3u);
        for (const checked_entry& e : a.entries) {
            EXPECT_TRUE(e.local_zip64) << e.name;
            EXPECT_FALSE(e.central_zip64) << e.name << ": nothing overflows";
            EXPECT_EQ(e.version_needed, 45u);
        }
        EXPECT_EQ(std::string(a.entries[1].data.begin(), a.entries[1].data.end()), text);
        EXPECT_TRUE(a.entries[2].data.empty());
        std::remove(path.c_str());
    }
}

// The 64-bit tables on a real file past 4 GiB (sparse where the file system
// allows): positions told and reached on both sides of 4 GiB, and bytes
// written there land where they should.
TEST(Zip64, SixtyFourBitTablesTellAndSeekPastFourGib) {
    temp_dir dir;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "standard I/O" : "Windows");
        filefunc64_table t;
        if (k == 0) fill_fopen64_filefunc(&t);
        else fill_win32_filefunc64(&t);
        const std::string path = dir.file("big.bin");
        // An existing file, not an empty one created: the POSIX stand-in
        // gives a new archive a write-behind that reserves the disk space up
        // to each write, and the writes below would take 20 GiB of disk (and
        // fail where less is free, as with a few copies of the tests at once).
        put_file(path, "-");
        void* s = t.open(t.context, path.c_str(), OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_EXISTING);
        ASSERT_NE(s, nullptr);
        for (std::uint64_t pos : {kMarker - 1, kMarker, k4G, 5 * k4G + 3}) {
            SCOPED_TRACE(pos);
            ASSERT_EQ(t.seek64(t.context, s, static_cast<std::int64_t>(pos), SEEK_ORIGIN_START), 0);
            EXPECT_EQ(t.tell64(t.context, s), static_cast<std::int64_t>(pos));
            ASSERT_EQ(t.write(t.context, s, "ABCDEFGH", 8), 8u);
            EXPECT_EQ(t.tell64(t.context, s), static_cast<std::int64_t>(pos + 8));
            // Back into what was written, as the writer does for a local header.
            ASSERT_EQ(t.seek64(t.context, s, static_cast<std::int64_t>(pos + 2), SEEK_ORIGIN_START), 0);
            ASSERT_EQ(t.write(t.context, s, "xy", 2), 2u);
            ASSERT_EQ(t.seek64(t.context, s, -4, SEEK_ORIGIN_CURRENT), 0);
            EXPECT_EQ(t.tell64(t.context, s), static_cast<std::int64_t>(pos));
        }
        ASSERT_EQ(t.seek64(t.context, s, 0, SEEK_ORIGIN_END), 0);
        EXPECT_EQ(t.tell64(t.context, s), static_cast<std::int64_t>(5 * k4G + 11));
        EXPECT_EQ(t.seek64(t.context, s, -1, SEEK_ORIGIN_START), -1) << "no negative position";
        EXPECT_EQ(t.seek64(t.context, s, 0, 3), -1) << "no such origin";
        EXPECT_EQ(t.close(t.context, s), 0);
        EXPECT_EQ(std::filesystem::file_size(path), 5 * k4G + 11);

        filefunc_table r;
        if (k == 0) fill_fopen_filefunc(&r);
        else fill_win32_filefunc(&r);
        void* in = r.open(r.context, path.c_str(), OPEN_MODE_READ);
        ASSERT_NE(in, nullptr);
        // A 32-bit table refuses the position rather than truncate it.
        EXPECT_EQ(r.seek(r.context, in, 0, SEEK_ORIGIN_END), k == 0 ? 0 : -1);
        EXPECT_EQ(r.tell(r.context, in), -1);
        EXPECT_EQ(r.close(r.context, in), 0);

        void* again = t.open(t.context, path.c_str(), OPEN_MODE_READ);
        ASSERT_NE(again, nullptr);
        ASSERT_EQ(t.seek64(t.context, again, static_cast<std::int64_t>(5 * k4G + 3), SEEK_ORIGIN_START), 0);
        char got[8] = {};
        ASSERT_EQ(t.read(t.context, again, got, 8), 8u);
        EXPECT_EQ(std::string(got, 8), "ABxyEFGH");
        ASSERT_EQ(t.seek64(t.context, again, static_cast<std::int64_t>(kMarker - 1), SEEK_ORIGIN_START), 0);
        ASSERT_EQ(t.read(t.context, again, got, 8), 8u);
        // The first three positions overlap: each later write lies one byte further on.
        EXPECT_EQ(std::string(got, 8), "AAABxyEF");
        EXPECT_EQ(t.close(t.context, again), 0);
        std::filesystem::remove(path);
    }
}

}  // namespace
