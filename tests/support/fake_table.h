// A file-function table for the writer's tests: it keeps the archive in
// memory (or only counts its bytes), records every call, and can fail any
// chosen call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/ioapi.h"

struct fake_call {
    char op;              // 'o'pen, 'r'ead, 'w'rite, 't'ell, 's'eek, 'c'lose, 'e'rror
    std::uint32_t size;   // bytes asked for (write, read)
    std::int64_t offset;  // seek offset as passed
    int origin;           // seek origin; open mode for 'o'
};

struct fake_file {
    // Sink: keep the bytes, or only count them (for archives near 4 GiB).
    bool keep_bytes = true;
    std::vector<unsigned char> bytes;
    std::uint64_t length = 0;    // file length in bytes
    std::uint64_t position = 0;  // current position
    std::uint64_t start = 0;     // where open leaves the stream, as if the file began with that many bytes

    // Failures: the call with this index (counting every call from 0) fails;
    // a failing write moves `short_count` bytes, a failing error reports one.
    long fail_call = -1;
    std::uint32_t short_count = 0;
    int faults = 0;  // calls made to fail (0 or 1): a test asserts that its fault was injected

    std::vector<fake_call> calls;
    bool is_open = false;
    int opens = 0;
    int closes = 0;

    std::string name_opened;

    std::vector<std::uint32_t> write_sizes() const;
    // Bytes at [offset, offset + n) of the kept file.
    std::vector<unsigned char> slice(std::uint64_t offset, std::uint64_t n) const;
};

// Fills `table` so that every operation works on `file` (the context).
// Its tell fails at 4 GiB - 1 and beyond, as a 32-bit position must.
void fill_fake_filefunc(filefunc_table* table, fake_file* file);
// The same with 64-bit tell and seek, recorded as 't' and 's' too.
void fill_fake_filefunc64(filefunc64_table* table, fake_file* file);
