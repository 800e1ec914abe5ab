// Windows implementation of the file-function tables: every operation is one
// call of the native file API (CreateFileA, ReadFile, WriteFile,
// SetFilePointer, CloseHandle), with no buffering of its own. The 32-bit
// table refuses any position of 4 GiB or more; the 64-bit one passes the
// high part of every position to SetFilePointer and takes it back.
//
// The archive is opened for reading and writing with no sharing, so that
// nothing else can open it while it is being written.
//
// A C API: compiles as C99 and as C++11 and later.
#ifndef KESTRUP_IOWIN32_H
#define KESTRUP_IOWIN32_H

// Installed as <kestrup/iowin32.h> beside ioapi.h; it declares no Windows
// type, so it needs no <windows.h> (nor the POSIX stand-in) in its users.
#include "ioapi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills the table with win32_open_file_func ... win32_error_file_func and a
// null context. error returns last_error (ERROR_HANDLE_EOF from a read or a
// write is recorded as 0), or -1 for a null stream. close returns -1 when
// CloseHandle fails (the record is freed all the same). open honours
// OPEN_MODE_NEW with CREATE_NEW.
void fill_win32_filefunc(filefunc_table* table);
// The same operations with 64-bit tell and seek (win32_tell64_file_func,
// win32_seek64_file_func) and a null context.
void fill_win32_filefunc64(filefunc64_table* table);

// A stream of these tables for a file the caller opened itself: `handle`
// is a Windows HANDLE (on POSIX one of kestrup's platform layer, as a file
// created relative to a held directory), passed as void*. The tables'
// read, write, tell, seek, close and error take the stream, and its close
// closes the handle: the stream owns the handle from this call on, whatever
// the result. Returns the stream, or null when there is no memory for it
// (the handle is closed then). A null handle or INVALID_HANDLE_VALUE gives
// null and closes nothing. A caller's open slot returns it, so that the
// writer opens the archive through the table as ever.
void* win32_stream_adopt(void* handle);

#ifdef __cplusplus
}
#endif

#endif  // KESTRUP_IOWIN32_H
