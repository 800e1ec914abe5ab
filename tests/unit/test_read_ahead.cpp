// The read-ahead of parallel compression: a list file is read while the
// queue's lock is held by another thread (the scan never waits for it);
// what a batch brings and where it stops, within the budget; the role
// held by one thread at a time; and the writer that finds no job waiting
// for the batch being scanned rather than scanning after it; a job made
// after a dropped one starts clean.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool/parallel_add.h"
#include "tool/parallel_pool.h"
#include "tool/read_ahead.h"
#include "tool_under_test.h"

namespace {

using namespace std::chrono_literals;

// A pool with no worker over `args` (after "kestrup"), as the read-ahead
// and the writer see it; freed by parallel_add_stop.
struct scan_pool {
    tool_argv argv;
    parallel_pool* pool = new parallel_pool;
    explicit scan_pool(const std::vector<std::string>& args, std::size_t budget = std::size_t{1} << 20) : argv(args) {
        arg_scan_begin(&pool->source, arg_scan_mode::read_ahead, argv.argc(), argv.argv());
        pool->budget = budget;
        EXPECT_TRUE(read_ahead_start(*pool));
    }
    ~scan_pool() { parallel_add_stop(pool); }
    scan_pool(const scan_pool&) = delete;
    scan_pool& operator=(const scan_pool&) = delete;
};

// The names, levels and list flags of the files in the stock, in order.
std::vector<std::pair<std::string, int>> stocked(const parallel_pool& p, std::vector<bool>* from_list = nullptr) {
    std::vector<std::pair<std::string, int>> out;
    for (std::uint64_t i = 0; i < p.stock_count; ++i) {
        const read_ahead_entry& e = p.stock[(p.stock_head + i) % p.stock_capacity];
        out.emplace_back(e.name, e.level);
        if (from_list != nullptr) from_list->push_back(e.from_list);
    }
    return out;
}

class ReadAhead : public ::testing::Test {
protected:
    temp_dir dir;
    std::string at(const std::string& name) const { return dir.file(name); }
};

TEST_F(ReadAhead, AListIsReadWhileTheQueuesLockIsHeldElsewhere) {
    put_file(at("files.lst"), "# not a file\n a \n\nb\n##c\n");
    scan_pool s({"out.zip", "-3", "x", "@" + at("files.lst"), "-0", "y"});
    parallel_pool& p = *s.pool;
    read_ahead_batch batch;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        ASSERT_TRUE(read_ahead_begin(p, 16, true, &batch));
        read_ahead_batch second;
        EXPECT_FALSE(read_ahead_begin(p, 16, true, &second)) << "the role is held";
        EXPECT_FALSE(read_ahead_begin(p, 1, false, &second)) << "the writer too waits for it";
    }
    // Another thread takes the queue's lock and keeps it until the scan is
    // over, or until the test gives up on it.
    std::promise<void> locked;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> hold(p.lock);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    auto scan = std::async(std::launch::async, [&] { read_ahead_scan(p, &batch); });
    const bool scanned = scan.wait_for(30s) == std::future_status::ready;
    release.set_value();
    holder.join();
    scan.wait();
    EXPECT_TRUE(scanned) << "the scan waited for the queue's lock";

    EXPECT_EQ(p.stock_count, 0u) << "nothing is in the stock before the batch is published";
    std::lock_guard<std::mutex> hold(p.lock);
    read_ahead_end(p, &batch);
    std::vector<bool> listed;
    const std::vector<std::pair<std::string, int>> want{{"x", 3}, {"a", 3}, {"b", 3}, {"y", 0}};
    EXPECT_EQ(stocked(p, &listed), want);
    EXPECT_EQ(listed, (std::vector<bool>{false, true, true, false}));
    EXPECT_FALSE(p.scanning);
    EXPECT_TRUE(p.source_done) << "the arguments ended within the batch";
    EXPECT_EQ(p.used, 4 * kJobCost) << "what was reserved and not used is given back";
    EXPECT_FALSE(read_ahead_begin(p, 16, true, &batch)) << "the scan is over";
    // The files become jobs in argument order, each numbered, each costing
    // what its file in the stock cost.
    for (std::uint64_t k = 0; k < want.size(); ++k) {
        job* j = read_ahead_take(p);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->name, want[k].first);
        EXPECT_EQ(j->level, want[k].second);
        EXPECT_EQ(j->from_list, listed[k]);
        EXPECT_EQ(j->index, k);
        EXPECT_EQ(j->held, kJobCost);
        EXPECT_EQ(p.last, j);
    }
    EXPECT_EQ(read_ahead_take(p), nullptr) << "the stock is empty";
    EXPECT_EQ(p.used, 4 * kJobCost);
}

// Where a batch stops: at what was asked, at the budget, and at the points
// where the reading ahead ends (a list that is not a regular file, one that
// cannot be read); a list that does not exist and the archive's own name
// are passed over.
TEST_F(ReadAhead, WhatABatchBringsAndWhereItStops) {
    ASSERT_EQ(mkfifo(at("fifo.lst").c_str(), 0644), 0);
    put_file(at("two.lst"), "c\nd\n");
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::uint64_t wanted;
        std::size_t budget_jobs;  // the budget, in jobs
        std::vector<std::string> names;
        bool over;
    };
    const std::vector<row> rows{
        {"as many as asked", {"out", "a", "b", "@" + at("two.lst"), "e"}, 3, 100, {"a", "b", "c"}, false},
        {"as many as the budget holds", {"out", "a", "b", "@" + at("two.lst"), "e"}, 16, 2, {"a", "b"}, false},
        {"to the end", {"out", "a", "@" + at("two.lst")}, 16, 100, {"a", "c", "d"}, true},
        {"a missing list is passed over", {"out", "@" + at("none.lst"), "a"}, 16, 100, {"a"}, true},
        {"the archive is no file", {"out", "out", "a"}, 16, 100, {"out", "a"}, true},
        {"a list that is not a regular file ends it", {"out", "a", "@" + at("fifo.lst"), "b"}, 16, 100, {"a"}, true},
        {"a list that cannot be read ends it", {"out", "a", "@/proc/self/mem", "b"}, 16, 100, {"a"}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scan_pool s(r.args, r.budget_jobs * kJobCost);
        parallel_pool& p = *s.pool;
        std::unique_lock<std::mutex> hold(p.lock);
        ASSERT_TRUE(read_ahead_fill(p, hold, r.wanted, true));
        std::vector<std::string> names;
        for (const auto& [name, level] : stocked(p)) names.push_back(name);
        EXPECT_EQ(names, r.names);
        EXPECT_EQ(p.source_done, r.over);
        EXPECT_EQ(p.used, r.names.size() * kJobCost);
    }
}

TEST_F(ReadAhead, TheWritersOwnJobNeedsNoBudget) {
    scan_pool s({"out", "a", "b", "c"}, 2 * kJobCost);
    parallel_pool& p = *s.pool;
    std::unique_lock<std::mutex> hold(p.lock);
    ASSERT_TRUE(read_ahead_fill(p, hold, 16, true));
    EXPECT_EQ(p.stock_count, 2u);
    EXPECT_FALSE(read_ahead_fill(p, hold, 16, true)) << "a worker's batch finds no room";
    ASSERT_TRUE(read_ahead_fill(p, hold, 1, false));
    EXPECT_EQ(stocked(p), (std::vector<std::pair<std::string, int>>{{"a", -1}, {"b", -1}, {"c", -1}}));
    EXPECT_EQ(p.used, 3 * kJobCost);
}

// The writer asking for a file while the role is held waits for that
// batch (and then adds the file itself, no worker having begun it); it
// does not scan after it, which would leave it with a later file's job.
TEST_F(ReadAhead, TheWriterWaitsForTheBatchBeingScanned) {
    scan_pool s({"out", "a", "b"});
    parallel_pool& p = *s.pool;
    read_ahead_batch batch;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        ASSERT_TRUE(read_ahead_begin(p, 16, true, &batch));
    }
    auto claim = std::async(std::launch::async, [&] { return parallel_add_claim(&p, "a", -1); });
    EXPECT_EQ(claim.wait_for(200ms), std::future_status::timeout) << "the claim did not wait for the batch";
    read_ahead_scan(p, &batch);
    {
        std::lock_guard<std::mutex> hold(p.lock);
        read_ahead_end(p, &batch);
    }
    EXPECT_EQ(claim.get(), nullptr) << "no worker began it: the writer adds it";
    std::lock_guard<std::mutex> hold(p.lock);
    EXPECT_FALSE(p.cancelled) << "the job was the file asked for";
    EXPECT_EQ(stocked(p), (std::vector<std::pair<std::string, int>>{{"b", -1}}));
    EXPECT_EQ(p.first, nullptr) << "the writer's job is freed";
    EXPECT_EQ(p.used, kJobCost);
}

// A job made after the writer is done with another starts as a new one:
// nothing of the file before (its end, its failure, its claim, its guess,
// its open file) carries over, whatever record it is made in.
TEST_F(ReadAhead, AJobAfterADroppedOneStartsClean) {
    scan_pool s({"out", "a", "b", "c"});
    parallel_pool& p = *s.pool;
    std::unique_lock<std::mutex> hold(p.lock);
    ASSERT_TRUE(read_ahead_fill(p, hold, 16, true));
    for (const char* name : {"a", "b"}) {
        job* used = read_ahead_take(p);
        ASSERT_NE(used, nullptr);
        EXPECT_STREQ(used->name, name);
        used->end = job_end::deflate_failed;
        used->claimed = true;
        used->text_known = true;
        used->text = 1;
        used->read_failed = true;
        used->read_failed_piece = 7;
        used->past_classic_piece = 3;
        used->file_known = true;
        used->file_size = 12345;
        used->crc = 0xDEADBEEF;
        used->size = 99;
        used->zlib_result = Z_MEM_ERROR;
        used->failed_when = flush_point::close;
        used->abandoned = true;
        used->stored = true;
        drop_first(p, hold);
    }
    job* j = read_ahead_take(p);
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(j->name, "c");
    EXPECT_EQ(j->index, 2u);
    EXPECT_EQ(j->held, kJobCost);
    EXPECT_EQ(p.first, j);
    EXPECT_EQ(j->next, nullptr);
    EXPECT_EQ(j->end, job_end::running);
    EXPECT_FALSE(j->claimed);
    EXPECT_FALSE(j->text_known);
    EXPECT_EQ(j->text, 0);
    EXPECT_FALSE(j->read_failed);
    EXPECT_EQ(j->past_classic_piece, kNoPiece);
    EXPECT_FALSE(j->file_known);
    EXPECT_EQ(j->file_size, 0u);
    EXPECT_EQ(j->crc, 0u);
    EXPECT_EQ(j->size, 0u);
    EXPECT_EQ(j->zlib_result, Z_OK);
    EXPECT_EQ(j->failed_when, flush_point::write);
    EXPECT_FALSE(j->abandoned);
    EXPECT_FALSE(j->stored);
    EXPECT_EQ(j->first, nullptr);
    EXPECT_EQ(j->chunks, 0u);
    EXPECT_EQ(j->parts, nullptr);
    EXPECT_EQ(j->input, INVALID_HANDLE_VALUE);
    EXPECT_EQ(p.used, kJobCost) << "what the dropped jobs held is back in the budget";
}

}  // namespace
