// Files read in blocks (split entries, KESTRUP_SPLIT, and big stored files)
// meeting a read error part-way through: the single-threaded messages, exit
// status and files left, for every thread count, and the old archive stays;
// and replaced under their name while they are read: the data of the file
// that was opened.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform_seam.h"
#include "test_support.h"
#include "tool_under_test.h"
#include "zip_check.h"

namespace {

// A file cut into blocks: deflated with KESTRUP_SPLIT (by zlib, or by
// libdeflate), or stored and read by the workers in blocks of 1 MiB.
struct blocks_case {
    const char* what;
    const char* level;
    const char* split;  // KESTRUP_SPLIT, null for unset
    std::size_t size;   // of the file, half noise, half text
    // Where reads fail, from the third block on: at a block's first byte,
    // at a 64 KiB read, part-way through one.
    unsigned long long offsets[3];
    const char* engine;  // KESTRUP_ENGINE, null for unset
};
// `size` bytes: the first half noise (from `seed`), the rest `text` over
// and over.
bytes noise_then_text(std::size_t size, std::uint32_t seed, const std::string& text) {
    bytes data = noise(size / 2, seed);
    for (std::size_t i = 0; data.size() < size; ++i) data.push_back(static_cast<unsigned char>(text[i % text.size()]));
    return data;
}

const blocks_case kBlockCases[] = {
    {"split", "-6", "32K", 200000, {65536ull + 5000, 65536ull + 32768, 2 * 32768ull + 40000}, nullptr},
    {"stored", "-0", nullptr, (3u << 20) + 8, {2ull << 20, (2ull << 20) + 5000, (2ull << 20) + 65536 + 7232}, nullptr},
    {"libdeflate", "-6", "32K", 200000, {65536ull + 5000, 65536ull + 32768, 2 * 32768ull + 40000}, "libdeflate"},
};

TEST(SplitFaults, ReadErrorInTheThirdBlock) {
    for (const blocks_case& c : kBlockCases) {
        SCOPED_TRACE(c.what);
        const env_value engine("KESTRUP_ENGINE", c.engine);
        temp_dir dir;
        const std::string big = dir.file("big.bin");
        const bytes data = noise_then_text(c.size, 21, "split stream ");
        put_file(big, std::string(data.begin(), data.end()));
        put_file(dir.file("a.txt"), "alpha\n");
        const std::string archive = dir.file("out.zip");
        const std::vector<std::string> args = {archive, c.level, dir.file("a.txt"), big, dir.file("a.txt")};
        std::string expected = "creating ";
        expected += archive;
        expected += "\nadding a.txt\nadding big.bin\nerror in reading ";
        expected += big;
        expected += "\n";
        const env_value split("KESTRUP_SPLIT", c.split);
        for (const unsigned long long offset : c.offsets) {
            for (const char* threads : {static_cast<const char*>(nullptr), "1", "2", "8"}) {
                SCOPED_TRACE(std::string("fails at ") + std::to_string(offset) +
                             ", KESTRUP_THREADS=" + (threads != nullptr ? threads : "unset"));
                put_file(archive, "the old archive");
                const std::vector<std::string> before = directory_listing(dir.path().string());
                const env_value count("KESTRUP_THREADS", threads);
                platform_seam::fail_reads(big, offset);
                const tool_result r = run_tool(args);
                const long faults = platform_seam::faults();
                platform_seam::fail_reads("", 0);
                EXPECT_GE(faults, 1) << "no read failed";
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, expected);
                EXPECT_EQ(file_content(archive), "the old archive");
                EXPECT_EQ(directory_listing(dir.path().string()), before) << "a temporary file was left";
            }
        }
        // Without the fault the same run succeeds: the failure was the read's.
        const tool_result r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

// A read that fails once in a worker, part-way through a block: the writer
// takes that block up itself, and the archive is the one a run without the
// fault writes.
TEST(SplitFaults, AWorkerThatCannotFinishItsBlock) {
    constexpr std::uint64_t kBlock = 1u << 20;  // KESTRUP_SPLIT=1M; a big stored file's blocks
    constexpr std::uint64_t kDictionary = 32768;
    for (const blocks_case& c : kBlockCases) {
        SCOPED_TRACE(c.what);
        const env_value engine("KESTRUP_ENGINE", c.engine);
        const bool stored = c.split == nullptr;
        temp_dir dir;
        const std::string big = dir.file("big.bin");
        std::string text;
        for (int i = 0; text.size() < 3u << 20; ++i) text += "block " + std::to_string(i % 7919) + " of a split file\n";
        put_file(big, text);
        // The writer first adds a file of one block at level 9, while the
        // workers begin the big one.
        const std::string first = dir.file("first.bin");
        const std::uint64_t first_size = 1000000;
        put_file(first, text.substr(0, first_size));
        const std::string archive = dir.file("out.zip");
        const std::vector<std::string> args = {archive, "-9", first, stored ? "-0" : "-1", big};
        const env_value split("KESTRUP_SPLIT", stored ? nullptr : "1M");
        // Split: a small memory budget, so that a block's output goes to the
        // archive about as it is made and the writer is part-way through the
        // block when its worker fails. Stored: the blocks are read whole, a
        // few ahead of the writer, within the default budget.
        const env_value budget("KESTRUP_THREADS_MEMORY", stored ? nullptr : "20000");
        const tool_result clean = run_tool(args);
        ASSERT_EQ(clean.status, 0) << clean.out;
        const bytes expected = file_bytes(archive);
        for (const char* threads : {"2", "8"}) {
            for (const unsigned long long offset : {(1ull << 20) + 900000, (2ull << 20) + 65536, 4096ull}) {
                SCOPED_TRACE(std::string("KESTRUP_THREADS=") + threads + ", fails once at " + std::to_string(offset));
                const env_value count("KESTRUP_THREADS", threads);
                // The writer comes to a file only once it is done with the
                // file before it, and to a block once it is done with the
                // block before; one it finds that no worker has begun, it
                // reads itself, and so every block after it. So the reads
                // that bring the last bytes of the first file and of each
                // block up to the failing one wait until a worker has asked
                // for the first bytes of the next (a split block's worker
                // first reads the 32 KiB before it): no load on the machine
                // lets the writer read the failing block.
                std::vector<platform_seam::read_hold> holds = {{first, first_size - 1, big, 0, 1}};
                for (std::uint64_t k = 1; k <= offset / kBlock; ++k) {
                    holds.push_back({big, k * kBlock - 1, big, k * kBlock - kDictionary, k * kBlock + 1});
                }
                platform_seam::hold_reads(holds, std::chrono::seconds(30));
                platform_seam::fail_reads(big, offset, 1);
                const tool_result r = run_tool(args);
                const long faults = platform_seam::faults();
                const long on_workers = platform_seam::faults_on_other_threads();
                const std::vector<platform_seam::hold_outcome> held = platform_seam::held_reads();
                platform_seam::fail_reads("", 0);
                platform_seam::hold_reads({}, {});
                for (std::size_t i = 0; i < held.size(); ++i) {
                    ASSERT_TRUE(held[i].reached) << "hold " << i << ": the read to hold never came";
                    ASSERT_FALSE(held[i].timed_out) << "hold " << i << ": no worker asked for the bytes in 30 s";
                }
                // Only a worker reads ahead: the one failure is its (at 4096,
                // in block 0, the writer then adds the whole file itself).
                EXPECT_EQ(faults, 1) << "no read failed";
                EXPECT_EQ(on_workers, 1) << "the failing read was not a worker's";
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_EQ(r.out, clean.out);
                EXPECT_TRUE(file_bytes(archive) == expected) << "the archive differs from the one without the fault";
            }
        }
    }
}

// A read error at the first byte of a block while the disk fills: a single
// thread ends the block before it (its last outputs and the flush marker)
// only once the next block's data have come in, and reads the file 64 KiB
// at a time, a block's tail and the next one's start in one read where a
// block ends inside one; no thread count may write what one thread has not
// read, and meet the full disk where one thread does not.
TEST(SplitFaults, AReadErrorAtABlockStartWhileTheDiskFills) {
    struct row {
        const char* split;
        unsigned long long fails_at;  // a block's first byte
        const char* engine;           // KESTRUP_ENGINE, null for unset
    };
    // At the start of a 64 KiB read, and inside one; libdeflate writes a
    // block's whole output once the next block's data have come in.
    const row rows[] = {{"32K", 65536, nullptr},
                        {"32K", 98304, nullptr},
                        {"48K", 98304, nullptr},
                        {"32K", 65536, "libdeflate"},
                        {"48K", 98304, "libdeflate"}};
    temp_dir dir;
    const std::string big = dir.file("big.bin");
    // Incompressible: the end of a block holds up to a deflate block's output.
    const bytes data = noise(200000, 41);
    put_file(big, std::string(data.begin(), data.end()));
    const std::string archive = dir.file("out.zip");
    const std::vector<std::string> args = {archive, "-1", big};
    constexpr std::uint64_t kDataStart = 30 + 7;  // the local header and "big.bin"
    for (const row& c : rows) {
        SCOPED_TRACE(std::string("KESTRUP_SPLIT=") + c.split + ", reads fail at " + std::to_string(c.fails_at) +
                     (c.engine != nullptr ? ", libdeflate" : ""));
        const env_value split("KESTRUP_SPLIT", c.split);
        const env_value engine("KESTRUP_ENGINE", c.engine);
        bool wrote_first = false;  // the sweep meets both outcomes on one thread
        bool read_first = false;
        for (std::uint64_t limit = kDataStart + 30000; limit < kDataStart + c.fails_at + 20000; limit += 1021) {
            std::string one_thread;
            for (const char* threads : {static_cast<const char*>(nullptr), "1", "2", "8"}) {
                SCOPED_TRACE(std::string("file size limit ") + std::to_string(limit) +
                             ", KESTRUP_THREADS=" + (threads != nullptr ? threads : "unset"));
                put_file(archive, "the old archive");
                const env_value count("KESTRUP_THREADS", threads);
                platform_seam::fail_reads(big, c.fails_at);
                const tool_result r = run_tool_with_file_size_limit(args, limit);
                const long faults = platform_seam::faults();
                platform_seam::fail_reads("", 0);
                EXPECT_EQ(r.status, 1);
                // A read error reported is an injected one; on one thread the
                // run reads no further than it reports, so every injected
                // failure is the one it reports.
                const bool read_error = r.out.find("error in reading") != std::string::npos;
                if (read_error) {
                    EXPECT_GE(faults, 1) << "a read error that the seam did not inject";
                }
                if (threads == nullptr) {
                    EXPECT_EQ(faults > 0, read_error) << faults << " reads failed";
                }
                EXPECT_TRUE(file_content(archive) == "the old archive");
                if (threads == nullptr) {
                    one_thread = r.out;
                    wrote_first = wrote_first || r.out.find("error in writing") != std::string::npos;
                    read_first = read_first || r.out.find("error in reading") != std::string::npos;
                } else {
                    EXPECT_EQ(r.out, one_thread);
                }
            }
        }
        EXPECT_TRUE(wrote_first) << "no limit fell before the failing read";
        EXPECT_TRUE(read_first) << "no limit fell after the failing read";
    }
}

// A file read in blocks that is replaced under its name once it is open
// (a log rotation): the blocks are read from the file that was opened, as
// the one handle of a single thread reads it, never from its successor.
TEST(SplitFaults, AFileReplacedWhileItIsReadStaysTheOneOpened) {
    for (const blocks_case& c : kBlockCases) {
        SCOPED_TRACE(c.what);
        const env_value engine("KESTRUP_ENGINE", c.engine);
        temp_dir dir;
        const std::string big = dir.file("big.bin");
        const std::string successor = dir.file("successor.bin");
        const bytes old_data = noise(c.size, 31);
        const bytes new_data = noise(c.size, 32);
        const std::string archive = dir.file("out.zip");
        const std::vector<std::string> args = {archive, c.level, big};
        const env_value split("KESTRUP_SPLIT", c.split);
        // The old file, always with the same date (the entry's).
        auto put_old = [&] {
            put_file(big, std::string(old_data.begin(), old_data.end()));
            const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
        };
        // The archive of the old file, untouched.
        put_old();
        const tool_result plain = run_tool(args);
        ASSERT_EQ(plain.status, 0) << plain.out;
        const bytes expected = file_bytes(archive);
        for (const char* threads : {static_cast<const char*>(nullptr), "1", "2", "8"}) {
            SCOPED_TRACE(std::string("KESTRUP_THREADS=") + (threads != nullptr ? threads : "unset"));
            put_old();
            put_file(successor, std::string(new_data.begin(), new_data.end()));
            const env_value count("KESTRUP_THREADS", threads);
            platform_seam::replace_after_open(big, successor);
            const tool_result r = run_tool(args);
            EXPECT_EQ(platform_seam::faults(), 1) << "the file was not replaced once it was open";
            platform_seam::replace_after_open("", "");
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, plain.out);
            EXPECT_TRUE(file_bytes(archive) == expected) << "the archive holds other data than the file opened";
            EXPECT_TRUE(file_bytes(big) == new_data) << "the file was not replaced";
        }
    }
}

// Every outside reader takes the archive.
void expect_readers_accept(const std::string& archive) {
    const std::string q = "'" + archive + "'";
    EXPECT_EQ(std::system(("unzip -tq " + q + " >/dev/null 2>&1").c_str()), 0) << "unzip -t";
    EXPECT_EQ(
        std::system(("python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' " +
                     q + " 2>/dev/null")
                        .c_str()),
        0)
        << "Python's zipfile";
    EXPECT_EQ(std::system(("bsdtar -xOf " + q + " >/dev/null 2>&1").c_str()), 0) << "bsdtar";
    EXPECT_EQ(std::system(("7zz t " + q + " >/dev/null 2>&1").c_str()), 0) << "7zz t";
}

// The file on disk, changed as another program would change it.
void overwrite(const std::string& name, std::uint64_t at, const bytes& with) {
    const int fd = ::open(name.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, with.data(), with.size(), static_cast<off_t>(at)), static_cast<ssize_t>(with.size()));
    ::close(fd);
}
void truncate_to(const std::string& name, std::uint64_t size) {
    ASSERT_EQ(::truncate(name.c_str(), static_cast<off_t>(size)), 0);
}

// A file that changes while it is read in blocks, between two reads (the
// seam makes the change right after the first read that reaches a chosen
// byte): overwritten before block boundaries, rewritten whole, truncated
// (inside a block, at a block's start, to nothing, as a copy-and-truncate
// rotation does) and grown. Which bytes a run reads depends on when its
// reads come, but the outcome never does: with every thread count the run
// succeeds, as on one thread, and its entry holds bytes the file held,
// with their CRC and sizes, which every reader takes.
TEST(SplitFaults, AFileThatChangesWhileItIsReadGivesAGoodEntry) {
    struct change_case {
        const char* what;
        const char* level;
        const char* split;
        std::size_t size;
        // Changes from a byte on: overwritten with new data (0: none), or the
        // file cut to `cut` bytes (kKeep: not cut), or grown by `grow` bytes.
        std::vector<std::uint64_t> overwrite_after;
        std::uint64_t overwrite_length;
        std::uint64_t cut_after, cut;
        std::uint64_t grow_after, grow;
    };
    constexpr std::uint64_t kKeep = ~std::uint64_t{0};
    constexpr std::uint64_t S = 131072;  // four of the 64 KiB reads of one thread
    const change_case cases[] = {
        {"4 KiB overwritten before each block boundary",
         "-6",
         "32K",
         12 * S + 999,
         {2 * S - 4096, 4 * S - 4096, 7 * S - 4096, 10 * S - 4096},
         4096,
         kKeep,
         kKeep,
         kKeep,
         0},
        {"rewritten whole after the first block", "-6", "128K", 12 * S + 999, {S + 10}, 0, kKeep, kKeep, kKeep, 0},
        {"cut inside a block", "-6", "128K", 12 * S + 999, {}, 0, 3 * S + 100, 5 * S + 1234, kKeep, 0},
        {"cut at a block's start", "-6", "128K", 12 * S + 999, {}, 0, 3 * S + 100, 6 * S, kKeep, 0},
        {"cut to nothing", "-6", "128K", 12 * S + 999, {}, 0, 2 * S + 100, 0, kKeep, 0},
        {"grown at its end", "-6", "128K", 12 * S + 999, {}, 0, kKeep, kKeep, 12 * S, 3 * S + 5},
        {"stored, overwritten before a block boundary",
         "-0",
         nullptr,
         (3u << 20) + 8,
         {(2u << 20) - 4096},
         4096,
         kKeep,
         kKeep,
         kKeep,
         0},
        {"stored, cut inside a block",
         "-0",
         nullptr,
         (3u << 20) + 8,
         {},
         0,
         (1u << 20) + 100,
         (2u << 20) + 99,
         kKeep,
         0},
        {"stored, grown at its end", "-0", nullptr, (3u << 20) + 8, {}, 0, kKeep, kKeep, (3u << 20), 70000},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string big = dir.file("big.bin");
        const bytes old_data = noise_then_text(c.size, 41, "a text that changes ");
        const bytes new_data = noise_then_text(c.size, 42, "it is not what it was ");
        const bytes grown = noise(c.grow, 43);
        const std::string archive = dir.file("out.zip");
        const std::vector<std::string> args = {archive, c.level, big};
        const env_value split("KESTRUP_SPLIT", c.split);
        for (const char* threads : {"1", "2", "8", "64"}) {
            SCOPED_TRACE(std::string("KESTRUP_THREADS=") + threads);
            put_file(big, std::string(old_data.begin(), old_data.end()));
            std::vector<std::pair<unsigned long long, std::function<void()>>> changes;
            for (const std::uint64_t after : c.overwrite_after) {
                const std::uint64_t from = c.overwrite_length != 0 ? after : 0;
                const std::uint64_t n = c.overwrite_length != 0 ? c.overwrite_length : c.size;
                changes.emplace_back(after, [&, from, n] {
                    overwrite(big, from,
                              bytes(new_data.begin() + static_cast<std::ptrdiff_t>(from),
                                    new_data.begin() + static_cast<std::ptrdiff_t>(from + n)));
                });
            }
            if (c.cut != kKeep) changes.emplace_back(c.cut_after, [&] { truncate_to(big, c.cut); });
            if (c.grow != 0) changes.emplace_back(c.grow_after, [&] { overwrite(big, c.size, grown); });
            const env_value count("KESTRUP_THREADS", threads);
            platform_seam::change_after_read(big, changes);
            const tool_result r = run_tool(args);
            EXPECT_EQ(platform_seam::faults(), static_cast<long>(changes.size())) << "changes made";
            platform_seam::change_after_read("", {});
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, "creating " + archive + "\nadding big.bin\n");
            const checked_archive got = check_zip(file_bytes(archive));
            ASSERT_TRUE(got.all_ok()) << got.problem << (got.entries.empty() ? "" : got.entries[0].problem);
            ASSERT_EQ(got.entries.size(), 1u);
            expect_readers_accept(archive);
            // Bytes the file held, each where it held them (a worker may read
            // while another thread makes the change).
            const bytes& data = got.entries[0].data;
            const std::uint64_t least = c.cut != kKeep ? c.cut : c.size;
            const std::uint64_t most = c.size + c.grow;
            EXPECT_GE(data.size(), least < c.size ? least : c.size);
            EXPECT_LE(data.size(), most);
            std::size_t strange = 0;
            for (std::size_t i = 0; i < data.size(); ++i) {
                const bool held =
                    i < c.size ? data[i] == old_data[i] || data[i] == new_data[i] : data[i] == grown[i - c.size];
                // A read that races the cut may see the cut part zeroed.
                const bool cut_away = c.cut != kKeep && i >= c.cut && data[i] == 0;
                if (!held && !cut_away) ++strange;
            }
            EXPECT_EQ(strange, 0u) << "bytes the file never held";
        }
    }
}

// A file cut, right after its first read, to end exactly where a block
// ends (on the read grid, or inside a read): every thread count reads the
// same bytes, so every thread count gives one thread's entry, byte for
// byte: the block before the cut ends the stream, with no empty block
// after it.
TEST(SplitFaults, AFileCutToABlockBoundaryGivesTheOneThreadEntry) {
    struct cut_case {
        const char* what;
        const char* split;
        std::uint64_t block;
        const char* engine;
    };
    const cut_case cases[] = {
        {"128K blocks, the cut on the read grid", "128K", 131072, nullptr},
        {"50000-byte blocks, the cut inside a read", "50000", 50000, nullptr},
        {"libdeflate, 128K blocks", "128K", 131072, "libdeflate"},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.what);
        const env_value engine("KESTRUP_ENGINE", c.engine);
        const env_value split("KESTRUP_SPLIT", c.split);
        temp_dir dir;
        const std::string big = dir.file("big.bin");
        const bytes data = noise_then_text(12 * c.block + 999, 51, "a file cut at a block's end ");
        const std::uint64_t cut = 6 * c.block;
        const std::string archive = dir.file("out.zip");
        const std::vector<std::string> args = {archive, "-6", big};
        bytes one_thread;
        for (const char* threads : {"1", "2", "8", "64"}) {
            SCOPED_TRACE(std::string("KESTRUP_THREADS=") + threads);
            put_file(big, std::string(data.begin(), data.end()));
            // Always the same date (the entry's), which the cut changes only after the open.
            const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
            const env_value count("KESTRUP_THREADS", threads);
            platform_seam::change_after_read(big, {{0, [&] { truncate_to(big, cut); }}});
            const tool_result r = run_tool(args);
            EXPECT_EQ(platform_seam::faults(), 1) << "the cut was not made";
            platform_seam::change_after_read("", {});
            ASSERT_EQ(r.status, 0) << r.out;
            const checked_archive got = check_zip(file_bytes(archive));
            ASSERT_TRUE(got.all_ok()) << got.problem;
            ASSERT_EQ(got.entries.size(), 1u);
            EXPECT_TRUE(got.entries[0].data == bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut)));
            if (one_thread.empty()) {
                one_thread = file_bytes(archive);
                expect_readers_accept(archive);
            } else {
                EXPECT_TRUE(file_bytes(archive) == one_thread) << "the entry differs from one thread's";
            }
        }
    }
}

}  // namespace
