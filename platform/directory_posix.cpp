// POSIX: a held directory and the operations relative to it.
#include "platform/directory_posix.h"

#include <cerrno>
#include <cstdio>  // renameat

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrup_platform {

namespace {

// Pins a directory by an open descriptor and records its device and inode, so that later look-ups,
// renames and removals go through the descriptor, whatever its path now names. directory_hold has
// to succeed first; directory_is_at compares a path's present identity with the recorded one. An
// empty path becomes "." because open and stat fail on "".
const char* or_current(const char* path) { return path[0] == '\0' ? "." : path; }

}  // namespace

bool directory_hold(held_directory* dir, const char* path) {
    const int fd = ::open(or_current(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // close may overwrite the errno of the failed fstat, which the caller is to see.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    // Filled only after both calls succeed: a failed hold leaves the record unchanged.
    dir->fd = fd;
    dir->device = static_cast<std::uint64_t>(st.st_dev);
    dir->inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

void directory_release(held_directory* dir) {
    if (dir->fd < 0) return;
    (void)::close(dir->fd);
    // A second release then does nothing, instead of closing a number since reused for another
    // file.
    dir->fd = -1;
}

bool directory_is_at(const held_directory* dir, const char* path) {
    struct stat st;
    // stat follows links, so a link to the held directory counts as leading there.
    if (dir->fd < 0 || ::stat(or_current(path), &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_dev) == dir->device && static_cast<std::uint64_t>(st.st_ino) == dir->inode;
}

namespace {

void fill(const struct stat& st, directory_entry_info* info) {
    info->device = static_cast<std::uint64_t>(st.st_dev);
    info->inode = static_cast<std::uint64_t>(st.st_ino);
    info->owner = st.st_uid;
    info->mode = st.st_mode;
}

}  // namespace

bool directory_entry(const held_directory* dir, const char* name, directory_entry_info* info) {
    struct stat st;
    if (::fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    fill(st, info);
    return true;
}

bool directory_self(const held_directory* dir, directory_entry_info* info) {
    struct stat st;
    if (::fstat(dir->fd, &st) != 0) return false;
    fill(st, info);
    return true;
}

bool directory_rename(const held_directory* dir, const char* from, const char* to) {
    return ::renameat(dir->fd, from, dir->fd, to) == 0;
}

// With flags 0 unlinkat removes no directory.
bool directory_remove(const held_directory* dir, const char* name) { return ::unlinkat(dir->fd, name, 0) == 0; }

// In a sticky directory of root (0), user 1000 is refused an entry of user 1001 but not their own.
bool directory_refuses_replacing(const held_directory* dir, unsigned owner) {
    directory_entry_info self{};
    // An unreadable state counts as a refusal.
    if (!directory_self(dir, &self)) return true;
    if ((self.mode & S_ISVTX) == 0) return false;
    const uid_t me = ::geteuid();
    // root passes the sticky rule (CAP_FOWNER); anyone else must own the
    // entry or the directory.
    return me != 0 && owner != me && self.owner != me;
}

}  // namespace kestrup_platform
