// Archive writer: creates one ZIP archive (PKWARE .ZIP application note)
// strictly front to back through a file-function table.
//
// Use: zipOpen2_64 (or zipOpen2 with a 32-bit table), then for each entry
// zipOpenNewFileInZip4, any number of zipWriteInFileInZip and
// zipCloseFileInZip, and finally zipClose once. Entries are stored
// (method 0) or raw-deflated by zlib (method 8). Each local file header is
// written with zero CRC and sizes, which are filled in by seeking back when
// the entry is closed; the central directory is held in memory until
// zipClose. No data descriptors, no encryption, one disk.
//
// Every number in the archive is little-endian. ZIP64 records appear only
// where a classic field would overflow (a 4-byte value of 0xFFFFFFFF or
// more, a 2-byte count of 0xFFFF or more: those values tell a reader to look
// in the ZIP64 records), so an archive inside the classic limits
// is exactly what it would be without them:
//  - an entry whose local header starts at 0xFFFFFFFF or beyond has
//    0xFFFFFFFF as its offset in the central header and the real one in a
//    ZIP64 extra field (tag 0x0001) there;
//  - an entry opened with zip64 set carries a 20-byte ZIP64 extra in its
//    local header (sizes 0xFFFFFFFF there, the real ones in the extra,
//    filled in at closing); its central header takes the extra only for the
//    sizes that overflow. An entry opened without it cannot reach 4 GiB;
//  - the ZIP64 extra of a central header holds only the overflowing fields
//    (uncompressed size, compressed size, local header offset, in that
//    order) and follows the caller's own extra field; but after an entry
//    whose ZIP64 extra held a size of exactly 0xFFFFFFFF, the next central
//    ZIP64 extra holds that size too (its 4-byte field reading 0xFFFFFFFF),
//    since Info-ZIP's unzip 6.0 reads it there and would take the offset
//    for it; an entry with ZIP64 in
//    either header needs version 4.5 to extract (45), every other 2.0 (20);
//  - an archive of 65535 entries or more, or whose central directory
//    starts at 0xFFFFFFFF or beyond or is that large, ends with the ZIP64
//    end of central directory record and its locator before the classic end
//    record, whose overflowing fields then read 0xFFFF / 0xFFFFFFFF.
// The ZIP64 end record's version made by is 0, as in the central header of
// every entry that is not marked UTF-8.
//
// Every result is ZIP_RESULT_OK or negative. The writer prints nothing and
// keeps no global state; a handle is used by one thread at a time.
//
// Errors stick. Once a write, tell or seek of the archive stream has failed
// (a short write included), or the table's error slot has reported an error
// (where the table has one, it is asked as each entry is closed and as
// zipClose begins), the archive can no longer come out whole and the handle
// is failed: every later zipOpenNewFileInZip*, zipWriteInFileInZip and
// zipCloseFileInZip* returns ZIP_RESULT_IO_ERROR without a call of the
// table (closing still ends the open entry and frees what it holds), and
// zipClose writes nothing more, closes the stream, releases the handle and
// returns ZIP_RESULT_IO_ERROR. A caller that checks only zipClose's result
// learns of the failure. Misuse (a null handle, no open entry, a refused
// argument) still gives ZIP_RESULT_BAD_PARAM. No memory (ZIP_RESULT_INTERNAL)
// and zlib's failures leave the stream whole and do not stick: the entry
// concerned is left out of the directory.
//
// Misuse is refused, never a crash: a null handle, a table without one of
// the slots the writer calls (open, write, tell or tell64, seek or seek64,
// close), a null buffer or extra field with a non-zero length, a length the
// format cannot hold, an entry call with no entry open, a call that would
// end a raw entry without its figures (zipCloseFileInZip, or opening the
// next entry: only zipCloseFileInZipRaw* ends one), a raw stored entry
// closed with a size other than the count of its bytes. The function then
// returns ZIP_RESULT_BAD_PARAM (the opens: null), calls no slot of the
// table and leaves the handle as it was (an open entry stays open); the
// results below name each case. Opening an entry while one that is not raw
// is open is no misuse: it ends that one first. A handle must not be used
// once zipClose has released it.
//
// A failed archive stays on disk: the writer never removes or truncates the
// file. After a result other than ZIP_RESULT_OK from zipClose, the file is
// as far as the writer got (entries that could not be ended left out, or,
// once the stream has failed, no central directory at all); a caller that
// wants no such file removes it, or writes under a temporary name and
// renames it on success, as the kestrup tool does.
//
// Refused, never saturated: a name, comment or extra field longer than
// 65535 bytes (also once the writer's own extra is added), a caller's extra
// field that holds a ZIP64 block (tag 0x0001) or, where the writer's must
// follow it, is not whole tagged blocks, a global comment longer than
// 65535 bytes; an entry opened without zip64 whose sizes would pass
// 0xFFFFFFFF; through a 32-bit table, anything that would reach 4 GiB (an
// entry's data, a header, the end of the archive).
//
// A C API: this header compiles as C99 and as C++11 and later, and every
// function has C linkage.
#ifndef KESTRUP_ZIP_H
#define KESTRUP_ZIP_H

#include <stdint.h>

#include "ioapi.h"  // installed side by side, as <kestrup/ioapi.h>

// The version of these headers. zipVersion() gives that of the library a
// program runs with; a program may check at start-up that its major
// number is KESTRUP_VERSION_MAJOR (the functions and records of this
// header stay the same within one major version).
#define KESTRUP_VERSION_STRING "1.01"
#define KESTRUP_VERSION_MAJOR 1
#define KESTRUP_VERSION_MINOR 1

// The opens return null and the other functions an int result that a caller
// must not drop; a compiler that knows the attribute says so: C++17's
// [[nodiscard]], and in C and older C++ GCC's and Clang's
// warn_unused_result (-Wunused-result, on by default; GCC does not take a
// cast to void as a use).
#if defined(__cplusplus) && __cplusplus >= 201703L
#define ZIP_NODISCARD [[nodiscard]]
#elif defined(__GNUC__) || defined(__clang__)
#define ZIP_NODISCARD __attribute__((warn_unused_result))
#else
#define ZIP_NODISCARD
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZIP_RESULT_OK 0
#define ZIP_RESULT_IO_ERROR (-1)     // a slot reported failure, or a short write
#define ZIP_RESULT_BAD_PARAM (-102)  // null handle, wrong state, or a refused argument
#define ZIP_RESULT_INTERNAL (-104)   // no memory for a header copy or a directory block

// The append flag of the opens.
#define ZIP_OPEN_CREATE 0        // a new file; one of that name is replaced
#define ZIP_OPEN_CREATE_AFTER 1  // after the end of a file that exists, which keeps its bytes

// Entry data (stored, deflated or raw) reach the write slot in pieces of
// this many bytes (an entry's last piece may be shorter), one write call
// each. The writer's buffer is written when it is full and the next byte
// must go in: within zipWriteInFileInZip, so a buffer that a call fills to
// the end waits for the next call that brings data (an empty one does not
// write it), or for the entry's close, which writes what remains (nothing
// when the buffer is empty). A caller that hands stored data in pieces of
// this size fills the buffer with each one, and each piece is written
// during the call after it.
#define ZIP_WRITE_BUFFER_SIZE 16384u
// Results of zlib (Z_STREAM_ERROR -2, Z_MEM_ERROR -4, Z_VERSION_ERROR -6, ...)
// are passed on unchanged by the entry operations.

// Broken-down date and time. year is a full year from 1980 on, or counted
// from 1900 (80 to 1979); a year below 80 is taken as the offset from 1980.
typedef struct zip_date {
    uint32_t sec;   // 0 to 59
    uint32_t min;   // 0 to 59
    uint32_t hour;  // 0 to 23
    uint32_t mday;  // 1 to 31
    uint32_t mon;   // 0 to 11, 0 is January
    uint32_t year;
} zip_date;

// What a caller tells the writer about an entry; only read. Every field is
// read: zero the record (memset, or {} in C++) and set what the entry needs.
// A zeroed record dates the entry DOS date 0x0020, time 0: 1980-01-00
// 00:00:00, a day 0 that readers show as 1980-01-00 or as 1979-12-31; give
// mday (1 to 31) for a real date. A null record gives date and time 0.
typedef struct zip_entry_info {
    zip_date date;           // used only when dos_date is 0
    uint32_t dos_date;       // DOS date in the high 16 bits, DOS time in the low 16; used when not 0
    uint32_t internal_attr;  // internal file attributes (2 bytes in the header); for an entry the
                             // writer deflates, zlib's guess of text sets the field to 1 instead
                             // (bit 0, text; the caller's other bits dropped); a guess of binary
                             // keeps the caller's value
    uint32_t external_attr;  // external file attributes (4 bytes in the header)
    uint32_t utf8;           // non-zero: the name and comment are UTF-8: general-purpose bit 11 is set
                             // and the central header's "version made by" names NTFS (11), not MS-DOS
} zip_entry_info;

typedef struct zip_archive zip_archive;  // opaque: one archive being written

// Creates the archive `path` through the 64-bit `table` (null: the standard
// I/O one, fill_fopen64_filefunc). append ZIP_OPEN_CREATE (0) opens with
// mode 11 (create, replacing any file of that name). ZIP_OPEN_CREATE_AFTER
// (1) opens a file that must exist with mode 7, seeks to its end and writes
// the new archive there: the file's bytes stay as they are, and the offsets
// in the archive count from the start of the file, as a reader expects of an
// archive behind a self-extracting stub. Any other value gives null before
// the table is called (this writer never reads an archive, so it cannot add
// to one). `reserved` is never read. Neither path nor table is kept (the
// table is copied), but the table's context goes to every slot until
// zipClose returns: what it points to must stay valid that long. path goes
// to the open slot as it is (the tables of ioapi.h and iowin32.h refuse a
// null one). The table's read and error may be null; its other slots may
// not. Returns the handle, or null for a table without a slot the writer
// calls or another append flag (nothing is called), when the open fails, the
// end cannot be sought, the position cannot be told, or there is no memory
// for the handle (the stream is closed again).
ZIP_NODISCARD zip_archive* zipOpen2_64(const char* path, int append, const void* reserved,
                                       const filefunc64_table* table);
// zipOpen2_64 through a 32-bit table: the archive must end below 4 GiB, and
// every call that would carry it to 4 GiB is refused. A null table is the
// 64-bit standard I/O one, as for zipOpen2_64.
ZIP_NODISCARD zip_archive* zipOpen2(const char* path, int append, const void* reserved, const filefunc_table* table);
// zipOpen2_64(path, append, null, null).
ZIP_NODISCARD zip_archive* zipOpen(const char* path, int append);

// Ends an open entry first, then writes the central directory and the end
// of central directory record with `global_comment` (null: none), closes the
// stream and releases the handle, whatever the result (except for a null
// handle, which gives ZIP_RESULT_BAD_PARAM). The ZIP64 end record and
// locator come first where the archive needs them (see the top). An entry
// that cannot be ended well, or a comment the record cannot hold, does not
// cost the others: the directory lists every entry that was ended well
// (without that entry, or without the comment) and the result says the
// call failed. Results: ZIP_RESULT_OK; the failure of ending the open entry
// (the entry is not listed); ZIP_RESULT_BAD_PARAM for a raw entry still open
// (only the caller has its figures: it is not listed) or a comment over 65535
// bytes (the archive is written without it) or, through a 32-bit table, an
// archive that would reach 4 GiB (nothing more is written);
// ZIP_RESULT_IO_ERROR for a failed handle (see "Errors stick" above;
// nothing more is written, whatever else failed), a failing tell, a short
// write or a failing close. The file stays as it is (see the top).
ZIP_NODISCARD int zipClose(zip_archive* file, const char* global_comment);

// Begins an entry: ends an open one first, writes the local file header and
// builds the central directory header in memory. `filename` null stands for
// "-"; `zipfi` null gives date, time and attributes 0. method 0 stores,
// method 8 deflates at `level` (-1 for zlib's default) unless `raw` is set,
// in which case the caller hands over data already in its stored form and
// names size and CRC at zipCloseFileInZipRaw64. For an entry the writer
// deflates, level is -1 (zlib's default, 6) or 0 to 9 (0: deflate's stored
// blocks), and windowBits (9 to 15, either sign), memLevel (1 to 9) and
// strategy (0 to 4) go to zlib (window bits always negative: raw deflate);
// zlib refuses other values. For a stored or raw entry, level only sets the
// bit flag's bits 1 and 2 (8 and 9: 2; 2: 4; 1: 6; others: 0).
// zip64 non-zero reserves the ZIP64 extra in the local header (version
// needed 45, both sizes 0xFFFFFFFF there, 20 bytes after the caller's local
// extra field): an entry that may reach 4 GiB must be opened so. zip64 0
// writes the local header of a classic entry, whose sizes stay below 4 GiB.
// Results: ZIP_RESULT_OK; ZIP_RESULT_BAD_PARAM for a password, a null
// archive, another method, a null extra field with a non-zero size (either
// of the two), a name or comment over 65535 bytes, a local extra
// field over 65535 bytes (65515 with zip64), a global extra field over 65535,
// an extra field holding a block with tag 0x0001, with zip64 an extra field
// that is not whole tagged blocks (a ZIP64 block after it could not be
// found) (all before anything is written), and, after the open entry is
// ended, a header that would reach 4 GiB through a 32-bit table or a global
// extra field that cannot take the ZIP64 extra the entry needs (too long,
// or not whole blocks; 65515 bytes leave room for any with zip64, 65523
// for the offset alone); ZIP_RESULT_BAD_PARAM, too, while a raw entry is
// open (it stays open, for zipCloseFileInZipRaw*); the result of ending the
// open entry; ZIP_RESULT_INTERNAL for no memory; ZIP_RESULT_IO_ERROR for a
// failing tell or a short write (which fail the handle) and on a failed
// handle; zlib's result when deflateInit2_ fails (parameters it refuses, no
// memory), before anything of the entry is written. Only a short write
// leaves bytes of the new entry in the stream, listed nowhere. On failure
// no entry is open, except the raw one named above.
ZIP_NODISCARD int zipOpenNewFileInZip4(zip_archive* file, const char* filename, const zip_entry_info* zipfi,
                                       const void* extrafield_local, uint32_t size_extrafield_local,
                                       const void* extrafield_global, uint32_t size_extrafield_global,
                                       const char* comment, int method, int level, int raw, int windowBits,
                                       int memLevel, int strategy, const char* password, uint32_t crcForCrypting,
                                       int zip64);
// zipOpenNewFileInZip4 with zip64 0.
ZIP_NODISCARD int zipOpenNewFileInZip3(zip_archive* file, const char* filename, const zip_entry_info* zipfi,
                                       const void* extrafield_local, uint32_t size_extrafield_local,
                                       const void* extrafield_global, uint32_t size_extrafield_global,
                                       const char* comment, int method, int level, int raw, int windowBits,
                                       int memLevel, int strategy, const char* password, uint32_t crcForCrypting);
// zipOpenNewFileInZip3 with window bits -15, memory level 8, strategy 0 and no password.
ZIP_NODISCARD int zipOpenNewFileInZip2(zip_archive* file, const char* filename, const zip_entry_info* zipfi,
                                       const void* extrafield_local, uint32_t size_extrafield_local,
                                       const void* extrafield_global, uint32_t size_extrafield_global,
                                       const char* comment, int method, int level, int raw);
// zipOpenNewFileInZip2 with raw 0.
ZIP_NODISCARD int zipOpenNewFileInZip(zip_archive* file, const char* filename, const zip_entry_info* zipfi,
                                      const void* extrafield_local, uint32_t size_extrafield_local,
                                      const void* extrafield_global, uint32_t size_extrafield_global,
                                      const char* comment, int method, int level);

// Appends `len` bytes to the open entry. Full output buffers (ZIP_WRITE_BUFFER_SIZE bytes) go
// to the stream as they fill; a null `buf` is allowed only with `len` 0.
// Results: ZIP_RESULT_OK; ZIP_RESULT_BAD_PARAM for a null archive, no open
// entry, a null buf with a non-zero len, or data that would make the
// uncompressed size of an entry opened without zip64 reach 4 GiB (nothing
// taken); ZIP_RESULT_IO_ERROR when the buffer cannot be written (its bytes
// are lost; through a 32-bit table also when it would reach 4 GiB), which
// fails the handle, and on a failed handle; zlib's result when deflate
// fails. The entry stays open in every case.
ZIP_NODISCARD int zipWriteInFileInZip(zip_archive* file, const void* buf, uint32_t len);

// Ends the open entry: finishes compression, writes the rest of the buffer,
// completes the central directory header (with the ZIP64 extra for the
// fields that overflow) and appends it, then seeks back to fill CRC and
// sizes into the local header (for an entry opened with zip64, the CRC
// there and both sizes into its ZIP64 extra). uncompressed_size and crc32
// are used only in raw mode; a raw stored entry's size must be the count of
// bytes written (the writer has it), else ZIP_RESULT_BAD_PARAM and the entry
// stays open, nothing written. Otherwise the entry is closed whatever the
// result, which is the first failure met: ZIP_RESULT_BAD_PARAM with no open
// entry, for a
// raw-mode size of 2^32 or more in an entry opened without zip64 (nothing
// more is written, the entry is not listed), or for a
// global extra field that cannot take the ZIP64 extra a size of exactly
// 0xFFFFFFFF needs in an entry opened without zip64; ZIP_RESULT_IO_ERROR
// for a failed write, tell or seek (which fail the handle), an error the
// table's error slot reports, a failed handle, or a compressed size of 2^32
// or more in an entry opened without zip64; zlib's result when finishing fails;
// ZIP_RESULT_INTERNAL for no memory. An entry that fails before its central
// header is appended is not listed.
ZIP_NODISCARD int zipCloseFileInZipRaw64(zip_archive* file, uint64_t uncompressed_size, uint32_t crc32);
// zipCloseFileInZipRaw64 with a 32-bit size.
ZIP_NODISCARD int zipCloseFileInZipRaw(zip_archive* file, uint32_t uncompressed_size, uint32_t crc32);
// zipCloseFileInZipRaw64(file, 0, 0) for an entry that is not raw. A raw
// entry's figures are the caller's: ZIP_RESULT_BAD_PARAM, and it stays open.
ZIP_NODISCARD int zipCloseFileInZip(zip_archive* file);

// The version of the library in use, KESTRUP_VERSION_STRING as it was when
// the library was built: "1.01" for this one. Never null.
const char* zipVersion(void);

#ifdef __cplusplus
}
#endif

#endif  // KESTRUP_ZIP_H
