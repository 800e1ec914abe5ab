#include "platform_seam.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "platform/directory_posix.h"
#include "platform/winapi.h"

namespace {

// The handles open on a file one of the read seams watches (fail_reads,
// change_after_read, hold_reads), reopened ones too, with each handle's
// position (workers read on their own threads, each through its own handle)
// and what is watched on it.
struct watched_handle {
    unsigned long long position = 0;
    bool failing = false;   // fail_reads
    bool changing = false;  // change_after_read
    std::string name;       // hold_reads: the name it was opened as; empty when no hold names it
};
std::mutex reads_lock;
std::map<HANDLE, watched_handle> watched;

// fail_reads: the file, and the first byte that cannot be read.
std::string failing_name;
unsigned long long failing_offset = 0;
int failing_times = 0;  // failures left; 0: every one
bool failing_limited = false;

// keep_removed: removals refused.
std::atomic<bool> keeping{false};

// change_after_read: the file, the changes still to come, and how many
// are not made yet (one due is made outside reads_lock). Until all are
// made, reads of the file go one at a time (change_order), each change
// made before the next read begins.
std::string changing_name;
std::vector<std::pair<unsigned long long, std::function<void()>>> changes_to_come;
std::size_t changes_unmade = 0;
std::mutex change_order;

// replace_after_open: the name, and the file renamed over it once it is open.
std::string replaced_name;
std::string replacement;

// hold_reads: the holds, how long a read may wait, what came of each, and
// a read's wait ending.
std::vector<platform_seam::read_hold> holds;
std::vector<platform_seam::hold_outcome> hold_results;
std::vector<bool> awaited_seen;
std::chrono::milliseconds hold_limit{0};
unsigned long hold_generation = 0;  // counts hold_reads() calls
std::condition_variable hold_released;

// Under reads_lock: a hold names the file.
bool held_or_awaited(const char* name) {
    for (const platform_seam::read_hold& h : holds) {
        if (h.name == name || h.until == name) return true;
    }
    return false;
}

// Under reads_lock (held by `lock`), before a read of `size` bytes from
// `from` through a handle open on `name`: the holds whose awaited read this
// is end their wait, and the hold whose read this is waits for its own.
void order_read(std::unique_lock<std::mutex>& lock, const std::string& name, unsigned long long from,
                unsigned long long size) {
    for (std::size_t i = 0; i < holds.size(); ++i) {
        if (!awaited_seen[i] && holds[i].until == name && from >= holds[i].from && from < holds[i].to) {
            awaited_seen[i] = true;
            hold_released.notify_all();
        }
    }
    for (std::size_t i = 0; i < holds.size(); ++i) {
        const platform_seam::read_hold& h = holds[i];
        if (hold_results[i].reached || h.name != name || from > h.byte || h.byte - from >= size) continue;
        hold_results[i].reached = true;
        // hold_reads() again (or none) ends the wait too.
        const unsigned long generation = hold_generation;
        if (!hold_released.wait_for(lock, hold_limit,
                                    [&] { return hold_generation != generation || awaited_seen[i]; })) {
            hold_results[i].timed_out = true;
        }
        return;
    }
}

// Under reads_lock: stops watching for one seam on every handle (`clear`
// forgets that seam's part) and forgets the handles no seam watches any more.
template <class Clear>
void unwatch(Clear clear) {
    for (auto at = watched.begin(); at != watched.end();) {
        clear(at->second);
        const watched_handle& w = at->second;
        if (!w.failing && !w.changing && w.name.empty()) at = watched.erase(at);
        else ++at;
    }
}

// The counting state is not covered by reads_lock, so counted calls must come from one thread at a
// time.
bool counting = false;
long fail_number = 0;
std::vector<platform_seam::call> calls;

// Faults injected since the seam was last armed, and by whom it was armed.
std::atomic<long> injected{0};
std::atomic<long> injected_elsewhere{0};
std::thread::id armed_by;

void arm() {
    injected = 0;
    injected_elsewhere = 0;
    armed_by = std::this_thread::get_id();
}
void count_fault() {
    ++injected;
    if (std::this_thread::get_id() != armed_by) ++injected_elsewhere;
}

// Calls seen by each wrapper, in the order of platform_seam::wrapped_functions().
enum wrapper {
    create_file,
    close_handle,
    create_in_directory,
    rename_in_directory,
    remove_in_directory,
    file_information,
    file_type,
    read_file,
    set_file_pointer,
    reopen_file,
    wrapper_count
};
std::atomic<long> seen[wrapper_count];

// Records the call; true when it is the one to fail.
bool fails(const char* function, const char* name) {
    if (!counting) return false;
    calls.push_back({function, name != nullptr ? name : "", false});
    if (static_cast<long>(calls.size()) != fail_number) return false;
    calls.back().failed = true;
    count_fault();
    return true;
}

}  // namespace

namespace platform_seam {

void start(long fail_at) {
    arm();
    calls.clear();
    fail_number = fail_at;
    counting = true;
}
void stop() { counting = false; }
void fail_reads(const std::string& name, unsigned long long offset, int times) {
    const std::lock_guard<std::mutex> hold(reads_lock);
    arm();
    failing_name = name;
    failing_offset = offset;
    failing_times = times;
    failing_limited = times != 0;
    unwatch([](watched_handle& w) { w.failing = false; });
}
void replace_after_open(const std::string& name, const std::string& with) {
    const std::lock_guard<std::mutex> hold(reads_lock);
    arm();
    replaced_name = name;
    replacement = with;
}
void keep_removed(bool on) {
    arm();
    keeping = on;
}
void change_after_read(const std::string& name,
                       const std::vector<std::pair<unsigned long long, std::function<void()>>>& changes) {
    const std::lock_guard<std::mutex> hold(reads_lock);
    arm();
    changing_name = name;
    changes_to_come = changes;
    changes_unmade = changes.size();
    unwatch([](watched_handle& w) { w.changing = false; });
}
void hold_reads(const std::vector<read_hold>& to_hold, std::chrono::milliseconds limit) {
    const std::lock_guard<std::mutex> hold(reads_lock);
    holds = to_hold;
    hold_results.assign(holds.size(), hold_outcome{});
    awaited_seen.assign(holds.size(), false);
    hold_limit = limit;
    ++hold_generation;
    unwatch([](watched_handle& w) { w.name.clear(); });
    hold_released.notify_all();  // a read still waiting from the last ones goes on
}
std::vector<hold_outcome> held_reads() {
    const std::lock_guard<std::mutex> hold(reads_lock);
    return hold_results;
}
std::vector<call> log() { return calls; }
long faults() { return injected; }
long faults_on_other_threads() { return injected_elsewhere; }

const std::vector<std::string>& wrapped_functions() {
    static const std::vector<std::string> names = {"CreateFileA",      "CloseHandle",      "directory_create_file",
                                                   "directory_rename", "directory_remove", "GetFileInformationByHandle",
                                                   "GetFileType",      "ReadFile",         "SetFilePointer",
                                                   "ReOpenFile"};
    return names;
}
long calls_through(const std::string& function) {
    const std::vector<std::string>& names = wrapped_functions();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == function) return seen[i];
    }
    return -1;
}
void reset_calls_through() {
    for (std::atomic<long>& n : seen) n = 0;
}

}  // namespace platform_seam

// The symbols as the linker knows them (Itanium C++ names of winapi.h's
// functions, in namespace kestrup_platform).
extern "C" {
HANDLE __real__ZN16kestrup_platform11CreateFileAEPKcjjPvjjS2_(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                                              HANDLE);
BOOL __real__ZN16kestrup_platform11CloseHandleEPv(HANDLE);
HANDLE __real__ZN16kestrup_platform21directory_create_fileEPKNS_14held_directoryEPKcjjj(const held_directory*,
                                                                                        const char*, DWORD, DWORD,
                                                                                        unsigned);
bool __real__ZN16kestrup_platform16directory_renameEPKNS_14held_directoryEPKcS4_(const held_directory*, const char*,
                                                                                 const char*);
bool __real__ZN16kestrup_platform16directory_removeEPKNS_14held_directoryEPKc(const held_directory*, const char*);
BOOL __real__ZN16kestrup_platform26GetFileInformationByHandleEPvPNS_26BY_HANDLE_FILE_INFORMATIONE(
    HANDLE, LPBY_HANDLE_FILE_INFORMATION);
DWORD __real__ZN16kestrup_platform11GetFileTypeEPv(HANDLE);
BOOL __real__ZN16kestrup_platform8ReadFileEPvS0_jPjS0_(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
DWORD __real__ZN16kestrup_platform14SetFilePointerEPviPij(HANDLE, LONG, PLONG, DWORD);
HANDLE __real__ZN16kestrup_platform10ReOpenFileEPvjjj(HANDLE, DWORD, DWORD, DWORD);

HANDLE __wrap__ZN16kestrup_platform11CreateFileAEPKcjjPvjjS2_(LPCSTR name, DWORD access, DWORD share,
                                                              LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                                              DWORD flags, HANDLE model) {
    ++seen[create_file];
    if (fails("CreateFileA", name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE opened = __real__ZN16kestrup_platform11CreateFileAEPKcjjPvjjS2_(name, access, share, security, disposition,
                                                                           flags, model);
    if (opened != INVALID_HANDLE_VALUE && name != nullptr) {
        const std::lock_guard<std::mutex> hold(reads_lock);
        const bool failing = !failing_name.empty() && failing_name == name;
        const bool changing = !changing_name.empty() && changing_name == name;
        const bool ordered = held_or_awaited(name);
        if (failing || changing || ordered) watched[opened] = watched_handle{0, failing, changing, ordered ? name : ""};
        if (!replaced_name.empty() && replaced_name == name) {
            if (std::rename(replacement.c_str(), name) == 0) count_fault();
            replaced_name.clear();
        }
    }
    return opened;
}

// A handle reopened from a failing one fails as it does, from its own start.
HANDLE __wrap__ZN16kestrup_platform10ReOpenFileEPvjjj(HANDLE original, DWORD access, DWORD share, DWORD flags) {
    ++seen[reopen_file];
    HANDLE opened = __real__ZN16kestrup_platform10ReOpenFileEPvjjj(original, access, share, flags);
    if (opened != INVALID_HANDLE_VALUE) {
        const std::lock_guard<std::mutex> hold(reads_lock);
        const auto at = watched.find(original);
        if (at != watched.end()) {
            watched_handle reopened = at->second;
            reopened.position = 0;
            watched[opened] = reopened;
        }
    }
    return opened;
}

BOOL __wrap__ZN16kestrup_platform8ReadFileEPvS0_jPjS0_(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got,
                                                       LPOVERLAPPED overlapped) {
    ++seen[read_file];
    std::unique_lock<std::mutex> in_order(change_order, std::defer_lock);
    {
        std::unique_lock<std::mutex> hold(reads_lock);
        auto at = watched.find(file);
        if (at != watched.end() && !at->second.name.empty()) {
            const std::string name = at->second.name;  // the wait may change the map
            order_read(hold, name, at->second.position, size);
            at = watched.find(file);
        }
        if (at != watched.end() && at->second.failing && at->second.position + size > failing_offset &&
            (!failing_limited || failing_times > 0)) {
            if (failing_limited) --failing_times;
            count_fault();
            if (got != nullptr) *got = 0;
            SetLastError(ERROR_READ_FAULT);
            return FALSE;
        }
        if (at != watched.end() && at->second.changing && changes_unmade > 0) {
            hold.unlock();  // change_order before reads_lock, as below
            in_order.lock();
        }
    }
    const BOOL ok = __real__ZN16kestrup_platform8ReadFileEPvS0_jPjS0_(file, buffer, size, got, overlapped);
    std::vector<std::function<void()>> due;
    {
        const std::lock_guard<std::mutex> hold(reads_lock);
        auto at = watched.find(file);
        if (at != watched.end() && got != nullptr) {
            at->second.position += *got;
            for (auto c = changes_to_come.begin(); at->second.changing && c != changes_to_come.end();) {
                if (at->second.position > c->first) {
                    due.push_back(c->second);
                    c = changes_to_come.erase(c);
                } else {
                    ++c;
                }
            }
        }
    }
    for (const auto& change : due) {
        change();
        count_fault();
        const std::lock_guard<std::mutex> hold(reads_lock);
        --changes_unmade;
    }
    return ok;
}

DWORD __wrap__ZN16kestrup_platform14SetFilePointerEPviPij(HANDLE file, LONG low, PLONG high, DWORD method) {
    ++seen[set_file_pointer];
    const DWORD moved = __real__ZN16kestrup_platform14SetFilePointerEPviPij(file, low, high, method);
    const std::lock_guard<std::mutex> hold(reads_lock);
    const unsigned long long to =
        (static_cast<unsigned long long>(high != nullptr ? static_cast<DWORD>(*high) : 0) << 32) | moved;
    auto at = watched.find(file);
    if (at != watched.end() && moved != INVALID_SET_FILE_POINTER) at->second.position = to;
    return moved;
}

BOOL __wrap__ZN16kestrup_platform11CloseHandleEPv(HANDLE object) {
    ++seen[close_handle];
    {
        const std::lock_guard<std::mutex> hold(reads_lock);
        watched.erase(object);
    }
    const bool failing = fails("CloseHandle", nullptr);
    const BOOL closed = __real__ZN16kestrup_platform11CloseHandleEPv(object);
    if (!failing) return closed;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

HANDLE __wrap__ZN16kestrup_platform21directory_create_fileEPKNS_14held_directoryEPKcjjj(const held_directory* dir,
                                                                                        const char* name, DWORD access,
                                                                                        DWORD share, unsigned mode) {
    ++seen[create_in_directory];
    if (fails("directory_create_file", name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return __real__ZN16kestrup_platform21directory_create_fileEPKNS_14held_directoryEPKcjjj(dir, name, access, share,
                                                                                            mode);
}

bool __wrap__ZN16kestrup_platform16directory_renameEPKNS_14held_directoryEPKcS4_(const held_directory* dir,
                                                                                 const char* from, const char* to) {
    ++seen[rename_in_directory];
    if (fails("directory_rename", to)) {
        errno = EACCES;
        return false;
    }
    return __real__ZN16kestrup_platform16directory_renameEPKNS_14held_directoryEPKcS4_(dir, from, to);
}

bool __wrap__ZN16kestrup_platform16directory_removeEPKNS_14held_directoryEPKc(const held_directory* dir,
                                                                              const char* name) {
    ++seen[remove_in_directory];
    if (keeping) {
        count_fault();
        errno = EACCES;
        return false;
    }
    if (fails("directory_remove", name)) {
        errno = EACCES;
        return false;
    }
    return __real__ZN16kestrup_platform16directory_removeEPKNS_14held_directoryEPKc(dir, name);
}

BOOL __wrap__ZN16kestrup_platform26GetFileInformationByHandleEPvPNS_26BY_HANDLE_FILE_INFORMATIONE(
    HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    ++seen[file_information];
    if (fails("GetFileInformationByHandle", nullptr)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return __real__ZN16kestrup_platform26GetFileInformationByHandleEPvPNS_26BY_HANDLE_FILE_INFORMATIONE(file, info);
}

DWORD __wrap__ZN16kestrup_platform11GetFileTypeEPv(HANDLE file) {
    ++seen[file_type];
    if (fails("GetFileType", nullptr)) return FILE_TYPE_UNKNOWN;
    return __real__ZN16kestrup_platform11GetFileTypeEPv(file);
}
}
