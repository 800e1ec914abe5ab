// The job queue of parallel compression: the jobs in argument order, the
// blocks a worker may take next (the earliest first), the memory each holds
// against the budget, and the writer's end of a job (claim, done, abandon).
// Declared in tool/parallel_pool.h; every function there is called under
// the pool's lock.
#include <cstdlib>
#include <cstring>
#include <new>

#include "tool/parallel_pool.h"

void free_chunk_list(chunk** first, chunk** last, std::size_t* count) {
    for (chunk* c = *first; c != nullptr;) {
        chunk* next = c->next;
        std::free(c);
        c = next;
    }
    *first = *last = nullptr;
    *count = 0;
}

void free_chunks(job* j) { free_chunk_list(&j->first, &j->last, &j->chunks); }

void free_part_chunks(split_part* part) { free_chunk_list(&part->first, &part->last, &part->chunks); }

void free_part(split_part* part) {
    free_part_chunks(part);
    std::free(part->dictionary);
    std::free(part->tail);
    std::free(part->read);
    compressor_close(&part->taken);
    part->dictionary = part->tail = part->read = nullptr;
}

namespace {

void free_job_contents(job* j) {
    if (j->input != INVALID_HANDLE_VALUE) (void)CloseHandle(j->input);
    free_chunks(j);
    for (std::uint64_t k = 0; k < j->part_count; ++k) free_part(&j->parts[k]);
    delete[] j->parts;
    std::free(j->name);
}

}  // namespace

void free_job(job* j) {
    free_job_contents(j);
    delete j;
}

job* new_job_record(parallel_pool& p) {
    job* j = p.spare_jobs;
    if (j == nullptr) return new (std::nothrow) job;
    p.spare_jobs = j->next;
    j->next = nullptr;
    --p.spare_job_count;
    return j;
}

bool may_hold(const parallel_pool& p, const job& j, std::size_t bytes) {
    if (p.used + bytes <= p.budget) return true;
    return j.index == p.current && j.chunks < kStreamChunks;
}

bool may_hold_part(const parallel_pool& p, const job& j, std::uint64_t k, std::size_t bytes) {
    if (p.used + bytes <= p.budget) return true;
    return j.index == p.current && k == j.writer_part && j.parts[k].chunks < kStreamChunks;
}

void reserve_block(parallel_pool& p, job* j) {
    ++p.blocks_out;
    p.used += kBlockCost;
    j->held += kBlockCost;
}

void unreserve_block(parallel_pool& p, job* j) {
    --p.blocks_out;
    p.used -= kBlockCost;
    j->held -= kBlockCost;
    p.blocks_wait.notify_one();
}

namespace {

// Under the lock: block `k` of `j` is the one the writer is on, or the one
// after it (after a file's last block, the next file's first).
bool writer_is_at(const parallel_pool& p, const job& j, std::uint64_t k) {
    if (p.current == ~std::uint64_t{0}) return false;
    if (j.index == p.current) return k <= j.writer_part + 1;
    if (j.index != p.current + 1 || k != 0) return false;
    const job* on = p.first;  // the writer frees every job before it claims the next
    return on != nullptr && on->index == p.current && (on->parts == nullptr || on->writer_part + 1 >= on->part_count);
}

}  // namespace

bool count_engine_memory(parallel_pool& p, const job& j, std::uint64_t k, std::size_t need, std::size_t* kept) {
    if (need <= *kept) return true;
    if (writer_is_at(p, j, k)) return true;  // streams, outside the budget
    const std::size_t more = need - *kept;
    if (p.used + more > p.budget) return false;
    p.used += more;
    *kept = need;
    return true;
}

bool take_part(parallel_pool& p, job** taken, std::uint64_t* block, block_wait* blocked) {
    for (job* j = p.first; j != nullptr; j = j->next) {
        if (j->parts == nullptr || j->abandoned) continue;
        std::uint64_t k = j->next_pending;
        while (k < j->part_count && j->parts[k].state != part_state::pending) ++k;
        j->next_pending = k;
        if (k == j->part_count) continue;
        if (j->stored) {
            if (p.blocks_out >= p.block_window) {
                *blocked = block_wait::window;
                continue;
            }
            const bool streams = j->index == p.current && k <= j->writer_part + 1;
            if (!streams && p.used + kBlockCost > p.budget) {
                if (*blocked == block_wait::none) *blocked = block_wait::budget;
                continue;
            }
            reserve_block(p, j);
        }
        j->parts[k].state = part_state::running;
        j->next_pending = k + 1;
        ++j->workers_on;
        --p.pending_parts;
        *taken = j;
        *block = k;
        return true;
    }
    return false;
}

void drop_part_chunks(parallel_pool& p, job* j, std::uint64_t k) {
    for (chunk* c = j->parts[k].first; c != nullptr; c = c->next) {
        p.used -= cost_of(c);
        j->held -= cost_of(c);
        if (j->stored) --p.blocks_out;
    }
    free_part_chunks(&j->parts[k]);
}

chunk* spare_or_free(parallel_pool& p, chunk* c) {
    --p.blocks_out;
    p.blocks_wait.notify_one();
    if (p.spare_count >= p.block_window) return c;
    c->next = p.spare_blocks;
    p.spare_blocks = c;
    ++p.spare_count;
    return nullptr;
}

void abandon_parts(parallel_pool& p, job* j) {
    if (j->parts == nullptr || j->abandoned) return;
    j->abandoned = true;
    for (std::uint64_t k = 0; k < j->part_count; ++k) {
        if (j->parts[k].state == part_state::pending) {
            j->parts[k].state = part_state::writer;
            --p.pending_parts;
        }
        drop_part_chunks(p, j, k);
    }
    p.workers_wait.notify_all();
    p.blocks_wait.notify_all();
}

void compare_ends(job* j, std::uint64_t k) {
    split_part& before = j->parts[k - 1];
    split_part& part = j->parts[k];
    if (part.match == block_match::unknown && part.dictionary != nullptr && before.state == part_state::done &&
        before.tail != nullptr) {
        const bool same = before.tail_length == kCompressorDictionary &&
                          std::memcmp(part.dictionary, before.tail, kCompressorDictionary) == 0;
        part.match = same ? block_match::same : block_match::other;
        std::free(part.dictionary);
        part.dictionary = nullptr;
    }
    if (part.match == block_match::same && part.state == part_state::done) {
        std::free(before.tail);
        before.tail = nullptr;
    }
}

void drop_first(parallel_pool& p, std::unique_lock<std::mutex>& hold, HANDLE* input) {
    job* j = p.first;
    // Workers still on one of its blocks let go of it first.
    abandon_parts(p, j);
    p.writer_waits.wait(hold, [&] { return j->workers_on == 0; });
    if (input != nullptr) {
        *input = j->input;
        j->input = INVALID_HANDLE_VALUE;
    }
    p.first = j->next;
    if (p.first == nullptr) p.last = nullptr;
    p.used -= j->held;
    // Its record is kept for the next job: no allocation per file, and none
    // freed by the writer into a worker's heap while that worker allocates.
    free_job_contents(j);
    if (p.spare_job_count < p.stock_capacity) {
        *j = job{};
        j->next = p.spare_jobs;
        p.spare_jobs = j;
        ++p.spare_job_count;
    } else {
        delete j;
    }
    p.workers_wait.notify_all();
    p.blocks_wait.notify_all();
}

void give_up(parallel_pool& p) {
    p.cancelled = true;
    p.workers_wait.notify_all();
    p.idle_wait.notify_all();
    p.blocks_wait.notify_all();
}
