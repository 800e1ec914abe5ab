// Errors stick: once a write, tell or seek of the archive stream has failed,
// or the table's error slot has reported an error, every later call on the
// handle fails without touching the stream, and zipClose only closes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <zlib.h>

#include "fake_table.h"
#include "test_support.h"
#include "zip/zip.h"

namespace {

enum class phase { open_entry, write_data, close_entry, close_archive };

// One entry "a", stored, of 20000 bytes handed over in one piece: the piece
// fills the 16384-byte buffer, which goes out, and the rest waits for the
// close. The phases make these table calls:
//   open_entry     tell, 10 header fields, the name
//   write_data     the full buffer
//   close_entry    the rest of the buffer, error, tell, seek, CRC and two
//                  sizes, seek back
//   close_archive  error, tell, the directory, 8 end record fields, close
struct row {
    const char* what;
    phase at;
    long call;                  // counted from the phase's first call
    std::uint32_t short_count;  // bytes a failing write still moves
};

const row kRows[] = {
    {"tell at the entry's opening", phase::open_entry, 0, 0},
    {"local header signature", phase::open_entry, 1, 0},
    {"name cut short", phase::open_entry, 11, 0},
    {"full data buffer", phase::write_data, 0, 0},
    {"full data buffer cut short", phase::write_data, 0, 100},
    {"rest of the buffer at the close", phase::close_entry, 0, 0},
    {"error slot at the entry's close", phase::close_entry, 1, 0},
    {"tell at the entry's close", phase::close_entry, 2, 0},
    {"seek into the local header", phase::close_entry, 3, 0},
    {"CRC into the local header", phase::close_entry, 4, 0},
    {"seek back", phase::close_entry, 7, 0},
    {"error slot at zipClose", phase::close_archive, 0, 0},
    {"tell at zipClose", phase::close_archive, 1, 0},
    {"central directory", phase::close_archive, 2, 0},
    {"end record field", phase::close_archive, 5, 0},
};

// Every entry call on a failed handle: refused, and not one table call.
// `entry_open`: the entry the stream failed in is still open.
void check_later_entry_calls(fake_archive& w, bool entry_open) {
    const std::size_t calls = w.f.calls.size();
    const std::string data(10, 'd');
    EXPECT_EQ(zipWriteInFileInZip(w.zf, data.data(), 10), entry_open ? ZIP_RESULT_IO_ERROR : ZIP_RESULT_BAD_PARAM);
    EXPECT_EQ(zipWriteInFileInZip(w.zf, data.data(), 0), entry_open ? ZIP_RESULT_IO_ERROR : ZIP_RESULT_BAD_PARAM);
    // The first close ends the open entry, failing; there is none for the next.
    EXPECT_EQ(zipCloseFileInZipRaw64(w.zf, 10, 0), entry_open ? ZIP_RESULT_IO_ERROR : ZIP_RESULT_BAD_PARAM);
    EXPECT_EQ(zipCloseFileInZipRaw(w.zf, 10, 0), ZIP_RESULT_BAD_PARAM);
    EXPECT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_BAD_PARAM);
    EXPECT_EQ(zipOpenNewFileInZip(w.zf, "b", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0), ZIP_RESULT_IO_ERROR);
    EXPECT_EQ(zipOpenNewFileInZip2(w.zf, "b", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0),
              ZIP_RESULT_IO_ERROR);
    EXPECT_EQ(zipOpenNewFileInZip3(w.zf, "b", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0, -MAX_WBITS, 8,
                                   Z_DEFAULT_STRATEGY, nullptr, 0),
              ZIP_RESULT_IO_ERROR);
    EXPECT_EQ(zipOpenNewFileInZip4(w.zf, "b", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -MAX_WBITS, 8,
                                   Z_DEFAULT_STRATEGY, nullptr, 0, 1),
              ZIP_RESULT_IO_ERROR);
    EXPECT_EQ(zipWriteInFileInZip(w.zf, data.data(), 10), ZIP_RESULT_BAD_PARAM) << "a refused opening opens nothing";
    EXPECT_EQ(w.f.calls.size(), calls) << "a failed handle leaves the stream alone";
}

TEST(StickyErrors, EveryLaterCallFailsAndZipCloseOnlyClosesTheStream) {
    const std::string data(20000, 's');
    for (const row& r : kRows) {
        SCOPED_TRACE(r.what);
        fake_archive w;
        ASSERT_NE(w.zf, nullptr);
        auto arm = [&](phase p) {
            if (p != r.at) return;
            w.f.fail_call = static_cast<long>(w.f.calls.size()) + r.call;
            w.f.short_count = r.short_count;
        };
        auto failing = [&](phase p) { return p == r.at ? ZIP_RESULT_IO_ERROR : ZIP_RESULT_OK; };

        arm(phase::open_entry);
        ASSERT_EQ(zipOpenNewFileInZip(w.zf, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0),
                  failing(phase::open_entry));
        if (r.at != phase::open_entry) {
            arm(phase::write_data);
            ASSERT_EQ(zipWriteInFileInZip(w.zf, data.data(), static_cast<std::uint32_t>(data.size())),
                      failing(phase::write_data));
        }
        if (r.at == phase::close_entry || r.at == phase::close_archive) {
            arm(phase::close_entry);
            ASSERT_EQ(zipCloseFileInZip(w.zf), failing(phase::close_entry));
        }

        if (r.at == phase::close_archive) {
            arm(phase::close_archive);
            const std::size_t failing_call = static_cast<std::size_t>(w.f.fail_call);
            EXPECT_EQ(w.close("comment"), ZIP_RESULT_IO_ERROR);
            // After the failing call only the close.
            ASSERT_EQ(w.f.calls.size(), failing_call + 2);
            EXPECT_EQ(w.f.calls.back().op, 'c');
        } else {
            check_later_entry_calls(w, r.at == phase::write_data);
            const std::size_t calls = w.f.calls.size();
            const bytes written = w.f.bytes;
            EXPECT_EQ(w.close("comment"), ZIP_RESULT_IO_ERROR);
            ASSERT_EQ(w.f.calls.size(), calls + 1);
            EXPECT_EQ(w.f.calls.back().op, 'c');
            EXPECT_EQ(w.f.bytes, written) << "no directory, no end record";
        }
        EXPECT_EQ(w.f.faults, 1) << "the call chosen to fail was never made";
        EXPECT_FALSE(w.f.is_open);
        EXPECT_EQ(w.f.closes, 1);
    }
}

// The same rule when the failure falls in zipClose's own ending of the open
// entry: zipClose reports it and writes nothing after it.
TEST(StickyErrors, FailureWhileZipCloseEndsTheOpenEntry) {
    fake_archive w;
    ASSERT_NE(w.zf, nullptr);
    ASSERT_EQ(zipOpenNewFileInZip(w.zf, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6), ZIP_RESULT_OK);
    ASSERT_EQ(zipWriteInFileInZip(w.zf, "abc", 3), ZIP_RESULT_OK);
    w.f.fail_call = static_cast<long>(w.f.calls.size());  // the compressed data's write
    EXPECT_EQ(w.close("comment"), ZIP_RESULT_IO_ERROR);
    EXPECT_EQ(w.f.faults, 1);
    ASSERT_EQ(w.f.calls.size(), static_cast<std::size_t>(w.f.fail_call) + 2);
    EXPECT_EQ(w.f.calls.back().op, 'c');
    EXPECT_EQ(w.f.closes, 1);
}

// A table without an error slot is not asked; the archive comes out whole.
TEST(StickyErrors, TableWithoutErrorSlotIsNotAsked) {
    fake_file f;
    filefunc_table t;
    fill_fake_filefunc(&t, &f);
    t.error = nullptr;
    zip_archive* zf = zipOpen2("a.zip", 0, nullptr, &t);
    ASSERT_NE(zf, nullptr);
    ASSERT_EQ(zipOpenNewFileInZip(zf, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6), ZIP_RESULT_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, "abc", 3), ZIP_RESULT_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_RESULT_OK);
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
    for (const fake_call& c : f.calls) EXPECT_NE(c.op, 'e');
    const directory d = read_directory(f.bytes);
    ASSERT_EQ(d.count, 1u);
    EXPECT_EQ(d.entries[0].crc, crc32(0, reinterpret_cast<const Bytef*>("abc"), 3));
}

}  // namespace
