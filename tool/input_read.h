// The input file of an entry: the one open (and reopen), the one read loop
// and read grid, positioned reads, its size and date from the open handle,
// and the test for its end, which the writer thread and the workers of
// parallel compression share, so that both open a file alike and see its
// data cut at the same points.
//
// Called from any thread, on a handle that thread owns; it keeps no state.
#pragma once

#include <cstdint>

#include "platform/winapi.h"
#include "zip/zip.h"

// The writer's reads of a file: this many bytes each, at multiples of it
// (the read grid), handed over in pieces of ZIP_WRITE_BUFFER_SIZE bytes; a
// worker reading a block makes the same whole reads, so that a read that
// fails for one thread fails for any.
inline constexpr std::uint32_t kInputRead = 4 * ZIP_WRITE_BUFFER_SIZE;

// Opens the input file `name` for reading, shared as the C library's "rb"
// with _SH_DENYNO: only a file held without sharing (the archive) refuses.
// Returns the handle, or INVALID_HANDLE_VALUE with GetLastError set.
[[nodiscard]] HANDLE open_input(const char* name);

// A second handle of the disk file `h` is open on, with a file pointer of
// its own at the start: the same file, whatever has since happened to its
// name. Returns INVALID_HANDLE_VALUE with GetLastError set on failure.
[[nodiscard]] HANDLE reopen_input(HANDLE h);

// Fills up to `size` bytes of `buffer` from `h`. Returns false when a read
// failed (*got bytes came before the failure), true otherwise. A short count
// with true means the end of the file, or a signal: the caller asks
// output_file_interrupted(). A disk file (`disk`) stops short only at its
// end; anything else (a pipe returns what it has) is read again until a read
// brings nothing or a signal has come in.
[[nodiscard]] bool read_input(HANDLE h, bool disk, unsigned char* buffer, std::uint32_t size, std::uint32_t* got);

// Moves the disk file `h` to `offset` bytes from its start. Returns false
// when the seek failed.
[[nodiscard]] bool seek_input(HANDLE h, std::uint64_t offset);

// Reads exactly `size` bytes of the disk file `h` from `offset` on (the
// dictionary before a split block). Returns false when the seek or a read
// failed or the file ended first.
[[nodiscard]] bool read_input_at(HANDLE h, std::uint64_t offset, unsigned char* buffer, std::uint32_t size);

// The size and last-write time (UTC) of the file open on `h`, as its open
// found them. False when either cannot be had.
[[nodiscard]] bool input_size_and_date(HANDLE h, std::uint64_t* size, FILETIME* written);

// True when the file open on `h` (`disk` as for read_input) has nothing
// more to read: a read of one byte brings none. False also when it fails.
[[nodiscard]] bool input_at_end(HANDLE h, bool disk);

// Closes an input file's handle on every path out of a scope.
struct input_handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    input_handle() = default;
    input_handle(const input_handle&) = delete;
    input_handle& operator=(const input_handle&) = delete;
    ~input_handle() {
        if (open()) (void)CloseHandle(handle);
    }
    [[nodiscard]] bool open() const { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
};
