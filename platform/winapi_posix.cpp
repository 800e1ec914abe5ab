// POSIX stand-in for the Windows calls declared in winapi.h.
//
// Handles are slots of one fixed table, so that opening a file allocates
// nothing and a handle can be checked before it is used. Each slot of an
// open file remembers the file's identity (device and inode), its access
// and its share mode; CreateFileA and _fsopen compare a new request with
// every open slot of the same file, as Windows does.
#include "platform/winapi.h"

#include "platform/directory_posix.h"
#include "platform/write_cache_posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrup_platform {

namespace {

thread_local DWORD last_error_code = NO_ERROR;

enum class slot_kind { free_slot, file, find };

struct handle_slot {
    slot_kind kind;
    int fd;
    dev_t device;
    ino_t inode;
    DWORD access;  // GENERIC_READ and/or GENERIC_WRITE
    DWORD share;   // FILE_SHARE_* bits
    // Regular files keep their file pointer here and transfer with pread and
    // pwrite, so that moving or asking for the pointer costs no system call;
    // anything else (a pipe, a device) uses the descriptor's own offset.
    bool own_position;
    std::int64_t position;
    // What the open's fstat saw: GetFileType, GetFileSize and GetFileTime
    // answer from it.
    DWORD type;
    std::uint64_t size;
    FILETIME write_time;
};

// More than the archiver ever holds at once: the archive, a list file, and
// one input and one look-up per thread that reads ahead.
constexpr int kSlotCount = 1024;
handle_slot slots[kSlotCount];

// As on Windows, any thread may open, look up and close files. Taking and
// giving back a slot, and the sharing check that compares a request with
// every open slot, happen under this lock; a slot's transfers and position
// belong to the one thread that uses the handle. A pthread mutex, not the
// standard library's, which reports a failed lock by throwing: the library
// built of this code needs no C++ runtime, so that a C program links it
// statically.
pthread_mutex_t slot_lock = PTHREAD_MUTEX_INITIALIZER;

// The slot lock for one scope, taken at once or later; given back at its end.
class slot_hold {
public:
    explicit slot_hold(bool take_now) {
        if (take_now) lock();
    }
    ~slot_hold() {
        if (owned_) unlock();
    }
    slot_hold(const slot_hold&) = delete;
    slot_hold& operator=(const slot_hold&) = delete;
    // A default mutex locked by a thread that does not hold it cannot fail.
    void lock() {
        (void)pthread_mutex_lock(&slot_lock);
        owned_ = true;
    }
    void unlock() {
        owned_ = false;
        (void)pthread_mutex_unlock(&slot_lock);
    }
    bool owns_lock() const { return owned_; }

private:
    bool owned_ = false;
};

// One past the highest slot ever taken: the sharing check looks no further.
int slots_in_use = 0;

HANDLE handle_of(int index) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(index + 1)); }

handle_slot* slot_of(HANDLE h, slot_kind kind) {
    const auto value = reinterpret_cast<std::intptr_t>(h);
    if (value < 1 || value > kSlotCount) return nullptr;
    handle_slot* slot = &slots[value - 1];
    return slot->kind == kind ? slot : nullptr;
}

int slot_index(const handle_slot* slot) { return static_cast<int>(slot - slots); }

bool owns_cache(const handle_slot* slot) { return write_cache_owned_by(slot_index(slot)); }

// Under slot_lock.
int take_slot() {
    for (int i = 0; i < kSlotCount; ++i) {
        if (slots[i].kind == slot_kind::free_slot) {
            slots_in_use = std::max(slots_in_use, i + 1);
            return i;
        }
    }
    return -1;
}

bool parent_exists(const char* name) {
    const char* slash = std::strrchr(name, '/');
    if (slash == nullptr) return true;
    if (slash == name) return true;
    char parent[PATH_MAX];
    const std::size_t length = static_cast<std::size_t>(slash - name);
    if (length >= sizeof parent) return false;
    std::memcpy(parent, name, length);
    parent[length] = '\0';
    struct stat st;
    return ::stat(parent, &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows says "path not found" when a directory on the way is missing and
// "file not found" only for the last part.
DWORD windows_code(int error, const char* name) {
    switch (error) {
    case 0: return NO_ERROR;
    case ENOENT: return (name != nullptr && !parent_exists(name)) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO: return ERROR_GEN_FAILURE;  // NOLINT(bugprone-branch-clone): named beside the others
    default: return ERROR_GEN_FAILURE;
    }
}

BOOL fail(DWORD code) {
    last_error_code = code;
    return FALSE;
}

// Would a request for `access` with `share` be refused while `slot` is open?
bool conflicts(const handle_slot& slot, DWORD access, DWORD share) {
    if ((access & GENERIC_READ) != 0 && (slot.share & FILE_SHARE_READ) == 0) return true;
    if ((access & GENERIC_WRITE) != 0 && (slot.share & FILE_SHARE_WRITE) == 0) return true;
    if ((slot.access & GENERIC_READ) != 0 && (share & FILE_SHARE_READ) == 0) return true;
    if ((slot.access & GENERIC_WRITE) != 0 && (share & FILE_SHARE_WRITE) == 0) return true;
    return false;
}

// Under slot_lock.
bool sharing_refused(dev_t device, ino_t inode, DWORD access, DWORD share) {
    for (int i = 0; i < slots_in_use; ++i) {
        const handle_slot& slot = slots[i];
        if (slot.kind == slot_kind::file && slot.device == device && slot.inode == inode &&
            conflicts(slot, access, share)) {
            return true;
        }
    }
    return false;
}

bool sharing_refused(const char* name, DWORD access, DWORD share) {
    struct stat st;
    if (::stat(name, &st) != 0) return false;  // nothing there to share
    return sharing_refused(st.st_dev, st.st_ino, access, share);
}

// Windows renames and deletes no file that is open without FILE_SHARE_DELETE.
bool delete_refused(const char* name) {
    struct stat st;
    if (::lstat(name, &st) != 0) return false;
    for (const handle_slot& slot : slots) {
        if (slot.kind == slot_kind::file && slot.device == st.st_dev && slot.inode == st.st_ino &&
            (slot.share & FILE_SHARE_DELETE) == 0) {
            return true;
        }
    }
    return false;
}

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

std::int64_t ticks_of(const FILETIME& ft) {
    const std::uint64_t value = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<std::int64_t>(value & 0x7FFFFFFFFFFFFFFFull);
}

FILETIME filetime_of(std::int64_t ticks) {
    const auto value = static_cast<std::uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

FILETIME filetime_of(const struct timespec& ts) {
    const std::int64_t seconds = static_cast<std::int64_t>(ts.tv_sec) + kSecondsFrom1601To1970;
    if (seconds < 0) return filetime_of(0);
    return filetime_of(seconds * kTicksPerSecond + ts.tv_nsec / 100);
}

// Days since 1970-01-01 to year/month/day (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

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

DWORD GetLastError() { return last_error_code; }

void SetLastError(DWORD code) { last_error_code = code; }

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
    last_error_code = NO_ERROR;  // so that a position of 0xFFFFFFFF can be told from a failure
    return static_cast<DWORD>(static_cast<std::uint64_t>(target) & 0xFFFFFFFFu);
}

DWORD GetFileType(HANDLE file) {
    const handle_slot* slot = slot_of(file, slot_kind::file);
    if (slot == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    last_error_code = NO_ERROR;
    return slot->type;
}

DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
    const handle_slot* slot = slot_of(file, slot_kind::file);
    if (slot == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    if (size_high != nullptr) *size_high = static_cast<DWORD>(slot->size >> 32);
    last_error_code = NO_ERROR;  // so that a size of 0xFFFFFFFF can be told from a failure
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
    last_error_code = NO_ERROR;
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
    last_error_code = NO_ERROR;
    return handle_of(index);
}

BOOL FindClose(HANDLE find) {
    const slot_hold hold(true);
    handle_slot* slot = slot_of(find, slot_kind::find);
    if (slot == nullptr) return fail(ERROR_INVALID_HANDLE);
    slot->kind = slot_kind::free_slot;
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
    if (utc == nullptr || local == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const std::int64_t ticks = ticks_of(*utc);
    const std::int64_t seconds = ticks / kTicksPerSecond - kSecondsFrom1601To1970;
    const auto instant = static_cast<time_t>(seconds);
    struct tm broken {};
    if (::localtime_r(&instant, &broken) == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const std::int64_t shifted = ticks + static_cast<std::int64_t>(broken.tm_gmtoff) * kTicksPerSecond;
    if (shifted < 0) return fail(ERROR_INVALID_PARAMETER);
    *local = filetime_of(shifted);
    return TRUE;
}

BOOL FileTimeToDosDateTime(const FILETIME* time, LPWORD dos_date, LPWORD dos_time) {
    if (time == nullptr || dos_date == nullptr || dos_time == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const std::int64_t seconds = ticks_of(*time) / kTicksPerSecond - kSecondsFrom1601To1970;
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const std::int64_t second_of_day = seconds - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    if (year < 1980 || year > 2107) return fail(ERROR_INVALID_PARAMETER);
    const auto hour = static_cast<unsigned>(second_of_day / 3600);
    const auto minute = static_cast<unsigned>(second_of_day / 60 % 60);
    const auto second = static_cast<unsigned>(second_of_day % 60);
    *dos_date = static_cast<WORD>((static_cast<unsigned>(year - 1980) << 9) | (month << 5) | day);
    *dos_time = static_cast<WORD>((hour << 11) | (minute << 5) | (second / 2));
    return TRUE;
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

DWORD GetActiveProcessorCount(WORD group) {
    if (group != ALL_PROCESSOR_GROUPS && group != 0) return 0;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<DWORD>(online) : 0;
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
    if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) return fail(ERROR_INVALID_PARAMETER);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long available = ::sysconf(_SC_AVPHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return fail(ERROR_GEN_FAILURE);
    const auto total = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    const std::uint64_t free_now =
        available > 0 ? static_cast<std::uint64_t>(available) * static_cast<std::uint64_t>(page_size) : 0;
    status->dwMemoryLoad = static_cast<DWORD>(total == 0 ? 0 : 100 - free_now * 100 / total);
    status->ullTotalPhys = total;
    status->ullAvailPhys = free_now;
    status->ullTotalPageFile = total;
    status->ullAvailPageFile = free_now;
    status->ullTotalVirtual = UINT64_MAX;
    status->ullAvailVirtual = UINT64_MAX;
    status->ullAvailExtendedVirtual = 0;
    return TRUE;
}

}  // namespace kestrup_platform
