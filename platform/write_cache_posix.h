// POSIX only: write-behind for the one file held open for writing without
// sharing (the archive). Nobody else can open such a file, so its small
// writes (the writer puts each header field out on its own) can be gathered
// and go to the kernel together. A write is taken into the cache only after
// the disk space for it is reserved (fallocate, in chunks of 1 MiB) and the
// file-size limit allows it, so a write that reports success never fails
// later for want of room; anything else goes straight to the kernel and
// reports its own failure. Closing the file writes what is held and gives
// back the space reserved beyond its end.
//
// One cache per process, taken by the first handle that qualifies and held
// until that handle is closed. Its owner is a slot index of the stand-in's
// handle table (handle_table_posix.h; file_open_posix.cpp, file_io_posix.cpp
// and handle_table_posix.cpp are its only users); only the thread that uses
// that handle writes, flushes or releases the cache; write_cache_owned_by
// may be asked from any thread. Results: see each function.
#pragma once

#ifndef _WIN32

#include <cstdint>

#include <sys/stat.h>

namespace kestrup_platform {

// The file of descriptor `fd`, just opened as slot `slot`, takes the cache
// when it qualifies: a regular file, empty, opened for writing without
// sharing, while no other file holds the cache.
void write_cache_offer(int slot, int fd, const struct stat& st, bool writing, bool shared);

// Does slot `slot` hold the cache?
[[nodiscard]] bool write_cache_owned_by(int slot);

// Writes the held bytes out (before a read, a seek to the end, or a write
// the cache does not take). True when nothing is held afterwards; false,
// with errno set, when the kernel refused them (they are dropped).
[[nodiscard]] bool write_cache_flush();

// Results of write_cache_write.
inline constexpr int kWriteCacheTaken = 1;    // held; the write succeeded
inline constexpr int kWriteCacheDirect = 0;   // not taken, nothing held: the caller writes it itself
inline constexpr int kWriteCacheFailed = -1;  // the held bytes could not be written (errno set)

// Offers the write of `n` bytes at offset `at`. The cache holds one run of
// bytes: a write elsewhere, or one that would not fit, first writes out
// what is held.
[[nodiscard]] int write_cache_write(std::int64_t at, const void* data, std::uint32_t n);

// The owner's file is being closed: writes out what is held, cuts the file
// back to its length (freeing the space reserved past it) and lets the
// cache go. False, with errno set, when the held bytes could not be written.
[[nodiscard]] bool write_cache_release();

}  // namespace kestrup_platform

#endif
