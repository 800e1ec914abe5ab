// The sink through the real archive writer on a table that fails the
// chosen call: each failure of an entry is said once, where it is met,
// under the names the entry was begun with (the file's name for reading
// and writing, the stored name for closing); a write one thread makes as
// the entry's close is said as a failed close; an entry abandoned, or
// one whose open failed, says nothing more, and a raw entry abandoned
// ends with the bytes the writer took.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "fake_table.h"
#include "test_support.h"
#include "tool/entry_sink.h"
#include "tool_under_test.h"
#include "zip/zip.h"
#include "zip_check.h"

namespace {

constexpr std::uint32_t kPiece = ZIP_WRITE_BUFFER_SIZE;  // one write of the writer's buffer each
const char* const kFile = "dir/in.bin";
const char* const kStored = "in.bin";

const std::string kWriting = "error in writing dir/in.bin in the zipfile\n";
const std::string kClosing = "error in closing in.bin in the zipfile\n";

enum class end { none, close, close_raw, abandon };

struct sink_case {
    const char* what;
    int raw;  // the entry's mode
    // Full pieces handed over, then `tail` bytes; a piece fills the
    // writer's buffer, which goes out as the next bytes come (the last at
    // the close).
    int pieces;
    std::uint32_t tail;
    sink_step step;            // of every write
    long fail_write;           // the table write to fail, from the entry's first (-1: none)
    end how;                   // how the entry ends
    const char* said;          // all that is printed
    int refused_at;            // the piece whose write is refused, the one after the buffer refused (-1: none)
    bool kept;                 // zipClose succeeds and the entry is in the archive
    std::uint64_t kept_bytes;  // ... with this many bytes of data
};

const sink_case kCases[] = {
    {"a write refused in the data", 1, 3, 0, sink_step::data, 1, end::abandon, kWriting.c_str(), 2, false, 0},
    {"the first buffer refused", 1, 3, 0, sink_step::data, 0, end::abandon, kWriting.c_str(), 1, false, 0},
    {"a write of the close refused", 1, 3, 0, sink_step::close, 1, end::abandon, kClosing.c_str(), 2, false, 0},
    {"the raw close refused (its last buffer)", 1, 2, 100, sink_step::data, 2, end::close_raw, kClosing.c_str(), -1,
     false, 0},
    {"the close refused (its last buffer)", 0, 2, 100, sink_step::data, 2, end::close, kClosing.c_str(), -1, false, 0},
    {"closed", 0, 2, 100, sink_step::data, -1, end::close, "", -1, true, 2 * kPiece + 100},
    {"a raw entry abandoned: ended with the bytes taken", 1, 2, 100, sink_step::data, -1, end::abandon, "", -1, true,
     2 * kPiece + 100},
};

TEST(EntrySink, EachFailureIsSaidOnceUnderTheEntrysNames) {
    const bytes data = noise(3 * kPiece + 100, 5);
    for (const sink_case& c : kCases) {
        SCOPED_TRACE(c.what);
        fake_archive64 w;
        ASSERT_NE(w.zf, nullptr);
        entry_sink_begin(kFile, kStored);
        zip_entry_info info{};
        ASSERT_EQ(entry_sink_open(w.zf, &info, nullptr, 0, 0, c.raw, 0), ZIP_RESULT_OK);
        if (c.fail_write >= 0) {
            // The entry's table writes from here: one a full buffer.
            w.f.fail_call = static_cast<long>(w.f.calls.size()) + c.fail_write;
        }
        int refused_at = -1;
        const std::string said = capture_stdout([&] {
            std::uint32_t at = 0;
            for (int k = 0; k <= c.pieces && refused_at < 0; ++k) {
                const std::uint32_t n = k < c.pieces ? kPiece : c.tail;
                if (n == 0) continue;
                if (entry_sink_write(w.zf, data.data() + at, n, c.step) < 0) refused_at = k;
                at += n;
            }
            if (c.how == end::close) (void)entry_sink_close(w.zf);
            if (c.how == end::close_raw) (void)entry_sink_close_raw(w.zf, at, 0);
            // Abandoned after any failure, as the run ends: nothing more is said.
            entry_sink_abandon(w.zf);
        });
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(refused_at, c.refused_at);
        EXPECT_EQ(w.f.faults, c.fail_write >= 0 ? 1 : 0) << "the write chosen to fail was never made";
        const int closed = w.close();
        EXPECT_EQ(closed == ZIP_RESULT_OK, c.kept);
        if (c.kept) {
            const checked_archive a = check_zip(w.f.bytes);
            ASSERT_TRUE(a.structure_ok) << a.problem;
            ASSERT_EQ(a.entries.size(), 1u);
            EXPECT_EQ(a.entries[0].name, kStored);
            EXPECT_EQ(a.entries[0].compressed_size, c.kept_bytes);
        }
    }
}

// Failures that are not the archive writer's are said as it would say
// them, under the same names; none is said once the entry's open failed
// (its opener says that), once it is closed or abandoned, or before any
// entry is begun.
TEST(EntrySink, OtherFailuresAreSaidForTheEntryBegunOnly) {
    struct said_case {
        const char* what;
        bool open_fails;
        end before;  // how the entry has ended before the failures are said
        const char* said;
    };
    const std::string all = kWriting + kClosing + "error in reading dir/in.bin\n";
    const said_case cases[] = {
        {"open", false, end::none, all.c_str()},
        {"the open failed", true, end::none, ""},
        {"closed", false, end::close, ""},
        {"abandoned", false, end::abandon, ""},
    };
    for (const said_case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_archive64 w;
        ASSERT_NE(w.zf, nullptr);
        entry_sink_begin(kFile, kStored);
        if (c.open_fails) w.f.fail_call = static_cast<long>(w.f.calls.size());
        zip_entry_info info{};
        const int opened = entry_sink_open(w.zf, &info, nullptr, Z_DEFLATED, 6, 0, 0);
        EXPECT_EQ(opened == ZIP_RESULT_OK, !c.open_fails);
        EXPECT_EQ(w.f.faults, c.open_fails ? 1 : 0);
        if (c.before == end::close) {
            EXPECT_EQ(entry_sink_close(w.zf), ZIP_RESULT_OK);
        }
        if (c.before == end::abandon) entry_sink_abandon(w.zf);
        const std::string said = capture_stdout([] {
            entry_sink_failed(sink_step::data);
            entry_sink_failed(sink_step::close);
            entry_sink_read_failed();
        });
        EXPECT_EQ(said, c.said);
        entry_sink_abandon(w.zf);
    }
    entry_sink_abandon(nullptr);
    EXPECT_EQ(capture_stdout([] { entry_sink_failed(sink_step::data); }), "") << "no entry begun";
}

}  // namespace
