// Parallel compression: workers, jobs, chunks and the writer's side.
#include "tool/parallel_add.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

#include "platform/winapi.h"
#include "tool/address_space.h"
#include "tool/arg_scan.h"
#include "tool/input_read.h"
#include "tool/list_errors.h"
#include "tool/output_file.h"
#include "tool/split_deflate.h"
#include "tool/worker_threads.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr auto kSignalCheck = std::chrono::milliseconds(50);  // how often a waiting writer looks for a signal
constexpr std::uint32_t kPiece = 16384;                       // what add_file_in_zip hands the writer per call
constexpr std::uint32_t kOutSize = 16384;                     // the writer's output buffer
constexpr std::uint32_t kReadSize = 16 * kPiece;              // one read brings this many pieces
constexpr std::size_t kJobCost = 256;                         // counted against the budget per job waiting
constexpr std::size_t kStreamChunks = 4;                      // chunks the job the writer is on may hold
constexpr std::uint64_t kMaxBudget = std::uint64_t{1} << 30;
constexpr std::uint64_t kFallbackBudget = std::uint64_t{256} << 20;
constexpr int kMaxWorkers = 256;
// Under a memory limit (ulimit -v): what the writer thread keeps free for
// itself, as a single-threaded run would use it (a deflate stream, its
// buffers, the central directory as it grows), and what one worker costs
// (its stack, read buffer, deflate stream and the chunks it streams).
constexpr std::uint64_t kWriterReserve = std::uint64_t{6} << 20;
constexpr std::uint64_t kWorkerCost =
    kWorkerStackSize + kReadSize + (std::uint64_t{384} << 10) + (kStreamChunks + 1) * (kOutSize + 64);
constexpr std::uint64_t kMaxClassicSize = 0xFFFFFFFFu;  // the writer refuses more in an entry without ZIP64
constexpr std::uint64_t kNoPiece = ~std::uint64_t{0};
// A stored file bigger than this is read in blocks of this size, each by
// any worker (a multiple of the writer's 64 KiB reads, so that the writer
// taking one up reads on the single-threaded grid).
constexpr std::uint64_t kStoredBlock = std::uint64_t{1} << 20;

// Where the writer would empty its output buffer for this chunk: while a
// piece is handed over (with that piece's index), or while the entry is
// closed.
enum class flush_point : unsigned char { write, close };

// One block of output: 16384 bytes, except the last of an entry.
struct chunk {
    chunk* next;
    std::uint32_t size;
    std::uint32_t capacity;
    flush_point when;
    std::uint64_t piece;  // for flush_point::write
    unsigned char data[1];
};

chunk* new_chunk(std::uint32_t capacity) {
    void* memory = std::malloc(offsetof(chunk, data) + capacity);
    if (memory == nullptr) return nullptr;
    auto* c = static_cast<chunk*>(memory);
    c->next = nullptr;
    c->size = 0;
    c->capacity = capacity;
    c->when = flush_point::write;
    c->piece = 0;
    return c;
}

std::size_t cost_of(const chunk* c) { return offsetof(chunk, data) + c->capacity; }

constexpr std::size_t kBlockCost = offsetof(chunk, data) + kStoredBlock;  // a stored block's buffer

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

// One block of a split file: its chunks, one per deflate call, in order.
struct split_part {
    chunk* first = nullptr;
    chunk* last = nullptr;
    std::size_t chunks = 0;
    part_state state = part_state::pending;
    bool fed = false;  // its first read brought all it asked (the single thread's piece went in)
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

}  // namespace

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

namespace {

using job = parallel_entry;

// Frees a list of chunks (a job's, or one block's) and empties it.
void free_chunk_list(chunk** first, chunk** last, std::size_t* count) {
    for (chunk* c = *first; c != nullptr;) {
        chunk* next = c->next;
        std::free(c);
        c = next;
    }
    *first = *last = nullptr;
    *count = 0;
}

void free_chunks(job* j) { free_chunk_list(&j->first, &j->last, &j->chunks); }

void free_part_chunks(split_part* part) { free_chunk_list(&part->first, &part->last, &part->chunks); }

void free_job(job* j) {
    if (j->input != INVALID_HANDLE_VALUE) (void)CloseHandle(j->input);
    free_chunks(j);
    for (std::uint64_t k = 0; k < j->part_count; ++k) free_part_chunks(&j->parts[k]);
    delete[] j->parts;
    std::free(j->name);
    delete j;
}

}  // namespace

struct parallel_pool {
    std::mutex lock;
    std::condition_variable workers_wait;  // budget, the writer's position, cancellation
    // Workers with nothing left to make (the scan is over, no block is
    // pending): woken only by new blocks and cancellation, not by every
    // chunk the writer takes.
    std::condition_variable idle_wait;
    std::condition_variable writer_waits;  // a job's progress
    // Workers waiting for a stored block's buffer: a spare, the writer's
    // position, cancellation (not every chunk, as workers_wait is).
    std::condition_variable blocks_wait;
    arg_scan source;  // read_ahead mode: the files the writer will add, in order
    bool source_done = false;
    job* first = nullptr;  // the oldest job not yet freed
    job* last = nullptr;
    std::uint64_t made = 0;                     // jobs made so far; the index of the next
    std::uint64_t claims = 0;                   // files the writer has asked for
    std::uint64_t current = ~std::uint64_t{0};  // the job the writer is on
    std::size_t used = 0;
    std::size_t budget = 0;
    std::uint64_t split = 0;          // KESTRUP_SPLIT's block size
    std::uint64_t pending_parts = 0;  // blocks of split files that no one has begun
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
    // The descriptor limit, and what the writer held when the pool started
    // (0, 0: no limit that a run could reach). A single-threaded run opens
    // each file with one more, and a list's files with two more.
    std::uint64_t descriptor_limit = 0;
    std::uint64_t writer_descriptors = 0;
    worker_thread* threads = nullptr;
    int thread_count = 0;
    int exited = 0;  // workers that have left run()
};

namespace {

// Under the lock: may `j` take `bytes` more?
bool may_hold(const parallel_pool& p, const job& j, std::size_t bytes) {
    if (p.used + bytes <= p.budget) return true;
    return j.index == p.current && j.chunks < kStreamChunks;
}

// Under the lock: may block `k` of `j` take `bytes` more? The block the
// writer is on streams, a few chunks ahead of it, whatever the budget.
bool may_hold_part(const parallel_pool& p, const job& j, std::uint64_t k, std::size_t bytes) {
    if (p.used + bytes <= p.budget) return true;
    return j.index == p.current && k == j.writer_part && j.parts[k].chunks < kStreamChunks;
}

// Under the lock: what a stored block's buffer costs, from the moment its
// block is taken until the writer is done with it, and its giving back
// when no chunk was made.
void reserve_block(parallel_pool& p, job* j) {
    ++p.blocks_out;
    p.used += kBlockCost;
    j->held += kBlockCost;
}

void unreserve_block(parallel_pool& p, job* j) {
    --p.blocks_out;
    p.used -= kBlockCost;
    j->held -= kBlockCost;
    p.blocks_wait.notify_one();
}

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
bool take_part(parallel_pool& p, job** taken, std::uint64_t* block, block_wait* blocked) {
    for (job* j = p.first; j != nullptr; j = j->next) {
        if (j->parts == nullptr || j->abandoned) continue;
        std::uint64_t k = j->next_pending;
        while (k < j->part_count && j->parts[k].state != part_state::pending) ++k;
        j->next_pending = k;
        if (k == j->part_count) continue;
        if (j->stored) {
            if (p.blocks_out >= p.block_window) {
                *blocked = block_wait::window;
                continue;
            }
            const bool streams = j->index == p.current && k <= j->writer_part + 1;
            if (!streams && p.used + kBlockCost > p.budget) {
                if (*blocked == block_wait::none) *blocked = block_wait::budget;
                continue;
            }
            reserve_block(p, j);
        }
        j->parts[k].state = part_state::running;
        j->next_pending = k + 1;
        ++j->workers_on;
        --p.pending_parts;
        *taken = j;
        *block = k;
        return true;
    }
    return false;
}

// Under the lock: frees the chunks of block `k` and their cost.
void drop_part_chunks(parallel_pool& p, job* j, std::uint64_t k) {
    for (chunk* c = j->parts[k].first; c != nullptr; c = c->next) {
        p.used -= cost_of(c);
        j->held -= cost_of(c);
        if (j->stored) --p.blocks_out;
    }
    free_part_chunks(&j->parts[k]);
}

// Under the lock: a stored block's buffer that no one needs any more (its
// cost already out of the budget) leaves the window and is kept as a
// spare; returned instead, for the caller to free outside the lock, when
// the spares are enough.
chunk* spare_or_free(parallel_pool& p, chunk* c) {
    --p.blocks_out;
    p.blocks_wait.notify_one();
    if (p.spare_count >= p.block_window) return c;
    c->next = p.spare_blocks;
    p.spare_blocks = c;
    ++p.spare_count;
    return nullptr;
}

// Under the lock: no block of `j` is wanted any more; the workers on one
// stop at their next chunk. The caller waits for workers_on to reach 0
// before it frees the job.
void abandon_parts(parallel_pool& p, job* j) {
    if (j->parts == nullptr || j->abandoned) return;
    j->abandoned = true;
    for (std::uint64_t k = 0; k < j->part_count; ++k) {
        if (j->parts[k].state == part_state::pending) {
            j->parts[k].state = part_state::writer;
            --p.pending_parts;
        }
        drop_part_chunks(p, j, k);
    }
    p.workers_wait.notify_all();
    p.blocks_wait.notify_all();
}

// Under the lock: makes the next job from the scan, counted as `cost`.
job* make_job(parallel_pool& p) {
    if (p.source_done) return nullptr;
    arg_scan_item item;
    int scanned = arg_scan_next(&p.source, &item);
    // Lists that cannot be opened or read are passed over, as by the writer;
    // the archive's own name is no file.
    while (scanned == kScanListUnopened || scanned == kScanListUnreadable ||
           (scanned == kScanItem && item.kind == arg_scan_kind::archive)) {
        // A list that fails for any other reason fails the writer's run (or
        // opens for it once the workers have given back what they hold):
        // nothing after it is read ahead.
        if (scanned == kScanListUnreadable || (scanned == kScanListUnopened && !list_open_error_skips())) break;
        scanned = arg_scan_next(&p.source, &item);
    }
    if (scanned != kScanItem) {
        p.source_done = true;
        return nullptr;
    }
    const char* name = item.name;
    const int level = item.level;
    job* j = new (std::nothrow) job;
    char* copy = j != nullptr ? strdup(name) : nullptr;
    if (copy == nullptr) {
        delete j;
        p.source_done = true;  // no memory: read nothing more ahead
        return nullptr;
    }
    j->name = copy;
    j->level = level;
    j->from_list = item.from_list;
    j->index = p.made++;
    j->held = kJobCost;
    p.used += kJobCost;
    if (p.last != nullptr) p.last->next = j;
    else p.first = j;
    p.last = j;
    return j;
}

class worker {
public:
    explicit worker(parallel_pool& pool) : pool_(pool) {}
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;
    ~worker() {
        if (stream_ready_) deflateEnd(&zs_);
        std::free(dictionary_);
        std::free(read_buffer_);
        std::free(out_);
    }

    void run() {
        read_buffer_ = static_cast<unsigned char*>(std::malloc(kReadSize));
        if (read_buffer_ == nullptr) return;
        for (;;) {
            // Where memory is limited, a worker leaves before it could take
            // what the writer keeps for itself: the pool shrinks, and what it
            // has not read ahead the writer adds itself.
            std::uint64_t room = 0;
            if (pool_.memory_limited && address_space_room(&room) && room < kWriterReserve) return;
            job* j = nullptr;
            std::uint64_t block = 0;
            bool part = false;
            {
                std::unique_lock<std::mutex> hold(pool_.lock);
                // Blocks of split files come first: the writer needs them
                // sooner. A new job costs kJobCost; the writer makes any job
                // itself that no worker has made by the time it needs it.
                // A stored file's blocks wait for a buffer (blocks_wait): they
                // are read only a little ahead of the writer.
                for (;;) {
                    if (pool_.cancelled) return;
                    block_wait blocked = block_wait::none;
                    part = pool_.pending_parts > 0 && take_part(pool_, &j, &block, &blocked);
                    if (part) break;
                    // A block waiting for the budget waits as a new job does.
                    const bool free_to_make = blocked == block_wait::none;
                    if (blocked == block_wait::window) {
                        pool_.blocks_wait.wait(hold);
                    } else if (free_to_make && pool_.source_done) {
                        pool_.idle_wait.wait(hold);
                    } else if (free_to_make && pool_.used + kJobCost <= pool_.budget) {
                        break;
                    } else {
                        pool_.workers_wait.wait(hold);
                    }
                }
                if (!part) {
                    j = make_job(pool_);
                    // The first job, or the end of the scan: see parallel_add_start.
                    if (j == nullptr || j->index == 0) pool_.writer_waits.notify_all();
                }
                if (j == nullptr) continue;  // the scan is over: blocks may still come
            }
            if (part && j->stored) store_part(j, block, INVALID_HANDLE_VALUE);
            else if (part) compress_part(j, block, INVALID_HANDLE_VALUE);
            else compress(j);
        }
    }

private:
    struct entry_end {
        std::uint32_t crc;
        std::uint64_t size;
    };

    // Under the lock: what the writer reads once it has the first chunk.
    void publish(job* j) {
        if (!j->file_known) {
            j->last_write = opened_time_;
            j->file_size = opened_size_;
            j->file_known = true;
        }
        if (deflating_ && !j->text_known) {
            j->text = zs_.data_type == Z_TEXT ? 1 : 0;
            j->text_known = true;
        }
    }

    // Records how `j` ended (with its CRC and size when it finished) and
    // wakes the writer.
    void finish(job* j, job_end end, const entry_end* ending = nullptr) {
        std::lock_guard<std::mutex> hold(pool_.lock);
        publish(j);
        if (end == job_end::finished && ending != nullptr) {
            j->crc = ending->crc;
            j->size = ending->size;
            if (deflating_) j->text = zs_.data_type == Z_TEXT ? 1 : 0;  // what the writer reads after its finish
        }
        if (end == job_end::by_writer && j->claimed) {
            // No memory for output while the writer streams the entry: the
            // single-threaded writer has no such point; report it as its
            // compressor failing.
            end = job_end::deflate_failed;
            j->zlib_result = Z_MEM_ERROR;
            j->failed_when = flush_point::write;
        }
        if (end != job_end::finished && !j->claimed) {
            // Not begun by the writer yet: it adds the file itself and
            // meets whatever went wrong exactly where it would.
            end = job_end::by_writer;
            pool_.used -= j->held - kJobCost;
            j->held = kJobCost;
            free_chunks(j);
            pool_.workers_wait.notify_all();
        }
        j->end = end;
        pool_.writer_waits.notify_all();
    }

    // Hands the output buffer over as the job's next chunk. False: cancelled,
    // or no memory for the next buffer.
    // `ending`, with the last chunk of a compressed entry: its CRC and size,
    // and the job is finished.
    bool emit(job* j, flush_point when, std::uint64_t piece, bool last, const entry_end* ending = nullptr) {
        chunk* c = out_;
        c->size = kOutSize - zs_.avail_out;
        c->when = when;
        c->piece = piece;
        if (last && c->size <= kOutSize / 4) {
            // A short last chunk waits in a block of its own size.
            chunk* small = new_chunk(c->size);
            if (small != nullptr) {
                std::memcpy(small->data, c->data, c->size);
                small->size = c->size;
                small->when = when;
                small->piece = piece;
                c = small;
            }
        }
        const std::size_t cost = cost_of(c);
        {
            std::unique_lock<std::mutex> hold(pool_.lock);
            pool_.workers_wait.wait(hold, [&] { return pool_.cancelled || may_hold(pool_, *j, cost); });
            if (pool_.cancelled) {
                if (c != out_) std::free(c);
                return false;
            }
            pool_.used += cost;
            j->held += cost;
            if (j->last != nullptr) j->last->next = c;
            else j->first = c;
            j->last = c;
            ++j->chunks;
            // zlib makes its data-type guess once, when it emits its first
            // block, and keeps it to the end: output means the guess is made.
            publish(j);
            if (last && ending != nullptr) {
                // The entry's end goes with its last chunk: one lock less per file.
                j->crc = ending->crc;
                j->size = ending->size;
                j->end = job_end::finished;
                if (deflating_) j->text = zs_.data_type == Z_TEXT ? 1 : 0;  // what the writer reads after its finish
            }
            pool_.writer_waits.notify_all();
        }
        if (c == out_) out_ = nullptr;
        if (last) return true;
        return fresh_output();
    }

    void note_past_classic(job* j, std::uint64_t piece) {
        std::lock_guard<std::mutex> hold(pool_.lock);
        if (j->past_classic_piece == kNoPiece) j->past_classic_piece = piece;
    }

    bool fresh_output() {
        if (out_ == nullptr) out_ = new_chunk(kOutSize);
        if (out_ == nullptr) return false;
        zs_.next_out = out_->data;
        zs_.avail_out = kOutSize;
        return true;
    }

    bool cancelled() {
        std::lock_guard<std::mutex> hold(pool_.lock);
        return pool_.cancelled;
    }

    // The stream for `level`, reset for a new entry; deflateReset leaves it
    // as a new deflateInit2_ would.
    bool stream_for(int level) {
        if (stream_ready_ && stream_level_ == level) return deflateReset(&zs_) == Z_OK;
        if (stream_ready_) deflateEnd(&zs_);
        stream_ready_ = false;
        zs_.zalloc = nullptr;
        zs_.zfree = nullptr;
        zs_.opaque = nullptr;
        if (deflateInit2_(&zs_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                          static_cast<int>(sizeof(z_stream))) != Z_OK) {
            return false;
        }
        stream_ready_ = true;
        stream_level_ = level;
        return true;
    }

    // One piece as zipWriteInFileInZip takes it: the output buffer is emptied
    // when it is full and input is left. Z_OK, zlib's failure, or
    // Z_ERRNO when cancelled or out of memory.
    int feed(job* j, bool deflating, const unsigned char* data, std::uint32_t n, std::uint64_t piece) {
        zs_.next_in = data;
        zs_.avail_in = n;
        while (zs_.avail_in > 0) {
            if (zs_.avail_out == 0 && !emit(j, flush_point::write, piece, false)) return Z_ERRNO;
            if (deflating) {
                const int err = deflate(&zs_, Z_NO_FLUSH);
                if (err != Z_OK) return err;
            } else {
                const uInt count = zs_.avail_in < zs_.avail_out ? zs_.avail_in : zs_.avail_out;
                std::memcpy(zs_.next_out, zs_.next_in, count);
                zs_.next_in += count;
                zs_.next_out += count;
                zs_.avail_in -= count;
                zs_.avail_out -= count;
            }
        }
        return Z_OK;
    }

    void compress(job* j) {
        // Only regular files are read ahead: opening a FIFO could wait
        // forever, and reading one or a device takes what a later reader
        // would get. Anything else, and any failure, goes to the writer.
        const DWORD attributes = GetFileAttributesA(j->name);
        if (attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
            return finish(j, job_end::by_writer);
        }
        const bool deflating = j->level != 0;
        if (deflating && !stream_for(j->level)) return finish(j, job_end::by_writer);
        if (!fresh_output()) return finish(j, job_end::by_writer);
        // Opened ahead only where the writer, alone, could open it too: so a
        // file that one thread fails to open for want of a descriptor fails
        // with every thread count.
        if (pool_.descriptor_limit != 0 && pool_.writer_descriptors + (j->from_list ? 2 : 1) > pool_.descriptor_limit) {
            return finish(j, job_end::by_writer);
        }
        // The same open as add_file_in_zip's: shared reading, refused for a
        // file held without sharing (the archive).
        HANDLE input = open_input(j->name);
        if (input == INVALID_HANDLE_VALUE || input == nullptr) return finish(j, job_end::by_writer);
        // The date and size add_file_in_zip would take from its own open.
        FILETIME written;
        DWORD high = 0;
        SetLastError(NO_ERROR);
        const DWORD low = GetFileSize(input, &high);
        if ((low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) ||
            !GetFileTime(input, nullptr, nullptr, &written)) {
            (void)CloseHandle(input);
            return finish(j, job_end::by_writer);
        }
        // Published with the first chunk or at the end, whichever comes first.
        opened_time_ = written;
        opened_size_ = (static_cast<std::uint64_t>(high) << 32) | low;
        const bool disk = GetFileType(input) == FILE_TYPE_DISK;
        const bool stored_blocks = !deflating && pool_.block_window != 0 && opened_size_ > kStoredBlock;
        const std::uint64_t block = split_applies(pool_.split, j->level, opened_size_) ? pool_.split
                                    : stored_blocks                                    ? kStoredBlock
                                                                                       : 0;
        if (block != 0) {
            // Its blocks go to every worker; this one takes block 0. Blocks
            // are read from where they start: a disk file only.
            const std::uint64_t count = (opened_size_ + block - 1) / block;
            auto* parts = disk ? new (std::nothrow) split_part[count] : nullptr;
            if (parts == nullptr) {
                (void)CloseHandle(input);
                return finish(j, job_end::by_writer);
            }
            {
                std::lock_guard<std::mutex> hold(pool_.lock);
                deflating_ = false;  // the guess is block 0's, made as its output comes
                publish(j);
                j->parts = parts;
                j->part_count = count;
                j->block_size = block;
                j->stored = !deflating;
                j->input = input;
                j->parts_left = count;
                j->parts[0].state = part_state::running;
                j->next_pending = 1;
                j->workers_on = 1;
                if (j->stored) reserve_block(pool_, j);  // block 0 is read at once, whatever the window
                pool_.pending_parts += count - 1;
                pool_.workers_wait.notify_all();
                pool_.idle_wait.notify_all();
                pool_.blocks_wait.notify_all();
            }
            if (j->stored) store_part(j, 0, input);
            else compress_part(j, 0, input);
            return;
        }
        deflating_ = deflating;

        std::uint32_t crc = 0;
        std::uint64_t total = 0;
        std::uint64_t piece = 0;
        job_end end = job_end::finished;
        for (;;) {
            std::uint32_t got32 = 0;
            const bool failed = !read_input(input, disk, read_buffer_, kReadSize, &got32);
            const std::size_t got = got32;
            std::size_t at = 0;
            // Whole pieces first; a failed read's last piece is the one that
            // failed, even with no bytes in it.
            while (end == job_end::finished && (got - at >= kPiece || (at < got && !failed))) {
                const auto n = static_cast<std::uint32_t>(got - at < kPiece ? got - at : kPiece);
                if (total + n > kMaxClassicSize) note_past_classic(j, piece);
                crc = static_cast<std::uint32_t>(crc32(crc, read_buffer_ + at, n));
                const int err = feed(j, deflating, read_buffer_ + at, n, piece);
                if (err == Z_ERRNO) {
                    end = job_end::by_writer;
                } else if (err != Z_OK) {
                    end = job_end::deflate_failed;
                    std::lock_guard<std::mutex> hold(pool_.lock);
                    j->zlib_result = err;
                    j->failed_when = flush_point::write;
                }
                total += n;
                at += n;
                if (end == job_end::finished) ++piece;
            }
            if (end != job_end::finished) break;
            if (failed) {
                {
                    // Said before the failing piece's bytes go in, so that the
                    // writer knows it before it empties a buffer filled by them.
                    std::lock_guard<std::mutex> hold(pool_.lock);
                    j->read_failed = true;
                    j->read_failed_piece = piece;
                }
                // The failing piece's bytes still go to the writer first.
                const auto n = static_cast<std::uint32_t>(got - at);
                if (n > 0) {
                    if (total + n > kMaxClassicSize) note_past_classic(j, piece);
                    crc = static_cast<std::uint32_t>(crc32(crc, read_buffer_ + at, n));
                    if (feed(j, deflating, read_buffer_ + at, n, piece) == Z_ERRNO) end = job_end::by_writer;
                    total += n;
                }
                if (end == job_end::finished) end = job_end::read_failed;
                break;
            }
            if (got < kReadSize) break;  // the end of the file
            if (cancelled()) {
                end = job_end::by_writer;
                break;
            }
        }
        (void)CloseHandle(input);

        if (end == job_end::finished && deflating) {
            // As the writer closes an entry: finish, emptying the buffer
            // whenever it is full before the next call.
            int err = Z_OK;
            while (err == Z_OK) {
                if (zs_.avail_out == 0 && !emit(j, flush_point::close, 0, false)) {
                    err = Z_ERRNO;
                    break;
                }
                err = deflate(&zs_, Z_FINISH);
            }
            if (err == Z_ERRNO) {
                end = job_end::by_writer;
            } else if (err != Z_STREAM_END) {
                end = job_end::deflate_failed;
                std::lock_guard<std::mutex> hold(pool_.lock);
                j->zlib_result = err;
                j->failed_when = flush_point::close;
            }
        }
        if (end == job_end::finished && zs_.avail_out < kOutSize) {
            // The data type is final once the finish is done.
            const entry_end ending{crc, total};
            if (!emit(j, flush_point::close, 0, true, &ending)) {
                end = job_end::by_writer;
            } else {
                deflating_ = false;
                return;
            }
        }
        const entry_end ending{crc, total};
        finish(j, end, &ending);
    }

    struct part_output {
        worker* self;
        job* j;
        std::uint64_t k;
    };

    // One deflate call's output, as the block's next chunk.
    static int part_sink(void* context, const unsigned char* data, std::uint32_t n, compressor_phase phase) {
        auto* o = static_cast<part_output*>(context);
        parallel_pool& p = o->self->pool_;
        chunk* c = new_chunk(n);
        if (c == nullptr) return 1;
        std::memcpy(c->data, data, n);
        c->size = n;
        c->when = phase == compressor_phase::feed ? flush_point::write : flush_point::close;
        const std::size_t cost = cost_of(c);
        std::unique_lock<std::mutex> hold(p.lock);
        p.workers_wait.wait(hold,
                            [&] { return p.cancelled || o->j->abandoned || may_hold_part(p, *o->j, o->k, cost); });
        if (p.cancelled || o->j->abandoned) {
            std::free(c);
            return 1;
        }
        split_part& part = o->j->parts[o->k];
        if (part.last != nullptr) part.last->next = c;
        else part.first = c;
        part.last = c;
        ++part.chunks;
        p.used += cost;
        o->j->held += cost;
        if (o->k == 0 && !o->j->text_known && compressor_text(&o->self->part_block_) >= 0) {
            o->j->text = compressor_text(&o->self->part_block_);
            o->j->text_known = true;
        }
        p.writer_waits.notify_all();
        return 0;
    }

    // The bytes of block `k` of `j`, [start, end), the file's block count
    // and its size as opened.
    struct block_range {
        std::uint64_t start;
        std::uint64_t end;
        std::uint64_t count;
        std::uint64_t size;
    };
    block_range range_of(job* j, std::uint64_t k) {
        std::lock_guard<std::mutex> hold(pool_.lock);
        const std::uint64_t start = k * j->block_size;
        return {start, k + 1 == j->part_count ? j->file_size : start + j->block_size, j->part_count, j->file_size};
    }

    // Block `k` of the split file of `j`, read through `input` (open at the
    // file's start) or a handle of its own, fed in the pieces the writer's
    // single-threaded path feeds it: the 16384-byte grid of the file, cut at
    // the block's ends, from the 64 KiB reads that single thread makes. Any failure (a read, the file
    // not as long as its open said, no memory) leaves the block to the
    // writer, which meets it exactly where a single thread does.
    void compress_part(job* j, std::uint64_t k, HANDLE input) {
        const block_range range = range_of(j, k);
        const std::uint64_t start = range.start;
        const std::uint64_t end = range.end;
        const std::uint64_t count = range.count;
        HANDLE h = input;
        if (h == INVALID_HANDLE_VALUE) h = reopen_input(j->input);
        bool ok = h != INVALID_HANDLE_VALUE && h != nullptr;
        if (ok && dictionary_ == nullptr) {
            dictionary_ = static_cast<unsigned char*>(std::malloc(kSplitDictionary));
            ok = dictionary_ != nullptr;
        }
        const bool disk = ok && GetFileType(h) == FILE_TYPE_DISK;
        ok = ok && disk;
        if (ok && k > 0) ok = read_input_at(h, start - kSplitDictionary, dictionary_, kSplitDictionary);
        ok = ok && compressor_open(&part_block_, compressor_zlib()) == Z_OK &&
             compressor_begin(&part_block_, j->level, dictionary_, k > 0 ? kSplitDictionary : 0) == Z_OK;
        part_output out{this, j, k};
        std::uint32_t crc = 0;
        constexpr std::uint64_t kRead = std::uint64_t{4} * kPiece;  // the writer's reads, 64 KiB on the file's grid
        // The single thread's reads that hold the block, each whole (a block
        // may start or end inside one): a read that fails there fails here,
        // wherever its bad byte lies, and the writer then meets it itself.
        std::uint64_t step = start - start % kRead;
        if (ok && step != start) ok = seek_input(h, step);
        for (bool first = true; ok && step < end; first = false, step += kRead) {
            const std::uint64_t step_end = step + kRead < range.size ? step + kRead : range.size;
            const auto want = static_cast<std::uint32_t>(step_end - step);
            std::uint32_t got = 0;
            ok = read_input(h, disk, read_buffer_, want, &got) && got == want;
            if (ok && first && k > 0) {
                // Where a single thread ends the block before: the writer
                // waits for this before it stores that block's end.
                std::lock_guard<std::mutex> hold(pool_.lock);
                j->parts[k].fed = true;
                pool_.writer_waits.notify_all();
            }
            // Its own bytes, in the pieces of the file's 16384-byte grid.
            const std::uint64_t to = step_end < end ? step_end : end;
            for (std::uint64_t at = step > start ? step : start; ok && at < to;) {
                const std::uint64_t piece_end = (at / kPiece + 1) * kPiece;
                const auto n = static_cast<std::uint32_t>((piece_end < to ? piece_end : to) - at);
                const unsigned char* piece = read_buffer_ + (at - step);
                crc = static_cast<std::uint32_t>(crc32(crc, piece, n));
                ok = compressor_feed(&part_block_, piece, n, part_sink, &out) == Z_OK;
                at += n;
            }
        }
        if (ok && k + 1 == count) {
            // The last block ends where the file does: one that grew is the writer's.
            unsigned char probe = 0;
            std::uint32_t got = 0;
            ok = read_input(h, disk, &probe, 1, &got) && got == 0;
        }
        ok = ok && compressor_end(&part_block_, k + 1 == count, part_sink, &out) == Z_OK;
        if (h != input && h != INVALID_HANDLE_VALUE && h != nullptr) (void)CloseHandle(h);
        end_part(j, k, ok, crc, end - start, compressor_text(&part_block_) == 1 ? 1 : 0, nullptr);
    }

    // Under the lock: the worker is done with block `k` of `j`, with its
    // CRC and size when `ok`; `stored` is a stored block's one chunk, not
    // yet in the block's list (nullptr for a deflated block). A block that
    // failed is the writer's; block 0 failing before the writer has begun
    // the file gives it the whole file.
    void end_part(job* j, std::uint64_t k, bool ok, std::uint32_t crc, std::uint64_t size, int text, chunk* stored) {
        chunk* spare = nullptr;
        HANDLE done_with = INVALID_HANDLE_VALUE;
        {
            std::lock_guard<std::mutex> hold(pool_.lock);
            --j->workers_on;
            split_part& part = j->parts[k];
            if (ok && !j->abandoned) {
                if (--j->parts_left == 0) {
                    // No block is left to read, nor one for the writer to take up.
                    done_with = j->input;
                    j->input = INVALID_HANDLE_VALUE;
                }
                if (stored != nullptr) {
                    part.first = part.last = stored;
                    part.chunks = 1;
                }
                part.state = part_state::done;
                part.crc = crc;
                part.size = size;
                if (k == 0 && !j->text_known) {
                    j->text = text;
                    j->text_known = true;
                }
            } else {
                part.state = part_state::failed;
                if (stored != nullptr) {
                    pool_.used -= cost_of(stored);
                    j->held -= cost_of(stored);
                    spare = spare_or_free(pool_, stored);
                }
                drop_part_chunks(pool_, j, k);
                if (k == 0 && !j->claimed) {
                    // Not begun by the writer: it adds the whole file itself.
                    // (Blocks still being read give their cost back as they end.)
                    abandon_parts(pool_, j);
                    j->end = job_end::by_writer;
                }
            }
            pool_.writer_waits.notify_all();
            pool_.workers_wait.notify_all();
        }
        std::free(spare);
        if (done_with != INVALID_HANDLE_VALUE) (void)CloseHandle(done_with);
    }

    // The buffer for a stored block of `j` (its place in the window is
    // taken already): a spare where there is one. Null when there is no
    // memory; the place is then given back.
    chunk* take_block(job* j) {
        chunk* c = nullptr;
        {
            std::lock_guard<std::mutex> hold(pool_.lock);
            c = pool_.spare_blocks;
            if (c != nullptr) {
                pool_.spare_blocks = c->next;
                --pool_.spare_count;
            }
        }
        if (c == nullptr) c = new_chunk(kStoredBlock);
        if (c == nullptr) {
            std::lock_guard<std::mutex> hold(pool_.lock);
            unreserve_block(pool_, j);
            return nullptr;
        }
        c->next = nullptr;
        return c;
    }

    // Block `k` of the big stored file of `j`, read through `input` (open at
    // the file's start) or a handle of its own, whole, into one buffer, and
    // summed. The writer hands it over in the pieces a single thread would;
    // any failure (a read, the file not as long as its open said, no
    // memory) leaves the block to the writer, which reads it itself.
    void store_part(job* j, std::uint64_t k, HANDLE input) {
        const block_range range = range_of(j, k);
        const std::uint64_t start = range.start;
        const std::uint64_t count = range.count;
        const auto length = static_cast<std::uint32_t>(range.end - start);
        chunk* c = take_block(j);
        HANDLE h = input;
        if (c != nullptr && h == INVALID_HANDLE_VALUE) h = reopen_input(j->input);
        const bool opened = h != INVALID_HANDLE_VALUE && h != nullptr;
        bool ok =
            c != nullptr && opened && GetFileType(h) == FILE_TYPE_DISK && read_input_at(h, start, c->data, length);
        if (ok && k + 1 == count) {
            // The last block ends where the file does: one that grew is the writer's.
            unsigned char probe = 0;
            std::uint32_t got = 0;
            ok = read_input(h, true, &probe, 1, &got) && got == 0;
        }
        if (h != input && opened) (void)CloseHandle(h);
        std::uint32_t crc = 0;
        if (ok) {
            crc = static_cast<std::uint32_t>(crc32(0, c->data, length));
            c->size = length;
            c->when = flush_point::write;
        }
        end_part(j, k, ok, crc, length, 0, c);
    }

    parallel_pool& pool_;
    compressor part_block_;
    unsigned char* dictionary_ = nullptr;
    z_stream zs_{};
    bool stream_ready_ = false;
    bool deflating_ = false;
    FILETIME opened_time_{0, 0};  // the open file's date and size, for publish
    std::uint64_t opened_size_ = 0;
    int stream_level_ = 0;
    unsigned char* read_buffer_ = nullptr;
    chunk* out_ = nullptr;
};

void worker_main(void* argument) {
    auto* pool = static_cast<parallel_pool*>(argument);
    worker w(*pool);
    w.run();
    // However it ends, a worker that leaves lets the writer make the jobs.
    std::lock_guard<std::mutex> hold(pool->lock);
    ++pool->exited;
    pool->writer_waits.notify_all();
}

bool parse_count(const char* text, std::uint64_t limit, std::uint64_t* value) {
    if (text[0] == '\0') return false;
    std::uint64_t v = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(*c - '0');
        if (v > limit) return false;
    }
    *value = v;
    return true;
}

std::size_t budget_from_environment() {
    const char* text = std::getenv("KESTRUP_THREADS_MEMORY");
    std::uint64_t value = 0;
    if (text != nullptr && text[0] != '\0') {
        if (parse_count(text, kMaxBudget, &value)) return static_cast<std::size_t>(value);
        std::fprintf(stderr,
                     "kestrup: KESTRUP_THREADS_MEMORY=\"%s\" is not a number of bytes up to %llu; "
                     "using the default\n",
                     text, static_cast<unsigned long long>(kMaxBudget));
    }
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    std::uint64_t budget = kFallbackBudget;
    if (GlobalMemoryStatusEx(&status)) budget = status.ullTotalPhys / 8;
    if (budget > kMaxBudget) budget = kMaxBudget;
    return static_cast<std::size_t>(budget);
}

}  // namespace

int parallel_threads_from_environment() {
    const char* text = std::getenv("KESTRUP_THREADS");
    if (text == nullptr || text[0] == '\0') return 0;
    std::uint64_t count = 0;
    if (std::strcmp(text, "auto") == 0) {
        count = 0;
    } else if (!parse_count(text, kMaxWorkers, &count)) {
        std::fprintf(stderr,
                     "kestrup: KESTRUP_THREADS=\"%s\" is not 0, auto or a number of threads up to %d; "
                     "running on one thread\n",
                     text, kMaxWorkers);
        return 0;
    }
    if (count == 0) {
        count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        if (count > static_cast<std::uint64_t>(kMaxWorkers)) count = kMaxWorkers;
    }
    return count >= 2 ? static_cast<int>(count) : 0;
}

parallel_pool* parallel_add_start(int workers, int argc, char* const* argv, std::uint64_t split) {
    if (workers < 2) return nullptr;
    std::size_t budget = budget_from_environment();
    // Under a memory limit only as many workers start, with only as much
    // budget, as leave the writer its reserve: any thread count then
    // succeeds wherever one thread does.
    std::uint64_t room = 0;
    const bool limited = address_space_room(&room);
    if (limited) {
#if defined(__GLIBC__)
        // Every thread allocates from the one heap: glibc would otherwise
        // reserve 64 MiB of address space for each worker's own arena.
        (void)mallopt(M_ARENA_MAX, 1);
#endif
        const std::uint64_t spare = room > kWriterReserve ? room - kWriterReserve : 0;
        const std::uint64_t fit = spare / (2 * kWorkerCost);  // half of it at most for the workers' own needs
        if (fit < static_cast<std::uint64_t>(workers)) workers = static_cast<int>(fit);
        const std::uint64_t chunks = (spare - static_cast<std::uint64_t>(workers) * kWorkerCost) / 2;
        if (chunks < budget) budget = static_cast<std::size_t>(chunks);
        if (workers < 1) return nullptr;
    }
    auto* pool = new (std::nothrow) parallel_pool;
    if (pool == nullptr) return nullptr;
    arg_scan_begin(&pool->source, arg_scan_mode::read_ahead, argc, argv);
    pool->split = split;
    pool->budget = budget;
    pool->memory_limited = limited;
    // Under a memory limit the workers' reserve counts no block buffers:
    // big stored files are then read as any other file.
    pool->block_window = limited ? 0 : 2 * static_cast<std::uint64_t>(workers) + 2;
    if (!descriptors_in_use(&pool->descriptor_limit, &pool->writer_descriptors)) {
        pool->descriptor_limit = 0;
        pool->writer_descriptors = 0;
    }
    pool->threads = new (std::nothrow) worker_thread[static_cast<std::size_t>(workers)];
    if (pool->threads == nullptr) {
        delete pool;
        return nullptr;
    }
    // A thread that cannot be started leaves the ones that did.
    for (int i = 0; i < workers && worker_thread_start(&pool->threads[i], worker_main, pool); ++i) {
        ++pool->thread_count;
    }
    if (pool->thread_count == 0) {
        delete[] pool->threads;
        delete pool;
        return nullptr;
    }
    // The writer makes a job itself when no worker has made it by the time
    // it needs it; at the start it would always win that race, and a run of
    // one big file would be the writer's alone. It waits for the first job
    // (or for the workers to have nothing to make, or no budget for it).
    std::unique_lock<std::mutex> hold(pool->lock);
    if (pool->budget >= kJobCost) {
        pool->writer_waits.wait(hold, [&] {
            return pool->made > 0 || pool->source_done || pool->cancelled || pool->exited == pool->thread_count;
        });
    }
    return pool;
}

void parallel_add_stop(parallel_pool* pool) {
    if (pool == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->cancelled = true;
        pool->workers_wait.notify_all();
        pool->idle_wait.notify_all();
        pool->blocks_wait.notify_all();
    }
    for (int i = 0; i < pool->thread_count; ++i) worker_thread_join(&pool->threads[i]);
    delete[] pool->threads;
    for (job* j = pool->first; j != nullptr;) {
        job* next = j->next;
        free_job(j);
        j = next;
    }
    for (chunk* c = pool->spare_blocks; c != nullptr;) {
        chunk* next = c->next;
        std::free(c);
        c = next;
    }
    arg_scan_end(&pool->source);
    delete pool;
}

namespace {

// Under the lock: frees the oldest job (the one the writer is done with).
// `input`: takes the handle of a file read in blocks rather than closing it.
void drop_first(parallel_pool& p, std::unique_lock<std::mutex>& hold, HANDLE* input = nullptr) {
    job* j = p.first;
    // Workers still on one of its blocks let go of it first.
    abandon_parts(p, j);
    p.writer_waits.wait(hold, [&] { return j->workers_on == 0; });
    if (input != nullptr) {
        *input = j->input;
        j->input = INVALID_HANDLE_VALUE;
    }
    p.first = j->next;
    if (p.first == nullptr) p.last = nullptr;
    p.used -= j->held;
    free_job(j);
    p.workers_wait.notify_all();
    p.blocks_wait.notify_all();
}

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
void give_up(parallel_pool& p) {
    p.cancelled = true;
    p.workers_wait.notify_all();
    p.idle_wait.notify_all();
    p.blocks_wait.notify_all();
}

}  // namespace

parallel_entry* parallel_add_claim(parallel_pool* pool, const char* name, int level) {
    if (pool == nullptr) return nullptr;
    std::unique_lock<std::mutex> hold(pool->lock);
    if (pool->cancelled) return nullptr;
    const std::uint64_t index = pool->claims++;
    // The writer frees every job before asking for the next, so the one it
    // asks for is the oldest; none yet means no worker came to it.
    job* j = pool->first;
    if (j == nullptr) {
        j = make_job(*pool);
        if (j == nullptr) {
            give_up(*pool);
            return nullptr;
        }
        j->end = job_end::by_writer;
    }
    if (j->index != index || std::strcmp(j->name, name) != 0 || j->level != level) {
        give_up(*pool);
        return nullptr;
    }
    pool->current = index;
    pool->workers_wait.notify_all();
    const bool begun = writer_wait(*pool, hold, [&] {
        // A split file: once block 0 has output, zlib's guess for it is made.
        // A stored one has no guess: its blocks come as the writer goes.
        return j->end != job_end::running || j->chunks > 0 ||
               (j->parts != nullptr &&
                (j->stored || j->parts[0].chunks > 0 || j->parts[0].state != part_state::running));
    });
    if (!begun) {
        give_up(*pool);
        return nullptr;
    }
    if (j->end == job_end::by_writer) {
        drop_first(*pool, hold);
        return nullptr;
    }
    j->claimed = true;
    j->claimed_text = j->text;
    j->claimed_write = j->last_write;
    j->claimed_size = j->file_size;
    return j;
}

int parallel_entry_text(const parallel_entry* entry) { return entry->claimed_text; }

void parallel_entry_file(const parallel_entry* entry, FILETIME* last_write, std::uint64_t* size) {
    *last_write = entry->claimed_write;
    *size = entry->claimed_size;
}

namespace {

// Chunks the writer holds back: the end of a deflated block (its last
// outputs and flush marker), which a single thread makes only when the
// next block's first data come in.
struct held_chunks {
    chunk* first = nullptr;
    chunk* last = nullptr;
    std::size_t count = 0;
    held_chunks() = default;
    held_chunks(const held_chunks&) = delete;
    held_chunks& operator=(const held_chunks&) = delete;
    ~held_chunks() { free_chunk_list(&first, &last, &count); }
    void add(chunk* c) {
        c->next = nullptr;
        if (last != nullptr) last->next = c;
        else first = c;
        last = c;
        ++count;
    }
};

// The writer's side of a split file: its blocks in order, each block's
// chunks as they come (the block it is on streams); a block no worker has
// begun, or one a worker could not finish, is the writer's from there on
// (kParallelResume). The same zipWriteInFileInZip calls as the
// single-threaded path makes, one per deflate call, so a failure meets the
// same call and gets the same message. A block's end goes out once the next
// block's first read has brought its data, where the single thread makes
// it; when that read did not (it failed, or no worker began the block), the
// writer takes up the block before, whose end it then makes itself.
int store_split(parallel_pool* pool, job* j, zip_archive* zf, const char* file_name, const char* stored_name,
                parallel_resume* resume) {
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    std::uint32_t crc_before = 0;      // of the blocks before the last one stored
    std::uint64_t total_before = 0;    // and their bytes
    std::uint64_t written_before = 0;  // outputs of that block in the archive, its end not counted
    held_chunks held;
    const std::uint64_t count = j->part_count;
    // Under the lock: the writer goes on itself from block `k`, `written`
    // of its outputs stored.
    auto take_up = [&](std::unique_lock<std::mutex>& hold, std::uint64_t k, std::uint64_t written, std::uint32_t crc_k,
                       std::uint64_t total_k) {
        resume->block = k;
        resume->written = written;
        resume->crc = crc_k;
        resume->total = total_k;
        drop_first(*pool, hold, &resume->input);
        pool->current = ~std::uint64_t{0};
        return kParallelResume;
    };
    // Under the lock: block `k` is the one the writer is on; no worker takes
    // it up after this.
    auto enter = [&](std::uint64_t k) -> split_part& {
        if (j->writer_part != k) {
            j->writer_part = k;
            pool->workers_wait.notify_all();
        }
        split_part& part = j->parts[k];
        if (part.state == part_state::pending) {
            part.state = part_state::writer;
            --pool->pending_parts;
        }
        return part;
    };
    for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t written = 0;  // chunks of block k in the archive
        if (held.count != 0) {
            {
                std::unique_lock<std::mutex> hold(pool->lock);
                split_part& part = enter(k);
                // A signal ends the run; no message.
                if (!writer_wait(*pool, hold, [&] { return part.fed || part.state != part_state::running; })) {
                    return ZIP_RESULT_IO_ERROR;
                }
                if (!part.fed && part.state != part_state::done) {
                    return take_up(hold, k - 1, written_before, crc_before, total_before);
                }
            }
            for (chunk* c = held.first; c != nullptr; c = c->next) {
                if (zipWriteInFileInZip(zf, c->data, c->size) < 0) {
                    std::printf("error in writing %s in the zipfile\n", file_name);
                    return ZIP_RESULT_IO_ERROR;
                }
            }
            free_chunk_list(&held.first, &held.last, &held.count);
        }
        for (;;) {
            chunk* c = nullptr;
            {
                std::unique_lock<std::mutex> hold(pool->lock);
                split_part& part = enter(k);
                if (!writer_wait(*pool, hold,
                                 [&] { return part.first != nullptr || part.state != part_state::running; })) {
                    return ZIP_RESULT_IO_ERROR;  // the run ends; no message
                }
                c = part.first;
                if (c != nullptr) {
                    part.first = c->next;
                    if (part.first == nullptr) part.last = nullptr;
                    --part.chunks;
                    pool->used -= cost_of(c);
                    j->held -= cost_of(c);
                    pool->workers_wait.notify_all();
                } else if (part.state == part_state::done) {
                    crc_before = crc;
                    total_before = total;
                    written_before = written;
                    crc =
                        k == 0
                            ? part.crc
                            : static_cast<std::uint32_t>(crc32_combine(crc, part.crc, static_cast<z_off_t>(part.size)));
                    total += part.size;
                } else {
                    // Failed, or never begun: the writer goes on from here itself.
                    return take_up(hold, k, written, crc, total);
                }
            }
            if (c == nullptr) break;
            if (output_file_interrupted()) {
                if (j->stored) {
                    std::lock_guard<std::mutex> hold(pool->lock);
                    c = spare_or_free(*pool, c);
                }
                std::free(c);
                return ZIP_RESULT_IO_ERROR;
            }
            if (!j->stored && c->when == flush_point::close && k + 1 < count) {
                held.add(c);
                continue;
            }
            const bool closing = c->when == flush_point::close && k + 1 == count;
            int put = 0;
            if (j->stored) {
                // In the pieces a single thread hands over: its full buffers
                // go out at the same calls, the last at the close.
                for (std::uint32_t at = 0; put >= 0 && at < c->size; at += kPiece) {
                    put = zipWriteInFileInZip(zf, c->data + at, c->size - at < kPiece ? c->size - at : kPiece);
                }
                chunk* spare = nullptr;
                {
                    std::lock_guard<std::mutex> hold(pool->lock);
                    spare = spare_or_free(*pool, c);
                }
                std::free(spare);
            } else {
                put = zipWriteInFileInZip(zf, c->data, c->size);
                std::free(c);
            }
            if (put < 0) {
                if (closing) std::printf("error in closing %s in the zipfile\n", stored_name);
                else std::printf("error in writing %s in the zipfile\n", file_name);
                return ZIP_RESULT_IO_ERROR;
            }
            ++written;
        }
    }
    {
        std::unique_lock<std::mutex> hold(pool->lock);
        drop_first(*pool, hold);
        pool->current = ~std::uint64_t{0};
    }
    const int result = zipCloseFileInZipRaw64(zf, total, crc);
    if (result != ZIP_RESULT_OK) std::printf("error in closing %s in the zipfile\n", stored_name);
    return result;
}

}  // namespace

int parallel_add_store(parallel_pool* pool, parallel_entry* entry, zip_archive* zf, int zip64, const char* file_name,
                       const char* stored_name, parallel_resume* resume) {
    job* j = entry;
    if (j->parts != nullptr) return store_split(pool, j, zf, file_name, stored_name, resume);
    j->zip64 = zip64;
    bool read_reported = false;
    bool have_previous = false;
    flush_point previous_when = flush_point::write;
    std::uint64_t previous_piece = 0;
    std::size_t handed_cost = 0;  // the chunk handed over last, given back with the next look
    // How the job ended, taken under the lock with its last look.
    job_end end = job_end::running;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    flush_point failed_when = flush_point::write;
    int zlib_result = Z_OK;
    bool dropped = false;
    for (;;) {
        chunk* c = nullptr;
        bool read_failed = false;
        std::uint64_t read_failed_piece = 0;
        std::uint64_t refused_piece = kNoPiece;
        {
            std::unique_lock<std::mutex> hold(pool->lock);
            if (handed_cost != 0) {
                pool->used -= handed_cost;
                j->held -= handed_cost;
                handed_cost = 0;
                pool->workers_wait.notify_all();
            }
            if (!writer_wait(*pool, hold, [&] { return j->first != nullptr || j->end != job_end::running; })) {
                return ZIP_RESULT_IO_ERROR;  // the run ends; no message
            }
            c = j->first;
            if (c != nullptr) {
                j->first = c->next;
                if (j->first == nullptr) j->last = nullptr;
                --j->chunks;
            }
            read_failed = j->read_failed;
            read_failed_piece = j->read_failed_piece;
            if (j->zip64 == 0) refused_piece = j->past_classic_piece;
            end = j->end;
            if (c == nullptr) {
                crc = j->crc;
                size = j->size;
                failed_when = j->failed_when;
                zlib_result = j->zlib_result;
                if (end == job_end::finished && refused_piece == kNoPiece) {
                    // Done with it: freed now rather than under one more lock.
                    drop_first(*pool, hold);
                    pool->current = ~std::uint64_t{0};
                    dropped = true;
                }
            }
        }
        // The writer refuses the piece that takes an entry without ZIP64 to
        // 4 GiB before it empties any buffer for it.
        if (have_previous && (previous_when == flush_point::close || previous_piece >= refused_piece) &&
            refused_piece != kNoPiece && !(read_failed && read_failed_piece < refused_piece)) {
            std::free(c);  // its cost goes when the job is freed
            std::printf("error in writing %s in the zipfile\n", file_name);
            return ZIP_RESULT_IO_ERROR;
        }
        if (c == nullptr) break;
        if (output_file_interrupted()) {
            std::free(c);
            return ZIP_RESULT_IO_ERROR;
        }
        // Handing this chunk over empties the writer's buffer of the one
        // before: where the single-threaded run reports a failed read before
        // it empties that buffer, so does this.
        if (have_previous && previous_when == flush_point::write && read_failed && !read_reported &&
            previous_piece >= read_failed_piece) {
            std::printf("error in reading %s\n", file_name);
            read_reported = true;
        }
        const int written = zipWriteInFileInZip(zf, c->data, c->size);
        handed_cost = cost_of(c);
        const flush_point when = c->when;
        const std::uint64_t piece = c->piece;
        std::free(c);
        if (written < 0) {
            if (previous_when == flush_point::write) {
                std::printf("error in writing %s in the zipfile\n", file_name);
            } else {
                std::printf("error in closing %s in the zipfile\n", stored_name);
            }
            return ZIP_RESULT_IO_ERROR;
        }
        have_previous = true;
        previous_when = when;
        previous_piece = piece;
    }

    // j may be freed from here on.
    switch (end) {
    case job_end::finished: {
        if (!dropped) {
            // Past 4 GiB without ZIP64: refused where the writer refuses it.
            std::printf("error in writing %s in the zipfile\n", file_name);
            return ZIP_RESULT_IO_ERROR;
        }
        const int result = zipCloseFileInZipRaw64(zf, size, crc);
        if (result != ZIP_RESULT_OK) std::printf("error in closing %s in the zipfile\n", stored_name);
        return result;
    }
    case job_end::read_failed:
        if (!read_reported) std::printf("error in reading %s\n", file_name);
        return ZIP_RESULT_IO_ERROR;
    case job_end::deflate_failed:
        if (failed_when == flush_point::write) {
            std::printf("error in writing %s in the zipfile\n", file_name);
            return ZIP_RESULT_IO_ERROR;
        }
        std::printf("error in closing %s in the zipfile\n", stored_name);
        return zlib_result;
    default: return ZIP_RESULT_IO_ERROR;  // not reached: a claimed job ends only in the ways above
    }
}
