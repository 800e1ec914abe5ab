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
// End of central directory record (22 bytes, then the comment).
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kEndRecordSize = 22;

constexpr std::uint32_t kVersionNeeded = 20;  // 2.0: deflate
constexpr std::uint32_t kVersionMadeBy = 0;
constexpr int kMethodStored = 0;
constexpr int kMethodDeflated = 8;
constexpr int kOpenCreate = OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_CREATE;      // 11
constexpr int kOpenExisting = OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_EXISTING;  // 7

bool deflating(const zip_current_entry& e) {
    return e.compression_method == kMethodDeflated && e.raw_mode == 0;
}

// A tell of -1 is a failure, never a position.
bool tell_position(zip_archive* zi, std::uint32_t* position) {
    const std::int32_t result = zi->file_ops.tell(zi->file_ops.context, zi->archive_stream);
    if (result == -1) return false;
    *position = static_cast<std::uint32_t>(result);
    zi->position = *position;
    return true;
}

bool fits(const zip_archive* zi, std::uint64_t count) { return zi->position + count <= kMaxPosition; }

[[nodiscard]] int write_bytes(zip_archive* zi, const void* bytes, std::uint32_t count) {
    const std::uint32_t written = zi->file_ops.write(zi->file_ops.context, zi->archive_stream, bytes, count);
    zi->position += written;
    return written == count ? ZIP_RESULT_OK : ZIP_RESULT_IO_ERROR;
}

[[nodiscard]] int put_field(zip_archive* zi, std::uint32_t value, int n) {
    const int result = ziplocal_putValue(&zi->file_ops, zi->archive_stream, value, n);
    if (result == ZIP_RESULT_OK) zi->position += static_cast<std::uint32_t>(n);
    return result;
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

zip_archive* zipOpen2(const char* path, int append, const void*, const filefunc_table* table) {
    filefunc_table ops;
    if (table != nullptr) ops = *table;
    else fill_fopen_filefunc(&ops);
    void* stream = ops.open(ops.context, path, append == 0 ? kOpenCreate : kOpenExisting);
    if (stream == nullptr) return nullptr;
    const std::int32_t start = ops.tell(ops.context, stream);
    auto* zi = start == -1 ? nullptr : static_cast<zip_archive*>(std::malloc(sizeof(zip_archive)));
    if (zi == nullptr) {
        (void)ops.close(ops.context, stream);
        return nullptr;
    }
    ::new (static_cast<void*>(zi)) zip_archive{};  // every field zero, every pointer null
    zi->file_ops = ops;
    zi->archive_stream = stream;
    zi->start_position = static_cast<std::uint32_t>(start);
    zi->position = zi->start_position;
    return zi;
}

zip_archive* zipOpen(const char* path, int append) { return zipOpen2(path, append, nullptr, nullptr); }

int zipOpenNewFileInZip3(zip_archive* file, const char* filename, const zip_entry_info* zipfi,
                         const void* extrafield_local, std::uint32_t size_extrafield_local,
                         const void* extrafield_global, std::uint32_t size_extrafield_global, const char* comment,
                         int method, int level, int raw, int windowBits, int memLevel, int strategy,
                         const char* password, std::uint32_t) {
    if (password != nullptr) return ZIP_RESULT_BAD_PARAM;
    if (file == nullptr) return ZIP_RESULT_BAD_PARAM;
    if (method != kMethodStored && method != kMethodDeflated) return ZIP_RESULT_BAD_PARAM;

    if (filename == nullptr) filename = "-";
    const std::size_t name_length = std::strlen(filename);
    const std::size_t comment_length = comment != nullptr ? std::strlen(comment) : 0;
    if (extrafield_local == nullptr) size_extrafield_local = 0;
    if (extrafield_global == nullptr) size_extrafield_global = 0;
    // The 2-byte length fields and the entry count cannot hold more.
    if (name_length > kMaxField16 || comment_length > kMaxField16 || size_extrafield_local > kMaxField16 ||
        size_extrafield_global > kMaxField16) {
        return ZIP_RESULT_BAD_PARAM;
    }
    if (file->entry_count + static_cast<std::uint32_t>(file->entry_open) >= kMaxField16) return ZIP_RESULT_BAD_PARAM;

    if (file->entry_open == 1) {
        const int result = zipCloseFileInZip(file);
        if (result != ZIP_RESULT_OK) return result;
    }

    zip_current_entry& e = file->current_entry;
    const auto name_len = static_cast<std::uint32_t>(name_length);
    const auto comment_len = static_cast<std::uint32_t>(comment_length);

    if (zipfi == nullptr) e.dos_datetime = 0;
    else if (zipfi->dos_date != 0) e.dos_datetime = zipfi->dos_date;
    else e.dos_datetime = dos_datetime_of(zipfi->date);
    e.bit_flag = bit_flag_of(level);
    e.running_crc = 0;
    e.deflate_ready = 0;
    e.compression_method = method;
    e.raw_mode = raw;
    e.buffered_bytes = 0;

    std::uint32_t header_pos = 0;
    if (!tell_position(file, &header_pos)) return ZIP_RESULT_IO_ERROR;
    if (!fits(file, std::uint64_t{kLocalHeaderSize} + name_len + size_extrafield_local)) return ZIP_RESULT_BAD_PARAM;
    e.local_header_pos = header_pos;

    e.central_header_size = kCentralHeaderSize + name_len + size_extrafield_global + comment_len;
    e.central_header_copy = static_cast<unsigned char*>(std::malloc(e.central_header_size));
    if (e.central_header_copy == nullptr) return ZIP_RESULT_INTERNAL;

    unsigned char* h = e.central_header_copy;
    ziplocal_putValue_inmemory(h, kCentralHeaderSignature, 4);
    ziplocal_putValue_inmemory(h + 4, kVersionMadeBy, 2);
    ziplocal_putValue_inmemory(h + 6, kVersionNeeded, 2);
    ziplocal_putValue_inmemory(h + 8, e.bit_flag, 2);
    ziplocal_putValue_inmemory(h + 10, static_cast<std::uint32_t>(method), 2);
    ziplocal_putValue_inmemory(h + 12, e.dos_datetime, 4);
    ziplocal_putValue_inmemory(h + kCentralCrcOffset, 0, 4);
    ziplocal_putValue_inmemory(h + kCentralCompressedOffset, 0, 4);
    ziplocal_putValue_inmemory(h + kCentralUncompressedOffset, 0, 4);
    ziplocal_putValue_inmemory(h + 28, name_len, 2);
    ziplocal_putValue_inmemory(h + 30, size_extrafield_global, 2);
    ziplocal_putValue_inmemory(h + 32, comment_len, 2);
    ziplocal_putValue_inmemory(h + 34, 0, 2);  // disk number start
    ziplocal_putValue_inmemory(h + kCentralInternalAttrOffset, zipfi != nullptr ? zipfi->internal_attr : 0, 2);
    ziplocal_putValue_inmemory(h + 38, zipfi != nullptr ? zipfi->external_attr : 0, 4);
    ziplocal_putValue_inmemory(h + 42, e.local_header_pos - file->offset_base, 4);
    std::memcpy(h + kCentralHeaderSize, filename, name_len);
    if (size_extrafield_global != 0) {
        std::memcpy(h + kCentralHeaderSize + name_len, extrafield_global, size_extrafield_global);
    }
    if (comment_len != 0) {
        std::memcpy(h + kCentralHeaderSize + name_len + size_extrafield_global, comment, comment_len);
    }

    // The local file header, one write per field; CRC and sizes come later.
    int result = put_field(file, kLocalHeaderSignature, 4);
    if (result == ZIP_RESULT_OK) result = put_field(file, kVersionNeeded, 2);
    if (result == ZIP_RESULT_OK) result = put_field(file, e.bit_flag, 2);
    if (result == ZIP_RESULT_OK) result = put_field(file, static_cast<std::uint32_t>(method), 2);
    if (result == ZIP_RESULT_OK) result = put_field(file, e.dos_datetime, 4);
    if (result == ZIP_RESULT_OK) result = put_field(file, 0, 4);  // CRC-32
    if (result == ZIP_RESULT_OK) result = put_field(file, 0, 4);  // compressed size
    if (result == ZIP_RESULT_OK) result = put_field(file, 0, 4);  // uncompressed size
    if (result == ZIP_RESULT_OK) result = put_field(file, name_len, 2);
    if (result == ZIP_RESULT_OK) result = put_field(file, size_extrafield_local, 2);
    if (result == ZIP_RESULT_OK && name_len != 0) result = write_bytes(file, filename, name_len);
    if (result == ZIP_RESULT_OK && size_extrafield_local != 0) {
        result = write_bytes(file, extrafield_local, size_extrafield_local);
    }

    z_stream& zs = e.deflate_stream;
    zs.avail_in = 0;
    zs.avail_out = kOutBufferSize;
    zs.next_out = e.out_buffer;
    zs.total_in = 0;
    zs.total_out = 0;

    if (result != ZIP_RESULT_OK) {
        std::free(e.central_header_copy);
        e.central_header_copy = nullptr;
        return result;
    }

    if (deflating(e)) {
        zs.zalloc = nullptr;
        zs.zfree = nullptr;
        zs.opaque = nullptr;
        const int bits = windowBits > 0 ? -windowBits : windowBits;
        const int init = deflateInit2_(&zs, level, Z_DEFLATED, bits, memLevel, strategy, ZLIB_VERSION,
                                       static_cast<int>(sizeof(z_stream)));
        if (init != Z_OK) {
            std::free(e.central_header_copy);
            e.central_header_copy = nullptr;
            return init;
        }
        e.deflate_ready = 1;
    }
    file->entry_open = 1;
    return ZIP_RESULT_OK;
}

int zipOpenNewFileInZip2(zip_archive* file, const char* filename, const zip_entry_info* zipfi,
                         const void* extrafield_local, std::uint32_t size_extrafield_local,
                         const void* extrafield_global, std::uint32_t size_extrafield_global, const char* comment,
                         int method, int level, int raw) {
    return zipOpenNewFileInZip3(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global,
                                size_extrafield_global, comment, method, level, raw, -MAX_WBITS, 8,
                                Z_DEFAULT_STRATEGY, nullptr, 0);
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
    if (!fits(file, count)) return ZIP_RESULT_IO_ERROR;  // the archive would reach 4 GiB
    return write_bytes(file, e.out_buffer, count);
}

int zipWriteInFileInZip(zip_archive* file, const void* buf, std::uint32_t len) {
    if (file == nullptr || file->entry_open == 0) return ZIP_RESULT_BAD_PARAM;
    zip_current_entry& e = file->current_entry;
    z_stream& zs = e.deflate_stream;
    if (e.raw_mode == 0 && static_cast<std::uint64_t>(zs.total_in) + len > kMaxPosition) return ZIP_RESULT_BAD_PARAM;

    zs.next_in = static_cast<const Bytef*>(buf);
    zs.avail_in = len;
    // zlib's crc32 restarts at 0 for a null buffer: an empty piece must leave the CRC alone.
    if (len != 0) e.running_crc = static_cast<std::uint32_t>(crc32(e.running_crc, static_cast<const Bytef*>(buf), len));

    while (zs.avail_in > 0) {
        if (zs.avail_out == 0) {
            const int flushed = zipFlushWriteBuffer(file);
            reset_output(e);
            if (flushed != ZIP_RESULT_OK) return ZIP_RESULT_IO_ERROR;
        }
        if (deflating(e)) {
            const uLong before = zs.total_out;
            const int err = deflate(&zs, Z_NO_FLUSH);
            e.buffered_bytes += static_cast<std::uint32_t>(zs.total_out - before);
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
        }
    }
    return ZIP_RESULT_OK;
}

int zipCloseFileInZipRaw(zip_archive* file, std::uint32_t uncompressed_size, std::uint32_t crc32_value) {
    if (file == nullptr || file->entry_open == 0) return ZIP_RESULT_BAD_PARAM;
    zip_current_entry& e = file->current_entry;
    z_stream& zs = e.deflate_stream;
    zs.avail_in = 0;
    int result = ZIP_RESULT_OK;

    if (deflating(e)) {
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
            const uLong before = zs.total_out;
            err = deflate(&zs, Z_FINISH);
            e.buffered_bytes += static_cast<std::uint32_t>(zs.total_out - before);
        }
        if (err != Z_STREAM_END) result = err;
    }

    if (e.buffered_bytes != 0 && result == ZIP_RESULT_OK) {
        if (zipFlushWriteBuffer(file) != ZIP_RESULT_OK) result = ZIP_RESULT_IO_ERROR;
    }

    const bool text = deflating(e) && zs.data_type == Z_TEXT;
    const std::uint64_t consumed = zs.total_in;
    const std::uint64_t produced = zs.total_out;
    if (deflating(e) && e.deflate_ready == 1) {
        const int end = deflateEnd(&zs);
        if (end != Z_OK && result == ZIP_RESULT_OK) result = end;
        e.deflate_ready = 0;
    }

    std::uint32_t crc = e.running_crc;
    std::uint32_t size = static_cast<std::uint32_t>(consumed);
    if (e.raw_mode != 0) {
        crc = crc32_value;
        size = uncompressed_size;
    }
    if (produced > kMaxPosition && result == ZIP_RESULT_OK) result = ZIP_RESULT_IO_ERROR;
    const auto compressed = static_cast<std::uint32_t>(produced);

    unsigned char* h = e.central_header_copy;
    ziplocal_putValue_inmemory(h + kCentralCrcOffset, crc, 4);
    ziplocal_putValue_inmemory(h + kCentralCompressedOffset, compressed, 4);
    ziplocal_putValue_inmemory(h + kCentralUncompressedOffset, size, 4);
    if (text) ziplocal_putValue_inmemory(h + kCentralInternalAttrOffset, 1, 2);

    bool appended = false;
    if (result == ZIP_RESULT_OK) {
        result = central_dir_append(&file->central_dir_list, h, e.central_header_size);
        appended = result == ZIP_RESULT_OK;
    }
    std::free(e.central_header_copy);
    e.central_header_copy = nullptr;

    if (result == ZIP_RESULT_OK) {
        std::uint32_t here = 0;
        if (!tell_position(file, &here)) {
            result = ZIP_RESULT_IO_ERROR;
        } else {
            const filefunc_table& ops = file->file_ops;
            const auto header_field = static_cast<std::int32_t>(e.local_header_pos + kLocalCrcOffset);
            if (ops.seek(ops.context, file->archive_stream, header_field, SEEK_ORIGIN_START) == 0) {
                result = ziplocal_putValue(&ops, file->archive_stream, crc, 4);
                if (result == ZIP_RESULT_OK) result = ziplocal_putValue(&ops, file->archive_stream, compressed, 4);
                if (result == ZIP_RESULT_OK) result = ziplocal_putValue(&ops, file->archive_stream, size, 4);
            } else {
                result = ZIP_RESULT_IO_ERROR;
            }
            if (ops.seek(ops.context, file->archive_stream, static_cast<std::int32_t>(here), SEEK_ORIGIN_START) != 0) {
                result = ZIP_RESULT_IO_ERROR;
            }
            file->position = here;
        }
    }

    if (appended) ++file->entry_count;
    file->entry_open = 0;
    return result;
}

int zipCloseFileInZip(zip_archive* file) { return zipCloseFileInZipRaw(file, 0, 0); }

int zipClose(zip_archive* file, const char* global_comment) {
    if (file == nullptr) return ZIP_RESULT_BAD_PARAM;
    int result = ZIP_RESULT_OK;
    if (file->entry_open == 1) result = zipCloseFileInZip(file);

    const std::size_t comment_length = global_comment != nullptr ? std::strlen(global_comment) : 0;
    std::uint64_t dir_size = 0;
    for (const central_dir_block* b = file->central_dir_list.first; b != nullptr; b = b->next) dir_size += b->used;

    std::uint32_t dir_start = 0;
    if (result == ZIP_RESULT_OK && comment_length > kMaxField16) result = ZIP_RESULT_BAD_PARAM;
    if (result == ZIP_RESULT_OK && !tell_position(file, &dir_start)) result = ZIP_RESULT_IO_ERROR;
    if (result == ZIP_RESULT_OK && !fits(file, dir_size + kEndRecordSize + comment_length)) {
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

    if (result == ZIP_RESULT_OK) result = put_field(file, kEndRecordSignature, 4);
    if (result == ZIP_RESULT_OK) result = put_field(file, 0, 2);  // number of this disk
    if (result == ZIP_RESULT_OK) result = put_field(file, 0, 2);  // disk where the directory starts
    if (result == ZIP_RESULT_OK) result = put_field(file, file->entry_count, 2);
    if (result == ZIP_RESULT_OK) result = put_field(file, file->entry_count, 2);
    if (result == ZIP_RESULT_OK) result = put_field(file, static_cast<std::uint32_t>(dir_size), 4);
    if (result == ZIP_RESULT_OK) result = put_field(file, dir_start - file->offset_base, 4);
    if (result == ZIP_RESULT_OK) result = put_field(file, static_cast<std::uint32_t>(comment_length), 2);
    if (result == ZIP_RESULT_OK && comment_length != 0) {
        result = write_bytes(file, global_comment, static_cast<std::uint32_t>(comment_length));
    }

    if (file->file_ops.close(file->file_ops.context, file->archive_stream) != 0 && result == ZIP_RESULT_OK) {
        result = ZIP_RESULT_IO_ERROR;
    }
    std::free(file);
    return result;
}
