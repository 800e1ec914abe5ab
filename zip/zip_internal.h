// The archive writer's internals: record layouts and module-private helpers,
// in namespace zip_internal; only the handle, zip_archive, is global (zip.h
// names it). Only the writer's sources (zip/*.cpp) and its own tests include
// this header.
#pragma once

#include <cstdint>
#include <cstring>

// The entry record holds a z_stream whose next_in points at the caller's
// read-only data; every file that sees the record must see it so. This is
// the one place that asks zlib for that.
#if defined(ZLIB_H) && !defined(ZLIB_CONST)
#error "include zip_internal.h before <zlib.h>"
#endif
#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

#include "zip/zip.h"

namespace zip_internal {

inline constexpr std::uint32_t kOutBufferSize = ZIP_WRITE_BUFFER_SIZE;
inline constexpr std::uint32_t kBlockDataSize = 4080;       // data area of one 4096-byte directory block
inline constexpr std::uint64_t kMaxPosition = 0xFFFFFFFFu;  // the last byte a 32-bit table can reach
inline constexpr std::uint64_t kMaxField32 = 0xFFFFFFFFu;   // a 4-byte field holding this or more overflows
inline constexpr std::uint32_t kMaxField16 = 0xFFFF;        // 2-byte length fields; a count of it or more overflows
inline constexpr std::uint32_t kZip64LocalExtraSize = 20;   // tag, size, uncompressed and compressed size
inline constexpr std::uint32_t kZip64CentralExtraMax = 28;  // tag, size and all three 8-byte fields

// One block of the in-memory central directory (one 4096-byte allocation).
struct central_dir_block {
    central_dir_block* next;   // the following block; null in the last
    std::uint32_t space_left;  // free bytes left in data
    std::uint32_t used;        // bytes of data filled, from its start
    unsigned char data[kBlockDataSize];
};

struct central_dir_list {
    central_dir_block* first;  // where zipClose starts writing and releasing
    central_dir_block* last;   // the block being filled
};

// The entry being written.
struct zip_current_entry {
    z_stream deflate_stream;         // compressor state, and the writer's own bookkeeping of counts and pointers
    int deflate_ready;               // 1 while the compressor exists
    std::uint32_t buffered_bytes;    // bytes waiting at the start of out_buffer
    std::uint64_t local_header_pos;  // stream position of the local file header
    // Central directory header with name, global extra field and comment;
    // allocated kZip64CentralExtraMax bytes longer, room for the ZIP64 extra
    // that closing may put between the extra field and the comment.
    unsigned char* central_header_copy;
    std::uint32_t central_header_size;  // 46 + name + global extra + comment
    std::uint32_t name_length;
    std::uint32_t local_extra_size;    // the caller's local extra field
    std::uint32_t global_extra_size;   // the caller's global extra field
    int global_extra_blocks;           // it is whole tagged blocks: a ZIP64 block may follow it
    int zip64;                         // the local header carries the ZIP64 extra
    std::uint64_t uncompressed_total;  // bytes taken from the caller (zlib's own counts are 32-bit on LLP64)
    std::uint64_t compressed_total;    // data bytes produced for the stream
    std::uint32_t bit_flag;            // general purpose bit flag
    int compression_method;            // 0 stored, 8 deflated
    int raw_mode;                      // caller supplies stored-form data, size and CRC
    unsigned char out_buffer[kOutBufferSize];
    std::uint32_t dos_datetime;  // DOS date (high 16 bits) and time (low 16 bits)
    std::uint32_t running_crc;   // CRC-32 of the data handed over so far
};

// Module-private operations, exposed for the writer's tests.
[[nodiscard]] central_dir_block* allocate_new_datablock();
// Appends len bytes; all or nothing: on ZIP_RESULT_INTERNAL the list is unchanged.
// central_dir_append_blocks is its every case; the inline form takes the
// common one (the bytes fit in the last block) first, since the directory
// file's code is compiled for size.
[[nodiscard]] int central_dir_append_blocks(central_dir_list* list, const void* bytes, std::uint32_t len);
[[nodiscard]] inline int central_dir_append(central_dir_list* list, const void* bytes, std::uint32_t len) {
    central_dir_block* last = list->last;
    if (last == nullptr || len > last->space_left) return central_dir_append_blocks(list, bytes, len);
    if (len != 0) std::memcpy(last->data + last->used, bytes, len);
    last->used += len;
    last->space_left -= len;
    return ZIP_RESULT_OK;
}
// Writes the n (1 to 4) low bytes of value, least significant first, in one write
// call; a value of 256^n or more gives n bytes 0xFF.
[[nodiscard]] int ziplocal_putValue(const filefunc_table* file_ops, void* stream, std::uint32_t value, int n);
void ziplocal_putValue_inmemory(void* dest, std::uint32_t value, int n);
// Writes buffered_bytes from out_buffer in one write call and empties the buffer.
[[nodiscard]] int zipFlushWriteBuffer(zip_archive* file);

}  // namespace zip_internal

// The handle. zipOpen2 allocates it zero-filled; its fields are the writer's own.
struct zip_archive {
    // The archive's own copy of the table. For a 64-bit table its tell and
    // seek are null and tell64 and seek64 below serve instead; for a 32-bit
    // one those two are null.
    filefunc_table file_ops;
    tell64_file_func tell64;
    seek64_file_func seek64;
    void* archive_stream;  // what the open slot returned
    zip_internal::central_dir_list central_dir_list;
    int entry_open;  // 1 while an entry is open
    zip_internal::zip_current_entry current_entry;
    std::uint64_t start_position;  // where the stream stood right after opening
    std::uint64_t offset_base;     // subtracted from every stored offset; always 0
    std::uint64_t entry_count;     // central directory headers appended
    std::uint64_t position;        // where the next byte goes; guards a 32-bit table's 4 GiB limit
    // 1 while the last uncompressed (compressed) size put into a central
    // ZIP64 extra was exactly 0xFFFFFFFF: the next central ZIP64 extra
    // carries that size too (see ziplocal_central_zip64_fields).
    int zip64_uncompressed_was_max;
    int zip64_compressed_was_max;
    // 1 once a write, tell or seek of the stream has failed or the error
    // slot has reported an error: the archive cannot come out whole, and
    // every later call fails without touching the stream.
    int stream_failed;
};
