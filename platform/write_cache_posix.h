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
// and the handle table are its only users); only the thread that uses
// that handle writes, flushes or releases the cache; write_cache_owned_by
// may be asked from any thread. Results: see each function.
#pragma once

#ifndef _WIN32

#include <atomic>
#include <cstdint>
#include <cstring>

#include <sys/stat.h>

namespace kestrup_platform {

// The file of descriptor `fd`, just opened as slot `slot`, takes the cache
// when it qualifies: a regular file, empty, opened for writing without
// sharing, while no other file holds the cache.
void write_cache_offer(int slot, int fd, const struct stat& st, bool writing, bool shared);

// The cache's state, which only this module's functions touch. It is
// declared here so that the two calls made on every write (the owner's
// check and an append that needs no system call) are inline: the writer
// makes one write per header field.
namespace write_cache_detail {
inline constexpr std::uint32_t kCacheSize = 256 * 1024;
struct state {
    // Slot index holding the cache, -1 for none. Atomic because every
    // ReadFile and CloseHandle asks; only the archive's thread changes it.
    std::atomic<int> owner{-1};
    int fd = -1;                  // the owner's descriptor
    std::int64_t start = 0;       // file offset of data[0]
    std::uint32_t length = 0;     // bytes held, from data[0]
    std::int64_t reserved = 0;    // disk space is reserved (or written) below this offset
    std::int64_t size_limit = 0;  // the process's file-size limit
    unsigned char data[kCacheSize];
};
extern state cache;
}  // namespace write_cache_detail

// Does slot `slot` hold the cache?
[[nodiscard]] inline bool write_cache_owned_by(int slot) { return write_cache_detail::cache.owner == slot; }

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
// what is held. write_cache_write_held is its every case, the inline
// form only its common one first.
[[nodiscard]] int write_cache_write_held(std::int64_t at, const void* data, std::uint32_t n);
[[nodiscard]] inline int write_cache_write(std::int64_t at, const void* data, std::uint32_t n) {
    using namespace write_cache_detail;
    // The common cases: bytes within or right after the held run (a header
    // field patched, the next field), inside the space already reserved
    // (which never exceeds the file-size limit).
    const std::int64_t end = at + n;
    if (cache.length != 0 && at >= cache.start && at <= cache.start + cache.length &&
        end - cache.start <= static_cast<std::int64_t>(kCacheSize) && end <= cache.reserved) {
        std::memcpy(cache.data + (at - cache.start), data, n);
        if (end - cache.start > cache.length) cache.length = static_cast<std::uint32_t>(end - cache.start);
        return kWriteCacheTaken;
    }
    return write_cache_write_held(at, data, n);
}

// The owner's file is being closed: writes out what is held, cuts the file
// back to its length (freeing the space reserved past it) and lets the
// cache go. False, with errno set, when the held bytes could not be written.
[[nodiscard]] bool write_cache_release();

}  // namespace kestrup_platform

#endif
