// The stream record of the Windows file-function table: private to iowin32,
// its tests, and the tool's output file (which creates the archive's file
// itself on POSIX and hands its handle to the table). It needs the Windows types (our platform stand-in on POSIX),
// which the public header iowin32.h keeps away from its users.
#pragma once

#include "io/iowin32.h"
#include "platform/winapi.h"

// The stream record of one open file, taken from the heap by open and freed
// by close.
struct win32_stream {
    HANDLE handle;     // never null and never INVALID_HANDLE_VALUE in a record made by open
    DWORD last_error;  // last Windows error recorded by read, write, tell or seek; 0 for none
};

namespace io_internal {

// A stream of the Windows table for a handle opened elsewhere (a file
// created relative to a held directory): the table's read, write, tell,
// seek, close and error take it, and its close closes the handle. Null when
// there is no memory for the record; the handle is closed then.
void* win32_stream_adopt(HANDLE handle);

}  // namespace io_internal
