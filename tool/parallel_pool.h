// The records of parallel compression (tool/parallel_add.h), shared by the
// modules that make it up and by no other: the jobs (parallel_entry), the
// blocks of a file read in blocks (split_part), and the pool with its one
// lock, its waits and the memory count; and the functions that keep them,
// each to be called with the pool's lock held (the job queue,
// job_queue.cpp). The files come from the read-ahead (tool/read_ahead.h),
// which scans outside the lock.
//
// Who owns what, and which thread touches it: the pool belongs to the
// writer thread (tool/parallel_add.h); a job is made, from the read-ahead's
// stock, by the thread that begins it, under the lock; its chunks are added
// by the worker on it and taken by the writer, and everything in a job
// after its index, in its blocks and in the pool's counts is read and
// written under the pool's lock alone.
//
// Results: the functions below say theirs; none fails (take_part finds
// nothing when there is nothing to take).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

#include "platform/winapi.h"
#include "tool/arg_scan.h"
#include "tool/block_maker.h"
#include "tool/chunks.h"
#include "tool/compressor.h"
#include "tool/output_file.h"
#include "tool/worker_threads.h"
#include "zip/zip.h"

inline constexpr auto kSignalCheck = std::chrono::milliseconds(50);  // how often a waiting writer looks for a signal
inline constexpr std::uint32_t kPiece = ZIP_WRITE_BUFFER_SIZE;       // what add_file_in_zip hands the writer per call
inline constexpr std::uint32_t kOutSize = ZIP_WRITE_BUFFER_SIZE;     // the writer's output buffer
inline constexpr std::uint32_t kReadSize = 16 * kPiece;              // one read brings this many pieces
inline constexpr std::size_t kJobCost = 256;                         // counted against the budget per job waiting
inline constexpr std::size_t kStreamChunks = 4;                      // chunks the job the writer is on may hold
// Under a memory limit (ulimit -v): what the writer thread keeps free for
// itself, as a single-threaded run would use it (a deflate stream, its
// buffers, the central directory as it grows), and what one worker costs
// (its stack, read buffer, deflate stream and the chunks it streams).
inline constexpr std::uint64_t kWriterReserve = std::uint64_t{6} << 20;
inline constexpr std::uint64_t kWorkerCost =
    kWorkerStackSize + kReadSize + (std::uint64_t{384} << 10) + (kStreamChunks + 1) * (kOutSize + 64);
inline constexpr std::uint64_t kNoPiece = ~std::uint64_t{0};
// A stored file bigger than this is read in blocks of this size, each by
// any worker (a multiple of the writer's 64 KiB reads, so that the writer
// taking one up reads on the single-threaded grid).
inline constexpr std::uint64_t kStoredBlock = std::uint64_t{1} << 20;

inline constexpr std::size_t kBlockCost = offsetof(chunk, data) + kStoredBlock;  // a stored block's buffer

// How a worker's job ended.
enum class job_end : unsigned char {
    running,
    by_writer,      // the writer adds the file itself
    finished,       // compressed to its end
    read_failed,    // a read failed (read_failed_piece)
    deflate_failed  // zlib failed (zlib_result) at failed_when
};

// Where one block of a split file stands (KESTRUP_SPLIT).
enum class part_state : unsigned char {
    pending,  // no one has begun it
    running,  // a worker is deflating it
    done,     // all its output is in its chunks
    failed,   // the worker could not: the writer deflates it itself
    writer,   // left to the writer, or no longer wanted
};

// Whether a block began with the bytes the block before ended with.
enum class block_match : unsigned char { unknown, same, other };

// One block of a split file: its chunks, one per deflate call, in order.
struct split_part {
    chunk* first = nullptr;
    chunk* last = nullptr;
    std::size_t chunks = 0;
    part_state state = part_state::pending;
    bool fed = false;  // its first read brought all it asked (the single thread's piece went in)
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    // Block k > 0 of a deflated file: the 32 KiB its worker began it with,
    // read from the file, until they are found to be (or not to be) the 32
    // KiB block k - 1 ended with, as compressed (its `tail`). The writer
    // goes on to block k only when they are: a file that changes between
    // those two reads never gives a block that refers to other bytes than
    // the ones before it. Heap.
    unsigned char* dictionary = nullptr;
    block_match match = block_match::unknown;
    // The last bytes the block took (kCompressorDictionary when it is done, at
    // most that when it failed part-way), tail_length of them: kept until
    // the next block is done and matches it, for the writer to begin that
    // one afresh from. Heap.
    unsigned char* tail = nullptr;
    std::uint32_t tail_length = 0;
    // A block its worker began and could not finish: its compressor as the
    // worker left it, having taken `size` bytes (summed in `crc`), and the
    // read it was on (heap, kInputRead bytes read at read_at, read_got of
    // them; null when the writer reads on itself). The writer goes on from
    // there. Not open for a block not begun. Held in the block, so that
    // handing it over needs no memory.
    compressor taken;
    unsigned char* read = nullptr;
    std::uint64_t read_at = 0;
    std::uint32_t read_got = 0;
};

// A job: one file a worker reads ahead.
struct parallel_entry {
    parallel_entry* next = nullptr;
    char* name = nullptr;  // heap copy
    int level = 0;
    bool from_list = false;  // a line of a list file: the writer holds the list open while it adds the file
    std::uint64_t index = 0;
    // Under the pool's lock from here on.
    chunk* first = nullptr;
    chunk* last = nullptr;
    std::size_t chunks = 0;
    std::size_t held = 0;  // bytes counted against the budget, the job's own cost included
    job_end end = job_end::running;
    bool claimed = false;                 // the writer is storing it: its chunks stream
    bool text_known = false;              // zlib has made its data-type guess
    int text = 0;                         // ... and it was text
    int claimed_text = 0;                 // the guess as the writer took it (the writer's alone)
    bool read_failed = false;             // a read failed, in piece read_failed_piece;
    std::uint64_t read_failed_piece = 0;  // set before that piece's bytes go in
    // The first piece that takes the data to 4 GiB, set before it goes in:
    // an entry opened without ZIP64 is refused it.
    std::uint64_t past_classic_piece = kNoPiece;
    int zip64 = 0;                 // how the writer opened the entry (the writer's alone)
    bool file_known = false;       // the worker's open found the file with
    FILETIME last_write{0, 0};     // this date
    std::uint64_t file_size = 0;   // and size
    FILETIME claimed_write{0, 0};  // the two as the writer took them (the writer's alone)
    std::uint64_t claimed_size = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    flush_point failed_when = flush_point::write;
    int zlib_result = Z_OK;
    // A split file: its blocks, taken by any worker, stored in order.
    split_part* parts = nullptr;
    std::uint64_t part_count = 0;
    std::uint64_t next_pending = 0;  // no pending block before this one
    std::uint64_t writer_part = 0;   // the block the writer is on
    int workers_on = 0;              // workers deflating one of its blocks
    bool abandoned = false;          // its blocks are no longer wanted
    bool stored = false;             // its blocks are stored data, one chunk each (kStoredBlock)
    std::uint64_t block_size = 0;    // bytes of the file per block
    // The first open of a file read in blocks, which the other blocks (and
    // the writer, taking the file up) reopen: the file read is the one that
    // was opened, whatever happens to its name meanwhile. Held until every
    // block is done, or the writer takes it.
    HANDLE input = INVALID_HANDLE_VALUE;
    std::uint64_t parts_left = 0;  // blocks not done
};

using job = parallel_entry;

// A file the read-ahead found, waiting in its stock to be made a job by the
// thread that begins it (tool/read_ahead.h).
struct read_ahead_entry {
    char* name = nullptr;  // heap copy; the job's once it is made
    int level = 0;
    bool from_list = false;
};

struct parallel_pool {
    std::mutex lock;
    std::condition_variable workers_wait;  // budget, the writer's position, cancellation
    // Workers with nothing to take (no block pending, no job no one has
    // begun) while the scan is over or another thread scans: woken only by
    // new blocks, a published batch and cancellation, not by every chunk
    // the writer takes.
    std::condition_variable idle_wait;
    std::condition_variable writer_waits;  // a job's progress
    // Workers waiting for a stored block's buffer: a spare, the writer's
    // position, cancellation (not every chunk, as workers_wait is).
    std::condition_variable blocks_wait;
    // read_ahead mode: the files the writer will add, in order. Touched
    // without the lock by the holder of the producer's role alone
    // (tool/read_ahead.h).
    arg_scan source;
    bool scanning = false;  // a thread holds the producer's role
    bool source_done = false;
    // The files the read-ahead has found and no one has begun: a ring of
    // stock_capacity entries, stock_count of them from stock_head on, the
    // first being file `taken` (tool/read_ahead.h).
    read_ahead_entry* stock = nullptr;
    std::uint64_t stock_capacity = 0;
    std::uint64_t stock_head = 0;
    std::uint64_t stock_count = 0;
    std::uint64_t stock_low = 0;  // fewer than this: a worker scans a batch of as many (fixed at the start)
    std::uint64_t found = 0;      // files published so far
    std::uint64_t taken = 0;      // files made into jobs so far; the index of the next
    job* first = nullptr;         // the oldest job not yet freed (every job in the queue is begun)
    job* last = nullptr;
    // Records of jobs the writer is done with, at most stock_capacity, which
    // new jobs reuse (new_job_record).
    job* spare_jobs = nullptr;
    std::uint64_t spare_job_count = 0;
    std::uint64_t claims = 0;                   // files the writer has asked for
    std::uint64_t current = ~std::uint64_t{0};  // the job the writer is on
    std::size_t used = 0;
    std::size_t budget = 0;
    std::uint64_t split = 0;                    // KESTRUP_SPLIT's block size, or the engine's own
    const compressor_engine* engine = nullptr;  // KESTRUP_ENGINE's
    std::uint64_t pending_parts = 0;            // blocks of split files that no one has begun
    // Big stored files' blocks: at most block_window buffers out (being read
    // or waiting for the writer), so that the workers stay only a little
    // ahead of it; the writer gives them back as spares, which the next
    // blocks reuse rather than fault fresh memory in. 0: not read in blocks.
    std::uint64_t block_window = 0;
    std::uint64_t blocks_out = 0;
    chunk* spare_blocks = nullptr;
    std::uint64_t spare_count = 0;
    bool cancelled = false;
    bool memory_limited = false;  // a limit is set on the process's memory: workers watch the writer's reserve
    // That reserve: kWriterReserve, and what the engine holds for the run's
    // biggest blocks at its costliest level (compressor_engine::held).
    std::uint64_t writer_reserve = kWriterReserve;
    // The descriptor limit, and what the writer held when the pool started
    // (0, 0: no limit that a run could reach). A single-threaded run opens
    // each file with one more, and a list's files with two more.
    std::uint64_t descriptor_limit = 0;
    std::uint64_t writer_descriptors = 0;
    worker_thread* threads = nullptr;
    int workers = 0;  // the workers to start, set before any starts (the read-ahead's stock)
    int thread_count = 0;
    int exited = 0;  // workers that have left run()
};

// Frees a list of chunks (a job's, or one block's) and empties it.
void free_chunk_list(chunk** first, chunk** last, std::size_t* count);

void free_chunks(job* j);

void free_part_chunks(split_part* part);

void free_part(split_part* part);

void free_job(job* j);

// Under the lock: a record for a new job, a spare where there is one (see
// drop_first); null without memory.
job* new_job_record(parallel_pool& p);

// Under the lock: may `j` take `bytes` more?
bool may_hold(const parallel_pool& p, const job& j, std::size_t bytes);

// Under the lock: may block `k` of `j` take `bytes` more? The block the
// writer is on streams, a few chunks ahead of it, whatever the budget.
bool may_hold_part(const parallel_pool& p, const job& j, std::uint64_t k, std::size_t bytes);

// Under the lock: what a stored block's buffer costs, from the moment its
// block is taken until the writer is done with it, and its giving back
// when no chunk was made.
void reserve_block(parallel_pool& p, job* j);

void unreserve_block(parallel_pool& p, job* j);

// Under the lock: may a worker that counts `*kept` bytes of its engine's
// memory against the budget (compressor_engine::held) make block `k` of
// `j`, which needs `need`? It then counts what more it needs, and *kept
// grows to `need`. The block the writer is on, and the one after it (after
// a file's last block, the next file's first), go on whatever the budget,
// and what they need is not counted: the budget is for what the workers
// make ahead of the writer (it would otherwise keep them from making the
// next job while the writer's own block is made).
bool count_engine_memory(parallel_pool& p, const job& j, std::uint64_t k, std::size_t need, std::size_t* kept);

// Why take_part passed a stored block over.
enum class block_wait : unsigned char {
    none,
    window,  // its buffers are all out: blocks_wait, as the writer gives them back
    budget,  // no room in the budget: workers_wait, as memory is given back
};

// Under the lock: the earliest block of a split or big stored file that no
// one has begun, now the caller's. A stored block takes its buffer's place
// in the window with it (reserve_block); a file whose next block finds the
// window full or the budget spent is passed over, and *blocked says why.
// The block the writer is on, or will be on next, needs no budget: it
// streams, as may_hold_part has it.
bool take_part(parallel_pool& p, job** taken, std::uint64_t* block, block_wait* blocked);

// Under the lock: frees the chunks of block `k` and their cost.
void drop_part_chunks(parallel_pool& p, job* j, std::uint64_t k);

// Under the lock: a stored block's buffer that no one needs any more (its
// cost already out of the budget) leaves the window and is kept as a
// spare; returned instead, for the caller to free outside the lock, when
// the spares are enough.
chunk* spare_or_free(parallel_pool& p, chunk* c);

// Under the lock: no block of `j` is wanted any more; the workers on one
// stop at their next chunk. The caller waits for workers_on to reach 0
// before it frees the job.
void abandon_parts(parallel_pool& p, job* j);

// Under the lock: whether block `k` (> 0) of `j` began with the bytes
// block k - 1 ended with, once both are known; the buffers that are no
// longer needed go: the dictionary once compared, the tail once the block
// after it is done and the same (the writer then never begins that block
// afresh).
void compare_ends(job* j, std::uint64_t k);

// Under the lock: frees the oldest job (the one the writer is done with),
// its record kept as a spare.
// `input`: takes the handle of a file read in blocks rather than closing it.
void drop_first(parallel_pool& p, std::unique_lock<std::mutex>& hold, HANDLE* input = nullptr);

// Under the lock: waits until `ready`, looking for a signal every
// kSignalCheck. False when one came in: the run ends at the writer's next
// safe point, without waiting for the worker.
template <class Ready>
bool writer_wait(parallel_pool& p, std::unique_lock<std::mutex>& hold, Ready ready) {
    while (!p.writer_waits.wait_for(hold, kSignalCheck, ready)) {
        if (output_file_interrupted()) return false;
    }
    return true;
}

// Under the lock: stops reading ahead for the rest of the run.
void give_up(parallel_pool& p);

// A worker thread's body (tool/worker_pool.cpp).
void worker_main(void* argument);
