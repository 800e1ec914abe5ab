// The read-ahead of parallel compression (tool/read_ahead.h): the scan in
// batches outside the pool's lock, each published in one step under it,
// into a stock the workers and the writer make their jobs from.
#include "tool/read_ahead.h"

#include <cstdlib>
#include <cstring>

#include "tool/list_errors.h"

namespace {

// A batch of at least this many files: a list's lines come 4 KiB a read, and
// taking and giving back the role costs two turns of the lock.
constexpr std::uint64_t kMinBatch = 16;

read_ahead_entry& slot(const parallel_pool& p, std::uint64_t n) { return p.stock[n % p.stock_capacity]; }

}  // namespace

bool read_ahead_start(parallel_pool& p) {
    // Two files for every worker, taken while the next batch is scanned: a
    // worker that finds none waits for that batch.
    const std::uint64_t twice = 2 * static_cast<std::uint64_t>(p.workers > 0 ? p.workers : 1);
    p.stock_low = twice > kMinBatch ? twice : kMinBatch;
    const std::uint64_t capacity = 2 * p.stock_low;
    p.stock = static_cast<read_ahead_entry*>(std::malloc(capacity * sizeof(read_ahead_entry)));
    if (p.stock == nullptr) return false;
    for (std::uint64_t i = 0; i < capacity; ++i) p.stock[i] = read_ahead_entry{};
    p.stock_capacity = capacity;
    return true;
}

void read_ahead_free(parallel_pool& p) {
    for (std::uint64_t i = 0; i < p.stock_count; ++i) std::free(slot(p, p.stock_head + i).name);
    std::free(p.stock);
    p.stock = nullptr;
    p.stock_capacity = 0;
}

bool read_ahead_begin(parallel_pool& p, std::uint64_t wanted, bool counted, read_ahead_batch* batch) {
    if (p.scanning || p.source_done || wanted == 0) return false;
    const std::uint64_t free_slots = p.stock_capacity - p.stock_count;
    if (free_slots == 0) return false;
    if (wanted > free_slots) wanted = free_slots;
    if (counted) {
        // As many as the budget holds, up to `wanted`, and at least one.
        const std::uint64_t room = p.used < p.budget ? (p.budget - p.used) / kJobCost : 0;
        if (room == 0) return false;
        if (wanted > room) wanted = room;
    }
    p.scanning = true;
    p.used += static_cast<std::size_t>(wanted) * kJobCost;
    *batch = read_ahead_batch{};
    batch->first_slot = p.stock_head + p.stock_count;  // slots no one else touches while the role is held
    batch->wanted = wanted;
    batch->counted = counted;
    return true;
}

void read_ahead_scan(parallel_pool& p, read_ahead_batch* batch) {
    while (batch->count < batch->wanted) {
        arg_scan_item item;
        int scanned = arg_scan_next(&p.source, &item);
        // Lists that cannot be opened or read are passed over, as by the
        // writer; the archive's own name is no file.
        while (scanned == kScanListUnopened || scanned == kScanListUnreadable ||
               (scanned == kScanItem && item.kind == arg_scan_kind::archive)) {
            // A list that fails for any other reason fails the writer's run
            // (or opens for it once the workers have given back what they
            // hold): nothing after it is read ahead.
            if (scanned == kScanListUnreadable || (scanned == kScanListUnopened && !list_open_error_skips())) break;
            scanned = arg_scan_next(&p.source, &item);
        }
        if (scanned != kScanItem) {
            batch->over = true;
            return;
        }
        char* copy = strdup(item.name);
        if (copy == nullptr) {
            batch->over = true;  // no memory: read nothing more ahead
            return;
        }
        read_ahead_entry& e = slot(p, batch->first_slot + batch->count);
        e.name = copy;
        e.level = item.level;
        e.from_list = item.from_list;
        ++batch->count;
    }
}

void read_ahead_end(parallel_pool& p, read_ahead_batch* batch) {
    // The writer waits for a file only while there is neither a job nor a
    // file in the stock (the first of the run, or the one it needs while
    // the role is held).
    const bool writer_may_wait = p.first == nullptr && p.stock_count == 0;
    p.scanning = false;
    p.used -= static_cast<std::size_t>(batch->wanted - batch->count) * kJobCost;
    p.stock_count += batch->count;
    p.found += batch->count;
    if (batch->over) p.source_done = true;
    // Workers wait for a batch, or for the end of the scan, in idle_wait;
    // those that wait for the budget may go on with what was not used.
    if (batch->count > 0 || batch->over) p.idle_wait.notify_all();
    if (batch->counted && batch->count < batch->wanted) p.workers_wait.notify_all();
    if (writer_may_wait) p.writer_waits.notify_all();
    *batch = read_ahead_batch{};
}

bool read_ahead_fill(parallel_pool& p, std::unique_lock<std::mutex>& hold, std::uint64_t wanted, bool counted) {
    read_ahead_batch batch;
    if (!read_ahead_begin(p, wanted, counted, &batch)) return false;
    hold.unlock();
    read_ahead_scan(p, &batch);
    hold.lock();
    read_ahead_end(p, &batch);
    return true;
}

job* read_ahead_take(parallel_pool& p) {
    if (p.stock_count == 0) return nullptr;
    job* j = new_job_record(p);
    if (j == nullptr) {
        // No memory: read nothing more ahead. The files in the stock stay,
        // for a later take (the writer's, for one).
        p.source_done = true;
        return nullptr;
    }
    read_ahead_entry& e = slot(p, p.stock_head);
    j->name = e.name;
    j->level = e.level;
    j->from_list = e.from_list;
    j->index = p.taken++;
    j->held = kJobCost;  // counted since it was scanned
    e.name = nullptr;
    ++p.stock_head;
    --p.stock_count;
    if (p.last != nullptr) p.last->next = j;
    else p.first = j;
    p.last = j;
    return j;
}

job* read_ahead_writers_job(parallel_pool& p, std::unique_lock<std::mutex>& hold) {
    // A batch being scanned brings the file soon; the writer does not scan
    // after it, which would leave it with a later file.
    const auto none = [&] { return p.first == nullptr && p.stock_count == 0; };
    if (none() && p.scanning && !writer_wait(p, hold, [&] { return !none() || !p.scanning; })) return nullptr;
    if (none()) (void)read_ahead_fill(p, hold, 1, false);
    if (p.first != nullptr) return p.first;
    job* j = read_ahead_take(p);
    if (j != nullptr) j->end = job_end::by_writer;
    return j;
}
