// POSIX only: calls on files by name: renaming and deleting (refused
// while a handle holds the file without FILE_SHARE_DELETE, as on Windows),
// attributes, and the one-file search of FindFirstFileA.
//
// A find handle is its caller's until FindClose; any thread may call
// these. Results: as winapi.h says (FALSE or an INVALID_* value on
// failure, with the last-error code set).
#include "platform/winapi.h"

#ifndef _WIN32

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/error_posix.h"
#include "platform/file_time_posix.h"
#include "platform/handle_table_posix.h"

namespace kestrup_platform {

BOOL MoveFileExA(LPCSTR existing_name, LPCSTR new_name, DWORD flags) {
    if (existing_name == nullptr || new_name == nullptr) return fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (::lstat(existing_name, &st) != 0) return fail(windows_code(errno, existing_name));
    if (delete_refused(existing_name)) return fail(ERROR_SHARING_VIOLATION);
    if (::lstat(new_name, &st) == 0) {
        if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) return fail(ERROR_ALREADY_EXISTS);
        // Windows replaces no directory, and no file that is open without FILE_SHARE_DELETE.
        if (S_ISDIR(st.st_mode) || delete_refused(new_name)) return fail(ERROR_ACCESS_DENIED);
    }
    if (::rename(existing_name, new_name) != 0) return fail(windows_code(errno, new_name));
    return TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
    if (name == nullptr) return fail(ERROR_INVALID_PARAMETER);
    struct stat st;
    if (::lstat(name, &st) != 0) return fail(windows_code(errno, name));
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (delete_refused(name)) return fail(ERROR_SHARING_VIOLATION);
    if (::unlink(name) != 0) return fail(windows_code(errno, name));
    return TRUE;
}

namespace {

DWORD attributes_of(const struct stat& st) {
    DWORD attributes = S_ISDIR(st.st_mode)   ? FILE_ATTRIBUTE_DIRECTORY
                       : S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_ARCHIVE
                                             : FILE_ATTRIBUTE_DEVICE;  // a FIFO, a device, a socket
    if ((st.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

}  // namespace

DWORD GetFileAttributesA(LPCSTR name) {
    if (name == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (::stat(name, &st) != 0) {
        fail(windows_code(errno, name));
        return INVALID_FILE_ATTRIBUTES;
    }
    SetLastError(NO_ERROR);
    return attributes_of(st);
}

HANDLE FindFirstFileA(LPCSTR name, LPWIN32_FIND_DATAA data) {
    if (name == nullptr || data == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Windows finds nothing for a name that ends in a separator, even when
    // it names a directory; stat would accept it.
    const std::size_t length = std::strlen(name);
    if (length > 0 && name[length - 1] == '/') {
        fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // One stat of the name: the tool asks about one file, never a pattern.
    struct stat st;
    if (::stat(name, &st) != 0) {
        fail(windows_code(errno, name));
        return INVALID_HANDLE_VALUE;
    }
    slot_hold hold(true);
    const int index = take_slot();
    if (index < 0) {
        fail(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    slots[index] = handle_slot{slot_kind::find, -1, 0, 0, 0, 0, false, 0, FILE_TYPE_UNKNOWN, 0, FILETIME{0, 0}};
    hold.unlock();
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = attributes_of(st);
    data->ftLastWriteTime = filetime_of(st.st_mtim);
    data->ftLastAccessTime = filetime_of(st.st_atim);
    data->ftCreationTime = filetime_of(st.st_ctim);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    const char* base = std::strrchr(name, '/');
    base = base != nullptr ? base + 1 : name;
    std::strncpy(data->cFileName, base, MAX_PATH - 1);
    SetLastError(NO_ERROR);
    return handle_of(index);
}

BOOL FindClose(HANDLE find) {
    const slot_hold hold(true);
    handle_slot* slot = slot_of(find, slot_kind::find);
    if (slot == nullptr) return fail(ERROR_INVALID_HANDLE);
    slot->kind = slot_kind::free_slot;
    return TRUE;
}

}  // namespace kestrup_platform

#endif
