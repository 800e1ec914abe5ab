// The Windows calls that kestrup is written against.
//
// On Windows this header is <windows.h> and nothing else. Elsewhere it
// declares a small stand-in of our own, built on POSIX, that keeps the
// Windows semantics the archiver relies on:
//
//  - CreateFileA with the creation dispositions and the share modes: a file
//    held open without sharing cannot be opened again by this process (not
//    by CreateFileA, and not by _fsopen, the C library's sharing-aware
//    fopen), so the archive being written can never be read back as input.
//  - SetFilePointer with 32-bit positions: without a high part a position
//    must fit in 32 bits; with one, 64-bit positions are passed in two parts.
//  - GetLastError with Windows error numbers (errno is mapped to the few
//    codes that matter).
//  - WriteFile on the one file held for writing without sharing gathers
//    small writes and passes them on together; a write is taken only after
//    its disk space is reserved, so success is never reported for bytes the
//    disk cannot take.
//  - MoveFileExA and DeleteFileA refuse, as Windows does, a file that is
//    open without FILE_SHARE_DELETE (the source or the file to be replaced
//    of a move, the file to be deleted).
//  - FindFirstFileA as one stat() of the name (no wildcards, no directory
//    scan) and FileTimeToLocalFileTime by the time-zone rule in force at the
//    converted instant. Anything that is neither a regular file nor a
//    directory (a FIFO, a device, a socket) is reported with
//    FILE_ATTRIBUTE_DEVICE, also by GetFileAttributesA.
//  - GetActiveProcessorCount as the online CPUs, GlobalMemoryStatusEx with
//    the physical memory.
//  - ReOpenFile as a second descriptor of the same open file (dup), with a
//    file pointer of its own.
//  - GetFileType, GetFileSize and GetFileTime (last write only) report the
//    file as the open's fstat saw it, costing no system call: the tool asks
//    about an input file it has just opened for reading.
//
// As on Windows, every function may be called from any thread; a handle is
// used by one thread at a time. The write-behind belongs to the thread that
// writes the archive. Every function sets the last error (per thread) on
// failure and returns what its Windows namesake returns. Nothing here prints.
#pragma once

#ifdef _WIN32
#include <share.h>
#include <stdio.h>
#include <windows.h>
#else

#include <cstdint>
#include <cstdio>

// Every name of the stand-in lives in this namespace, so that the library
// defines none of the Windows names at global scope: a program that links
// it may have its own GetLastError or CreateFileA. Our code names them
// unqualified, as on Windows, through the using-directive at the end.
namespace kestrup_platform {

using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using LONG = std::int32_t;
using BOOL = int;
using CHAR = char;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPCSTR = const char*;
using LPDWORD = DWORD*;
using LPWORD = WORD*;
using PLONG = LONG*;
using LPSECURITY_ATTRIBUTES = void*;
using LPOVERLAPPED = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
inline constexpr DWORD MAX_PATH = 260;

// Desired access.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
// Share mode.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;
// Creation disposition.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
// MoveFileExA flags.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
// GetFileType results.
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;
inline constexpr DWORD FILE_TYPE_CHAR = 2;
inline constexpr DWORD FILE_TYPE_PIPE = 3;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
// Move method.
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
// File attributes reported by FindFirstFileA.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x40;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Error codes (the Windows numbers).
inline constexpr DWORD NO_ERROR = 0;
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;

// 100-nanosecond intervals since 1601-01-01 00:00:00 UTC.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

// What GetFileInformationByHandle reports. The volume serial number and the
// file index together tell one file from another (here: the device and the
// inode number).
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

DWORD GetLastError();
void SetLastError(DWORD code);

HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file);
// A new handle of the file that `original` (a disk file) is open on, found
// by the handle, not by name: the same file even when its name has since
// been removed or given to another. Its file pointer is its own, at the
// start. The access and sharing asked are checked as CreateFileA checks
// them; `flags` must be 0.
HANDLE ReOpenFile(HANDLE original, DWORD desired_access, DWORD share_mode, DWORD flags);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD move_method);
BOOL CloseHandle(HANDLE object);
DWORD GetFileType(HANDLE file);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
// Renames a file; with MOVEFILE_REPLACE_EXISTING a file of the new name is
// replaced in one step (rename(2)), otherwise the move fails with
// ERROR_ALREADY_EXISTS when the new name is taken.
BOOL MoveFileExA(LPCSTR existing_name, LPCSTR new_name, DWORD flags);
BOOL DeleteFileA(LPCSTR name);
DWORD GetFileSize(HANDLE file, LPDWORD size_high);
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME last_access, LPFILETIME last_write);

HANDLE FindFirstFileA(LPCSTR name, LPWIN32_FIND_DATAA data);
// The attributes FindFirstFileA would report, without a handle.
DWORD GetFileAttributesA(LPCSTR name);
BOOL FindClose(HANDLE find);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local);
BOOL FileTimeToDosDateTime(const FILETIME* time, LPWORD dos_date, LPWORD dos_time);

inline constexpr WORD ALL_PROCESSOR_GROUPS = 0xFFFF;
// Processors online; 0 when that cannot be told.
DWORD GetActiveProcessorCount(WORD group);

struct MEMORYSTATUSEX {
    DWORD dwLength;  // set to sizeof(MEMORYSTATUSEX) by the caller
    DWORD dwMemoryLoad;
    std::uint64_t ullTotalPhys;
    std::uint64_t ullAvailPhys;
    std::uint64_t ullTotalPageFile;
    std::uint64_t ullAvailPageFile;
    std::uint64_t ullTotalVirtual;
    std::uint64_t ullAvailVirtual;
    std::uint64_t ullAvailExtendedVirtual;
};
using LPMEMORYSTATUSEX = MEMORYSTATUSEX*;
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);

// The C library's sharing-aware open. Share flags as on Windows.
inline constexpr int _SH_DENYRW = 0x10;
inline constexpr int _SH_DENYWR = 0x20;
inline constexpr int _SH_DENYRD = 0x30;
inline constexpr int _SH_DENYNO = 0x40;
std::FILE* _fsopen(const char* name, const char* mode, int share_flag);

}  // namespace kestrup_platform

// This header is private to the library, the tool and the tests (never
// installed), so the directive reaches only our own code.
using namespace kestrup_platform;  // NOLINT(google-build-using-namespace)

#endif
