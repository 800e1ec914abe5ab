// The archive file of one run: written beside its target, renamed over it
// on success, removed on failure or signal.
#include "tool/output_file.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/iowin32.h"
#include "platform/directory_posix.h"
#endif

#include "tool/run_signals.h"

namespace {

// The record a second signal cleans up after; null when none is active.
std::atomic<output_file*> active_record{nullptr};
static_assert(std::atomic<output_file*>::is_always_lock_free, "the signal handlers read it");

// A temporary name is tried this often before the directory counts as unusable.
constexpr int kNameAttempts = 100;
// Temporary names are a dot and at least this many random letters (36 to
// the 12th: a clash with another run's name is negligible, and one costs
// only another try), and longer than the target's own name where the path
// allows, so that they never take a name such as the target's.
constexpr std::size_t kRandomLetters = 12;
// The longest name of one file a directory takes (NAME_MAX), and the longest
// path the ANSI file calls take on Windows (MAX_PATH less the terminator).
constexpr std::size_t kLongestName = 255;
#ifdef _WIN32
constexpr std::size_t kLongestPath = MAX_PATH - 1;
#else
constexpr std::size_t kLongestPath = kOutputPathCapacity - 1;
#endif

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\' || c == ':';
#else
    return c == '/';
#endif
}

// Length of the directory part of `path`, its last separator included.
std::size_t directory_length(const char* path) {
    std::size_t length = std::strlen(path);
    while (length > 0 && !is_separator(path[length - 1])) --length;
    return length;
}

bool copy_text(char* to, std::size_t capacity, const char* from) {
    const std::size_t length = std::strlen(from);
    if (length >= capacity) return false;
    std::memcpy(to, from, length + 1);
    return true;
}

// splitmix64: enough to make a name nobody else picks; creation is
// exclusive, so a name that is taken after all only costs another try.
std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The length of a temporary name beside a target whose directory part is
// `dir` bytes and whose own name is `base` bytes: a dot and at least
// kRandomLetters letters, one more than the target's name, as far as the
// file system and the path allow; 0 when not even a dot and one letter fit.
std::size_t temp_name_length(std::size_t dir, std::size_t base) {
    std::size_t length = base + 1 > 1 + kRandomLetters ? base + 1 : 1 + kRandomLetters;
    if (length > kLongestName) length = kLongestName;
    if (dir >= kLongestPath) return 0;
    if (dir + length > kLongestPath) length = kLongestPath - dir;
    return length >= 2 ? length : 0;
}

// A fresh temporary name beside out->target, in out->temp: a dot (out of
// sight in a directory listing) and random letters.
bool make_temp_name(output_file* out, std::uint64_t& state) {
    const std::size_t dir = directory_length(out->target);
    const std::size_t length = temp_name_length(dir, std::strlen(out->target) - dir);
    if (length == 0) return false;
    static const char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::memcpy(out->temp, out->target, dir);
    out->temp[dir] = '.';
    std::uint64_t bits = next_random(state);
    for (std::size_t i = 1; i < length; ++i) {
        if (i % 12 == 0) bits = next_random(state);
        out->temp[dir + i] = kLetters[bits % 36];
        bits /= 36;
    }
    out->temp[dir + length] = '\0';
    return true;
}

#ifdef _WIN32
bool same_identity(const BY_HANDLE_FILE_INFORMATION& info, std::uint32_t volume, std::uint64_t index) {
    return info.dwVolumeSerialNumber == volume &&
           ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) == index;
}

// Is the file of that name the one with this identity?
bool is_file(const char* name, std::uint32_t volume, std::uint64_t index) {
    HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool same = GetFileInformationByHandle(h, &info) && same_identity(info, volume, index);
    (void)CloseHandle(h);
    return same;
}
#endif

void let_go_of_target(output_file* out) {
    if (out->hold != nullptr) {
        (void)CloseHandle(out->hold);
        out->hold = nullptr;
    }
}

#ifndef _WIN32
// Async-signal-safe: removes the temporary file and a target this run
// created (while it is still ours) from the held directory, wherever that
// directory has gone.
void remove_ours(output_file* out) {
    if (out->temp_exists.exchange(false)) (void)directory_remove(&out->dir, out->temp + out->name_at);
    directory_entry_info info{};
    if (out->created_exists.exchange(false) && directory_entry(&out->dir, out->target + out->name_at, &info) &&
        static_cast<std::uint32_t>(info.device) == out->created_volume && info.inode == out->created_index) {
        (void)directory_remove(&out->dir, out->target + out->name_at);
    }
}
#endif

// Removes the temporary file and a target this run created; lets go of the target.
void discard(output_file* out) {
    let_go_of_target(out);
#ifndef _WIN32
    remove_ours(out);
#else
    if (out->temp_exists.exchange(false)) (void)DeleteFileA(out->temp);
    if (out->created_exists.exchange(false) && is_file(out->target, out->created_volume, out->created_index)) {
        (void)DeleteFileA(out->target);
    }
#endif
}

// --- The table: every operation passed through, the open made exclusive ----

output_file* record_of(void* context) { return static_cast<output_file*>(context); }

void set_temp_permissions(output_file* out);
void* create_new(output_file* out, const char* name, int mode);

void* exclusive_open(void* context, const char* name, int mode) {
    output_file* out = record_of(context);
    SetLastError(NO_ERROR);
    void* stream = create_new(out, name, mode);
    out->open_error = stream == nullptr ? GetLastError() : NO_ERROR;
    // Only an error that says the name is taken means that nothing was
    // created; after any other, what the open may have made is ours.
    if (out->open_error != ERROR_FILE_EXISTS && out->open_error != ERROR_ALREADY_EXISTS) {
        out->temp_exists.store(true);
    }
    if (stream != nullptr) set_temp_permissions(out);
    return stream;
}
std::uint32_t passed_read(void* c, void* s, void* buf, std::uint32_t size) {
    return record_of(c)->inner.read(record_of(c)->inner.context, s, buf, size);
}
std::uint32_t passed_write(void* c, void* s, const void* buf, std::uint32_t size) {
    return record_of(c)->inner.write(record_of(c)->inner.context, s, buf, size);
}
std::int64_t passed_tell(void* c, void* s) { return record_of(c)->inner.tell64(record_of(c)->inner.context, s); }
std::int32_t passed_seek(void* c, void* s, std::int64_t offset, int origin) {
    return record_of(c)->inner.seek64(record_of(c)->inner.context, s, offset, origin);
}
int passed_close(void* c, void* s) { return record_of(c)->inner.close(record_of(c)->inner.context, s); }
int passed_error(void* c, void* s) { return record_of(c)->inner.error(record_of(c)->inner.context, s); }

#ifndef _WIN32

// --- POSIX: links, permissions ----------------------------------------------

mode_t creation_umask = 0;

// Async-signal-safe: what a second signal does before the process ends.
void remove_now() {
    output_file* out = active_record.load();
    if (out != nullptr) remove_ours(out);
}
// Follows links from `name` to the file they lead to, existing or not.
bool follow_links(const char* name, char* path) {
    if (!copy_text(path, kOutputPathCapacity, name)) return false;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (::lstat(path, &st) != 0) return errno == ENOENT;  // a new file, or a directory that is missing
        if (!S_ISLNK(st.st_mode)) return true;
        char link[kOutputPathCapacity];
        const ssize_t n = ::readlink(path, link, sizeof link - 1);
        if (n < 0) return false;
        link[n] = '\0';
        const std::size_t dir = link[0] == '/' ? 0 : directory_length(path);
        if (dir + static_cast<std::size_t>(n) >= kOutputPathCapacity) return false;
        std::memcpy(path + dir, link, static_cast<std::size_t>(n) + 1);
    }
    return false;  // a loop of links
}

// Holds the target's directory, so that the temporary file (and a target
// this run creates) is created, renamed and removed there even if the
// directory is moved or replaced during the run.
// The target's directory part, up to name_at, as a path of its own.
void directory_part(const output_file* out, char* path) {
    std::memcpy(path, out->target, out->name_at);
    path[out->name_at] = '\0';
}

bool hold_directory(output_file* out) {
    out->name_at = directory_length(out->target);
    char path[kOutputPathCapacity];
    directory_part(out, path);
    return directory_hold(&out->dir, path);
}

// Does the target's directory still stand at its path? Only there is the
// archive put in place.
bool directory_in_place(const output_file* out) {
    char path[kOutputPathCapacity];
    directory_part(out, path);
    return directory_is_at(&out->dir, path);
}

// The target as it stands: a regular file or nothing. Keeps its
// permissions for the temporary file. A target the rename would not be
// allowed to replace (a sticky directory, a file of another owner) is
// refused now rather than after the whole run.
bool examine_target(output_file* out) {
    struct stat st;
    if (::stat(out->target, &st) != 0) {
        if (errno != ENOENT) return false;
        out->had_target = false;
        out->mode = 0666 & ~creation_umask;
        return true;
    }
    if (!S_ISREG(st.st_mode)) return false;
    if (directory_refuses_replacing(&out->dir, st.st_uid)) return false;
    out->had_target = true;
    out->mode = st.st_mode & 07777;
    out->owner = st.st_uid;
    out->group = st.st_gid;
    return true;
}

// The temporary file was made readable by its owner only: it now gets the
// permission bits (and, where this process may, the owner) of the file it
// will replace. Opened again without following links, checked to be a
// regular file: nothing but our own new file is ever changed.
void set_temp_permissions(output_file* out) {
    const int fd = ::openat(out->dir.fd, out->temp + out->name_at, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        mode_t mode = out->mode;
        if (out->had_target && (st.st_uid != out->owner || st.st_gid != out->group) &&
            ::fchown(fd, out->owner, out->group) != 0) {
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);  // never set-id for another owner
        }
        (void)::fchmod(fd, mode);
    }
    ::close(fd);
}

// The temporary file, created relative to the held directory, so that a
// directory moved or replaced since it was held cannot receive it; readable
// by its owner only until its permissions are set. For reading and writing
// without sharing, as the platform's table creates an archive; its handle
// is handed to that table.
void* create_new(output_file* out, const char*, int) {
    if (out->before_temp_created != nullptr) out->before_temp_created(out);
    HANDLE h = directory_create_file(&out->dir, out->temp + out->name_at, GENERIC_READ | GENERIC_WRITE, 0, 0600);
    return h == INVALID_HANDLE_VALUE ? nullptr : win32_stream_adopt(h);
}

// A missing target, created empty relative to the held directory.
HANDLE create_target(const output_file* out) {
    return directory_create_file(&out->dir, out->target + out->name_at, GENERIC_READ | GENERIC_WRITE, 0, 0666);
}
void remove_created_target(const output_file* out) { (void)directory_remove(&out->dir, out->target + out->name_at); }

void release_directory(output_file* out) { directory_release(&out->dir); }

#else

bool follow_links(const char* name, char* path) { return copy_text(path, kOutputPathCapacity, name); }

// Windows moves no directory that holds an open file: the names stay good.
bool hold_directory(output_file*) { return true; }
bool directory_in_place(const output_file*) { return true; }
void release_directory(output_file*) {}

bool examine_target(output_file*) { return true; }  // the held handle tells

void set_temp_permissions(output_file*) {}  // a new file takes its directory's inherited access rules

// Only a new file: the platform's table creates it by name.
void* create_new(output_file* out, const char* name, int mode) {
    return out->inner.open(out->inner.context, name, mode | OPEN_MODE_NEW);
}

HANDLE create_target(const output_file* out) {
    return CreateFileA(out->target, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
}
void remove_created_target(const output_file* out) { (void)DeleteFileA(out->target); }

#endif

// Holds the target open without sharing: an existing one for writing, a
// missing one created empty. Only a file on disk will do.
bool hold_target(output_file* out) {
    HANDLE h = CreateFileA(out->target, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool exists = h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND;
    if (h == INVALID_HANDLE_VALUE && !exists) {
        h = create_target(out);
        if (h != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION info;
            if (!GetFileInformationByHandle(h, &info)) {
                (void)CloseHandle(h);
                remove_created_target(out);
                return false;
            }
            out->created_target = true;
            out->created_volume = info.dwVolumeSerialNumber;
            out->created_index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
            out->created_exists.store(true);
        }
    }
    if (h == INVALID_HANDLE_VALUE) return false;
    out->hold = h;
    return GetFileType(h) == FILE_TYPE_DISK;
}

// Renames the temporary file over the target.
bool move_into_place(const output_file* out) {
#ifndef _WIN32
    return directory_rename(&out->dir, out->temp + out->name_at, out->target + out->name_at);
#else
    return MoveFileExA(out->temp, out->target, MOVEFILE_REPLACE_EXISTING) != FALSE;
#endif
}

}  // namespace

zip_archive* output_file_open(output_file* out, const char* name, const filefunc64_table* table) {
#ifndef _WIN32
    run_signals_catch(remove_now);
#else
    run_signals_catch(nullptr);
#endif
    out->hold = nullptr;
    out->created_target = false;
    out->temp_exists.store(false);
    out->created_exists.store(false);
    out->active = false;
    out->kept = false;
    out->temp[0] = '\0';
    out->inner = *table;
    out->table = filefunc64_table{exclusive_open, passed_read,  passed_write, passed_tell,
                                  passed_seek,    passed_close, passed_error, out};
#ifndef _WIN32
    creation_umask = ::umask(077);
    (void)::umask(creation_umask);
#endif
    if (!follow_links(name, out->target) || !hold_directory(out)) return nullptr;
    if (!examine_target(out)) {
        release_directory(out);
        return nullptr;
    }
    active_record.store(out);

    std::uint64_t state = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                          reinterpret_cast<std::uintptr_t>(out);
    zip_archive* zf = nullptr;
    for (int attempt = 0; attempt < kNameAttempts && zf == nullptr; ++attempt) {
        if (!make_temp_name(out, state)) break;
        zf = zipOpen2_64(out->temp, 0, nullptr, &out->table);
        if (zf == nullptr && out->open_error != ERROR_FILE_EXISTS && out->open_error != ERROR_ALREADY_EXISTS) break;
    }
    // The archive is created first, so that it, not the held target, is
    // the one new file the platform layer gathers writes for.
    // An existing target is opened by name: it counts only if that name
    // still led to the held directory.
    if (zf != nullptr && (!hold_target(out) || !directory_in_place(out))) {
        (void)zipClose(zf, nullptr);
        zf = nullptr;
    }
    if (zf == nullptr) {
        discard(out);
        active_record.store(nullptr);
        release_directory(out);
        return nullptr;
    }
    out->active = true;
    return zf;
}

int output_file_finish(output_file* out, bool keep) {
    if (!out->active) return OUTPUT_FILE_DISCARDED;
    out->active = false;
    // Every line printed goes out before the archive can take the target's
    // place, so that nothing is left to write once it has (a signal that
    // comes while the lines wait in a pipe still stops the run).
    if (keep) (void)std::fflush(stdout);
    int result = output_file_interrupted() ? OUTPUT_FILE_INTERRUPTED : OUTPUT_FILE_DISCARDED;
    if (keep && result != OUTPUT_FILE_INTERRUPTED) {
        // The point of no return: from here on the archive goes in place.
        run_signals_commit();
        let_go_of_target(out);
        // No fsync first: see doc/failures.md, "Replacing the archive". A directory
        // moved away or replaced during the run gets nothing: the archive
        // goes only where the target was named.
        if (directory_in_place(out) && move_into_place(out)) {
            out->temp_exists.store(false);
            out->created_exists.store(false);
            out->kept = true;
            active_record.store(nullptr);
            release_directory(out);
            return OUTPUT_FILE_KEPT;
        }
        result = OUTPUT_FILE_FAILED;
    }
    discard(out);
    active_record.store(nullptr);
    release_directory(out);
    return result;
}

void output_file_end_run(output_file* out) {
    active_record.store(nullptr);
    run_signals_end(out->kept);
}
