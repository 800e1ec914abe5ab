// Every table call of a representative run fails once (and every write is
// also cut one byte short; a failing error slot reports an error): the
// failing operation reports it, every later call fails without touching the
// stream (errors stick), the stream is closed exactly once and nothing stays
// allocated.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alloc_seam.h"
#include "fake_table.h"
#include "writer_script.h"
#include "zip/zip.h"
#include "zip_check.h"

namespace {

struct injection {
    long call;
    bool short_write;
    std::uint32_t short_count;
};

std::string describe(const injection& inj, const fake_file& dry, int step) {
    const fake_call& c = dry.calls[static_cast<std::size_t>(inj.call)];
    std::string s = "call " + std::to_string(inj.call) + " '" + std::string(1, c.op) + "'";
    if (c.op == 'w') s += " of " + std::to_string(c.size) + " bytes";
    if (inj.short_write) s += ", short by " + std::to_string(c.size - inj.short_count);
    return s + ", in step " + std::to_string(step);
}

// First index of `op` among the calls of step `s` of the dry run.
long first_in_step(const script_run& base, const fake_file& dry, int s, char op) {
    const step_record& r = base.steps[static_cast<std::size_t>(s)];
    for (long i = r.first_call; i < r.end_call; ++i) {
        if (dry.calls[static_cast<std::size_t>(i)].op == op) return i;
    }
    return -1;
}

// The single table call that must still follow the failing one inside its
// own step, or 0 for none.
char expected_tail(const writer_script& script, const script_run& base, const fake_file& dry, int s, long call) {
    const char op = dry.calls[static_cast<std::size_t>(call)].op;
    switch (script.steps[static_cast<std::size_t>(s)].kind) {
    case script_step::open_archive: return op == 't' ? 'c' : 0;  // the opened stream is closed again
    case script_step::close_entry: {
        const long tell = first_in_step(base, dry, s, 't');
        const long first_seek = first_in_step(base, dry, s, 's');
        // After the seek into the local header, or any of the three
        // header writes, the writer still seeks back.
        if (op == 's' && call == first_seek) return 's';
        if (op == 'w' && tell >= 0 && call > tell) return 's';
        return 0;
    }
    case script_step::close_archive: return op == 'c' ? 0 : 'c';  // the stream is closed whatever failed
    default: return 0;
    }
}

void check_injected_run(const writer_script& script, const script_run& base, const fake_file& dry, const injection& inj,
                        const fake_file& f, const script_run& run) {
    const int s = step_of_call(base, inj.call);
    ASSERT_GE(s, 0);
    const script_step& step = script.steps[static_cast<std::size_t>(s)];
    const char op = dry.calls[static_cast<std::size_t>(inj.call)].op;

    ASSERT_EQ(f.faults, 1) << "the call chosen to fail was never made";
    // Up to the failing call the run is the dry run.
    ASSERT_GT(f.calls.size(), static_cast<std::size_t>(inj.call));
    for (long i = 0; i <= inj.call; ++i) {
        ASSERT_EQ(f.calls[static_cast<std::size_t>(i)].op, dry.calls[static_cast<std::size_t>(i)].op) << i;
        ASSERT_EQ(f.calls[static_cast<std::size_t>(i)].size, dry.calls[static_cast<std::size_t>(i)].size) << i;
    }
    ASSERT_GT(run.steps.size(), static_cast<std::size_t>(s));
    EXPECT_TRUE(run.probes_ok) << run.probe_problem;
    EXPECT_FALSE(f.is_open);
    EXPECT_EQ(alloc_seam::live(), 0u) << "blocks left allocated";

    const step_record& failed = run.steps[static_cast<std::size_t>(s)];
    const char tail = expected_tail(script, base, dry, s, inj.call);
    const long after = failed.end_call - (inj.call + 1);
    EXPECT_EQ(after, tail != 0 ? 1 : 0) << "calls made in the failing step after the failure";
    if (tail != 0 && after == 1) {
        EXPECT_EQ(f.calls[static_cast<std::size_t>(inj.call + 1)].op, tail);
    }

    if (step.kind == script_step::open_archive) {
        EXPECT_EQ(failed.result, -1) << "zipOpen2 must give null";
        EXPECT_EQ(run.steps.size(), static_cast<std::size_t>(s + 1));
        EXPECT_EQ(f.opens, op == 'o' ? 0 : 1);
        EXPECT_EQ(f.closes, f.opens);
        return;
    }
    EXPECT_EQ(failed.result, ZIP_RESULT_IO_ERROR);
    EXPECT_EQ(f.opens, 1);
    EXPECT_EQ(f.closes, 1) << "the stream is closed exactly once";
    ASSERT_EQ(run.steps.size(), script.steps.size());
    ASSERT_FALSE(f.calls.empty());
    EXPECT_EQ(f.calls.back().op, 'c');

    // Later steps: the handle is failed. Each refuses without a call of the
    // table (an entry still open when the stream failed gives the stream's
    // error, calls with no entry open are misuse), and zipClose only closes
    // the stream: nothing more is written after the failure.
    for (std::size_t t = static_cast<std::size_t>(s) + 1; t < script.steps.size(); ++t) {
        const script_step& later = script.steps[t];
        const bool entry_call = later.kind == script_step::write_data || later.kind == script_step::close_entry;
        const bool still_open = step.kind == script_step::write_data && later.entry == step.entry;
        const int expected = entry_call && !still_open ? ZIP_RESULT_BAD_PARAM : ZIP_RESULT_IO_ERROR;
        EXPECT_EQ(run.steps[t].result, expected) << "step " << t;
        const long calls = run.steps[t].end_call - run.steps[t].first_call;
        EXPECT_EQ(calls, later.kind == script_step::close_archive ? 1 : 0) << "calls of step " << t;
    }
}

TEST(CallFaults, EveryCallOfARepresentativeRunFailsOnce) {
    // With the long entry comment the central directory takes two blocks,
    // so a failed block write must also keep the next one back.
    const writer_script script = representative_script(true);

    fake_file dry;
    alloc_seam::start();
    const script_run base = run_script(script, dry);
    alloc_seam::stop();
    ASSERT_EQ(base.steps.size(), script.steps.size());
    for (const step_record& r : base.steps) ASSERT_EQ(r.result, ZIP_RESULT_OK);
    ASSERT_EQ(alloc_seam::live(), 0u);
    const checked_archive dry_archive = check_zip(dry.bytes);
    ASSERT_TRUE(dry_archive.all_ok()) << dry_archive.problem;
    ASSERT_EQ(dry_archive.entries.size(), 3u);
    ASSERT_GT(dry_archive.entries[1].compressed_size, 16384u) << "the deflated entry must span buffers";

    // The run must reach every kind of call the writer makes, and the
    // deflated entry must send full buffers while its data come in.
    bool data_flush = false;
    for (std::size_t s = 0; s < script.steps.size(); ++s) {
        if (script.steps[s].kind != script_step::write_data || script.steps[s].entry != 1) continue;
        for (long i = base.steps[s].first_call; i < base.steps[s].end_call; ++i) {
            data_flush = data_flush || dry.calls[static_cast<std::size_t>(i)].size == 16384;
        }
    }
    EXPECT_TRUE(data_flush);
    long error_asked = 0;
    for (const fake_call& c : dry.calls) {
        EXPECT_NE(c.op, 'r') << "the writer never reads";
        error_asked += c.op == 'e' ? 1 : 0;
    }
    EXPECT_EQ(error_asked, 4) << "the error slot is asked at each entry's close and at the archive's";

    std::vector<injection> injections;
    for (long i = 0; i < static_cast<long>(dry.calls.size()); ++i) {
        injections.push_back({i, false, 0});
        const fake_call& c = dry.calls[static_cast<std::size_t>(i)];
        if (c.op == 'w' && c.size > 1) injections.push_back({i, true, c.size - 1});
    }

    long failures = 0;
    long shorts = 0;
    for (const injection& inj : injections) {
        const int s = step_of_call(base, inj.call);
        SCOPED_TRACE(describe(inj, dry, s));
        fake_file f;
        f.fail_call = inj.call;
        f.short_count = inj.short_count;
        alloc_seam::start();
        const script_run run = run_script(script, f);
        alloc_seam::stop();
        check_injected_run(script, base, dry, inj, f, run);
        (inj.short_write ? shorts : failures)++;
        if (::testing::Test::HasFatalFailure()) return;
    }
    std::printf("[ injected ] %ld failing calls and %ld short writes over a run of %zu calls\n", failures, shorts,
                dry.calls.size());
}

}  // namespace
