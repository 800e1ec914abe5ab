// libdeflate_cost: what the libdeflate engine's join pass costs, one
// thread. For each file named, cut into blocks of B bytes as the engine cuts
// an entry, it times libdeflate_deflate_compress over every block and, apart,
// the join pass (the read of each block's deflate structure, the BFINAL bit
// and the marker), and prints one JSON object per file and level.
//
//   libdeflate_cost BLOCK_BYTES LEVEL FILE...     (LEVEL: the tool's, 1-9)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <libdeflate.h>

#include "tool/libdeflate_block.h"

namespace {

std::vector<unsigned char> read_all(const char* name) {
    std::vector<unsigned char> data;
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return data;
    unsigned char piece[1 << 16];
    for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, f)) != 0;) data.insert(data.end(), piece, piece + n);
    std::fclose(f);
    return data;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: libdeflate_cost BLOCK_BYTES LEVEL FILE...\n");
        return 2;
    }
    const std::size_t block = std::strtoull(argv[1], nullptr, 10);
    const int level = std::atoi(argv[2]);
    libdeflate_compressor* c = libdeflate_alloc_compressor(libdeflate_level(level));
    if (block == 0 || c == nullptr) return 1;
    for (int i = 3; i < argc; ++i) {
        const std::vector<unsigned char> data = read_all(argv[i]);
        std::vector<unsigned char> out(static_cast<std::size_t>(libdeflate_block_bound(block)));
        double compress = 0;
        double join = 0;
        std::size_t bytes = 0;
        std::size_t blocks = 0;
        for (std::size_t at = 0; at < data.size() || blocks == 0; at += block) {
            const std::size_t n = data.size() - at < block ? data.size() - at : block;
            const bool last = at + n >= data.size();
            auto t = std::chrono::steady_clock::now();
            std::size_t made = libdeflate_deflate_compress(c, data.data() + at, n, out.data(), out.size() - 5);
            compress += seconds_since(t);
            if (made == 0) return 1;
            if (!last) {
                t = std::chrono::steady_clock::now();
                if (libdeflate_join(out.data(), &made, out.size()) != Z_OK) return 1;
                join += seconds_since(t);
            }
            bytes += made;
            ++blocks;
        }
        std::printf(
            "{\"file\": \"%s\", \"level\": %d, \"block\": %zu, \"blocks\": %zu, \"in\": %zu, \"out\": %zu, "
            "\"compress_s\": %.6f, \"join_s\": %.6f}\n",
            argv[i], level, block, blocks, data.size(), bytes, compress, join);
    }
    libdeflate_free_compressor(c);
    return 0;
}
