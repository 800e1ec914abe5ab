// The block maker: one block of an entry's data, read on the single
// thread's grid, cut, summed, fed and ended, with the failure decided at
// the piece where one thread meets it.
#include "tool/block_maker.h"

#include <cstring>

#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

#include "tool/entry_sink.h"
#include "tool/output_file.h"

namespace {

constexpr int kGoOn = 0;

bool writer_of(const block_target* t) { return t->writer; }

// Output the target refused: a worker's block is refused; the writer's
// target has said why (its sink, or the entry's failed open).
int refused(const block_target* t) { return writer_of(t) ? ZIP_RESULT_IO_ERROR : kBlockRefused; }

// A failure at the entry's data or, at the stream's end, at its close that
// is not a refused write (the 4 GiB refusal, the compressor's own), said
// by the sink as a refused write there would be; `ask`: the target first
// opens the entry it says it for. A worker's: the block is refused.
int failed_here(block_target* t, bool ask) {
    if (!writer_of(t)) return kBlockRefused;
    if (ask && t->before_message != nullptr && !t->before_message(t->context)) return ZIP_RESULT_IO_ERROR;
    entry_sink_failed(t->closing ? sink_step::close : sink_step::data);
    return ZIP_RESULT_IO_ERROR;
}

// The compressor's result `err` (not Z_OK): its output refused, or its own
// failure, which at the stream's end is the result the writer returns.
int failed_compressor(block_target* t, int err) {
    if (err == kCompressorSinkFailed) return refused(t);
    if (!writer_of(t)) return err;
    const int result = failed_here(t, false);
    return t->closing ? err : result;
}

// Reads the grid's read at `at` into the reader. The writer stops at a
// signal (no message); a read it cut short is no read error.
int load(block_reader* r, std::uint64_t at, const block_target* t) {
    r->loaded = true;
    r->at = at;
    r->got = 0;
    r->failure_said = false;
    r->failed = r->position != at && !seek_input(r->input, at);
    if (!r->failed) {
        r->failed = !read_input(r->input, r->disk, block_read_place(r, at), kInputRead, &r->got);
        r->position = r->failed ? kUnknownPosition : at + r->got;
    } else {
        r->position = kUnknownPosition;
    }
    if (writer_of(t) && output_file_interrupted()) return ZIP_RESULT_IO_ERROR;
    return kGoOn;
}

void account(const block_plan& plan, block_progress* p, const unsigned char* data, std::uint32_t n) {
    // The engine's own sum where it has one: the same value, faster.
    if (plan.summed) {
        p->crc = plan.engine != nullptr ? plan.engine->crc(p->crc, data, n)
                                        : static_cast<std::uint32_t>(crc32(p->crc, data, n));
    }
    if (p->window != nullptr) block_window_keep(p->window, &p->window_length, data, n);
    p->taken += n;
}

// Begins the block the progress is on, after the one before it.
int begin_after(const block_plan& plan, compressor* c, block_progress* p) {
    const bool dictionary = p->window != nullptr && plan.engine->takes_dictionary;
    const int err =
        compressor_begin(c, plan.level, dictionary ? p->window : nullptr, dictionary ? p->window_length : 0);
    if (err == Z_OK) {
        p->begun = true;
        p->open_before = false;
    }
    return err;
}

// Ends the block the compressor is on (`last`: the stream's end); block 0's
// end gives the entry's text guess.
int end_block(compressor* c, bool last, std::uint64_t index, block_progress* p, block_target* t) {
    const int err = compressor_end(c, last, t->output, t->context);
    if (index == 0) p->text = compressor_text(c);
    return err;
}

// Before the block's first byte: the held end of the block before goes
// first (false: the target refused it).
bool held_end_first(const block_progress* p, block_target* t) {
    return p->taken != 0 || t->first == nullptr || t->first(t->context) == 0;
}

// One piece, [at, at + n) of the file, `rest` bytes of its grid piece left
// in the read: checked, then the held end or the open block before, then
// fed (or handed on) and summed.
int take(const block_plan& plan, const block_reader* r, compressor* c, block_progress* p, block_target* t,
         std::uint64_t at, std::uint32_t rest, std::uint32_t n) {
    const unsigned char* data = block_read_place(r, r->at) + (at - r->at);
    if (t->check != nullptr && t->check(t->context, at, rest) != 0) return failed_here(t, true);
    if (!held_end_first(p, t)) return refused(t);
    if (c == nullptr) {
        if (t->put(t->context, data, n) != 0) return refused(t);
        account(plan, p, data, n);
        return kGoOn;
    }
    if (p->open_before) {
        // More data: the full block before was not the last.
        int err = end_block(c, false, p->index - 1, p, t);
        if (err == Z_OK) err = begin_after(plan, c, p);
        if (err != Z_OK) return failed_compressor(t, err);
    }
    const int err = compressor_feed(c, data, n, t->output, t->context);
    // A sink that refused leaves the rest of the piece untaken.
    const std::uint32_t took = err == Z_OK ? n : err == kCompressorSinkFailed ? n - compressor_unfed(c) : 0;
    account(plan, p, data, took);
    return err == Z_OK ? kGoOn : failed_compressor(t, err);
}

// Whether the file goes on past `end` (1), ends there (0), or the read
// that would tell failed (-1): the single thread's next read tells.
int goes_on_past(block_reader* r, std::uint64_t end, const block_target* t) {
    const std::uint64_t at = end - end % kInputRead;
    if (!(r->loaded && r->at == at)) (void)load(r, at, t);
    if (end < r->at + r->got) return 1;
    return r->failed ? -1 : 0;
}

// A planned block with all its bytes: ended as the plan says where the file
// agrees.
int planned_end(const block_plan& plan, block_reader* r, compressor* c, block_progress* p, block_target* t,
                std::uint64_t end) {
    const bool last = end == plan.file_size;
    // Stored data have no end to make: only the last block asks.
    if (c == nullptr && !last) return kBlockMade;
    const int more = goes_on_past(r, end, t);
    if (more < 0) return kBlockReadFailed;
    if ((more == 1) == last) return kBlockNotAsOpened;
    if (c == nullptr) return kBlockMade;
    const int err = end_block(c, last, p->index, p, t);
    return err == Z_OK ? kBlockMade : failed_compressor(t, err);
}

// A followed block whose file has ended: the stream's end, which one
// thread makes as the entry's close.
int stream_end(compressor* c, block_progress* p, block_target* t) {
    if (c == nullptr) return kBlockMade;
    t->closing = true;
    int err = Z_OK;
    if (p->open_before) {
        // The block before, whole, was the last.
        err = end_block(c, true, p->index - 1, p, t);
        p->open_before = false;
    } else {
        // A block taken up at its start where the file ended.
        if (!held_end_first(p, t)) return refused(t);
        err = end_block(c, true, p->index, p, t);
    }
    return err == Z_OK ? kBlockMade : failed_compressor(t, err);
}

}  // namespace

unsigned char* block_read_place(const block_reader* r, std::uint64_t at) {
    const bool in_span = r->span != nullptr && at >= r->span_at && at - r->span_at < r->span_size;
    return in_span ? r->span + (at - r->span_at) : r->data;
}

void block_window_keep(unsigned char* window, std::uint32_t* length, const unsigned char* data, std::uint32_t n) {
    if (n >= kCompressorDictionary) {
        std::memcpy(window, data + n - kCompressorDictionary, kCompressorDictionary);
        *length = kCompressorDictionary;
        return;
    }
    const std::uint32_t keep = *length + n > kCompressorDictionary ? kCompressorDictionary - n : *length;
    std::memmove(window, window + *length - keep, keep);
    std::memcpy(window + keep, data, n);
    *length = keep + n;
}

void block_next(block_progress* p, std::uint32_t* crc, std::uint64_t* size) {
    *crc = p->crc;
    *size = p->taken;
    ++p->index;
    p->taken = 0;
    p->crc = 0;
    p->begun = false;
    p->open_before = true;
}

int make_block(const block_plan& plan, block_reader* r, compressor* c, block_progress* p, block_target* t) {
    const bool writer = writer_of(t);
    const std::uint64_t start = p->index * plan.block_size;
    std::uint64_t end = plan.block_size == 0 ? ~std::uint64_t{0} : start + plan.block_size;
    if (plan.planned && end > plan.file_size) end = plan.file_size;
    for (;;) {
        const std::uint64_t at = start + p->taken;
        if (at == end) return plan.planned ? planned_end(plan, r, c, p, t, end) : kBlockOpen;
        const std::uint64_t read_at = at - at % kInputRead;
        if (!(r->loaded && r->at == read_at) && load(r, read_at, t) != kGoOn) return ZIP_RESULT_IO_ERROR;
        // A worker leaves a failed read whole to the writer, which meets
        // the failure where one thread does.
        if (r->failed && !writer && t->read_failed == nullptr) return kBlockReadFailed;
        const std::uint64_t have = r->at + r->got;
        // The whole pieces of a failed read go in first, then its failure
        // is reported, then the bytes of the piece it failed in.
        const std::uint64_t whole = r->at + std::uint64_t{r->got / kBlockPiece} * kBlockPiece;
        if (r->failed && at >= whole && !r->failure_said) {
            if (!writer) {
                t->read_failed(t->context, at);
            } else {
                if (t->before_message != nullptr && !t->before_message(t->context)) return ZIP_RESULT_IO_ERROR;
                entry_sink_read_failed();
            }
            r->failure_said = true;
        }
        if (at >= have) {
            if (r->failed) return writer ? ZIP_RESULT_IO_ERROR : kBlockReadFailed;
            return plan.planned ? kBlockNotAsOpened : stream_end(c, p, t);
        }
        const std::uint64_t grid_end = (at / kBlockPiece + 1) * kBlockPiece;
        const std::uint64_t piece_end = grid_end < have ? grid_end : have;
        const std::uint64_t cut = piece_end < end ? piece_end : end;
        const int err = take(plan, r, c, p, t, at, static_cast<std::uint32_t>(piece_end - at),
                             static_cast<std::uint32_t>(cut - at));
        if (err != kGoOn) return err;
    }
}
