#include "tool/split_deflate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

int split_applies(const compressor_engine* engine, std::uint64_t split, int level, std::uint64_t size) {
    if (level == 0) return 0;
    return engine->default_block != 0 || (split != 0 && size > split) ? 1 : 0;
}

std::uint64_t split_worst_case(const compressor_engine* engine, std::uint64_t split, std::uint64_t size) {
    if (split == 0 || size <= split) return engine->bound(size, true);
    const std::uint64_t full = (size - 1) / split;  // blocks before the last
    return full * engine->bound(split, false) + engine->bound(size - full * split, true);
}

split_stream::~split_stream() { std::free(window); }

int split_stream_begin(split_stream* s, const compressor_engine* engine, int level, std::uint64_t split) {
    return split_stream_adopt(s, engine, level, split, 0, 0, nullptr, nullptr, 0);
}

int split_stream_adopt(split_stream* s, const compressor_engine* engine, int level, std::uint64_t split,
                       std::uint64_t block, std::uint64_t fed, compressor* taken, const unsigned char* window,
                       std::uint32_t window_length) {
    if (s->window == nullptr) {
        s->window = static_cast<unsigned char*>(std::malloc(kSplitDictionary));
        if (s->window == nullptr) return Z_MEM_ERROR;
    }
    s->split = split;
    s->in_block = fed;
    s->blocks = block + 1;
    s->text = -1;
    s->level = level;
    s->engine = engine;
    s->window_length = engine->takes_dictionary ? window_length : 0;
    if (s->window_length != 0) std::memcpy(s->window, window, window_length);
    if (taken != nullptr && taken->state != nullptr) {
        compressor_move(&s->block, taken);
        return Z_OK;
    }
    const int err = compressor_open(&s->block, engine);
    if (err != Z_OK) return err;
    if (block == 0 || !engine->takes_dictionary) return compressor_begin(&s->block, level, nullptr, 0);
    s->window_length = 0;  // the next block's dictionary comes from this one's bytes
    return compressor_begin(&s->block, level, window, window_length);
}

void split_window_keep(unsigned char* window, std::uint32_t* length, const unsigned char* data, std::uint32_t n) {
    if (n >= kSplitDictionary) {
        std::memcpy(window, data + n - kSplitDictionary, kSplitDictionary);
        *length = kSplitDictionary;
        return;
    }
    const std::uint32_t keep = *length + n > kSplitDictionary ? kSplitDictionary - n : *length;
    std::memmove(window, window + *length - keep, keep);
    std::memcpy(window + keep, data, n);
    *length = keep + n;
}

int split_stream_text(const split_stream* s) { return s->blocks == 1 ? compressor_text(&s->block) : s->text; }

int split_stream_write(split_stream* s, const unsigned char* data, std::uint32_t n, compressor_sink sink,
                       void* context) {
    while (n != 0) {
        if (s->in_block == s->split) {
            // More data: the full block was not the last.
            int err = compressor_end(&s->block, false, sink, context);
            if (err != Z_OK) return err;
            if (s->blocks == 1) s->text = compressor_text(&s->block);
            err = compressor_begin(&s->block, s->level, s->window, s->window_length);
            if (err != Z_OK) return err;
            ++s->blocks;
            s->in_block = 0;
        }
        const std::uint64_t room = s->split - s->in_block;
        const auto take = static_cast<std::uint32_t>(room < n ? room : n);
        const int err = compressor_feed(&s->block, data, take, sink, context);
        if (err != Z_OK) return err;
        if (s->engine->takes_dictionary) split_window_keep(s->window, &s->window_length, data, take);
        s->in_block += take;
        data += take;
        n -= take;
    }
    return Z_OK;
}

int split_stream_finish(split_stream* s, compressor_sink sink, void* context) {
    const int err = compressor_end(&s->block, true, sink, context);
    if (s->blocks == 1) s->text = compressor_text(&s->block);
    return err;
}
