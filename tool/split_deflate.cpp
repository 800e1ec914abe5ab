#include "tool/split_deflate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Room for everything one flush can give once the stream holds nothing
// pending: at most two blocks (zlib keeps each within its 64 KiB pending
// buffer at memory level 8) and the marker. With this room a Z_SYNC_FLUSH
// completes in one call, and never writes a second marker.
constexpr std::uint32_t kOutRoom = 2 * 65536 + 1024;

// Hands what the last deflate call made to the sink; notes zlib's text
// guess once it is made (always before any output).
int hand(split_block* b, split_phase phase, split_sink sink, void* context) {
    if (b->text < 0 && b->zs.data_type != Z_UNKNOWN) b->text = b->zs.data_type == Z_TEXT ? 1 : 0;
    const auto made = static_cast<std::uint32_t>(kOutRoom - b->zs.avail_out);
    if (made != 0 && sink(context, b->out, made, phase) != 0) return kSplitSinkFailed;
    return Z_OK;
}

int deflate_once(split_block* b, int flush) {
    b->zs.next_out = b->out;
    b->zs.avail_out = kOutRoom;
    return deflate(&b->zs, flush);
}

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
    // zlib's bound for one stream of n bytes (compressBound): stored blocks
    // and their headers; a marker is an empty stored block, at most 6 bytes
    // with the bits before it.
    auto one = [](std::uint64_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 13; };
    if (split == 0 || size <= split) return one(size);
    const std::uint64_t full = (size - 1) / split;  // blocks before the last
    return full * (one(split) + 6) + one(size - full * split);
}

split_block::~split_block() {
    if (ready) deflateEnd(&zs);
    std::free(out);
}

int split_block_begin(split_block* b, int level, const unsigned char* dictionary, std::uint32_t dictionary_length) {
    if (b->out == nullptr) {
        b->out = static_cast<unsigned char*>(std::malloc(kOutRoom));
        if (b->out == nullptr) return Z_MEM_ERROR;
    }
    int err = Z_OK;
    if (b->ready && b->level == level) {
        err = deflateReset(&b->zs);
    } else {
        if (b->ready) deflateEnd(&b->zs);
        b->ready = false;
        b->zs = z_stream{};
        err = deflateInit2(&b->zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (err == Z_OK) {
            b->ready = true;
            b->level = level;
        }
    }
    if (err == Z_OK && dictionary_length != 0) err = deflateSetDictionary(&b->zs, dictionary, dictionary_length);
    b->text = -1;
    return err;
}

int split_block_feed(split_block* b, const unsigned char* data, std::uint32_t n, split_sink sink, void* context) {
    b->zs.next_in = data;
    b->zs.avail_in = n;
    while (b->zs.avail_in != 0) {
        const int err = deflate_once(b, Z_NO_FLUSH);
        if (err != Z_OK) return err;
        if (hand(b, split_phase::feed, sink, context) != Z_OK) return kSplitSinkFailed;
    }
    return Z_OK;
}

int split_block_end(split_block* b, bool last, split_sink sink, void* context) {
    b->zs.next_in = nullptr;
    b->zs.avail_in = 0;
    if (last) {
        int err = Z_OK;
        do {
            err = deflate_once(b, Z_FINISH);
            if (err != Z_OK && err != Z_STREAM_END) return err;
            if (hand(b, split_phase::end, sink, context) != Z_OK) return kSplitSinkFailed;
        } while (err != Z_STREAM_END);
        return Z_OK;
    }
    // What is still pending goes out first, so that the flush has all the
    // room (a flush call that ends with the buffer full is followed by a
    // second marker).
    for (;;) {
        unsigned pending = 0;
        int bits = 0;
        int err = deflatePending(&b->zs, &pending, &bits);
        if (err != Z_OK) return err;
        if (pending == 0) break;
        err = deflate_once(b, Z_NO_FLUSH);
        if (err != Z_OK) return err;
        if (hand(b, split_phase::end, sink, context) != Z_OK) return kSplitSinkFailed;
    }
    const int err = deflate_once(b, Z_SYNC_FLUSH);
    if (err != Z_OK) return err;
    if (b->zs.avail_out == 0) return Z_BUF_ERROR;  // more than the room holds: not met with zlib's buffers
    return hand(b, split_phase::end, sink, context);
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
    if (block == 0) return split_block_begin(&s->block, level, nullptr, 0);
    std::memcpy(s->window, dictionary, kSplitDictionary);
    s->window_length = kSplitDictionary;
    return split_block_begin(&s->block, level, s->window, kSplitDictionary);
}

}  // namespace

int split_stream_begin(split_stream* s, int level, std::uint64_t split) {
    return stream_start(s, level, split, 0, nullptr);
}

int split_stream_resume(split_stream* s, int level, std::uint64_t split, std::uint64_t block,
                        const unsigned char* dictionary) {
    return stream_start(s, level, split, block, dictionary);
}

int split_stream_text(const split_stream* s) { return s->blocks == 1 ? s->block.text : s->text; }

int split_stream_write(split_stream* s, const unsigned char* data, std::uint32_t n, split_sink sink, void* context) {
    while (n != 0) {
        if (s->in_block == s->split) {
            // More data: the full block was not the last.
            int err = split_block_end(&s->block, false, sink, context);
            if (err != Z_OK) return err;
            if (s->blocks == 1) s->text = s->block.text;
            err = split_block_begin(&s->block, s->block.level, s->window, s->window_length);
            if (err != Z_OK) return err;
            ++s->blocks;
            s->in_block = 0;
        }
        const std::uint64_t room = s->split - s->in_block;
        const auto take = static_cast<std::uint32_t>(room < n ? room : n);
        const int err = split_block_feed(&s->block, data, take, sink, context);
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

int split_stream_finish(split_stream* s, split_sink sink, void* context) {
    const int err = split_block_end(&s->block, true, sink, context);
    if (s->blocks == 1) s->text = s->block.text;
    return err;
}
