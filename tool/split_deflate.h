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
// begin to its end, made by the block maker (tool/block_maker.h) on
// whichever thread makes it; this module holds the layout's rules alone.
//
// Who owns what, and which thread touches it: nothing here keeps state;
// any thread may call these.
//
// Results: as each function says; none fails.
#pragma once

#include <cstdint>

#include "tool/compressor.h"

// 1 when an entry of `size` bytes at `level` is written in blocks by
// `engine`: a deflated one (level not 0) bigger than one block, or any
// deflated one for an engine with a block size of its own. 0 otherwise,
// also for split 0 with zlib.
[[nodiscard]] int split_applies(const compressor_engine* engine, std::uint64_t split, int level, std::uint64_t size);

// The most bytes the split stream of `size` bytes can take with `engine`:
// each block's own worst case (zlib's: its bound for stored blocks) and
// what joins it to the next.
[[nodiscard]] std::uint64_t split_worst_case(const compressor_engine* engine, std::uint64_t split, std::uint64_t size);
