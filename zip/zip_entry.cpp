// Archive writer: the entries (opening one with its local header, writing
// its data, ending it and filling in its CRC and sizes).
#include "zip/zip.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "zip/zip_local.h"

using namespace zip_internal;

namespace {

// Writes the entries of an archive one at a time through the single entry record in the handle.
// Opening an entry checks the arguments, starts the compressor if needed, builds the central
// directory header in memory and sends the local header to the stream with its CRC and sizes still
// blank. Written data is deflated or copied into the record's output buffer, which goes to the
// stream whenever it fills. Ending the entry drains compressor and buffer, adds the finished
// central header to the directory list, then seeks back to fill in the local header. A failed
// stream marks the handle, and later calls check that mark before writing.
bool deflating(const zip_current_entry& e) { return e.compression_method == kMethodDeflated && e.raw_mode == 0; }

// Packs a calendar date into the DOS form, date in the high half. Years 2024, 124 and 44 all
// become 44. 15 January 2024 (mon is 0 for January) at 13:45:30 gives date 15 + 32 + 22528 = 22575
// and time 15 + 1440 + 26624 = 28079.
std::uint32_t dos_datetime_of(const zip_date& d) {
    std::uint32_t year = d.year;
    if (year >= 1980) year -= 1980;
    else if (year >= 80) year -= 80;  // counted from 1900; 80 is 1980 itself
    const std::uint32_t date = (d.mday + 32 * (d.mon + 1) + 512 * year) & 0xFFFF;
    // Seconds are kept in units of two, so 30 and 31 both store 15.
    const std::uint32_t time = d.sec / 2 + 32 * d.min + 2048 * d.hour;
    // The mask keeps an hour of 32 or more from spilling into the date half.
    return (date << 16) | (time & 0xFFFF);
}

// Bits 1 and 2 of the general purpose flag tell readers how hard the compressor tried. Levels
// without a case of their own, the default -1 included, leave both bits clear.
std::uint32_t bit_flag_of(int level) {
    if (level == 8 || level == 9) return 2;
    if (level == 2) return 4;
    if (level == 1) return 6;
    return 0;
}

// Goes together with zipFlushWriteBuffer, which zeroes buffered_bytes but leaves the stream's
// output pointers alone. Both must happen before more output is produced, because a flush writes
// from the start of out_buffer.
void reset_output(zip_current_entry& e) {
    e.deflate_stream.avail_out = kOutBufferSize;
    e.deflate_stream.next_out = e.out_buffer;
}

// Seeks into the local header, fills in CRC and sizes, and seeks back to
// where the stream stood.
[[nodiscard]] int rewrite_local_header(zip_archive* zi, std::uint32_t crc, std::uint64_t uncompressed,
                                       std::uint64_t compressed) {
    const zip_current_entry& e = zi->current_entry;
    std::uint64_t here = 0;
    // Taken before any seek, since this is the end of the entry's data, where the next header or
    // the directory has to go.
    if (!ziplocal_tell_position(zi, &here)) return ZIP_RESULT_IO_ERROR;
    int result = ZIP_RESULT_IO_ERROR;
    if (ziplocal_seek_to(zi, e.local_header_pos + kLocalCrcOffset)) {
        const zip_field fields[] = {{crc, 4}, {compressed, 4}, {uncompressed, 4}};
        // With the ZIP64 reservation only the CRC is written here: the two 4-byte sizes must keep
        // their 0xFFFFFFFF, which sends readers to the extra field.
        result = ziplocal_put_fields(zi, fields, e.zip64 == 0 ? 3 : 1);
        if (e.zip64 != 0 && result == ZIP_RESULT_OK) {
            // The sizes of the reserved ZIP64 extra, after its tag and length.
            const std::uint64_t sizes = e.local_header_pos + kLocalHeaderSize + e.name_length + e.local_extra_size + 4;
            // The order is the reverse of the fixed fields: the ZIP64 extra holds the uncompressed
            // size first. With the header at 1000, a 5-byte name and no caller's extra, the sizes
            // start at 1000 + 30 + 5 + 0 + 4 = 1039.
            const zip_field zip64_sizes[] = {{uncompressed, 8}, {compressed, 8}};
            result = ziplocal_seek_to(zi, sizes) ? ziplocal_put_fields(zi, zip64_sizes, 2) : ZIP_RESULT_IO_ERROR;
        }
    }
    // Done even after a failed write above, so that the stream does not stay inside an old header.
    if (!ziplocal_seek_to(zi, here)) result = ZIP_RESULT_IO_ERROR;
    // The writes above advanced position as if they had appended, so it is put back by hand.
    zi->position = here;
    return result;
}

}  // namespace

// The full form of opening, to which the shorter ones lead. Arguments are checked before anything
// changes, so a bad one leaves a previous entry open and untouched. After that the previous entry
// is closed, and a later failure does not reopen it. The unnamed parameter is not used.
int zipOpenNewFileInZip4(zip_archive* file, const char* filename, const zip_entry_info* zipfi,
                         const void* extrafield_local, std::uint32_t size_extrafield_local,
                         const void* extrafield_global, std::uint32_t size_extrafield_global, const char* comment,
                         int method, int level, int raw, int windowBits, int memLevel, int strategy,
                         const char* password, std::uint32_t, int zip64) {
    // Any non-null password is refused, even an empty one, rather than writing unencrypted data
    // under it.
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
    // The reserved block shares the 2-byte length field with the caller's local extra, which may
    // then be at most 65535 - 20 = 65515 bytes.
    const std::uint32_t reserved_local = zip64 != 0 ? kZip64LocalExtraSize : 0;
    // The 2-byte length fields cannot hold more.
    if (name_length > kMaxField16 || comment_length > kMaxField16 ||
        size_extrafield_local > kMaxField16 - reserved_local || size_extrafield_global > kMaxField16) {
        return ZIP_RESULT_BAD_PARAM;
    }
    // The writer's own ZIP64 block would be a second one; one put after
    // bytes that are no blocks could not be found.
    const extra_scan local_scan = ziplocal_scan_extra(extrafield_local, size_extrafield_local);
    const extra_scan global_scan = ziplocal_scan_extra(extrafield_global, size_extrafield_global);
    // Refused whether or not zip64 was asked for, because closing may still need to add a central
    // ZIP64 block for the offset.
    if (local_scan.zip64_block || global_scan.zip64_block) return ZIP_RESULT_BAD_PARAM;
    if (zip64 != 0 && (!local_scan.whole_blocks || !global_scan.whole_blocks)) return ZIP_RESULT_BAD_PARAM;

    // Only zipCloseFileInZipRaw can end a raw entry: it stays open.
    if (file->entry_open == 1 && file->current_entry.raw_mode != 0) return ZIP_RESULT_BAD_PARAM;

    // Opening implies closing the previous entry. If that fails, its error is returned and no new
    // entry is started.
    if (file->entry_open == 1) {
        const int result = zipCloseFileInZip(file);
        if (result != ZIP_RESULT_OK) return result;
    }
    // Catches a handle that failed earlier and has no entry open, which the close above does not
    // see.
    if (file->stream_failed != 0) return ZIP_RESULT_IO_ERROR;

    zip_current_entry& e = file->current_entry;
    const auto name_len = static_cast<std::uint32_t>(name_length);
    const auto comment_len = static_cast<std::uint32_t>(comment_length);

    // A nonzero dos_date is taken as already packed and wins over the calendar fields.
    if (zipfi == nullptr) e.dos_datetime = 0;
    else if (zipfi->dos_date != 0) e.dos_datetime = zipfi->dos_date;
    else e.dos_datetime = dos_datetime_of(zipfi->date);
    e.bit_flag = bit_flag_of(level) | (zipfi != nullptr && zipfi->utf8 != 0 ? kFlagUtf8 : 0u);
    e.running_crc = 0;
    // Stays 0 until zlib has accepted the parameters, so that deflateEnd is not run on a stream
    // that was not set up.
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
        // zlib reads these three before it allocates; null selects its own allocator.
        zs.zalloc = nullptr;
        zs.zfree = nullptr;
        zs.opaque = nullptr;
        // Negative window bits make zlib emit raw deflate data without its own header and trailer,
        // as the ZIP format requires. Both 15 and -15 end up as -15.
        const int bits = windowBits > 0 ? -windowBits : windowBits;
        const int init = deflateInit2_(&zs, level, Z_DEFLATED, bits, memLevel, strategy, ZLIB_VERSION,
                                       static_cast<int>(sizeof(z_stream)));
        // A zlib code is returned as it is. Nothing needs undoing yet: no header has been
        // allocated or written.
        if (init != Z_OK) return init;
        e.deflate_ready = 1;
    }
    // Undoes the opening up to here; gives `result`.
    const auto refuse = [&e](int result) {
        if (e.deflate_ready == 1) (void)deflateEnd(&e.deflate_stream);
        e.deflate_ready = 0;
        // The pointer is null until the allocation below, since the handle starts zero-filled and
        // ending an entry nulls it again, so an early refusal frees nothing.
        std::free(e.central_header_copy);
        e.central_header_copy = nullptr;
        return result;
    };

    std::uint64_t header_pos = 0;
    if (!ziplocal_tell_position(file, &header_pos)) return refuse(ZIP_RESULT_IO_ERROR);
    // Room for the whole local header is checked before its first byte, so this refusal leaves no
    // partial header in the stream.
    if (!ziplocal_fits(file, std::uint64_t{kLocalHeaderSize} + name_len + size_extrafield_local + reserved_local)) {
        return refuse(ZIP_RESULT_BAD_PARAM);
    }
    e.local_header_pos = header_pos;
    const std::uint64_t stored_offset = e.local_header_pos - file->offset_base;
    // The central ZIP64 extra this entry is sure to need (the offset, and
    // the sizes that must follow a size of 0xFFFFFFFF) or may need (the
    // sizes, when reserved) must fit beside the caller's.
    const bool sure_zip64 = stored_offset >= kMaxField32;
    // An earlier central ZIP64 extra that held a size of exactly 0xFFFFFFFF obliges the next one
    // to carry that size too, 8 bytes for each kind. This matters here only if the offset already
    // forces an extra.
    const std::uint32_t following_sizes =
        sure_zip64
            ? 8 * ((file->zip64_uncompressed_was_max != 0 ? 1 : 0) + (file->zip64_compressed_was_max != 0 ? 1 : 0))
            : 0;
    // With a reservation both sizes are counted although closing may not need them. An offset past
    // the limit then gives 8 + 16 = 24, and without it 16.
    const std::uint32_t central_zip64 = (sure_zip64 ? 8 : 0) + (e.zip64 != 0 ? 16 : following_sizes);
    // The 4 is the block's tag and length. For 24 bytes of fields the caller's global extra may be
    // at most 65535 - 4 - 24 = 65507 bytes. Checking now spares the caller from writing all the
    // data and failing at close.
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
    // CRC and sizes stay zero in this copy until ziplocal_end_entry knows them.
    ziplocal_putValue_inmemory(h + kCentralCrcOffset, 0, 4);
    ziplocal_putValue_inmemory(h + kCentralCompressedOffset, 0, 4);
    ziplocal_putValue_inmemory(h + kCentralUncompressedOffset, 0, 4);
    ziplocal_putValue_inmemory(h + 28, name_len, 2);
    ziplocal_putValue_inmemory(h + kCentralExtraLengthOffset, size_extrafield_global, 2);
    ziplocal_putValue_inmemory(h + 32, comment_len, 2);
    ziplocal_putValue_inmemory(h + 34, 0, 2);  // disk number start
    ziplocal_putValue_inmemory(h + kCentralInternalAttrOffset, zipfi != nullptr ? zipfi->internal_attr : 0, 2);
    ziplocal_putValue_inmemory(h + 38, zipfi != nullptr ? zipfi->external_attr : 0, 4);
    // An offset of 0xFFFFFFFF or more is stored as 0xFFFFFFFF, the mark that the real one is in
    // the ZIP64 extra. The test for sure_zip64 uses the same limit, so room for that extra has
    // been checked.
    ziplocal_put_inmemory64(h + 42, ziplocal_saturated32(stored_offset), 4);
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
    // The sizes add up to the 30 bytes of kLocalHeaderSize, and those before the CRC to 4 + 2 + 2
    // + 2 + 4 = 14, which is kLocalCrcOffset. rewrite_local_header finds its fields by these
    // numbers, so a change here must be made there too.
    const zip_field header[] = {
        {kLocalHeaderSignature, 4},
        {e.zip64 != 0 ? kVersionNeededZip64 : kVersionNeeded, 2},
        {e.bit_flag, 2},
        {static_cast<std::uint32_t>(method), 2},
        {e.dos_datetime, 4},
        {0, 4},                 // CRC-32
        {placeholder_size, 4},  // compressed size
        {placeholder_size, 4},  // uncompressed size
        {name_len, 2},
        {size_extrafield_local + reserved_local, 2},
    };
    int result = ziplocal_put_fields(file, header, std::size(header));
    if (result == ZIP_RESULT_OK && name_len != 0) result = ziplocal_write_bytes(file, filename, name_len);
    if (result == ZIP_RESULT_OK && size_extrafield_local != 0) {
        result = ziplocal_write_bytes(file, extrafield_local, size_extrafield_local);
    }
    if (e.zip64 != 0 && result == ZIP_RESULT_OK) {
        // Comes after the caller's extra, where rewrite_local_header looks for it. The block's
        // length leaves out its own tag and length: 20 - 4 = 16, the two sizes.
        const zip_field zip64_extra[] = {
            {kZip64ExtraTag, 2},
            {kZip64LocalExtraSize - 4, 2},
            {0, 8},  // uncompressed size
            {0, 8},  // compressed size
        };
        result = ziplocal_put_fields(file, zip64_extra, std::size(zip64_extra));
    }

    // Memory is released, but header bytes already sent stay in the stream; the failed write has
    // marked the handle, so nothing is appended after them.
    if (result != ZIP_RESULT_OK) return refuse(result);

    // Stored and raw entries have no compressor and use these z_stream fields as plain cursors
    // into out_buffer, so they are set for every entry.
    zs.avail_in = 0;
    zs.avail_out = kOutBufferSize;
    zs.next_out = e.out_buffer;
    zs.total_in = 0;
    zs.total_out = 0;
    // Set last: from here the entry owns the header copy and any compressor, and
    // ziplocal_end_entry releases them.
    file->entry_open = 1;
    return ZIP_RESULT_OK;
}

// Opens without the ZIP64 reservation, so an entry whose size or compressed size exceeds
// 0xFFFFFFFF is refused while writing or at close.
int zipOpenNewFileInZip3(zip_archive* file, const char* filename, const zip_entry_info* zipfi,
                         const void* extrafield_local, std::uint32_t size_extrafield_local,
                         const void* extrafield_global, std::uint32_t size_extrafield_global, const char* comment,
                         int method, int level, int raw, int windowBits, int memLevel, int strategy,
                         const char* password, std::uint32_t crcForCrypting) {
    return zipOpenNewFileInZip4(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global,
                                size_extrafield_global, comment, method, level, raw, windowBits, memLevel, strategy,
                                password, crcForCrypting, 0);
}

// Fills in raw deflate with the largest window, zlib's usual memory level of 8 and no password.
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

// The count is cleared before the write, so bytes of a failed flush are dropped and cannot be sent
// a second time. The caller must follow with reset_output if it will produce more output.
int zip_internal::zipFlushWriteBuffer(zip_archive* file) {
    zip_current_entry& e = file->current_entry;
    const std::uint32_t count = e.buffered_bytes;
    e.buffered_bytes = 0;
    if (!ziplocal_fits(file, count)) {  // the archive would reach 4 GiB: the bytes are lost
        file->stream_failed = 1;
        return ZIP_RESULT_IO_ERROR;
    }
    return ziplocal_write_bytes(file, e.out_buffer, count);
}

// Consumes all of buf or returns an error. Success does not mean the bytes are in the stream: they
// may still sit in out_buffer or inside zlib until the entry is closed.
int zipWriteInFileInZip(zip_archive* file, const void* buf, std::uint32_t len) {
    if (file == nullptr || file->entry_open == 0 || (buf == nullptr && len != 0)) return ZIP_RESULT_BAD_PARAM;
    zip_current_entry& e = file->current_entry;
    z_stream& zs = e.deflate_stream;
    // Checked before any byte is taken, so the entry can go on after a refusal. From a total of
    // 0xFFFFFFF0, 15 more bytes reach exactly 0xFFFFFFFF and pass, 16 do not. Raw data is exempt
    // because its uncompressed size is given at close.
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
            // Done before the result is looked at, so the pointers agree with buffered_bytes,
            // which is 0 even after a failed flush.
            reset_output(e);
            if (flushed != ZIP_RESULT_OK) return ZIP_RESULT_IO_ERROR;
        }
        if (deflating(e)) {
            const uInt in_before = zs.avail_in;
            const uInt out_before = zs.avail_out;
            // zlib may take all the input and give no output yet. The loop therefore runs on
            // avail_in, and what zlib holds back comes out under Z_FINISH at close.
            const int err = deflate(&zs, Z_NO_FLUSH);
            e.buffered_bytes += out_before - zs.avail_out;
            e.uncompressed_total += in_before - zs.avail_in;
            e.compressed_total += out_before - zs.avail_out;
            if (err != Z_OK) return err;
        } else {
            // Takes what fits: with 100 bytes to go and 60 free, 60 are copied, the next round
            // flushes, and the other 40 follow.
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
            // Without compression both totals grow alike. In raw mode this one is the true
            // compressed size, while the uncompressed total gives way to the caller's figure at
            // close.
            e.compressed_total += count;
        }
    }
    return ZIP_RESULT_OK;
}

// Ends the open entry; `uncompressed_size` and `crc32_value` are used in
// raw mode only.
int zip_internal::ziplocal_end_entry(zip_archive* file, std::uint64_t uncompressed_size, std::uint32_t crc32_value) {
    // Result keeps the first failure and makes the later stream steps skip themselves, but control
    // still runs to the end, so compressor and header copy are released and the entry is closed in
    // every case.
    zip_current_entry& e = file->current_entry;
    z_stream& zs = e.deflate_stream;
    // Drops input left over from a failed write, since next_in may point at a buffer the caller
    // has already released.
    zs.avail_in = 0;
    // On a failed handle, or with a raw size the local header cannot hold,
    // the entry is only ended: nothing more goes to the stream.
    int result = file->stream_failed != 0 ? ZIP_RESULT_IO_ERROR : ZIP_RESULT_OK;
    if (result == ZIP_RESULT_OK && e.raw_mode != 0 && e.zip64 == 0 && uncompressed_size > kMaxField32) {
        result = ZIP_RESULT_BAD_PARAM;
    }

    if (deflating(e) && result == ZIP_RESULT_OK) {
        int err = Z_OK;
        // Under Z_FINISH, Z_OK means that output room ran out and another round is needed;
        // Z_STREAM_END means all is out. An entry with no data passes through here too, as even
        // empty deflate data needs its final block.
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

    // Sends the last, partly filled buffer, and for a short stored entry all of its data.
    if (e.buffered_bytes != 0 && result == ZIP_RESULT_OK) {
        if (zipFlushWriteBuffer(file) != ZIP_RESULT_OK) result = ZIP_RESULT_IO_ERROR;
    }

    const bool text = deflating(e) && zs.data_type == Z_TEXT;
    if (deflating(e) && e.deflate_ready == 1) {
        // zlib reports an error when a stream is ended before it finished, so after an earlier
        // failure this code must not replace the real cause.
        const int end = deflateEnd(&zs);
        if (end != Z_OK && result == ZIP_RESULT_OK) result = end;
        e.deflate_ready = 0;
    }
    // An error the stream recorded without a failing call keeps the entry out.
    if (result == ZIP_RESULT_OK && ziplocal_stream_reports_error(file)) result = ZIP_RESULT_IO_ERROR;

    std::uint32_t crc = e.running_crc;
    std::uint64_t size = e.uncompressed_total;
    if (e.raw_mode != 0) {
        crc = crc32_value;
        size = uncompressed_size;
    }
    const std::uint64_t compressed = e.compressed_total;
    // Without the reservation the local header has only its 4-byte fields.
    if (e.zip64 == 0 && result == ZIP_RESULT_OK) {
        // Deflate can enlarge data that does not compress, so the compressed size may pass the
        // limit although every write was within it. A size of exactly 0xFFFFFFFF is still
        // accepted.
        if (compressed > kMaxField32) result = ZIP_RESULT_IO_ERROR;
        else if (size > kMaxField32) result = ZIP_RESULT_BAD_PARAM;
    }

    unsigned char* h = e.central_header_copy;
    ziplocal_putValue_inmemory(h + kCentralCrcOffset, crc, 4);
    // Bit 0 of the internal attributes marks text; the value 1 replaces whatever the caller gave
    // at opening.
    if (text) ziplocal_putValue_inmemory(h + kCentralInternalAttrOffset, 1, 2);
    // Must run before the two was_max flags are updated below, because it reads what the previous
    // entries left in them.
    const zip64_fields fields = ziplocal_central_zip64_fields(file, size, compressed);
    const std::uint32_t header_size = ziplocal_finish_central_header(file, fields, size, compressed);
    if (header_size == 0 && result == ZIP_RESULT_OK) result = ZIP_RESULT_BAD_PARAM;

    bool appended = false;
    if (result == ZIP_RESULT_OK) {
        // The list takes its own copy of the bytes, which is why the header can be freed a few
        // lines down.
        result = central_dir_append(&file->central_dir_list, h, header_size);
        appended = result == ZIP_RESULT_OK;
    }
    // The flags describe the last extra that really entered the directory, so they change only
    // after a successful append, and only for a size that the extra carries.
    if (appended && fields.uncompressed) file->zip64_uncompressed_was_max = size == kMaxField32 ? 1 : 0;
    if (appended && fields.compressed) file->zip64_compressed_was_max = compressed == kMaxField32 ? 1 : 0;
    std::free(e.central_header_copy);
    e.central_header_copy = nullptr;

    // The central header is already in the list at this point. If the rewrite fails the caller
    // gets the error, yet the entry remains listed and is counted below.
    if (result == ZIP_RESULT_OK) result = rewrite_local_header(file, crc, size, compressed);

    if (appended) ++file->entry_count;
    file->entry_open = 0;
    return result;
}

// A wrong size for a stored raw entry is refused with the entry still open, so the caller can
// close again with the right one: after 100 bytes written, 99 is refused. For entries that are not
// raw, both values are ignored.
int zipCloseFileInZipRaw64(zip_archive* file, std::uint64_t uncompressed_size, std::uint32_t crc32_value) {
    if (file == nullptr || file->entry_open == 0) return ZIP_RESULT_BAD_PARAM;
    const zip_current_entry& e = file->current_entry;
    // A stored entry's size is the count of its bytes, which the writer has.
    if (e.raw_mode != 0 && e.compression_method == kMethodStored && uncompressed_size != e.compressed_total) {
        return ZIP_RESULT_BAD_PARAM;
    }
    return ziplocal_end_entry(file, uncompressed_size, crc32_value);
}

int zipCloseFileInZipRaw(zip_archive* file, std::uint32_t uncompressed_size, std::uint32_t crc32_value) {
    return zipCloseFileInZipRaw64(file, uncompressed_size, crc32_value);
}

int zipCloseFileInZip(zip_archive* file) {
    // A raw entry's size and CRC are the caller's to give: it stays open.
    if (file != nullptr && file->entry_open == 1 && file->current_entry.raw_mode != 0) return ZIP_RESULT_BAD_PARAM;
    // The zeros are not used, since the entry is not raw. A null handle or one with no open entry
    // also gets here and is refused by the called function.
    return zipCloseFileInZipRaw64(file, 0, 0);
}
