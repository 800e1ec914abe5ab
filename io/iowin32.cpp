// Windows implementation of the file-function table.
#include "io/iowin32_stream.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Serves both the 32-bit and the 64-bit table with one set of operations on a heap record that
// pairs a Win32 handle with the last error code. Open passes its new handle to win32_stream_adopt,
// which allocates the record; read, write, tell and seek work on that handle until close frees the
// record, after which the stream must not be used. The 32-bit tell and seek are the 64-bit pointer
// move with a range check on top. Failed transfers and moves leave their code in the record, where
// the error operation finds it.
win32_stream* stream_of(void* stream) { return static_cast<win32_stream*>(stream); }

bool usable(const win32_stream* s) { return s != nullptr && s->handle != nullptr; }

void* win32_open_file_func(void*, const char* filename, int mode) {
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    // Both access bits are masked, so mode 5 (read, existing) gives 1 and opens read-only, while
    // mode 7 gives 3 and falls through to the next test.
    if ((mode & (OPEN_MODE_READ | OPEN_MODE_WRITE)) == OPEN_MODE_READ) {
        access = GENERIC_READ;
        share = FILE_SHARE_READ;
        disposition = OPEN_EXISTING;
    } else if ((mode & OPEN_MODE_EXISTING) != 0) {
        access = GENERIC_READ | GENERIC_WRITE;
        // The share mode stays 0 here and for creation, so the file cannot be opened again while
        // this handle is open.
        disposition = OPEN_EXISTING;
    } else if ((mode & OPEN_MODE_CREATE) != 0) {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = (mode & OPEN_MODE_NEW) != 0 ? CREATE_NEW : CREATE_ALWAYS;
    }
    // Access still 0 means that no test matched, as for mode 2 alone.
    if (filename == nullptr || access == 0) return nullptr;
    HANDLE handle = CreateFileA(filename, access, share, nullptr, disposition, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return nullptr;
    // If the record cannot be allocated, the handle is closed in there, so nothing leaks on a null
    // result.
    return win32_stream_adopt(handle);
}

// A transfer that fails records the code; ERROR_HANDLE_EOF is no error.
void record_transfer_error(win32_stream* s) {
    // Fetched first, before another call can replace the thread's error code.
    const DWORD code = GetLastError();
    s->last_error = code == ERROR_HANDLE_EOF ? 0 : code;
}

std::uint32_t win32_read_file_func(void*, void* stream, void* buf, std::uint32_t size) {
    DWORD count = 0;
    win32_stream* s = stream_of(stream);
    if (!usable(s)) return 0;
    // At the end of a file ReadFile succeeds with a count of 0, so no error is recorded.
    if (!ReadFile(s->handle, buf, size, &count, nullptr)) record_transfer_error(s);
    return count;
}

std::uint32_t win32_write_file_func(void*, void* stream, const void* buf, std::uint32_t size) {
    DWORD count = 0;
    win32_stream* s = stream_of(stream);
    if (!usable(s)) return 0;
    if (!WriteFile(s->handle, buf, size, &count, nullptr)) record_transfer_error(s);
    return count;
}

// Moves the pointer by a 64-bit distance, its high part passed explicitly,
// and gives the 64-bit position that results.
bool move_pointer64(win32_stream* s, std::int64_t distance, DWORD method, std::uint64_t* position) {
    // A distance of 5 GiB (0x140000000) splits into high 1 and low 0x40000000; the call then
    // overwrites high with the upper half of the new position.
    LONG high = static_cast<LONG>(distance >> 32);
    // The low half 0xFFFFFFFF is both the failure mark and a possible position, so only the error
    // code tells them apart; a stale code left here would turn a good move into a failure.
    SetLastError(NO_ERROR);
    const DWORD low = SetFilePointer(s->handle, static_cast<LONG>(distance & 0xFFFFFFFF), &high, method);
    if (low == INVALID_SET_FILE_POINTER) {
        const DWORD code = GetLastError();
        if (code != NO_ERROR) {
            s->last_error = code;
            return false;
        }
    }
    if (position != nullptr) {
        *position = (static_cast<std::uint64_t>(static_cast<DWORD>(high)) << 32) | low;
    }
    return true;
}

// Positions are unsigned 32-bit: 2 GiB to 4 GiB - 1 work, and a move that
// lands at 4 GiB or beyond is a failure (the pointer has moved all the same).
bool move_pointer(win32_stream* s, std::int64_t distance, DWORD method, std::uint32_t* position) {
    std::uint64_t at = 0;
    if (!move_pointer64(s, distance, method, &at)) return false;
    if (at > 0xFFFFFFFFu) {
        // No system call failed, so the code is set by hand for the error operation to report.
        s->last_error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (position != nullptr) *position = static_cast<std::uint32_t>(at);
    return true;
}

std::int32_t win32_tell_file_func(void*, void* stream) {
    win32_stream* s = stream_of(stream);
    if (!usable(s)) return -1;
    std::uint32_t position = 0;
    if (!move_pointer(s, 0, FILE_CURRENT, &position)) return -1;
    // A position of 3 GiB comes back as -1073741824.
    return static_cast<std::int32_t>(position);
}

std::int64_t win32_tell64_file_func(void*, void* stream) {
    win32_stream* s = stream_of(stream);
    if (!usable(s)) return -1;
    std::uint64_t position = 0;
    if (!move_pointer64(s, 0, FILE_CURRENT, &position) || position > 0x7FFFFFFFFFFFFFFFull) return -1;
    return static_cast<std::int64_t>(position);
}

// The SetFilePointer method of a seek origin; false for any other origin.
bool method_of(int origin, DWORD* method) {
    switch (origin) {
    case SEEK_ORIGIN_START: *method = FILE_BEGIN; return true;
    case SEEK_ORIGIN_CURRENT: *method = FILE_CURRENT; return true;
    case SEEK_ORIGIN_END: *method = FILE_END; return true;
    default: return false;
    }
}

std::int32_t win32_seek64_file_func(void*, void* stream, std::int64_t offset, int origin) {
    DWORD method = 0;
    if (!method_of(origin, &method) || (origin == SEEK_ORIGIN_START && offset < 0)) return -1;
    win32_stream* s = stream_of(stream);
    if (!usable(s)) return -1;
    return move_pointer64(s, offset, method, nullptr) ? 0 : -1;
}

// From the start, an offset of -1073741824 means 3221225472; from the other origins it stays a
// move backwards.
std::int32_t win32_seek_file_func(void*, void* stream, std::int32_t offset, int origin) {
    DWORD method = 0;
    if (!method_of(origin, &method)) return -1;
    // A position from the start is an unsigned 32-bit number.
    const std::int64_t distance =
        origin == SEEK_ORIGIN_START ? std::int64_t{static_cast<std::uint32_t>(offset)} : offset;
    win32_stream* s = stream_of(stream);
    if (!usable(s)) return -1;
    return move_pointer(s, distance, method, nullptr) ? 0 : -1;
}

int win32_close_file_func(void*, void* stream) {
    win32_stream* s = stream_of(stream);
    if (s == nullptr) return -1;
    int result = -1;
    if (s->handle != nullptr) {
        // Closing writes out what the platform still holds for the file: a
        // failure there means bytes reported written never reached it.
        result = CloseHandle(s->handle) ? 0 : -1;
    }
    // Freed even when CloseHandle fails or there was no handle, so close must not be retried.
    std::free(s);
    return result;
}

int win32_error_file_func(void*, void* stream) {
    const win32_stream* s = stream_of(stream);
    if (s == nullptr) return -1;
    return static_cast<int>(s->last_error);
}

}  // namespace

// Takes ownership of a valid handle: it ends up in the record or, when allocation fails, closed.
// The record comes from malloc because close releases it with free.
void* win32_stream_adopt(void* handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    auto* record = static_cast<win32_stream*>(std::malloc(sizeof(win32_stream)));
    if (record == nullptr) {
        CloseHandle(handle);
        return nullptr;
    }
    record->handle = handle;
    record->last_error = 0;
    return record;
}

void fill_win32_filefunc(filefunc_table* table) {
    if (table == nullptr) return;
    table->open = win32_open_file_func;
    table->read = win32_read_file_func;
    table->write = win32_write_file_func;
    table->tell = win32_tell_file_func;
    table->seek = win32_seek_file_func;
    table->close = win32_close_file_func;
    table->error = win32_error_file_func;
    table->context = nullptr;
}

// Differs from the 32-bit table only in tell64 and seek64; streams have the same form in both.
void fill_win32_filefunc64(filefunc64_table* table) {
    if (table == nullptr) return;
    table->open = win32_open_file_func;
    table->read = win32_read_file_func;
    table->write = win32_write_file_func;
    table->tell64 = win32_tell64_file_func;
    table->seek64 = win32_seek64_file_func;
    table->close = win32_close_file_func;
    table->error = win32_error_file_func;
    table->context = nullptr;
}
