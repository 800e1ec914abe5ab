// The pipeline's modules where only timing reaches a path in a whole run:
// the block maker taking a block up part-way (by another thread, from the
// compressor, the bytes and the read its worker left), afresh (from the
// tail of the block before), or after a file that was not as its open said,
// gives the stream one thread gives, byte for byte; a failure at a given
// piece gives one thread's message at that piece, whoever took the block
// up; a block's dictionary is held to the tail the block before ended
// with; the memory budget at its limit, one byte either side, and the
// blocks that stream past it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "block_runs.h"
#include "test_support.h"
#include "tool/block_maker.h"
#include "tool/compressor.h"
#include "tool/entry_sink.h"
#include "tool/input_read.h"
#include "tool/parallel_pool.h"

namespace {

constexpr std::uint64_t kSplit = 65536;
constexpr std::uint64_t kNever = ~std::uint64_t{0};

bytes data_of(std::size_t n) {
    bytes b = noise(n / 3, 11);
    std::string text;
    for (int i = 0; text.size() < n - b.size(); ++i) text += "line " + std::to_string(i % 4001) + " of the text\n";
    b.insert(b.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n - b.size()));
    return b;
}

// The file the blocks are read from.
struct input_file {
    temp_dir dir;
    std::string path;
    bytes data;
    explicit input_file(bytes d) : path(dir.file("in.bin")), data(std::move(d)) {
        put_file(path, std::string(data.begin(), data.end()));
    }
};

// What a target of the test takes, refuses and sees.
struct recorder {
    bytes out;
    int accept_outputs = -1;  // refuses the output after this many (-1: none)
    int outputs = 0;
    std::vector<compressor_phase> phases;  // of the outputs taken
    std::uint64_t refuse_piece = kNever;   // refuses the piece at this offset
    // A read that fails at `fail_at` (a multiple of kInputRead) after
    // `fail_got` bytes: put in the reader as the piece before it is checked.
    block_reader* reader = nullptr;
    const bytes* data = nullptr;
    std::uint64_t fail_at = kNever;
    std::uint32_t fail_got = 0;
    std::vector<unsigned char> failing;
    // Where the stream stood at the message.
    const block_progress* progress = nullptr;
    int messages = 0;
    std::size_t out_at_message = 0;
    std::uint64_t in_at_message = 0;
    std::uint64_t in_at_end = 0;  // where the writer's stream stood when it returned
    std::string printed;
    // The writer's target: an output it refuses is said by the sink, as
    // the entry's sink says a write the archive writer refuses.
    const block_target* writer = nullptr;
};

int record_output(void* context, const unsigned char* data, std::uint32_t n, compressor_phase phase) {
    auto* r = static_cast<recorder*>(context);
    if (r->accept_outputs >= 0 && r->outputs >= r->accept_outputs) {
        if (r->writer != nullptr) entry_sink_failed(r->writer->closing ? sink_step::close : sink_step::data);
        return 1;
    }
    ++r->outputs;
    r->phases.push_back(phase);
    r->out.insert(r->out.end(), data, data + n);
    return 0;
}

int record_check(void* context, std::uint64_t offset, std::uint32_t n) {
    auto* r = static_cast<recorder*>(context);
    if (offset == r->refuse_piece) return 1;
    if (r->reader != nullptr && offset + n == r->fail_at && r->reader->at != r->fail_at) {
        r->failing.assign(kInputRead, 0);
        std::memcpy(r->failing.data(), r->data->data() + r->fail_at, r->fail_got);
        r->reader->data = r->failing.data();
        r->reader->loaded = true;
        r->reader->at = r->fail_at;
        r->reader->got = r->fail_got;
        r->reader->failed = true;
        r->reader->failure_said = false;
        r->reader->position = kUnknownPosition;
    }
    return 0;
}

bool record_message(void* context) {
    auto* r = static_cast<recorder*>(context);
    ++r->messages;
    r->out_at_message = r->out.size();
    r->in_at_message = r->progress->index * kSplit + r->progress->taken;
    return true;
}

block_target target_of(recorder* rec, bool writer) {
    block_target t;
    t.output = record_output;
    t.check = record_check;
    t.before_message = record_message;
    t.context = rec;
    t.writer = writer;
    return t;
}

// The writer's blocks from where `p` stands to the file's end, as the
// entry writer runs them; what it prints is kept in rec->printed.
int writer_blocks(block_reader* r, compressor* c, block_progress* p, int level, recorder* rec) {
    block_plan plan;
    plan.engine = compressor_zlib();
    plan.level = level;
    plan.block_size = kSplit;
    block_target t = target_of(rec, true);
    rec->progress = p;
    rec->writer = &t;
    if (rec->fail_at != kNever) rec->reader = r;
    entry_sink_begin("in.bin", "in.bin");
    testing::internal::CaptureStdout();
    const int made = run_blocks(plan, r, c, p, &t);
    rec->printed = testing::internal::GetCapturedStdout();
    entry_sink_abandon(nullptr);
    rec->in_at_end = p->index * kSplit + p->taken;
    rec->progress = nullptr;
    rec->writer = nullptr;
    return made;
}

// The stream as one thread writes it: every block in turn, front to back.
int one_thread(const input_file& f, int level, recorder* rec) {
    return one_thread_of(f.path, level, [&](block_reader* r, compressor* c, block_progress* p) {
        return writer_blocks(r, c, p, level, rec);
    });
}

// A worker's block: its compressor, its window, its read, where it stands.
struct worker_block {
    compressor c;
    std::vector<unsigned char> window = std::vector<unsigned char>(kCompressorDictionary);
    std::vector<unsigned char> read = std::vector<unsigned char>(kInputRead);
    block_reader r;
    block_progress p;
    int made = -1000;
};

// Block `k` of `f` as a worker makes it, planned by `opened` (the size the
// file's open found): begun with the 32 KiB before it, through `rec`.
void make_as_worker(const input_file& f, std::uint64_t k, std::uint64_t opened, int level, recorder* rec,
                    worker_block* w) {
    input_handle in;
    in.handle = open_input(f.path.c_str());
    ASSERT_TRUE(in.open());
    const std::uint64_t start = k * kSplit;
    const std::uint32_t before = k == 0 ? 0 : kCompressorDictionary;
    std::memcpy(w->window.data(), f.data.data() + start - before, before);
    ASSERT_EQ(compressor_open(&w->c, compressor_zlib()), 0);
    ASSERT_EQ(compressor_begin(&w->c, level, before == 0 ? nullptr : w->window.data(), before), 0);
    w->r.input = in.handle;
    w->r.data = w->read.data();
    w->r.position = kUnknownPosition;
    w->p.index = k;
    w->p.begun = true;
    w->p.window = w->window.data();
    w->p.window_length = before;
    block_plan plan;
    plan.engine = compressor_zlib();
    plan.level = level;
    plan.block_size = kSplit;
    plan.planned = true;
    plan.file_size = opened;
    block_target t = target_of(rec, false);
    w->made = make_block(plan, &w->r, &w->c, &w->p, &t);
    w->r.input = INVALID_HANDLE_VALUE;
}

// How a case has the workers leave the file to the writer.
struct take_up {
    const char* what;
    std::uint64_t block;         // the block the writer takes up
    std::uint64_t opened;        // the file's size as its open found it
    std::uint64_t refuse_piece;  // the worker's target refuses this piece (kNever: none)
    int accept_outputs;          // ... or the output after this many (-1: none)
    bool afresh;                 // no worker began it: the writer begins it
    int left;                    // how the worker leaves it
};

// Blocks before `c.block` from workers, that block begun by a worker and
// left as `c` says (or not begun), then the writer's blocks from there.
int taken_up(const input_file& f, const take_up& c, int level, recorder* rec) {
    for (std::uint64_t b = 0; b < c.block; ++b) {
        worker_block w;
        make_as_worker(f, b, c.opened, level, rec, &w);
        EXPECT_EQ(w.made, kBlockMade) << "block " << b;
    }
    input_handle in;
    in.handle = open_input(f.path.c_str());
    EXPECT_TRUE(in.open());
    std::vector<unsigned char> read(kInputRead);
    block_reader r;
    r.input = in.handle;
    r.data = read.data();
    r.position = kUnknownPosition;
    worker_block w;
    compressor c_writer;
    const std::uint64_t start = c.block * kSplit;
    if (c.afresh) {
        // From the block's start, with the tail the block before ended with.
        const std::uint32_t before = c.block == 0 ? 0 : kCompressorDictionary;
        std::memcpy(w.window.data(), f.data.data() + start - before, before);
        EXPECT_EQ(compressor_open(&c_writer, compressor_zlib()), 0);
        EXPECT_EQ(compressor_begin(&c_writer, level, before == 0 ? nullptr : w.window.data(), before), 0);
        w.p.index = c.block;
        w.p.begun = true;
        w.p.window = w.window.data();
        w.p.window_length = before;
    } else {
        recorder worker_rec;
        worker_rec.refuse_piece = c.refuse_piece;
        worker_rec.accept_outputs = c.accept_outputs;
        make_as_worker(f, c.block, c.opened, level, &worker_rec, &w);
        EXPECT_EQ(w.made, c.left);
        rec->out.insert(rec->out.end(), worker_rec.out.begin(), worker_rec.out.end());
        compressor_move(&c_writer, &w.c);
        // The read the worker was on goes with the block; the writer reads
        // on through a handle of its own.
        if (w.r.loaded && !w.r.failed) {
            std::memcpy(read.data(), w.read.data(), w.r.got);
            r.loaded = true;
            r.at = w.r.at;
            r.got = w.r.got;
        }
    }
    return writer_blocks(&r, &c_writer, &w.p, level, rec);
}

const take_up kTakeUps[] = {
    {"block 0 stopped at its second piece", 0, 3 * kSplit + 20000, 16384, -1, false, kBlockRefused},
    {"block 0, its first output refused", 0, 3 * kSplit + 20000, kNever, 0, false, kBlockRefused},
    {"block 1 stopped before its first piece", 1, 3 * kSplit + 20000, kSplit, -1, false, kBlockRefused},
    {"block 1 stopped at its second piece", 1, 3 * kSplit + 20000, kSplit + 16384, -1, false, kBlockRefused},
    {"block 1, its first output refused", 1, 3 * kSplit + 20000, kNever, 0, false, kBlockRefused},
    {"block 2, its first output refused", 2, 3 * kSplit + 20000, kNever, 0, false, kBlockRefused},
    {"block 3 (the last) stopped at its second piece", 3, 3 * kSplit + 20000, 3 * kSplit + 16384, -1, false,
     kBlockRefused},
    {"block 1 afresh", 1, 3 * kSplit + 20000, kNever, -1, true, kBlockMade},
    {"block 3 afresh", 3, 3 * kSplit + 20000, kNever, -1, true, kBlockMade},
    {"the file grew after its open: the last block goes on", 2, 2 * kSplit + 100, kNever, -1, false, kBlockNotAsOpened},
    {"the file shrank after its open: it ends inside a block", 3, 10 * kSplit, kNever, -1, false, kBlockNotAsOpened},
};

TEST(Pipeline, ABlockTakenUpPartWayOrAfreshIsTheOneThreadStream) {
    const input_file f(data_of(3 * kSplit + 20000));
    for (const int level : {1, 6, 9}) {
        recorder one;
        ASSERT_EQ(one_thread(f, level, &one), kBlockMade);
        ASSERT_EQ(inflate_raw(one.out.data(), one.out.size()), f.data);
        for (const take_up& c : kTakeUps) {
            SCOPED_TRACE("level " + std::to_string(level) + ", " + c.what);
            recorder got;
            EXPECT_EQ(taken_up(f, c, level, &got), kBlockMade);
            EXPECT_TRUE(got.out == one.out) << got.out.size() << " bytes against " << one.out.size();
            EXPECT_EQ(got.printed, "");
        }
    }
}

// A file that ends exactly at a block's end, though its open found it
// longer: the block before the end ends the stream, as one thread ends it,
// with no empty block after it.
TEST(Pipeline, AFileEndingAtABlocksEndEndsWithThatBlock) {
    const input_file f(data_of(3 * kSplit));
    for (const int level : {1, 6, 9}) {
        SCOPED_TRACE("level " + std::to_string(level));
        recorder one;
        ASSERT_EQ(one_thread(f, level, &one), kBlockMade);
        const take_up c{"", 2, 10 * kSplit, kNever, -1, false, kBlockNotAsOpened};
        recorder got;
        EXPECT_EQ(taken_up(f, c, level, &got), kBlockMade);
        EXPECT_TRUE(got.out == one.out) << got.out.size() << " bytes against " << one.out.size();
        EXPECT_EQ(inflate_raw(got.out.data(), got.out.size()), f.data);
    }
}

// A read that fails at a block's start, or past it, after a few bytes, a
// whole piece or more: one thread and a writer that took block 1 up from a
// worker print the same message at the same point of the stream: after
// the whole pieces of that read (and the end of the block before, when one
// of them is in the new block), before the bytes of the piece it failed in.
TEST(Pipeline, AFailedReadIsReportedAtOneThreadsPiece) {
    const input_file f(data_of(4 * kSplit + 20000));
    struct failure {
        std::uint64_t at;
        std::uint32_t got;
    };
    const failure failures[] = {{2 * kSplit, 0},     {2 * kSplit, 5000},  {2 * kSplit, 16384},
                                {2 * kSplit, 40000}, {3 * kSplit, 32768}, {4 * kSplit, 10000}};
    const take_up c{"", 1, 4 * kSplit + 20000, kSplit + 16384, -1, false, kBlockRefused};
    for (const int level : {1, 9}) {
        for (const failure& fail : failures) {
            SCOPED_TRACE("level " + std::to_string(level) + ", the read at " + std::to_string(fail.at) +
                         " fails after " + std::to_string(fail.got) + " bytes");
            recorder one;
            one.data = &f.data;
            one.fail_at = fail.at;
            one.fail_got = fail.got;
            EXPECT_EQ(one_thread(f, level, &one), ZIP_RESULT_IO_ERROR);
            recorder got;
            got.data = &f.data;
            got.fail_at = fail.at;
            got.fail_got = fail.got;
            EXPECT_EQ(taken_up(f, c, level, &got), ZIP_RESULT_IO_ERROR);
            for (const recorder* r : {&one, &got}) {
                EXPECT_EQ(r->printed, "error in reading in.bin\n");
                EXPECT_EQ(r->messages, 1);
                EXPECT_EQ(r->in_at_message, fail.at + std::uint64_t{fail.got / 16384} * 16384)
                    << "the whole pieces go first";
                EXPECT_EQ(r->in_at_end, fail.at + fail.got) << "then the bytes of the failing piece";
            }
            EXPECT_EQ(got.out_at_message, one.out_at_message);
            EXPECT_TRUE(got.out == one.out);
        }
    }
}

// The writer's output refused (a write that fails): mid-stream "error in
// writing", at the stream's end "error in closing", as one thread says it.
TEST(Pipeline, AFailedWriteIsReportedAsOneThreadReportsIt) {
    const input_file f(data_of(2 * kSplit + 20000));
    recorder all;
    ASSERT_EQ(one_thread(f, 6, &all), kBlockMade);
    for (int accept = 0; accept <= all.outputs - 1; ++accept) {
        SCOPED_TRACE("the output after " + std::to_string(accept) + " refused");
        recorder one;
        one.accept_outputs = accept;
        EXPECT_EQ(one_thread(f, 6, &one), ZIP_RESULT_IO_ERROR);
        // The stream's end is its last output.
        const bool last = all.phases[static_cast<std::size_t>(accept)] == compressor_phase::last;
        EXPECT_EQ(last, accept == all.outputs - 1);
        EXPECT_EQ(one.printed,
                  last ? "error in closing in.bin in the zipfile\n" : "error in writing in.bin in the zipfile\n");
    }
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

TEST(Pipeline, AnEnginesBlockMemoryIsCountedWithinTheBudgetOrWhereTheWriterIs) {
    // What a worker's engine holds for a block (libdeflate: the block whole
    // and its output) fits the budget to the byte; what it keeps from the
    // blocks before counts once, and only growth is added. The writer's
    // block and the next one stream, whatever the budget.
    for (const bool writer_on_it : {false, true}) {
        SCOPED_TRACE(writer_on_it ? "the writer is on the file" : "the writer is elsewhere");
        one_job_pool p(4, false);
        p.pool.budget = 1000000;
        p.pool.used = 400000;
        if (writer_on_it) p.pool.current = p.j->index;
        std::size_t kept = 0;
        EXPECT_TRUE(count_engine_memory(p.pool, *p.j, 3, 600000, &kept));
        EXPECT_EQ(kept, 600000u);
        EXPECT_EQ(p.pool.used, p.pool.budget);
        EXPECT_TRUE(count_engine_memory(p.pool, *p.j, 3, 600000, &kept)) << "what it keeps serves again";
        EXPECT_TRUE(count_engine_memory(p.pool, *p.j, 2, 1000, &kept)) << "a smaller block needs nothing more";
        EXPECT_EQ(p.pool.used, p.pool.budget);
        // One byte more: only the writer's block and the next go past it,
        // and what they take is not counted.
        for (const std::uint64_t k : {0, 1, 2, 3}) {
            SCOPED_TRACE("block " + std::to_string(k));
            const bool streams = writer_on_it && k <= 1;
            std::size_t grown = kept;
            EXPECT_EQ(count_engine_memory(p.pool, *p.j, k, 600001, &grown), streams);
            EXPECT_EQ(grown, 600000u);
            EXPECT_EQ(p.pool.used, p.pool.budget);
        }
        p.pool.used -= 1;
        EXPECT_TRUE(count_engine_memory(p.pool, *p.j, 3, 600001, &kept));
        EXPECT_EQ(kept, 600001u);
        EXPECT_EQ(p.pool.used, p.pool.budget);
    }
}

TEST(Pipeline, TheNextFilesFirstBlockStreamsAfterTheWritersLastBlock) {
    // The block after the writer's, when the writer is on a file's last
    // block, is the next file's first: it goes on whatever the budget.
    one_job_pool p(3, false);
    job* next = new job;
    next->index = 1;
    next->parts = new split_part[2];
    next->part_count = 2;
    next->name = nullptr;
    p.j->next = next;
    p.pool.last = next;
    p.pool.budget = 1000;
    p.pool.used = 1000;
    std::size_t kept = 0;
    EXPECT_FALSE(count_engine_memory(p.pool, *next, 0, 5000, &kept)) << "the writer is on no file";
    p.pool.current = p.j->index;
    for (const std::uint64_t writer_part : {0, 1, 2}) {
        SCOPED_TRACE("the writer on block " + std::to_string(writer_part));
        p.j->writer_part = writer_part;
        EXPECT_EQ(count_engine_memory(p.pool, *next, 0, 5000, &kept), writer_part == 2);
        EXPECT_FALSE(count_engine_memory(p.pool, *next, 1, 5000, &kept));
        EXPECT_EQ(kept, 0u);
        EXPECT_EQ(p.pool.used, 1000u);
    }
    free_job(next);
    p.j->next = nullptr;
}

TEST(Pipeline, ABlockGoesOnOnlyFromTheBytesTheBlockBeforeEndedWith) {
    const bytes data = data_of(3 * kSplit);
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the file changed between the reads" : "the same bytes");
        one_job_pool p(3, false);
        split_part& before = p.j->parts[0];
        split_part& part = p.j->parts[1];
        before.state = part_state::done;
        before.tail = static_cast<unsigned char*>(std::malloc(kCompressorDictionary));
        before.tail_length = kCompressorDictionary;
        std::memcpy(before.tail, data.data() + kSplit - kCompressorDictionary, kCompressorDictionary);
        part.dictionary = static_cast<unsigned char*>(std::malloc(kCompressorDictionary));
        std::memcpy(part.dictionary, data.data() + kSplit - kCompressorDictionary, kCompressorDictionary);
        if (changed) part.dictionary[kCompressorDictionary - 100] ^= 1;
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
