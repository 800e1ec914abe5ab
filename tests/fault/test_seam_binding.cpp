// The seams bind: every function the fault tests wrap is reached through
// its wrapper by the tool's own calls. A wrap binds by symbol name only, so
// a call that moved inside the platform's own object file, went to a
// changed signature or to another function, would pass the wrapper by and
// every fault injected there would silently never fire; here it fails.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_seam.h"
#include "platform_seam.h"
#include "test_support.h"
#include "tool_under_test.h"

namespace {

void* volatile kept = nullptr;

TEST(SeamBinding, EveryPlatformWrapSeesTheToolsCalls) {
    constexpr std::uint64_t kBlock = 1u << 20;  // a big stored file's blocks
    constexpr std::uint64_t kSmall = 30000;
    temp_dir dir;
    const std::string small = dir.file("a.txt");
    put_file(small, std::string(kSmall, 'a'));
    const bytes big = noise((3u << 20) + 5, 7);  // stored and over 1 MiB: read in blocks by reopened handles
    const std::string big_name = dir.file("big.bin");
    put_file(big_name, std::string(big.begin(), big.end()));
    const std::string archive = dir.file("out.zip");
    // Only a worker on a block after the first reopens the file; the writer
    // reads a file no worker has begun, and a block none has taken, through
    // its first open. So, however the machine's load runs the threads, the
    // read that brings the small file's last byte waits until a worker has
    // begun the big file, and the read that brings the last byte of the big
    // file's first block waits until a worker has asked for bytes of the
    // second: the writer is still on the block before and cannot take it.
    const std::vector<platform_seam::read_hold> reopened = {{small, kSmall - 1, big_name, 0, 1},
                                                            {big_name, kBlock - 1, big_name, kBlock, 2 * kBlock}};
    struct run_case {
        const char* what;
        bool old_archive;  // a target there before the run
        std::vector<std::string> args;
        const char* threads;
        std::vector<platform_seam::read_hold> holds;
        int status;
    };
    const run_case runs[] = {
        // Opens, reads, seeks back into the archive, closes, renames over
        // the old one; workers reopen the big file for its later blocks.
        {"a run that succeeds over an old archive", true, {archive, "-6", small, "-0", big_name}, "2", reopened, 0},
        // The empty target this run created is deleted again.
        {"a run that fails with no target", false, {archive, small, dir.file("missing.txt")}, "1", {}, 1},
    };
    platform_seam::reset_calls_through();
    for (const run_case& c : runs) {
        SCOPED_TRACE(c.what);
        std::remove(archive.c_str());
        if (c.old_archive) put_file(archive, "the old archive");
        const env_value threads("KESTRUP_THREADS", c.threads);
        platform_seam::hold_reads(c.holds, std::chrono::seconds(30));
        const tool_result r = run_tool(c.args);
        const std::vector<platform_seam::hold_outcome> held = platform_seam::held_reads();
        platform_seam::hold_reads({}, {});
        EXPECT_EQ(r.status, c.status) << r.out;
        for (std::size_t i = 0; i < held.size(); ++i) {
            EXPECT_TRUE(held[i].reached) << "hold " << i << ": the read to hold never came";
            EXPECT_FALSE(held[i].timed_out) << "hold " << i << ": no worker asked for the bytes in 30 s";
        }
    }
    for (const std::string& function : platform_seam::wrapped_functions()) {
        EXPECT_GT(platform_seam::calls_through(function), 0)
            << function << ": no call reached the wrapper; the wrap no longer binds what the tool calls";
    }
    EXPECT_EQ(platform_seam::calls_through("NoSuchFunction"), -1);
}

TEST(SeamBinding, EveryAllocationWrapSeesItsCalls) {
    temp_dir dir;
    put_file(dir.file("listed.txt"), "listed\n");
    // The list's comment lines are copied (strdup) and grown (realloc).
    put_file(dir.file("files.lst"), "## first line\n## second line\n" + dir.file("listed.txt") + "\n");
    const tool_result r = run_tool_in_seam({dir.file("out.zip"), "@" + dir.file("files.lst")});
    ASSERT_EQ(r.status, 0) << r.out;
    std::map<char, int> kinds;
    for (const alloc_seam::allocation& a : alloc_seam::log()) ++kinds[a.kind];
    EXPECT_GT(kinds['m'], 0) << "malloc: the tool's allocations pass the wrapper by";
    EXPECT_GT(kinds['r'], 0) << "realloc: the list comment's growth passes the wrapper by";
    EXPECT_GT(kinds['s'], 0) << "strdup: the tool's copies pass the wrapper by";
    EXPECT_GT(alloc_seam::frees(), 0) << "free: the tool's frees pass the wrapper by";
    EXPECT_EQ(alloc_seam::live(), 0u);
    // No library code of ours calls calloc; the wrap still binds this file's call.
    alloc_seam::start();
    kept = std::calloc(3, 8);  // kept where the compiler cannot drop the pair
    alloc_seam::stop();
    std::free(kept);
    ASSERT_EQ(alloc_seam::log().size(), 1u);
    EXPECT_EQ(alloc_seam::log()[0].kind, 'c');
    EXPECT_EQ(alloc_seam::log()[0].size, 24u);
}

}  // namespace
