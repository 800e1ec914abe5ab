// Archive writer: the rules of the ZIP64 extra field (what a caller's extra
// field may hold, which fields an entry's central ZIP64 extra carries, and
// putting it into the central header).
#include "zip/zip.h"

#include <cstring>

#include "zip/zip_local.h"

using namespace zip_internal;

extra_scan zip_internal::ziplocal_scan_extra(const void* extra, std::uint32_t size) {
    extra_scan scan;
    const auto* b = static_cast<const unsigned char*>(extra);
    std::uint32_t at = 0;
    while (at < size) {
        if (size - at < 4) {
            scan.whole_blocks = false;
            break;
        }
        const std::uint32_t tag = b[at] | (b[at + 1] << 8);
        const std::uint32_t length = b[at + 2] | (b[at + 3] << 8);
        if (tag == kZip64ExtraTag) scan.zip64_block = true;
        if (length > size - at - 4) {
            scan.whole_blocks = false;
            break;
        }
        at += 4 + length;
    }
    return scan;
}

// The fields that overflow, and with them a size whose last ZIP64 value
// was exactly 0xFFFFFFFF. Info-ZIP's unzip 6.0, once it has read such a
// value, takes the next ZIP64 extra it parses to hold that size too,
// whatever the header's 4-byte field says, and misreads an extra without
// it (the offset read as a size): so that extra carries the size as well,
// its 4-byte field reading 0xFFFFFFFF, as the format allows.
zip64_fields zip_internal::ziplocal_central_zip64_fields(const zip_archive* zi, std::uint64_t uncompressed,
                                                         std::uint64_t compressed) {
    zip64_fields f;
    f.uncompressed = uncompressed >= kMaxField32;
    f.compressed = compressed >= kMaxField32;
    f.offset = zi->current_entry.local_header_pos - zi->offset_base >= kMaxField32;
    if (f.uncompressed || f.compressed || f.offset) {
        f.uncompressed = f.uncompressed || zi->zip64_uncompressed_was_max != 0;
        f.compressed = f.compressed || zi->zip64_compressed_was_max != 0;
    }
    return f;
}

// Puts the ZIP64 extra with those fields between the caller's global extra
// field and the comment, settles version needed, and gives the header's new
// length (0 when the extra field would pass 65535 bytes, or the caller's
// bytes would hide the extra).
std::uint32_t zip_internal::ziplocal_finish_central_header(zip_archive* zi, const zip64_fields& f,
                                                           std::uint64_t uncompressed, std::uint64_t compressed) {
    zip_current_entry& e = zi->current_entry;
    unsigned char* h = e.central_header_copy;
    const std::uint64_t offset = e.local_header_pos - zi->offset_base;
    const std::uint32_t fields = (f.uncompressed ? 1 : 0) + (f.compressed ? 1 : 0) + (f.offset ? 1 : 0);
    const std::uint32_t extra = fields != 0 ? 4 + 8 * fields : 0;
    if (extra != 0 && (e.global_extra_size + extra > kMaxField16 || e.global_extra_blocks == 0)) return 0;

    ziplocal_put_inmemory64(h + kCentralCompressedOffset, f.compressed ? kMaxField32 : compressed, 4);
    ziplocal_put_inmemory64(h + kCentralUncompressedOffset, f.uncompressed ? kMaxField32 : uncompressed, 4);
    const bool zip64 = e.zip64 != 0 || extra != 0;
    ziplocal_putValue_inmemory(h + kCentralVersionNeededOffset, zip64 ? kVersionNeededZip64 : kVersionNeeded, 2);
    if (extra == 0) return e.central_header_size;

    ziplocal_putValue_inmemory(h + kCentralExtraLengthOffset, e.global_extra_size + extra, 2);
    unsigned char* at = h + kCentralHeaderSize + e.name_length + e.global_extra_size;
    const std::uint32_t comment_length =
        e.central_header_size - kCentralHeaderSize - e.name_length - e.global_extra_size;
    std::memmove(at + extra, at, comment_length);
    ziplocal_put_inmemory64(at, kZip64ExtraTag, 2);
    ziplocal_put_inmemory64(at + 2, extra - 4, 2);
    at += 4;
    if (f.uncompressed) {
        ziplocal_put_inmemory64(at, uncompressed, 8);
        at += 8;
    }
    if (f.compressed) {
        ziplocal_put_inmemory64(at, compressed, 8);
        at += 8;
    }
    if (f.offset) ziplocal_put_inmemory64(at, offset, 8);
    return e.central_header_size + extra;
}
