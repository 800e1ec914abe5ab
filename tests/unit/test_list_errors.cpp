// Which failures to open a list skip it and which fail the run: lists the
// tool meets, and the errors that real opens through the platform layer
// give. (The Windows codes are met for real by the end-to-end suite under
// Wine.)
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/winapi.h"
#include "test_support.h"
#include "tool/list_errors.h"
#include "tool_under_test.h"

namespace {

// Runs the tool in `dir` (names relative to it) as the user `uid`: in a
// child process that drops to that user (the caller is root), or in this
// process when `uid` is -1.
tool_result run_in(const std::string& dir, const std::vector<std::string>& args, int uid) {
    const std::filesystem::path home = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    tool_result r;
    if (uid < 0) {
        r = run_tool(args);
        std::filesystem::current_path(home);
        return r;
    }
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(100);
        const tool_result c = run_tool(args);
        const std::string report = std::to_string(c.status) + "\n" + c.out;
        const bool written = ::write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
        ::_exit(written ? 0 : 101);
    }
    ::close(out[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int wait_status = 0;
    (void)::waitpid(child, &wait_status, 0);
    std::filesystem::current_path(home);
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) throw std::runtime_error("the child run failed");
    const std::size_t line = report.find('\n');
    r.status = std::stoi(report.substr(0, line));
    r.out = report.substr(line + 1);
    return r;
}

// A list that cannot be opened, as the tool meets it: one that does not
// exist, may not be read, or is a directory is skipped and the run goes on;
// any other failure to open it fails the run with one line naming it.
TEST(ListErrors, RealListsThroughTheTool) {
    temp_dir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // another user writes the archive
    put_file(dir.file("a.txt"), "alpha\n");
    put_file(dir.file("b.txt"), "beta\n");
    put_file(dir.file("file"), "a.txt\n");
    put_file(dir.file("secret.lst"), "a.txt\n");
    ::chmod(dir.file("secret.lst").c_str(), 0);
    std::filesystem::create_directory(dir.file("adir"));
    std::filesystem::create_symlink("loop", dir.file("loop"));
    // A socket cannot be opened as a file (ENXIO): neither missing nor
    // unreadable, so the run fails rather than skip it.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir.file("sock");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const int nobody = ::geteuid() == 0 ? 65534 : -1;  // root reads any file: the unreadable row runs as nobody

    struct row {
        const char* what;
        std::string list;
        bool skipped;
        int uid;
    };
    const row rows[] = {
        {"a list that does not exist", "missing.lst", true, -1},
        {"in a directory that does not exist", "nowhere/x.lst", true, -1},
        {"a file on the way", "file/x.lst", true, -1},
        {"a directory", "adir", true, -1},
        {"a loop of links", "loop", true, -1},
        {"a name no file can have", std::string(300, 'n'), true, -1},
        {"the archive being written", "out.zip", true, -1},
        {"a list that may not be read", "secret.lst", true, nobody},
        {"a socket", "sock", false, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::remove(dir.file("out.zip").c_str());
        const tool_result t = run_in(dir.path().string(), {"out.zip", "a.txt", "@" + r.list, "b.txt"}, r.uid);
        if (r.skipped) {
            EXPECT_EQ(t.out, "creating out.zip\nadding a.txt\nadding b.txt\n");
            EXPECT_EQ(t.status, 0);
            EXPECT_TRUE(file_exists(dir.file("out.zip")));
        } else {
            EXPECT_EQ(t.out, "creating out.zip\nadding a.txt\nerror in opening list " + r.list + "\n");
            EXPECT_EQ(t.status, 1);
            EXPECT_FALSE(file_exists(dir.file("out.zip"))) << "the failed archive was left";
        }
    }
    ::close(sock);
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
