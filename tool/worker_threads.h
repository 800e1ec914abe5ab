// The threads of parallel compression: started with a small stack and with
// every asynchronous signal blocked but those a run catches
// (tool/output_file.h). A signal sent to the process (or to a worker's
// thread id with kill) is taken by the writer thread, or by a worker that
// passes it on to the writer (as one sent to a worker's thread alone, with
// tgkill, is); either way the writer's waits are cut short. The handler
// marks the run as interrupted before a wait of the worker that the signal
// cut short comes back.
//
// The writer thread starts and joins them; a record belongs to it.
#pragma once

#include <cstddef>

#ifdef _WIN32
#include <thread>
#else
#include <pthread.h>
#endif

// The stack a worker gets (zlib's deflate and the worker's own frames need
// a few KiB): small, so that many workers fit where address space is short.
inline constexpr std::size_t kWorkerStackSize = std::size_t{512} << 10;

struct worker_thread {
#ifdef _WIN32
    std::thread thread;
#else
    pthread_t thread;
#endif
    bool started = false;
};

// Starts `body(argument)` on a new thread. False, with nothing started, when
// the system gives no thread (no memory, a thread limit).
[[nodiscard]] bool worker_thread_start(worker_thread* t, void (*body)(void*), void* argument);

// Waits for a started thread to end; a record that was never started is
// left as it is.
void worker_thread_join(worker_thread* t);
