// File access layer: the table of file operations through which the archive
// writer reaches the archive file, and its standard I/O implementation.
//
// A filefunc_table is seven operations and an opaque context that is handed
// back, unchanged, as the first argument of every call. The archive writer
// copies the table at zipOpen2 but not what the context points to: that is
// in use until zipClose has returned and must stay valid so long. The
// stream is an
// opaque pointer that only the implementation that opened it understands.
// Its positions are 32-bit, so a file written through it ends below 4 GiB.
// A filefunc64_table is the same with 64-bit tell and seek: the form that
// archives past 4 GiB need. Both may serve any number of streams; a stream
// belongs to the thread that uses it.
// Nothing in this layer prints; every failure is a return value.
//
// A C API: compiles as C99 and as C++11 and later.
#ifndef KESTRUP_IOAPI_H
#define KESTRUP_IOAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Open-mode bits.
#define OPEN_MODE_READ 1      // read access
#define OPEN_MODE_WRITE 2     // write access
#define OPEN_MODE_EXISTING 4  // open a file that exists, keeping its contents
#define OPEN_MODE_CREATE 8    // create the file; a file of that name is replaced
#define OPEN_MODE_NEW 16      // with OPEN_MODE_CREATE: only a new file, nothing replaced

// Seek origins.
#define SEEK_ORIGIN_START 0
#define SEEK_ORIGIN_CURRENT 1
#define SEEK_ORIGIN_END 2

// open: the stream, or null on failure. The mode is judged by the first test
//   that fits: (mode & 3) == 1 opens an existing file for reading only;
//   OPEN_MODE_EXISTING opens an existing file for reading and writing;
//   OPEN_MODE_CREATE creates (or empties) the file; anything else fails.
//   OPEN_MODE_NEW with OPEN_MODE_CREATE creates the file only where nothing
//   of that name exists (not even a link, which is never followed); the
//   open fails otherwise and leaves what is there untouched.
typedef void* (*open_file_func)(void* context, const char* filename, int mode);
// read, write: the number of bytes moved; a short count reports a failure.
typedef uint32_t (*read_file_func)(void* context, void* stream, void* buf, uint32_t size);
typedef uint32_t (*write_file_func)(void* context, void* stream, const void* buf, uint32_t size);
// tell: the position from the start of the file, -1 on failure. Positions
//   from 2 GiB to 4 GiB - 2 come back as negative numbers other than -1:
//   callers take the result as an unsigned 32-bit position.
typedef int32_t (*tell_file_func)(void* context, void* stream);
// seek: 0 on success, -1 on failure. With SEEK_ORIGIN_START the offset is an
//   unsigned 32-bit position; with the other origins a signed distance. Any
//   other origin fails at once and records nothing.
typedef int32_t (*seek_file_func)(void* context, void* stream, int32_t offset, int origin);
// close: 0 on success, non-zero on failure; the stream is gone either way.
typedef int (*close_file_func)(void* context, void* stream);
// error: non-zero when an error is recorded for the stream, 0 when none.
typedef int (*error_file_func)(void* context, void* stream);

typedef struct filefunc_table {
    open_file_func open;
    read_file_func read;
    write_file_func write;
    tell_file_func tell;
    seek_file_func seek;
    close_file_func close;
    error_file_func error;
    void* context;  // the first argument of every call; in use until zipClose returns
} filefunc_table;

// The 64-bit positions of a filefunc64_table.
// tell64: the position from the start of the file, -1 on failure (a
//   position never reaches 2^63).
typedef int64_t (*tell64_file_func)(void* context, void* stream);
// seek64: 0 on success, -1 on failure. With SEEK_ORIGIN_START the offset is
//   a position and a negative one fails; with the other origins it is a
//   signed distance. Any other origin fails at once and records nothing.
typedef int32_t (*seek64_file_func)(void* context, void* stream, int64_t offset, int origin);

// The 64-bit table: the operations of filefunc_table, with tell64 and seek64
// in the places of tell and seek.
typedef struct filefunc64_table {
    open_file_func open;
    read_file_func read;
    write_file_func write;
    tell64_file_func tell64;
    seek64_file_func seek64;
    close_file_func close;
    error_file_func error;
    void* context;  // the first argument of every call; in use until zipClose returns
} filefunc64_table;

// Fills the table with the operations on the C standard I/O streams
// (fopen_file_func ... ferror_file_func) and a null context. Both fillers
// of this header and those of iowin32.h do nothing with a null table.
void fill_fopen_filefunc(filefunc_table* table);
// The same operations with 64-bit tell and seek (ftell64_file_func,
// fseek64_file_func) and a null context.
void fill_fopen64_filefunc(filefunc64_table* table);

#ifdef __cplusplus
}
#endif

#endif  // KESTRUP_IOAPI_H
