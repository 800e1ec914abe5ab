// libdeflate's calls as the libdeflate engine makes them (tool/
// libdeflate_block.h), from the shared library loaded at the first use
// (dlopen of libdeflate.so.0), not linked: a run with zlib, the default,
// never maps libdeflate, so that its address space, and with it what a run
// does under a memory limit (`ulimit -v`), is a build's without it.
//
// Who owns what, and which thread touches it: the library, once loaded,
// stays until the process ends, and the table of its calls is constant.
// Any thread may call libdeflate_runtime; the first call loads it (once,
// whichever thread makes it).
//
// Results: the table, or null when the library cannot be loaded or lacks
// one of the calls (the engine is then not there: tool/run_settings.h).
#pragma once

#include <cstddef>

#include <libdeflate.h>

struct libdeflate_calls {
    decltype(&libdeflate_alloc_compressor) alloc_compressor;
    decltype(&libdeflate_deflate_compress) deflate_compress;
    decltype(&libdeflate_deflate_compress_bound) deflate_compress_bound;
    decltype(&libdeflate_free_compressor) free_compressor;
    decltype(&libdeflate_crc32) crc32;
};

[[nodiscard]] const libdeflate_calls* libdeflate_runtime();
