// Entry writing, checked byte by byte through the recording in-memory table:
// both headers, the seek-back that fills CRC and sizes, the output buffer's
// write sizes, raw mode, the date and bit-flag rules, and the limits.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "fake_table.h"
#include "test_support.h"
#include "zip/zip.h"
#include "zip/zip_internal.h"

using namespace zip_internal;  // the writer's internals under test

namespace {

// Serves as the reference compressor: it packs the whole input in one call, independently of the
// archive writer. Negative window bits make zlib leave out its own header and trailer, which is
// the form a ZIP entry holds. Failures throw, so a broken helper ends the test instead of handing
// back wrong bytes.
bytes deflate_raw(const bytes& in, int level) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the largest output this stream can need for the input, so a single
    // deflate call with Z_FINISH reaches Z_STREAM_END. The surplus is cut off afterwards by
    // resizing to total_out.
    bytes out(deflateBound(&s, in.size()));
    s.next_in = in.data();
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Each byte is the low eight bits of one generator draw, and a fixed seed gives the same bytes on
// every run. Such data hardly shrink under deflate, so tests can use them to fill the output
// buffer several times even with method 8.
bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(gen());
    return b;
}

// Repeats a 45-character line, so b[45] is 'T' again and a length that is no multiple of 45 ends
// in the middle of the line. The result packs well and looks like text to zlib, which the internal
// attribute test relies on.
bytes text_bytes(std::size_t n) {
    const std::string line = "The quick brown fox jumps over the lazy dog.\n";
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(line[i % line.size()]);
    return b;
}

// One archive on a fresh recording table.
struct writer : fake_archive {
    // Opens an entry without extra fields or a comment and returns the library's result unchanged,
    // so it serves for expected refusals as well as for successes. A null info is passed on as
    // null.
    int open(const char* name, int method, int level, const zip_entry_info* info = nullptr) {
        return zipOpenNewFileInZip(zf, name, info, nullptr, 0, nullptr, 0, nullptr, method, level);
    }
    int write(const bytes& b) { return zipWriteInFileInZip(zf, b.data(), static_cast<std::uint32_t>(b.size())); }
    int write(const std::string& s) { return zipWriteInFileInZip(zf, s.data(), static_cast<std::uint32_t>(s.size())); }
    // The number of calls recorded so far is also the index of the next one. Two equal marks prove
    // that nothing reached the table in between, provided the call list was not cleared meanwhile.
    std::size_t mark() const { return f.calls.size(); }
    // Sizes of the write calls recorded from `from` up to the next tell.
    std::vector<std::uint32_t> writes_before_tell(std::size_t from) const {
        // Closing an entry writes the rest of the buffer, then tells, then seeks back to fill the
        // header. Stopping at the tell therefore keeps the three header writes out of the result.
        // The starting mark must be taken after the opening, which begins with a tell of its own
        // and would end the scan at once.
        std::vector<std::uint32_t> sizes;
        for (std::size_t i = from; i < f.calls.size() && f.calls[i].op != 't'; ++i) {
            if (f.calls[i].op == 'w') sizes.push_back(f.calls[i].size);
        }
        return sizes;
    }
};

// The two entries differ in method, level, date, attributes, extra fields and comment, so a value
// written to the wrong field or taken from the other entry shows up. The local headers are read
// first, because the directory checks reuse their sizes and positions.
TEST(EntryHeaders, StoredAndDeflatedEntriesFillEveryField) {
    writer w;
    ASSERT_NE(w.zf, nullptr);
    // The packed date is split into halves: 0x32EE6DAF must come out as date 0x32EE and time
    // 0x6DAF. The next two values are the internal and external attributes, which appear in the
    // central header alone.
    const zip_entry_info info1{{}, 0x32EE6DAFu, 0x0102u, 0x81A40020u, 0};
    const std::string stored_data = "stored payload";
    ASSERT_EQ(zipOpenNewFileInZip3(w.zf, "dir/stored.bin", &info1, "LEXTRA", 6, "GLOBAL-EXTRA", 12, "first entry", 0, 0,
                                   0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0),
              ZIP_RESULT_OK);
    ASSERT_EQ(w.write(stored_data), ZIP_RESULT_OK);
    ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK);

    const zip_entry_info info2{{}, 0x4A217C3Eu, 0x0002u, 0x00000010u, 0};
    // At 40000 bytes of incompressible data the packed entry exceeds two output buffers of 16384,
    // so part of it is already in the stream when the close goes back to the header.
    const bytes deflated_data = random_bytes(40000, 1);
    ASSERT_EQ(zipOpenNewFileInZip3(w.zf, "deflated.dat", &info2, nullptr, 0, "G2", 2, nullptr, 8, 9, 0, -MAX_WBITS, 8,
                                   Z_DEFAULT_STRATEGY, nullptr, 0),
              ZIP_RESULT_OK);
    ASSERT_EQ(w.write(deflated_data), ZIP_RESULT_OK);
    ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK);
    ASSERT_EQ(w.close(), ZIP_RESULT_OK);
    const bytes& b = w.f.bytes;

    const local_header l1 = read_local(b, 0);
    EXPECT_EQ(text_at(b, 0, 4), std::string("PK\x03\x04"));
    EXPECT_EQ(l1.signature, 0x04034b50u);
    EXPECT_EQ(l1.version_needed, 20u);
    EXPECT_EQ(l1.bit_flag, 0u);
    EXPECT_EQ(l1.method, 0u);
    EXPECT_EQ(l1.time, 0x6DAFu);
    EXPECT_EQ(l1.date, 0x32EEu);
    EXPECT_EQ(l1.crc, crc_of(stored_data));
    EXPECT_EQ(l1.compressed, stored_data.size());
    EXPECT_EQ(l1.uncompressed, stored_data.size());
    EXPECT_EQ(l1.name_length, 14u);
    EXPECT_EQ(l1.extra_length, 6u);
    EXPECT_EQ(l1.name, "dir/stored.bin");
    EXPECT_EQ(l1.extra, "LEXTRA");
    EXPECT_EQ(text_at(b, l1.data_at, stored_data.size()), stored_data);

    // The first entry takes 30 bytes of fixed header, 14 of name, 6 of local extra and 14 of data,
    // which puts the second header at offset 64. The same value must later appear as the second
    // directory entry's offset.
    const std::size_t second = l1.data_at + stored_data.size();
    const local_header l2 = read_local(b, second);
    EXPECT_EQ(l2.signature, 0x04034b50u);
    EXPECT_EQ(l2.version_needed, 20u);
    // Level 9 sets the value 2 in the flag, while the first entry, at level 0, has none.
    EXPECT_EQ(l2.bit_flag, 2u);
    EXPECT_EQ(l2.method, 8u);
    EXPECT_EQ(l2.time, 0x7C3Eu);
    EXPECT_EQ(l2.date, 0x4A21u);
    EXPECT_EQ(l2.crc, crc_of(deflated_data));
    EXPECT_EQ(l2.uncompressed, deflated_data.size());
    EXPECT_EQ(l2.name, "deflated.dat");
    // The second entry was given a global extra field but no local one, so "G2" must be missing
    // here and turn up in the central header.
    EXPECT_EQ(l2.extra_length, 0u);

    const directory d = read_directory(b);
    ASSERT_EQ(d.count, 2u);
    EXPECT_EQ(d.start, l2.data_at + l2.compressed) << "the directory follows the second entry's data";
    // Deflated data are checked by unpacking them, which leaves the exact packed bytes open while
    // still proving that the recorded size covers one complete stream.
    const bytes inflated = inflate_raw(b.data() + l2.data_at, l2.compressed);
    EXPECT_EQ(inflated, deflated_data);

    const central_header& c1 = d.entries[0];
    EXPECT_EQ(text_at(b, d.start, 4), std::string("PK\x01\x02"));
    EXPECT_EQ(c1.signature, 0x02014b50u);
    EXPECT_EQ(c1.made_by, 0u);
    EXPECT_EQ(c1.version_needed, 20u);
    EXPECT_EQ(c1.bit_flag, 0u);
    EXPECT_EQ(c1.method, 0u);
    EXPECT_EQ(c1.time, 0x6DAFu);
    EXPECT_EQ(c1.date, 0x32EEu);
    EXPECT_EQ(c1.crc, l1.crc);
    EXPECT_EQ(c1.compressed, l1.compressed);
    EXPECT_EQ(c1.uncompressed, l1.uncompressed);
    EXPECT_EQ(c1.name_length, 14u);
    // The central header carries the 12 bytes of the global extra field, not the 6 bytes of the
    // local one seen in the first local header.
    EXPECT_EQ(c1.extra_length, 12u);
    EXPECT_EQ(c1.comment_length, 11u);
    EXPECT_EQ(c1.disk, 0u);
    EXPECT_EQ(c1.internal_attr, 0x0102u);
    EXPECT_EQ(c1.external_attr, 0x81A40020u);
    EXPECT_EQ(c1.offset, 0u);
    EXPECT_EQ(c1.name, "dir/stored.bin");
    EXPECT_EQ(c1.extra, "GLOBAL-EXTRA");
    EXPECT_EQ(c1.comment, "first entry");

    const central_header& c2 = d.entries[1];
    EXPECT_EQ(c2.signature, 0x02014b50u);
    EXPECT_EQ(c2.made_by, 0u);
    EXPECT_EQ(c2.version_needed, 20u);
    EXPECT_EQ(c2.bit_flag, 2u);
    EXPECT_EQ(c2.method, 8u);
    EXPECT_EQ(c2.time, 0x7C3Eu);
    EXPECT_EQ(c2.date, 0x4A21u);
    EXPECT_EQ(c2.crc, crc_of(deflated_data));
    EXPECT_EQ(c2.compressed, l2.compressed);
    EXPECT_EQ(c2.uncompressed, deflated_data.size());
    EXPECT_EQ(c2.extra, "G2");
    EXPECT_EQ(c2.comment_length, 0u);
    EXPECT_EQ(c2.disk, 0u);
    EXPECT_EQ(c2.internal_attr, 0x0002u) << "random data is not text";
    EXPECT_EQ(c2.external_attr, 0x10u);
    EXPECT_EQ(c2.offset, second);
}

// CRC and sizes reach the local header by a seek to its offset 14 and three
// 4-byte writes, then a seek back to where the data ended.
TEST(EntryHeaders, SizesAndCrcAreFilledBySeekingBack) {
    // Both methods must leave the same trail of calls, because the compressor's last output goes
    // through the same buffer as stored bytes.
    for (int method : {0, 8}) {
        writer w;
        ASSERT_NE(w.zf, nullptr);
        ASSERT_EQ(w.open("first", 0, 0), ZIP_RESULT_OK);
        ASSERT_EQ(w.write(std::string("12345")), ZIP_RESULT_OK);
        ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK);
        // After a close the stream stands at the end of the data, which is where the next local
        // header begins. Here that is 30 + 5 + 5 = 40, so the seek must go to 54. With a header at
        // 0, a seek that forgot to add the header's position would go unnoticed.
        const std::uint32_t header_pos = static_cast<std::uint32_t>(w.f.position);
        ASSERT_EQ(w.open("second", method, 6), ZIP_RESULT_OK);
        const std::string data = "some data for the second entry";
        ASSERT_EQ(w.write(data), ZIP_RESULT_OK);
        const std::size_t before_close = w.mark();
        ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK);
        const std::uint32_t data_end = static_cast<std::uint32_t>(w.f.position);

        // Just the calls made by the close are kept. The 30 bytes of data fit in the buffer with
        // either method, so one write empties it and the positions in this list are fixed.
        std::vector<fake_call> tail(w.f.calls.begin() + static_cast<std::ptrdiff_t>(before_close), w.f.calls.end());
        ASSERT_EQ(tail.size(), 8u) << "method " << method;
        EXPECT_EQ(tail[0].op, 'w') << "the rest of the buffer";
        EXPECT_EQ(tail[1].op, 'e') << "the stream's own error, before the entry is listed";
        EXPECT_EQ(tail[2].op, 't');
        EXPECT_EQ(tail[3].op, 's');
        EXPECT_EQ(tail[3].offset, header_pos + 14);
        EXPECT_EQ(tail[3].origin, SEEK_ORIGIN_START);
        // Starting at offset 14, three consecutive 4-byte writes cover the CRC, the compressed
        // size and the uncompressed size, bytes 14 to 25. The name length begins at 26 and must
        // stay as it was.
        for (int i = 4; i < 7; ++i) {
            EXPECT_EQ(tail[i].op, 'w');
            EXPECT_EQ(tail[i].size, 4u);
        }
        EXPECT_EQ(tail[7].op, 's');
        EXPECT_EQ(tail[7].offset, data_end);
        EXPECT_EQ(tail[7].origin, SEEK_ORIGIN_START);

        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const local_header l = read_local(w.f.bytes, header_pos);
        EXPECT_EQ(l.crc, crc_of(data));
        EXPECT_EQ(l.uncompressed, data.size());
        // The compressed size must reach exactly to the position the close returned to, which ties
        // the header's figure to the bytes really written.
        EXPECT_EQ(l.data_at + l.compressed, data_end);
        const directory d = read_directory(w.f.bytes);
        ASSERT_EQ(d.count, 2u);
        EXPECT_EQ(d.start, data_end) << "writing went on where the data ended";
        EXPECT_EQ(d.entries[1].offset, header_pos);
    }
}

// Each row writes one empty entry and expects the same date and time in the local and the central
// header. The broken-down fields are given as second, minute, hour, day, month counted from 0, and
// year.
TEST(DosDate, FromInfo) {
    struct row {
        const char* what;
        bool null_info;
        zip_entry_info info;
        std::uint32_t date, time;
    };
    // The date is year << 9 | month << 5 | day, with the year counted from 1980 and the month from
    // 1. The time is hour << 11 | minute << 5 | second / 2. For 14 July 2005 that is 25 << 9 | 7
    // << 5 | 14 = 0x32EE, and 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF.
    const row rows[] = {
        {"null info", true, {}, 0, 0},
        {"all fields zero", false, {}, 0x0020, 0},
        {"full year 2005", false, {{30, 45, 13, 14, 6, 2005}, 0, 0, 0, 0}, 0x32EE, 0x6DAF},
        {"year 105 from 1900", false, {{30, 45, 13, 14, 6, 105}, 0, 0, 0, 0}, 0x32EE, 0x6DAF},
        {"year 1980", false, {{0, 0, 0, 1, 0, 1980}, 0, 0, 0, 0}, 0x0021, 0},
        {"year 80 is 1980", false, {{0, 0, 0, 1, 0, 80}, 0, 0, 0, 0}, 0x0021, 0},
        {"year 81 from 1900", false, {{0, 0, 0, 1, 0, 81}, 0, 0, 0, 0}, 0x0221, 0},
        {"year 79 is an offset", false, {{0, 0, 0, 1, 0, 79}, 0, 0, 0, 0}, 0x9E21, 0},
        {"year 1979 keeps 7 bits", false, {{0, 0, 0, 1, 0, 1979}, 0, 0, 0, 0}, 0xD621, 0},
        {"last DOS time", false, {{58, 59, 23, 31, 11, 2107}, 0, 0, 0, 0}, 0xFF9F, 0xBF7D},
        {"year 2108 wraps", false, {{0, 0, 0, 1, 0, 2108}, 0, 0, 0, 0}, 0x0021, 0},
        {"sec 59 is 58", false, {{59, 0, 0, 1, 0, 1980}, 0, 0, 0, 0}, 0x0021, 29},
        {"sec 1 is 0", false, {{1, 1, 0, 1, 0, 1980}, 0, 0, 0, 0}, 0x0021, 32},
        {"dos_date wins", false, {{30, 45, 13, 14, 6, 2005}, 0x12345678u, 0, 0, 0}, 0x1234, 0x5678},
    };
    // Years from 1980 lose 1980, those from 80 to 1979 lose 80, and smaller ones count as they
    // are; seven bits are kept. So 105 becomes 25, 79 stays 79 (0x9E21), and 1979 becomes 1899,
    // whose low seven bits are 107 (0xD621). By the same cut 2108 becomes 128 and then 0.
    for (const row& r : rows) {
        writer w;
        ASSERT_NE(w.zf, nullptr);
        ASSERT_EQ(w.open("d", 0, 0, r.null_info ? nullptr : &r.info), ZIP_RESULT_OK) << r.what;
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const local_header l = read_local(w.f.bytes, 0);
        EXPECT_EQ(l.date, r.date) << r.what;
        EXPECT_EQ(l.time, r.time) << r.what;
        const directory d = read_directory(w.f.bytes);
        ASSERT_EQ(d.count, 1u);
        EXPECT_EQ(d.entries[0].date, r.date) << r.what;
        EXPECT_EQ(d.entries[0].time, r.time) << r.what;
        // A null info differs from a zeroed one: its date is 0, whereas zeroed fields still yield
        // month 1 and so 0x0020. Both attributes must be 0 as well, since there is nothing to take
        // them from.
        if (r.null_info) {
            EXPECT_EQ(d.entries[0].internal_attr, 0u);
            EXPECT_EQ(d.entries[0].external_attr, 0u);
        }
    }
}

// The level alone chooses the flag: 1 gives 6, 2 gives 4, 8 and 9 give 2, and the other levels in
// the table give 0. A stored entry gets the same value although no compressor runs for it.
TEST(BitFlag, FollowsLevelWhateverTheMethod) {
    const struct {
        int level;
        std::uint32_t flag;
    } rows[] = {{-1, 0}, {0, 0}, {1, 6}, {2, 4}, {3, 0}, {7, 0}, {8, 2}, {9, 2}};
    for (int method : {0, 8}) {
        for (const auto& r : rows) {
            writer w;
            ASSERT_NE(w.zf, nullptr);
            ASSERT_EQ(w.open("f", method, r.level), ZIP_RESULT_OK) << r.level;
            ASSERT_EQ(w.write(std::string("abcabcabc")), ZIP_RESULT_OK);
            ASSERT_EQ(w.close(), ZIP_RESULT_OK);
            const local_header l = read_local(w.f.bytes, 0);
            const directory d = read_directory(w.f.bytes);
            ASSERT_EQ(d.count, 1u);
            EXPECT_EQ(l.bit_flag, r.flag) << "method " << method << " level " << r.level;
            EXPECT_EQ(d.entries[0].bit_flag, r.flag) << "method " << method << " level " << r.level;
            EXPECT_EQ(l.method, static_cast<std::uint32_t>(method));
            EXPECT_EQ(d.entries[0].method, static_cast<std::uint32_t>(method));
        }
    }
}

TEST(BitFlag, Utf8AsksForBit11AndTheNtfsHost) {
    // Bit 11 beside the level's bits, in both headers; the host byte of
    // "version made by" is NTFS (11) for such an entry and MS-DOS (0) for
    // the rest, whose bytes stay as they were.
    for (const std::uint32_t utf8 : {0u, 1u}) {
        for (const int level : {-1, 1, 9}) {
            writer w;
            ASSERT_NE(w.zf, nullptr);
            // Everything but utf8 stays zero, so the two passes of the outer loop differ in that
            // one field.
            zip_entry_info info{};
            info.utf8 = utf8;
            // The name holds the same UTF-8 bytes in both passes, which shows that bit 11 follows
            // info.utf8 and is not deduced from the name.
            ASSERT_EQ(w.open("\xc3\xa9.txt", 8, level, &info), ZIP_RESULT_OK);
            ASSERT_EQ(w.write(std::string("abc")), ZIP_RESULT_OK);
            ASSERT_EQ(w.close(), ZIP_RESULT_OK);
            const std::uint32_t level_bits = level == 1 ? 6u : level == 9 ? 2u : 0u;
            // The two parts are independent bits and are simply joined: level 1 with utf8 gives 6
            // | 0x800 = 0x806, level 9 gives 0x802.
            const std::uint32_t expected = level_bits | (utf8 != 0 ? 0x800u : 0u);
            const local_header l = read_local(w.f.bytes, 0);
            const directory d = read_directory(w.f.bytes);
            ASSERT_EQ(d.count, 1u);
            EXPECT_EQ(l.bit_flag, expected) << "utf8 " << utf8 << " level " << level;
            EXPECT_EQ(d.entries[0].bit_flag, expected) << "utf8 " << utf8 << " level " << level;
            // The host sits in the high byte of the field, so 11 appears as 0x0B00 with a low byte
            // of 0.
            EXPECT_EQ(d.entries[0].made_by, utf8 != 0 ? 0x0B00u : 0u);
            EXPECT_EQ(l.version_needed, 20u);
        }
    }
}

// Every refusal comes before anything else: no call reaches the table and an
// entry already open stays open.
TEST(EntryOpen, RefusalsChangeNothing) {
    // A length of 65536 is one more than a 16-bit header field can hold. The rows keep plain
    // pointers into these two buffers, so both must live as long as the table.
    const std::string long_text(65536, 'n');
    const bytes long_extra(65536, 0xEE);
    struct row {
        const char* what;
        // The null handle goes to the refused call alone. The archive with the open entry exists
        // in these rows too and is checked in the same way afterwards.
        bool null_archive;
        const char* name;
        const void* local_extra;
        std::uint32_t local_length;
        const void* global_extra;
        std::uint32_t global_length;
        const char* comment;
        int method;
        const char* password;
    };
    const row rows[] = {
        {"password", false, "n", nullptr, 0, nullptr, 0, nullptr, 8, "secret"},
        {"empty password", false, "n", nullptr, 0, nullptr, 0, nullptr, 0, ""},
        {"password and null archive", true, "n", nullptr, 0, nullptr, 0, nullptr, 8, "secret"},
        {"null archive", true, "n", nullptr, 0, nullptr, 0, nullptr, 8, nullptr},
        {"null archive and bad method", true, "n", nullptr, 0, nullptr, 0, nullptr, 12, nullptr},
        {"method 12", false, "n", nullptr, 0, nullptr, 0, nullptr, 12, nullptr},
        {"method 1", false, "n", nullptr, 0, nullptr, 0, nullptr, 1, nullptr},
        {"method -1", false, "n", nullptr, 0, nullptr, 0, nullptr, -1, nullptr},
        {"name of 65536", false, long_text.c_str(), nullptr, 0, nullptr, 0, nullptr, 8, nullptr},
        {"comment of 65536", false, "n", nullptr, 0, nullptr, 0, long_text.c_str(), 0, nullptr},
        {"local extra of 65536", false, "n", long_extra.data(), 65536, nullptr, 0, nullptr, 0, nullptr},
        {"global extra of 65536", false, "n", nullptr, 0, long_extra.data(), 65536, nullptr, 0, nullptr},
    };
    for (const row& r : rows) {
        writer w;
        ASSERT_NE(w.zf, nullptr);
        // An accepted opening would first end this entry, so having one open shows that the
        // parameters are checked before that step. If they were checked later, the entry would be
        // closed and the next write would fail.
        ASSERT_EQ(w.open("first", 8, 6), ZIP_RESULT_OK);
        ASSERT_EQ(w.write(std::string("abc")), ZIP_RESULT_OK);
        const std::size_t before = w.mark();
        EXPECT_EQ(zipOpenNewFileInZip3(r.null_archive ? nullptr : w.zf, r.name, nullptr, r.local_extra, r.local_length,
                                       r.global_extra, r.global_length, r.comment, r.method, 6, 0, -MAX_WBITS, 8,
                                       Z_DEFAULT_STRATEGY, r.password, 0),
                  ZIP_RESULT_BAD_PARAM)
            << r.what;
        EXPECT_EQ(w.mark(), before) << r.what << ": no call may reach the table";
        ASSERT_EQ(w.write(std::string("def")), ZIP_RESULT_OK) << r.what << ": the open entry stays open";
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const directory d = read_directory(w.f.bytes);
        ASSERT_EQ(d.count, 1u) << r.what;
        EXPECT_EQ(d.entries[0].name, "first");
        // The three bytes before the refusal and the three after it must count as one run of six.
        // That proves the refused call disturbed neither the running CRC nor the compressor.
        EXPECT_EQ(d.entries[0].crc, crc_of(std::string("abcdef")));
        EXPECT_EQ(d.entries[0].uncompressed, 6u);
    }
}

// A null name is replaced by a single dash in both headers, so its data begin at 30 + 1 = 31. The
// data are read at that position to show that the length field and the bytes written agree.
TEST(EntryOpen, NullNameIsDashAndEmptyNameHasNoBytes) {
    struct row {
        const char* name;
        std::string stored;
    };
    for (const row& r : {row{nullptr, "-"}, row{"", ""}}) {
        writer w;
        ASSERT_NE(w.zf, nullptr);
        ASSERT_EQ(w.open(r.name, 0, 0), ZIP_RESULT_OK);
        ASSERT_EQ(w.write(std::string("xyz")), ZIP_RESULT_OK);
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const local_header l = read_local(w.f.bytes, 0);
        EXPECT_EQ(l.name_length, r.stored.size());
        EXPECT_EQ(l.name, r.stored);
        EXPECT_EQ(l.data_at, 30 + r.stored.size());
        EXPECT_EQ(text_at(w.f.bytes, l.data_at, 3), "xyz");
        const directory d = read_directory(w.f.bytes);
        ASSERT_EQ(d.count, 1u);
        EXPECT_EQ(d.entries[0].name_length, r.stored.size());
        EXPECT_EQ(d.entries[0].name, r.stored);
    }
}

// When the buffer is written: once full, by the call that brings the next
// byte; a call that fills it to the end, or an empty one, writes nothing;
// the close writes the rest. Counted as the data writes made by the end
// of each call of a stored entry.
TEST(EntryData, AFullBufferWaitsForTheNextByte) {
    // The row values hold only if this public constant equals the writer's real buffer size, since
    // every expected count depends on where the buffer becomes full.
    constexpr std::uint32_t kFull = ZIP_WRITE_BUFFER_SIZE;
    struct row {
        std::vector<std::uint32_t> pieces;
        std::vector<std::size_t> writes_after;  // after each piece, then after the close
    };
    // With pieces of kFull, kFull and 1, the first call only fills the buffer. The second finds it
    // full, writes it and fills it again. The third writes that one for its single byte, and the
    // close writes the byte, giving 0, 1, 2, 3. One piece of 2 * kFull writes once inside the call
    // and once at the close.
    const row rows[] = {
        {{kFull, kFull, 1}, {0, 1, 2, 3}}, {{kFull - 1, 1, 1}, {0, 0, 1, 2}}, {{2 * kFull}, {1, 2}},
        {{2 * kFull + 1}, {2, 3}},         {{kFull, 0, 0}, {0, 0, 0, 1}},     {{0}, {0, 0}},
    };
    for (const row& r : rows) {
        std::size_t total = 0;
        for (std::uint32_t n : r.pieces) total += n;
        const bytes data = random_bytes(total, 3);
        writer w;
        ASSERT_NE(w.zf, nullptr);
        ASSERT_EQ(w.open("e", 0, 0), ZIP_RESULT_OK);
        const std::size_t after_open = w.mark();
        // Counts from the end of the opening, so the header's own writes are left out. It is valid
        // only until the entry is closed, because the close adds writes for the header fields;
        // those of the buffer are therefore counted separately below.
        const auto data_writes = [&] {
            std::size_t n = 0;
            for (std::size_t i = after_open; i < w.f.calls.size(); ++i) n += w.f.calls[i].op == 'w' ? 1 : 0;
            return n;
        };
        std::vector<std::size_t> seen;
        std::size_t at = 0;
        for (std::uint32_t n : r.pieces) {
            ASSERT_EQ(zipWriteInFileInZip(w.zf, data.data() + at, n), ZIP_RESULT_OK);
            at += n;
            seen.push_back(data_writes());
        }
        const std::size_t before_close = w.mark();
        ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK);
        std::size_t close_writes = 0;  // the buffer's rest, before the header is revisited
        // The count stops at the first call that is not a write. An entry without data makes none
        // here, so its total stays at 0.
        for (std::size_t i = before_close; i < w.f.calls.size() && w.f.calls[i].op == 'w'; ++i) ++close_writes;
        seen.push_back(seen.back() + close_writes);
        EXPECT_EQ(seen, r.writes_after) << "pieces of " << r.pieces.size();
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
    }
}

// Entry data reach the stream in writes of exactly 16384 bytes but the last
// of each entry, whatever the sizes of the pieces handed over.
TEST(EntryData, WritesAreFullBuffersButTheLast) {
    // The lists end just below, on and above the buffer's size. The first adds up to 83769 bytes,
    // which stored means five writes of 16384 and a last one of 1849; {32768, 7} means two full
    // writes and one of 7.
    const std::vector<std::vector<std::uint32_t>> piece_lists = {
        {1, 1000, 16383, 16385, 50000}, {16383, 1, 16384, 1}, {50000}, {16385}, {1, 1, 1}, {32768, 7},
    };
    for (int method : {0, 8}) {
        for (const auto& pieces : piece_lists) {
            std::size_t total = 0;
            for (std::uint32_t n : pieces) total += n;
            // The total serves as the seed too, so lists of different length are filled with
            // different bytes.
            const bytes data = random_bytes(total, static_cast<unsigned>(total));
            writer w;
            ASSERT_NE(w.zf, nullptr);
            ASSERT_EQ(w.open("e", method, 1), ZIP_RESULT_OK);
            const std::size_t after_open = w.mark();
            std::size_t at = 0;
            for (std::uint32_t n : pieces) {
                ASSERT_EQ(zipWriteInFileInZip(w.zf, data.data() + at, n), ZIP_RESULT_OK);
                at += n;
            }
            ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK);
            // The mark lies after the opening and the scan ends at the close's tell, so the list
            // holds entry data alone, without any header field.
            const std::vector<std::uint32_t> sizes = w.writes_before_tell(after_open);
            ASSERT_EQ(w.close(), ZIP_RESULT_OK);

            const local_header l = read_local(w.f.bytes, 0);
            // Without this check an entry that wrote nothing would pass the loop below unexamined,
            // as every list here contains data.
            ASSERT_FALSE(sizes.empty());
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                if (i + 1 < sizes.size()) {
                    EXPECT_EQ(sizes[i], kOutBufferSize) << "method " << method << " write " << i;
                } else {
                    // The last write may be a full buffer but never an empty one. Data that end
                    // exactly on the boundary must not be followed by a write of zero bytes.
                    EXPECT_GE(sizes[i], 1u);
                    EXPECT_LE(sizes[i], kOutBufferSize);
                }
                sum += sizes[i];
            }
            EXPECT_EQ(sum, l.compressed) << "method " << method;
            EXPECT_EQ(l.uncompressed, total);
            EXPECT_EQ(l.crc, crc_of(data));
            // Stored bytes can be compared where they lie. Deflated ones are unpacked first, since
            // their exact form is the compressor's choice.
            if (method == 0) {
                EXPECT_EQ(l.compressed, total);
                EXPECT_EQ(w.f.slice(l.data_at, total), data);
            } else {
                EXPECT_EQ(inflate_raw(w.f.bytes.data() + l.data_at, l.compressed), data) << "method 8";
            }
        }
    }
}

// The entry is stored, so 16384 bytes handed over are also 16384 bytes of output and fill the
// buffer exactly. The close must then send them as one write, with no second one behind it.
TEST(EntryData, FullBufferWaitsForTheClose) {
    writer w;
    ASSERT_NE(w.zf, nullptr);
    ASSERT_EQ(w.open("full", 0, 0), ZIP_RESULT_OK);
    const std::size_t after_open = w.mark();
    const bytes data = random_bytes(kOutBufferSize, 7);
    ASSERT_EQ(w.write(data), ZIP_RESULT_OK);
    EXPECT_EQ(w.mark(), after_open) << "a buffer just filled is not written yet";
    ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK);
    EXPECT_EQ(w.writes_before_tell(after_open), std::vector<std::uint32_t>{kOutBufferSize});
}

TEST(EntryData, EmptyPieceLeavesTheCrc) {
    for (int method : {0, 8}) {
        writer w;
        ASSERT_NE(w.zf, nullptr);
        ASSERT_EQ(w.open("c", method, 6), ZIP_RESULT_OK);
        const char data[] = "abcdef";
        ASSERT_EQ(zipWriteInFileInZip(w.zf, data, 3), ZIP_RESULT_OK);
        const std::size_t before = w.mark();
        ASSERT_EQ(zipWriteInFileInZip(w.zf, data + 3, 0), ZIP_RESULT_OK);
        // zlib's crc32 returns its starting value when given a null pointer, so passing this piece
        // on would reset the running CRC to 0. The entry would then end with the CRC of "def"
        // instead of that of "abcdef".
        ASSERT_EQ(zipWriteInFileInZip(w.zf, nullptr, 0), ZIP_RESULT_OK);
        EXPECT_EQ(w.mark(), before) << "nothing written";
        ASSERT_EQ(zipWriteInFileInZip(w.zf, data + 3, 3), ZIP_RESULT_OK);
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const directory d = read_directory(w.f.bytes);
        ASSERT_EQ(d.count, 1u);
        EXPECT_EQ(d.entries[0].crc, crc_of(std::string("abcdef"))) << "method " << method;
        EXPECT_EQ(d.entries[0].uncompressed, 6u);
    }
}

TEST(EntryData, EmptyEntries) {
    // Stored: CRC and sizes 0, the next local header right after the header.
    {
        writer w;
        ASSERT_NE(w.zf, nullptr);
        ASSERT_EQ(w.open("empty", 0, 0), ZIP_RESULT_OK);
        // The first entry is never closed by hand; opening the second does it. Its CRC and sizes
        // must be filled in all the same.
        ASSERT_EQ(w.open("next", 0, 0), ZIP_RESULT_OK);
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const local_header l = read_local(w.f.bytes, 0);
        EXPECT_EQ(l.crc, 0u);
        EXPECT_EQ(l.compressed, 0u);
        EXPECT_EQ(l.uncompressed, 0u);
        // With no data in between, the second header starts after 30 bytes of fixed header and the
        // 5 letters of the first name, at 35.
        EXPECT_EQ(read_local(w.f.bytes, 35).name, "next");
    }
    // Deflated: the compressed size is the compressor's end-of-stream output.
    for (int level : {-1, 1, 9}) {
        writer w;
        ASSERT_NE(w.zf, nullptr);
        ASSERT_EQ(w.open("empty", 8, level), ZIP_RESULT_OK);
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        // The helper packs nothing at the same level, and its output must match the entry byte for
        // byte, so the writer adds nothing to the compressor's own ending.
        const bytes end_of_stream = deflate_raw({}, level);
        const local_header l = read_local(w.f.bytes, 0);
        EXPECT_EQ(l.crc, 0u);
        EXPECT_EQ(l.uncompressed, 0u);
        EXPECT_EQ(l.compressed, end_of_stream.size());
        // An empty deflate stream is one block with 3 header bits and a 7-bit end code, 10 bits in
        // all, which round up to 2 bytes at any of these levels.
        EXPECT_EQ(l.compressed, 2u);
        EXPECT_EQ(w.f.slice(l.data_at, l.compressed), end_of_stream);
        const directory d = read_directory(w.f.bytes);
        ASSERT_EQ(d.count, 1u);
        EXPECT_EQ(d.entries[0].compressed, 2u);
    }
}

// The implied close must do all that an explicit one does: finish the compressor, empty the
// buffer, fill in the header and list the entry. Only then may the second header be written, right
// behind the first entry's data.
TEST(EntryOpen, OpeningAnotherEndsTheOpenEntryFirst) {
    writer w;
    ASSERT_NE(w.zf, nullptr);
    const bytes one = text_bytes(30000);
    ASSERT_EQ(w.open("one", 8, 6), ZIP_RESULT_OK);
    ASSERT_EQ(w.write(one), ZIP_RESULT_OK);
    ASSERT_EQ(w.open("two", 0, 0), ZIP_RESULT_OK);
    ASSERT_EQ(w.write(std::string("second")), ZIP_RESULT_OK);
    ASSERT_EQ(w.close(), ZIP_RESULT_OK);
    const directory d = read_directory(w.f.bytes);
    ASSERT_EQ(d.count, 2u);
    EXPECT_EQ(d.entries[0].name, "one");
    EXPECT_EQ(d.entries[1].name, "two");
    const local_header l1 = read_local(w.f.bytes, 0);
    EXPECT_EQ(l1.crc, crc_of(one));
    EXPECT_EQ(l1.uncompressed, one.size());
    EXPECT_EQ(d.entries[0].crc, crc_of(one));
    EXPECT_EQ(d.entries[0].compressed, l1.compressed);
    EXPECT_EQ(inflate_raw(w.f.bytes.data() + l1.data_at, l1.compressed), one);
    EXPECT_EQ(d.entries[1].offset, l1.data_at + l1.compressed);
    EXPECT_EQ(read_local(w.f.bytes, d.entries[1].offset).crc, crc_of(std::string("second")));
}

// In raw mode the writer neither compresses nor computes a CRC. It counts the bytes it is handed
// as the compressed size and takes the uncompressed size and the CRC from the raw close.
TEST(RawMode, DataAsHandedWithTheCallersFigures) {
    const bytes plain = text_bytes(40000);
    const bytes packed = deflate_raw(plain, 9);
    writer w;
    ASSERT_NE(w.zf, nullptr);
    // Deflated data handed over in pieces, closed with its true figures.
    ASSERT_EQ(zipOpenNewFileInZip2(w.zf, "packed", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 9, 1), ZIP_RESULT_OK);
    const std::uint32_t half = static_cast<std::uint32_t>(packed.size() / 2);
    ASSERT_EQ(zipWriteInFileInZip(w.zf, packed.data(), half), ZIP_RESULT_OK);
    // The second length is what remains after the first half, so an odd total loses no byte.
    // Splitting the data shows that the compressed size is added up over several writes.
    ASSERT_EQ(zipWriteInFileInZip(w.zf, packed.data() + half, static_cast<std::uint32_t>(packed.size()) - half),
              ZIP_RESULT_OK);
    ASSERT_EQ(zipCloseFileInZipRaw(w.zf, static_cast<std::uint32_t>(plain.size()), crc_of(plain)), ZIP_RESULT_OK);
    // Stored bytes: the size is the count written (another is refused, the
    // entry staying open); the CRC is taken as given.
    ASSERT_EQ(zipOpenNewFileInZip2(w.zf, "stored", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1), ZIP_RESULT_OK);
    ASSERT_EQ(w.write(std::string("abc")), ZIP_RESULT_OK);
    EXPECT_EQ(zipCloseFileInZipRaw(w.zf, 1234, 0xDEADBEEFu), ZIP_RESULT_BAD_PARAM);
    ASSERT_EQ(zipCloseFileInZipRaw(w.zf, 3, 0xDEADBEEFu), ZIP_RESULT_OK);
    // The plain close has no figures for a raw entry: refused, the entry
    // stays open for the raw close.
    ASSERT_EQ(zipOpenNewFileInZip2(w.zf, "plain close", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 6, 1),
              ZIP_RESULT_OK);
    ASSERT_EQ(w.write(packed), ZIP_RESULT_OK);
    EXPECT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_BAD_PARAM);
    // The raw close succeeding after the refusal proves that the refused plain close ended nothing
    // and wrote nothing into the entry.
    ASSERT_EQ(zipCloseFileInZipRaw(w.zf, static_cast<std::uint32_t>(plain.size()), crc_of(plain)), ZIP_RESULT_OK);
    ASSERT_EQ(w.close(), ZIP_RESULT_OK);

    const directory d = read_directory(w.f.bytes);
    ASSERT_EQ(d.count, 3u);
    struct expected {
        std::uint32_t method, crc, compressed, uncompressed;
    };
    const expected e[] = {
        {8, crc_of(plain), static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(plain.size())},
        {0, 0xDEADBEEFu, 3, 3},
        {8, crc_of(plain), static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(plain.size())},
    };
    // Both headers are compared with the same figures, because the close must fill in the local
    // one by seeking back and list the same values in the directory.
    for (std::size_t i = 0; i < 3; ++i) {
        const central_header& c = d.entries[i];
        const local_header l = read_local(w.f.bytes, c.offset);
        EXPECT_EQ(c.method, e[i].method) << c.name;
        EXPECT_EQ(c.crc, e[i].crc) << c.name;
        EXPECT_EQ(c.compressed, e[i].compressed) << c.name;
        EXPECT_EQ(c.uncompressed, e[i].uncompressed) << c.name;
        EXPECT_EQ(l.crc, e[i].crc) << c.name;
        EXPECT_EQ(l.compressed, e[i].compressed) << c.name;
        EXPECT_EQ(l.uncompressed, e[i].uncompressed) << c.name;
    }
    const local_header l0 = read_local(w.f.bytes, 0);
    EXPECT_EQ(w.f.slice(l0.data_at, packed.size()), packed) << "raw data go out unchanged";
    EXPECT_EQ(text_at(w.f.bytes, read_local(w.f.bytes, d.entries[1].offset).data_at, 3), "abc");
}

// For a deflated entry zlib judges whether the data look like text. If they do, the attribute
// becomes 1, replacing the caller's value; otherwise that value stays.
TEST(InternalAttr, OnlyCompressedEntriesGetTheTextGuess) {
    const bytes text = text_bytes(5000);
    const bytes binary = random_bytes(5000, 3);
    struct row {
        const char* what;
        int method;
        int raw;
        std::uint32_t given;
        const bytes* data;
        std::uint32_t stored;
    };
    // The value 0x0102 tells replacing from merging: text must turn it into 1, whereas joining the
    // bits would give 0x0103. It also uses both bytes of the field, so a change to just one of
    // them would show.
    const row rows[] = {
        {"deflated binary keeps the info", 8, 0, 0x0102, &binary, 0x0102},
        {"deflated text", 8, 0, 0, &text, 1},
        {"deflated text overwrites both bytes", 8, 0, 0x0102, &text, 1},
        {"stored text keeps the info", 0, 0, 0x0102, &text, 0x0102},
        {"stored text without attribute", 0, 0, 0, &text, 0},
        {"raw text keeps the info", 8, 1, 0x0102, &text, 0x0102},
        {"raw text without attribute", 8, 1, 0, &text, 0},
    };
    // One archive for all: the compressor's guess for an earlier entry must
    // not reach a later stored or raw one.
    writer w;
    ASSERT_NE(w.zf, nullptr);
    for (const row& r : rows) {
        // The row's value takes the third place, the internal attribute. The packed date and the
        // external attributes stay 0.
        const zip_entry_info info{{}, 0, r.given, 0, 0};
        ASSERT_EQ(zipOpenNewFileInZip2(w.zf, r.what, &info, nullptr, 0, nullptr, 0, nullptr, r.method, 6, r.raw),
                  ZIP_RESULT_OK)
            << r.what;
        ASSERT_EQ(w.write(*r.data), ZIP_RESULT_OK);
        // The close has to match the mode, as a raw entry is refused by the plain one. The raw
        // rows hand over unpacked text under method 8, which does no harm here because only the
        // directory is read.
        ASSERT_EQ(r.raw != 0 ? zipCloseFileInZipRaw(w.zf, static_cast<std::uint32_t>(r.data->size()), crc_of(*r.data))
                             : zipCloseFileInZip(w.zf),
                  ZIP_RESULT_OK);
    }
    ASSERT_EQ(w.close(), ZIP_RESULT_OK);
    const directory d = read_directory(w.f.bytes);
    // The loop below indexes the table by directory position, so the counts must agree before it
    // starts.
    ASSERT_EQ(d.entries.size(), std::size(rows));
    for (std::size_t i = 0; i < d.entries.size(); ++i) {
        EXPECT_EQ(d.entries[i].internal_attr, rows[i].stored) << rows[i].what;
    }
}

// A null handle and a valid one without an open entry give the same result. The close afterwards
// must still succeed and leave a readable directory with no entries.
TEST(EntryState, WriteAndCloseNeedAnOpenEntry) {
    EXPECT_EQ(zipWriteInFileInZip(nullptr, "a", 1), ZIP_RESULT_BAD_PARAM);
    EXPECT_EQ(zipCloseFileInZip(nullptr), ZIP_RESULT_BAD_PARAM);
    EXPECT_EQ(zipCloseFileInZipRaw(nullptr, 1, 1), ZIP_RESULT_BAD_PARAM);
    writer w;
    ASSERT_NE(w.zf, nullptr);
    const std::size_t before = w.mark();
    EXPECT_EQ(zipWriteInFileInZip(w.zf, "a", 1), ZIP_RESULT_BAD_PARAM);
    EXPECT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_BAD_PARAM);
    EXPECT_EQ(zipCloseFileInZipRaw(w.zf, 1, 1), ZIP_RESULT_BAD_PARAM);
    EXPECT_EQ(w.mark(), before);
    ASSERT_EQ(w.close(), ZIP_RESULT_OK);
    EXPECT_EQ(read_directory(w.f.bytes).count, 0u);
}

// Whatever closing an entry returns, the entry is over. A failed call of
// the stream fails the handle: the next entry is refused and zipClose
// writes nothing more and fails (the sticky rule, tests/unit/test_zip_errors.cpp).
TEST(EntryState, EveryCloseResultEndsTheEntry) {
    struct row {
        const char* what;
        long fail_at;  // counted from the first call of the close; -1: none
    };
    // The close of a stored entry holding 3 bytes makes these calls: the
    // buffer's write, the error slot, tell, seek to the header, three
    // writes, seek back.
    const row rows[] = {
        {"no failure", -1},        {"buffer write", 0}, {"error slot", 1}, {"tell", 2},
        {"seek to the header", 3}, {"CRC write", 4},    {"size write", 6}, {"seek back", 7},
    };
    for (const row& r : rows) {
        writer w;
        ASSERT_NE(w.zf, nullptr);
        ASSERT_EQ(w.open("e", 0, 0), ZIP_RESULT_OK);
        ASSERT_EQ(w.write(std::string("abc")), ZIP_RESULT_OK);
        // The fake numbers its calls from the start of the archive, so the row's offset is added
        // to the calls already made. For "tell" the third call of the close fails.
        if (r.fail_at >= 0) w.f.fail_call = static_cast<long>(w.mark()) + r.fail_at;
        EXPECT_EQ(zipCloseFileInZip(w.zf), r.fail_at < 0 ? ZIP_RESULT_OK : ZIP_RESULT_IO_ERROR) << r.what;
        // Exactly one fault shows that the planned call was really reached and that no later one
        // failed too.
        EXPECT_EQ(w.f.faults, r.fail_at < 0 ? 0 : 1) << r.what;
        // From here on the fake works again, so any refusal below comes from the handle's
        // remembered failure and not from the stream.
        w.f.fail_call = -1;
        const std::size_t before = w.mark();
        EXPECT_EQ(zipWriteInFileInZip(w.zf, "x", 1), ZIP_RESULT_BAD_PARAM) << r.what;
        EXPECT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_BAD_PARAM) << r.what;
        EXPECT_EQ(zipCloseFileInZipRaw(w.zf, 0, 0), ZIP_RESULT_BAD_PARAM) << r.what;
        EXPECT_EQ(w.mark(), before);
        if (r.fail_at >= 0) {
            EXPECT_EQ(w.open("after", 0, 0), ZIP_RESULT_IO_ERROR) << r.what;
            EXPECT_EQ(w.mark(), before) << r.what;
            EXPECT_EQ(w.close(), ZIP_RESULT_IO_ERROR) << r.what;
            // The sole further call is the one that closes the stream. No directory is written,
            // since it would describe an archive whose bytes are in doubt.
            ASSERT_EQ(w.mark(), before + 1) << r.what;
            EXPECT_EQ(w.f.calls.back().op, 'c');
            continue;
        }
        // Only the row without a failure gets this far. There the handle must still be usable, and
        // both entries must be listed.
        ASSERT_EQ(w.open("after", 0, 0), ZIP_RESULT_OK) << r.what;
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const directory d = read_directory(w.f.bytes);
        ASSERT_EQ(d.count, 2u) << r.what;
        EXPECT_EQ(d.entries.back().name, "after");
        EXPECT_EQ(d.entries[0].crc, crc_of(std::string("abc"))) << r.what;
    }
}

// zlib refusing its parameters: its result comes back unchanged, nothing has
// been written (no local header without its entry), no entry is open and
// the header copy is gone (the sanitizer build sees a leak).
TEST(EntryOpen, CompressorInitFailureReturnsZlibResult) {
    struct row {
        const char* what;
        int level, window_bits, mem_level, strategy;
    };
    // zlib takes levels -1 to 9, memory levels 1 to 9 and strategies 0 to 4, and the rows lie
    // outside these ranges, some just past the edge. Window bits are made negative before they
    // reach zlib, so 16 and 7 arrive as -16 and -7 and fail as well.
    const row rows[] = {
        {"level 42", 42, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY},
        {"level -2", -2, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY},
        {"memory level 0", 6, -MAX_WBITS, 0, Z_DEFAULT_STRATEGY},
        {"memory level 10", 6, -MAX_WBITS, 10, Z_DEFAULT_STRATEGY},
        {"window bits 16", 6, 16, 8, Z_DEFAULT_STRATEGY},
        {"strategy 5", 6, -MAX_WBITS, 8, 5},
        {"level 10", 10, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY},
        {"window bits 7", 6, 7, 8, Z_DEFAULT_STRATEGY},
        {"window bits -7", 6, -7, 8, Z_DEFAULT_STRATEGY},
        {"strategy 9", 6, -MAX_WBITS, 8, 9},
    };
    for (const row& r : rows) {
        writer w;
        ASSERT_NE(w.zf, nullptr);
        EXPECT_EQ(zipOpenNewFileInZip3(w.zf, "bad", nullptr, nullptr, 0, nullptr, 0, "c", 8, r.level, 0, r.window_bits,
                                       r.mem_level, r.strategy, nullptr, 0),
                  Z_STREAM_ERROR)
            << r.what;
        // Writes are counted here, not calls, so the opening may still ask the stream for its
        // position before the compressor refuses.
        EXPECT_EQ(w.f.write_sizes().size(), 0u) << r.what << ": a refused open writes nothing";
        EXPECT_TRUE(w.f.bytes.empty()) << r.what;
        EXPECT_EQ(zipWriteInFileInZip(w.zf, "x", 1), ZIP_RESULT_BAD_PARAM) << r.what;
        EXPECT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_BAD_PARAM) << r.what;
        // Unlike a failed stream call, a refusal by the compressor does not fail the handle. The
        // next entry opens normally and is the only one in the directory.
        ASSERT_EQ(w.open("good", 8, 6), ZIP_RESULT_OK);
        ASSERT_EQ(w.write(std::string("data")), ZIP_RESULT_OK);
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const directory d = read_directory(w.f.bytes);
        ASSERT_EQ(d.count, 1u) << r.what;
        EXPECT_EQ(d.entries[0].name, "good");
        EXPECT_EQ(read_local(w.f.bytes, d.entries[0].offset).name, "good");
    }
}

#ifndef _WIN32
// After the refused opens the archive is what it would be without them:
// every outside reader takes it.
TEST(EntryOpen, RefusedCompressorLeavesNothingForReadersToTrip) {
    temp_dir dir;
    const std::string path = dir.file("a.zip");
    zip_archive* zf = zipOpen(path.c_str(), ZIP_OPEN_CREATE);
    ASSERT_NE(zf, nullptr);
    EXPECT_EQ(zipOpenNewFileInZip3(zf, "bad", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 10, 0, -MAX_WBITS, 8,
                                   Z_DEFAULT_STRATEGY, nullptr, 0),
              Z_STREAM_ERROR);
    EXPECT_EQ(zipOpenNewFileInZip3(zf, "bad", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 6, 0, 7, 8,
                                   Z_DEFAULT_STRATEGY, nullptr, 0),
              Z_STREAM_ERROR);
    const std::string data(5000, 'g');
    ASSERT_EQ(zipOpenNewFileInZip(zf, "good", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 6), ZIP_RESULT_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, data.data(), static_cast<std::uint32_t>(data.size())), ZIP_RESULT_OK);
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
    // The file is read after zipClose, and the good entry's header must stand at offset 0.
    // Anything left by the two refused openings would have pushed it further back.
    EXPECT_EQ(read_local(file_bytes(path), 0).name, "good");
    EXPECT_EQ(outside_reader_failures(path, {{"good", data}}), "");
}
#endif

// Window bits reach zlib negative whatever their sign: the data is always raw
// deflate, never a zlib stream.
TEST(EntryOpen, WindowBitsAlwaysGiveRawDeflate) {
    // The sizes 12 and 15 come with either sign and must all unpack as raw deflate. A zlib stream
    // starts with two header bytes that inflate_raw would not accept as the start of a block.
    for (int bits : {15, -15, 12, -12}) {
        writer w;
        ASSERT_NE(w.zf, nullptr);
        const bytes data = text_bytes(20000);
        ASSERT_EQ(zipOpenNewFileInZip3(w.zf, "w", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 6, 0, bits, 8,
                                       Z_DEFAULT_STRATEGY, nullptr, 0),
                  ZIP_RESULT_OK)
            << bits;
        ASSERT_EQ(w.write(data), ZIP_RESULT_OK);
        ASSERT_EQ(w.close(), ZIP_RESULT_OK);
        const local_header l = read_local(w.f.bytes, 0);
        EXPECT_EQ(inflate_raw(w.f.bytes.data() + l.data_at, l.compressed), data) << bits;
    }
}

// Opening failures after the refusals: nothing is open afterwards, and the
// handle is failed: the next opening is refused without a call and zipClose
// only closes the stream.
TEST(EntryOpen, StreamFailuresLeaveNoEntryOpen) {
    struct row {
        const char* what;
        long fail_at;  // counted from the first call of the opening: tell, 10 fields, name, extra
        // How much of the failing write is still taken: 1 of the bit flag's 2 bytes, or 2 of the
        // name's 4. A partial write has to count as a failure just like one that writes nothing.
        std::uint32_t short_count;
    };
    const row rows[] = {
        {"tell", 0, 0},  {"signature field", 1, 0}, {"bit flag field short", 3, 1}, {"extra length field", 10, 0},
        {"name", 11, 2}, {"local extra", 12, 0},
    };
    for (const row& r : rows) {
        writer w;
        ASSERT_NE(w.zf, nullptr);
        w.f.fail_call = static_cast<long>(w.mark()) + r.fail_at;
        w.f.short_count = r.short_count;
        // The local extra field is needed so that call 12 exists. Counting the tell as 0, the
        // fields are calls 1 to 10, the name is 11 and the extra field 12.
        EXPECT_EQ(zipOpenNewFileInZip(w.zf, "name", nullptr, "XX", 2, nullptr, 0, nullptr, 8, 6), ZIP_RESULT_IO_ERROR)
            << r.what;
        EXPECT_EQ(w.f.faults, 1) << r.what;
        w.f.fail_call = -1;
        const std::size_t before = w.mark();
        EXPECT_EQ(zipWriteInFileInZip(w.zf, "x", 1), ZIP_RESULT_BAD_PARAM) << r.what;
        // This refusal adds no call to the list, which is why the mark below may have grown by
        // just one, for closing the stream.
        EXPECT_EQ(w.open("next", 0, 0), ZIP_RESULT_IO_ERROR) << r.what;
        EXPECT_EQ(w.close(), ZIP_RESULT_IO_ERROR) << r.what;
        ASSERT_EQ(w.mark(), before + 1) << r.what;
        EXPECT_EQ(w.f.calls.back().op, 'c');
    }
}

// 65535 is the largest value of a 16-bit length field, so each of the four texts fills its field
// to the limit. The refusals for one byte more are tested with the other bad parameters.
TEST(Limits, LengthsOf65535AreAccepted) {
    const std::string name(65535, 'n');
    const std::string comment(65535, 'c');
    const std::string local_extra(65535, 'l');
    const std::string global_extra(65535, 'g');
    writer w;
    ASSERT_NE(w.zf, nullptr);
    ASSERT_EQ(zipOpenNewFileInZip(w.zf, name.c_str(), nullptr, local_extra.data(), 65535, global_extra.data(), 65535,
                                  comment.c_str(), 0, 0),
              ZIP_RESULT_OK);
    ASSERT_EQ(w.write(std::string("x")), ZIP_RESULT_OK);
    ASSERT_EQ(w.close(), ZIP_RESULT_OK);
    const local_header l = read_local(w.f.bytes, 0);
    EXPECT_EQ(l.name_length, 65535u);
    EXPECT_EQ(l.extra_length, 65535u);
    // Wrapping the comparison in EXPECT_TRUE keeps a mismatch from printing two strings of 65535
    // characters.
    EXPECT_TRUE(l.name == name);
    EXPECT_TRUE(l.extra == local_extra);
    // The data start at 30 + 65535 + 65535 = 131100. Reading the single byte there shows that
    // neither length was cut short in the header.
    EXPECT_EQ(text_at(w.f.bytes, l.data_at, 1), "x");
    const directory d = read_directory(w.f.bytes);
    ASSERT_EQ(d.count, 1u);
    EXPECT_EQ(d.entries[0].name_length, 65535u);
    EXPECT_EQ(d.entries[0].extra_length, 65535u);
    EXPECT_EQ(d.entries[0].comment_length, 65535u);
    EXPECT_TRUE(d.entries[0].name == name);
    EXPECT_TRUE(d.entries[0].extra == global_extra);
    EXPECT_TRUE(d.entries[0].comment == comment);
}

// About 5 MB of archive: small enough to keep, so the end records can be
// read byte by byte. 65534 entries stay classic; from 65535 on, a count the
// classic record gives as 0xFFFF (the value that sends a reader to the
// ZIP64 record), the ZIP64 end record and its locator come first.
TEST(Limits, EntryCountsFrom65535BringZip64EndRecords) {
    // n bytes of value, least significant first.
    const auto le = [](std::uint64_t value, int n) {
        bytes out;
        // The shift moves byte i down to the lowest place, so le(45, 2) gives 45 and then 0. With
        // n at most 8 the shift stays within the 64 bits of value.
        for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
        return out;
    };
    const auto cat = [](std::initializer_list<bytes> parts) {
        bytes out;
        for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // The counts lie just below the limit, on it and just above. 65535 does fit in 16 bits but is
    // itself the marker for ZIP64, so it must already bring the larger records.
    for (std::uint32_t count : {65534u, 65535u, 65536u}) {
        SCOPED_TRACE(count);
        writer w;
        ASSERT_NE(w.zf, nullptr);
        for (std::uint32_t i = 0; i + 1 < count; ++i) {
            ASSERT_EQ(w.open("e", 0, 0), ZIP_RESULT_OK) << i;
            ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK) << i;
            // Dropping the log keeps it from growing over tens of thousands of entries. The
            // archive's bytes and the stream's position are kept apart from it and go on unharmed.
            w.f.calls.clear();
        }
        ASSERT_EQ(w.open("e", 0, 0), ZIP_RESULT_OK) << "the last";
        ASSERT_EQ(w.write(std::string("last")), ZIP_RESULT_OK);
        ASSERT_EQ(w.close("g"), ZIP_RESULT_OK);
        const bytes& b = w.f.bytes;
        // Every entry: 31 bytes of local header, 4 of data for the last; 47 of central header.
        const std::size_t dir_at = std::size_t{31} * count + 4;
        // A central header is 46 fixed bytes plus the one-letter name. For 65535 entries the
        // directory therefore takes 3080145 bytes and starts at 31 * 65535 + 4 = 2031589.
        const std::size_t dir_size = std::size_t{47} * count;
        const std::size_t records_at = dir_at + dir_size;
        const bool zip64 = count >= 65535;
        // The ZIP64 end record has 56 bytes and its locator 20, so the classic record moves back
        // by 76 when they are present. It takes 22 bytes itself, and the comment adds 1.
        const std::size_t end = records_at + (zip64 ? 56 + 20 : 0);
        ASSERT_EQ(b.size(), end + 22 + 1);
        if (zip64) {
            // Signature, size of the rest, version made by and needed, the
            // disks, entries on this disk and in all, directory size and start.
            const bytes zip64_end = cat({le(0x06064b50, 4), le(44, 8), le(0, 2), le(45, 2), le(0, 4), le(0, 4),
                                         le(count, 8), le(count, 8), le(dir_size, 8), le(dir_at, 8)});
            // The size field inside this record leaves out the signature and the field itself, 4 +
            // 8 bytes, hence 44 for a record of 56.
            EXPECT_EQ(w.f.slice(records_at, 56), zip64_end);
            // The locator gives the disk of the ZIP64 record, its offset and the number of disks.
            // Its place just before the classic record lets a reader that starts from the end of
            // the file find it.
            const bytes locator = cat({le(0x07064b50, 4), le(0, 4), le(records_at, 8), le(1, 4)});
            EXPECT_EQ(w.f.slice(records_at + 56, 20), locator);
        }
        // Only the counts overflow.
        const std::uint32_t classic_count = zip64 ? 0xFFFF : count;
        // For 65536 entries the classic count must be 0xFFFF too; merely cutting it to 16 bits
        // would give 0 and look like an empty archive. Directory size and start fit in 32 bits and
        // keep their real values here.
        const bytes classic_end = cat({le(0x06054b50, 4), le(0, 2), le(0, 2), le(classic_count, 2),
                                       le(classic_count, 2), le(dir_size, 4), le(dir_at, 4), le(1, 2)});
        EXPECT_EQ(w.f.slice(end, 22), classic_end) << "the classic end record closes the archive";
        EXPECT_EQ(text_at(b, end + 22, 1), "g");
        // The central headers stay classic: nothing in them overflows.
        const central_header last = read_central(b, records_at - 47);
        EXPECT_EQ(last.version_needed, 20u);
        EXPECT_EQ(last.extra_length, 0u);
        // The entries before the last have no data and take 31 bytes each, so the last header
        // starts at 31 times their number.
        EXPECT_EQ(last.offset, 31u * (count - 1));
        EXPECT_EQ(last.crc, crc_of(std::string("last")));
    }
}

// The entry is closed beforehand, so the calls recorded after the mark belong to zipClose alone.
// The two lengths lie on either side of the 16-bit limit.
TEST(Limits, GlobalCommentOver65535IsRefusedAtCloseAndLeftOut) {
    for (std::size_t length : {std::size_t{65535}, std::size_t{65536}}) {
        const std::string comment(length, 'g');
        writer w;
        ASSERT_NE(w.zf, nullptr);
        ASSERT_EQ(w.open("e", 0, 0), ZIP_RESULT_OK);
        ASSERT_EQ(w.write(std::string("abc")), ZIP_RESULT_OK);
        ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK);
        const std::size_t before = w.mark();
        const std::size_t data_end = w.f.bytes.size();
        if (length == 65535) {
            ASSERT_EQ(w.close(comment.c_str()), ZIP_RESULT_OK);
            const directory d = read_directory(w.f.bytes);
            EXPECT_EQ(d.count, 1u);
            EXPECT_TRUE(d.comment == comment);
        } else {
            // Refused, and said so; the entry is still written, in an
            // archive without the comment.
            EXPECT_EQ(w.close(comment.c_str()), ZIP_RESULT_BAD_PARAM);
            const directory d = read_directory(w.f.bytes);
            EXPECT_EQ(d.count, 1u);
            EXPECT_EQ(d.start, data_end);
            EXPECT_EQ(d.comment, "");
            // One central header with a one-letter name takes 47 bytes and an end record without a
            // comment 22. Any part of the refused comment would make the file longer.
            EXPECT_EQ(w.f.bytes.size(), data_end + 47 + 22) << "the directory and the end record alone";
            // The close starts by asking for the stream's error, before any byte of the directory
            // goes out, and still ends by closing the stream although it reports a bad parameter.
            EXPECT_EQ(w.f.calls[before].op, 'e');
            EXPECT_EQ(w.f.calls.back().op, 'c');
        }
        // In both cases the stream must be closed exactly once: a refused comment may neither
        // leave it open nor lead to a second close.
        EXPECT_FALSE(w.f.is_open);
        EXPECT_EQ(w.f.closes, 1);
    }
}

}  // namespace
