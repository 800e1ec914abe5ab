// The writer putting a file's data into its entry itself: the single
// thread's way for every file, and the writer's for whatever the workers
// did not make. The file is read on the input grid and handed over in
// pieces of ZIP_WRITE_BUFFER_SIZE bytes; a failed read, write or close gets
// the message add_file_in_zip prints for it, at the piece where a single
// thread meets it.
#include "tool/entry_writer.h"

#include <cstdio>
#include <cstring>

#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

#include "tool/entry_plan.h"
#include "tool/entry_sink.h"
#include "tool/output_file.h"
#include "tool/split_deflate.h"

namespace {

// Where copy_input hands the pieces of a file.
struct piece_target {
    // Takes `n` bytes: 0, kPieceFailed (copy_input reports the failed
    // write), or kPieceReported (reported already; the copy stops).
    int (*put)(void* context, const unsigned char* data, std::uint32_t n);
    // Asked before a failed read is reported; null, or false when the copy
    // must stop without that report.
    bool (*before_read_error)(void* context);
    void* context;
};
constexpr int kPieceFailed = -1;
constexpr int kPieceReported = -2;

// Reads the open input in large pieces, handed over in pieces of 16384
// bytes. A read that fails counts as failing in the piece where it
// stopped: the whole pieces before it go to the target first, then the
// failure is reported, then the bytes of that piece go in, as a read of
// 16384 bytes at a time would have it. The first `skip` bytes of the first
// read were handed over before (a split file the writer takes up part-way):
// only the rest of the pieces goes in. Returns ZIP_RESULT_OK at the end of the
// file, ZIP_RESULT_IO_ERROR after a failure (reported) or a signal.
int copy_input(HANDLE input, unsigned char* data, const char* file_name, const piece_target& target,
               std::uint32_t skip = 0) {
    // Hands the part of [at, at + n) from `skip` on; 0 when nothing is left.
    auto put_part = [&](std::uint32_t at, std::uint32_t n) {
        if (at + n <= skip) return 0;
        const std::uint32_t from = at < skip ? skip : at;
        return target.put(target.context, data + from, at + n - from);
    };
    const bool disk = GetFileType(input) == FILE_TYPE_DISK;
    int err = ZIP_RESULT_OK;
    bool more = true;
    while (err == ZIP_RESULT_OK && more) {
        std::uint32_t got = 0;
        const bool read_ok = read_input(input, disk, data, kInputRead, &got);
        // A signal ends the run here; a read it cut short is no read error.
        if (output_file_interrupted()) return ZIP_RESULT_IO_ERROR;
        more = read_ok && got == kInputRead;
        std::uint32_t at = 0;
        while (err == ZIP_RESULT_OK && at < got) {
            const std::uint32_t n = got - at < ZIP_WRITE_BUFFER_SIZE ? got - at : ZIP_WRITE_BUFFER_SIZE;
            if (n < ZIP_WRITE_BUFFER_SIZE && !read_ok) break;  // the failing piece: reported first
            const int put = put_part(at, n);
            if (put == kPieceFailed) std::printf("error in writing %s in the zipfile\n", file_name);
            if (put != 0) err = ZIP_RESULT_IO_ERROR;
            at += n;
        }
        skip = 0;
        if (err == ZIP_RESULT_OK && !read_ok) {
            if (target.before_read_error != nullptr && !target.before_read_error(target.context)) {
                return ZIP_RESULT_IO_ERROR;
            }
            std::printf("error in reading %s\n", file_name);
            err = ZIP_RESULT_IO_ERROR;
            if (at < got && put_part(at, got - at) == kPieceFailed) {
                std::printf("error in writing %s in the zipfile\n", file_name);
            }
        }
    }
    return err;
}

int put_in_entry(void* context, const unsigned char* data, std::uint32_t n) {
    return entry_sink_write(static_cast<zip_archive*>(context), data, n) < 0 ? kPieceFailed : 0;
}

}  // namespace

int add_whole_file(zip_archive* zf, input_handle* input, unsigned char* data, const char* file_name,
                   const char* stored_name) {
    int err = copy_input(input->handle, data, file_name, piece_target{put_in_entry, nullptr, zf});
    (void)CloseHandle(input->handle);
    input->handle = INVALID_HANDLE_VALUE;

    if (err < 0) return ZIP_RESULT_IO_ERROR;  // the entry stays unfinished; the archive is deleted
    err = entry_sink_close(zf);
    if (err != ZIP_RESULT_OK) std::printf("error in closing %s in the zipfile\n", stored_name);
    return err;
}

namespace {

// A split entry being added (KESTRUP_SPLIT): the tool deflates the blocks
// and the writer stores them in raw mode. The entry is opened at the
// stream's first output, when zlib has made block 0's text guess for the
// internal attributes; until then nothing has reached the archive.
struct split_entry {
    zip_archive* zf = nullptr;
    const char* stored_name = nullptr;
    zip_entry_info* info = nullptr;
    const char* comment = nullptr;
    int level = 0;
    int zip64 = 0;
    split_stream stream;
    bool opened = false;
    bool open_failed = false;
    bool write_failed = false;
    std::uint64_t total = 0;
    std::uint32_t crc = 0;
    // Taken up from the workers at a block's start: the end of the block
    // before, stored before this block's first data. Null otherwise.
    chunk_list* held = nullptr;
};

// The held end of the block before, one write a chunk, once. False when a
// write failed.
bool store_held_end(split_entry* e) {
    if (e->held == nullptr) return true;
    for (chunk* c = e->held->first; c != nullptr; c = c->next) {
        if (entry_sink_write(e->zf, c->data, c->size) < 0) {
            e->write_failed = true;
            return false;
        }
    }
    chunk_list_free(e->held);
    e->held = nullptr;
    return true;
}

// Opens the entry once, printing what add_file_in_zip prints when it opens
// one ("error in opening %s in zipfile" or "adding %s"). False when it failed.
bool open_split_entry(split_entry* e) {
    if (e->opened || e->open_failed) return e->opened;
    e->info->internal_attr = split_stream_text(&e->stream) == 1 ? 1 : 0;
    const int opened = entry_sink_open(e->zf, e->stored_name, e->info, e->comment, Z_DEFLATED, e->level, 1, e->zip64);
    if (opened != ZIP_RESULT_OK) {
        std::printf("error in opening %s in zipfile\n", e->stored_name);
        e->open_failed = true;
        return false;
    }
    std::printf("adding %s\n", e->stored_name);
    e->opened = true;
    return true;
}

int split_output(void* context, const unsigned char* data, std::uint32_t n, compressor_phase /*phase*/) {
    auto* e = static_cast<split_entry*>(context);
    if (!open_split_entry(e)) return 1;
    if (entry_sink_write(e->zf, data, n) < 0) {
        e->write_failed = true;
        return 1;
    }
    return 0;
}

int put_in_split(void* context, const unsigned char* data, std::uint32_t n) {
    auto* e = static_cast<split_entry*>(context);
    if (e->zip64 == 0 && past_classic_limit(e->total, n)) return open_split_entry(e) ? kPieceFailed : kPieceReported;
    if (!store_held_end(e)) return kPieceFailed;
    e->crc = e->stream.engine->crc(e->crc, data, n);
    e->total += n;
    if (split_stream_write(&e->stream, data, n, split_output, e) == Z_OK) return 0;
    return e->open_failed ? kPieceReported : kPieceFailed;
}

bool split_before_read_error(void* context) { return open_split_entry(static_cast<split_entry*>(context)); }

int copy_split_file(split_entry* e, input_handle* input, unsigned char* data, const char* file_name,
                    std::uint32_t skip);

// A split entry at `level`, written to `zf` as `stored_name`.
void set_up_split_entry(split_entry* e, zip_archive* zf, const char* stored_name, int level, int zip64) {
    e->zf = zf;
    e->stored_name = stored_name;
    e->level = level;
    e->zip64 = zip64;
}

}  // namespace

int add_split_file(zip_archive* zf, input_handle* input, unsigned char* data, const char* file_name,
                   const char* stored_name, zip_entry_info* info, const char* comment, const compressor_engine* engine,
                   int level, std::uint64_t split, int zip64) {
    split_entry e;
    set_up_split_entry(&e, zf, stored_name, level, zip64);
    e.info = info;
    e.comment = comment;
    if (split_stream_begin(&e.stream, engine, level, split) != Z_OK) {
        // As the writer's compressor failing to start.
        std::printf("error in opening %s in zipfile\n", stored_name);
        return ZIP_RESULT_IO_ERROR;
    }
    return copy_split_file(&e, input, data, file_name, 0);
}

namespace {

// The rest of a split entry, from its input's position on: the copy, the
// last block's finish and the entry's close. `skip`: bytes of the first
// read already handed over.
int copy_split_file(split_entry* e, input_handle* input, unsigned char* data, const char* file_name,
                    std::uint32_t skip) {
    int err = copy_input(input->handle, data, file_name, piece_target{put_in_split, split_before_read_error, e}, skip);
    (void)CloseHandle(input->handle);
    input->handle = INVALID_HANDLE_VALUE;
    if (err < 0) return ZIP_RESULT_IO_ERROR;  // the entry stays unfinished; the archive is deleted

    // A file that ended where the block taken up began: the block before
    // was ended as one that others follow, and this empty one ends the
    // stream.
    if (!store_held_end(e)) {
        std::printf("error in closing %s in the zipfile\n", e->stored_name);
        return ZIP_RESULT_IO_ERROR;
    }
    err = split_stream_finish(&e->stream, split_output, e);
    if (err == Z_OK && !open_split_entry(e)) return ZIP_RESULT_IO_ERROR;
    if (e->open_failed) return ZIP_RESULT_IO_ERROR;
    if (err == Z_OK) err = entry_sink_close_raw(e->zf, e->total, e->crc);
    else if (e->write_failed) err = ZIP_RESULT_IO_ERROR;
    if (err != ZIP_RESULT_OK) std::printf("error in closing %s in the zipfile\n", e->stored_name);
    return err;
}

}  // namespace

int resume_split_file(zip_archive* zf, unsigned char* data, const char* file_name, const char* stored_name,
                      const compressor_engine* engine, int level, std::uint64_t split, int zip64,
                      parallel_resume* resume) {
    split_entry e;
    set_up_split_entry(&e, zf, stored_name, level, zip64);
    e.opened = true;
    e.total = resume->total;
    e.crc = resume->crc;
    e.held = resume->held.first != nullptr ? &resume->held : nullptr;
    const std::uint64_t at = resume->block * split + resume->fed;
    input_handle input;
    input.handle = resume->input;  // as the workers opened it: never the name again
    resume->input = INVALID_HANDLE_VALUE;
    if (!input.open()) {
        std::printf("error in reading %s\n", file_name);
        return ZIP_RESULT_IO_ERROR;
    }
    if (split_stream_adopt(&e.stream, engine, level, split, resume->block, resume->fed, &resume->taken, resume->window,
                           resume->window_length) != Z_OK ||
        !seek_input(input.handle, at - at % kInputRead)) {
        std::printf("error in writing %s in the zipfile\n", file_name);
        return ZIP_RESULT_IO_ERROR;
    }
    return copy_split_file(&e, &input, data, file_name, static_cast<std::uint32_t>(at % kInputRead));
}

namespace {

// A big stored file the workers read in blocks, one of which they could
// not: the writer reads on from that block's start (on the grid of its own
// reads) as a single thread would, summing what it stores, and closes the
// entry (raw) with the CRC and size of the whole.
struct stored_entry {
    zip_archive* zf = nullptr;
    const char* stored_name = nullptr;
    int zip64 = 0;
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
};

int put_in_stored(void* context, const unsigned char* data, std::uint32_t n) {
    auto* e = static_cast<stored_entry*>(context);
    if (e->zip64 == 0 && past_classic_limit(e->total, n)) return kPieceFailed;
    if (entry_sink_write(e->zf, data, n) < 0) return kPieceFailed;
    e->crc = static_cast<std::uint32_t>(crc32(e->crc, data, n));
    e->total += n;
    return 0;
}

}  // namespace

int resume_stored_file(zip_archive* zf, unsigned char* data, const char* file_name, const char* stored_name, int zip64,
                       parallel_resume* resume) {
    stored_entry e;
    e.zf = zf;
    e.stored_name = stored_name;
    e.zip64 = zip64;
    e.crc = resume->crc;
    e.total = resume->total;
    input_handle input;
    input.handle = resume->input;  // as the workers opened it: never the name again
    resume->input = INVALID_HANDLE_VALUE;
    if (!input.open() || !seek_input(input.handle, resume->total)) {
        std::printf("error in reading %s\n", file_name);
        return ZIP_RESULT_IO_ERROR;
    }
    const int err = copy_input(input.handle, data, file_name, piece_target{put_in_stored, nullptr, &e});
    (void)CloseHandle(input.handle);
    input.handle = INVALID_HANDLE_VALUE;
    if (err < 0) return ZIP_RESULT_IO_ERROR;  // the entry stays unfinished; the archive is deleted
    const int result = entry_sink_close_raw(zf, e.total, e.crc);
    if (result != ZIP_RESULT_OK) std::printf("error in closing %s in the zipfile\n", stored_name);
    return result;
}
