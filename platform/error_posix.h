// POSIX only: the stand-in's last-error code and the mapping of errno
// values to Windows error codes.
//
// The code is kept per thread, as on Windows: each thread reads and sets
// its own (GetLastError, SetLastError, fail); nothing here is shared.
// Results: windows_code returns the Windows code for an errno value; fail
// sets the calling thread's code and returns FALSE.
#pragma once

#ifndef _WIN32

#include "platform/winapi.h"

namespace kestrup_platform {

// The Windows code for errno value `error`. `name`, when not null, is the
// path the failed call was given: it tells a missing directory on the way
// (ERROR_PATH_NOT_FOUND) from a missing last part (ERROR_FILE_NOT_FOUND).
[[nodiscard]] DWORD windows_code(int error, const char* name);

// Sets the calling thread's last-error code to `code`; returns FALSE.
BOOL fail(DWORD code);

}  // namespace kestrup_platform

#endif
