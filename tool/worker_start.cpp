// The worker pool's start and stop (declared in tool/parallel_add.h): the
// workers sized to the descriptor and memory limits, the read-ahead's stock,
// the threads started; at the stop, the workers cancelled and joined and
// everything the pool holds freed. Runs once in a run, on the writer
// thread; compiled for size (CMakeLists.txt), as the run's other once-a-run
// code is.
#include <cstdlib>
#include <new>

#include "tool/address_space.h"
#include "tool/parallel_add.h"
#include "tool/parallel_pool.h"
#include "tool/read_ahead.h"
#include "tool/run_settings.h"
#include "tool/worker_threads.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

parallel_pool* parallel_add_start(int workers, int argc, char* const* argv, const compressor_engine* engine,
                                  std::uint64_t split) {
    if (workers < 2) return nullptr;
    std::size_t budget = budget_from_environment();
    // Under a memory limit only as many workers start, with only as much
    // budget, as leave the writer its reserve: any thread count then
    // succeeds wherever one thread does.
    std::uint64_t room = 0;
    const bool limited = address_space_room(&room);
    // What the engine holds for the run's biggest blocks, at its costliest
    // level, on the writer and on each worker: blocks are at most `split`.
    const std::uint64_t held = engine->held != nullptr ? engine->held(split, 9) : 0;
    const std::uint64_t writer_reserve = kWriterReserve + held;
    const std::uint64_t worker_cost = kWorkerCost + held;
    if (limited) {
#if defined(__GLIBC__)
        // Every thread allocates from the one heap: glibc would otherwise
        // reserve 64 MiB of address space for each worker's own arena.
        (void)mallopt(M_ARENA_MAX, 1);
#endif
        const std::uint64_t spare = room > writer_reserve ? room - writer_reserve : 0;
        const std::uint64_t fit = spare / (2 * worker_cost);  // half of it at most for the workers' own needs
        if (fit < static_cast<std::uint64_t>(workers)) workers = static_cast<int>(fit);
        const std::uint64_t chunks = (spare - static_cast<std::uint64_t>(workers) * worker_cost) / 2;
        if (chunks < budget) budget = static_cast<std::size_t>(chunks);
        if (workers < 1) return nullptr;
    }
    auto* pool = new (std::nothrow) parallel_pool;
    if (pool == nullptr) return nullptr;
    arg_scan_begin(&pool->source, arg_scan_mode::read_ahead, argc, argv);
    pool->split = split;
    pool->engine = engine;
    pool->budget = budget;
    pool->memory_limited = limited;
    pool->writer_reserve = writer_reserve;
    // Under a memory limit the workers' reserve counts no block buffers:
    // big stored files are then read as any other file.
    pool->block_window = limited ? 0 : 2 * static_cast<std::uint64_t>(workers) + 2;
    if (!descriptors_in_use(&pool->descriptor_limit, &pool->writer_descriptors)) {
        pool->descriptor_limit = 0;
        pool->writer_descriptors = 0;
    }
    pool->workers = workers;
    pool->threads = new (std::nothrow) worker_thread[static_cast<std::size_t>(workers)];
    if (pool->threads == nullptr || !read_ahead_start(*pool)) {
        delete[] pool->threads;
        delete pool;
        return nullptr;
    }
    // A thread that cannot be started leaves the ones that did.
    for (int i = 0; i < workers && worker_thread_start(&pool->threads[i], worker_main, pool); ++i) {
        ++pool->thread_count;
    }
    if (pool->thread_count == 0) {
        delete[] pool->threads;
        read_ahead_free(*pool);
        delete pool;
        return nullptr;
    }
    // The writer makes a job itself when no worker has made it by the time
    // it needs it; at the start it would always win that race, and a run of
    // one big file would be the writer's alone. It waits for the first job
    // (or for the workers to have nothing to make, or no budget for it).
    std::unique_lock<std::mutex> hold(pool->lock);
    if (pool->budget >= kJobCost) {
        pool->writer_waits.wait(hold, [&] {
            return pool->found > 0 || pool->source_done || pool->cancelled || pool->exited == pool->thread_count;
        });
    }
    return pool;
}

void parallel_add_stop(parallel_pool* pool) {
    if (pool == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->cancelled = true;
        pool->workers_wait.notify_all();
        pool->idle_wait.notify_all();
        pool->blocks_wait.notify_all();
    }
    for (int i = 0; i < pool->thread_count; ++i) worker_thread_join(&pool->threads[i]);
    delete[] pool->threads;
    for (job* j = pool->first; j != nullptr;) {
        job* next = j->next;
        free_job(j);
        j = next;
    }
    for (job* j = pool->spare_jobs; j != nullptr;) {
        job* next = j->next;
        delete j;
        j = next;
    }
    for (chunk* c = pool->spare_blocks; c != nullptr;) {
        chunk* next = c->next;
        std::free(c);
        c = next;
    }
    read_ahead_free(*pool);
    arg_scan_end(&pool->source);
    delete pool;
}
