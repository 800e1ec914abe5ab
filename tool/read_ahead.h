// The read-ahead of parallel compression: the one producer of the files the
// workers read ahead. It runs the read-ahead's instance of the writer's scan
// (tool/arg_scan.h) over the arguments and list files in batches: the list
// files are read outside the pool's lock, and a whole batch goes into the
// pool's stock (tool/parallel_pool.h) in one short step under it. The stock
// holds the files no one has begun, in argument order, so that a worker
// wanting a job makes one at once and no one waits on the scan; a job is
// made from the stock by the thread that begins it (whose memory it then
// is), and goes to the end of the job queue.
//
// Who owns what, and which thread touches it: one thread at a time holds
// the producer's role (the pool's `scanning`, taken and given back under the
// lock): a worker that found the stock low, or the writer finding no file
// at all. Only the role's holder touches the pool's scan (`source`) and the
// stock's free slots that its batch fills, and it does so without the lock;
// the stock's entries, once published, and the jobs are touched under the
// lock alone. The names in the stock are heap copies, each the stock's until
// it is made a job, then the job's.
//
// Results: read_ahead_start fails only without memory; read_ahead_begin says
// whether the role was taken; read_ahead_take gives null when the stock is
// empty (or no memory is left for a job: then nothing more is scanned);
// the others cannot fail (a scan that ends, a list that ends reading ahead,
// or no memory for a name end the batch and, once it is published, the
// reading ahead: `source_done`).
#pragma once

#include <cstdint>
#include <mutex>

#include "tool/parallel_pool.h"

// The files a batch brings: the stock's free slots from first_slot on, not
// yet published.
struct read_ahead_batch {
    std::uint64_t first_slot = 0;
    std::uint64_t count = 0;
    std::uint64_t wanted = 0;  // at most this many: what was reserved for them
    bool counted = false;      // reserved against the budget (a worker's); the writer's own file is not
    bool over = false;         // the scan has nothing more to give
};

// Before any thread uses the pool, once its `workers` are set: the stock,
// and `stock_low`, the number of files no one has begun below which a
// worker scans more before it takes one (two files per worker, and at least
// 16), which is also the most one batch brings; the stock has room for
// twice that. False without memory.
[[nodiscard]] bool read_ahead_start(parallel_pool& p);

// When no thread uses the pool any more: frees the stock and its names.
void read_ahead_free(parallel_pool& p);

// Under the lock: takes the producer's role for up to `wanted` (1 or more)
// files. `counted`: a worker's batch, for which the budget must hold at
// least one job; what it holds, up to `wanted`, is reserved at once (a
// job's cost, kJobCost, each). Not counted: the writer's own file, which
// needs no budget (and which it takes even when none is left). False, and
// nothing is taken, when another thread holds the role, the scan is over,
// the stock is full, or a counted batch finds no room.
[[nodiscard]] bool read_ahead_begin(parallel_pool& p, std::uint64_t wanted, bool counted, read_ahead_batch* batch);

// Without the lock, by the role's holder: the next files from the scan, up
// to the batch's `wanted`. Lists that cannot be opened or read are passed
// over as the writer passes them over, and the archive's own name is no
// file; a list whose open fails in a way that fails the writer's run, a
// list that cannot be read, a list that is not a regular file, the end of
// the arguments, or no memory for a name end the batch (`over`).
void read_ahead_scan(parallel_pool& p, read_ahead_batch* batch);

// Under the lock: the batch into the stock in one step, and the role given
// back with what was reserved and not used. The workers waiting for a file
// are woken when there is one for them (or when nothing more will come),
// and the writer when it may be waiting for one.
void read_ahead_end(parallel_pool& p, read_ahead_batch* batch);

// Called with the lock held in `hold`: the three above, the lock let go for
// the scan and held again on return. False when the role could not be
// taken (nothing was done, the lock was held throughout).
bool read_ahead_fill(parallel_pool& p, std::unique_lock<std::mutex>& hold, std::uint64_t wanted, bool counted);

// Under the lock: the earliest file of the stock made a job, now the
// caller's, at the end of the queue, numbered in argument order and counted
// as kJobCost, in a spare record where there is one. Null when the stock is
// empty, or when there is no memory for the job: then nothing more is read
// ahead (the stock stays as it is).
job* read_ahead_take(parallel_pool& p);

// Called by the writer with the lock held in `hold`, when no job is in the
// queue: the job of the file it adds. A worker's, where one began the file
// meanwhile; else the earliest file of the stock made the writer's own job
// (job_end::by_writer: it adds the file itself); with none there, after the
// batch being scanned, or scanned by the writer itself. Null when the scan
// is over, a signal came while it waited, or no memory is left for the job.
job* read_ahead_writers_job(parallel_pool& p, std::unique_lock<std::mutex>& hold);
