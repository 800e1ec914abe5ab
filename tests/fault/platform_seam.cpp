/*
 * Linker wrappers take the program's calls to a set of platform file functions and pass them on to
 * the real ones, unless a test has armed a fault. One mechanism numbers calls between start() and
 * stop() and fails a chosen one through fails(). The other follows read positions per handle, so
 * that reads fail from a given byte; its state is shared under reads_lock. CreateFileA serves
 * both: it is counted, then puts a matching handle under watch. Read faults and replacements act
 * on opens that come after they are armed.
 */
#include "platform_seam.h"

#include <cstdio>
#include <map>
#include <mutex>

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

// replace_after_open: the name, and the file renamed over it once it is open.
std::string replaced_name;
std::string replacement;

// The counting state is not covered by reads_lock, so counted calls must come from one thread at a
// time.
bool counting = false;
long fail_number = 0;
std::vector<platform_seam::call> calls;

// Records the call; true when it is the one to fail.
bool fails(const char* function, const char* name) {
    if (!counting) return false;
    calls.push_back({function, name != nullptr ? name : "", false});
    // The size after the push is the call's number, from 1: with fail_number 3 the third call
    // matches. 0 never matches, as the size is at least 1 here.
    if (static_cast<long>(calls.size()) != fail_number) return false;
    calls.back().failed = true;
    return true;
}

}  // namespace

namespace platform_seam {

void start(long fail_at) {
    calls.clear();
    fail_number = fail_at;
    counting = true;
}
// The calls stay, so log() can be read afterwards. Read faults are not affected; fail_reads() with
// an empty name ends those.
void stop() { counting = false; }
void fail_reads(const std::string& name, unsigned long long offset, int times) {
    const std::lock_guard<std::mutex> hold(reads_lock);
    failing_name = name;
    failing_offset = offset;
    failing_times = times;
    // Kept apart from the countdown, so that a limited run which has counted down to 0 is not
    // taken for "every read fails".
    failing_limited = times != 0;
    // Handles watched for an earlier name are forgotten, which is also how an empty name ends the
    // fault at once.
    failing_handles.clear();
}
void replace_after_open(const std::string& name, const std::string& with) {
    const std::lock_guard<std::mutex> hold(reads_lock);
    replaced_name = name;
    replacement = with;
}
std::vector<call> log() { return calls; }

}  // namespace platform_seam

// The symbols as the linker knows them (Itanium C++ names of winapi.h's
// functions, in namespace kestrup_platform).
extern "C" {
// With --wrap the linker binds each __real_ name to the platform's own function and sends callers
// to the __wrap_ one. extern "C" keeps these names from being mangled again; parameter types must
// match the encoded ones by hand.
HANDLE __real__ZN16kestrup_platform11CreateFileAEPKcjjPvjjS2_(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                                              HANDLE);
BOOL __real__ZN16kestrup_platform11CloseHandleEPv(HANDLE);
BOOL __real__ZN16kestrup_platform11MoveFileExAEPKcS1_j(LPCSTR, LPCSTR, DWORD);
BOOL __real__ZN16kestrup_platform11DeleteFileAEPKc(LPCSTR);
BOOL __real__ZN16kestrup_platform26GetFileInformationByHandleEPvPNS_26BY_HANDLE_FILE_INFORMATIONE(
    HANDLE, LPBY_HANDLE_FILE_INFORMATION);
DWORD __real__ZN16kestrup_platform11GetFileTypeEPv(HANDLE);
BOOL __real__ZN16kestrup_platform8ReadFileEPvS0_jPjS0_(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
DWORD __real__ZN16kestrup_platform14SetFilePointerEPviPij(HANDLE, LONG, PLONG, DWORD);
HANDLE __real__ZN16kestrup_platform10ReOpenFileEPvjjj(HANDLE, DWORD, DWORD, DWORD);

HANDLE __wrap__ZN16kestrup_platform11CreateFileAEPKcjjPvjjS2_(LPCSTR name, DWORD access, DWORD share,
                                                              LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                                              DWORD flags, HANDLE model) {
    if (fails("CreateFileA", name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE opened = __real__ZN16kestrup_platform11CreateFileAEPKcjjPvjjS2_(name, access, share, security, disposition,
                                                                           flags, model);
    if (opened != INVALID_HANDLE_VALUE && name != nullptr) {
        const std::lock_guard<std::mutex> hold(reads_lock);
        if (!failing_name.empty() && failing_name == name) failing_handles[opened] = 0;
        if (!replaced_name.empty() && replaced_name == name) {
            (void)std::rename(replacement.c_str(), name);
            // Cleared whether or not the rename worked, so one open triggers it at most once.
            replaced_name.clear();
        }
    }
    return opened;
}

// A handle reopened from a failing one fails as it does, from its own start.
HANDLE __wrap__ZN16kestrup_platform10ReOpenFileEPvjjj(HANDLE original, DWORD access, DWORD share, DWORD flags) {
    // Not passed through fails(), so a reopen does not shift the call numbers.
    HANDLE opened = __real__ZN16kestrup_platform10ReOpenFileEPvjjj(original, access, share, flags);
    if (opened != INVALID_HANDLE_VALUE) {
        const std::lock_guard<std::mutex> hold(reads_lock);
        if (failing_handles.count(original) != 0) failing_handles[opened] = 0;
    }
    return opened;
}

BOOL __wrap__ZN16kestrup_platform8ReadFileEPvS0_jPjS0_(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got,
                                                       LPOVERLAPPED overlapped) {
    {
        const std::lock_guard<std::mutex> hold(reads_lock);
        auto at = failing_handles.find(file);
        // With offset 100, a read of 60 at 0 passes, and at 60 a read of 40 still passes (100 is
        // not beyond 100) but one of 60 fails whole. A failed read leaves the position alone, so a
        // retry meets the fault again.
        if (at != failing_handles.end() && at->second + size > failing_offset &&
            (!failing_limited || failing_times > 0)) {
            if (failing_limited) --failing_times;
            if (got != nullptr) *got = 0;
            SetLastError(ERROR_READ_FAULT);
            return FALSE;
        }
    }
    // The lock is not held here, so reads on other threads can go on meanwhile.
    const BOOL ok = __real__ZN16kestrup_platform8ReadFileEPvS0_jPjS0_(file, buffer, size, got, overlapped);
    const std::lock_guard<std::mutex> hold(reads_lock);
    // Looked up afresh, because the handle's entry may have been erased while the lock was free.
    auto at = failing_handles.find(file);
    // Advances by the bytes delivered, not those asked for, so a short read at the end of the file
    // keeps the position right.
    if (at != failing_handles.end() && got != nullptr) at->second += *got;
    return ok;
}

DWORD __wrap__ZN16kestrup_platform14SetFilePointerEPviPij(HANDLE file, LONG low, PLONG high, DWORD method) {
    const DWORD moved = __real__ZN16kestrup_platform14SetFilePointerEPviPij(file, low, high, method);
    const std::lock_guard<std::mutex> hold(reads_lock);
    auto at = failing_handles.find(file);
    if (at != failing_handles.end() && moved != INVALID_SET_FILE_POINTER) {
        // The call returns the low 32 bits and leaves the high ones in *high: high 1 and low 5
        // give 4294967301. The DWORD cast prevents sign extension.
        at->second = (static_cast<unsigned long long>(high != nullptr ? static_cast<DWORD>(*high) : 0) << 32) | moved;
    }
    return moved;
}

BOOL __wrap__ZN16kestrup_platform11CloseHandleEPv(HANDLE object) {
    {
        const std::lock_guard<std::mutex> hold(reads_lock);
        // Erased before the real close: afterwards the system may give the same handle value to
        // another thread's open, whose new entry would be lost.
        failing_handles.erase(object);
    }
    const bool failing = fails("CloseHandle", nullptr);
    const BOOL closed = __real__ZN16kestrup_platform11CloseHandleEPv(object);
    if (!failing) return closed;
    // Set after the real close, which could otherwise overwrite the error.
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

BOOL __wrap__ZN16kestrup_platform11MoveFileExAEPKcS1_j(LPCSTR from, LPCSTR to, DWORD flags) {
    // The log gets the destination name, not the source.
    if (fails("MoveFileExA", to)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return __real__ZN16kestrup_platform11MoveFileExAEPKcS1_j(from, to, flags);
}

BOOL __wrap__ZN16kestrup_platform11DeleteFileAEPKc(LPCSTR name) {
    if (fails("DeleteFileA", name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return __real__ZN16kestrup_platform11DeleteFileAEPKc(name);
}

BOOL __wrap__ZN16kestrup_platform26GetFileInformationByHandleEPvPNS_26BY_HANDLE_FILE_INFORMATIONE(
    HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
    if (fails("GetFileInformationByHandle", nullptr)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return __real__ZN16kestrup_platform26GetFileInformationByHandleEPvPNS_26BY_HANDLE_FILE_INFORMATIONE(file, info);
}

DWORD __wrap__ZN16kestrup_platform11GetFileTypeEPv(HANDLE file) {
    // No error code is set here; the returned type alone signals the failure.
    if (fails("GetFileType", nullptr)) return FILE_TYPE_UNKNOWN;
    return __real__ZN16kestrup_platform11GetFileTypeEPv(file);
}
}
