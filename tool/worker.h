// A worker of parallel compression: the thread's state while it runs
// (its read buffer, its compressors, the output it is filling) and what it
// does with a job: a whole file read and compressed ahead of the writer
// (worker_pool.cpp), or one block of a file read in blocks, made by the
// block maker (worker_blocks.cpp, tool/block_maker.h).
//
// Who owns what, and which thread touches it: a worker belongs to its
// thread (worker_main) and lives on its stack; it touches a job only under
// the pool's lock, except for the job's name and level, fixed when the job
// is made.
#pragma once

#include "tool/parallel_pool.h"

class worker {
public:
    explicit worker(parallel_pool& pool) : pool_(pool) {}
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;
    ~worker();

    void run();

    // Gives back the engine's memory it counts (as it leaves).
    void leave();

private:
    struct entry_end {
        std::uint32_t crc;
        std::uint64_t size;
    };

    // Under the lock: what the writer reads once it has the first chunk.
    void publish(job* j);

    // Records how `j` ended (with its CRC and size when it finished) and
    // wakes the writer.
    void finish(job* j, job_end end, const entry_end* ending = nullptr);

    // Puts `c` at the end of the job's chunks once the budget has room for
    // it. False when cancelled (`c` stays the caller's). `ending`, with the
    // last chunk of an entry: its CRC and size, and the job is finished.
    bool queue(job* j, chunk* c, bool last, const entry_end* ending);

    // Hands the stored output buffer over as the job's next chunk. False:
    // cancelled, or no memory for the next buffer.
    bool emit(job* j, flush_point when, std::uint64_t piece, bool last, const entry_end* ending = nullptr);

    // Where a deflated entry's output goes: the piece being fed, and the
    // entry's end once its last output comes.
    struct whole_output {
        worker* self;
        job* j;
        std::uint64_t piece;
        const entry_end* ending;
        bool ended;  // the last chunk went with the ending
    };

    // The compressor's output in the writer's buffer, as the job's next chunk.
    static int whole_sink(void* context, const unsigned char* data, std::uint32_t n, compressor_phase phase);

    void note_past_classic(job* j, std::uint64_t piece);

    bool fresh_output();

    bool cancelled();

    // One piece as zipWriteInFileInZip takes it: the output buffer is
    // emptied when it is full and input is left. Z_OK, zlib's failure, or
    // Z_ERRNO when cancelled or out of memory.
    int feed(job* j, bool deflating, const unsigned char* data, std::uint32_t n, std::uint64_t piece);

    void compress(job* j);

    // The block maker's target for a whole file (tool/block_maker.h): the
    // pieces into the writer's buffer (feed), the piece they are, and how
    // the reading stopped.
    struct whole_input {
        worker* self;
        job* j;
        bool deflating;
        std::uint64_t piece;  // the piece being taken
        bool refused;         // cancelled, or no memory: the writer adds the file
        bool read_failed;     // a read failed (noted in the job)
        int zlib_result;      // the compressor failed with this (before any failed read)
    };
    static int whole_check(void* context, std::uint64_t offset, std::uint32_t n);
    static int whole_put(void* context, const unsigned char* data, std::uint32_t n);
    static void whole_read_failed(void* context, std::uint64_t offset);

    // The block maker's target for block `k` of `j` (tool/block_maker.h):
    // its chunks, under the pool's lock; a stored block's one chunk.
    struct part_output {
        worker* self;
        job* j;
        std::uint64_t k;
        chunk* stored;
    };

    // One deflate call's output, as the block's next chunk.
    static int part_sink(void* context, const unsigned char* data, std::uint32_t n, compressor_phase phase);

    // Before block k > 0 takes its first byte: where a single thread ends
    // the block before, so the writer waits for this before it stores that
    // block's end.
    static int part_first(void* context);

    // A stored block's bytes, in its chunk (read there in place).
    static int part_put(void* context, const unsigned char* data, std::uint32_t n);

    // The bytes of block `k` of `j`, [start, end), the file's block count
    // and its size as opened.
    struct block_range {
        std::uint64_t start;
        std::uint64_t end;
        std::uint64_t count;
        std::uint64_t size;
    };
    block_range range_of(job* j, std::uint64_t k);

    // Counts the engine's memory for block `k` of `j`, `n` bytes, against
    // the budget (compressor_engine::held), waiting for room where the
    // block may not go over it; what the worker keeps from blocks before
    // goes back first. False when the run is cancelled or the file's
    // blocks are no longer wanted: the block is then not begun.
    bool count_block_memory(job* j, std::uint64_t k, std::uint64_t n);

    // Under the lock (given up meanwhile): frees what its compressor and
    // its thread keep, and gives back what was counted for it. Only where
    // it holds something (holds_).
    void let_go_memory(std::unique_lock<std::mutex>& hold);

    // Block `k` of the split file of `j`, read through `input` (open at the
    // file's start) or a handle of its own and made by the block maker, as
    // planned by the file's size as opened: the single thread's reads,
    // pieces and block ends. A failure before the block is begun (no
    // handle, no memory, its dictionary unread) leaves it to the writer from
    // its start; any later one (a read, the file not as long as its open
    // said, or longer, no memory for output) leaves it to the writer
    // part-way, with the compressor as it stands, the bytes it took and the
    // read it was on: the writer goes on from there with the same function,
    // and meets a failure exactly where a single thread does.
    void compress_part(job* j, std::uint64_t k, HANDLE input);

    // How a worker left a block.
    struct part_end {
        bool ok;              // all of it made
        bool begun;           // begun, and its compressor can go on (what it took is in crc and size)
        std::uint32_t crc;    // of the bytes it took
        std::uint64_t size;   // bytes it took
        int text;             // the guess made on it
        chunk* stored;        // a stored block's one chunk, not yet in the block's list; null when deflated
        unsigned char* tail;  // a deflated block's last bytes taken (heap, counted), tail_length of them
        std::uint32_t tail_length;
        unsigned char* read;  // the read it was on, for the writer to go on from (heap); null: none
        std::uint64_t read_at;
        std::uint32_t read_got;
    };

    // Under the lock: the block keeps the tail the worker made.
    static void keep_tail(split_part* part, const part_end& e);

    // The worker is done with block `k` of `j`. A block that failed is the
    // writer's (part-way, with its compressor, when it was begun); block 0
    // failing before the writer has begun the file gives it the whole file.
    void end_part(job* j, std::uint64_t k, const part_end& e);

    // The buffer for a stored block of `j` (its place in the window is
    // taken already): a spare where there is one. Null when there is no
    // memory; the place is then given back.
    chunk* take_block(job* j);

    // Block `k` of the big stored file of `j`, read through `input` (open at
    // the file's start) or a handle of its own by the block maker, on the
    // single thread's grid, into one buffer, and summed. The writer hands it
    // over in the pieces a single thread would; any failure (a read, the
    // file not as long as its open said, no memory) leaves the block to the
    // writer, which makes it itself from its start.
    void store_part(job* j, std::uint64_t k, HANDLE input);

    parallel_pool& pool_;
    compressor part_block_;
    // Whether part_block_ and its thread may keep the engine's memory from
    // block to block, and how many bytes of it are counted against the
    // budget (none for a block the writer is at).
    bool holds_ = false;
    std::size_t kept_ = 0;
    compressor whole_;  // an unsplit entry's, in the writer's buffer
    bool deflating_ = false;
    FILETIME opened_time_{0, 0};  // the open file's date and size, for publish
    std::uint64_t opened_size_ = 0;
    unsigned char* read_buffer_ = nullptr;
    chunk* out_ = nullptr;  // a stored entry's next chunk, out_used_ bytes of it filled
    std::uint32_t out_used_ = 0;
};
