/*
 * Input access over Win32 handles: positioned reads and the end test both go through the one read
 * loop, so each moves the handle's file pointer.
 */
#include "tool/input_read.h"

#include "tool/output_file.h"

HANDLE open_input(const char* name) {
    return CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

HANDLE reopen_input(HANDLE h) { return ReOpenFile(h, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0); }

bool read_input(HANDLE h, bool disk, unsigned char* buffer, std::uint32_t size, std::uint32_t* got) {
    *got = 0;
    while (*got < size) {
        DWORD n = 0;
        const BOOL ok = ReadFile(h, buffer + *got, size - *got, &n, nullptr);
        *got += n;
        if (!ok) return false;
        // A disk file gets a single ReadFile, full or short; other handles go round again for the
        // bytes still wanted.
        if (n == 0 || disk) return true;
        if (output_file_interrupted()) return true;  // the caller stops here
    }
    return true;
}

bool seek_input(HANDLE h, std::uint64_t offset) {
    LONG high = static_cast<LONG>(offset >> 32);
    // A low half of 0xFFFFFFFF is also a valid result, as for offset 0x1FFFFFFFF (high 1), so only
    // the error code, cleared beforehand, tells it from a failure.
    SetLastError(NO_ERROR);
    const DWORD low = SetFilePointer(h, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN);
    return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

bool read_input_at(HANDLE h, std::uint64_t offset, unsigned char* buffer, std::uint32_t size) {
    std::uint32_t got = 0;
    return seek_input(h, offset) && read_input(h, true, buffer, size, &got) && got == size;
}

bool input_size_and_date(HANDLE h, std::uint64_t* size, FILETIME* written) {
    DWORD high = 0;
    // Cleared because a file of 4294967295 bytes has a low half equal to INVALID_FILE_SIZE.
    SetLastError(NO_ERROR);
    const DWORD low = GetFileSize(h, &high);
    if ((low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || !GetFileTime(h, nullptr, nullptr, written)) {
        return false;
    }
    *size = (static_cast<std::uint64_t>(high) << 32) | low;
    return true;
}

bool input_at_end(HANDLE h, bool disk) {
    unsigned char probe = 0;
    std::uint32_t got = 0;
    // A byte that does come is consumed and lost to later reads.
    return read_input(h, disk, &probe, 1, &got) && got == 0;
}
