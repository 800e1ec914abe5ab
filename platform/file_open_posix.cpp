// POSIX only: opening files as handles and streams (CreateFileA,
// directory_create_file, ReOpenFile, _fsopen), each checked against the
// open slots for sharing as Windows does.
//
// A handle opened here is the caller's until CloseHandle; a stream until
// fclose. Any thread may open: the sharing check and the taking of a slot
// run under the slot lock. Results: as winapi.h and directory_posix.h say
// (INVALID_HANDLE_VALUE or null on failure, with the last-error code or
// errno set).
#include "platform/winapi.h"

#ifndef _WIN32

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/directory_posix.h"
#include "platform/error_posix.h"
#include "platform/file_time_posix.h"
#include "platform/handle_table_posix.h"
#include "platform/write_cache_posix.h"

namespace kestrup_platform {

namespace {

// open(2)'s flags for a handle's access.
int access_flags(DWORD access) {
    if (access == (GENERIC_READ | GENERIC_WRITE)) return O_RDWR | O_CLOEXEC;
    if (access == GENERIC_WRITE) return O_WRONLY | O_CLOEXEC;
    return O_RDONLY | O_CLOEXEC;
}

// The rest of an open once the descriptor is there: a directory is
// refused, the sharing checked on the file's identity unless `hold` (the
// slot lock) was taken and the check made before the open, and a slot
// filled. The descriptor is closed on failure.
HANDLE handle_of_descriptor(int fd, DWORD access, DWORD share_mode, slot_hold& hold) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // Windows opens no directory without backup semantics.
        ::close(fd);
        fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (!hold.owns_lock()) {
        hold.lock();
        if (sharing_refused(st.st_dev, st.st_ino, access, share_mode)) {
            hold.unlock();
            ::close(fd);
            fail(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }
    const int index = take_slot();
    if (index < 0) {
        hold.unlock();
        ::close(fd);
        fail(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD type = S_ISREG(st.st_mode)                            ? FILE_TYPE_DISK
                       : S_ISCHR(st.st_mode)                          ? FILE_TYPE_CHAR
                       : S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? FILE_TYPE_PIPE
                                                                      : FILE_TYPE_UNKNOWN;
    slots[index] = handle_slot{slot_kind::file,
                               fd,
                               st.st_dev,
                               st.st_ino,
                               access,
                               share_mode,
                               S_ISREG(st.st_mode),
                               0,
                               type,
                               static_cast<std::uint64_t>(st.st_size),
                               filetime_of(st.st_mtim)};
    write_cache_offer(index, fd, st, (access & GENERIC_WRITE) != 0, share_mode != 0);
    return handle_of(index);
}

}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES,
                   DWORD creation_disposition, DWORD, HANDLE) {
    if (name == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD access = desired_access & (GENERIC_READ | GENERIC_WRITE);
    int flags = access_flags(access);
    switch (creation_disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: fail(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    if ((flags & O_TRUNC) != 0 && access == GENERIC_READ) {
        fail(ERROR_INVALID_PARAMETER);  // truncating needs write access
        return INVALID_HANDLE_VALUE;
    }
    // Opening an existing file for reading changes nothing, so such a
    // request is checked against the open slots on the opened file's own
    // identity, from the fstat made anyway; every other request before the
    // open, which may create or truncate.
    const bool opening_changes_nothing = creation_disposition == OPEN_EXISTING && access == GENERIC_READ;
    slot_hold hold(false);
    if (!opening_changes_nothing) {
        hold.lock();
        // Before anything is truncated: a file held without sharing stays intact.
        if (sharing_refused(name, access, share_mode)) {
            fail(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }
    // Outside the lock when nothing is checked yet: opening a FIFO waits.
    const int fd = ::open(name, flags, 0666);
    if (fd < 0) {
        fail(windows_code(errno, name));
        return INVALID_HANDLE_VALUE;
    }
    return handle_of_descriptor(fd, access, share_mode, hold);
}

HANDLE directory_create_file(const held_directory* dir, const char* name, DWORD desired_access, DWORD share_mode,
                             unsigned mode) {
    if (dir->fd < 0 || name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD access = desired_access & (GENERIC_READ | GENERIC_WRITE);
    // O_EXCL: a name that is taken, a link included, is never opened.
    const int fd = ::openat(dir->fd, name, access_flags(access) | O_CREAT | O_EXCL, static_cast<mode_t>(mode & 0777));
    if (fd < 0) {
        fail(windows_code(errno, nullptr));
        return INVALID_HANDLE_VALUE;
    }
    // A new file: no open slot can be of it, so the sharing check that
    // CreateFileA makes is made on its identity after the open.
    slot_hold hold(false);
    return handle_of_descriptor(fd, access, share_mode, hold);
}

HANDLE ReOpenFile(HANDLE original, DWORD desired_access, DWORD share_mode, DWORD flags) {
    const handle_slot* slot = slot_of(original, slot_kind::file);
    if (slot == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD access = desired_access & (GENERIC_READ | GENERIC_WRITE);
    // Positioned transfers keep the two file pointers apart: a regular
    // file only, and no more access than the original has.
    if (flags != 0 || !slot->own_position || (access & ~slot->access) != 0) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = ::fcntl(slot->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        fail(windows_code(errno, nullptr));
        return INVALID_HANDLE_VALUE;
    }
    slot_hold hold(false);
    return handle_of_descriptor(fd, access, share_mode, hold);
}

std::FILE* _fsopen(const char* name, const char* mode, int share_flag) {
    if (name == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    DWORD access = 0;
    if (mode[0] == 'r') access = GENERIC_READ;
    if (mode[0] == 'w' || mode[0] == 'a') access = GENERIC_WRITE;
    if (std::strchr(mode, '+') != nullptr) access = GENERIC_READ | GENERIC_WRITE;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (share_flag == _SH_DENYRW) share = 0;
    else if (share_flag == _SH_DENYWR) share = FILE_SHARE_READ;
    else if (share_flag == _SH_DENYRD) share = FILE_SHARE_WRITE;
    // Opening for reading changes nothing, so those modes are checked on the
    // opened file's own identity: one fstat instead of a stat of the name and
    // an fstat. Writing modes may truncate or create: they are checked first.
    const bool opening_changes_nothing = mode[0] == 'r';
    if (!opening_changes_nothing) {
        const slot_hold hold(true);
        if (sharing_refused(name, access, share)) {
            errno = EACCES;
            return nullptr;
        }
    }
    std::FILE* stream = std::fopen(name, mode);
    if (stream == nullptr) return nullptr;
    struct stat st;
    if (::fstat(::fileno(stream), &st) != 0 || S_ISDIR(st.st_mode)) {
        // The Windows C library opens no directory as a stream.
        std::fclose(stream);
        errno = EACCES;
        return nullptr;
    }
    bool refused = false;
    if (opening_changes_nothing) {
        const slot_hold hold(true);
        refused = sharing_refused(st.st_dev, st.st_ino, access, share);
    }
    if (refused) {
        std::fclose(stream);
        errno = EACCES;
        return nullptr;
    }
    return stream;
}

}  // namespace kestrup_platform

#endif
