// The threads of parallel compression.
#include "tool/worker_threads.h"

#include <new>

#ifndef _WIN32
#include <csignal>
#include <initializer_list>

#include "tool/output_file.h"
#endif

namespace {

#ifndef _WIN32
struct start_record {
    void (*body)(void*);
    void* argument;
};

// The signals a fault raises in the thread that caused it stay unblocked,
// and so do those the run catches, which the handler passes on to the
// writer; every other one is for the writer alone.
void fill_asynchronous(sigset_t* set) {
    (void)sigfillset(set);
    for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
        (void)sigdelset(set, synchronous);
    }
    output_file_caught_signals_out(set);
}

extern "C" void* thread_entry(void* record) {
    const start_record start = *static_cast<start_record*>(record);
    delete static_cast<start_record*>(record);
    start.body(start.argument);
    return nullptr;
}
#endif

}  // namespace

bool worker_thread_start(worker_thread* t, void (*body)(void*), void* argument) {
#ifdef _WIN32
    // Exceptions stay inside this module.
    try {
        t->thread = std::thread(body, argument);
    } catch (...) {
        return false;
    }
    t->started = true;
    return true;
#else
    auto* record = new (std::nothrow) start_record{body, argument};
    if (record == nullptr) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete record;
        return false;
    }
    (void)pthread_attr_setstacksize(&attributes, kWorkerStackSize);
    // The new thread inherits the mask in force when it is made: block,
    // start, and put the writer's own mask back.
    sigset_t blocked;
    sigset_t previous;
    fill_asynchronous(&blocked);
    (void)pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const int made = pthread_create(&t->thread, &attributes, thread_entry, record);
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    (void)pthread_attr_destroy(&attributes);
    if (made != 0) {
        delete record;
        return false;
    }
    t->started = true;
    return true;
#endif
}

void worker_thread_join(worker_thread* t) {
    if (!t->started) return;
#ifdef _WIN32
    t->thread.join();
#else
    (void)pthread_join(t->thread, nullptr);
#endif
    t->started = false;
}
