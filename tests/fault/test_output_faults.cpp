// Every platform call that writes the archive beside its target and puts it
// in its place fails once (creating or holding a file, closing one, which
// flushes what is held for it, renaming, removing, asking for a file's
// identity or type), in a run over an old archive and in a run with nothing
// at the target: the old file stays byte for byte as it was, a failed run
// exits with 1 after the message of the step that failed, and nothing is
// left behind but, where the failing call was the removal itself, the one
// file it could not remove.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform_seam.h"
#include "test_support.h"
#include "tool_under_test.h"
#include "zip_check.h"

namespace {

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(OutputFaults, EveryPlacingCallFailsOnce) {
    int closing_failures = 0;
    long injected = 0;
    std::set<std::string> failed_functions;
    for (const bool old : {true, false}) {
        for (const bool succeeds : {true, false}) {
            SCOPED_TRACE(std::string(old ? "over an old archive" : "nothing at the target") +
                         (succeeds ? ", a run that succeeds" : ", a run that fails"));
            temp_dir dir;
            put_file(dir.file("a.txt"), std::string(30000, 'a'));
            put_file(dir.file("b.txt"), "b\n");
            const std::string archive = dir.file("out.zip");
            const std::string old_bytes = "the old archive, byte for byte";
            std::vector<std::string> args = {archive, dir.file("a.txt"), dir.file("b.txt")};
            if (!succeeds) args.push_back(dir.file("missing.txt"));  // its failure removes what the run made
            const auto reset = [&] {
                std::remove(archive.c_str());
                if (old) put_file(archive, old_bytes);
            };
            reset();
            const std::vector<std::string> before = directory_listing(dir.path().string());
            const int descriptors = open_descriptor_count();

            platform_seam::start();
            const tool_result full = run_tool(args);
            platform_seam::stop();
            const std::vector<platform_seam::call> calls = platform_seam::log();
            ASSERT_EQ(full.status, succeeds ? 0 : 1) << full.out;
            if (succeeds) {
                ASSERT_TRUE(check_zip(file_bytes(archive)).all_ok());
            }
            ASSERT_GE(calls.size(), 5u);

            for (std::size_t n = 1; n <= calls.size(); ++n) {
                const platform_seam::call& c = calls[n - 1];
                SCOPED_TRACE("call " + std::to_string(n) + ": " + c.function + " " + base_name(c.name));
                reset();
                platform_seam::start(static_cast<long>(n));
                const tool_result r = run_tool(args);
                platform_seam::stop();
                ASSERT_EQ(platform_seam::faults(), 1) << "the call chosen to fail was never made";
                failed_functions.insert(c.function);
                ASSERT_GE(platform_seam::log().size(), n);
                EXPECT_TRUE(platform_seam::log()[n - 1].failed);
                EXPECT_EQ(platform_seam::log()[n - 1].function, c.function) << "another call came in its place";
                EXPECT_EQ(open_descriptor_count(), descriptors) << "a file left open";

                std::vector<std::string> left = directory_listing(dir.path().string());
                if (r.status == 0) {
                    // A call whose failure changes nothing that matters.
                    EXPECT_EQ(r.out, full.out);
                    EXPECT_TRUE(check_zip(file_bytes(archive)).all_ok());
                    if (!old) left.erase(std::find(left.begin(), left.end(), "out.zip"));
                    EXPECT_EQ(left, before);
                    continue;
                }
                EXPECT_EQ(r.status, 1);
                // An input is opened with CreateFileA too: its failure is
                // that file's "cannot be opened", the run stops there.
                if (c.function == "CreateFileA" && (c.name == dir.file("a.txt") || c.name == dir.file("b.txt"))) {
                    const std::string adding = "adding " + base_name(c.name) + "\n";
                    const std::size_t at = full.out.find(adding);
                    ASSERT_NE(at, std::string::npos);
                    EXPECT_EQ(r.out, full.out.substr(0, at) + "error in opening " + c.name + " for reading\n");
                    if (old) {
                        EXPECT_EQ(file_content(archive), old_bytes) << "the old archive was changed";
                    }
                    EXPECT_EQ(directory_listing(dir.path().string()), before) << "what the failed run left";
                    continue;
                }
                const bool at_open = r.out == "error opening " + archive + "\n";
                const bool at_close = r.out == full.out + "error in closing " + archive + "\n";
                EXPECT_TRUE(at_open || at_close || (!succeeds && r.out == full.out)) << r.out;
                if (at_close) ++closing_failures;
                if (old) {
                    EXPECT_EQ(file_content(archive), old_bytes) << "the old archive was changed";
                }
                // Only a removal that failed may leave its file: the temporary
                // file (named afresh in every run), or the empty file created at
                // the target.
                std::vector<std::string> extra;
                std::set_difference(left.begin(), left.end(), before.begin(), before.end(), std::back_inserter(extra));
                if (c.function == "directory_remove" && c.name != base_name(archive) && extra.size() == 1 &&
                    extra[0].size() == base_name(c.name).size() && extra[0][0] == '.') {
                    extra.clear();
                }
                const bool removing_created = c.function == "directory_remove" ||
                                              c.function == "GetFileInformationByHandle" ||
                                              (c.function == "CreateFileA" && !at_open);
                if (!old && removing_created && extra == std::vector<std::string>{"out.zip"} &&
                    file_size(archive) == 0) {
                    extra.clear();
                }
                EXPECT_TRUE(extra.empty())
                    << "files left behind: " << extra.size() << " " << (extra.empty() ? "" : extra[0]);
                for (const std::string& name : directory_listing(dir.path().string())) {
                    if (std::find(before.begin(), before.end(), name) == before.end())
                        std::remove(dir.file(name).c_str());
                }
            }
            injected += static_cast<long>(calls.size());
        }
    }
    // The last flush finding the disk full is among them, in every run: the
    // archive's close, right before the rename; the archive is not put in
    // place and the old file stands.
    EXPECT_GE(closing_failures, 4);
    // Creating the temporary file and the empty target, the rename into
    // place, and the removals after a failed run each failed at least once.
    for (const char* function : {"directory_create_file", "directory_rename", "directory_remove", "CloseHandle",
                                 "CreateFileA", "GetFileInformationByHandle"}) {
        EXPECT_EQ(failed_functions.count(function), 1u) << function << " never failed";
    }
    std::printf("[ injected ] %ld failing platform calls\n", injected);
}

}  // namespace
