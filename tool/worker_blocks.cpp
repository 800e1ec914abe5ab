// A worker's block of a file read in blocks: a split file's block,
// deflated from the single thread's reads with the 32 KiB before it as its
// dictionary, or a big stored file's block, read whole and summed; and how
// the worker leaves it, done or for the writer to take up.
#include <cstdlib>
#include <cstring>
#include <new>

#include "tool/input_read.h"
#include "tool/split_deflate.h"
#include "tool/worker.h"

int worker::part_sink(void* context, const unsigned char* data, std::uint32_t n, compressor_phase phase) {
    auto* o = static_cast<part_output*>(context);
    parallel_pool& p = o->self->pool_;
    chunk* c = new_chunk(n);
    if (c == nullptr) return 1;
    std::memcpy(c->data, data, n);
    c->size = n;
    c->when = phase == compressor_phase::feed ? flush_point::write : flush_point::close;
    const std::size_t cost = cost_of(c);
    std::unique_lock<std::mutex> hold(p.lock);
    p.workers_wait.wait(hold, [&] { return p.cancelled || o->j->abandoned || may_hold_part(p, *o->j, o->k, cost); });
    if (p.cancelled || o->j->abandoned) {
        std::free(c);
        return 1;
    }
    split_part& part = o->j->parts[o->k];
    if (part.last != nullptr) part.last->next = c;
    else part.first = c;
    part.last = c;
    ++part.chunks;
    p.used += cost;
    o->j->held += cost;
    if (o->k == 0 && !o->j->text_known && compressor_text(&o->self->part_block_) >= 0) {
        o->j->text = compressor_text(&o->self->part_block_);
        o->j->text_known = true;
    }
    p.writer_waits.notify_all();
    return 0;
}

namespace {

// Under the lock, every block done: each began with the bytes the one
// before ended with (a file of one block, too).
bool blocks_agree(const job& j) {
    for (std::uint64_t k = 1; k < j.part_count; ++k) {
        if (j.parts[k].match != block_match::same) return false;
    }
    return true;
}

}  // namespace

worker::block_range worker::range_of(job* j, std::uint64_t k) {
    std::lock_guard<std::mutex> hold(pool_.lock);
    const std::uint64_t start = k * j->block_size;
    return {start, k + 1 == j->part_count ? j->file_size : start + j->block_size, j->part_count, j->file_size};
}

void worker::compress_part(job* j, std::uint64_t k, HANDLE input) {
    const block_range range = range_of(j, k);
    const std::uint64_t start = range.start;
    const std::uint64_t end = range.end;
    const std::uint64_t count = range.count;
    HANDLE h = input;
    if (h == INVALID_HANDLE_VALUE) h = reopen_input(j->input);
    bool ok = h != INVALID_HANDLE_VALUE && h != nullptr;
    const bool disk = ok && GetFileType(h) == FILE_TYPE_DISK;
    ok = ok && disk;
    // The buffers the writer compares and takes the block up from.
    unsigned char* dictionary = nullptr;
    unsigned char* tail = ok ? static_cast<unsigned char*>(std::malloc(kSplitDictionary)) : nullptr;
    ok = tail != nullptr;
    if (ok && k > 0) {
        dictionary = static_cast<unsigned char*>(std::malloc(kSplitDictionary));
        ok = dictionary != nullptr && read_input_at(h, start - kSplitDictionary, dictionary, kSplitDictionary);
    }
    // An engine that takes no dictionary begins every block afresh; the
    // bytes before the block are still read, for the comparison.
    const bool dictionary_taken = k > 0 && pool_.engine->takes_dictionary;
    ok = ok && compressor_open(&part_block_, pool_.engine) == Z_OK &&
         compressor_begin(&part_block_, j->level, dictionary_taken ? dictionary : nullptr,
                          dictionary_taken ? kSplitDictionary : 0) == Z_OK;
    if (ok && dictionary != nullptr) {
        // The compressor has its copy: the block's goes to be compared with
        // the tail of the block before (and freed there, on any thread).
        std::lock_guard<std::mutex> hold(pool_.lock);
        j->parts[k].dictionary = dictionary;
        dictionary = nullptr;
        compare_ends(j, k);
    }
    bool begun = ok;  // false again if the compressor itself fails: nothing to go on from
    part_output out{this, j, k};
    std::uint32_t crc = 0;
    std::uint64_t taken = 0;
    std::uint32_t tail_length = 0;
    // The single thread's reads that hold the block, each whole (a block
    // may start or end inside one): a read that fails there fails here,
    // wherever its bad byte lies, and the writer then meets it itself.
    std::uint64_t step = start - start % kInputRead;
    if (ok && step != start) ok = seek_input(h, step);
    for (bool first = true; ok && step < end; first = false, step += kInputRead) {
        const std::uint64_t step_end = step + kInputRead < range.size ? step + kInputRead : range.size;
        const auto want = static_cast<std::uint32_t>(step_end - step);
        std::uint32_t got = 0;
        ok = read_input(h, disk, read_buffer_, want, &got) && got == want;
        if (ok && first && k > 0) {
            // Where a single thread ends the block before: the writer
            // waits for this before it stores that block's end.
            std::lock_guard<std::mutex> hold(pool_.lock);
            j->parts[k].fed = true;
            pool_.writer_waits.notify_all();
        }
        // Its own bytes, in the pieces of the file's 16384-byte grid.
        const std::uint64_t to = step_end < end ? step_end : end;
        for (std::uint64_t at = step > start ? step : start; ok && at < to;) {
            const std::uint64_t piece_end = (at / kPiece + 1) * kPiece;
            const auto n = static_cast<std::uint32_t>((piece_end < to ? piece_end : to) - at);
            const unsigned char* piece = read_buffer_ + (at - step);
            const int err = compressor_feed(&part_block_, piece, n, part_sink, &out);
            // A sink without memory leaves the rest of the piece untaken.
            const std::uint32_t took = err == Z_OK                    ? n
                                       : err == kCompressorSinkFailed ? n - compressor_unfed(&part_block_)
                                                                      : 0;
            crc = pool_.engine->crc(crc, piece, took);
            split_window_keep(tail, &tail_length, piece, took);
            taken += took;
            ok = err == Z_OK;
            begun = begun && (ok || err == kCompressorSinkFailed);
            at += n;
        }
    }
    if (ok && k + 1 == count) {
        // The last block ends where the file does: one that grew is the writer's.
        ok = input_at_end(h, disk);
    }
    if (ok) {
        const int err = compressor_end(&part_block_, k + 1 == count, part_sink, &out);
        ok = err == Z_OK;
        begun = begun && (ok || err == kCompressorSinkFailed);
    }
    if (h != input && h != INVALID_HANDLE_VALUE && h != nullptr) (void)CloseHandle(h);
    std::free(dictionary);
    const int text = k == 0 && compressor_text(&part_block_) == 1 ? 1 : 0;  // block 0's alone is the entry's
    part_end e{ok, begun, crc, taken, text, nullptr, tail, tail_length};
    end_part(j, k, e);
}

void worker::keep_tail(split_part* part, const part_end& e) {
    part->tail = e.tail;
    part->tail_length = e.tail_length;
}

void worker::end_part(job* j, std::uint64_t k, const part_end& e) {
    chunk* spare = nullptr;
    HANDLE done_with = INVALID_HANDLE_VALUE;
    compressor* handed = nullptr;
    if (!e.ok && e.begun && e.tail != nullptr) {
        handed = new (std::nothrow) compressor;
        if (handed != nullptr) compressor_move(handed, &part_block_);
    }
    unsigned char* unused_tail = e.tail;
    {
        std::lock_guard<std::mutex> hold(pool_.lock);
        --j->workers_on;
        split_part& part = j->parts[k];
        if (e.ok && !j->abandoned) {
            --j->parts_left;
            if (e.stored != nullptr) {
                part.first = part.last = e.stored;
                part.chunks = 1;
            }
            part.state = part_state::done;
            part.crc = e.crc;
            part.size = e.size;
            if (k + 1 < j->part_count && e.tail != nullptr) {
                keep_tail(&part, e);
                unused_tail = nullptr;
            }
            if (k > 0) compare_ends(j, k);
            if (k + 1 < j->part_count) compare_ends(j, k + 1);
            if (k == 0 && !j->text_known) {
                j->text = e.text;
                j->text_known = true;
            }
            if (j->parts_left == 0 && (j->stored || blocks_agree(*j))) {
                // No block is left to read, nor one for the writer to
                // take up. (A deflated file's stays open while a block
                // may yet turn out to have begun with other bytes than
                // the block before ended with: the writer would take it
                // up from this input. Closed here, a file of one block
                // holds no descriptor while it waits for the writer:
                // with many small files ahead the workers would run out.)
                done_with = j->input;
                j->input = INVALID_HANDLE_VALUE;
            }
        } else {
            part.state = part_state::failed;
            if (e.stored != nullptr) {
                pool_.used -= cost_of(e.stored);
                j->held -= cost_of(e.stored);
                spare = spare_or_free(pool_, e.stored);
            }
            if (k == 0 && !j->claimed) {
                // Not begun by the writer: it adds the whole file itself.
                // (Blocks still being read give their cost back as they end.)
                drop_part_chunks(pool_, j, k);
                abandon_parts(pool_, j);
                j->end = job_end::by_writer;
            } else if (handed != nullptr && !j->abandoned) {
                part.taken = handed;
                handed = nullptr;
                part.crc = e.crc;
                part.size = e.size;
                keep_tail(&part, e);
                unused_tail = nullptr;
            } else {
                drop_part_chunks(pool_, j, k);
            }
        }
        pool_.writer_waits.notify_all();
        pool_.workers_wait.notify_all();
    }
    delete handed;
    std::free(spare);
    std::free(unused_tail);
    if (done_with != INVALID_HANDLE_VALUE) (void)CloseHandle(done_with);
}

chunk* worker::take_block(job* j) {
    chunk* c = nullptr;
    {
        std::lock_guard<std::mutex> hold(pool_.lock);
        c = pool_.spare_blocks;
        if (c != nullptr) {
            pool_.spare_blocks = c->next;
            --pool_.spare_count;
        }
    }
    if (c == nullptr) c = new_chunk(kStoredBlock);
    if (c == nullptr) {
        std::lock_guard<std::mutex> hold(pool_.lock);
        unreserve_block(pool_, j);
        return nullptr;
    }
    c->next = nullptr;
    return c;
}

void worker::store_part(job* j, std::uint64_t k, HANDLE input) {
    const block_range range = range_of(j, k);
    const std::uint64_t start = range.start;
    const std::uint64_t count = range.count;
    const auto length = static_cast<std::uint32_t>(range.end - start);
    chunk* c = take_block(j);
    HANDLE h = input;
    if (c != nullptr && h == INVALID_HANDLE_VALUE) h = reopen_input(j->input);
    const bool opened = h != INVALID_HANDLE_VALUE && h != nullptr;
    bool ok = c != nullptr && opened && GetFileType(h) == FILE_TYPE_DISK && read_input_at(h, start, c->data, length);
    if (ok && k + 1 == count) {
        // The last block ends where the file does: one that grew is the writer's.
        ok = input_at_end(h, true);
    }
    if (h != input && opened) (void)CloseHandle(h);
    std::uint32_t crc = 0;
    if (ok) {
        crc = static_cast<std::uint32_t>(crc32(0, c->data, length));
        c->size = length;
        c->when = flush_point::write;
    }
    end_part(j, k, part_end{ok, false, crc, length, 0, c, nullptr, 0});
}
