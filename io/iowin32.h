// Windows implementation of the file-function table: every operation is one
// call of the native file API (CreateFileA, ReadFile, WriteFile,
// SetFilePointer, CloseHandle), with no buffering of its own.
//
// The archive is opened for reading and writing with no sharing, so that
// nothing else can open it while it is being written.
#pragma once

#include "io/ioapi.h"
#include "platform/winapi.h"

// The stream record of one open file, taken from the heap by open and freed
// by close.
struct win32_stream {
    HANDLE handle;     // never null and never INVALID_HANDLE_VALUE in a record made by open
    DWORD last_error;  // last Windows error recorded by read, write, tell or seek; 0 for none
};

// Fills the table with win32_open_file_func ... win32_error_file_func and a
// null context. error returns last_error (ERROR_HANDLE_EOF from a read or a
// write is recorded as 0), or -1 for a null stream.
void fill_win32_filefunc(filefunc_table* table);
