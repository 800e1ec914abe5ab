// libdeflate_cost: what the libdeflate engine's join pass costs, one
// thread. For each file named, cut into blocks of B bytes as the engine cuts
// an entry, it times libdeflate_deflate_compress over every block and, apart,
// the join pass (the read of each block's deflate structure, the BFINAL bit
// and the marker), and prints one JSON object per file and level. Over the
// files of a corpus, its compression seconds are what libdeflate alone
// needs, the floor of any tool that makes these blocks.
//
//   libdeflate_cost BLOCK_BYTES LEVEL FILE...     (LEVEL: the tool's, 1-9)
//
// A FILE written @LIST stands for the names in LIST, one a line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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
    std::vector<std::string> names;
    for (int i = 3; i < argc; ++i) {
        if (argv[i][0] != '@') {
            names.emplace_back(argv[i]);
            continue;
        }
        std::FILE* list = std::fopen(argv[i] + 1, "r");
        if (list == nullptr) return 1;
        char line[4096];
        while (std::fgets(line, sizeof line, list) != nullptr) {
            std::string name(line);
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
            if (!name.empty()) names.push_back(name);
        }
        std::fclose(list);
    }
    std::vector<unsigned char> out;  // as big as the biggest block so far needs
    for (const std::string& name : names) {
        const std::vector<unsigned char> data = read_all(name.c_str());
        const std::size_t need =
            static_cast<std::size_t>(libdeflate_block_bound(data.size() < block ? data.size() : block));
        if (out.size() < need) out.resize(need);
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
            name.c_str(), level, block, blocks, data.size(), bytes, compress, join);
    }
    libdeflate_free_compressor(c);
    return 0;
}
