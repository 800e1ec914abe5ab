#include "tool/input_read.h"

#include "tool/output_file.h"

bool read_input(HANDLE h, bool disk, unsigned char* buffer, std::uint32_t size, std::uint32_t* got) {
    *got = 0;
    while (*got < size) {
        DWORD n = 0;
        const BOOL ok = ReadFile(h, buffer + *got, size - *got, &n, nullptr);
        *got += n;
        if (!ok) return false;
        if (n == 0 || disk) return true;
        if (output_file_interrupted()) return true;  // the caller stops here
    }
    return true;
}
