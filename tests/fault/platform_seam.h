// Test-only seam over the platform calls that put the archive in place.
// The fault test program is linked with -Wl,--wrap for CreateFileA,
// CloseHandle, MoveFileExA, DeleteFileA, GetFileInformationByHandle,
// GetFileType, ReadFile and SetFilePointer (by their C++ symbol names, in
// namespace kestrup_platform), so
// that every call our own libraries make to them goes through the wrappers in
// platform_seam.cpp.
// While counting, the wrappers number the calls from 1 and can make the
// chosen one fail the way the platform reports it:
//   CreateFileA: nothing opened or created, ERROR_ACCESS_DENIED;
//   CloseHandle: the handle is closed, but FALSE with ERROR_DISK_FULL, as
//     when the last bytes held for the file find the disk full;
//   MoveFileExA, DeleteFileA: nothing moved or deleted, ERROR_ACCESS_DENIED;
//   GetFileInformationByHandle: FALSE, ERROR_INVALID_HANDLE;
//   GetFileType: FILE_TYPE_UNKNOWN.
#pragma once

#include <string>
#include <vector>

namespace platform_seam {

struct call {
    std::string function;
    std::string name;  // the file name the call was given, if any
    bool failed;
};

// Reads of a file opened (CreateFileA) as `name`, or reopened (ReOpenFile)
// from such a handle, fail from the first read that would take its byte
// `offset` or beyond: that ReadFile returns FALSE with ERROR_READ_FAULT and
// no bytes, as a bad sector does; the reads before it bring their bytes. `times` failures, then the reads work again
// (0: every such read fails). Any thread may read; an empty name ends it.
void fail_reads(const std::string& name, unsigned long long offset, int times = 0);

// Once a file is opened (CreateFileA) as `name`, the file `with` is renamed
// over that name, as a log rotation replaces a file: whoever opens the name
// later gets the new file, the open handle keeps the old one. Once only; an
// empty name ends it.
void replace_after_open(const std::string& name, const std::string& with);

// Starts counting from 0; fail_at: the number of the call to fail, 0 for none.
void start(long fail_at = 0);
void stop();
std::vector<call> log();  // a copy: the next start() clears the calls

}  // namespace platform_seam
