// Archive writer: the central directory, kept in memory in blocks until
// zipClose writes it, and the end records after it (classic and ZIP64).
#include "zip/zip.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "zip/zip_local.h"

using namespace zip_internal;

namespace {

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

central_dir_block* zip_internal::allocate_new_datablock() {
    auto* block = static_cast<central_dir_block*>(std::malloc(sizeof(central_dir_block)));
    if (block == nullptr) return nullptr;
    block->next = nullptr;
    block->used = 0;
    block->space_left = kBlockDataSize;
    return block;
}

int zip_internal::central_dir_append_blocks(central_dir_list* list, const void* bytes, std::uint32_t len) {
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
        refused = ziplocal_end_entry(file, 0, 0);
    }
    std::size_t comment_length = global_comment != nullptr ? std::strlen(global_comment) : 0;
    if (comment_length > kMaxField16) {
        if (refused == ZIP_RESULT_OK) refused = ZIP_RESULT_BAD_PARAM;
        comment_length = 0;
    }

    // A failed handle writes no directory: the archive is incomplete, and says so.
    int result = ziplocal_stream_reports_error(file) ? ZIP_RESULT_IO_ERROR : ZIP_RESULT_OK;
    std::uint64_t dir_size = 0;
    for (const central_dir_block* b = file->central_dir_list.first; b != nullptr; b = b->next) dir_size += b->used;

    std::uint64_t dir_start = 0;
    if (result == ZIP_RESULT_OK && !ziplocal_tell_position(file, &dir_start)) result = ZIP_RESULT_IO_ERROR;
    const std::uint64_t dir_offset = dir_start - file->offset_base;
    // A count of 0xFFFF is what tells a reader to look for the ZIP64 record.
    const bool zip64 = file->entry_count >= kMaxField16 || dir_offset >= kMaxField32 || dir_size >= kMaxField32;
    const std::uint64_t zip64_records = zip64 ? kZip64EndRecordSize + kZip64LocatorSize : 0;
    if (result == ZIP_RESULT_OK && !ziplocal_fits(file, dir_size + zip64_records + kEndRecordSize + comment_length)) {
        result = ZIP_RESULT_BAD_PARAM;  // the archive would reach 4 GiB
    }

    if (result == ZIP_RESULT_OK) {
        for (const central_dir_block* b = file->central_dir_list.first; b != nullptr; b = b->next) {
            if (b->used == 0) continue;
            result = ziplocal_write_bytes(file, b->data, b->used);
            if (result != ZIP_RESULT_OK) break;
        }
    }
    release_blocks(&file->central_dir_list);

    if (zip64) {
        const std::uint64_t record_offset = dir_offset + dir_size;
        const zip_field zip64_records[] = {
            {kZip64EndRecordSignature, 4},
            {kZip64EndRecordSize - 12, 8},  // size of the rest
            {kVersionMadeBy, 2},
            {kVersionNeededZip64, 2},
            {0, 4},  // number of this disk
            {0, 4},  // disk where the directory starts
            {file->entry_count, 8},
            {file->entry_count, 8},
            {dir_size, 8},
            {dir_offset, 8},
            {kZip64LocatorSignature, 4},
            {0, 4},  // disk of the ZIP64 end record
            {record_offset, 8},
            {1, 4},  // total number of disks
        };
        if (result == ZIP_RESULT_OK) result = ziplocal_put_fields(file, zip64_records, std::size(zip64_records));
    }
    // Fields that overflow read 0xFFFF or 0xFFFFFFFF: the ZIP64 record holds them.
    const zip_field end_record[] = {
        {kEndRecordSignature, 4},
        {0, 2},  // number of this disk
        {0, 2},  // disk where the directory starts
        {file->entry_count, 2},
        {file->entry_count, 2},
        {ziplocal_saturated32(dir_size), 4},
        {ziplocal_saturated32(dir_offset), 4},
        {static_cast<std::uint32_t>(comment_length), 2},
    };
    if (result == ZIP_RESULT_OK) result = ziplocal_put_fields(file, end_record, std::size(end_record));
    if (result == ZIP_RESULT_OK && comment_length != 0) {
        result = ziplocal_write_bytes(file, global_comment, static_cast<std::uint32_t>(comment_length));
    }

    if (file->file_ops.close(file->file_ops.context, file->archive_stream) != 0 && result == ZIP_RESULT_OK) {
        result = ZIP_RESULT_IO_ERROR;
    }
    std::free(file);
    // A stream that failed is the graver news: the file is not whole.
    return result != ZIP_RESULT_OK ? result : refused;
}
