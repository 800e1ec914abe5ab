// Which failures to open a list skip it and which fail the run: the tables
// for POSIX errno values and for Windows error codes, and the errors that
// real opens through the platform layer give.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "platform/winapi.h"
#include "test_support.h"
#include "tool/list_errors.h"

namespace {

// Hands plain errno values to the POSIX half of the decision, so failures that are hard to provoke
// for real, such as a full system table, are covered without touching a file. What concerns the
// one path skips the list; what concerns the process, the system or the device fails the run, and
// so does 0, where no reason is known.
TEST(ListErrors, PosixTable) {
    struct row {
        int error;
        const char* name;
        bool skips;
    };
    const row rows[] = {
        {ENOENT, "ENOENT: no such file", true},
        {ENOTDIR, "ENOTDIR: a file on the way", true},
        {ENAMETOOLONG, "ENAMETOOLONG", true},
        {ELOOP, "ELOOP: a loop of links", true},
        {EACCES, "EACCES: may not be read, a directory, held without sharing", true},
        {EPERM, "EPERM", true},
        {EISDIR, "EISDIR: a directory", true},
        {EMFILE, "EMFILE: no descriptor left", false},
        {ENFILE, "ENFILE: the system's table is full", false},
        {ENOMEM, "ENOMEM: no memory", false},
        {EIO, "EIO: an I/O error", false},
        {EINTR, "EINTR: a signal", false},
        {ENXIO, "ENXIO: a socket, a device gone", false},
        {EOVERFLOW, "EOVERFLOW", false},
        {EAGAIN, "EAGAIN", false},
        {0, "no errno at all", false},
    };
    for (const row& r : rows) EXPECT_EQ(list_open_error_skips_posix(r.error), r.skips) << r.name;
}

// The Windows half takes both of its inputs as arguments, so its table runs on a POSIX host too.
// Neither input decides alone: kEacces skips with code 5 but not with 21, and code 2 skips with
// kEnoent but not with kEnomem.
TEST(ListErrors, WindowsTable) {
    struct row {
        int crt_error;
        std::uint32_t code;
        const char* name;
        bool skips;
    };
    constexpr int kEnoent = 2, kEacces = 13, kEmfile = 24, kEnomem = 12, kEinval = 22;  // the Windows C library's
    const row rows[] = {
        {kEnoent, 2, "ERROR_FILE_NOT_FOUND", true},
        {kEnoent, 3, "ERROR_PATH_NOT_FOUND", true},
        {kEacces, 5, "ERROR_ACCESS_DENIED (also a directory)", true},
        {kEnoent, 15, "ERROR_INVALID_DRIVE", true},
        {kEacces, 32, "ERROR_SHARING_VIOLATION (the archive being written)", true},
        {kEnoent, 53, "ERROR_BAD_NETPATH", true},
        {kEnoent, 67, "ERROR_BAD_NET_NAME", true},
        {kEnoent, 123, "ERROR_INVALID_NAME", true},
        {kEnoent, 161, "ERROR_BAD_PATHNAME", true},
        {kEnoent, 206, "ERROR_FILENAME_EXCED_RANGE", true},
        {kEinval, 267, "ERROR_DIRECTORY", true},
        {kEinval, 1921, "ERROR_CANT_RESOLVE_FILENAME (a loop of links)", true},
        {kEmfile, 4, "ERROR_TOO_MANY_OPEN_FILES", false},
        {kEnomem, 8, "ERROR_NOT_ENOUGH_MEMORY", false},
        {kEnomem, 14, "ERROR_OUTOFMEMORY", false},
        {kEacces, 21, "ERROR_NOT_READY", false},
        {kEacces, 23, "ERROR_CRC", false},
        {kEacces, 30, "ERROR_READ_FAULT", false},
        {kEacces, 31, "ERROR_GEN_FAILURE", false},
        {kEinval, 1117, "ERROR_IO_DEVICE", false},
        {kEinval, 1450, "ERROR_NO_SYSTEM_RESOURCES", false},
        {kEmfile, 0, "the C library's stream table is full", false},
        {kEnomem, 2, "no memory in the C library, whatever the stale code", false},
    };
    for (const row& r : rows) EXPECT_EQ(list_open_error_skips_windows(r.crt_error, r.code), r.skips) << r.name;
}

// Opens `name` as the tool opens a list and says what the failure means;
// the open must fail.
::testing::AssertionResult open_skips(const std::string& name, bool* skips) {
    // Clears what an earlier open left, so a verdict cannot rest on the previous row's error.
    // list_open_error_skips() takes no argument and judges by the error state of the failed open,
    // so no other call may come between the two.
    errno = 0;
    std::FILE* f = _fsopen(name.c_str(), "r", _SH_DENYNO);
    // When the open succeeds, *skips is left as it was. Callers therefore preset it to the
    // opposite of what they expect.
    if (f != nullptr) {
        std::fclose(f);
        return ::testing::AssertionFailure() << name << " opened";
    }
    *skips = list_open_error_skips();
    return ::testing::AssertionSuccess() << "errno " << errno;
}

TEST(ListErrors, RealOpensThroughThePlatformLayer) {
    temp_dir dir;
    put_file(dir.file("file"), "x");
    std::filesystem::create_directory(dir.file("adir"));
    // The relative target is the link's own name, so following it never ends and the open fails
    // with a loop error.
    std::filesystem::create_symlink("loop", dir.file("loop"));
    // (name, skipped)
    const std::vector<std::pair<std::string, bool>> rows = {
        {dir.file("missing"), true}, {dir.file("missing/list"), true}, {dir.file("file/list"), true},
        {dir.file("adir"), true},    {dir.file("loop"), true},         {dir.file(std::string(300, 'n')), true},
    };
    for (const auto& [name, skipped] : rows) {
        bool skips = false;
        ASSERT_TRUE(open_skips(name, &skips));
        // Cuts the path in the failure message, since one row has a name of 300 letters.
        EXPECT_EQ(skips, skipped) << name.substr(0, 80);
    }
    // The archive being written is held without sharing: may not be read.
    HANDLE held =
        CreateFileA(dir.file("file").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    bool skips = false;
    EXPECT_TRUE(open_skips(dir.file("file"), &skips));
    EXPECT_TRUE(skips) << "a file held without sharing";
    (void)CloseHandle(held);

    // No descriptor left: the run fails.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fds;
    struct rlimit low = saved;
    // Lowers only the soft limit; the hard one stays, so the saved value can be put back without
    // privileges. A small number also keeps the loop below short: with descriptors 0 to 2 in use,
    // 61 copies fill 3 to 63 and the next dup fails.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fds.push_back(fd);
    skips = true;
    // The result is kept and judged only after the descriptors are closed and the limit is
    // restored. An ASSERT here would leave the test, and the tests after it would run without
    // descriptors.
    const ::testing::AssertionResult opened = open_skips(dir.file("file"), &skips);
    for (int fd : fds) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(skips) << "no descriptor left";
}

}  // namespace
