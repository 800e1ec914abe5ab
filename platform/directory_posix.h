// POSIX only: a directory held open, and the few operations made relative
// to it (openat, renameat, unlinkat style), so that files a run creates in
// it can still be found, renamed and removed after the directory has been
// moved or replaced under its name. Windows needs none of this: it moves no
// directory that holds an open file.
//
// The record belongs to its caller; any thread may use it. Every function
// but directory_create_file is async-signal-safe (a signal handler removes
// the run's files with them). Results: true on success; on failure false,
// with errno set.
#pragma once

#ifndef _WIN32

#include <cstdint>

#include "platform/winapi.h"

// In the stand-in's namespace: the library defines no name of its own at
// global scope.
namespace kestrup_platform {

struct held_directory {
    int fd = -1;  // -1: nothing held
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Holds the directory at `path` ("" for the current directory).
[[nodiscard]] bool directory_hold(held_directory* dir, const char* path);
// Lets it go; a record holding nothing is left as it is.
void directory_release(held_directory* dir);

// Does `path` ("" for the current directory) still lead to the held directory?
[[nodiscard]] bool directory_is_at(const held_directory* dir, const char* path);

// Identity (device, inode), owner and mode of the entry `name` in the
// directory, links not followed.
struct directory_entry_info {
    std::uint64_t device;
    std::uint64_t inode;
    unsigned owner;
    unsigned mode;
};
[[nodiscard]] bool directory_entry(const held_directory* dir, const char* name, directory_entry_info* info);
// The same for the held directory itself.
[[nodiscard]] bool directory_self(const held_directory* dir, directory_entry_info* info);

// Renames `from` to `to`, both in the directory; a file of the name `to` is
// replaced in one step.
[[nodiscard]] bool directory_rename(const held_directory* dir, const char* from, const char* to);
// Removes the file `name` from the directory.
[[nodiscard]] bool directory_remove(const held_directory* dir, const char* name);

// Creates the file `name` (a name in the directory, no separator) as
// CreateFileA with CREATE_NEW would: exclusively, so that nothing of that
// name (not even a link, which is never followed) is opened or replaced,
// with permission bits `mode` (0777 at most) less the umask. The handle is
// one of the stand-in's, for `desired_access` with `share_mode` as
// CreateFileA records them: ReadFile, WriteFile, SetFilePointer and
// CloseHandle take it, and opens of the same file are refused or allowed
// by the same sharing rules. Returns INVALID_HANDLE_VALUE on failure, with
// the last error set (not errno): ERROR_FILE_EXISTS when the name is taken
// and nothing was created; after any other error the file may have been
// created all the same (no free handle) and is the caller's to remove.
// Not async-signal-safe: it takes the stand-in's lock.
[[nodiscard]] HANDLE directory_create_file(const held_directory* dir, const char* name, DWORD desired_access,
                                           DWORD share_mode, unsigned mode);

// Would this process be refused replacing or removing the existing entry
// with owner `owner` (a sticky directory lets only the owner of the entry or
// of the directory, or a privileged process, do that)?
[[nodiscard]] bool directory_refuses_replacing(const held_directory* dir, unsigned owner);

}  // namespace kestrup_platform

using namespace kestrup_platform;  // NOLINT(google-build-using-namespace): private to our own code

#endif
