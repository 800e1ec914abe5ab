// What the archive writer's own sources share and nobody else sees: the
// record layouts, the handle's stream helpers (zip.cpp), the ZIP64 extra
// field rules (zip64_extra.cpp) and the ending of an entry (zip_entry.cpp),
// which zipClose (zip_central_dir.cpp) needs too. Only zip/*.cpp include it.
// Ownership: every helper works on a handle the caller owns and keeps;
// none allocates or frees. Threads: a handle's, one at a time, as every
// writer call. Results: as each declaration says; the integer ones are the
// ZIP_RESULT_ codes of zip.h (or a zlib code the entry's compressor gave).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zip/zip_internal.h"

namespace zip_internal {

// Local file header (30 bytes, then name and local extra field).
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kLocalHeaderSize = 30;
inline constexpr std::uint32_t kLocalCrcOffset = 14;  // CRC, compressed size, uncompressed size: 4 bytes each
// Central directory file header (46 bytes, then name, global extra field, comment).
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kCentralHeaderSize = 46;
inline constexpr std::uint32_t kCentralCrcOffset = 16;
inline constexpr std::uint32_t kCentralCompressedOffset = 20;
inline constexpr std::uint32_t kCentralUncompressedOffset = 24;
inline constexpr std::uint32_t kCentralInternalAttrOffset = 36;
inline constexpr std::uint32_t kCentralVersionNeededOffset = 6;
inline constexpr std::uint32_t kCentralExtraLengthOffset = 30;
// End of central directory record (22 bytes, then the comment).
inline constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr std::uint32_t kEndRecordSize = 22;
// ZIP64 end of central directory record (56 bytes) and its locator (20).
inline constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64EndRecordSize = 56;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kZip64LocatorSize = 20;
inline constexpr std::uint32_t kZip64ExtraTag = 0x0001;

inline constexpr std::uint32_t kVersionNeeded = 20;       // 2.0: deflate
inline constexpr std::uint32_t kVersionNeededZip64 = 45;  // 4.5: ZIP64 records
inline constexpr std::uint32_t kVersionMadeBy = 0;
inline constexpr std::uint32_t kFlagUtf8 = 0x0800;  // general-purpose bit 11: name and comment in UTF-8
// An entry marked UTF-8 names NTFS (11) as its host, not MS-DOS: readers
// (Info-ZIP's unzip among them) take an MS-DOS name to be in the OEM code
// page and translate it, flag or no flag. Its attributes mean the same.
inline constexpr std::uint32_t kVersionMadeByUtf8 = 11u << 8;
inline constexpr int kMethodStored = 0;
inline constexpr int kMethodDeflated = 8;

// n (1 to 8) bytes, least significant first, all 0xFF for a value of 256^n or more.
inline void ziplocal_put_inmemory64(unsigned char* out, std::uint64_t value, int n) {
    const bool too_large = n < 8 && (value >> (8 * n)) != 0;
    for (int i = 0; i < n; ++i) out[i] = too_large ? 0xFF : static_cast<unsigned char>(value >> (8 * i));
}

inline std::uint64_t ziplocal_saturated32(std::uint64_t value) { return value < kMaxField32 ? value : kMaxField32; }

// The handle's stream (zip.cpp). A failed write, tell or seek marks the
// handle failed, for good.

// Whether the handle is failed; unless it is already, the table's error
// slot (where it has one) is asked whether the stream recorded an error.
bool ziplocal_stream_reports_error(zip_archive* zi);
// The stream's position, also kept as zi->position; false on failure (a
// tell of -1 is a failure, never a position).
bool ziplocal_tell_position(zip_archive* zi, std::uint64_t* position);
// False on failure; a position that a 32-bit table cannot reach is a
// failure, never truncated.
[[nodiscard]] bool ziplocal_seek_to(zip_archive* zi, std::uint64_t position);
// Whether count more bytes fit; through a 32-bit table the archive ends at
// 4 GiB - 1 at the latest.
bool ziplocal_fits(const zip_archive* zi, std::uint64_t count);
// One write call; ZIP_RESULT_OK or ZIP_RESULT_IO_ERROR. Inline: every
// header field of every entry is one such call.
[[nodiscard]] inline int ziplocal_write_bytes(zip_archive* zi, const void* bytes, std::uint32_t count) {
    const std::uint32_t written = zi->file_ops.write(zi->file_ops.context, zi->archive_stream, bytes, count);
    zi->position += written;
    if (written == count) return ZIP_RESULT_OK;
    zi->stream_failed = 1;
    return ZIP_RESULT_IO_ERROR;
}
// A record's fields in their order, each in its own write call (its bytes
// as ziplocal_put_inmemory64 makes them), up to the first that fails; that
// call's result.
struct zip_field {
    std::uint64_t value;
    int size;  // 1 to 8 bytes
};
[[nodiscard]] int ziplocal_put_fields(zip_archive* zi, const zip_field* fields, std::size_t count);

// The ZIP64 extra field rules (zip64_extra.cpp).

// How a caller's extra field reads as a run of tagged blocks: whether it
// holds a ZIP64 block, and whether it is whole blocks to its end (bytes of
// its own are allowed, but then a reader would never find a block of ours
// after them).
struct extra_scan {
    bool zip64_block = false;
    bool whole_blocks = true;
};
extra_scan ziplocal_scan_extra(const void* extra, std::uint32_t size);

// The fields of an entry's central ZIP64 extra.
struct zip64_fields {
    bool uncompressed = false;
    bool compressed = false;
    bool offset = false;
};
// The fields the open entry's central ZIP64 extra needs, for these sizes.
zip64_fields ziplocal_central_zip64_fields(const zip_archive* zi, std::uint64_t uncompressed, std::uint64_t compressed);
// Puts the ZIP64 extra with those fields into the open entry's central
// header and settles its sizes and version needed; gives the header's new
// length, 0 when the extra cannot go in.
std::uint32_t ziplocal_finish_central_header(zip_archive* zi, const zip64_fields& f, std::uint64_t uncompressed,
                                             std::uint64_t compressed);

// Ends the open entry (zip_entry.cpp); `uncompressed_size` and
// `crc32_value` are used in raw mode only. The entry is ended whatever the
// result: ZIP_RESULT_OK, or what went wrong (ZIP_RESULT_ codes or zlib's).
int ziplocal_end_entry(zip_archive* file, std::uint64_t uncompressed_size, std::uint32_t crc32_value);

}  // namespace zip_internal
