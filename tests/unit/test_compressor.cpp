// The compressor interface's zlib engine: an entry of one block in the
// archive writer's 16384-byte buffer gives the writer's own bytes at the
// writer's own writes; a block's output stays within the engine's bound;
// the text guess is the writer's; a failing sink stops the stream.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "test_support.h"
#include "tool/compressor.h"
#include "zip/zip.h"

namespace {

struct collected {
    bytes data;
    std::vector<std::uint32_t> sizes;
    int fail_at = -1;  // the call that fails, counted from 0
};

int collect(void* context, const unsigned char* data, std::uint32_t n, compressor_phase /*phase*/) {
    auto* c = static_cast<collected*>(context);
    if (static_cast<int>(c->sizes.size()) == c->fail_at) return 1;
    c->data.insert(c->data.end(), data, data + n);
    c->sizes.push_back(n);
    return 0;
}

bytes text_of(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 977) + " of some text\n";
    return bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

bytes mixed_of(std::size_t n) {
    bytes b = text_of(n / 2);
    const bytes rest = noise(n - b.size(), 7);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

struct data_case {
    const char* what;
    bytes (*make)(std::size_t);
};
const data_case kData[] = {
    {"text", text_of},
    {"noise", [](std::size_t n) { return noise(n, 3); }},
    {"mixed", mixed_of},
};

TEST(Compressor, AnEntryOfOneBlockIsTheWritersBytesAtTheWritersWrites) {
    for (const data_case& d : kData) {
        for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{16384}, std::size_t{300001}}) {
            for (const int level : {-1, 1, 9}) {
                SCOPED_TRACE(std::string(d.what) + ", " + std::to_string(size) + " bytes, level " +
                             std::to_string(level));
                const bytes data = d.make(size);
                // The writer, handed the pieces the tool hands it.
                fake_archive a;
                ASSERT_NE(a.zf, nullptr);
                ASSERT_EQ(zipOpenNewFileInZip3(a.zf, "e", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, level, 0, -15, 8,
                                               0, nullptr, 0),
                          ZIP_RESULT_OK);
                const std::size_t before = a.f.calls.size();
                // Writes made while each piece was handed over, and at the close.
                std::vector<std::size_t> writer_points;
                auto writes = [&] {
                    std::size_t w = 0;
                    for (std::size_t i = before; i < a.f.calls.size(); ++i) w += a.f.calls[i].op == 'w' ? 1 : 0;
                    return w;
                };
                for (std::size_t at = 0; at < data.size(); at += ZIP_WRITE_BUFFER_SIZE) {
                    const std::size_t n = std::min<std::size_t>(ZIP_WRITE_BUFFER_SIZE, data.size() - at);
                    ASSERT_EQ(zipWriteInFileInZip(a.zf, data.data() + at, static_cast<std::uint32_t>(n)), 0);
                    writer_points.push_back(writes());
                }
                ASSERT_EQ(zipCloseFileInZip(a.zf), ZIP_RESULT_OK);
                std::vector<std::uint32_t> writer_sizes;
                for (std::size_t i = before; i < a.f.calls.size() && a.f.calls[i].op == 'w'; ++i) {
                    writer_sizes.push_back(a.f.calls[i].size);
                }
                // The engine in the writer's buffer, fed the same pieces.
                compressor c;
                collected out;
                ASSERT_EQ(compressor_open(&c, compressor_zlib()), 0);
                ASSERT_EQ(compressor_begin(&c, level, nullptr, 0, ZIP_WRITE_BUFFER_SIZE), 0);
                std::vector<std::size_t> points;
                for (std::size_t at = 0; at < data.size(); at += ZIP_WRITE_BUFFER_SIZE) {
                    const std::size_t n = std::min<std::size_t>(ZIP_WRITE_BUFFER_SIZE, data.size() - at);
                    ASSERT_EQ(compressor_feed(&c, data.data() + at, static_cast<std::uint32_t>(n), collect, &out), 0);
                    points.push_back(out.sizes.size());
                }
                ASSERT_EQ(compressor_end(&c, true, collect, &out), 0);
                EXPECT_EQ(out.sizes, writer_sizes);
                EXPECT_EQ(points, writer_points) << "output handed over at other pieces than the writer writes it";
                EXPECT_EQ(inflate_raw(out.data.data(), out.data.size()), data);
                ASSERT_EQ(a.close(), ZIP_RESULT_OK);
                const directory dir = read_directory(a.f.bytes);
                ASSERT_EQ(dir.entries.size(), 1u);
                EXPECT_EQ(compressor_text(&c), static_cast<int>(dir.entries[0].internal_attr & 1))
                    << "the writer's guess";
                EXPECT_EQ(out.data.size(), dir.entries[0].compressed);
            }
        }
    }
}

// Blocks that join: each within the bound the ZIP64 decision sums, the
// stream one that inflates to the data, on data deflate cannot shrink too.
TEST(Compressor, BlocksStayWithinTheBoundAndJoin) {
    const compressor_engine* zlib = compressor_zlib();
    for (const data_case& d : kData) {
        for (const int level : {1, 6, 9}) {
            SCOPED_TRACE(std::string(d.what) + ", level " + std::to_string(level));
            const std::size_t block = 70000;
            const bytes data = d.make(3 * block + 17);
            compressor c;
            ASSERT_EQ(compressor_open(&c, zlib), 0);
            bytes stream;
            for (std::size_t at = 0; at < data.size(); at += block) {
                const std::size_t n = std::min(block, data.size() - at);
                const bool last = at + n == data.size();
                const std::uint32_t dictionary = at == 0 ? 0 : kCompressorDictionary;
                ASSERT_EQ(compressor_begin(&c, level, data.data() + at - dictionary, dictionary), 0);
                collected out;
                ASSERT_EQ(compressor_feed(&c, data.data() + at, static_cast<std::uint32_t>(n), collect, &out), 0);
                ASSERT_EQ(compressor_end(&c, last, collect, &out), 0);
                EXPECT_LE(out.data.size(), zlib->bound(n, last));
                stream.insert(stream.end(), out.data.begin(), out.data.end());
            }
            EXPECT_EQ(inflate_raw(stream.data(), stream.size()), data);
        }
    }
}

TEST(Compressor, ASinkThatFailsStopsTheStream) {
    const bytes data = noise(200000, 5);
    for (const int fail_at : {0, 1}) {
        compressor c;
        collected out;
        out.fail_at = fail_at;
        ASSERT_EQ(compressor_open(&c, compressor_zlib()), 0);
        ASSERT_EQ(compressor_begin(&c, 6, nullptr, 0, ZIP_WRITE_BUFFER_SIZE), 0);
        int err = compressor_feed(&c, data.data(), static_cast<std::uint32_t>(data.size()), collect, &out);
        if (err == 0) err = compressor_end(&c, true, collect, &out);
        EXPECT_EQ(err, kCompressorSinkFailed);
        EXPECT_EQ(out.sizes.size(), static_cast<std::size_t>(fail_at));
    }
}

// A sink that refuses an output now and then, as a worker without memory
// for a chunk does: fed again from what it had not taken, the compressor
// gives the stream it gives without refusals, output for output (so a
// block can be taken up part-way on another thread).
TEST(Compressor, ASinkThatRefusesLosesNothing) {
    const bytes data = mixed_of(300000);
    for (const int level : {1, 6}) {
        for (const bool last : {true, false}) {
            SCOPED_TRACE("level " + std::to_string(level) + (last ? ", last block" : ", a block before others"));
            auto run = [&](int refuse_every) {
                compressor c;
                collected out;
                EXPECT_EQ(compressor_open(&c, compressor_zlib()), 0);
                EXPECT_EQ(compressor_begin(&c, level, nullptr, 0), 0);
                int calls = 0;
                struct refusing {
                    collected* out;
                    int every;
                    int* calls;
                } r{&out, refuse_every, &calls};
                auto sink = [](void* context, const unsigned char* d, std::uint32_t n, compressor_phase p) {
                    auto* self = static_cast<refusing*>(context);
                    if (self->every != 0 && ++*self->calls % self->every == 0) return 1;
                    return collect(self->out, d, n, p);
                };
                int refused = 0;
                for (std::size_t at = 0; at < data.size();) {
                    const std::size_t n = std::min<std::size_t>(16384, data.size() - at);
                    const int err = compressor_feed(&c, data.data() + at, static_cast<std::uint32_t>(n), sink, &r);
                    if (err == kCompressorSinkFailed) {
                        ++refused;
                        at += n - compressor_unfed(&c);
                        continue;
                    }
                    EXPECT_EQ(err, 0);
                    at += n;
                }
                int err = kCompressorSinkFailed;
                while (err == kCompressorSinkFailed) {
                    err = compressor_end(&c, last, sink, &r);
                    if (err == kCompressorSinkFailed) ++refused;
                }
                EXPECT_EQ(err, 0);
                EXPECT_TRUE(refuse_every == 0 || refused > 0) << "no output was refused";
                return out;
            };
            const collected plain = run(0);
            for (const int every : {2, 3}) {
                const collected refusing = run(every);
                EXPECT_EQ(refusing.sizes, plain.sizes) << "refusing every " << every;
                EXPECT_TRUE(refusing.data == plain.data);
            }
        }
    }
}

// malloc's own count: not where a sanitizer brings its allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUP_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRUP_OWN_ALLOCATOR 1
#endif
#endif
#if KESTRUP_HAVE_LIBDEFLATE && defined(__GLIBC__) && !defined(KESTRUP_OWN_ALLOCATOR)
// What the libdeflate engine says a thread holds for its blocks (what the
// memory budget and the sizing under a memory limit count) is at least
// what malloc has handed it for a block, its compressor included; and it
// holds nothing once closed and released.
TEST(Compressor, LibdeflateHoldsNoMoreThanItSays) {
    const compressor_engine* engine = compressor_libdeflate();
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(engine->held, nullptr);
    const auto in_use = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    std::uint64_t made = 0;
    const auto count = [](void* context, const unsigned char*, std::uint32_t n, compressor_phase) {
        *static_cast<std::uint64_t*>(context) += n;
        return 0;
    };
    {
        // What the first use sets up once for the thread (not counted).
        compressor c;
        ASSERT_EQ(compressor_open(&c, engine), 0);
        ASSERT_EQ(compressor_begin(&c, 6, nullptr, 0), 0);
        ASSERT_EQ(compressor_end(&c, true, count, &made), 0);
    }
    for (const std::size_t size : {std::size_t{1000}, std::size_t{65537}, std::size_t{300000}, std::size_t{2000000}}) {
        const bytes data = mixed_of(size);
        for (const int level : {1, 6, 9}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, level " + std::to_string(level));
            engine->release();
            const std::size_t before = in_use();
            {
                compressor c;
                ASSERT_EQ(compressor_open(&c, engine), 0);
                ASSERT_EQ(compressor_begin(&c, level, nullptr, 0), 0);
                for (std::size_t at = 0; at < size; at += 16384) {
                    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(16384, size - at));
                    ASSERT_EQ(compressor_feed(&c, data.data() + at, n, count, &made), 0);
                }
                ASSERT_EQ(compressor_end(&c, false, count, &made), 0);
                const std::size_t held = in_use() - before;
                EXPECT_GE(held, size) << "the block is held whole";
                EXPECT_LE(held, engine->held(size, level));
            }
            engine->release();
            // malloc's count keeps what its thread cache holds of small frees.
            EXPECT_LE(in_use(), before + 4096) << "released, it holds nothing of its blocks";
        }
    }
    EXPECT_GT(made, 0u);
}
#endif

// The writer's buffer holds an entry of one block: no block can follow it.
TEST(Compressor, TheWritersBufferTakesNoSecondBlock) {
    compressor c;
    collected out;
    ASSERT_EQ(compressor_open(&c, compressor_zlib()), 0);
    ASSERT_EQ(compressor_begin(&c, 6, nullptr, 0, ZIP_WRITE_BUFFER_SIZE), 0);
    const bytes data = text_of(1000);
    ASSERT_EQ(compressor_feed(&c, data.data(), 1000, collect, &out), 0);
    EXPECT_NE(compressor_end(&c, false, collect, &out), 0);
}

}  // namespace
