#include "tool/split_deflate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

namespace {

bool parse_size(const char* text, std::uint64_t* size) {
    if (text[0] < '0' || text[0] > '9') return false;
    std::uint64_t v = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        v = v * 10 + static_cast<std::uint64_t>(*c - '0');
        if (v > kSplitMax) return false;
    }
    int shift = 0;
    if (*c == 'K') shift = 10;
    else if (*c == 'M') shift = 20;
    else if (*c == 'G') shift = 30;
    if (shift != 0) ++c;
    if (*c != '\0') return false;
    if (v > (kSplitMax >> shift)) return false;
    v <<= shift;
    if (v < kSplitMin) return false;
    *size = v;
    return true;
}

}  // namespace

bool split_size_parse(const char* text, std::uint64_t* size) { return text != nullptr && parse_size(text, size); }

std::uint64_t split_size_from_environment() {
    const char* text = std::getenv("KESTRUP_SPLIT");
    if (text == nullptr || text[0] == '\0') return 0;
    std::uint64_t size = 0;
    if (split_size_parse(text, &size)) return size;
    std::fprintf(stderr,
                 "kestrup: KESTRUP_SPLIT=\"%s\" is not a size from 32K to 1G (bytes, or a number with K, M or G); "
                 "not splitting\n",
                 text);
    return 0;
}

int split_applies(std::uint64_t split, int level, std::uint64_t size) {
    return split != 0 && level != 0 && size > split ? 1 : 0;
}

std::uint64_t split_worst_case(std::uint64_t split, std::uint64_t size) {
    const compressor_engine* zlib = compressor_zlib();
    if (split == 0 || size <= split) return zlib->bound(size, true);
    const std::uint64_t full = (size - 1) / split;  // blocks before the last
    return full * zlib->bound(split, false) + zlib->bound(size - full * split, true);
}

split_stream::~split_stream() { std::free(window); }

namespace {

// A stream whose next block is `block`: block 0 afresh, a later one with
// the 32 KiB of `dictionary` before it. One stream set up, once.
int stream_start(split_stream* s, int level, std::uint64_t split, std::uint64_t block,
                 const unsigned char* dictionary) {
    if (s->window == nullptr) {
        s->window = static_cast<unsigned char*>(std::malloc(kSplitDictionary));
        if (s->window == nullptr) return Z_MEM_ERROR;
    }
    s->split = split;
    s->in_block = 0;
    s->blocks = block + 1;
    s->text = -1;
    s->window_length = 0;
    s->level = level;
    const int err = compressor_open(&s->block, compressor_zlib());
    if (err != Z_OK) return err;
    if (block == 0) return compressor_begin(&s->block, level, nullptr, 0);
    std::memcpy(s->window, dictionary, kSplitDictionary);
    s->window_length = kSplitDictionary;
    return compressor_begin(&s->block, level, s->window, kSplitDictionary);
}

}  // namespace

int split_stream_begin(split_stream* s, int level, std::uint64_t split) {
    return stream_start(s, level, split, 0, nullptr);
}

int split_stream_resume(split_stream* s, int level, std::uint64_t split, std::uint64_t block,
                        const unsigned char* dictionary) {
    return stream_start(s, level, split, block, dictionary);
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
        // The last 32 KiB of input, for the next block's dictionary.
        if (take >= kSplitDictionary) {
            std::memcpy(s->window, data + take - kSplitDictionary, kSplitDictionary);
            s->window_length = kSplitDictionary;
        } else {
            const std::uint32_t keep =
                s->window_length + take > kSplitDictionary ? kSplitDictionary - take : s->window_length;
            std::memmove(s->window, s->window + s->window_length - keep, keep);
            std::memcpy(s->window + keep, data, take);
            s->window_length = keep + take;
        }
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
