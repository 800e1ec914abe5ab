// Split deflate streams (KESTRUP_SPLIT=SIZE): a deflated entry's data cut
// into blocks of SIZE input bytes that can be deflated apart, on any thread,
// and still join into one raw deflate stream that every reader inflates as
// usual. The bytes depend on the data, the level and SIZE, never on who
// deflated which block:
//  - block k holds input bytes [k*SIZE, (k+1)*SIZE); the last block holds
//    what remains, so a file of SIZE bytes or less is one block, deflated
//    exactly as an unsplit entry is;
//  - each block is deflated by a fresh stream with the writer's parameters
//    (the level, method 8, window bits -15, memory level 8, the default
//    strategy); block k > 0 first takes the 32 KiB of input before it as
//    its dictionary;
//  - every block but the last ends with one Z_SYNC_FLUSH marker, the last
//    with Z_FINISH; the output is what zlib gives with room enough for all
//    of it (a flush begun with little room would add a second marker);
//  - the entry's CRC is that of the whole data; its text guess is zlib's
//    guess for block 0.
// Stored entries (level 0) are never split.
//
// An engine with a block size of its own (libdeflate) writes every deflated
// entry through these blocks, one block or more, in its own format
// (tool/libdeflate_block.h): SIZE is KESTRUP_SPLIT's, or else the engine's,
// and a block takes a dictionary only from an engine that takes one.
//
// Each block is one run of the compressor (tool/compressor.h) from its
// begin to its end.
//
// Who owns what, and which thread touches it: a split_stream belongs to
// the thread that declared it, which alone calls the functions on it; they
// keep no other state. Output goes to the caller's sink, called on that
// thread; its bytes are the caller's once the call returns.
//
// Results: Z_OK; a zlib result (negative: Z_MEM_ERROR when zlib or the
// buffers get no memory, Z_STREAM_ERROR, Z_BUF_ERROR); or kSplitSinkFailed
// when the sink returned non-zero (nothing more is deflated).
#pragma once

#include <cstdint>

#include "tool/compressor.h"

inline constexpr std::uint32_t kSplitDictionary = kCompressorDictionary;
inline constexpr int kSplitSinkFailed = kCompressorSinkFailed;

// 1 when an entry of `size` bytes at `level` is written in blocks by
// `engine`: a deflated one (level not 0) bigger than one block, or any
// deflated one for an engine with a block size of its own. 0 otherwise,
// also for split 0 with zlib.
[[nodiscard]] int split_applies(const compressor_engine* engine, std::uint64_t split, int level, std::uint64_t size);

// The most bytes the split stream of `size` bytes can take with `engine`:
// each block's own worst case (zlib's: its bound for stored blocks) and
// what joins it to the next.
[[nodiscard]] std::uint64_t split_worst_case(const compressor_engine* engine, std::uint64_t split, std::uint64_t size);

// Keeps the last kSplitDictionary bytes of a block's input in `window`
// (kSplitDictionary bytes), *length of them so far, as `n` more come: the
// dictionary of the block that follows.
void split_window_keep(unsigned char* window, std::uint32_t* length, const unsigned char* data, std::uint32_t n);

// An entry's data handed over front to back, cut into blocks as they come:
// what the single-threaded writer uses. It keeps the last 32 KiB of input
// for the next block's dictionary; whether a full block was the last is
// known only when more data or the end comes.
struct split_stream {
    compressor block;  // the engine's, kept from block to block
    const compressor_engine* engine = nullptr;
    std::uint64_t split = 0;
    std::uint64_t in_block = 0;  // bytes of the current block fed so far
    std::uint64_t blocks = 0;    // blocks begun
    int level = 0;
    int text = -1;                    // block 0's guess, once made
    unsigned char* window = nullptr;  // the last window_length bytes of input
    std::uint32_t window_length = 0;
    split_stream() = default;
    split_stream(const split_stream&) = delete;
    split_stream& operator=(const split_stream&) = delete;
    ~split_stream();
};

[[nodiscard]] int split_stream_begin(split_stream* s, const compressor_engine* engine, int level, std::uint64_t split);
// Takes the stream up in block `block`, `fed` bytes into it (0: at its
// start), as if everything before had been written through it (its
// output is elsewhere). `window` holds the last `window_length` bytes
// before that point: the dictionary of the next block, or of this one when
// it begins afresh. With an open `taken` compressor (moved into the
// stream) the block goes on where it stands; without, it begins afresh.
[[nodiscard]] int split_stream_adopt(split_stream* s, const compressor_engine* engine, int level, std::uint64_t split,
                                     std::uint64_t block, std::uint64_t fed, compressor* taken,
                                     const unsigned char* window, std::uint32_t window_length);
[[nodiscard]] int split_stream_write(split_stream* s, const unsigned char* data, std::uint32_t n, compressor_sink sink,
                                     void* context);
[[nodiscard]] int split_stream_finish(split_stream* s, compressor_sink sink, void* context);
// Block 0's text guess: 1 text, 0 binary, -1 while the engine has not made
// it (it makes it before the stream's first output byte).
[[nodiscard]] int split_stream_text(const split_stream* s);
