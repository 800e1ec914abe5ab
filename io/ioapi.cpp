// Standard I/O implementation of the file-function table.
#include "io/ioapi.h"

#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// A new file only: the C library's "x" mode is not honoured everywhere (the
// Windows C library ignores it and empties the file), an exclusive open of
// the descriptor is. It never follows a link either.
#ifdef _WIN32
using file_offset = long long;
// Windows keeps `long` at 32 bits, so plain fseek and ftell could not pass 2 GiB there; the 64-bit
// variants take their place.
int seek_stream(std::FILE* f, file_offset offset, int whence) { return _fseeki64(f, offset, whence); }
file_offset tell_stream(std::FILE* f) { return _ftelli64(f); }
std::FILE* open_new(const char* name) {
    const int fd = _open(name, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* stream = _fdopen(fd, "wb");
    // The stream owns the descriptor only once _fdopen has succeeded; until then it has to be
    // closed here or it would leak.
    if (stream == nullptr) _close(fd);
    return stream;
}
#else
using file_offset = off_t;
int seek_stream(std::FILE* f, file_offset offset, int whence) { return fseeko(f, offset, whence); }
file_offset tell_stream(std::FILE* f) { return ftello(f); }
std::FILE* open_new(const char* name) {
    // The permission bits 0666 are narrowed by the process umask, and O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    const int fd = ::open(name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) ::close(fd);
    return stream;
}
#endif
// On 32-bit POSIX systems off_t can be 32 bits wide unless the build asks for large files; the
// build then stops here instead of cutting positions short.
static_assert(sizeof(file_offset) == 8, "positions past 4 GiB need a 64-bit file offset");

// The order of the tests decides. Mode 1|4 = 5 is read-only and gives "rb", 2|4 = 6 gives "r+b",
// 2|8 = 10 gives "wb", and 2 alone gives null, which makes the open fail.
const char* mode_string(int mode) {
    if ((mode & (OPEN_MODE_READ | OPEN_MODE_WRITE)) == OPEN_MODE_READ) return "rb";
    if ((mode & OPEN_MODE_EXISTING) != 0) return "r+b";
    if ((mode & OPEN_MODE_CREATE) != 0) return "wb";
    return nullptr;
}

void* fopen_file_func(void*, const char* filename, int mode) {
    const char* mode_text = mode_string(mode);
    if (filename == nullptr || mode_text == nullptr) return nullptr;
    // Repeats the order of mode_string, so OPEN_MODE_NEW counts only where the answer was "wb".
    // Mode 2|8|16 = 26 goes to open_new, while 2|4|16 = 22 still opens the existing file through
    // fopen.
    if ((mode & (OPEN_MODE_READ | OPEN_MODE_WRITE)) != OPEN_MODE_READ && (mode & OPEN_MODE_EXISTING) == 0 &&
        (mode & OPEN_MODE_NEW) != 0) {
        return open_new(filename);
    }
    return std::fopen(filename, mode_text);
}

// With an element size of 1 the result counts bytes. A short count can mean the end of the file or
// an error; ferror_file_func tells them apart.
std::uint32_t fread_file_func(void*, void* stream, void* buf, std::uint32_t size) {
    return static_cast<std::uint32_t>(std::fread(buf, 1, size, static_cast<std::FILE*>(stream)));
}

// A full count means the stream took the bytes, perhaps only into its buffer, so a full disk may
// show up first in a later write, seek or close.
std::uint32_t fwrite_file_func(void*, void* stream, const void* buf, std::uint32_t size) {
    return static_cast<std::uint32_t>(std::fwrite(buf, 1, size, static_cast<std::FILE*>(stream)));
}

std::int32_t ftell_file_func(void*, void* stream) {
    const file_offset position = tell_stream(static_cast<std::FILE*>(stream));
    // Position 3221225472 (3 GiB) passes and comes back as -1073741824, which the caller turns
    // back by a cast to unsigned. Position 0xFFFFFFFF would also read as -1, the failure value.
    if (position < 0 || position > 0xFFFFFFFFll) return -1;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(position));
}

std::int32_t fseek_file_func(void*, void* stream, std::int32_t offset, int origin) {
    int whence = 0;
    // Keeps the sign for the current and end origins: -22 from the end lands 22 bytes before it.
    // Only the start origin replaces this value.
    file_offset distance = offset;
    switch (origin) {
    case SEEK_ORIGIN_START:
        whence = SEEK_SET;
        // A position from the start is never negative: 2 GiB to 4 GiB - 1 stay reachable.
        distance = static_cast<file_offset>(static_cast<std::uint32_t>(offset));
        break;
    case SEEK_ORIGIN_CURRENT: whence = SEEK_CUR; break;
    case SEEK_ORIGIN_END: whence = SEEK_END; break;
    default: return -1;
    }
    return seek_stream(static_cast<std::FILE*>(stream), distance, whence) == 0 ? 0 : -1;
}

std::int64_t ftell64_file_func(void*, void* stream) {
    const file_offset position = tell_stream(static_cast<std::FILE*>(stream));
    return position < 0 ? -1 : static_cast<std::int64_t>(position);
}

std::int32_t fseek64_file_func(void*, void* stream, std::int64_t offset, int origin) {
    int whence = 0;
    switch (origin) {
    case SEEK_ORIGIN_START:
        // Here the offset is a true signed 64-bit number, so a negative start position is an error
        // and not a large unsigned one.
        if (offset < 0) return -1;
        whence = SEEK_SET;
        break;
    case SEEK_ORIGIN_CURRENT: whence = SEEK_CUR; break;
    case SEEK_ORIGIN_END: whence = SEEK_END; break;
    default: return -1;
    }
    return seek_stream(static_cast<std::FILE*>(stream), static_cast<file_offset>(offset), whence) == 0 ? 0 : -1;
}

// fclose writes out what is still buffered, so its result must be checked even when each write
// gave a full count. The stream may not be used again, whatever the result.
int fclose_file_func(void*, void* stream) { return std::fclose(static_cast<std::FILE*>(stream)); }

// The error indicator stays set after a failed transfer, so a caller can ask once after several
// writes.
int ferror_file_func(void*, void* stream) { return std::ferror(static_cast<std::FILE*>(stream)); }

}  // namespace

// Sets every field, so the table may come in uninitialised. The context is null because none of
// these functions reads it.
void fill_fopen_filefunc(filefunc_table* table) {
    if (table == nullptr) return;
    table->open = fopen_file_func;
    table->read = fread_file_func;
    table->write = fwrite_file_func;
    table->tell = ftell_file_func;
    table->seek = fseek_file_func;
    table->close = fclose_file_func;
    table->error = ferror_file_func;
    table->context = nullptr;
}

void fill_fopen64_filefunc(filefunc64_table* table) {
    if (table == nullptr) return;
    table->open = fopen_file_func;
    table->read = fread_file_func;
    table->write = fwrite_file_func;
    table->tell64 = ftell64_file_func;
    table->seek64 = fseek64_file_func;
    table->close = fclose_file_func;
    table->error = ferror_file_func;
    table->context = nullptr;
}
