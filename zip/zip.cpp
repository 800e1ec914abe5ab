// Archive writer.
#include "zip/zip.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "zip/zip_internal.h"

using namespace zip_internal;

namespace {

// Local file header (30 bytes, then name and local extra field).
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kLocalHeaderSize = 30;
constexpr std::uint32_t kLocalCrcOffset = 14;  // CRC, compressed size, uncompressed size: 4 bytes each
// Central directory file header (46 bytes, then name, global extra field, comment).
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kCentralHeaderSize = 46;
constexpr std::uint32_t kCentralCrcOffset = 16;
constexpr std::uint32_t kCentralCompressedOffset = 20;
constexpr std::uint32_t kCentralUncompressedOffset = 24;
constexpr std::uint32_t kCentralInternalAttrOffset = 36;
constexpr std::uint32_t kCentralVersionNeededOffset = 6;
constexpr std::uint32_t kCentralExtraLengthOffset = 30;
// End of central directory record (22 bytes, then the comment).
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kEndRecordSize = 22;
// ZIP64 end of central directory record (56 bytes) and its locator (20).
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr std::uint32_t kZip64EndRecordSize = 56;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64LocatorSize = 20;
constexpr std::uint32_t kZip64ExtraTag = 0x0001;

constexpr std::uint32_t kVersionNeeded = 20;       // 2.0: deflate
constexpr std::uint32_t kVersionNeededZip64 = 45;  // 4.5: ZIP64 records
constexpr std::uint32_t kVersionMadeBy = 0;
constexpr std::uint32_t kFlagUtf8 = 0x0800;  // general-purpose bit 11: name and comment in UTF-8
// An entry marked UTF-8 names NTFS (11) as its host, not MS-DOS: readers
// (Info-ZIP's unzip among them) take an MS-DOS name to be in the OEM code
// page and translate it, flag or no flag. Its attributes mean the same.
constexpr std::uint32_t kVersionMadeByUtf8 = 11u << 8;
constexpr int kMethodStored = 0;
constexpr int kMethodDeflated = 8;
constexpr int kOpenCreate = OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_CREATE;      // 11
constexpr int kOpenExisting = OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_EXISTING;  // 7

bool deflating(const zip_current_entry& e) { return e.compression_method == kMethodDeflated && e.raw_mode == 0; }

// Marks the handle failed; always false, for the caller to return.
bool stream_failure(zip_archive* zi) {
    zi->stream_failed = 1;
    return false;
}

// Whether the handle is failed; unless it is already, the table's error
// slot (where it has one) is asked whether the stream recorded an error.
bool stream_reports_error(zip_archive* zi) {
    if (zi->stream_failed == 0 && zi->file_ops.error != nullptr &&
        zi->file_ops.error(zi->file_ops.context, zi->archive_stream) != 0) {
        zi->stream_failed = 1;
    }
    return zi->stream_failed != 0;
}

// A tell of -1 is a failure, never a position.
bool tell_position(zip_archive* zi, std::uint64_t* position) {
    if (zi->tell64 != nullptr) {
        const std::int64_t result = zi->tell64(zi->file_ops.context, zi->archive_stream);
        if (result < 0) return stream_failure(zi);
        *position = static_cast<std::uint64_t>(result);
    } else {
        const std::int32_t result = zi->file_ops.tell(zi->file_ops.context, zi->archive_stream);
        if (result == -1) return stream_failure(zi);
        *position = static_cast<std::uint32_t>(result);
    }
    zi->position = *position;
    return true;
}

// A position that a 32-bit table cannot reach is a failure, never truncated.
[[nodiscard]] bool seek_to(zip_archive* zi, std::uint64_t position) {
    bool moved = false;
    if (zi->seek64 != nullptr) {
        moved = position <= static_cast<std::uint64_t>(INT64_MAX) &&
                zi->seek64(zi->file_ops.context, zi->archive_stream, static_cast<std::int64_t>(position),
                           SEEK_ORIGIN_START) == 0;
    } else {
        // From the start the 32-bit offset is taken as unsigned: 2 GiB to 4 GiB - 1 stay reachable.
        moved =
            position <= kMaxPosition &&
            zi->file_ops.seek(zi->file_ops.context, zi->archive_stream,
                              static_cast<std::int32_t>(static_cast<std::uint32_t>(position)), SEEK_ORIGIN_START) == 0;
    }
    return moved || stream_failure(zi);
}

// Through a 32-bit table the archive ends at 4 GiB - 1 at the latest.
bool fits(const zip_archive* zi, std::uint64_t count) {
    if (zi->tell64 != nullptr) return count <= static_cast<std::uint64_t>(INT64_MAX) - zi->position;
    return zi->position + count <= kMaxPosition;
}

[[nodiscard]] int write_bytes(zip_archive* zi, const void* bytes, std::uint32_t count) {
    const std::uint32_t written = zi->file_ops.write(zi->file_ops.context, zi->archive_stream, bytes, count);
    zi->position += written;
    if (written == count) return ZIP_RESULT_OK;
    zi->stream_failed = 1;
    return ZIP_RESULT_IO_ERROR;
}

// n (1 to 8) bytes, least significant first, all 0xFF for a value of 256^n or more.
void put_inmemory64(unsigned char* out, std::uint64_t value, int n) {
    const bool too_large = n < 8 && (value >> (8 * n)) != 0;
    for (int i = 0; i < n; ++i) out[i] = too_large ? 0xFF : static_cast<unsigned char>(value >> (8 * i));
}

// One field, one write call.
[[nodiscard]] int put_field(zip_archive* zi, std::uint64_t value, int n) {
    unsigned char bytes[8];
    put_inmemory64(bytes, value, n);
    return write_bytes(zi, bytes, static_cast<std::uint32_t>(n));
}

std::uint64_t saturated32(std::uint64_t value) { return value < kMaxField32 ? value : kMaxField32; }

// How a caller's extra field reads as a run of tagged blocks: whether it
// holds a ZIP64 block, and whether it is whole blocks to its end (bytes of
// its own are allowed, but then a reader would never find a block of ours
// after them).
struct extra_scan {
    bool zip64_block = false;
    bool whole_blocks = true;
};

extra_scan scan_extra(const void* extra, std::uint32_t size) {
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

std::uint32_t dos_datetime_of(const zip_date& d) {
    std::uint32_t year = d.year;
    if (year >= 1980) year -= 1980;
    else if (year >= 80) year -= 80;  // counted from 1900; 80 is 1980 itself
    const std::uint32_t date = (d.mday + 32 * (d.mon + 1) + 512 * year) & 0xFFFF;
    const std::uint32_t time = d.sec / 2 + 32 * d.min + 2048 * d.hour;
    return (date << 16) | (time & 0xFFFF);
}

std::uint32_t bit_flag_of(int level) {
    if (level == 8 || level == 9) return 2;
    if (level == 2) return 4;
    if (level == 1) return 6;
    return 0;
}

void reset_output(zip_current_entry& e) {
    e.deflate_stream.avail_out = kOutBufferSize;
    e.deflate_stream.next_out = e.out_buffer;
}

void release_blocks(central_dir_list* list) {
    central_dir_block* block = list->first;
    while (block != nullptr) {
        central_dir_block* next = block->next;
        std::free(block);
        block = next;
    }
    list->first = nullptr;
    list->last = nullptr;
}

}  // namespace

void zip_internal::ziplocal_putValue_inmemory(void* dest, std::uint32_t value, int n) {
    auto* out = static_cast<unsigned char*>(dest);
    const bool too_large = n < 4 && (static_cast<std::uint64_t>(value) >> (8 * n)) != 0;
    for (int i = 0; i < n; ++i) {
        out[i] = too_large ? 0xFF : static_cast<unsigned char>(value >> (8 * i));
    }
}

int zip_internal::ziplocal_putValue(const filefunc_table* file_ops, void* stream, std::uint32_t value, int n) {
    unsigned char bytes[4];
    ziplocal_putValue_inmemory(bytes, value, n);
    const auto count = static_cast<std::uint32_t>(n);
    return file_ops->write(file_ops->context, stream, bytes, count) == count ? ZIP_RESULT_OK : ZIP_RESULT_IO_ERROR;
}

central_dir_block* zip_internal::allocate_new_datablock() {
    auto* block = static_cast<central_dir_block*>(std::malloc(sizeof(central_dir_block)));
    if (block == nullptr) return nullptr;
    block->next = nullptr;
    block->used = 0;
    block->space_left = kBlockDataSize;
    return block;
}

int zip_internal::central_dir_append(central_dir_list* list, const void* bytes, std::uint32_t len) {
    // Take every block the bytes need before copying any, so that a failure
    // leaves the list as it was.
    const std::uint32_t room = list->last != nullptr ? list->last->space_left : 0;
    const std::uint32_t overflow = len > room ? len - room : 0;
    const std::uint32_t new_blocks =
        (list->last == nullptr && len == 0) ? 1 : (overflow + kBlockDataSize - 1) / kBlockDataSize;
    central_dir_block* chain_first = nullptr;
    central_dir_block* chain_last = nullptr;
    for (std::uint32_t i = 0; i < new_blocks; ++i) {
        central_dir_block* block = allocate_new_datablock();
        if (block == nullptr) {
            while (chain_first != nullptr) {
                central_dir_block* next = chain_first->next;
                std::free(chain_first);
                chain_first = next;
            }
            return ZIP_RESULT_INTERNAL;
        }
        if (chain_last != nullptr) chain_last->next = block;
        else chain_first = block;
        chain_last = block;
    }
    if (chain_first != nullptr) {
        if (list->last != nullptr) list->last->next = chain_first;
        else list->first = chain_first;
    }
    const auto* in = static_cast<const unsigned char*>(bytes);
    central_dir_block* block = list->last != nullptr ? list->last : chain_first;
    std::uint32_t remaining = len;
    while (remaining > 0) {
        if (block->space_left == 0) block = block->next;
        const std::uint32_t count = remaining < block->space_left ? remaining : block->space_left;
        std::memcpy(block->data + block->used, in, count);
        block->used += count;
        block->space_left -= count;
        in += count;
        remaining -= count;
    }
    if (chain_last != nullptr) list->last = chain_last;
    return ZIP_RESULT_OK;
}

namespace {

// Opens through `ops`, whose tell and seek serve unless tell64 and seek64 are given.
zip_archive* open_archive(const char* path, int append, const filefunc_table& ops, tell64_file_func tell64,
                          seek64_file_func seek64) {
    // Anything else would need the writer to read what is there; nothing is touched.
    if (append != ZIP_OPEN_CREATE && append != ZIP_OPEN_CREATE_AFTER) return nullptr;
    void* stream = ops.open(ops.context, path, append == ZIP_OPEN_CREATE ? kOpenCreate : kOpenExisting);
    if (stream == nullptr) return nullptr;
    // After an existing file: its bytes stay, the archive begins at its end,
    // and every stored offset counts from the start of the file.
    bool placed = true;
    if (append == ZIP_OPEN_CREATE_AFTER) {
        placed = tell64 != nullptr ? seek64(ops.context, stream, 0, SEEK_ORIGIN_END) == 0
                                   : ops.seek(ops.context, stream, 0, SEEK_ORIGIN_END) == 0;
    }
    std::int64_t start = -1;
    if (!placed) {
        // The stream is closed below; nothing was written.
    } else if (tell64 != nullptr) {
        start = tell64(ops.context, stream);
    } else {
        const std::int32_t told = ops.tell(ops.context, stream);
        if (told != -1) start = static_cast<std::uint32_t>(told);
    }
    auto* zi = start < 0 ? nullptr : static_cast<zip_archive*>(std::malloc(sizeof(zip_archive)));
    if (zi == nullptr) {
        (void)ops.close(ops.context, stream);
        return nullptr;
    }
    ::new (static_cast<void*>(zi)) zip_archive{};  // every field zero, every pointer null
    zi->file_ops = ops;
    zi->tell64 = tell64;
    zi->seek64 = seek64;
    zi->archive_stream = stream;
    zi->start_position = static_cast<std::uint64_t>(start);
    zi->position = zi->start_position;
    return zi;
}

}  // namespace

zip_archive* zipOpen2_64(const char* path, int append, const void*, const filefunc64_table* table) {
    filefunc64_table t64;
    if (table != nullptr) t64 = *table;
    else fill_fopen64_filefunc(&t64);
    // read is never called and error is optional; the rest the writer needs.
    if (t64.open == nullptr || t64.write == nullptr || t64.tell64 == nullptr || t64.seek64 == nullptr ||
        t64.close == nullptr) {
        return nullptr;
    }
    const filefunc_table ops{t64.open, t64.read, t64.write, nullptr, nullptr, t64.close, t64.error, t64.context};
    return open_archive(path, append, ops, t64.tell64, t64.seek64);
}

zip_archive* zipOpen2(const char* path, int append, const void* reserved, const filefunc_table* table) {
    if (table == nullptr) return zipOpen2_64(path, append, reserved, nullptr);
    if (table->open == nullptr || table->write == nullptr || table->tell == nullptr || table->seek == nullptr ||
        table->close == nullptr) {
        return nullptr;
    }
    return open_archive(path, append, *table, nullptr, nullptr);
}

zip_archive* zipOpen(const char* path, int append) { return zipOpen2_64(path, append, nullptr, nullptr); }

int zipOpenNewFileInZip4(zip_archive* file, const char* filename, const zip_entry_info* zipfi,
                         const void* extrafield_local, std::uint32_t size_extrafield_local,
                         const void* extrafield_global, std::uint32_t size_extrafield_global, const char* comment,
                         int method, int level, int raw, int windowBits, int memLevel, int strategy,
                         const char* password, std::uint32_t, int zip64) {
    if (password != nullptr) return ZIP_RESULT_BAD_PARAM;
    if (file == nullptr) return ZIP_RESULT_BAD_PARAM;
    if (method != kMethodStored && method != kMethodDeflated) return ZIP_RESULT_BAD_PARAM;

    if (filename == nullptr) filename = "-";
    const std::size_t name_length = std::strlen(filename);
    const std::size_t comment_length = comment != nullptr ? std::strlen(comment) : 0;
    // A length needs its bytes.
    if ((extrafield_local == nullptr && size_extrafield_local != 0) ||
        (extrafield_global == nullptr && size_extrafield_global != 0)) {
        return ZIP_RESULT_BAD_PARAM;
    }
    const std::uint32_t reserved_local = zip64 != 0 ? kZip64LocalExtraSize : 0;
    // The 2-byte length fields cannot hold more.
    if (name_length > kMaxField16 || comment_length > kMaxField16 ||
        size_extrafield_local > kMaxField16 - reserved_local || size_extrafield_global > kMaxField16) {
        return ZIP_RESULT_BAD_PARAM;
    }
    // The writer's own ZIP64 block would be a second one; one put after
    // bytes that are no blocks could not be found.
    const extra_scan local_scan = scan_extra(extrafield_local, size_extrafield_local);
    const extra_scan global_scan = scan_extra(extrafield_global, size_extrafield_global);
    if (local_scan.zip64_block || global_scan.zip64_block) return ZIP_RESULT_BAD_PARAM;
    if (zip64 != 0 && (!local_scan.whole_blocks || !global_scan.whole_blocks)) return ZIP_RESULT_BAD_PARAM;

    // Only zipCloseFileInZipRaw can end a raw entry: it stays open.
    if (file->entry_open == 1 && file->current_entry.raw_mode != 0) return ZIP_RESULT_BAD_PARAM;

    if (file->entry_open == 1) {
        const int result = zipCloseFileInZip(file);
        if (result != ZIP_RESULT_OK) return result;
    }
    if (file->stream_failed != 0) return ZIP_RESULT_IO_ERROR;

    zip_current_entry& e = file->current_entry;
    const auto name_len = static_cast<std::uint32_t>(name_length);
    const auto comment_len = static_cast<std::uint32_t>(comment_length);

    if (zipfi == nullptr) e.dos_datetime = 0;
    else if (zipfi->dos_date != 0) e.dos_datetime = zipfi->dos_date;
    else e.dos_datetime = dos_datetime_of(zipfi->date);
    e.bit_flag = bit_flag_of(level) | (zipfi != nullptr && zipfi->utf8 != 0 ? kFlagUtf8 : 0u);
    e.running_crc = 0;
    e.deflate_ready = 0;
    e.compression_method = method;
    e.raw_mode = raw;
    e.buffered_bytes = 0;
    e.zip64 = zip64 != 0 ? 1 : 0;
    e.name_length = name_len;
    e.local_extra_size = size_extrafield_local;
    e.global_extra_size = size_extrafield_global;
    e.uncompressed_total = 0;
    e.compressed_total = 0;

    z_stream& zs = e.deflate_stream;
    // The compressor first: parameters zlib refuses leave nothing behind
    // (a local header written for them would be listed nowhere).
    if (deflating(e)) {
        zs.zalloc = nullptr;
        zs.zfree = nullptr;
        zs.opaque = nullptr;
        const int bits = windowBits > 0 ? -windowBits : windowBits;
        const int init = deflateInit2_(&zs, level, Z_DEFLATED, bits, memLevel, strategy, ZLIB_VERSION,
                                       static_cast<int>(sizeof(z_stream)));
        if (init != Z_OK) return init;
        e.deflate_ready = 1;
    }
    // Undoes the opening up to here; gives `result`.
    const auto refuse = [&e](int result) {
        if (e.deflate_ready == 1) (void)deflateEnd(&e.deflate_stream);
        e.deflate_ready = 0;
        std::free(e.central_header_copy);
        e.central_header_copy = nullptr;
        return result;
    };

    std::uint64_t header_pos = 0;
    if (!tell_position(file, &header_pos)) return refuse(ZIP_RESULT_IO_ERROR);
    if (!fits(file, std::uint64_t{kLocalHeaderSize} + name_len + size_extrafield_local + reserved_local)) {
        return refuse(ZIP_RESULT_BAD_PARAM);
    }
    e.local_header_pos = header_pos;
    const std::uint64_t stored_offset = e.local_header_pos - file->offset_base;
    // The central ZIP64 extra this entry is sure to need (the offset, and
    // the sizes that must follow a size of 0xFFFFFFFF) or may need (the
    // sizes, when reserved) must fit beside the caller's.
    const bool sure_zip64 = stored_offset >= kMaxField32;
    const std::uint32_t following_sizes =
        sure_zip64
            ? 8 * ((file->zip64_uncompressed_was_max != 0 ? 1 : 0) + (file->zip64_compressed_was_max != 0 ? 1 : 0))
            : 0;
    const std::uint32_t central_zip64 = (sure_zip64 ? 8 : 0) + (e.zip64 != 0 ? 16 : following_sizes);
    if (central_zip64 != 0 && (size_extrafield_global > kMaxField16 - 4 - central_zip64 || !global_scan.whole_blocks)) {
        return refuse(ZIP_RESULT_BAD_PARAM);
    }
    e.global_extra_blocks = global_scan.whole_blocks ? 1 : 0;

    e.central_header_size = kCentralHeaderSize + name_len + size_extrafield_global + comment_len;
    e.central_header_copy = static_cast<unsigned char*>(std::malloc(e.central_header_size + kZip64CentralExtraMax));
    if (e.central_header_copy == nullptr) return refuse(ZIP_RESULT_INTERNAL);

    unsigned char* h = e.central_header_copy;
    ziplocal_putValue_inmemory(h, kCentralHeaderSignature, 4);
    ziplocal_putValue_inmemory(h + 4, (e.bit_flag & kFlagUtf8) != 0 ? kVersionMadeByUtf8 : kVersionMadeBy, 2);
    ziplocal_putValue_inmemory(h + kCentralVersionNeededOffset, kVersionNeeded, 2);  // settled at closing
    ziplocal_putValue_inmemory(h + 8, e.bit_flag, 2);
    ziplocal_putValue_inmemory(h + 10, static_cast<std::uint32_t>(method), 2);
    ziplocal_putValue_inmemory(h + 12, e.dos_datetime, 4);
    ziplocal_putValue_inmemory(h + kCentralCrcOffset, 0, 4);
    ziplocal_putValue_inmemory(h + kCentralCompressedOffset, 0, 4);
    ziplocal_putValue_inmemory(h + kCentralUncompressedOffset, 0, 4);
    ziplocal_putValue_inmemory(h + 28, name_len, 2);
    ziplocal_putValue_inmemory(h + kCentralExtraLengthOffset, size_extrafield_global, 2);
    ziplocal_putValue_inmemory(h + 32, comment_len, 2);
    ziplocal_putValue_inmemory(h + 34, 0, 2);  // disk number start
    ziplocal_putValue_inmemory(h + kCentralInternalAttrOffset, zipfi != nullptr ? zipfi->internal_attr : 0, 2);
    ziplocal_putValue_inmemory(h + 38, zipfi != nullptr ? zipfi->external_attr : 0, 4);
    put_inmemory64(h + 42, saturated32(stored_offset), 4);
    std::memcpy(h + kCentralHeaderSize, filename, name_len);
    if (size_extrafield_global != 0) {
        std::memcpy(h + kCentralHeaderSize + name_len, extrafield_global, size_extrafield_global);
    }
    if (comment_len != 0) {
        std::memcpy(h + kCentralHeaderSize + name_len + size_extrafield_global, comment, comment_len);
    }

    // The local file header, one write per field; CRC and sizes come later
    // (with the reservation: into its ZIP64 extra, the 4-byte fields say so).
    const std::uint32_t placeholder_size = e.zip64 != 0 ? 0xFFFFFFFFu : 0;
    int result = put_field(file, kLocalHeaderSignature, 4);
    if (result == ZIP_RESULT_OK) result = put_field(file, e.zip64 != 0 ? kVersionNeededZip64 : kVersionNeeded, 2);
    if (result == ZIP_RESULT_OK) result = put_field(file, e.bit_flag, 2);
    if (result == ZIP_RESULT_OK) result = put_field(file, static_cast<std::uint32_t>(method), 2);
    if (result == ZIP_RESULT_OK) result = put_field(file, e.dos_datetime, 4);
    if (result == ZIP_RESULT_OK) result = put_field(file, 0, 4);                 // CRC-32
    if (result == ZIP_RESULT_OK) result = put_field(file, placeholder_size, 4);  // compressed size
    if (result == ZIP_RESULT_OK) result = put_field(file, placeholder_size, 4);  // uncompressed size
    if (result == ZIP_RESULT_OK) result = put_field(file, name_len, 2);
    if (result == ZIP_RESULT_OK) result = put_field(file, size_extrafield_local + reserved_local, 2);
    if (result == ZIP_RESULT_OK && name_len != 0) result = write_bytes(file, filename, name_len);
    if (result == ZIP_RESULT_OK && size_extrafield_local != 0) {
        result = write_bytes(file, extrafield_local, size_extrafield_local);
    }
    if (e.zip64 != 0) {
        if (result == ZIP_RESULT_OK) result = put_field(file, kZip64ExtraTag, 2);
        if (result == ZIP_RESULT_OK) result = put_field(file, kZip64LocalExtraSize - 4, 2);
        if (result == ZIP_RESULT_OK) result = put_field(file, 0, 8);  // uncompressed size
        if (result == ZIP_RESULT_OK) result = put_field(file, 0, 8);  // compressed size
    }

    if (result != ZIP_RESULT_OK) return refuse(result);

    zs.avail_in = 0;
    zs.avail_out = kOutBufferSize;
    zs.next_out = e.out_buffer;
    zs.total_in = 0;
    zs.total_out = 0;
    file->entry_open = 1;
    return ZIP_RESULT_OK;
}

int zipOpenNewFileInZip3(zip_archive* file, const char* filename, const zip_entry_info* zipfi,
                         const void* extrafield_local, std::uint32_t size_extrafield_local,
                         const void* extrafield_global, std::uint32_t size_extrafield_global, const char* comment,
                         int method, int level, int raw, int windowBits, int memLevel, int strategy,
                         const char* password, std::uint32_t crcForCrypting) {
    return zipOpenNewFileInZip4(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global,
                                size_extrafield_global, comment, method, level, raw, windowBits, memLevel, strategy,
                                password, crcForCrypting, 0);
}

int zipOpenNewFileInZip2(zip_archive* file, const char* filename, const zip_entry_info* zipfi,
                         const void* extrafield_local, std::uint32_t size_extrafield_local,
                         const void* extrafield_global, std::uint32_t size_extrafield_global, const char* comment,
                         int method, int level, int raw) {
    return zipOpenNewFileInZip3(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global,
                                size_extrafield_global, comment, method, level, raw, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                                nullptr, 0);
}

int zipOpenNewFileInZip(zip_archive* file, const char* filename, const zip_entry_info* zipfi,
                        const void* extrafield_local, std::uint32_t size_extrafield_local,
                        const void* extrafield_global, std::uint32_t size_extrafield_global, const char* comment,
                        int method, int level) {
    return zipOpenNewFileInZip2(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global,
                                size_extrafield_global, comment, method, level, 0);
}

int zip_internal::zipFlushWriteBuffer(zip_archive* file) {
    zip_current_entry& e = file->current_entry;
    const std::uint32_t count = e.buffered_bytes;
    e.buffered_bytes = 0;
    if (!fits(file, count)) {  // the archive would reach 4 GiB: the bytes are lost
        file->stream_failed = 1;
        return ZIP_RESULT_IO_ERROR;
    }
    return write_bytes(file, e.out_buffer, count);
}

int zipWriteInFileInZip(zip_archive* file, const void* buf, std::uint32_t len) {
    if (file == nullptr || file->entry_open == 0 || (buf == nullptr && len != 0)) return ZIP_RESULT_BAD_PARAM;
    zip_current_entry& e = file->current_entry;
    z_stream& zs = e.deflate_stream;
    if (e.raw_mode == 0 && e.zip64 == 0 && e.uncompressed_total + len > kMaxField32) return ZIP_RESULT_BAD_PARAM;
    if (file->stream_failed != 0) return ZIP_RESULT_IO_ERROR;

    zs.next_in = static_cast<const Bytef*>(buf);
    zs.avail_in = len;
    // zlib's crc32 restarts at 0 for a null buffer: an empty piece must leave the CRC alone.
    // In raw mode the caller gives the CRC at close: the data are not summed twice.
    if (len != 0 && e.raw_mode == 0)
        e.running_crc = static_cast<std::uint32_t>(crc32(e.running_crc, static_cast<const Bytef*>(buf), len));

    while (zs.avail_in > 0) {
        if (zs.avail_out == 0) {
            const int flushed = zipFlushWriteBuffer(file);
            reset_output(e);
            if (flushed != ZIP_RESULT_OK) return ZIP_RESULT_IO_ERROR;
        }
        if (deflating(e)) {
            const uInt in_before = zs.avail_in;
            const uInt out_before = zs.avail_out;
            const int err = deflate(&zs, Z_NO_FLUSH);
            e.buffered_bytes += out_before - zs.avail_out;
            e.uncompressed_total += in_before - zs.avail_in;
            e.compressed_total += out_before - zs.avail_out;
            if (err != Z_OK) return err;
        } else {
            const uInt count = zs.avail_in < zs.avail_out ? zs.avail_in : zs.avail_out;
            std::memcpy(zs.next_out, zs.next_in, count);
            zs.next_in += count;
            zs.next_out += count;
            zs.avail_in -= count;
            zs.avail_out -= count;
            zs.total_in += count;
            zs.total_out += count;
            e.buffered_bytes += count;
            e.uncompressed_total += count;
            e.compressed_total += count;
        }
    }
    return ZIP_RESULT_OK;
}

namespace {

// The fields of an entry's central ZIP64 extra.
struct zip64_fields {
    bool uncompressed = false;
    bool compressed = false;
    bool offset = false;
};

// The fields that overflow, and with them a size whose last ZIP64 value
// was exactly 0xFFFFFFFF. Info-ZIP's unzip 6.0, once it has read such a
// value, takes the next ZIP64 extra it parses to hold that size too,
// whatever the header's 4-byte field says, and misreads an extra without
// it (the offset read as a size): so that extra carries the size as well,
// its 4-byte field reading 0xFFFFFFFF, as the format allows.
zip64_fields central_zip64_fields(const zip_archive* zi, std::uint64_t uncompressed, std::uint64_t compressed) {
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
std::uint32_t finish_central_header(zip_archive* zi, const zip64_fields& f, std::uint64_t uncompressed,
                                    std::uint64_t compressed) {
    zip_current_entry& e = zi->current_entry;
    unsigned char* h = e.central_header_copy;
    const std::uint64_t offset = e.local_header_pos - zi->offset_base;
    const std::uint32_t fields = (f.uncompressed ? 1 : 0) + (f.compressed ? 1 : 0) + (f.offset ? 1 : 0);
    const std::uint32_t extra = fields != 0 ? 4 + 8 * fields : 0;
    if (extra != 0 && (e.global_extra_size + extra > kMaxField16 || e.global_extra_blocks == 0)) return 0;

    put_inmemory64(h + kCentralCompressedOffset, f.compressed ? kMaxField32 : compressed, 4);
    put_inmemory64(h + kCentralUncompressedOffset, f.uncompressed ? kMaxField32 : uncompressed, 4);
    const bool zip64 = e.zip64 != 0 || extra != 0;
    ziplocal_putValue_inmemory(h + kCentralVersionNeededOffset, zip64 ? kVersionNeededZip64 : kVersionNeeded, 2);
    if (extra == 0) return e.central_header_size;

    ziplocal_putValue_inmemory(h + kCentralExtraLengthOffset, e.global_extra_size + extra, 2);
    unsigned char* at = h + kCentralHeaderSize + e.name_length + e.global_extra_size;
    const std::uint32_t comment_length =
        e.central_header_size - kCentralHeaderSize - e.name_length - e.global_extra_size;
    std::memmove(at + extra, at, comment_length);
    put_inmemory64(at, kZip64ExtraTag, 2);
    put_inmemory64(at + 2, extra - 4, 2);
    at += 4;
    if (f.uncompressed) {
        put_inmemory64(at, uncompressed, 8);
        at += 8;
    }
    if (f.compressed) {
        put_inmemory64(at, compressed, 8);
        at += 8;
    }
    if (f.offset) put_inmemory64(at, offset, 8);
    return e.central_header_size + extra;
}

// Seeks into the local header, fills in CRC and sizes, and seeks back to
// where the stream stood.
[[nodiscard]] int rewrite_local_header(zip_archive* zi, std::uint32_t crc, std::uint64_t uncompressed,
                                       std::uint64_t compressed) {
    const zip_current_entry& e = zi->current_entry;
    std::uint64_t here = 0;
    if (!tell_position(zi, &here)) return ZIP_RESULT_IO_ERROR;
    int result = ZIP_RESULT_IO_ERROR;
    if (seek_to(zi, e.local_header_pos + kLocalCrcOffset)) {
        result = put_field(zi, crc, 4);
        if (e.zip64 == 0) {
            if (result == ZIP_RESULT_OK) result = put_field(zi, compressed, 4);
            if (result == ZIP_RESULT_OK) result = put_field(zi, uncompressed, 4);
        } else if (result == ZIP_RESULT_OK) {
            // The sizes of the reserved ZIP64 extra, after its tag and length.
            const std::uint64_t sizes = e.local_header_pos + kLocalHeaderSize + e.name_length + e.local_extra_size + 4;
            result = seek_to(zi, sizes) ? ZIP_RESULT_OK : ZIP_RESULT_IO_ERROR;
            if (result == ZIP_RESULT_OK) result = put_field(zi, uncompressed, 8);
            if (result == ZIP_RESULT_OK) result = put_field(zi, compressed, 8);
        }
    }
    if (!seek_to(zi, here)) result = ZIP_RESULT_IO_ERROR;
    zi->position = here;
    return result;
}

}  // namespace

namespace {

// Ends the open entry; `uncompressed_size` and `crc32_value` are used in
// raw mode only.
int end_entry(zip_archive* file, std::uint64_t uncompressed_size, std::uint32_t crc32_value) {
    zip_current_entry& e = file->current_entry;
    z_stream& zs = e.deflate_stream;
    zs.avail_in = 0;
    // On a failed handle, or with a raw size the local header cannot hold,
    // the entry is only ended: nothing more goes to the stream.
    int result = file->stream_failed != 0 ? ZIP_RESULT_IO_ERROR : ZIP_RESULT_OK;
    if (result == ZIP_RESULT_OK && e.raw_mode != 0 && e.zip64 == 0 && uncompressed_size > kMaxField32) {
        result = ZIP_RESULT_BAD_PARAM;
    }

    if (deflating(e) && result == ZIP_RESULT_OK) {
        int err = Z_OK;
        while (err == Z_OK) {
            if (zs.avail_out == 0) {
                const int flushed = zipFlushWriteBuffer(file);
                reset_output(e);
                if (flushed != ZIP_RESULT_OK) {
                    err = ZIP_RESULT_IO_ERROR;
                    break;
                }
            }
            const uInt out_before = zs.avail_out;
            err = deflate(&zs, Z_FINISH);
            e.buffered_bytes += out_before - zs.avail_out;
            e.compressed_total += out_before - zs.avail_out;
        }
        if (err != Z_STREAM_END) result = err;
    }

    if (e.buffered_bytes != 0 && result == ZIP_RESULT_OK) {
        if (zipFlushWriteBuffer(file) != ZIP_RESULT_OK) result = ZIP_RESULT_IO_ERROR;
    }

    const bool text = deflating(e) && zs.data_type == Z_TEXT;
    if (deflating(e) && e.deflate_ready == 1) {
        const int end = deflateEnd(&zs);
        if (end != Z_OK && result == ZIP_RESULT_OK) result = end;
        e.deflate_ready = 0;
    }
    // An error the stream recorded without a failing call keeps the entry out.
    if (result == ZIP_RESULT_OK && stream_reports_error(file)) result = ZIP_RESULT_IO_ERROR;

    std::uint32_t crc = e.running_crc;
    std::uint64_t size = e.uncompressed_total;
    if (e.raw_mode != 0) {
        crc = crc32_value;
        size = uncompressed_size;
    }
    const std::uint64_t compressed = e.compressed_total;
    // Without the reservation the local header has only its 4-byte fields.
    if (e.zip64 == 0 && result == ZIP_RESULT_OK) {
        if (compressed > kMaxField32) result = ZIP_RESULT_IO_ERROR;
        else if (size > kMaxField32) result = ZIP_RESULT_BAD_PARAM;
    }

    unsigned char* h = e.central_header_copy;
    ziplocal_putValue_inmemory(h + kCentralCrcOffset, crc, 4);
    if (text) ziplocal_putValue_inmemory(h + kCentralInternalAttrOffset, 1, 2);
    const zip64_fields fields = central_zip64_fields(file, size, compressed);
    const std::uint32_t header_size = finish_central_header(file, fields, size, compressed);
    if (header_size == 0 && result == ZIP_RESULT_OK) result = ZIP_RESULT_BAD_PARAM;

    bool appended = false;
    if (result == ZIP_RESULT_OK) {
        result = central_dir_append(&file->central_dir_list, h, header_size);
        appended = result == ZIP_RESULT_OK;
    }
    if (appended && fields.uncompressed) file->zip64_uncompressed_was_max = size == kMaxField32 ? 1 : 0;
    if (appended && fields.compressed) file->zip64_compressed_was_max = compressed == kMaxField32 ? 1 : 0;
    std::free(e.central_header_copy);
    e.central_header_copy = nullptr;

    if (result == ZIP_RESULT_OK) result = rewrite_local_header(file, crc, size, compressed);

    if (appended) ++file->entry_count;
    file->entry_open = 0;
    return result;
}

}  // namespace

int zipCloseFileInZipRaw64(zip_archive* file, std::uint64_t uncompressed_size, std::uint32_t crc32_value) {
    if (file == nullptr || file->entry_open == 0) return ZIP_RESULT_BAD_PARAM;
    const zip_current_entry& e = file->current_entry;
    // A stored entry's size is the count of its bytes, which the writer has.
    if (e.raw_mode != 0 && e.compression_method == kMethodStored && uncompressed_size != e.compressed_total) {
        return ZIP_RESULT_BAD_PARAM;
    }
    return end_entry(file, uncompressed_size, crc32_value);
}

int zipCloseFileInZipRaw(zip_archive* file, std::uint32_t uncompressed_size, std::uint32_t crc32_value) {
    return zipCloseFileInZipRaw64(file, uncompressed_size, crc32_value);
}

int zipCloseFileInZip(zip_archive* file) {
    // A raw entry's size and CRC are the caller's to give: it stays open.
    if (file != nullptr && file->entry_open == 1 && file->current_entry.raw_mode != 0) return ZIP_RESULT_BAD_PARAM;
    return zipCloseFileInZipRaw64(file, 0, 0);
}

int zipClose(zip_archive* file, const char* global_comment) {
    if (file == nullptr) return ZIP_RESULT_BAD_PARAM;
    // What went wrong before the directory: the entry that could not be
    // ended well, or a comment the end record cannot hold. Neither keeps
    // the entries already closed out of the directory; they are written,
    // and the call still fails.
    int refused = ZIP_RESULT_OK;
    if (file->entry_open == 1 && file->current_entry.raw_mode != 0) {
        // Its figures are the caller's: it is left out, its bytes listed nowhere.
        std::free(file->current_entry.central_header_copy);
        file->current_entry.central_header_copy = nullptr;
        file->entry_open = 0;
        refused = ZIP_RESULT_BAD_PARAM;
    } else if (file->entry_open == 1) {
        refused = end_entry(file, 0, 0);
    }
    std::size_t comment_length = global_comment != nullptr ? std::strlen(global_comment) : 0;
    if (comment_length > kMaxField16) {
        if (refused == ZIP_RESULT_OK) refused = ZIP_RESULT_BAD_PARAM;
        comment_length = 0;
    }

    // A failed handle writes no directory: the archive is incomplete, and says so.
    int result = stream_reports_error(file) ? ZIP_RESULT_IO_ERROR : ZIP_RESULT_OK;
    std::uint64_t dir_size = 0;
    for (const central_dir_block* b = file->central_dir_list.first; b != nullptr; b = b->next) dir_size += b->used;

    std::uint64_t dir_start = 0;
    if (result == ZIP_RESULT_OK && !tell_position(file, &dir_start)) result = ZIP_RESULT_IO_ERROR;
    const std::uint64_t dir_offset = dir_start - file->offset_base;
    // A count of 0xFFFF is what tells a reader to look for the ZIP64 record.
    const bool zip64 = file->entry_count >= kMaxField16 || dir_offset >= kMaxField32 || dir_size >= kMaxField32;
    const std::uint64_t zip64_records = zip64 ? kZip64EndRecordSize + kZip64LocatorSize : 0;
    if (result == ZIP_RESULT_OK && !fits(file, dir_size + zip64_records + kEndRecordSize + comment_length)) {
        result = ZIP_RESULT_BAD_PARAM;  // the archive would reach 4 GiB
    }

    if (result == ZIP_RESULT_OK) {
        for (const central_dir_block* b = file->central_dir_list.first; b != nullptr; b = b->next) {
            if (b->used == 0) continue;
            result = write_bytes(file, b->data, b->used);
            if (result != ZIP_RESULT_OK) break;
        }
    }
    release_blocks(&file->central_dir_list);

    if (zip64) {
        const std::uint64_t record_offset = dir_offset + dir_size;
        if (result == ZIP_RESULT_OK) result = put_field(file, kZip64EndRecordSignature, 4);
        if (result == ZIP_RESULT_OK) result = put_field(file, kZip64EndRecordSize - 12, 8);  // size of the rest
        if (result == ZIP_RESULT_OK) result = put_field(file, kVersionMadeBy, 2);
        if (result == ZIP_RESULT_OK) result = put_field(file, kVersionNeededZip64, 2);
        if (result == ZIP_RESULT_OK) result = put_field(file, 0, 4);  // number of this disk
        if (result == ZIP_RESULT_OK) result = put_field(file, 0, 4);  // disk where the directory starts
        if (result == ZIP_RESULT_OK) result = put_field(file, file->entry_count, 8);
        if (result == ZIP_RESULT_OK) result = put_field(file, file->entry_count, 8);
        if (result == ZIP_RESULT_OK) result = put_field(file, dir_size, 8);
        if (result == ZIP_RESULT_OK) result = put_field(file, dir_offset, 8);
        if (result == ZIP_RESULT_OK) result = put_field(file, kZip64LocatorSignature, 4);
        if (result == ZIP_RESULT_OK) result = put_field(file, 0, 4);  // disk of the ZIP64 end record
        if (result == ZIP_RESULT_OK) result = put_field(file, record_offset, 8);
        if (result == ZIP_RESULT_OK) result = put_field(file, 1, 4);  // total number of disks
    }
    // Fields that overflow read 0xFFFF or 0xFFFFFFFF: the ZIP64 record holds them.
    if (result == ZIP_RESULT_OK) result = put_field(file, kEndRecordSignature, 4);
    if (result == ZIP_RESULT_OK) result = put_field(file, 0, 2);  // number of this disk
    if (result == ZIP_RESULT_OK) result = put_field(file, 0, 2);  // disk where the directory starts
    if (result == ZIP_RESULT_OK) result = put_field(file, file->entry_count, 2);
    if (result == ZIP_RESULT_OK) result = put_field(file, file->entry_count, 2);
    if (result == ZIP_RESULT_OK) result = put_field(file, saturated32(dir_size), 4);
    if (result == ZIP_RESULT_OK) result = put_field(file, saturated32(dir_offset), 4);
    if (result == ZIP_RESULT_OK) result = put_field(file, static_cast<std::uint32_t>(comment_length), 2);
    if (result == ZIP_RESULT_OK && comment_length != 0) {
        result = write_bytes(file, global_comment, static_cast<std::uint32_t>(comment_length));
    }

    if (file->file_ops.close(file->file_ops.context, file->archive_stream) != 0 && result == ZIP_RESULT_OK) {
        result = ZIP_RESULT_IO_ERROR;
    }
    std::free(file);
    // A stream that failed is the graver news: the file is not whole.
    return result != ZIP_RESULT_OK ? result : refused;
}

const char* zipVersion() { return KESTRUP_VERSION_STRING; }
