// The writer's side of parallel compression: claiming the job a worker
// made of the file it is adding, and replaying its chunks through the sink
// (tool/entry_sink.h) at the single thread's writes, each at the step one
// thread writes it in, so that a failure meets the same write and the sink
// says it as it says the writer's own; a file read in blocks block by
// block, taken up by the writer where no worker can go on.
#include <cstdlib>
#include <cstring>

#include "tool/entry_sink.h"
#include "tool/parallel_add.h"
#include "tool/parallel_pool.h"
#include "tool/read_ahead.h"

parallel_entry* parallel_add_claim(parallel_pool* pool, const char* name, int level) {
    if (pool == nullptr) return nullptr;
    std::unique_lock<std::mutex> hold(pool->lock);
    if (pool->cancelled) return nullptr;
    const std::uint64_t index = pool->claims++;
    // The writer frees every job before asking for the next, so the one it
    // asks for is the oldest; none means no worker has begun the file yet.
    job* j = pool->first;
    if (j == nullptr && (j = read_ahead_writers_job(*pool, hold)) == nullptr) {
        give_up(*pool);
        return nullptr;
    }
    if (j->index != index || std::strcmp(j->name, name) != 0 || j->level != level) {
        give_up(*pool);
        return nullptr;
    }
    pool->current = index;
    pool->workers_wait.notify_all();
    const bool begun = writer_wait(*pool, hold, [&] {
        // A split file: once block 0 has output, zlib's guess for it is made.
        // A stored one has no guess: its blocks come as the writer goes.
        return j->end != job_end::running || j->chunks > 0 ||
               (j->parts != nullptr &&
                (j->stored || j->parts[0].chunks > 0 || j->parts[0].state != part_state::running));
    });
    if (!begun) {
        give_up(*pool);
        return nullptr;
    }
    if (j->end == job_end::by_writer) {
        drop_first(*pool, hold);
        return nullptr;
    }
    j->claimed = true;
    j->claimed_text = j->text;
    j->claimed_write = j->last_write;
    j->claimed_size = j->file_size;
    return j;
}

int parallel_entry_text(const parallel_entry* entry) { return entry->claimed_text; }

parallel_resume::~parallel_resume() {
    std::free(progress.window);
    std::free(read);
    chunk_list_free(&held);
    if (input != INVALID_HANDLE_VALUE && input != nullptr) (void)CloseHandle(input);
}

void parallel_entry_file(const parallel_entry* entry, FILETIME* last_write, std::uint64_t* size) {
    *last_write = entry->claimed_write;
    *size = entry->claimed_size;
}

namespace {

// The writer's side of a split file: its blocks in order, each block's
// chunks as they come (the block it is on streams). The same
// zipWriteInFileInZip calls as the single-threaded path makes, one per
// deflate call, so a failure meets the same call and gets the same
// message. A block's end goes out once the next block's first read has
// brought its data, where the single thread makes it (held until then).
// The writer goes on itself (kParallelResume) from a block no worker
// began, or one whose worker began it with other bytes than the block
// before ended with (the file changed between the two reads): from its
// start, the held end still to be stored; and from a block a worker could
// not finish: from where the worker stopped, with its compressor. Never
// from a second read of bytes already compressed.
int store_split(parallel_pool* pool, job* j, zip_archive* zf, parallel_resume* resume) {
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    // The end of the block before, made by its worker, held until the next
    // block's first read has come.
    struct held_end {
        chunk_list list;
        held_end() = default;
        held_end(const held_end&) = delete;
        held_end& operator=(const held_end&) = delete;
        ~held_end() { chunk_list_free(&list); }
    } held_chunks;
    chunk_list& held = held_chunks.list;
    const std::uint64_t count = j->part_count;
    // Under the lock: the writer goes on itself in block `k`, `written` of
    // whose chunks are in the archive: part-way from the worker's
    // compressor where it left one (unless `afresh`), else from the
    // block's start.
    auto take_up = [&](std::unique_lock<std::mutex>& hold, std::uint64_t k, std::uint64_t written, bool afresh) {
        split_part& part = j->parts[k];
        block_progress& p = resume->progress;
        resume->crc_before = crc;
        resume->total_before = total;
        int result = kParallelResume;
        if (j->stored) {
            // A stored file goes on, as one block, from the bytes stored
            // before this block.
        } else if (!afresh && part.taken.state != nullptr) {
            p.index = k;
            p.begun = true;
            p.taken = part.size;
            p.crc = part.crc;
            compressor_move(&resume->taken, &part.taken);
            p.window = part.tail;
            p.window_length = part.tail_length;
            part.tail = nullptr;
            resume->read = part.read;
            resume->read_at = part.read_at;
            resume->read_got = part.read_got;
            part.read = nullptr;
        } else if (written == 0 && (k == 0 || j->parts[k - 1].tail != nullptr)) {
            // The block afresh, after the end of the one before.
            p.index = k;
            if (k > 0) {
                p.window = j->parts[k - 1].tail;
                p.window_length = j->parts[k - 1].tail_length;
                j->parts[k - 1].tail = nullptr;
            }
            chunk_list_move(&resume->held, &held);
        } else {
            // Part of the block is in the archive, and its compressor cannot
            // go on (it failed itself). Not met otherwise: the tail of the
            // block before stays until the block is done.
            entry_sink_failed(sink_step::data);
            result = ZIP_RESULT_IO_ERROR;
        }
        drop_first(*pool, hold, &resume->input);
        pool->current = ~std::uint64_t{0};
        return result;
    };
    // Under the lock: block `k` is the one the writer is on; no worker takes
    // it up after this.
    auto enter = [&](std::uint64_t k) -> split_part& {
        if (j->writer_part != k) {
            j->writer_part = k;
            pool->workers_wait.notify_all();
        }
        split_part& part = j->parts[k];
        if (part.state == part_state::pending) {
            part.state = part_state::writer;
            --pool->pending_parts;
        }
        return part;
    };
    for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t written = 0;  // chunks of block k in the archive
        if (held.count != 0) {
            {
                std::unique_lock<std::mutex> hold(pool->lock);
                split_part& part = enter(k);
                // A signal ends the run; no message.
                if (!writer_wait(*pool, hold, [&] { return part.fed || part.state != part_state::running; })) {
                    return ZIP_RESULT_IO_ERROR;
                }
                compare_ends(j, k);
                if (!(part.fed || part.state == part_state::done) || part.match != block_match::same) {
                    return take_up(hold, k, 0, true);
                }
            }
            for (chunk* c = held.first; c != nullptr; c = c->next) {
                if (entry_sink_write(zf, c->data, c->size, sink_step::data) < 0) return ZIP_RESULT_IO_ERROR;
            }
            chunk_list_free(&held);
        }
        for (;;) {
            chunk* c = nullptr;
            {
                std::unique_lock<std::mutex> hold(pool->lock);
                split_part& part = enter(k);
                if (!writer_wait(*pool, hold,
                                 [&] { return part.first != nullptr || part.state != part_state::running; })) {
                    return ZIP_RESULT_IO_ERROR;  // the run ends; no message
                }
                c = part.first;
                if (c != nullptr) {
                    part.first = c->next;
                    if (part.first == nullptr) part.last = nullptr;
                    --part.chunks;
                    pool->used -= cost_of(c);
                    j->held -= cost_of(c);
                    pool->workers_wait.notify_all();
                } else if (part.state == part_state::done) {
                    crc =
                        k == 0
                            ? part.crc
                            : static_cast<std::uint32_t>(crc32_combine(crc, part.crc, static_cast<z_off_t>(part.size)));
                    total += part.size;
                } else {
                    // Failed, or never begun: the writer goes on from here itself.
                    return take_up(hold, k, written, false);
                }
            }
            if (c == nullptr) break;
            if (output_file_interrupted()) {
                if (j->stored) {
                    std::lock_guard<std::mutex> hold(pool->lock);
                    c = spare_or_free(*pool, c);
                }
                std::free(c);
                return ZIP_RESULT_IO_ERROR;
            }
            if (!j->stored && c->when == flush_point::close && k + 1 < count) {
                chunk_list_add(&held, c);
                continue;
            }
            const sink_step step = c->when == flush_point::close && k + 1 == count ? sink_step::close : sink_step::data;
            int put = 0;
            if (j->stored) {
                // In the pieces a single thread hands over: its full buffers
                // go out at the same calls, the last at the close.
                for (std::uint32_t at = 0; put >= 0 && at < c->size; at += kPiece) {
                    put = entry_sink_write(zf, c->data + at, c->size - at < kPiece ? c->size - at : kPiece, step);
                }
                chunk* spare = nullptr;
                {
                    std::lock_guard<std::mutex> hold(pool->lock);
                    spare = spare_or_free(*pool, c);
                }
                std::free(spare);
            } else {
                put = entry_sink_write(zf, c->data, c->size, step);
                std::free(c);
            }
            if (put < 0) return ZIP_RESULT_IO_ERROR;
            ++written;
        }
    }
    {
        std::unique_lock<std::mutex> hold(pool->lock);
        drop_first(*pool, hold);
        pool->current = ~std::uint64_t{0};
    }
    return entry_sink_close_raw(zf, total, crc);
}

}  // namespace

int parallel_add_store(parallel_pool* pool, parallel_entry* entry, zip_archive* zf, int zip64,
                       parallel_resume* resume) {
    job* j = entry;
    if (j->parts != nullptr) return store_split(pool, j, zf, resume);
    j->zip64 = zip64;
    bool read_reported = false;
    bool have_previous = false;
    flush_point previous_when = flush_point::write;
    std::uint64_t previous_piece = 0;
    std::size_t handed_cost = 0;  // the chunk handed over last, given back with the next look
    // How the job ended, taken under the lock with its last look.
    job_end end = job_end::running;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    flush_point failed_when = flush_point::write;
    int zlib_result = Z_OK;
    bool dropped = false;
    for (;;) {
        chunk* c = nullptr;
        bool read_failed = false;
        std::uint64_t read_failed_piece = 0;
        std::uint64_t refused_piece = kNoPiece;
        {
            std::unique_lock<std::mutex> hold(pool->lock);
            if (handed_cost != 0) {
                pool->used -= handed_cost;
                j->held -= handed_cost;
                handed_cost = 0;
                pool->workers_wait.notify_all();
            }
            if (!writer_wait(*pool, hold, [&] { return j->first != nullptr || j->end != job_end::running; })) {
                return ZIP_RESULT_IO_ERROR;  // the run ends; no message
            }
            c = j->first;
            if (c != nullptr) {
                j->first = c->next;
                if (j->first == nullptr) j->last = nullptr;
                --j->chunks;
            }
            read_failed = j->read_failed;
            read_failed_piece = j->read_failed_piece;
            if (j->zip64 == 0) refused_piece = j->past_classic_piece;
            end = j->end;
            if (c == nullptr) {
                crc = j->crc;
                size = j->size;
                failed_when = j->failed_when;
                zlib_result = j->zlib_result;
                if (end == job_end::finished && refused_piece == kNoPiece) {
                    // Done with it: freed now rather than under one more lock.
                    drop_first(*pool, hold);
                    pool->current = ~std::uint64_t{0};
                    dropped = true;
                }
            }
        }
        // The writer refuses the piece that takes an entry without ZIP64 to
        // 4 GiB before it empties any buffer for it.
        if (have_previous && (previous_when == flush_point::close || previous_piece >= refused_piece) &&
            refused_piece != kNoPiece && !(read_failed && read_failed_piece < refused_piece)) {
            std::free(c);  // its cost goes when the job is freed
            entry_sink_failed(sink_step::data);
            return ZIP_RESULT_IO_ERROR;
        }
        if (c == nullptr) break;
        if (output_file_interrupted()) {
            std::free(c);
            return ZIP_RESULT_IO_ERROR;
        }
        // Handing this chunk over empties the writer's buffer of the one
        // before: where the single-threaded run reports a failed read before
        // it empties that buffer, so does this.
        if (have_previous && previous_when == flush_point::write && read_failed && !read_reported &&
            previous_piece >= read_failed_piece) {
            entry_sink_read_failed();
            read_reported = true;
        }
        // A chunk made after the close began is written by the close.
        const sink_step step = previous_when == flush_point::write ? sink_step::data : sink_step::close;
        const int written = entry_sink_write(zf, c->data, c->size, step);
        handed_cost = cost_of(c);
        const flush_point when = c->when;
        const std::uint64_t piece = c->piece;
        std::free(c);
        if (written < 0) return ZIP_RESULT_IO_ERROR;
        have_previous = true;
        previous_when = when;
        previous_piece = piece;
    }

    // j may be freed from here on.
    switch (end) {
    case job_end::finished: {
        if (!dropped) {
            // Past 4 GiB without ZIP64: refused where the writer refuses it.
            entry_sink_failed(sink_step::data);
            return ZIP_RESULT_IO_ERROR;
        }
        return entry_sink_close_raw(zf, size, crc);
    }
    case job_end::read_failed:
        if (!read_reported) entry_sink_read_failed();
        return ZIP_RESULT_IO_ERROR;
    case job_end::deflate_failed:
        if (failed_when == flush_point::write) {
            entry_sink_failed(sink_step::data);
            return ZIP_RESULT_IO_ERROR;
        }
        entry_sink_failed(sink_step::close);
        return zlib_result;
    default: return ZIP_RESULT_IO_ERROR;  // not reached: a claimed job ends only in the ways above
    }
}
