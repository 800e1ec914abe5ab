// The descriptor count the worker pool sizes itself by: exactly the
// descriptors open, under a limit a run could reach.
#ifndef _WIN32
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tool/address_space.h"

namespace {

// The open descriptors below `limit`, asked one by one.
std::uint64_t asked_one_by_one(int limit) {
    std::uint64_t count = 0;
    for (int fd = 0; fd < limit; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) ++count;
    }
    return count;
}

// Sets the soft descriptor limit for the life of the object.
class soft_file_limit {
public:
    explicit soft_file_limit(rlim_t value) {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        struct rlimit changed = saved_;
        changed.rlim_cur = value;
        ok_ = ok_ && value <= saved_.rlim_max && ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
    }
    ~soft_file_limit() { (void)::setrlimit(RLIMIT_NOFILE, &saved_); }
    soft_file_limit(const soft_file_limit&) = delete;
    soft_file_limit& operator=(const soft_file_limit&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }

private:
    struct rlimit saved_ {};
    bool ok_ = false;
};

TEST(Descriptors, CountsWhatIsOpenUnderALimit) {
    const soft_file_limit limit(1000);
    ASSERT_TRUE(limit.ok());
    std::uint64_t cap = 0;
    std::uint64_t before = 0;
    ASSERT_TRUE(descriptors_in_use(&cap, &before));
    EXPECT_EQ(cap, 1000u);
    EXPECT_EQ(before, asked_one_by_one(1000));
    std::vector<int> extra;
    extra.reserve(6);
    for (int i = 0; i < 5; ++i) extra.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // One far up, where a count that stops early would miss it.
    extra.push_back(::fcntl(extra[0], F_DUPFD_CLOEXEC, 900));
    for (const int fd : extra) ASSERT_GE(fd, 0);
    std::uint64_t after = 0;
    ASSERT_TRUE(descriptors_in_use(&cap, &after));
    EXPECT_EQ(after, before + extra.size());
    for (const int fd : extra) (void)::close(fd);
    ASSERT_TRUE(descriptors_in_use(&cap, &after));
    EXPECT_EQ(after, before);
}

}  // namespace
#endif
