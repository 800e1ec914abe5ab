// The stream record of the Windows file-function table: private to iowin32
// and its tests (a caller hands its own handle to the table with
// win32_stream_adopt in iowin32.h). It needs the Windows types (our
// platform stand-in on POSIX), which the public header iowin32.h keeps away
// from its users.
#pragma once

#include "io/iowin32.h"
#include "platform/winapi.h"

// The stream record of one open file, taken from the heap by open and freed
// by close.
struct win32_stream {
    HANDLE handle;     // never null and never INVALID_HANDLE_VALUE in a record made by open
    DWORD last_error;  // last Windows error recorded by read, write, tell or seek; 0 for none
};
