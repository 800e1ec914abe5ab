#include "platform_seam.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "platform/directory_posix.h"
#include "platform/winapi.h"

namespace {

// fail_reads: the file, the first byte that cannot be read, and the
// position of each handle open on it (workers read on their own threads).
std::mutex reads_lock;
std::string failing_name;
unsigned long long failing_offset = 0;
int failing_times = 0;  // failures left; 0: every one
bool failing_limited = false;
std::map<HANDLE, unsigned long long> failing_handles;

// keep_removed: removals refused.
std::atomic<bool> keeping{false};

// change_after_read: the file, the changes still to come, and the position
// of each handle open on it.
std::string changing_name;
std::vector<std::pair<unsigned long long, std::function<void()>>> changes_to_come;
std::map<HANDLE, unsigned long long> changing_handles;

// replace_after_open: the name, and the file renamed over it once it is open.
std::string replaced_name;
std::string replacement;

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
    failing_handles.clear();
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
    changing_handles.clear();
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
        if (!failing_name.empty() && failing_name == name) failing_handles[opened] = 0;
        if (!changing_name.empty() && changing_name == name) changing_handles[opened] = 0;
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
        if (failing_handles.count(original) != 0) failing_handles[opened] = 0;
        if (changing_handles.count(original) != 0) changing_handles[opened] = 0;
    }
    return opened;
}

BOOL __wrap__ZN16kestrup_platform8ReadFileEPvS0_jPjS0_(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got,
                                                       LPOVERLAPPED overlapped) {
    ++seen[read_file];
    {
        const std::lock_guard<std::mutex> hold(reads_lock);
        auto at = failing_handles.find(file);
        if (at != failing_handles.end() && at->second + size > failing_offset &&
            (!failing_limited || failing_times > 0)) {
            if (failing_limited) --failing_times;
            count_fault();
            if (got != nullptr) *got = 0;
            SetLastError(ERROR_READ_FAULT);
            return FALSE;
        }
    }
    const BOOL ok = __real__ZN16kestrup_platform8ReadFileEPvS0_jPjS0_(file, buffer, size, got, overlapped);
    std::vector<std::function<void()>> due;
    {
        const std::lock_guard<std::mutex> hold(reads_lock);
        auto at = failing_handles.find(file);
        if (at != failing_handles.end() && got != nullptr) at->second += *got;
        auto changing = changing_handles.find(file);
        if (changing != changing_handles.end() && got != nullptr) {
            changing->second += *got;
            for (auto c = changes_to_come.begin(); c != changes_to_come.end();) {
                if (changing->second > c->first) {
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
    }
    return ok;
}

DWORD __wrap__ZN16kestrup_platform14SetFilePointerEPviPij(HANDLE file, LONG low, PLONG high, DWORD method) {
    ++seen[set_file_pointer];
    const DWORD moved = __real__ZN16kestrup_platform14SetFilePointerEPviPij(file, low, high, method);
    const std::lock_guard<std::mutex> hold(reads_lock);
    const unsigned long long to =
        (static_cast<unsigned long long>(high != nullptr ? static_cast<DWORD>(*high) : 0) << 32) | moved;
    auto at = failing_handles.find(file);
    if (at != failing_handles.end() && moved != INVALID_SET_FILE_POINTER) at->second = to;
    auto changing = changing_handles.find(file);
    if (changing != changing_handles.end() && moved != INVALID_SET_FILE_POINTER) changing->second = to;
    return moved;
}

BOOL __wrap__ZN16kestrup_platform11CloseHandleEPv(HANDLE object) {
    ++seen[close_handle];
    {
        const std::lock_guard<std::mutex> hold(reads_lock);
        failing_handles.erase(object);
        changing_handles.erase(object);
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
