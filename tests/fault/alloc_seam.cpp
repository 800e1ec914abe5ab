/*
 * Numbers, logs and optionally fails heap calls while a count is running, and keeps the set of
 * blocks still live. Each allocating wrapper asks next() before the real function and hands the
 * result to track(); free goes through untrack() whether or not a count runs. The state is plain
 * file-level variables without a lock. start() resets it, and stop() leaves the log and counters
 * readable.
 */
#include "alloc_seam.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include <unistd.h>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t n, std::size_t size);
void* __real_realloc(void* p, std::size_t size);
char* __real_strdup(const char* s);
void __real_free(void* p);
}

namespace {

bool counting = false;
bool record_output = false;
long seen = 0;
long fail_at = 0;
long failed = 0;
long freed = 0;
bool busy = false;  // the seam's own bookkeeping is running: pass straight through

// Built on first use and never destroyed, so that frees during exit still find it.
std::unordered_set<void*>& live_blocks() {
    static auto* blocks = new std::unordered_set<void*>;
    return *blocks;
}
std::vector<alloc_seam::allocation>& entries() {
    static auto* log = new std::vector<alloc_seam::allocation>;
    return *log;
}

// Numbers one allocation; true when it is the one to fail.
bool next(char kind, std::size_t size, const char* text) {
    busy = true;
    ++seen;
    long at = -1;
    if (record_output) {
        // Text still in the stdio buffer has not moved the descriptor's offset, so it is flushed
        // first. On a pipe lseek fails and the entry keeps -1.
        std::fflush(stdout);
        at = static_cast<long>(::lseek(STDOUT_FILENO, 0, SEEK_CUR));
    }
    // seen is already raised, so it is at least 1 and a fail_at of 0 matches nothing. With fail_at
    // 3, only the third call fails; the fourth goes through.
    const bool fails = seen == fail_at;
    entries().push_back({kind, size, text != nullptr ? std::string(text) : std::string(), at, fails});
    busy = false;
    if (fails) {
        ++failed;
        errno = ENOMEM;
    }
    return fails;
}

void track(void* p) {
    if (p == nullptr) return;
    busy = true;
    live_blocks().insert(p);
    busy = false;
}

void untrack(void* p) {
    if (p == nullptr || busy) return;
    busy = true;
    // Blocks from before start() are not in the set and change nothing; after stop() a tracked
    // block is still forgotten, but not counted.
    if (live_blocks().erase(p) != 0 && counting) ++freed;
    busy = false;
}

bool active() { return counting && !busy; }

}  // namespace

extern "C" {

void* __wrap_malloc(std::size_t size) {
    if (!active()) return __real_malloc(size);
    if (next('m', size, nullptr)) return nullptr;
    void* p = __real_malloc(size);
    track(p);
    return p;
}

void* __wrap_calloc(std::size_t n, std::size_t size) {
    if (!active()) return __real_calloc(n, size);
    if (next('c', n * size, nullptr)) return nullptr;
    void* p = __real_calloc(n, size);
    track(p);
    return p;
}

void* __wrap_realloc(void* p, std::size_t size) {
    if (!active()) {
        void* q = __real_realloc(p, size);
        // A tracked block that moves after stop() must stay tracked under its new address, or
        // live() would keep counting the old one.
        if (q != nullptr && q != p && !busy) {
            busy = true;
            if (live_blocks().erase(p) != 0) live_blocks().insert(q);
            busy = false;
        }
        return q;
    }
    if (next('r', size, nullptr)) return nullptr;  // the old block stays as it was
    void* q = __real_realloc(p, size);
    if (q != nullptr) {
        // During a count, resizing a tracked block adds one to frees(), even when the address
        // stays the same.
        untrack(p);
        track(q);
    }
    return q;
}

char* __wrap_strdup(const char* s) {
    if (!active()) return __real_strdup(s);
    if (next('s', std::strlen(s) + 1, s)) return nullptr;
    char* p = __real_strdup(s);
    track(p);
    return p;
}

void __wrap_free(void* p) {
    // Forgotten before it is released, since the allocator may then hand out the same address
    // again.
    untrack(p);
    __real_free(p);
}

}  // extern "C"

namespace alloc_seam {

void start(long fail, bool record) {
    busy = true;
    entries().clear();
    // Forgets the addresses without freeing the blocks, so leftovers from an earlier run do not
    // show in live().
    live_blocks().clear();
    busy = false;
    seen = 0;
    failed = 0;
    freed = 0;
    fail_at = fail;
    record_output = record;
    counting = true;
}

void stop() { counting = false; }

long count() { return seen; }

long faults() { return failed; }

long frees() { return freed; }

const std::vector<allocation>& log() { return entries(); }

std::size_t live() { return live_blocks().size(); }

}  // namespace alloc_seam

tool_result run_tool_in_seam(const std::vector<std::string>& args, long fail_at) {
    // Output recording is on, so a caller can cut a full run's output at the point where a given
    // allocation was asked for.
    return run_tool(
        args, [fail_at] { alloc_seam::start(fail_at, true); }, [] { alloc_seam::stop(); });
}
