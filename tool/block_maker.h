// The block maker: the one function that makes the bytes of a block of an
// entry's data (an entry that is not cut into blocks is one block), on a
// worker and on the writer alike. It reads the input on the single
// thread's grid (reads of kInputRead bytes at multiples of it), cuts the
// 16384-byte pieces of the file's grid at the block's ends, sums the CRC,
// keeps the last 32 KiB taken, feeds the pieces to a compressor (or hands
// them on as they are: a stored block, or the pieces the archive writer
// deflates itself), ends the block, and decides how it fails: which
// message, at which piece (the writer's sink says it, tool/entry_sink.h).
// So the thread count cannot change a byte or a message: a block no worker
// began, or one a worker could not finish, is
// the writer running this same function from the progress that worker
// left (its compressor, the bytes it took, the read it held), never a
// second read of bytes already taken.
//
// Two ways to know where a block ends (block_plan::planned):
//  - planned (a worker): the file's size as its open found it says where
//    block `index` ends and whether it is the last. The end probe is the
//    single thread's next read: where that read shows the file other than
//    its open said (shorter, longer, changed in size while read), or it
//    fails, the block is left, not ended, for the writer;
//  - followed (the writer): the file's end decides, as one thread reading
//    front to back meets it. A block whose bytes are all in is left open
//    (kBlockOpen): it ends as one that others follow with the next block's
//    first byte, or as the last at the file's end, where one thread ends it.
//
// Who owns what, and which thread touches it: every record here is its
// caller's, on the caller's thread; the function keeps no state. The
// compressor, the reader's buffer and the progress may pass to another
// thread between two calls (a block taken up part-way).
//
// Results (make_block):
//  - kBlockMade: the block is ended (followed: the last; the stream is
//    whole); or, without a compressor, the file ended (followed);
//  - kBlockOpen: followed: all the block's bytes are in; its end is made by
//    the call for the next block;
//  - a worker's failures (no messages): kBlockReadFailed (a read failed:
//    the read is left whole to the writer, nothing of it taken, unless the
//    target notes read failures itself),
//    kBlockNotAsOpened (the file ended before the block's end, or did not
//    end after the last block, or ended right after a block that is not the
//    last), kBlockRefused (the target refused its output: no memory, or the
//    block is no longer wanted). The progress says what was taken;
//  - the writer's failures (followed; said by the sink, tool/entry_sink.h,
//    at the single thread's piece): ZIP_RESULT_IO_ERROR (a read, the 4 GiB
//    refusal, the compressor's own failure, a signal (nothing said), or
//    output the target refused, having said why itself);
//  - a negative zlib result: the compressor failed at the stream's end
//    (said as the entry's close; the result add_file_in_zip returns).
#pragma once

#include <cstdint>

#include "platform/winapi.h"
#include "tool/compressor.h"
#include "tool/input_read.h"
#include "zip/zip.h"

inline constexpr std::uint32_t kBlockPiece = ZIP_WRITE_BUFFER_SIZE;  // the pieces of the file's grid
inline constexpr std::uint64_t kUnknownPosition = ~std::uint64_t{0};

inline constexpr int kBlockMade = 0;
inline constexpr int kBlockOpen = 1;
inline constexpr int kBlockReadFailed = 2;
inline constexpr int kBlockNotAsOpened = 3;
inline constexpr int kBlockRefused = 4;

// The input as the block maker reads it: the last read it made, on the grid.
struct block_reader {
    HANDLE input = INVALID_HANDLE_VALUE;
    bool disk = true;
    unsigned char* data = nullptr;  // kInputRead bytes, the caller's
    std::uint64_t position = 0;     // the handle's file pointer; kUnknownPosition: seek first
    bool loaded = false;            // `data` holds the read made at `at`:
    std::uint64_t at = 0;           //   a multiple of kInputRead
    std::uint32_t got = 0;          //   the bytes it brought
    bool failed = false;            //   it failed after them
    bool failure_said = false;      //   and the writer has said so
    // Null, or where the reads of [span_at, span_at + span_size) go, one
    // after another (a stored block's own buffer; both multiples of
    // kInputRead), rather than each into `data`.
    unsigned char* span = nullptr;
    std::uint64_t span_at = 0;
    std::uint64_t span_size = 0;
};

// Where the reader keeps the read made at `at`.
[[nodiscard]] unsigned char* block_read_place(const block_reader* r, std::uint64_t at);

// What every block of an entry shares.
struct block_plan {
    const compressor_engine* engine = nullptr;  // null: no compressor, the pieces go on as they are
    int level = 0;
    std::uint64_t block_size = 0;  // input bytes per block; 0: the file is one block
    bool planned = false;          // a worker's way (above); false: the writer's
    std::uint64_t file_size = 0;   // planned: the size the file's open found
    bool summed = true;            // false: no CRC (the archive writer sums the pieces it is handed)
};

// Where the block stands, as one call leaves it for the next (on this
// thread or another).
struct block_progress {
    std::uint64_t index = 0;   // the block
    bool begun = false;        // its compressor has begun it (always, without one)
    bool open_before = false;  // followed: the compressor still holds the block before, whole, not ended
    std::uint64_t taken = 0;   // bytes of the block taken
    std::uint32_t crc = 0;     // their CRC
    // The last window_length bytes taken (of this block and those before):
    // kCompressorDictionary bytes, the caller's; null: none kept. What the
    // next block, or this one begun afresh, takes as its dictionary.
    unsigned char* window = nullptr;
    std::uint32_t window_length = 0;
    int text = -1;  // block 0's text guess, once its end is made
};

// Where a block's bytes go, and the writer's side of its failures.
struct block_target {
    // The compressor's output.
    compressor_sink output = nullptr;
    // Without a compressor: the pieces as they are (in a span, already in
    // place). Non-zero refuses them.
    int (*put)(void* context, const unsigned char* data, std::uint32_t n) = nullptr;
    // Null, or asked before each piece goes in (`offset`: its place in the
    // file, `n` the bytes of it left in the read): non-zero refuses it, as a
    // failed write (an entry without ZIP64 at 4 GiB).
    int (*check)(void* context, std::uint64_t offset, std::uint32_t n) = nullptr;
    // Null, or run before the block's first byte goes in (the held end of
    // the block before): non-zero is a failed write.
    int (*first)(void* context) = nullptr;
    // Null, or run once the block's first read has brought bytes of it.
    void (*fed)(void* context) = nullptr;
    // Null, or asked before the sink says a failure the target did not
    // refuse (a read, the 4 GiB rule): false when the entry it opens first
    // could not open (its opener has said so), and nothing more is said.
    bool (*before_message)(void* context) = nullptr;
    // A worker's: null, and a failed read is left whole to the writer; or
    // (a whole file read ahead, whose failure the writer reports as it
    // replays it) run where one thread reports it, `offset` the piece it
    // failed in, after the whole pieces before and before that piece's
    // bytes, which still go in.
    void (*read_failed)(void* context, std::uint64_t offset) = nullptr;
    void* context = nullptr;
    // The writer's: its failures are said by the sink (tool/entry_sink.h),
    // for the entry begun there; a target that refuses output has said why
    // itself (its sink has). False: a worker's, which says nothing, checks
    // for no signal and leaves a failed read whole.
    bool writer = false;
    // Set while the block maker makes the stream's end (the last block's
    // end, and the held end of the block before it): one thread makes it as
    // the entry's close, so the target's writes are then sink_step::close.
    bool closing = false;
};

// Makes block `p->index` from where `p` stands: see above. `c` is the
// block's compressor (open; null with no engine). On kBlockOpen the caller
// goes on with block_next.
[[nodiscard]] int make_block(const block_plan& plan, block_reader* r, compressor* c, block_progress* p,
                             block_target* t);

// After kBlockOpen: `p` for the next block, which ends this one with its
// first byte. Returns the CRC and the size of the block left behind.
void block_next(block_progress* p, std::uint32_t* crc, std::uint64_t* size);

// Keeps the last kCompressorDictionary bytes of what is taken in `window`
// (kCompressorDictionary bytes), *length of them so far, as `n` more come.
void block_window_keep(unsigned char* window, std::uint32_t* length, const unsigned char* data, std::uint32_t n);
