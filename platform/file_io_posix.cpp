// POSIX only: what is done with an open file's handle: reading, writing,
// moving the file pointer, asking its type, size, times and identity, and
// closing it. Regular files transfer with pread and pwrite at the slot's
// own position; the archive's writes go through the write-behind cache
// (write_cache_posix.h).
//
// The handle is its caller's; only the thread that uses it transfers,
// moves its pointer or closes it. Results: as winapi.h says (FALSE or an
// INVALID_* value on failure, with the last-error code set).
#include "platform/winapi.h"

#ifndef _WIN32

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/error_posix.h"
#include "platform/file_time_posix.h"
#include "platform/handle_table_posix.h"
#include "platform/write_cache_posix.h"

namespace kestrup_platform {

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED) {
    if (read != nullptr) *read = 0;
    handle_slot* slot = slot_of(file, slot_kind::file);
    if (slot == nullptr) return fail(ERROR_INVALID_HANDLE);
    if ((slot->access & GENERIC_READ) == 0) return fail(ERROR_ACCESS_DENIED);
    if (owns_cache(slot) && !write_cache_flush()) return fail(windows_code(errno, nullptr));
    DWORD done = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (done < to_read) {
        const ssize_t n = slot->own_position ? ::pread(slot->fd, out + done, to_read - done, slot->position)
                                             : ::read(slot->fd, out + done, to_read - done);
        if (n < 0) {
            if (read != nullptr) *read = done;
            // A signal that cuts a wait short (a pipe, a FIFO) ends the read,
            // so that the caller can stop at once.
            if (errno == EINTR) return fail(ERROR_OPERATION_ABORTED);
            return fail(windows_code(errno, nullptr));
        }
        if (n == 0) break;  // end of file: success with a short count
        done += static_cast<DWORD>(n);
        slot->position += n;
        // A pipe's read, as on Windows, brings what is there and returns.
        if (!slot->own_position) break;
    }
    if (read != nullptr) *read = done;
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED) {
    if (written != nullptr) *written = 0;
    handle_slot* slot = slot_of(file, slot_kind::file);
    if (slot == nullptr) return fail(ERROR_INVALID_HANDLE);
    if ((slot->access & GENERIC_WRITE) == 0) return fail(ERROR_ACCESS_DENIED);
    if (owns_cache(slot)) {
        const int cached = write_cache_write(slot->position, buffer, to_write);
        if (cached == kWriteCacheFailed) return fail(windows_code(errno, nullptr));
        if (cached == kWriteCacheTaken) {
            slot->position += to_write;
            if (written != nullptr) *written = to_write;
            return TRUE;
        }
    }
    DWORD done = 0;
    const auto* in = static_cast<const unsigned char*>(buffer);
    while (done < to_write) {
        const ssize_t n = slot->own_position ? ::pwrite(slot->fd, in + done, to_write - done, slot->position)
                                             : ::write(slot->fd, in + done, to_write - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written != nullptr) *written = done;
            return fail(windows_code(errno, nullptr));
        }
        if (n == 0) {
            if (written != nullptr) *written = done;
            return fail(ERROR_DISK_FULL);
        }
        done += static_cast<DWORD>(n);
        slot->position += n;
    }
    if (written != nullptr) *written = done;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD move_method) {
    handle_slot* slot = slot_of(file, slot_kind::file);
    if (slot == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the distance is a signed 32-bit number.
    std::int64_t move = distance;
    if (distance_high != nullptr) {
        move =
            static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distance_high)) << 32) |
                                      static_cast<std::uint32_t>(distance));
    }
    std::int64_t base = 0;
    switch (move_method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: {
        const off_t here = slot->own_position ? static_cast<off_t>(slot->position) : ::lseek(slot->fd, 0, SEEK_CUR);
        if (here < 0) {
            fail(windows_code(errno, nullptr));
            return INVALID_SET_FILE_POINTER;
        }
        base = here;
        break;
    }
    case FILE_END: {
        if (owns_cache(slot) && !write_cache_flush()) {
            fail(windows_code(errno, nullptr));
            return INVALID_SET_FILE_POINTER;
        }
        struct stat st;
        if (::fstat(slot->fd, &st) != 0) {
            fail(windows_code(errno, nullptr));
            return INVALID_SET_FILE_POINTER;
        }
        base = st.st_size;
        break;
    }
    default: fail(ERROR_INVALID_PARAMETER); return INVALID_SET_FILE_POINTER;
    }
    const std::int64_t target = base + move;
    if (target < 0) {
        fail(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    if (distance_high == nullptr && target > 0xFFFFFFFFll) {
        fail(ERROR_INVALID_PARAMETER);  // the position does not fit the 32 bits asked for
        return INVALID_SET_FILE_POINTER;
    }
    if (slot->own_position) {
        slot->position = target;
    } else if (::lseek(slot->fd, static_cast<off_t>(target), SEEK_SET) < 0) {
        fail(windows_code(errno, nullptr));
        return INVALID_SET_FILE_POINTER;
    }
    if (distance_high != nullptr) *distance_high = static_cast<LONG>(static_cast<std::uint64_t>(target) >> 32);
    SetLastError(NO_ERROR);  // so that a position of 0xFFFFFFFF can be told from a failure
    return static_cast<DWORD>(static_cast<std::uint64_t>(target) & 0xFFFFFFFFu);
}

DWORD GetFileType(HANDLE file) {
    const handle_slot* slot = slot_of(file, slot_kind::file);
    if (slot == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    SetLastError(NO_ERROR);
    return slot->type;
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
    const handle_slot* slot = slot_of(file, slot_kind::file);
    if (slot == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    if (size_high != nullptr) *size_high = static_cast<DWORD>(slot->size >> 32);
    SetLastError(NO_ERROR);  // so that a size of 0xFFFFFFFF can be told from a failure
    return static_cast<DWORD>(slot->size & 0xFFFFFFFFu);
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME last_access, LPFILETIME last_write) {
    const handle_slot* slot = slot_of(file, slot_kind::file);
    if (slot == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (creation != nullptr || last_access != nullptr) return fail(ERROR_INVALID_PARAMETER);  // not kept
    if (last_write != nullptr) *last_write = slot->write_time;
    return TRUE;
}

BOOL CloseHandle(HANDLE object) {
    handle_slot* slot = slot_of(object, slot_kind::file);
    if (slot == nullptr) return fail(ERROR_INVALID_HANDLE);
    const int fd = slot->fd;
    DWORD failure = NO_ERROR;
    if (owns_cache(slot) && !write_cache_release()) failure = windows_code(errno, nullptr);
    {
        const slot_hold hold(true);
        slot->kind = slot_kind::free_slot;
    }
    if (::close(fd) != 0 && errno != EINTR) return fail(windows_code(errno, nullptr));
    if (failure != NO_ERROR) return fail(failure);
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    handle_slot* slot = slot_of(file, slot_kind::file);
    if (slot == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (information == nullptr) return fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (::fstat(slot->fd, &st) != 0) return fail(windows_code(errno, nullptr));
    std::memset(information, 0, sizeof *information);
    information->dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    if ((st.st_mode & S_IWUSR) == 0) information->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    information->ftCreationTime = filetime_of(st.st_ctim);
    information->ftLastAccessTime = filetime_of(st.st_atim);
    information->ftLastWriteTime = filetime_of(st.st_mtim);
    information->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    const auto index = static_cast<std::uint64_t>(st.st_ino);
    information->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    information->nFileIndexLow = static_cast<DWORD>(index & 0xFFFFFFFFu);
    return TRUE;
}

}  // namespace kestrup_platform

#endif
