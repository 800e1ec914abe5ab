// Where the tool reserves ZIP64 for a file, seen in the local header of the
// archive it writes: from 4 GiB - 1 bytes for a stored file; for a deflated
// one from 4,293,656,835 bytes, where zlib's own worst case for it
// (compressBound) reaches 0xFFFFFFFF; for a split one from the size where
// zlib's worst case for its blocks, with the 6-byte flush marker that ends
// each but the last, does. One byte less is a classic entry.
//
// The inputs are sparse files of those sizes. Each run stops at a file
// size limit once the header and some data are out; the seam keeps the
// temporary archive that the failed run would have removed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "platform_seam.h"
#include "test_support.h"
#include "tool_under_test.h"

namespace {

constexpr std::uint64_t kField = 0xFFFFFFFFull;

// zlib's worst case for a file of `size` bytes deflated in blocks of
// `split` bytes (0: one stream), each block a stream of its own.
std::uint64_t zlib_worst_case(std::uint64_t size, std::uint64_t split) {
    if (split == 0 || size <= split) return compressBound(size);
    const std::uint64_t full = (size - 1) / split;  // the blocks before the last
    return full * (compressBound(split) + 6) + compressBound(size - full * split);
}

// The smallest size whose worst case reaches the 4-byte field.
std::uint64_t first_size_reaching_the_field(std::uint64_t split) {
    std::uint64_t lo = 0;
    std::uint64_t hi = kField;
    while (lo + 1 < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        (zlib_worst_case(mid, split) >= kField ? hi : lo) = mid;
    }
    return hi;
}

struct local_header {
    bool found = false;
    unsigned version = 0;             // version needed to extract
    bool zip64_extra = false;         // an extra field with header ID 1
    std::uint32_t sizes[2] = {0, 0};  // compressed, uncompressed, as first written
};

unsigned le16(const bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8u); }
std::uint32_t le32(const bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16u);
}

local_header parse_local_header(const bytes& b) {
    local_header h;
    if (b.size() < 30 || le32(b, 0) != 0x04034b50u) return h;
    const std::size_t name = le16(b, 26);
    const std::size_t extra = le16(b, 28);
    if (b.size() < 30 + name + extra) return h;
    h.found = true;
    h.version = le16(b, 4);
    h.sizes[0] = le32(b, 18);
    h.sizes[1] = le32(b, 22);
    for (std::size_t at = 30 + name; at + 4 <= 30 + name + extra; at += 4 + le16(b, at + 2)) {
        h.zip64_extra = h.zip64_extra || le16(b, at) == 1;
    }
    return h;
}

// The local header the tool writes for a file of `size` bytes at `level`,
// with KESTRUP_SPLIT `split` (null: unset).
local_header header_for(std::uint64_t size, const char* level, const char* split) {
    temp_dir dir;
    const std::string big = dir.file("big.bin");
    const bytes start = noise(1u << 20, 5);  // data that fill the writer's buffer at once
    put_file(big, std::string(start.begin(), start.end()));
    if (::truncate(big.c_str(), static_cast<off_t>(size)) != 0) {
        ADD_FAILURE() << "cannot make a sparse file of " << size << " bytes";
        return {};
    }
    const std::string archive = dir.file("out.zip");
    put_file(archive, "the old archive");
    const env_value split_env("KESTRUP_SPLIT", split);

    platform_seam::keep_removed(true);
    const tool_result r = run_tool_with_file_size_limit({archive, level, big}, 256u << 10);
    const long kept = platform_seam::faults();
    platform_seam::keep_removed(false);

    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("error in writing " + big + " in the zipfile"), std::string::npos) << r.out;
    EXPECT_EQ(kept, 1) << "the failed run's removal of its temporary archive was not refused";
    EXPECT_EQ(file_content(archive), "the old archive");
    local_header h;
    for (const std::string& name : directory_listing(dir.path().string())) {
        if (name[0] != '.') continue;  // the temporary archive: a dot and random letters
        h = parse_local_header(file_bytes(dir.file(name)));
        std::remove(dir.file(name).c_str());
    }
    EXPECT_TRUE(h.found) << "no local header in the kept temporary archive";
    return h;
}

TEST(Zip64Threshold, ClassicUpToTheSizeWhoseWorstCaseReachesTheField) {
    struct row {
        const char* what;
        const char* level;
        const char* split;
        std::uint64_t first_zip64;
    };
    const std::uint64_t unsplit = first_size_reaching_the_field(0);
    EXPECT_EQ(unsplit, 4293656835ull) << "zlib's bound gives the documented size";
    const std::uint64_t split_32k = first_size_reaching_the_field(32768);
    const std::uint64_t split_1m = first_size_reaching_the_field(1u << 20);
    EXPECT_LT(split_32k, unsplit) << "a split stream is reserved before an unsplit one";
    EXPECT_LT(split_1m, unsplit);
    const row rows[] = {
        {"stored", "-0", nullptr, kField},
        {"stored, KESTRUP_SPLIT set: never split", "-0", "32K", kField},
        {"deflated", "-6", nullptr, unsplit},
        {"deflated at level 1", "-1", nullptr, unsplit},
        {"split in blocks of 32K", "-1", "32K", split_32k},
        {"split in blocks of 1M", "-9", "1M", split_1m},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.what) + ", first ZIP64 size " + std::to_string(r.first_zip64));
        const local_header below = header_for(r.first_zip64 - 1, r.level, r.split);
        EXPECT_EQ(below.version, 20u) << "one byte below: a classic entry";
        EXPECT_FALSE(below.zip64_extra) << "one byte below: a classic entry";
        const local_header at = header_for(r.first_zip64, r.level, r.split);
        EXPECT_EQ(at.version, 45u) << "the ZIP64 entry needs version 4.5";
        EXPECT_TRUE(at.zip64_extra) << "the local header reserves the ZIP64 extra";
        EXPECT_EQ(at.sizes[0], kField) << "the sizes are in the ZIP64 extra";
        EXPECT_EQ(at.sizes[1], kField);
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
