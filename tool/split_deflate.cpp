/*
 * Decides whether an entry is written in blocks, and bounds the size of the joined stream.
 */
#include "tool/split_deflate.h"

int split_applies(const compressor_engine* engine, std::uint64_t split, int level, std::uint64_t size) {
    if (level == 0) return 0;
    return engine->default_block != 0 || (split != 0 && size > split) ? 1 : 0;
}

std::uint64_t split_worst_case(const compressor_engine* engine, std::uint64_t split, std::uint64_t size) {
    if (split == 0 || size <= split) return engine->bound(size, true);
    // The minus 1 keeps the last block from being empty: size 200 with split 100 gives 1 here,
    // leaving 100 bytes.
    const std::uint64_t full = (size - 1) / split;  // blocks before the last
    return full * engine->bound(split, false) + engine->bound(size - full * split, true);
}
