// How much more memory this process may map under its limits.
#include "tool/address_space.h"

#ifndef _WIN32
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
bool finite(int resource, std::uint64_t* value) {
    struct rlimit limit;
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    *value = static_cast<std::uint64_t>(limit.rlim_cur);
    return true;
}

// Pages mapped in all, and pages of data and stack: the first and sixth
// numbers of /proc/self/statm. Read with plain calls, no stdio buffer.
bool mapped_now(std::uint64_t* total, std::uint64_t* data) {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    (void)::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    std::uint64_t numbers[6] = {};
    int field = 0;
    bool in_number = false;
    for (const char* c = text; *c != '\0' && field < 6; ++c) {
        if (*c >= '0' && *c <= '9') {
            numbers[field] = numbers[field] * 10 + static_cast<std::uint64_t>(*c - '0');
            in_number = true;
        } else if (in_number) {
            ++field;
            in_number = false;
        }
    }
    if (field < 6) return false;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return false;
    *total = numbers[0] * static_cast<std::uint64_t>(page);
    *data = numbers[5] * static_cast<std::uint64_t>(page);
    return true;
}
#endif

}  // namespace

bool address_space_room(std::uint64_t* room) {
#ifdef _WIN32
    (void)room;
    return false;
#else
    std::uint64_t as = 0;
    std::uint64_t data = 0;
    const bool has_as = finite(RLIMIT_AS, &as);
    const bool has_data = finite(RLIMIT_DATA, &data);
    if (!has_as && !has_data) return false;
    std::uint64_t total = 0;
    std::uint64_t data_now = 0;
    *room = 0;
    if (!mapped_now(&total, &data_now)) return true;
    std::uint64_t left = ~std::uint64_t{0};
    if (has_as) left = as > total ? as - total : 0;
    if (has_data) {
        const std::uint64_t data_left = data > data_now ? data - data_now : 0;
        if (data_left < left) left = data_left;
    }
    *room = left;
    return true;
#endif
}

bool descriptors_in_use(std::uint64_t* limit, std::uint64_t* open_now) {
#ifdef _WIN32
    (void)limit;
    (void)open_now;
    return false;
#else
    constexpr std::uint64_t kLargestCounted = 65536;
    std::uint64_t value = 0;
    if (!finite(RLIMIT_NOFILE, &value) || value > kLargestCounted) return false;
    std::uint64_t count = 0;
    // Linux lists the open descriptors; asking each of up to 65536 one by
    // one costs milliseconds at the start of every run.
    bool listed = false;
    if (DIR* fds = ::opendir("/proc/self/fd"); fds != nullptr) {
        const int own = ::dirfd(fds);  // the listing's own, not counted
        listed = own >= 0;
        while (const dirent* e = ::readdir(fds)) {
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && std::atoi(e->d_name) != own) ++count;
        }
        (void)::closedir(fds);
    }
    if (!listed) {
        count = 0;
        for (std::uint64_t fd = 0; fd < value; ++fd) {
            if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++count;
        }
    }
    *limit = value;
    *open_now = count;
    return true;
#endif
}
