// A worker's block of a file read in blocks, made by the block maker
// (tool/block_maker.h) as the file's size at its open plans it: a split
// file's block, compressed from the single thread's reads with the 32 KiB
// before it as its dictionary, or a big stored file's block, read into one
// buffer and summed; and how the worker leaves it, done or for the writer
// to take up with the same function.
#include <cstdlib>
#include <cstring>
#include <new>

#include "tool/block_maker.h"
#include "tool/input_read.h"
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

int worker::part_first(void* context) {
    auto* o = static_cast<part_output*>(context);
    parallel_pool& p = o->self->pool_;
    std::lock_guard<std::mutex> hold(p.lock);
    o->j->parts[o->k].fed = true;
    p.writer_waits.notify_all();
    return 0;
}

int worker::part_put(void* context, const unsigned char* data, std::uint32_t n) {
    chunk* c = static_cast<part_output*>(context)->stored;
    if (data != c->data + c->size) std::memcpy(c->data + c->size, data, n);
    c->size += n;
    return 0;
}

worker::block_range worker::range_of(job* j, std::uint64_t k) {
    std::lock_guard<std::mutex> hold(pool_.lock);
    const std::uint64_t start = k * j->block_size;
    return {start, k + 1 == j->part_count ? j->file_size : start + j->block_size, j->part_count, j->file_size};
}

bool worker::count_block_memory(job* j, std::uint64_t k, std::uint64_t n) {
    if (pool_.engine->held == nullptr) return true;
    const auto need = static_cast<std::size_t>(pool_.engine->held(n, j->level));
    std::unique_lock<std::mutex> hold(pool_.lock);
    for (;;) {
        if (pool_.cancelled || j->abandoned) return false;
        if (count_engine_memory(pool_, *j, k, need, &kept_)) {
            holds_ = true;
            return true;
        }
        if (holds_) {
            let_go_memory(hold);
        } else {
            pool_.workers_wait.wait(hold);
        }
    }
}

void worker::let_go_memory(std::unique_lock<std::mutex>& hold) {
    hold.unlock();
    compressor_close(&part_block_);
    if (pool_.engine->release != nullptr) pool_.engine->release();
    hold.lock();
    pool_.used -= kept_;
    kept_ = 0;
    holds_ = false;
    pool_.workers_wait.notify_all();
}

void worker::leave() {
    if (!holds_) return;
    std::unique_lock<std::mutex> hold(pool_.lock);
    let_go_memory(hold);
}

void worker::compress_part(job* j, std::uint64_t k, HANDLE input) {
    const block_range range = range_of(j, k);
    const std::uint64_t start = range.start;
    // The engine's memory is counted before any of it is taken.
    const bool counted = count_block_memory(j, k, range.end - start);
    HANDLE h = input;
    if (counted && h == INVALID_HANDLE_VALUE) h = reopen_input(j->input);
    bool ok = counted && h != INVALID_HANDLE_VALUE && h != nullptr;
    ok = ok && GetFileType(h) == FILE_TYPE_DISK;
    // The buffers the writer compares and takes the block up from.
    unsigned char* dictionary = nullptr;
    unsigned char* tail = ok ? static_cast<unsigned char*>(std::malloc(kCompressorDictionary)) : nullptr;
    ok = tail != nullptr;
    std::uint32_t tail_length = 0;
    if (ok && k > 0) {
        dictionary = static_cast<unsigned char*>(std::malloc(kCompressorDictionary));
        ok =
            dictionary != nullptr && read_input_at(h, start - kCompressorDictionary, dictionary, kCompressorDictionary);
        if (ok) {
            std::memcpy(tail, dictionary, kCompressorDictionary);
            tail_length = kCompressorDictionary;
        }
    }
    // An engine that takes no dictionary begins every block afresh; the
    // bytes before the block are still read, for the comparison.
    const bool dictionary_taken = k > 0 && pool_.engine->takes_dictionary;
    ok = ok && compressor_open(&part_block_, pool_.engine) == Z_OK &&
         compressor_begin(&part_block_, j->level, dictionary_taken ? dictionary : nullptr,
                          dictionary_taken ? kCompressorDictionary : 0) == Z_OK;
    if (ok && dictionary != nullptr) {
        // The compressor has its copy: the block's goes to be compared with
        // the tail of the block before (and freed there, on any thread).
        std::lock_guard<std::mutex> hold(pool_.lock);
        j->parts[k].dictionary = dictionary;
        dictionary = nullptr;
        compare_ends(j, k);
    }
    block_plan plan;
    plan.engine = pool_.engine;
    plan.level = j->level;
    plan.block_size = j->block_size;
    plan.planned = true;
    plan.file_size = range.size;
    block_reader r;
    r.input = h;
    r.data = read_buffer_;
    r.position = k > 0 ? start : 0;  // after the dictionary's read, or a fresh open
    block_progress progress;
    progress.index = k;
    progress.begun = ok;
    progress.window = tail;
    progress.window_length = tail_length;
    part_output out{this, j, k, nullptr};
    block_target target;
    target.output = part_sink;
    if (k > 0) target.first = part_first;
    target.context = &out;
    const int made = ok ? make_block(plan, &r, &part_block_, &progress, &target) : kBlockRefused;
    if (h != input && h != INVALID_HANDLE_VALUE && h != nullptr) (void)CloseHandle(h);
    std::free(dictionary);
    // Its compressor goes on where the block stopped, unless the compressor
    // itself failed.
    const bool begun = ok && made >= 0;
    part_end e{};
    e.ok = made == kBlockMade;
    e.begun = begun;
    e.crc = progress.crc;
    e.size = progress.taken;
    e.text = k == 0 && compressor_text(&part_block_) == 1 ? 1 : 0;  // block 0's alone is the entry's
    e.tail = tail;
    e.tail_length = progress.window_length;
    if (begun && (made == kBlockNotAsOpened || made == kBlockRefused) && r.loaded && !r.failed) {
        // The bytes read and not taken go with the block: the writer goes on
        // from them. The worker reads on into a buffer of its own, or
        // leaves once this block is handed over.
        e.read = read_buffer_;
        e.read_at = r.at;
        e.read_got = r.got;
        read_buffer_ = static_cast<unsigned char*>(std::malloc(kReadSize));
    }
    end_part(j, k, e);
}

void worker::keep_tail(split_part* part, const part_end& e) {
    part->tail = e.tail;
    part->tail_length = e.tail_length;
}

void worker::end_part(job* j, std::uint64_t k, const part_end& e) {
    chunk* spare = nullptr;
    HANDLE done_with = INVALID_HANDLE_VALUE;
    const bool handing = !e.ok && e.begun && e.tail != nullptr;
    unsigned char* unused_tail = e.tail;
    unsigned char* unused_read = e.read;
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
            } else if (handing && !j->abandoned) {
                compressor_move(&part.taken, &part_block_);
                // What the compressor holds goes with it, counted as the
                // job's until the writer has taken it up.
                j->held += kept_;
                kept_ = 0;
                part.crc = e.crc;
                part.size = e.size;
                keep_tail(&part, e);
                unused_tail = nullptr;
                part.read = e.read;
                part.read_at = e.read_at;
                part.read_got = e.read_got;
                unused_read = nullptr;
            } else {
                drop_part_chunks(pool_, j, k);
            }
        }
        pool_.writer_waits.notify_all();
        pool_.workers_wait.notify_all();
    }
    std::free(spare);
    std::free(unused_tail);
    std::free(unused_read);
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
    chunk* c = take_block(j);
    HANDLE h = input;
    if (c != nullptr && h == INVALID_HANDLE_VALUE) h = reopen_input(j->input);
    const bool opened = h != INVALID_HANDLE_VALUE && h != nullptr;
    int made = kBlockRefused;
    block_progress progress;
    if (c != nullptr && opened && GetFileType(h) == FILE_TYPE_DISK) {
        c->size = 0;
        c->when = flush_point::write;
        block_plan plan;
        plan.block_size = kStoredBlock;
        plan.planned = true;
        plan.file_size = range.size;
        // The block's reads go straight into its buffer.
        block_reader r;
        r.input = h;
        r.data = read_buffer_;
        r.position = kUnknownPosition;
        r.span = c->data;
        r.span_at = range.start;
        r.span_size = kStoredBlock;
        progress.index = k;
        progress.begun = true;
        part_output out{this, j, k, c};
        block_target target;
        target.put = part_put;
        target.context = &out;
        made = make_block(plan, &r, nullptr, &progress, &target);
    }
    if (h != input && opened) (void)CloseHandle(h);
    part_end e{};
    e.ok = made == kBlockMade;
    e.crc = progress.crc;
    e.size = progress.taken;
    e.stored = c;
    end_part(j, k, e);
}
