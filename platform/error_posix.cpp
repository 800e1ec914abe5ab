// The last-error code per thread and the errno mapping.
#include "platform/error_posix.h"

#ifndef _WIN32

#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/stat.h>

namespace kestrup_platform {

namespace {

thread_local DWORD last_error_code = NO_ERROR;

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

}  // namespace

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

DWORD GetLastError() { return last_error_code; }

void SetLastError(DWORD code) { last_error_code = code; }

}  // namespace kestrup_platform

#endif
