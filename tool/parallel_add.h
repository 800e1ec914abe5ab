// Parallel compression for kestrup: worker threads read and compress the
// files that the rest of the command line names, ahead of the writer, and
// the writer stores what they made, in argument order, through the archive
// writer's raw mode. The archive comes out byte for byte as the
// single-threaded run writes it, with the same messages in the same order.
//
// Turned on by the environment: KESTRUP_THREADS=N (N workers), 0 or "auto"
// (one per online CPU; on Windows the active processors). Unset, empty or 1:
// no worker, and the tool runs its single-threaded path untouched.
//
// Who owns what, and which thread touches it:
//  - The pool belongs to main (the writer thread): created after the archive
//    is opened, stopped (workers cancelled and joined, everything freed)
//    before it is closed. Only the writer calls the functions below.
//  - Each worker owns its compressors, its read buffer and the input file
//    it has open. It never touches the archive, the writer, stdout or the
//    tool's globals; it calls the platform layer (which is thread-safe, as
//    Windows is) to look up and open files, and compresses through the
//    compressor interface (tool/compressor.h, whose zlib engine is the only
//    code in tool/ that calls zlib's deflate functions): for a whole file in
//    the archive writer's own 16384-byte buffer, fed the pieces the writer
//    is handed, so the output and the points it is emptied at are the
//    writer's. Every file and block a worker reads, it reads and cuts with
//    the block maker (tool/block_maker.h), the writer's own function.
//  - Jobs (one per file named ahead), their output chunks, the queue of jobs
//    and the memory count live under the pool's one mutex
//    (tool/parallel_pool.h). The files come from the read-ahead
//    (tool/read_ahead.h), in argument order and in batches: the thread that
//    holds its role (a worker that found its stock of files no one has
//    begun low, or the writer finding no file at all) scans outside the
//    mutex and puts the batch in the stock in one step under it. A worker
//    makes a job of the earliest file in the stock and appends it to the
//    queue; its chunks are appended by that worker and taken off by the
//    writer; the writer adds a file itself that no worker has begun when it
//    gets to it, frees a job once it has stored it, and the pool frees the
//    rest when it stops.
//
// The modules: the job queue (tool/job_queue.cpp), the read-ahead
// (tool/read_ahead.h), the worker pool's start and stop
// (tool/worker_start.cpp), a worker's loop and its whole files
// (tool/worker_pool.cpp), a worker's blocks (tool/worker_blocks.cpp) and
// the writer's side (tool/parallel_store.cpp); a block's bytes, on either
// side, are tool/block_maker.h's; the writer taking a file up is
// tool/entry_writer.h.
//
// The writer still scans the arguments and list files itself and adds every
// file through add_file_in_zip; the workers run a second instance of the
// same scan (tool/arg_scan.h), which only says which file comes next; it
// reads ahead in list files that are regular files only, and a list that is
// not one (a pipe, a FIFO, a terminal, readable once) ends the reading
// ahead. Before the writer uses a job it checks that the job is the
// file and level it is adding; a job that does not match stops the reading
// ahead for the rest of the run, and a file that a worker could not look up,
// open or read (or that is not a regular file) is added by the writer
// itself, as in a single-threaded run, so every failure appears where it
// appears there. The archive is open without sharing before any worker
// starts, so a worker's open refuses the archive just as the writer's would.
//
// Split files (KESTRUP_SPLIT, tool/split_deflate.h): the worker that opens
// one deflates its block 0 and leaves the other blocks to any worker, the
// earliest first, before new files; each block is read through a handle of
// its own and made by the block maker (tool/block_maker.h), the function
// the writer makes its own blocks with: the single thread's reads and
// pieces, each deflate call's output one chunk, so the writer makes the
// same zipWriteInFileInZip calls as a single thread. A worker plans its
// block by the file's size at its open and checks the block's end against
// it with the single thread's next read. A block's dictionary is read by
// its worker and compared with the last 32 KiB the block before took, as
// compressed; the writer goes on to a block only where the two agree. A
// block that no worker has begun when the writer gets to it, one whose
// dictionary is not what the block before ended with (the file changed
// between the two reads), or one that a worker could not finish (a read
// failed, the file was not as its open said, no memory for output), is
// the writer's from there on (kParallelResume): the same block maker,
// from its start, or part-way with the compressor, the bytes and the read
// its worker left. No byte is read twice into the stream.
//
// Big stored files: at level 0 a file of more than one block (1 MiB) is
// read in blocks as a split file is deflated, each block whole into one
// buffer (by the block maker, on the single thread's grid) and summed by
// the worker that reads it; the writer joins the CRCs
// (crc32_combine) and hands each block over in the 16384-byte pieces a
// single thread hands over, so the same writes meet the same failures. At
// most 2 blocks per worker and 2 more are out at once (read, or waiting
// for the writer), so the workers stay just ahead of the writer, and the
// buffers it is done with are reused. Not under a memory limit: there such
// a file is read as any other.
//
// Every block of a file read in blocks, and the writer taking one up, reads
// through a handle reopened from the first open of the file (ReOpenFile),
// never through its name: the data are those of the file that was opened,
// as a single thread's one open reads it, whatever becomes of the name.
//
// Memory: chunks of compressed output waiting for the writer count against a
// budget (KESTRUP_THREADS_MEMORY bytes when set, else an eighth of physical
// memory, at most 1 GiB; 256 bytes more per job waiting). A worker that
// would pass it waits until its job (for a split file: its block) is the
// one the writer is on; that one then streams, at most four chunks ahead of
// the writer. A stored block's buffer counts from the moment its block is
// taken; a file's first block, and the block the writer is on and the next,
// need no budget. The writer only ever waits for the job it is on, whose
// worker can always go on, so the run never deadlocks, and peak memory is
// the budget plus a small amount per worker whatever the file sizes.
//
// Limits (ulimit): the thread count never changes the outcome.
//  - Descriptors: a worker opens a file ahead only where the writer alone
//    (with what it held when the pool started, and the list a list's file
//    comes from) could open it; otherwise, and when its own open fails, it
//    gives the file back. When the writer's own open lacks descriptors or
//    memory, it stops the pool (parallel_add_stop) and tries again.
//  - Memory: under a limit on the address space, only as many workers start
//    (each with a 512 KiB stack), with only as much budget, as leave the
//    writer a reserve; a worker leaves once the reserve is reached.
//  - Threads: a thread that cannot be started leaves the ones that did.
//  - Signals: workers block every asynchronous signal but those the run
//    catches, which they pass on to the writer (tool/worker_threads.h), so
//    the writer takes them and its waits are cut short.
#pragma once

#include <cstdint>

#include "platform/winapi.h"
#include "tool/block_maker.h"
#include "tool/chunks.h"
#include "tool/compressor.h"
#include "zip/zip.h"

struct parallel_pool;  // opaque: the workers of one run
// Where the writer goes on itself in a file read in blocks, and what it
// goes on with: the writer's, once parallel_add_store has filled it. The
// writer makes the rest of the file with the block maker
// (tool/block_maker.h) from there, as one thread would go on.
struct parallel_resume {
    // The block it goes on in, and how far that block stands: part-way
    // (begun, `taken` bytes in, summed in `crc`, with the worker's
    // compressor), or from its start (not begun: the writer begins it with
    // the window as its dictionary). A stored file goes on as one block
    // from the bytes stored before. The window (heap) is the resume's.
    block_progress progress;
    std::uint32_t crc_before = 0;    // of every byte before the block
    std::uint64_t total_before = 0;  // their count
    // Part-way: the compressor that took the block's first bytes, as its
    // worker left it. Not open: the block begins afresh.
    compressor taken;
    // From a block's start: the end of the block before, made by its
    // worker, stored (one write a chunk) before the block's first data.
    chunk_list held;
    // Part-way: the read the worker was on, kInputRead bytes (heap), read
    // at read_at, read_got of them: the writer goes on from those bytes,
    // never from a second read of them. Null: the writer reads on itself.
    unsigned char* read = nullptr;
    std::uint64_t read_at = 0;
    std::uint32_t read_got = 0;
    HANDLE input = INVALID_HANDLE_VALUE;  // the file as the workers opened it, or INVALID_HANDLE_VALUE
    parallel_resume() = default;
    parallel_resume(const parallel_resume&) = delete;
    parallel_resume& operator=(const parallel_resume&) = delete;
    ~parallel_resume();
};
inline constexpr int kParallelResume = 100;  // parallel_add_store: the writer goes on (not a tool status)
struct parallel_entry;                       // opaque: one file a worker has read ahead

// Starts up to `workers` (2 or more) threads that read ahead the files that the
// arguments argv[1] to argv[argc - 1] name after the archive, found by an
// instance of the writer's scan (tool/arg_scan.h) in its read-ahead mode,
// with the level in force for each. argv must stay valid until
// parallel_add_stop. `engine` compresses; `split` is KESTRUP_SPLIT's block
// size or the engine's own (0: none): the files it splits
// (tool/split_deflate.h) go block by block to any worker. Returns the pool,
// or null (nothing started, the run goes on single-threaded) for fewer than
// 2 workers, when a memory limit leaves room for none, or when memory or a
// thread cannot be had.
[[nodiscard]] parallel_pool* parallel_add_start(int workers, int argc, char* const* argv,
                                                const compressor_engine* engine, std::uint64_t split);

// Cancels the workers, waits for them, and frees every job and the pool.
// A null pool is ignored.
void parallel_add_stop(parallel_pool* pool);

// The writer is about to add the disk file `name` at `level`. Returns the
// entry a worker made of it, once the worker has opened and begun to
// compress it (its first 16384 bytes of output, or all of it, are there); or
// null when the writer must add the file itself: no pool, a file the worker
// could not look up, open or read, or a file other than the one the workers
// expected (then the pool reads nothing more ahead). A returned entry is
// either stored with parallel_add_store or left to parallel_add_stop.
[[nodiscard]] parallel_entry* parallel_add_claim(parallel_pool* pool, const char* name, int level);

// The last-write time and the size of the entry's file as the worker's open
// found them: what add_file_in_zip takes from its own open.
void parallel_entry_file(const parallel_entry* entry, FILETIME* last_write, std::uint64_t* size);

// 1 when zlib judged the entry's data text, else 0; the value the writer
// would have put into the internal attributes of a deflated entry.
[[nodiscard]] int parallel_entry_text(const parallel_entry* entry);

// Writes the claimed entry's data into the entry the writer has just opened
// in raw mode (method and level as the claim said; zip64 as it was opened:
// without ZIP64 the data are refused where they would reach 4 GiB, as the
// writer refuses them), then closes it with its CRC and size
// (zipCloseFileInZipRaw64), all through the sink (tool/entry_sink.h),
// which says what add_file_in_zip says after "adding" for the entry begun
// there, at the same points. Returns what add_file_in_zip returns: 0, -1
// after a read or write failure (the entry is left unfinished), or the
// non-zero result of closing the entry.
//
// A split file (KESTRUP_SPLIT): its blocks are deflated by the workers and
// stored in order; where a block was not begun by a worker, or a worker
// could not finish it (a read failed, the file is not as long as its open
// said), or where the file changed between the reads of a block and of the
// one before, the result is kParallelResume and *resume says where and
// with what the writer goes on itself, as the single-threaded path would
// (see parallel_resume). The entry stays open.
[[nodiscard]] int parallel_add_store(parallel_pool* pool, parallel_entry* entry, zip_archive* zf, int zip64,
                                     parallel_resume* resume);
