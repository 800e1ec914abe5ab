// Write-behind with disk-space reservation for the archive's handle.
#include "platform/write_cache_posix.h"

#ifndef _WIN32

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrup_platform {

write_cache_detail::state write_cache_detail::cache;

namespace {

using write_cache_detail::cache;
using write_cache_detail::kCacheSize;
constexpr std::int64_t kReserveChunk = 1 << 20;

// Makes sure the file can grow to `end`: reserves disk space in chunks.
bool room_for(std::int64_t end) {
    if (end > cache.size_limit) return false;
    if (end <= cache.reserved) return true;
    const std::int64_t chunk = std::max(end, cache.reserved + kReserveChunk);
    for (const std::int64_t target : {std::min(chunk, cache.size_limit), end}) {
        if (::fallocate(cache.fd, FALLOC_FL_KEEP_SIZE, cache.reserved, target - cache.reserved) == 0) {
            cache.reserved = target;
            return true;
        }
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            cache.owner = -1;  // a file system that reserves nothing: no cache, every write direct
            return false;
        }
    }
    return false;
}

}  // namespace

void write_cache_offer(int slot, int fd, const struct stat& st, bool writing, bool shared) {
    // Only an empty file: below `reserved` every byte is then ours, none a hole.
    if (!S_ISREG(st.st_mode) || st.st_size != 0 || shared || !writing || cache.owner >= 0) return;
    struct rlimit limit {};
    cache.owner = slot;
    cache.fd = fd;
    cache.start = 0;
    cache.length = 0;
    cache.reserved = st.st_size;
    cache.size_limit = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<std::int64_t>(limit.rlim_cur)
                           : INT64_MAX;
}

bool write_cache_flush() {
    std::uint32_t done = 0;
    while (done < cache.length) {
        const ssize_t n = ::pwrite(cache.fd, cache.data + done, cache.length - done, cache.start + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            cache.length = 0;
            return false;
        }
        done += static_cast<std::uint32_t>(n);
    }
    cache.length = 0;
    return true;
}

int write_cache_write_held(std::int64_t at, const void* data, std::uint32_t n) {
    const std::int64_t end = at + n;
    if (cache.length != 0 && (at < cache.start || at > cache.start + cache.length ||
                              end - cache.start > static_cast<std::int64_t>(kCacheSize))) {
        if (!write_cache_flush()) return kWriteCacheFailed;
    }
    if (cache.length == 0) cache.start = at;
    if (end - cache.start <= static_cast<std::int64_t>(kCacheSize) && room_for(end)) {
        std::memcpy(cache.data + (at - cache.start), data, n);
        cache.length = std::max(cache.length, static_cast<std::uint32_t>(end - cache.start));
        return kWriteCacheTaken;
    }
    // Too large, or no room: the kernel takes it now and reports itself.
    return write_cache_flush() ? kWriteCacheDirect : kWriteCacheFailed;
}

bool write_cache_release() {
    const bool flushed = write_cache_flush();
    const int saved = errno;
    // Give back the space reserved beyond the end of the file: cutting the
    // file to its own length frees the blocks past it.
    struct stat st;
    if (::fstat(cache.fd, &st) == 0 && cache.reserved > st.st_size) {
        // A failure leaves the blocks reserved; the file's bytes are the same.
        [[maybe_unused]] const int trimmed = ::ftruncate(cache.fd, st.st_size);
    }
    cache.owner = -1;
    cache.fd = -1;
    errno = saved;
    return flushed;
}

}  // namespace kestrup_platform

#endif
