#include "platform_seam.h"

#include "platform/winapi.h"

namespace {

bool counting = false;
long fail_number = 0;
std::vector<platform_seam::call> calls;

// Records the call; true when it is the one to fail.
bool fails(const char* function, const char* name) {
    if (!counting) return false;
    calls.push_back({function, name != nullptr ? name : "", false});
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
void stop() { counting = false; }
std::vector<call> log() { return calls; }

}  // namespace platform_seam

// The symbols as the linker knows them (Itanium C++ names of winapi.h's
// functions, in namespace kestrup_platform).
extern "C" {
HANDLE __real__ZN16kestrup_platform11CreateFileAEPKcjjPvjjS2_(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                                              HANDLE);
BOOL __real__ZN16kestrup_platform11CloseHandleEPv(HANDLE);
BOOL __real__ZN16kestrup_platform11MoveFileExAEPKcS1_j(LPCSTR, LPCSTR, DWORD);
BOOL __real__ZN16kestrup_platform11DeleteFileAEPKc(LPCSTR);
BOOL __real__ZN16kestrup_platform26GetFileInformationByHandleEPvPNS_26BY_HANDLE_FILE_INFORMATIONE(
    HANDLE, LPBY_HANDLE_FILE_INFORMATION);
DWORD __real__ZN16kestrup_platform11GetFileTypeEPv(HANDLE);

HANDLE __wrap__ZN16kestrup_platform11CreateFileAEPKcjjPvjjS2_(LPCSTR name, DWORD access, DWORD share,
                                                              LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                                              DWORD flags, HANDLE model) {
    if (fails("CreateFileA", name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return __real__ZN16kestrup_platform11CreateFileAEPKcjjPvjjS2_(name, access, share, security, disposition, flags,
                                                                  model);
}

BOOL __wrap__ZN16kestrup_platform11CloseHandleEPv(HANDLE object) {
    const bool failing = fails("CloseHandle", nullptr);
    const BOOL closed = __real__ZN16kestrup_platform11CloseHandleEPv(object);
    if (!failing) return closed;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

BOOL __wrap__ZN16kestrup_platform11MoveFileExAEPKcS1_j(LPCSTR from, LPCSTR to, DWORD flags) {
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
    if (fails("GetFileType", nullptr)) return FILE_TYPE_UNKNOWN;
    return __real__ZN16kestrup_platform11GetFileTypeEPv(file);
}
}
