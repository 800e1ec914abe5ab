// Every table call of a run through the ZIP64 paths fails once (and every
// write is also cut short): the reserved local extra and its 64-bit
// seek-back, the central ZIP64 extra of an offset past 4 GiB, the ZIP64 end
// record and locator. The failing operation reports it, every later call
// fails without touching the stream, the stream is closed exactly once,
// nothing stays allocated and no entry stays open. On the 64-bit recording table started just
// below 4 GiB, so that the run crosses it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

#include "alloc_seam.h"
#include "fake_table.h"
#include "test_support.h"
#include "zip/zip.h"
#include "zip_check.h"

namespace {

constexpr std::uint64_t kStart = 0xFFFFFF00ull;

struct entry {
    std::string name;
    int zip64;
    int method;
    std::string local_extra, global_extra, comment;
    std::vector<unsigned char> data;  // handed over in pieces of 16384
};

std::vector<entry> entries() {
    std::string text;
    for (int i = 0; i < 1500; ++i) text += "past four GiB, line " + std::to_string(i) + "\n";
    return {
        // Reserved; its header lies below 4 GiB, its data cross it.
        {"reserved.bin", 1, 0, "", "", "", noise(300, 1)},
        // Not reserved; its header lies past 4 GiB: the offset goes to the central extra.
        {"past.txt", 0, Z_DEFLATED, "", "", "", {text.begin(), text.end()}},
        // Reserved, deflated over several buffers, with extra fields of the caller's.
        {"both.bin", 1, Z_DEFLATED,
         std::string("\xFE\xCA\x02\x00"
                     "ab",
                     6),
         std::string("\xFE\xCA\x01\x00"
                     "z",
                     5),
         "a comment", noise(40000, 2)},
    };
}

enum class kind { open_archive, open_entry, write, close_entry, close_archive };

struct step_result {
    kind what;
    int entry;
    long first_call, end_call;
    int result;
};

// Runs the archive step by step; after a failed opening or closing of an
// entry it checks that no entry is open (without touching the table).
std::vector<step_result> run(fake_file& f, const std::vector<entry>& es, std::string* problem) {
    f.start = kStart;
    filefunc64_table t;
    fill_fake_filefunc64(&t, &f);
    std::vector<step_result> steps;
    auto begin = [&](kind k, int e) { steps.push_back({k, e, static_cast<long>(f.calls.size()), 0, 0}); };
    auto end = [&](int result) {
        steps.back().end_call = static_cast<long>(f.calls.size());
        steps.back().result = result;
    };
    auto no_entry_open = [&](zip_archive* zf) {
        const std::size_t calls = f.calls.size();
        if (zipWriteInFileInZip(zf, "x", 1) != ZIP_RESULT_BAD_PARAM || zipCloseFileInZip(zf) != ZIP_RESULT_BAD_PARAM ||
            f.calls.size() != calls) {
            *problem = "an entry stayed open after failed step " + std::to_string(steps.size() - 1);
        }
    };

    begin(kind::open_archive, -1);
    zip_archive* zf = zipOpen2_64("big.zip", 0, nullptr, &t);
    end(zf != nullptr ? ZIP_RESULT_OK : -1);
    if (zf == nullptr) return steps;
    for (int i = 0; i < static_cast<int>(es.size()); ++i) {
        const entry& e = es[static_cast<std::size_t>(i)];
        begin(kind::open_entry, i);
        end(zipOpenNewFileInZip4(
            zf, e.name.c_str(), nullptr, e.local_extra.empty() ? nullptr : e.local_extra.data(),
            static_cast<std::uint32_t>(e.local_extra.size()), e.global_extra.empty() ? nullptr : e.global_extra.data(),
            static_cast<std::uint32_t>(e.global_extra.size()), e.comment.empty() ? nullptr : e.comment.c_str(),
            e.method, e.method == 0 ? 0 : 6, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, e.zip64));
        if (steps.back().result != ZIP_RESULT_OK) no_entry_open(zf);
        for (std::size_t at = 0; at < e.data.size(); at += 16384) {
            const std::size_t n = std::min<std::size_t>(16384, e.data.size() - at);
            begin(kind::write, i);
            end(zipWriteInFileInZip(zf, e.data.data() + at, static_cast<std::uint32_t>(n)));
        }
        begin(kind::close_entry, i);
        end(zipCloseFileInZip(zf));
        if (steps.back().result != ZIP_RESULT_OK) no_entry_open(zf);
    }
    begin(kind::close_archive, -1);
    end(zipClose(zf, "end"));
    return steps;
}

int step_of(const std::vector<step_result>& steps, long call) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (call >= steps[i].first_call && call < steps[i].end_call) return static_cast<int>(i);
    }
    return -1;
}

TEST(Zip64Faults, EveryCallOfARunThroughTheZip64PathsFailsOnce) {
    const std::vector<entry> es = entries();
    fake_file dry;
    std::string problem;
    alloc_seam::start();
    const std::vector<step_result> base = run(dry, es, &problem);
    alloc_seam::stop();
    ASSERT_EQ(problem, "");
    for (const step_result& s : base) ASSERT_EQ(s.result, ZIP_RESULT_OK);
    ASSERT_EQ(alloc_seam::live(), 0u);
    const checked_archive clean = check_zip(dry.bytes, kStart);
    ASSERT_TRUE(clean.all_ok()) << clean.problem;
    ASSERT_TRUE(clean.zip64_end) << "the run must reach the ZIP64 end records";
    ASSERT_EQ(clean.entries.size(), 3u);
    EXPECT_TRUE(clean.entries[0].local_zip64);
    EXPECT_TRUE(clean.entries[1].central_zip64) << "the offset past 4 GiB";
    EXPECT_GT(clean.entries[1].local_offset, 0xFFFFFFFFull);
    EXPECT_TRUE(clean.entries[2].local_zip64 && clean.entries[2].central_zip64);

    struct injection {
        long call;
        std::uint32_t short_count;
        bool short_write;
    };
    std::vector<injection> injections;
    for (long i = 0; i < static_cast<long>(dry.calls.size()); ++i) {
        injections.push_back({i, 0, false});
        const fake_call& c = dry.calls[static_cast<std::size_t>(i)];
        if (c.op == 'w' && c.size > 1) injections.push_back({i, c.size - 1, true});
    }
    for (const injection& inj : injections) {
        const int s = step_of(base, inj.call);
        ASSERT_GE(s, 0);
        const step_result& at = base[static_cast<std::size_t>(s)];
        const char op = dry.calls[static_cast<std::size_t>(inj.call)].op;
        SCOPED_TRACE("call " + std::to_string(inj.call) + " '" + std::string(1, op) + "'" +
                     (inj.short_write ? " cut short" : "") + " in step " + std::to_string(s));
        fake_file f;
        f.fail_call = inj.call;
        f.short_count = inj.short_count;
        alloc_seam::start();
        const std::vector<step_result> got = run(f, es, &problem);
        alloc_seam::stop();
        EXPECT_EQ(problem, "");
        ASSERT_EQ(f.faults, 1) << "the call chosen to fail was never made";
        EXPECT_EQ(alloc_seam::live(), 0u) << "blocks left allocated";
        EXPECT_FALSE(f.is_open);
        EXPECT_EQ(f.closes, f.opens) << "the stream is closed exactly once";
        ASSERT_GT(got.size(), static_cast<std::size_t>(s));
        const step_result& failed = got[static_cast<std::size_t>(s)];
        if (at.what == kind::open_archive) {
            EXPECT_EQ(failed.result, -1);
            continue;
        }
        EXPECT_EQ(failed.result, ZIP_RESULT_IO_ERROR) << "the failing step reports it";
        ASSERT_EQ(got.size(), base.size());
        // Errors stick: every later step fails without a call of the table
        // (an entry still open gives the stream's error, calls with no entry
        // open are misuse), and zipClose only closes the stream.
        for (std::size_t t = static_cast<std::size_t>(s) + 1; t < got.size(); ++t) {
            const bool entry_call = got[t].what == kind::write || got[t].what == kind::close_entry;
            const bool still_open = at.what == kind::write && got[t].entry == at.entry;
            EXPECT_EQ(got[t].result, entry_call && !still_open ? ZIP_RESULT_BAD_PARAM : ZIP_RESULT_IO_ERROR)
                << "step " << t;
            EXPECT_EQ(got[t].end_call - got[t].first_call, got[t].what == kind::close_archive ? 1 : 0)
                << "calls of step " << t;
        }
        if (at.what == kind::close_archive) {
            // Nothing more is written after the failing field or block.
            for (std::size_t i = static_cast<std::size_t>(inj.call) + 1; i < f.calls.size(); ++i) {
                EXPECT_EQ(f.calls[i].op, 'c') << "call " << i << " after the failure";
            }
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
    std::printf("[ injected ] %zu failures over a run of %zu calls\n", injections.size(), dry.calls.size());
}

}  // namespace
