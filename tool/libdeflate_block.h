// The libdeflate engine's blocks (KESTRUP_ENGINE=libdeflate): an entry's
// data cut into blocks of B input bytes, each compressed whole and alone by
// libdeflate, joined into one raw deflate stream that every reader inflates
// as usual. The bytes depend on the data, the level and B only; anyone can
// make them again with libdeflate's and zlib's own calls:
//  - block k holds input bytes [k*B, (k+1)*B); a file of B bytes or less
//    is one block;
//  - each block is libdeflate_deflate_compress's output for it at the
//    mapped level (libdeflate_level), with no dictionary;
//  - the last block is that output unchanged; every other one is joined:
//    the BFINAL bit of its last deflate block is cleared and an empty
//    stored block follows its end-of-block code (three zero bits, zero bits
//    to the byte boundary, then 00 00 FF FF);
//  - the entry's text bit is libdeflate_text_bit of block 0.
//
// The join pass finds the two places by reading the deflate stream's block
// structure once (its codes, not its data): the places that one pass of
// zlib's inflate with Z_BLOCK reports, at each return with data_type bit
// 128 set (bit 64 clear: the next block header starts there; set: the final
// block's end-of-block code ends there).
//
// Who owns what, and which thread touches it: a libdeflate_block belongs to
// the thread that declared it, which alone calls the functions on it; it
// keeps its compressor from block to block. The buffers are the caller's.
//
// libdeflate's own calls come from tool/libdeflate_runtime.h, loaded at the
// first use.
//
// Results: Z_OK; Z_MEM_ERROR when the compressor gets no memory;
// Z_STREAM_ERROR when libdeflate cannot be loaded;
// Z_BUF_ERROR when the output room is below libdeflate_block_bound;
// Z_DATA_ERROR when the join pass does not find one whole deflate stream
// in libdeflate's output (not met with libdeflate's output).
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

struct libdeflate_compressor;

// libdeflate's level for the tool's deflating level: 1 to 8 as they are, 9
// as 12 (its strongest), anything else (-1: no level given) as 6.
[[nodiscard]] int libdeflate_level(int level);

// The most bytes a block of `n` input bytes can take in the entry:
// libdeflate's bound for any of its compressors, and the 5 bytes the join
// adds at most (the largest number when libdeflate cannot be loaded).
[[nodiscard]] std::uint64_t libdeflate_block_bound(std::uint64_t n);

// Bytes the join adds where the end-of-block code leaves `used` bits in its
// last byte (0: it ends on a byte boundary): 4, or 5 where fewer than three
// bits are left free.
[[nodiscard]] constexpr std::uint32_t libdeflate_join_tail(std::uint32_t used) { return used == 0 || used > 5 ? 5 : 4; }

// 1 when `data` holds none of the bytes 0-6, 14-25 and 28-31 and at least
// one of 9, 10, 13 or 32-255; else 0 (an empty block too).
[[nodiscard]] int libdeflate_text_bit(const unsigned char* data, std::size_t n);

// Makes the deflate stream in data[0, *length) joinable, in place: clears
// its final block's BFINAL bit and appends the empty stored block; *length
// becomes the new length. `room` is the buffer's size (at least *length + 5).
[[nodiscard]] int libdeflate_join(unsigned char* data, std::size_t* length, std::size_t room);

struct libdeflate_block {
    libdeflate_block() = default;
    libdeflate_block(const libdeflate_block&) = delete;
    libdeflate_block& operator=(const libdeflate_block&) = delete;
    ~libdeflate_block();

    libdeflate_compressor* compressor = nullptr;
    int level = 0;  // libdeflate's level of `compressor`
};

// Compresses block data[0, n) whole at the tool's `level` into out[0, room)
// (room at least libdeflate_block_bound(n)), joined unless `last`; *made
// gets its length.
[[nodiscard]] int libdeflate_block_compress(libdeflate_block* b, int level, const unsigned char* data, std::size_t n,
                                            bool last, unsigned char* out, std::size_t room, std::size_t* made);
