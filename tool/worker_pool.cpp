// The worker pool of parallel compression: a worker's loop (the threads
// are started and stopped in tool/worker_start.cpp), which takes the
// blocks of files read in blocks first, then makes a job of the next file
// the read-ahead found (scanning the next batch first when its stock runs
// low), and reads and compresses the whole file ahead of the writer, as the
// writer would hand it to the archive writer (the block maker's reads and
// pieces, the writer's 16384-byte buffer).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tool/address_space.h"
#include "tool/block_maker.h"
#include "tool/entry_plan.h"
#include "tool/input_read.h"
#include "tool/list_errors.h"
#include "tool/read_ahead.h"
#include "tool/run_settings.h"
#include "tool/split_deflate.h"
#include "tool/worker.h"
#include "tool/worker_threads.h"

worker::~worker() {
    std::free(read_buffer_);
    std::free(out_);
}

void worker::run() {
    read_buffer_ = static_cast<unsigned char*>(std::malloc(kReadSize));
    if (read_buffer_ == nullptr) return;
    for (;;) {
        // A worker that handed its read over with a block and got no other
        // buffer leaves; the others go on.
        if (read_buffer_ == nullptr) return;
        // Where memory is limited, a worker leaves before it could take
        // what the writer keeps for itself: the pool shrinks, and what it
        // has not read ahead the writer adds itself.
        std::uint64_t room = 0;
        if (pool_.memory_limited && address_space_room(&room) && room < pool_.writer_reserve) return;
        job* j = nullptr;
        std::uint64_t block = 0;
        bool part = false;
        {
            std::unique_lock<std::mutex> hold(pool_.lock);
            // Blocks of split files come first: the writer needs them
            // sooner. A stored file's blocks wait for a buffer
            // (blocks_wait): they are read only a little ahead of the
            // writer. Then a job of the earliest file no one has begun; the
            // writer adds any itself that no worker has begun by the time
            // it needs it.
            for (;;) {
                if (pool_.cancelled) return;
                block_wait blocked = block_wait::none;
                part = pool_.pending_parts > 0 && take_part(pool_, &j, &block, &blocked);
                if (part) break;
                // A block waiting for the budget waits as a new job does.
                if (blocked == block_wait::none) {
                    // The stock of files runs low: this worker scans the
                    // next batch, the lock let go meanwhile, before it
                    // takes one.
                    if (pool_.stock_count < pool_.stock_low && read_ahead_fill(pool_, hold, pool_.stock_low, true)) {
                        continue;
                    }
                    j = read_ahead_take(pool_);
                    if (j != nullptr) break;
                }
                if (holds_) {
                    // What its engine keeps goes back before it waits:
                    // others may use the budget meanwhile.
                    let_go_memory(hold);
                } else if (blocked == block_wait::window) {
                    pool_.blocks_wait.wait(hold);
                } else if (blocked == block_wait::none && (pool_.scanning || pool_.source_done)) {
                    // Another thread is scanning (its batch wakes this
                    // one), or the scan is over (blocks may still come).
                    pool_.idle_wait.wait(hold);
                } else {
                    pool_.workers_wait.wait(hold);  // the budget
                }
            }
        }
        if (part && j->stored) store_part(j, block, INVALID_HANDLE_VALUE);
        else if (part) compress_part(j, block, INVALID_HANDLE_VALUE);
        else compress(j);
    }
}

void worker::publish(job* j) {
    if (!j->file_known) {
        j->last_write = opened_time_;
        j->file_size = opened_size_;
        j->file_known = true;
    }
    if (deflating_ && !j->text_known) {
        j->text = compressor_text(&whole_) == 1 ? 1 : 0;
        j->text_known = true;
    }
}

void worker::finish(job* j, job_end end, const entry_end* ending) {
    std::lock_guard<std::mutex> hold(pool_.lock);
    publish(j);
    if (end == job_end::finished && ending != nullptr) {
        j->crc = ending->crc;
        j->size = ending->size;
        if (deflating_) j->text = compressor_text(&whole_) == 1 ? 1 : 0;  // what the writer reads after its finish
    }
    if (end == job_end::by_writer && j->claimed) {
        // No memory for output while the writer streams the entry: the
        // single-threaded writer has no such point; report it as its
        // compressor failing.
        end = job_end::deflate_failed;
        j->zlib_result = Z_MEM_ERROR;
        j->failed_when = flush_point::write;
    }
    if (end != job_end::finished && !j->claimed) {
        // Not begun by the writer yet: it adds the file itself and
        // meets whatever went wrong exactly where it would.
        end = job_end::by_writer;
        pool_.used -= j->held - kJobCost;
        j->held = kJobCost;
        free_chunks(j);
        pool_.workers_wait.notify_all();
    }
    j->end = end;
    pool_.writer_waits.notify_all();
}

bool worker::queue(job* j, chunk* c, bool last, const entry_end* ending) {
    const std::size_t cost = cost_of(c);
    std::unique_lock<std::mutex> hold(pool_.lock);
    pool_.workers_wait.wait(hold, [&] { return pool_.cancelled || may_hold(pool_, *j, cost); });
    if (pool_.cancelled) return false;
    pool_.used += cost;
    j->held += cost;
    if (j->last != nullptr) j->last->next = c;
    else j->first = c;
    j->last = c;
    ++j->chunks;
    // zlib makes its data-type guess once, when it emits its first
    // block, and keeps it to the end: output means the guess is made.
    publish(j);
    if (last && ending != nullptr) {
        // The entry's end goes with its last chunk: one lock less per file.
        j->crc = ending->crc;
        j->size = ending->size;
        j->end = job_end::finished;
        if (deflating_) j->text = compressor_text(&whole_) == 1 ? 1 : 0;  // what the writer reads after its finish
    }
    pool_.writer_waits.notify_all();
    return true;
}

bool worker::emit(job* j, flush_point when, std::uint64_t piece, bool last, const entry_end* ending) {
    chunk* c = out_;
    c->size = out_used_;
    c->when = when;
    c->piece = piece;
    if (last && c->size <= kOutSize / 4) {
        // A short last chunk waits in a block of its own size.
        chunk* small = new_chunk(c->size);
        if (small != nullptr) {
            std::memcpy(small->data, c->data, c->size);
            small->size = c->size;
            small->when = when;
            small->piece = piece;
            c = small;
        }
    }
    if (!queue(j, c, last, ending)) {
        if (c != out_) std::free(c);
        return false;
    }
    if (c == out_) out_ = nullptr;
    if (last) return true;
    return fresh_output();
}

int worker::whole_sink(void* context, const unsigned char* data, std::uint32_t n, compressor_phase phase) {
    auto* o = static_cast<whole_output*>(context);
    const bool last = phase == compressor_phase::last;
    // A short last chunk waits in a block of its own size.
    chunk* c = last && n <= kOutSize / 4 ? new_chunk(n) : nullptr;
    if (c == nullptr) c = new_chunk(kOutSize);
    if (c == nullptr) return 1;
    std::memcpy(c->data, data, n);
    c->size = n;
    c->when = phase == compressor_phase::feed ? flush_point::write : flush_point::close;
    c->piece = phase == compressor_phase::feed ? o->piece : 0;
    if (!o->self->queue(o->j, c, last, last ? o->ending : nullptr)) {
        std::free(c);
        return 1;
    }
    if (last) o->ended = true;
    return 0;
}

void worker::note_past_classic(job* j, std::uint64_t piece) {
    std::lock_guard<std::mutex> hold(pool_.lock);
    if (j->past_classic_piece == kNoPiece) j->past_classic_piece = piece;
}

bool worker::fresh_output() {
    if (out_ == nullptr) out_ = new_chunk(kOutSize);
    if (out_ == nullptr) return false;
    out_used_ = 0;
    return true;
}

bool worker::cancelled() {
    std::lock_guard<std::mutex> hold(pool_.lock);
    return pool_.cancelled;
}

int worker::feed(job* j, bool deflating, const unsigned char* data, std::uint32_t n, std::uint64_t piece) {
    if (deflating) {
        whole_output out{this, j, piece, nullptr, false};
        const int err = compressor_feed(&whole_, data, n, whole_sink, &out);
        return err == kCompressorSinkFailed ? Z_ERRNO : err;
    }
    while (n > 0) {
        if (out_used_ == kOutSize && !emit(j, flush_point::write, piece, false)) return Z_ERRNO;
        const std::uint32_t count = n < kOutSize - out_used_ ? n : kOutSize - out_used_;
        std::memcpy(out_->data + out_used_, data, count);
        out_used_ += count;
        data += count;
        n -= count;
    }
    return Z_OK;
}

int worker::whole_check(void* context, std::uint64_t offset, std::uint32_t n) {
    auto* in = static_cast<whole_input*>(context);
    in->piece = offset / kPiece;
    // Once per kReadSize bytes, between two reads: a run that is cancelled
    // stops here.
    if (offset != 0 && offset % kReadSize == 0 && in->self->cancelled()) {
        in->refused = true;
        return 1;
    }
    if (past_classic_limit(offset, n)) in->self->note_past_classic(in->j, in->piece);
    return 0;
}

int worker::whole_put(void* context, const unsigned char* data, std::uint32_t n) {
    auto* in = static_cast<whole_input*>(context);
    const int err = in->self->feed(in->j, in->deflating, data, n, in->piece);
    if (err == Z_OK) return 0;
    // After a failed read, the read's failure is the one reported.
    if (err == Z_ERRNO) in->refused = true;
    else if (!in->read_failed) in->zlib_result = err;
    return 1;
}

void worker::whole_read_failed(void* context, std::uint64_t offset) {
    auto* in = static_cast<whole_input*>(context);
    // Said before the failing piece's bytes go in, so that the writer knows
    // it before it empties a buffer filled by them.
    std::lock_guard<std::mutex> hold(in->self->pool_.lock);
    in->j->read_failed = true;
    in->j->read_failed_piece = offset / kPiece;
    in->read_failed = true;
}

void worker::compress(job* j) {
    // Only regular files are read ahead: opening a FIFO could wait
    // forever, and reading one or a device takes what a later reader
    // would get. Anything else, and any failure, goes to the writer.
    const DWORD attributes = GetFileAttributesA(j->name);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return finish(j, job_end::by_writer);
    }
    const bool deflating = j->level != 0;
    // The archive writer's own way with its 16384-byte buffer.
    if (deflating && (compressor_open(&whole_, compressor_zlib()) != Z_OK ||
                      compressor_begin(&whole_, j->level, nullptr, 0, kOutSize) != Z_OK)) {
        return finish(j, job_end::by_writer);
    }
    if (!fresh_output()) return finish(j, job_end::by_writer);
    // Opened ahead only where the writer, alone, could open it too: so a
    // file that one thread fails to open for want of a descriptor fails
    // with every thread count.
    if (pool_.descriptor_limit != 0 && pool_.writer_descriptors + (j->from_list ? 2 : 1) > pool_.descriptor_limit) {
        return finish(j, job_end::by_writer);
    }
    // The same open as add_file_in_zip's: shared reading, refused for a
    // file held without sharing (the archive).
    HANDLE input = open_input(j->name);
    if (input == INVALID_HANDLE_VALUE || input == nullptr) return finish(j, job_end::by_writer);
    // The date and size add_file_in_zip would take from its own open,
    // published with the first chunk or at the end, whichever comes first.
    if (!input_size_and_date(input, &opened_size_, &opened_time_)) {
        (void)CloseHandle(input);
        return finish(j, job_end::by_writer);
    }
    const bool disk = GetFileType(input) == FILE_TYPE_DISK;
    const bool stored_blocks = !deflating && pool_.block_window != 0 && opened_size_ > kStoredBlock;
    const std::uint64_t block = split_applies(pool_.engine, pool_.split, j->level, opened_size_) ? pool_.split
                                : stored_blocks                                                  ? kStoredBlock
                                                                                                 : 0;
    if (block != 0) {
        // Its blocks go to every worker; this one takes block 0. Blocks
        // are read from where they start: a disk file only.
        // An empty file is one block (an engine's own format has one).
        const std::uint64_t count = opened_size_ == 0 ? 1 : (opened_size_ + block - 1) / block;
        auto* parts = disk ? new (std::nothrow) split_part[count] : nullptr;
        if (parts == nullptr) {
            (void)CloseHandle(input);
            return finish(j, job_end::by_writer);
        }
        {
            std::lock_guard<std::mutex> hold(pool_.lock);
            deflating_ = false;  // the guess is block 0's, made as its output comes
            publish(j);
            j->parts = parts;
            j->part_count = count;
            j->block_size = block;
            j->stored = !deflating;
            j->input = input;
            j->parts_left = count;
            j->parts[0].state = part_state::running;
            j->next_pending = 1;
            j->workers_on = 1;
            if (j->stored) reserve_block(pool_, j);  // block 0 is read at once, whatever the window
            pool_.pending_parts += count - 1;
            pool_.workers_wait.notify_all();
            pool_.idle_wait.notify_all();
            pool_.blocks_wait.notify_all();
        }
        if (j->stored) store_part(j, 0, input);
        else compress_part(j, 0, input);
        return;
    }
    deflating_ = deflating;

    // One block, the whole file, read and cut as the writer reads it; the
    // pieces go into the writer's own buffer.
    whole_input in{this, j, deflating, 0, false, false, Z_OK};
    block_target target;
    target.put = whole_put;
    target.check = whole_check;
    target.read_failed = whole_read_failed;
    target.context = &in;
    block_reader r;
    r.input = input;
    r.disk = disk;
    r.data = read_buffer_;
    block_progress progress;
    progress.begun = true;
    const int made = make_block(block_plan{}, &r, nullptr, &progress, &target);
    job_end end = job_end::finished;
    if (in.refused) {
        end = job_end::by_writer;
    } else if (in.read_failed || made == kBlockReadFailed) {
        end = job_end::read_failed;
    } else if (in.zlib_result != Z_OK) {
        end = job_end::deflate_failed;
        std::lock_guard<std::mutex> hold(pool_.lock);
        j->zlib_result = in.zlib_result;
        j->failed_when = flush_point::write;
    }
    (void)CloseHandle(input);
    const std::uint32_t crc = progress.crc;
    const std::uint64_t total = progress.taken;

    const entry_end ending{crc, total};
    if (end == job_end::finished && deflating) {
        // As the writer closes an entry: finish, emptying the buffer
        // whenever it is full before the next call; the last chunk
        // takes the entry's end with it.
        whole_output out{this, j, 0, &ending, false};
        const int err = compressor_end(&whole_, true, whole_sink, &out);
        if (err == kCompressorSinkFailed) {
            end = job_end::by_writer;
        } else if (err != Z_OK) {
            end = job_end::deflate_failed;
            std::lock_guard<std::mutex> hold(pool_.lock);
            j->zlib_result = err;
            j->failed_when = flush_point::close;
        } else if (out.ended) {
            deflating_ = false;
            return;
        }
    }
    if (end == job_end::finished && !deflating && out_used_ > 0) {
        if (!emit(j, flush_point::close, 0, true, &ending)) {
            end = job_end::by_writer;
        } else {
            return;
        }
    }
    finish(j, end, &ending);
}

void worker_main(void* argument) {
    auto* pool = static_cast<parallel_pool*>(argument);
    worker w(*pool);
    w.run();
    w.leave();
    // However it ends, a worker that leaves lets the writer make the jobs.
    std::lock_guard<std::mutex> hold(pool->lock);
    ++pool->exited;
    pool->writer_waits.notify_all();
}
