// The writer putting a file's data into its entry itself: the single
// thread's way for every file, and the writer's for whatever the workers
// did not make. Each is the block maker (tool/block_maker.h) run on the
// writer's thread with the entry as its target: the same reads, the same
// pieces, and each failure's message at the piece where one thread meets it.
#include "tool/entry_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

#include "tool/block_maker.h"
#include "tool/entry_plan.h"
#include "tool/entry_sink.h"

namespace {

void close_input(input_handle* input) {
    (void)CloseHandle(input->handle);
    input->handle = INVALID_HANDLE_VALUE;
}

// The writer's reads of an input, into `data` (kInputRead bytes): on a
// disk file or not, as the handle is.
block_reader reader_of(HANDLE input, unsigned char* data) {
    block_reader r;
    r.input = input;
    r.disk = GetFileType(input) == FILE_TYPE_DISK;
    r.data = data;
    return r;
}

int put_in_entry(void* context, const unsigned char* data, std::uint32_t n) {
    return entry_sink_write(static_cast<zip_archive*>(context), data, n, sink_step::data) < 0 ? 1 : 0;
}

}  // namespace

int add_whole_file(zip_archive* zf, input_handle* input, unsigned char* data) {
    block_target target;
    target.put = put_in_entry;
    target.context = zf;
    target.writer = true;
    block_reader r = reader_of(input->handle, data);
    block_progress progress;
    progress.begun = true;
    // One block, the whole file: the archive writer deflates or stores it,
    // and sums it.
    block_plan plan;
    plan.summed = false;
    int err = make_block(plan, &r, nullptr, &progress, &target);
    close_input(input);

    if (err != kBlockMade) return ZIP_RESULT_IO_ERROR;  // the entry stays unfinished; the archive is deleted
    return entry_sink_close(zf);
}

namespace {

// A split entry being added (KESTRUP_SPLIT): the tool compresses the
// blocks and the writer stores them in raw mode. The entry is opened at the
// stream's first output, when the engine has made block 0's text guess for
// the internal attributes; until then nothing has reached the archive.
struct split_entry {
    zip_archive* zf = nullptr;
    const char* stored_name = nullptr;
    zip_entry_info* info = nullptr;
    const char* comment = nullptr;
    int level = 0;
    int zip64 = 0;
    const compressor* block = nullptr;         // for block 0's text guess
    const block_progress* progress = nullptr;  // ... once block 0 has ended
    bool opened = false;
    bool open_failed = false;
    // Taken up from the workers at a block's start: the end of the block
    // before, stored before this block's first data. Null otherwise.
    chunk_list* held = nullptr;
    block_target target;
};

// Block 0's text guess: the compressor's while it is still on block 0.
int split_text(const split_entry* e) {
    const block_progress* p = e->progress;
    const bool on_block_0 = p->index == 0 || (p->index == 1 && p->open_before);
    return on_block_0 ? compressor_text(e->block) : p->text;
}

// Opens the entry once, printing what add_file_in_zip prints when it opens
// one ("error in opening %s in zipfile" or "adding %s"). False when it failed.
bool open_split_entry(split_entry* e) {
    if (e->opened || e->open_failed) return e->opened;
    e->info->internal_attr = split_text(e) == 1 ? 1 : 0;
    const int opened = entry_sink_open(e->zf, e->info, e->comment, Z_DEFLATED, e->level, 1, e->zip64);
    if (opened != ZIP_RESULT_OK) {
        std::printf("error in opening %s in zipfile\n", e->stored_name);
        e->open_failed = true;
        return false;
    }
    std::printf("adding %s\n", e->stored_name);
    e->opened = true;
    return true;
}

// Where the block maker stands: the stream's end is the entry's close.
sink_step step_of(const split_entry* e) { return e->target.closing ? sink_step::close : sink_step::data; }

int split_output(void* context, const unsigned char* data, std::uint32_t n, compressor_phase /*phase*/) {
    auto* e = static_cast<split_entry*>(context);
    if (!open_split_entry(e)) return 1;
    return entry_sink_write(e->zf, data, n, step_of(e)) < 0 ? 1 : 0;
}

// The held end of the block before, one write a chunk, once.
int store_held_end(void* context) {
    auto* e = static_cast<split_entry*>(context);
    if (e->held == nullptr) return 0;
    for (chunk* c = e->held->first; c != nullptr; c = c->next) {
        if (entry_sink_write(e->zf, c->data, c->size, step_of(e)) < 0) return 1;
    }
    chunk_list_free(e->held);
    e->held = nullptr;
    return 0;
}

// The writer refuses the piece that takes an entry without ZIP64 to 4 GiB.
int split_check(void* context, std::uint64_t offset, std::uint32_t n) {
    return static_cast<split_entry*>(context)->zip64 == 0 && past_classic_limit(offset, n) ? 1 : 0;
}

bool split_before_message(void* context) { return open_split_entry(static_cast<split_entry*>(context)); }

// A split entry at `level`, written to `zf` as `stored_name`, its blocks
// made by `block` from `progress`.
void set_up_split_entry(split_entry* e, zip_archive* zf, const char* stored_name, int level, int zip64,
                        const compressor* block, const block_progress* progress) {
    e->zf = zf;
    e->stored_name = stored_name;
    e->level = level;
    e->zip64 = zip64;
    e->block = block;
    e->progress = progress;
    e->target.output = split_output;
    e->target.check = split_check;
    e->target.first = store_held_end;
    e->target.before_message = split_before_message;
    e->target.context = e;
    e->target.writer = true;
}

// The blocks from where `progress` stands to the file's end, `crc` and
// `total` summing the bytes before; the input's close; the entry's close.
int write_blocks(split_entry* e, input_handle* input, block_reader* r, compressor* block, const block_plan& plan,
                 block_progress* progress, std::uint32_t crc, std::uint64_t total) {
    int made = kBlockOpen;
    for (;;) {
        made = make_block(plan, r, block, progress, &e->target);
        std::uint32_t block_crc = progress->crc;
        std::uint64_t size = progress->taken;
        if (made == kBlockOpen) block_next(progress, &block_crc, &size);
        crc = static_cast<std::uint32_t>(crc32_combine(crc, block_crc, static_cast<z_off_t>(size)));
        total += size;
        if (made != kBlockOpen) break;
    }
    close_input(input);
    if (made != kBlockMade) return made;  // reported; the entry stays unfinished, the archive is deleted
    if (!open_split_entry(e)) return ZIP_RESULT_IO_ERROR;
    return entry_sink_close_raw(e->zf, total, crc);
}

// The window of a split file's blocks: the dictionary of the next (heap,
// kCompressorDictionary bytes; freed with the scope).
struct window_buffer {
    unsigned char* data = static_cast<unsigned char*>(std::malloc(kCompressorDictionary));
    window_buffer() = default;
    window_buffer(const window_buffer&) = delete;
    window_buffer& operator=(const window_buffer&) = delete;
    ~window_buffer() { std::free(data); }
};

}  // namespace

int add_split_file(zip_archive* zf, input_handle* input, unsigned char* data, const char* stored_name,
                   zip_entry_info* info, const char* comment, const compressor_engine* engine, int level,
                   std::uint64_t split, int zip64) {
    compressor block;
    block_progress progress;
    split_entry e;
    set_up_split_entry(&e, zf, stored_name, level, zip64, &block, &progress);
    e.info = info;
    e.comment = comment;
    const window_buffer window;
    if (window.data == nullptr || compressor_open(&block, engine) != Z_OK ||
        compressor_begin(&block, level, nullptr, 0) != Z_OK) {
        // As the writer's compressor failing to start.
        std::printf("error in opening %s in zipfile\n", stored_name);
        return ZIP_RESULT_IO_ERROR;
    }
    progress.begun = true;
    if (engine->takes_dictionary) progress.window = window.data;
    block_reader r = reader_of(input->handle, data);
    block_plan plan;
    plan.engine = engine;
    plan.level = level;
    plan.block_size = split;
    return write_blocks(&e, input, &r, &block, plan, &progress, 0, 0);
}

namespace {

int put_stored(void* context, const unsigned char* data, std::uint32_t n) {
    return entry_sink_write(static_cast<split_entry*>(context)->zf, data, n, sink_step::data) < 0 ? 1 : 0;
}

// A big stored file the workers read in blocks, one of which they could
// not: the writer stores on from the bytes stored before, as one block,
// summing what it stores, and closes the entry (raw) with the CRC and size
// of the whole.
int take_up_stored(zip_archive* zf, input_handle* input, block_reader* r, int zip64, parallel_resume* resume) {
    split_entry e;
    e.zf = zf;
    e.zip64 = zip64;
    e.target.put = put_stored;
    e.target.check = split_check;
    e.target.context = &e;
    e.target.writer = true;
    block_progress progress;
    progress.begun = true;
    progress.taken = resume->total_before;
    progress.crc = resume->crc_before;
    const int made = make_block(block_plan{}, r, nullptr, &progress, &e.target);
    close_input(input);
    if (made != kBlockMade) return ZIP_RESULT_IO_ERROR;  // the entry stays unfinished; the archive is deleted
    return entry_sink_close_raw(zf, progress.taken, progress.crc);
}

}  // namespace

int take_up_file(zip_archive* zf, unsigned char* data, const compressor_engine* engine, int level, std::uint64_t split,
                 int zip64, parallel_resume* resume) {
    input_handle input;
    input.handle = resume->input;  // as the workers opened it: never the name again
    resume->input = INVALID_HANDLE_VALUE;
    if (!input.open()) {
        entry_sink_read_failed();
        return ZIP_RESULT_IO_ERROR;
    }
    block_progress& progress = resume->progress;
    block_reader r;
    r.input = input.handle;
    r.data = data;
    r.position = kUnknownPosition;
    if (resume->read != nullptr) {
        // The bytes the worker read and did not take: the writer goes on
        // from them.
        std::memcpy(data, resume->read, resume->read_got);
        r.loaded = true;
        r.at = resume->read_at;
        r.got = resume->read_got;
    }
    if (level == 0) {
        r.disk = GetFileType(input.handle) == FILE_TYPE_DISK;
        return take_up_stored(zf, &input, &r, zip64, resume);
    }

    compressor block;
    split_entry e;
    set_up_split_entry(&e, zf, nullptr, level, zip64, &block, &progress);
    e.opened = true;  // as the workers' entry: the stored name is not asked again
    e.held = resume->held.first != nullptr ? &resume->held : nullptr;
    if (!engine->takes_dictionary) {
        // Kept by the worker for the comparison alone.
        std::free(progress.window);
        progress.window = nullptr;
    }
    const std::uint64_t at = progress.index * split + progress.taken;
    bool ready = true;
    if (resume->taken.state != nullptr) {
        compressor_move(&block, &resume->taken);
    } else {
        // The block afresh, after the end of the one before.
        const bool dictionary = progress.index > 0 && progress.window != nullptr;
        ready = compressor_open(&block, engine) == Z_OK &&
                compressor_begin(&block, level, dictionary ? progress.window : nullptr,
                                 dictionary ? progress.window_length : 0) == Z_OK;
        progress.begun = ready;
    }
    if (ready && !r.loaded) {
        ready = seek_input(input.handle, at - at % kInputRead);
        r.position = at - at % kInputRead;
    }
    if (!ready) {
        entry_sink_failed(sink_step::data);
        return ZIP_RESULT_IO_ERROR;
    }
    r.disk = GetFileType(input.handle) == FILE_TYPE_DISK;
    block_plan plan;
    plan.engine = engine;
    plan.level = level;
    plan.block_size = split;
    return write_blocks(&e, &input, &r, &block, plan, &progress, resume->crc_before, resume->total_before);
}
