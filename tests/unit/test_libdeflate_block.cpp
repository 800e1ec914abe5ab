// The libdeflate engine's blocks: the exact bytes of an entry against a
// reference made here with libdeflate's and zlib's own calls and a join
// written bit by bit; every joined block inflates alone to its own input;
// the join's tail for every bit count of the last byte, with rows worked
// out by hand; the text rule against zlib's own guess; the bound. And the
// tool's entries with KESTRUP_ENGINE=libdeflate against the same reference,
// on one thread and on several, every other field as zlib's.
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

#if KESTRUP_HAVE_LIBDEFLATE
#include <libdeflate.h>

#include "tool/compressor.h"
#include "tool/libdeflate_block.h"
#include "tool_under_test.h"
#include "zip/zip.h"

namespace {

// Where the final deflate block's header starts and where its end-of-block
// code ends, as bit positions, by the calls the format names: inflate with
// Z_BLOCK, once over the stream.
struct final_block {
    std::uint64_t header = 0;
    std::uint64_t end = 0;
};

final_block find_final_block(const bytes& s) {
    final_block f;
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    std::vector<unsigned char> out(1 << 16);
    z.next_in = s.data();
    z.avail_in = static_cast<uInt>(s.size());
    for (;;) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int err = inflate(&z, Z_BLOCK);
        if (err == Z_STREAM_END) break;
        if (err != Z_OK) {
            ADD_FAILURE() << "inflate " << err;
            break;
        }
        if (z.data_type & 128) {
            const std::uint64_t at = z.total_in * 8 - static_cast<std::uint64_t>(z.data_type & 7);
            (z.data_type & 64 ? f.end : f.header) = at;
        }
    }
    inflateEnd(&z);
    return f;
}

// The join, bit by bit: the stream's bits up to the final end-of-block
// code, its BFINAL bit cleared, three zero bits, zero bits to a byte, and
// LEN 0, NLEN 0xFFFF.
bytes reference_join(const bytes& s) {
    const final_block f = find_final_block(s);
    std::vector<int> bits;
    for (const unsigned char c : s) {
        for (int i = 0; i < 8; ++i) bits.push_back((c >> i) & 1);
    }
    EXPECT_EQ(bits.at(f.header), 1) << "BFINAL set";
    bits.resize(f.end);
    bits[f.header] = 0;
    bits.insert(bits.end(), 3, 0);
    while (bits.size() % 8 != 0) bits.push_back(0);
    bits.insert(bits.end(), 16, 0);
    bits.insert(bits.end(), 16, 1);
    bytes out(bits.size() / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        out[i / 8] = static_cast<unsigned char>(out[i / 8] | bits[i] << (i % 8));
    return out;
}

bytes libdeflate_of(const unsigned char* data, std::size_t n, int libdeflate_level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(libdeflate_level);
    EXPECT_NE(c, nullptr);
    bytes out(libdeflate_deflate_compress_bound(c, n));
    out.resize(libdeflate_deflate_compress(c, data, n, out.data(), out.size()));
    libdeflate_free_compressor(c);
    EXPECT_FALSE(out.empty());
    return out;
}

// The entry's data by the format: each block of `split` bytes alone, all
// but the last joined.
bytes reference_entry(const bytes& data, std::size_t split, int libdeflate_level, std::vector<bytes>* blocks) {
    bytes entry;
    std::size_t at = 0;
    do {
        const std::size_t n = data.size() - at < split ? data.size() - at : split;
        bytes block = libdeflate_of(data.data() + at, n, libdeflate_level);
        if (at + n != data.size()) block = reference_join(block);
        entry.insert(entry.end(), block.begin(), block.end());
        blocks->push_back(block);
        at += n;
    } while (at < data.size());
    return entry;
}

// What the module makes of the same data.
bytes module_entry(const bytes& data, std::size_t split, int level) {
    libdeflate_block b;
    bytes entry;
    std::size_t at = 0;
    do {
        const std::size_t n = data.size() - at < split ? data.size() - at : split;
        bytes out(static_cast<std::size_t>(libdeflate_block_bound(n)));
        std::size_t made = 0;
        EXPECT_EQ(libdeflate_block_compress(&b, level, data.data() + at, n, at + n == data.size(), out.data(),
                                            out.size(), &made),
                  Z_OK);
        entry.insert(entry.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(made));
        at += n;
    } while (at < data.size());
    return entry;
}

// Inflates one block alone: all of its bytes, exactly `want` out, and the
// stream's end only for the last.
void expect_block_inflates_alone(const bytes& block, const unsigned char* want, std::size_t n, bool last) {
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    bytes out(n + 1);
    z.next_in = block.data();
    z.avail_in = static_cast<uInt>(block.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int err = inflate(&z, Z_SYNC_FLUSH);
    EXPECT_EQ(err, last ? Z_STREAM_END : Z_OK);
    EXPECT_EQ(z.avail_in, 0u) << "every byte of the block is its own";
    EXPECT_EQ(z.total_out, n);
    if (n != 0) {
        EXPECT_EQ(std::memcmp(out.data(), want, n), 0);
    }
    if (!last) {
        // Nothing more comes out of it: it ends on a byte boundary after an
        // empty stored block.
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_BUF_ERROR);
        EXPECT_EQ(z.data_type & (64 | 7), 0) << "between blocks, none of them final, no bit left over";
        EXPECT_EQ(bytes(block.end() - 4, block.end()), (bytes{0x00, 0x00, 0xFF, 0xFF}));
    }
    inflateEnd(&z);
}

bytes data_of(const std::string& kind, std::size_t n) {
    if (kind == "text") return text_data(n);
    if (kind == "binary") return binary_data(n);
    if (kind == "random") return noise(n, 11);
    return bytes(n, 0);
}

TEST(LibdeflateBlock, EntryBytesAreTheReferenceAtTheBoundaries) {
    struct level_row {
        int tool, libdeflate;
    };
    const level_row levels[] = {{1, 1}, {6, 6}, {-1, 6}, {9, 12}};
    const std::size_t split = 32768;
    const std::size_t sizes[] = {0, split - 1, split, split + 1, 2 * split + 1};
    for (const char* kind : {"text", "binary", "random", "zero"}) {
        const bytes all = data_of(kind, 2 * split + 1);
        for (const level_row& level : levels) {
            for (const std::size_t size : sizes) {
                SCOPED_TRACE(std::string(kind) + " level " + std::to_string(level.tool) + " size " +
                             std::to_string(size));
                const bytes data(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
                std::vector<bytes> blocks;
                const bytes want = reference_entry(data, split, level.libdeflate, &blocks);
                EXPECT_EQ(module_entry(data, split, level.tool), want);
                EXPECT_EQ(blocks.size(), size <= split ? 1u : (size + split - 1) / split);
                for (std::size_t k = 0; k < blocks.size(); ++k) {
                    SCOPED_TRACE("block " + std::to_string(k));
                    const std::size_t from = k * split;
                    const std::size_t n = size - from < split ? size - from : split;
                    expect_block_inflates_alone(blocks[k], data.data() + from, n, k + 1 == blocks.size());
                }
                EXPECT_EQ(inflate_raw(want.data(), want.size()), data) << "one stream for every reader";
            }
        }
    }
}

TEST(LibdeflateBlock, DefaultBlockSizeEntry) {
    const std::size_t split = std::size_t{16} << 20;
    const bytes data = text_data(split + 1);
    std::vector<bytes> blocks;
    const bytes want = reference_entry(data, split, 1, &blocks);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(module_entry(data, split, 1), want);
    expect_block_inflates_alone(blocks[0], data.data(), split, false);
    EXPECT_EQ(inflate_raw(want.data(), want.size()), data);
}

// The tail the join appends, for each count of bits the end-of-block code
// leaves used in its last byte: four bytes where three bits still fit, one
// byte 00 more where they do not (0: the code ends on a byte boundary).
TEST(LibdeflateBlock, JoinTailForEveryBitOfTheLastByte) {
    struct hand_row {
        bytes stream, joined;
    };
    const hand_row rows[] = {
        // Fixed-code final block, no symbol: 1, 01, then the 7-bit end code:
        // ten bits, two used in the last byte.
        {{0x03, 0x00}, {0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
        // An empty stored final block ends on a byte boundary: the next
        // block's header needs a byte of its own.
        {{0x01, 0x00, 0x00, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
    };
    for (const hand_row& row : rows) {
        bytes buffer = row.stream;
        buffer.resize(buffer.size() + 5);
        std::size_t length = row.stream.size();
        EXPECT_EQ(libdeflate_join(buffer.data(), &length, buffer.size()), Z_OK);
        buffer.resize(length);
        EXPECT_EQ(buffer, row.joined);
        EXPECT_EQ(buffer, reference_join(row.stream));
    }

    // Streams of every used-bit count: libdeflate's outputs of short inputs,
    // and zlib's fixed-code blocks of n literals from 144 up (9 bits each).
    bool seen[8] = {};
    const bytes tail_block = libdeflate_of(reinterpret_cast<const unsigned char*>("end"), 3, 6);
    for (std::size_t n = 1; n < 400; ++n) {
        bytes input(n);
        for (std::size_t i = 0; i < n; ++i) input[i] = static_cast<unsigned char>(144 + (i * 37) % 112);
        bytes streams[2] = {libdeflate_of(input.data(), n, 1 + static_cast<int>(n % 12)), {}};
        z_stream d{};
        ASSERT_EQ(deflateInit2(&d, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_FIXED), Z_OK);
        streams[1].resize(deflateBound(&d, n));
        d.next_in = input.data();
        d.avail_in = static_cast<uInt>(n);
        d.next_out = streams[1].data();
        d.avail_out = static_cast<uInt>(streams[1].size());
        ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
        streams[1].resize(d.total_out);
        deflateEnd(&d);
        for (const bytes& s : streams) {
            const auto used = static_cast<std::uint32_t>(find_final_block(s).end % 8);
            seen[used] = true;
            bytes buffer = s;
            buffer.resize(s.size() + 5);
            std::size_t length = s.size();
            ASSERT_EQ(libdeflate_join(buffer.data(), &length, buffer.size()), Z_OK);
            buffer.resize(length);
            EXPECT_EQ(buffer, reference_join(s)) << "n " << n << ", used " << used;
            EXPECT_EQ(length - s.size(), used == 0 || used >= 6 ? 5u : 4u) << "used " << used;
            // Joined, it goes on into the next stream.
            bytes both = buffer;
            both.insert(both.end(), tail_block.begin(), tail_block.end());
            bytes want = input;
            want.insert(want.end(), {'e', 'n', 'd'});
            EXPECT_EQ(inflate_raw(both.data(), both.size()), want);
        }
    }
    for (int used = 0; used < 8; ++used) EXPECT_TRUE(seen[used]) << "no stream left " << used << " bits used";
}

// Streams whose codes the join reads the long way: libdeflate's codes of up
// to 15 bits, for bytes whose counts grow as Fibonacci numbers (in a
// random order, so that few matches hide them), at every level.
TEST(LibdeflateBlock, JoinReadsLongCodes) {
    bytes data;
    std::uint32_t a = 1;
    std::uint32_t b = 1;
    for (unsigned char symbol = 0; symbol < 24; ++symbol) {
        data.insert(data.end(), a, symbol);
        const std::uint32_t next = a + b;
        a = b;
        b = next;
    }
    std::uint32_t x = 7;
    for (std::size_t i = data.size() - 1; i > 0; --i) {
        x = x * 1664525U + 1013904223U;
        std::swap(data[i], data[x % (i + 1)]);
    }
    for (const int level : {1, 6, 9, 12}) {
        SCOPED_TRACE("libdeflate level " + std::to_string(level));
        const bytes s = libdeflate_of(data.data(), data.size(), level);
        bytes buffer = s;
        buffer.resize(s.size() + 5);
        std::size_t length = s.size();
        ASSERT_EQ(libdeflate_join(buffer.data(), &length, buffer.size()), Z_OK);
        buffer.resize(length);
        EXPECT_EQ(buffer, reference_join(s));
    }
}

TEST(LibdeflateBlock, JoinRefusesWhatIsNotOneStream) {
    const bytes good = libdeflate_of(reinterpret_cast<const unsigned char*>("some text some text"), 19, 6);
    struct row {
        const char* what;
        bytes stream;
        std::size_t room_less;
        int result;
    };
    bytes cut(good.begin(), good.end() - 1);
    bytes longer = good;
    longer.push_back(0);
    const row rows[] = {
        {"cut short", cut, 0, Z_DATA_ERROR},
        {"a byte after its end", longer, 0, Z_DATA_ERROR},
        {"no room for the tail", good, 1, Z_BUF_ERROR},
    };
    for (const row& r : rows) {
        bytes buffer = r.stream;
        buffer.resize(buffer.size() + 5 - r.room_less);
        std::size_t length = r.stream.size();
        EXPECT_EQ(libdeflate_join(buffer.data(), &length, buffer.size()), r.result) << r.what;
        EXPECT_EQ(length, r.stream.size()) << r.what;
    }
}

// Block 0's bytes decide the text bit by zlib's classes: the same answer
// as zlib's own guess for the same bytes.
TEST(LibdeflateBlock, TextBitRule) {
    struct row {
        std::string data;
        int text;
    };
    const row rows[] = {
        {"", 0},
        {"plain words\n", 1},
        {"\t", 1},
        {"\r\n", 1},
        {"\x07\x08\x0b\x0c\x1a\x1b", 0},  // only bytes of neither class
        {"a\x07\x08\x0b\x0c\x1a\x1b", 1},
        {std::string("text\0", 5), 0},
        {"text\x06", 0},
        {"text\x0e", 0},
        {"text\x19", 0},
        {"text\x1c", 0},
        {"text\x1f", 0},
        {"\xff\x80", 1},
    };
    for (const row& r : rows) {
        const auto* p = reinterpret_cast<const unsigned char*>(r.data.data());
        EXPECT_EQ(libdeflate_text_bit(p, r.data.size()), r.text) << testing::PrintToString(r.data);
        if (r.data.empty()) continue;
        z_stream d{};
        ASSERT_EQ(deflateInit2(&d, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        bytes out(deflateBound(&d, r.data.size()));
        d.next_in = p;
        d.avail_in = static_cast<uInt>(r.data.size());
        d.next_out = out.data();
        d.avail_out = static_cast<uInt>(out.size());
        ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(d.data_type == Z_TEXT ? 1 : 0, r.text) << "zlib's guess, " << testing::PrintToString(r.data);
        deflateEnd(&d);
    }
}

// Incompressible blocks stay within the bound, joined; a room below the
// bound is refused before anything is written.
TEST(LibdeflateBlock, BoundHoldsForIncompressibleBlocks) {
    libdeflate_block b;
    for (const std::size_t n : {std::size_t{1}, std::size_t{32768}, std::size_t{1} << 20}) {
        const bytes data = noise(n, 23);
        for (const int level : {1, 6, 9}) {
            bytes out(static_cast<std::size_t>(libdeflate_block_bound(n)));
            std::size_t made = 0;
            ASSERT_EQ(libdeflate_block_compress(&b, level, data.data(), n, false, out.data(), out.size(), &made), Z_OK);
            EXPECT_LE(made, out.size());
            EXPECT_GE(made, n);
            EXPECT_EQ(libdeflate_block_compress(&b, level, data.data(), n, true, out.data(), out.size() - 1, &made),
                      Z_BUF_ERROR);
            EXPECT_EQ(made, 0u);
        }
    }
}

// ------------------------------------------------------------ the engine

// Entries the tool writes with KESTRUP_ENGINE=libdeflate: their data are the
// reference's bytes, their text bit block 0's by zlib's classes, and every
// other field is what the zlib engine writes for the same file.
struct engine_file {
    std::string name;
    bytes data;
};

std::vector<engine_file> engine_files(const temp_dir& dir, std::size_t split) {
    std::vector<engine_file> files;
    for (const char* kind : {"text", "binary", "random", "zero"}) {
        const bytes all = data_of(kind, 4 * split + 1);
        // 4B + 1: a block that is not the last starts on a 64 KiB read.
        for (const std::size_t size : {std::size_t{0}, split - 1, split, split + 1, 2 * split + 1, 4 * split + 1}) {
            engine_file f{std::string(kind) + "-" + std::to_string(size),
                          bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size))};
            put_file(dir.file(f.name), std::string(f.data.begin(), f.data.end()));
            files.push_back(std::move(f));
        }
    }
    return files;
}

// zlib's own guess for block 0, the classes the text bit follows.
int zlib_text_guess(const unsigned char* data, std::size_t n) {
    if (n == 0) return 0;
    z_stream d{};
    EXPECT_EQ(deflateInit2(&d, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    bytes out(deflateBound(&d, n));
    d.next_in = data;
    d.avail_in = static_cast<uInt>(n);
    d.next_out = out.data();
    d.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
    const int text = d.data_type == Z_TEXT ? 1 : 0;
    deflateEnd(&d);
    return text;
}

// Runs the tool on `names` at `level` (null: none given) with the engine
// and the variables given; the archive's bytes.
bytes archive_of(const temp_dir& dir, const std::vector<std::string>& names, const char* level, const char* engine,
                 const char* split, const char* threads) {
    const env_value e("KESTRUP_ENGINE", engine);
    const env_value s("KESTRUP_SPLIT", split);
    const env_value t("KESTRUP_THREADS", threads);
    std::vector<std::string> args = {dir.file("out.zip")};
    if (level != nullptr) args.emplace_back(level);
    for (const std::string& n : names) args.push_back(dir.file(n));
    const tool_result r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.out;
    return file_bytes(dir.file("out.zip"));
}

void expect_reference_entries(const bytes& got, const bytes& zlib, const std::vector<engine_file>& files,
                              std::size_t split, int libdeflate_level) {
    const directory d = read_directory(got);
    const directory z = read_directory(zlib);
    ASSERT_EQ(d.entries.size(), files.size());
    ASSERT_EQ(z.entries.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const engine_file& f = files[i];
        SCOPED_TRACE(f.name);
        const central_header& c = d.entries[i];
        const local_header l = read_local(got, c.offset);
        std::vector<bytes> blocks;
        const bytes want = reference_entry(f.data, split, libdeflate_level, &blocks);
        EXPECT_EQ(bytes(got.begin() + static_cast<std::ptrdiff_t>(l.data_at),
                        got.begin() + static_cast<std::ptrdiff_t>(l.data_at + c.compressed)),
                  want);
        EXPECT_EQ(c.compressed, want.size());
        EXPECT_EQ(l.compressed, want.size());
        EXPECT_EQ(c.internal_attr, static_cast<std::uint32_t>(
                                       zlib_text_guess(f.data.data(), f.data.size() < split ? f.data.size() : split)));
        // The rest as the zlib engine writes it.
        const central_header& zc = z.entries[i];
        EXPECT_EQ(std::tie(c.name, c.method, c.bit_flag, c.version_needed, c.crc, c.uncompressed, c.time, c.date,
                           c.external_attr),
                  std::tie(zc.name, zc.method, zc.bit_flag, zc.version_needed, zc.crc, zc.uncompressed, zc.time,
                           zc.date, zc.external_attr));
    }
}

TEST(LibdeflateEngine, EntriesAreTheReferenceAtEveryLevel) {
    temp_dir dir;
    const std::size_t split = 32768;
    const std::vector<engine_file> files = engine_files(dir, split);
    std::vector<std::string> names(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) names[i] = files[i].name;
    struct level_row {
        const char* option;
        int libdeflate;
    };
    for (const level_row& level : {level_row{"-1", 1}, level_row{"-6", 6}, level_row{"-9", 12}}) {
        SCOPED_TRACE(level.option);
        const bytes zlib = archive_of(dir, names, level.option, nullptr, "32K", nullptr);
        for (const char* threads : {static_cast<const char*>(nullptr), "3"}) {
            SCOPED_TRACE(threads != nullptr ? threads : "one thread");
            expect_reference_entries(archive_of(dir, names, level.option, "libdeflate", "32K", threads), zlib, files,
                                     split, level.libdeflate);
        }
    }
}

// No KESTRUP_SPLIT: blocks of 16 MiB; no level given: libdeflate's 6.
TEST(LibdeflateEngine, DefaultBlockAndLevel) {
    temp_dir dir;
    const std::size_t split = std::size_t{16} << 20;
    const bytes data = text_data(split + 1);
    put_file(dir.file("big.txt"), std::string(data.begin(), data.end()));
    const std::vector<engine_file> files = {{"big.txt", data}};
    const bytes zlib = archive_of(dir, {"big.txt"}, nullptr, nullptr, nullptr, nullptr);
    expect_reference_entries(archive_of(dir, {"big.txt"}, nullptr, "libdeflate", nullptr, "2"), zlib, files, split, 6);
}

// A sink that refuses output, as a worker without memory for a chunk does:
// the block's end called again hands the rest, from the piece refused on,
// and the block's output is what it is without refusals (so the writer can
// take a block up with the compressor its worker left).
TEST(LibdeflateEngine, ASinkThatRefusesLosesNothing) {
    struct refusing {
        bytes data;
        std::vector<std::uint32_t> sizes;
        int every = 0;  // refuse the first call and then every `every`-th; 0: none
        int calls = 0;
    };
    auto sink = [](void* context, const unsigned char* d, std::uint32_t n, compressor_phase /*phase*/) {
        auto* r = static_cast<refusing*>(context);
        const int call = r->calls++;
        if (r->every != 0 && call % r->every == 0) return 1;
        r->data.insert(r->data.end(), d, d + n);
        r->sizes.push_back(n);
        return 0;
    };
    struct row {
        std::uint32_t out_size;
        bool last;
    };
    const bytes data = text_data(100000);
    for (const row& w : {row{0, true}, row{0, false}, row{ZIP_WRITE_BUFFER_SIZE, true}}) {
        SCOPED_TRACE("out_size " + std::to_string(w.out_size) + (w.last ? ", last block" : ", a block before others"));
        auto run = [&](int every, int* text) {
            compressor c;
            refusing r;
            r.every = every;
            EXPECT_EQ(compressor_open(&c, compressor_libdeflate()), Z_OK);
            EXPECT_EQ(compressor_begin(&c, 6, nullptr, 0, w.out_size), Z_OK);
            EXPECT_EQ(compressor_feed(&c, data.data(), static_cast<std::uint32_t>(data.size()), sink, &r), Z_OK);
            int err = kCompressorSinkFailed;
            int refused = 0;
            for (int tries = 0; err == kCompressorSinkFailed && tries < 100; ++tries) {
                err = compressor_end(&c, w.last, sink, &r);
                if (err == kCompressorSinkFailed) ++refused;
            }
            EXPECT_EQ(err, Z_OK);
            EXPECT_TRUE(every == 0 || refused > 0) << "no output was refused";
            *text = compressor_text(&c);
            return r;
        };
        int plain_text = -1;
        const refusing plain = run(0, &plain_text);
        EXPECT_EQ(plain.data, w.last ? libdeflate_of(data.data(), data.size(), 6)
                                     : reference_join(libdeflate_of(data.data(), data.size(), 6)));
        for (const int every : {1000, 2}) {
            int text = -1;
            const refusing r = run(every, &text);
            EXPECT_EQ(r.sizes, plain.sizes) << "refusing every " << every;
            EXPECT_TRUE(r.data == plain.data) << "refusing every " << every;
            EXPECT_EQ(text, plain_text);
        }
    }
}

}  // namespace

#endif
