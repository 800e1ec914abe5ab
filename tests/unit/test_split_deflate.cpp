// Split deflate streams: the exact bytes of every block against a reference
// made here with zlib's own calls (one call per block with all the room it
// needs), at the block boundaries, at levels 1, 6 and 9, on text, binary
// and incompressible data, as the block maker makes them from a file;
// feeding a block in pieces or whole gives the same bytes; the
// KESTRUP_SPLIT values; the ZIP64 bound of a split stream.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

#include "block_runs.h"
#include "test_support.h"
#include "tool/block_maker.h"
#include "tool/input_read.h"
#include "tool/kestrup.h"
#include "tool/run_settings.h"
#include "tool/split_deflate.h"

namespace {

struct reference_stream {
    bytes data;
    std::uint32_t crc = 0;
    int text = -1;  // block 0's guess
};

// One block with plain zlib calls: a fresh stream, the dictionary, one
// deflate call with the whole block and room for all of its output.
bytes reference_block(const unsigned char* block, std::size_t n, const unsigned char* dictionary,
                      std::size_t dictionary_length, int level, bool last, int* text) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (dictionary_length != 0) {
        EXPECT_EQ(deflateSetDictionary(&s, dictionary, static_cast<uInt>(dictionary_length)), Z_OK);
    }
    bytes out(deflateBound(&s, n) + 64);
    s.next_in = block;
    s.avail_in = static_cast<uInt>(n);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int err = deflate(&s, last ? Z_FINISH : Z_SYNC_FLUSH);
    EXPECT_EQ(err, last ? Z_STREAM_END : Z_OK);
    EXPECT_EQ(s.avail_in, 0u);
    EXPECT_GT(s.avail_out, 0u) << "the reference needs more room";
    out.resize(out.size() - s.avail_out);
    if (text != nullptr) *text = s.data_type == Z_TEXT ? 1 : 0;
    deflateEnd(&s);
    return out;
}

reference_stream reference(const bytes& data, std::size_t split, int level) {
    reference_stream r;
    std::size_t at = 0;
    do {
        const std::size_t n = data.size() - at < split ? data.size() - at : split;
        const bool last = at + n == data.size();
        const std::size_t dictionary = at < kCompressorDictionary ? at : kCompressorDictionary;
        const bytes block = reference_block(data.data() + at, n, data.data() + at - dictionary, dictionary, level, last,
                                            at == 0 ? &r.text : nullptr);
        r.data.insert(r.data.end(), block.begin(), block.end());
        const auto crc = static_cast<std::uint32_t>(crc32(0, data.data() + at, static_cast<uInt>(n)));
        r.crc = at == 0 ? crc : static_cast<std::uint32_t>(crc32_combine(r.crc, crc, static_cast<z_off_t>(n)));
        at += n;
    } while (at < data.size());
    return r;
}

int collect(void* context, const unsigned char* data, std::uint32_t n, compressor_phase /*phase*/) {
    auto* out = static_cast<bytes*>(context);
    out->insert(out->end(), data, data + n);
    return 0;
}

// The stream as the block maker makes it on one thread, from a file: the
// writer's reads and 16384-byte pieces, every block in turn.
bytes made_from_file(const bytes& data, std::size_t split, int level, int* text) {
    temp_dir dir;
    const std::string path = dir.file("in.bin");
    put_file(path, std::string(data.begin(), data.end()));
    bytes out;
    const int made = one_thread_of(path, level, [&](block_reader* r, compressor* c, block_progress* p) {
        block_plan plan;
        plan.engine = compressor_zlib();
        plan.level = level;
        plan.block_size = split;
        block_target t;
        t.output = collect;
        t.context = &out;
        t.writer = true;
        const int result = run_blocks(plan, r, c, p, &t);
        *text = p->text >= 0 ? p->text : compressor_text(c);
        return result;
    });
    EXPECT_EQ(made, kBlockMade);
    return out;
}

// The stream as a worker may feed the compressor: block by block, each
// begun with the 32 KiB before it, in pieces of `piece` bytes.
bytes split_of(const bytes& data, std::size_t split, int level, std::size_t piece, int* text) {
    bytes out;
    compressor c;
    EXPECT_EQ(compressor_open(&c, compressor_zlib()), Z_OK);
    std::size_t start = 0;
    do {
        const std::size_t end = data.size() - start < split ? data.size() : start + split;
        const std::size_t before = start < kCompressorDictionary ? start : kCompressorDictionary;
        EXPECT_EQ(compressor_begin(&c, level, data.data() + start - before, static_cast<std::uint32_t>(before)), Z_OK);
        for (std::size_t at = start; at < end; at += piece) {
            const std::size_t n = end - at < piece ? end - at : piece;
            EXPECT_EQ(compressor_feed(&c, data.data() + at, static_cast<std::uint32_t>(n), collect, &out), Z_OK);
        }
        EXPECT_EQ(compressor_end(&c, end == data.size(), collect, &out), Z_OK);
        if (start == 0) *text = compressor_text(&c);
        start = end;
    } while (start < data.size());
    return out;
}

TEST(SplitDeflate, BlocksAreTheReferenceBytesAtTheBoundaries) {
    for (const std::size_t split : {std::size_t{32768}, std::size_t{50000}}) {
        const std::size_t sizes[] = {0, split - 1, split, split + 1, 2 * split, 2 * split + 1, 3 * split + 4097};
        for (const char* kind : {"text", "binary", "incompressible"}) {
            const std::size_t most = 3 * split + 4097;
            const bytes all = std::strcmp(kind, "text") == 0     ? text_data(most)
                              : std::strcmp(kind, "binary") == 0 ? binary_data(most)
                                                                 : noise(most, 11);
            for (const int level : {1, 6, 9}) {
                for (const std::size_t size : sizes) {
                    SCOPED_TRACE(std::string(kind) + " level " + std::to_string(level) + " size " +
                                 std::to_string(size) + " split " + std::to_string(split));
                    const bytes data(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
                    const reference_stream ref = reference(data, split, level);
                    int text = -2;
                    const bytes got = made_from_file(data, split, level, &text);
                    EXPECT_EQ(got, ref.data);
                    EXPECT_EQ(text, ref.text);
                    EXPECT_EQ(inflate_raw(got.data(), got.size()), data) << "one stream for every reader";
                    EXPECT_EQ(ref.crc, static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(size))));
                }
            }
        }
    }
}

// Any worker may feed a block its own way: in the writer's 16 KiB pieces,
// in odd pieces, or whole, the stream's bytes are the same.
TEST(SplitDeflate, PiecesOrWholeGiveTheSameBytes) {
    const std::size_t split = 65536;
    bytes data = text_data(200000);
    const bytes tail = noise(100000, 3);
    data.insert(data.end(), tail.begin(), tail.end());
    for (const int level : {1, 6, 9}) {
        SCOPED_TRACE("level " + std::to_string(level));
        int text = -2;
        const bytes whole = split_of(data, split, level, data.size(), &text);
        for (const std::size_t piece : {std::size_t{16384}, std::size_t{1000}, std::size_t{65537}}) {
            int t = -2;
            EXPECT_EQ(split_of(data, split, level, piece, &t), whole) << "pieces of " << piece;
            EXPECT_EQ(t, text);
        }
        // And plain zlib, block by block in 16 KiB pieces, each flush given
        // all the room: the reference's bytes again.
        EXPECT_EQ(whole, reference(data, split, level).data);
    }
}

// A file of one block is today's unsplit entry: one stream, Z_FINISH at the end.
TEST(SplitDeflate, OneBlockIsTheUnsplitStream) {
    const bytes data = text_data(40000);
    for (const int level : {1, 6, 9}) {
        int text = -2;
        EXPECT_EQ(made_from_file(data, 65536, level, &text),
                  reference_block(data.data(), data.size(), nullptr, 0, level, true, nullptr));
    }
}

TEST(SplitDeflate, SizesFromTheEnvironment) {
    struct row {
        const char* text;
        bool ok;
        std::uint64_t size;
    };
    const row rows[] = {
        {"32768", true, 32768}, {"32K", true, 32768},      {"1M", true, 1u << 20},
        {"1G", true, 1u << 30}, {"1024M", true, 1u << 30}, {"1073741824", true, 1u << 30},
        {"50000", true, 50000}, {"32767", false, 0},       {"31K", false, 0},
        {"1025M", false, 0},    {"2G", false, 0},          {"1073741825", false, 0},
        {"1k", false, 0},       {"1 M", false, 0},         {"M", false, 0},
        {"-1M", false, 0},      {"1MB", false, 0},         {"99999999999999999999K", false, 0},
        {"0", false, 0},
    };
    for (const row& r : rows) {
        std::uint64_t size = 0;
        EXPECT_EQ(split_size_parse(r.text, &size), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(size, r.size) << r.text;
        }
    }
}

// The reservation bounds the split stream: for incompressible data, each
// full block's real output and zlib's own bound stay within the block's
// share of the rule. (Where the tool reserves ZIP64, in the headers it
// writes: tests/fault/test_zip64_threshold.cpp.)
TEST(SplitDeflate, Zip64BoundHoldsForIncompressibleBlocks) {
    for (const std::uint64_t split : {std::uint64_t{32768}, std::uint64_t{1} << 20}) {
        const bytes data = noise(static_cast<std::size_t>(2 * split + 1000), 17);
        for (const int level : {1, 6, 9}) {
            z_stream s{};
            ASSERT_EQ(deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
            const std::uint64_t bound = deflateBound(&s, static_cast<uLong>(split));
            deflateEnd(&s);
            const bytes second =
                reference_block(data.data() + split, split, data.data() + split - kCompressorDictionary,
                                kCompressorDictionary, level, false, nullptr);
            const std::uint64_t share = split_worst_case(compressor_zlib(), split, 2 * split) -
                                        split_worst_case(compressor_zlib(), split, split);
            EXPECT_LE(second.size(), share) << "level " << level;
            EXPECT_LE(bound + 6, share) << "zlib's bound and a marker, level " << level;
        }
    }
}

}  // namespace
