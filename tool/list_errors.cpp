// Which failures to open a list file skip the list and which fail the run.
#include "tool/list_errors.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Windows system error codes (winerror.h), by number: this table is built
// and tested on every platform.
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kTooManyOpenFiles = 4;
constexpr std::uint32_t kAccessDenied = 5;  // also a directory opened as a file
constexpr std::uint32_t kNotEnoughMemory = 8;
constexpr std::uint32_t kOutOfMemory = 14;
constexpr std::uint32_t kInvalidDrive = 15;
constexpr std::uint32_t kSharingViolation = 32;  // held without sharing: the archive being written
constexpr std::uint32_t kBadNetPath = 53;
constexpr std::uint32_t kBadNetName = 67;
constexpr std::uint32_t kInvalidName = 123;
constexpr std::uint32_t kBadPathName = 161;
constexpr std::uint32_t kFileNameTooLong = 206;
constexpr std::uint32_t kDirectory = 267;
constexpr std::uint32_t kCantResolveFileName = 1921;  // a loop of links

// The C library's errno values for its own limits, the same numbers in the
// Windows C library as in POSIX systems.
constexpr int kCrtTooManyOpenFiles = 24;  // EMFILE
constexpr int kCrtNoMemory = 12;          // ENOMEM

}  // namespace

bool list_open_error_skips_posix(int error) {
    switch (error) {
    case ENOENT:        // no such file
    case ENOTDIR:       // a directory on the way is a file
    case ENAMETOOLONG:  // no file can have that name
    case ELOOP:         // a loop of links leads to no file
    case EACCES:        // may not be read (also a directory, and a file held without sharing)
    case EPERM:
    case EISDIR: return true;
    default: return false;  // EMFILE, ENFILE, ENOMEM, EIO, EINTR, ENXIO, ...
    }
}

bool list_open_error_skips_windows(int crt_error, std::uint32_t system_code) {
    if (crt_error == kCrtTooManyOpenFiles || crt_error == kCrtNoMemory) return false;
    switch (system_code) {
    case kFileNotFound:
    case kPathNotFound:
    case kInvalidDrive:
    case kBadNetPath:
    case kBadNetName:
    case kInvalidName:
    case kBadPathName:
    case kFileNameTooLong:
    case kCantResolveFileName:
    case kAccessDenied:
    case kSharingViolation:
    case kDirectory: return true;
    default: return false;  // too many open files, no memory, device not ready, CRC, read fault, ...
    }
}

bool list_open_error_skips() {
#ifdef _WIN32
    return list_open_error_skips_windows(errno, static_cast<std::uint32_t>(_doserrno));
#else
    return list_open_error_skips_posix(errno);
#endif
}

bool system_code_lacks_resources(std::uint32_t code) {
    return code == kTooManyOpenFiles || code == kNotEnoughMemory || code == kOutOfMemory;
}

bool list_open_lacked_resources() {
#ifdef _WIN32
    return errno == kCrtTooManyOpenFiles || errno == kCrtNoMemory ||
           system_code_lacks_resources(static_cast<std::uint32_t>(_doserrno));
#else
    return errno == EMFILE || errno == ENFILE || errno == ENOMEM;
#endif
}
