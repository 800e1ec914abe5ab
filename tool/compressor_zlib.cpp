// The zlib engine of the compressor interface (tool/compressor.h): the
// only code in tool/ that calls zlib's deflate functions.
#include <cstdlib>

#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

#include "tool/compressor.h"

namespace {

// Room for everything one flush can give once the stream holds nothing
// pending: at most two blocks (zlib keeps each within its 64 KiB pending
// buffer at memory level 8) and the marker. With this room a Z_SYNC_FLUSH
// completes in one call, and never writes a second marker.
constexpr std::uint32_t kOutRoom = 2 * 65536 + 1024;

struct zlib_state {
    z_stream zs{};
    bool ready = false;
    int level = 0;
    unsigned char* out = nullptr;  // capacity bytes
    std::uint32_t capacity = 0;
    std::uint32_t buffer = 0;  // begin's out_size: 0 hands each call's output
    bool flushed = false;      // the block's marker is made (an end the sink stopped)
    bool finished = false;     // the stream's finish is made
};

// zlib's bound for one stream of n bytes (compressBound): stored blocks and
// their headers; a marker is an empty stored block, at most 6 bytes with
// the bits before it.
std::uint64_t zlib_bound(std::uint64_t n, bool last) {
    return n + (n >> 12) + (n >> 14) + (n >> 25) + 13 + (last ? 0 : 6);
}

void* zlib_create() {
    auto* s = static_cast<zlib_state*>(std::malloc(sizeof(zlib_state)));
    if (s != nullptr) *s = zlib_state{};
    return s;
}

void zlib_destroy(void* state) {
    auto* s = static_cast<zlib_state*>(state);
    if (s == nullptr) return;
    if (s->ready) deflateEnd(&s->zs);
    std::free(s->out);
    std::free(s);
}

std::uint32_t room_of(const zlib_state* s) { return s->buffer != 0 ? s->buffer : kOutRoom; }

void fresh_out(zlib_state* s) {
    s->zs.next_out = s->out;
    s->zs.avail_out = room_of(s);
}

int zlib_begin(void* state, int level, const unsigned char* dictionary, std::uint32_t length, std::uint32_t out_size) {
    auto* s = static_cast<zlib_state*>(state);
    const std::uint32_t need = out_size != 0 ? out_size : kOutRoom;
    if (s->capacity < need) {
        std::free(s->out);
        s->capacity = 0;
        s->out = static_cast<unsigned char*>(std::malloc(need));
        if (s->out == nullptr) return Z_MEM_ERROR;
        s->capacity = need;
    }
    s->buffer = out_size;
    int err = Z_OK;
    // deflateReset leaves the stream as a new deflateInit2_ would.
    if (s->ready && s->level == level) {
        err = deflateReset(&s->zs);
    } else {
        if (s->ready) deflateEnd(&s->zs);
        s->ready = false;
        s->zs = z_stream{};
        err = deflateInit2(&s->zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (err == Z_OK) {
            s->ready = true;
            s->level = level;
        }
    }
    if (err == Z_OK && length != 0) err = deflateSetDictionary(&s->zs, dictionary, length);
    s->flushed = false;
    s->finished = false;
    fresh_out(s);
    return err;
}

// Hands what is in the buffer to the sink and empties it. What a sink
// refused stays in the buffer, to be handed first by the next call.
int hand(zlib_state* s, compressor_phase phase, compressor_sink sink, void* context) {
    const std::uint32_t made = room_of(s) - s->zs.avail_out;
    if (made != 0 && sink(context, s->out, made, phase) != 0) return kCompressorSinkFailed;
    fresh_out(s);
    return Z_OK;
}

// One call's output that a sink refused, handed again.
int hand_held(zlib_state* s, compressor_phase phase, compressor_sink sink, void* context) {
    if (s->buffer != 0 || s->zs.avail_out == room_of(s)) return Z_OK;
    return hand(s, phase, sink, context);
}

int zlib_feed(void* state, const unsigned char* data, std::uint32_t n, compressor_sink sink, void* context) {
    auto* s = static_cast<zlib_state*>(state);
    s->zs.next_in = data;
    s->zs.avail_in = n;
    if (hand_held(s, compressor_phase::feed, sink, context) != Z_OK) return kCompressorSinkFailed;
    while (s->zs.avail_in != 0) {
        // The writer's way: a full buffer goes out only when input is left.
        if (s->buffer != 0 && s->zs.avail_out == 0 && hand(s, compressor_phase::feed, sink, context) != Z_OK) {
            return kCompressorSinkFailed;
        }
        const int err = deflate(&s->zs, Z_NO_FLUSH);
        if (err != Z_OK) return err;
        if (s->buffer == 0 && hand(s, compressor_phase::feed, sink, context) != Z_OK) return kCompressorSinkFailed;
    }
    return Z_OK;
}

int finish(zlib_state* s, compressor_sink sink, void* context) {
    int err = Z_OK;
    if (s->buffer != 0) {
        // As the writer closes an entry: the buffer goes out whenever it is
        // full before the next call, the rest after the finish.
        while (err == Z_OK) {
            if (s->zs.avail_out == 0 && hand(s, compressor_phase::end, sink, context) != Z_OK) {
                return kCompressorSinkFailed;
            }
            err = deflate(&s->zs, Z_FINISH);
        }
        if (err != Z_STREAM_END) return err;
        return hand(s, compressor_phase::last, sink, context);
    }
    if (hand_held(s, s->finished ? compressor_phase::last : compressor_phase::end, sink, context) != Z_OK) {
        return kCompressorSinkFailed;
    }
    while (!s->finished) {
        err = deflate(&s->zs, Z_FINISH);
        if (err != Z_OK && err != Z_STREAM_END) return err;
        s->finished = err == Z_STREAM_END;
        const compressor_phase phase = s->finished ? compressor_phase::last : compressor_phase::end;
        if (hand(s, phase, sink, context) != Z_OK) return kCompressorSinkFailed;
    }
    return Z_OK;
}

int zlib_end(void* state, bool last, compressor_sink sink, void* context) {
    auto* s = static_cast<zlib_state*>(state);
    s->zs.next_in = nullptr;
    s->zs.avail_in = 0;
    if (last) return finish(s, sink, context);
    if (s->buffer != 0) return Z_STREAM_ERROR;  // the writer's buffer holds an entry of one block
    if (hand_held(s, compressor_phase::end, sink, context) != Z_OK) return kCompressorSinkFailed;
    if (s->flushed) return Z_OK;
    // What is still pending goes out first, so that the flush has all the
    // room (a flush call that ends with the buffer full is followed by a
    // second marker).
    for (;;) {
        unsigned pending = 0;
        int bits = 0;
        int err = deflatePending(&s->zs, &pending, &bits);
        if (err != Z_OK) return err;
        if (pending == 0) break;
        err = deflate(&s->zs, Z_NO_FLUSH);
        if (err != Z_OK) return err;
        if (hand(s, compressor_phase::end, sink, context) != Z_OK) return kCompressorSinkFailed;
    }
    const int err = deflate(&s->zs, Z_SYNC_FLUSH);
    if (err != Z_OK) return err;
    if (s->zs.avail_out == 0) return Z_BUF_ERROR;  // more than the room holds: not met with zlib's buffers
    s->flushed = true;
    return hand(s, compressor_phase::end, sink, context);
}

// zlib makes its guess once, with the stream's first deflate block, and
// keeps it; deflateReset makes it unknown again.
int zlib_text(const void* state) {
    const auto* s = static_cast<const zlib_state*>(state);
    if (s->zs.data_type == Z_UNKNOWN) return -1;
    return s->zs.data_type == Z_TEXT ? 1 : 0;
}

std::uint32_t zlib_unfed(const void* state) { return static_cast<const zlib_state*>(state)->zs.avail_in; }

std::uint32_t zlib_crc(std::uint32_t crc, const unsigned char* data, std::uint32_t n) {
    return static_cast<std::uint32_t>(crc32(crc, data, n));
}

const compressor_engine kZlib = {
    "zlib",    0,          true,     zlib_bound, zlib_create, zlib_destroy, zlib_begin,
    zlib_feed, zlib_unfed, zlib_end, zlib_text,  zlib_crc,    nullptr,      nullptr,
};

}  // namespace

const compressor_engine* compressor_zlib() { return &kZlib; }

compressor::~compressor() { compressor_close(this); }

int compressor_open(compressor* c, const compressor_engine* engine) {
    if (c->engine == engine && c->state != nullptr) return Z_OK;
    compressor_close(c);
    c->state = engine->create();
    if (c->state == nullptr) return Z_MEM_ERROR;
    c->engine = engine;
    return Z_OK;
}

void compressor_close(compressor* c) {
    if (c->state != nullptr) c->engine->destroy(c->state);
    c->state = nullptr;
    c->engine = nullptr;
}

int compressor_begin(compressor* c, int level, const unsigned char* dictionary, std::uint32_t length,
                     std::uint32_t out_size) {
    return c->engine->begin(c->state, level, dictionary, length, out_size);
}

int compressor_feed(compressor* c, const unsigned char* data, std::uint32_t n, compressor_sink sink, void* context) {
    return c->engine->feed(c->state, data, n, sink, context);
}

std::uint32_t compressor_unfed(const compressor* c) { return c->engine->unfed(c->state); }

void compressor_move(compressor* to, compressor* from) {
    compressor_close(to);
    to->engine = from->engine;
    to->state = from->state;
    from->engine = nullptr;
    from->state = nullptr;
}

int compressor_end(compressor* c, bool last, compressor_sink sink, void* context) {
    return c->engine->end(c->state, last, sink, context);
}

int compressor_text(const compressor* c) { return c->state != nullptr ? c->engine->text(c->state) : -1; }
