// The pipeline's modules where only timing reaches a path in a whole run:
// a split block taken up part-way (by another thread, from the compressor
// its worker left) or afresh (from the tail of the block before) gives the
// stream one thread gives, byte for byte; a block's dictionary is held to
// the tail the block before ended with; the memory budget at its limit,
// one byte either side, and the blocks that stream past it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool/compressor.h"
#include "tool/parallel_pool.h"
#include "tool/split_deflate.h"

namespace {

constexpr std::uint64_t kSplit = 65536;

int collect(void* context, const unsigned char* data, std::uint32_t n, compressor_phase /*phase*/) {
    auto* out = static_cast<bytes*>(context);
    out->insert(out->end(), data, data + n);
    return 0;
}

bytes data_of(std::size_t n) {
    bytes b = noise(n / 3, 11);
    std::string text;
    for (int i = 0; text.size() < n - b.size(); ++i) text += "line " + std::to_string(i % 4001) + " of the text\n";
    b.insert(b.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n - b.size()));
    return b;
}

// The stream as one thread writes it: front to back, in 16384-byte pieces.
bytes one_thread(const bytes& data, int level) {
    split_stream s;
    bytes out;
    EXPECT_EQ(split_stream_begin(&s, compressor_zlib(), level, kSplit), 0);
    for (std::size_t at = 0; at < data.size(); at += 16384) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(16384, data.size() - at));
        EXPECT_EQ(split_stream_write(&s, data.data() + at, n, collect, &out), 0);
    }
    EXPECT_EQ(split_stream_finish(&s, collect, &out), 0);
    return out;
}

// Block `k` as a worker makes it, whole: begun with the 32 KiB before it,
// fed in pieces, ended as the last block or not.
bytes worker_block(const bytes& data, std::uint64_t k, int level) {
    const std::uint64_t start = k * kSplit;
    const std::uint64_t end = std::min<std::uint64_t>(start + kSplit, data.size());
    compressor c;
    bytes out;
    EXPECT_EQ(compressor_open(&c, compressor_zlib()), 0);
    EXPECT_EQ(compressor_begin(&c, level, k == 0 ? nullptr : data.data() + start - kSplitDictionary,
                               k == 0 ? 0 : kSplitDictionary),
              0);
    for (std::uint64_t at = start; at < end; at += 16384) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(16384, end - at));
        EXPECT_EQ(compressor_feed(&c, data.data() + at, n, collect, &out), 0);
    }
    EXPECT_EQ(compressor_end(&c, end == data.size(), collect, &out), 0);
    return out;
}

// Blocks before `k` from workers, block `k` begun by a worker that took
// `fed` bytes of it (its sink refusing the output of its last feed when
// `refused`), then taken up by the writer's stream for the rest.
int refusals = 0;  // outputs a worker's sink refused, over the cases

bytes taken_up(const bytes& data, std::uint64_t k, std::uint64_t fed, bool refused, bool afresh, int level) {
    bytes out;
    for (std::uint64_t b = 0; b < k; ++b) {
        const bytes block = worker_block(data, b, level);
        out.insert(out.end(), block.begin(), block.end());
    }
    const std::uint64_t start = k * kSplit;
    compressor worker;
    unsigned char window[kSplitDictionary];
    std::uint32_t window_length = 0;
    std::uint64_t taken = 0;
    if (afresh) {
        // From the block's start, with the tail the block before ended with.
        std::memcpy(window, data.data() + start - kSplitDictionary, kSplitDictionary);
        window_length = kSplitDictionary;
    } else {
        EXPECT_EQ(compressor_open(&worker, compressor_zlib()), 0);
        EXPECT_EQ(compressor_begin(&worker, level, k == 0 ? nullptr : data.data() + start - kSplitDictionary,
                                   k == 0 ? 0 : kSplitDictionary),
                  0);
        while (taken < fed) {
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(16384, fed - taken));
            const unsigned char* piece = data.data() + start + taken;
            const bool refuse = refused && taken + n >= fed;
            auto refusing = [](void*, const unsigned char*, std::uint32_t, compressor_phase) { return 1; };
            const int err = refuse ? compressor_feed(&worker, piece, n, refusing, nullptr)
                                   : compressor_feed(&worker, piece, n, collect, &out);
            // A feed that made no output met no refusal.
            EXPECT_TRUE(err == 0 || (refuse && err == kCompressorSinkFailed)) << err;
            const std::uint32_t took = err == kCompressorSinkFailed ? n - compressor_unfed(&worker) : n;
            if (err == kCompressorSinkFailed) ++refusals;
            split_window_keep(window, &window_length, piece, took);
            taken += took;
            if (refuse) break;
        }
    }
    // The writer goes on from there, front to back, in the pieces of the
    // file's grid.
    split_stream s;
    EXPECT_EQ(split_stream_adopt(&s, compressor_zlib(), level, kSplit, k, taken, afresh ? nullptr : &worker, window,
                                 window_length),
              0);
    std::uint64_t at = start + taken;
    while (at < data.size()) {
        const std::uint64_t piece_end = (at / 16384 + 1) * 16384;
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece_end, data.size()) - at);
        EXPECT_EQ(split_stream_write(&s, data.data() + at, n, collect, &out), 0);
        at += n;
    }
    EXPECT_EQ(split_stream_finish(&s, collect, &out), 0);
    return out;
}

TEST(Pipeline, ABlockTakenUpPartWayOrAfreshIsTheOneThreadStream) {
    const bytes data = data_of(3 * kSplit + 20000);
    struct take_up {
        std::uint64_t block, fed;
        bool refused, afresh;
    };
    const take_up cases[] = {
        {0, 0, false, false},     {0, 16384, false, false}, {0, 40000, true, false},   {1, 0, false, true},
        {1, 16384, false, false}, {1, 50000, true, false},  {1, kSplit, false, false}, {2, 32768, true, false},
        {3, 0, false, true},      {3, 5000, false, false},  {3, 20000, false, false},  {3, 20000, true, false},
    };
    for (const int level : {1, 6, 9}) {
        const bytes expected = one_thread(data, level);
        for (const take_up& c : cases) {
            SCOPED_TRACE("level " + std::to_string(level) + ", block " + std::to_string(c.block) + ", " +
                         std::to_string(c.fed) + " bytes taken" + (c.refused ? ", the last output refused" : "") +
                         (c.afresh ? ", afresh" : ""));
            const bytes got = taken_up(data, c.block, c.fed, c.refused, c.afresh, level);
            EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
            EXPECT_EQ(inflate_raw(got.data(), got.size()), data);
        }
    }
    EXPECT_GT(refusals, 0) << "no worker's output was refused";
}

// A pool with one job of `count` blocks, as the workers and the writer see
// it under the lock (no thread runs here).
struct one_job_pool {
    parallel_pool pool;
    job* j = new job;
    explicit one_job_pool(std::uint64_t count, bool stored) {
        j->parts = new split_part[count];
        j->part_count = count;
        j->stored = stored;
        j->name = nullptr;
        pool.first = pool.last = j;
        pool.pending_parts = count;
        pool.block_window = 100;
    }
    ~one_job_pool() { free_job(j); }
    one_job_pool(const one_job_pool&) = delete;
    one_job_pool& operator=(const one_job_pool&) = delete;
};

TEST(Pipeline, TheBudgetAtItsLimit) {
    // A chunk fits the budget to the byte; one byte more waits, unless its
    // job is the one the writer is on, which streams a few chunks ahead.
    one_job_pool p(4, false);
    p.pool.budget = 100000;
    p.pool.used = 100000 - 16384;
    EXPECT_TRUE(may_hold(p.pool, *p.j, 16384));
    EXPECT_FALSE(may_hold(p.pool, *p.j, 16385));
    p.pool.current = p.j->index;
    EXPECT_TRUE(may_hold(p.pool, *p.j, 16385));
    p.j->chunks = kStreamChunks;
    EXPECT_FALSE(may_hold(p.pool, *p.j, 16385)) << "the writer's job streams only a few chunks ahead";
    // A block: only the one the writer is on streams past the budget.
    p.j->writer_part = 1;
    EXPECT_TRUE(may_hold_part(p.pool, *p.j, 1, 16385));
    EXPECT_FALSE(may_hold_part(p.pool, *p.j, 2, 16385));
    EXPECT_TRUE(may_hold_part(p.pool, *p.j, 2, 16384));
}

TEST(Pipeline, AStoredBlockIsTakenWithinTheBudgetOrWhereTheWriterIs) {
    for (const bool writer_on_it : {false, true}) {
        SCOPED_TRACE(writer_on_it ? "the writer is on the file" : "the writer is elsewhere");
        one_job_pool p(4, true);
        p.pool.budget = 10 * kBlockCost;
        p.pool.used = p.pool.budget - kBlockCost;  // room for one block, to the byte
        if (writer_on_it) p.pool.current = p.j->index;
        job* taken = nullptr;
        std::uint64_t block = 0;
        block_wait blocked = block_wait::none;
        ASSERT_TRUE(take_part(p.pool, &taken, &block, &blocked));
        EXPECT_EQ(block, 0u);
        EXPECT_EQ(p.pool.used, p.pool.budget);
        // The budget is spent: the next block waits for it, unless it is the
        // one after the writer's.
        blocked = block_wait::none;
        EXPECT_EQ(take_part(p.pool, &taken, &block, &blocked), writer_on_it);
        if (writer_on_it) {
            EXPECT_EQ(block, 1u);
            blocked = block_wait::none;
            EXPECT_FALSE(take_part(p.pool, &taken, &block, &blocked)) << "two blocks past the writer's";
        }
        EXPECT_EQ(blocked, block_wait::budget);
        // What the test took, given back as the workers would.
        for (std::uint64_t k = 0; k < p.j->part_count; ++k) {
            if (p.j->parts[k].state == part_state::running) unreserve_block(p.pool, p.j);
        }
        EXPECT_EQ(p.pool.used, p.pool.budget - kBlockCost);
    }
}

TEST(Pipeline, ABlockGoesOnOnlyFromTheBytesTheBlockBeforeEndedWith) {
    const bytes data = data_of(3 * kSplit);
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the file changed between the reads" : "the same bytes");
        one_job_pool p(3, false);
        split_part& before = p.j->parts[0];
        split_part& part = p.j->parts[1];
        before.state = part_state::done;
        before.tail = static_cast<unsigned char*>(std::malloc(kSplitDictionary));
        before.tail_length = kSplitDictionary;
        std::memcpy(before.tail, data.data() + kSplit - kSplitDictionary, kSplitDictionary);
        part.dictionary = static_cast<unsigned char*>(std::malloc(kSplitDictionary));
        std::memcpy(part.dictionary, data.data() + kSplit - kSplitDictionary, kSplitDictionary);
        if (changed) part.dictionary[kSplitDictionary - 100] ^= 1;
        part.state = part_state::running;
        compare_ends(p.j, 1);
        EXPECT_EQ(part.match, changed ? block_match::other : block_match::same);
        EXPECT_EQ(part.dictionary, nullptr) << "kept once compared";
        EXPECT_NE(before.tail, nullptr) << "the tail goes only once the block after it is done";
        part.state = part_state::done;
        compare_ends(p.j, 1);
        EXPECT_EQ(before.tail == nullptr, !changed) << "a block that is other keeps the tail to begin from";
    }
}

}  // namespace
