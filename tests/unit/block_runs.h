// The block maker run as the writer runs it, for the unit tests: one
// thread's stream of a file, every block in turn from block 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool/block_maker.h"
#include "tool/compressor.h"
#include "tool/input_read.h"

// The blocks from where `p` stands to the file's end (or a failure):
// make_block, and block_next after every block left open.
inline int run_blocks(const block_plan& plan, block_reader* r, compressor* c, block_progress* p, block_target* t) {
    int made = kBlockOpen;
    while ((made = make_block(plan, r, c, p, t)) == kBlockOpen) {
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        block_next(p, &crc, &size);
    }
    return made;
}

// The file at `path` on one thread: opened, its compressor (zlib) begun at
// `level`, then `run(reader, compressor, progress)` from block 0.
template <class Run>
int one_thread_of(const std::string& path, int level, Run run) {
    input_handle in;
    in.handle = open_input(path.c_str());
    EXPECT_TRUE(in.open());
    std::vector<unsigned char> read(kInputRead);
    std::vector<unsigned char> window(kCompressorDictionary);
    compressor c;
    EXPECT_EQ(compressor_open(&c, compressor_zlib()), 0);
    EXPECT_EQ(compressor_begin(&c, level, nullptr, 0), 0);
    block_reader r;
    r.input = in.handle;
    r.data = read.data();
    block_progress p;
    p.begun = true;
    p.window = window.data();
    return run(&r, &c, &p);
}
