// The libdeflate engine of the compressor interface (tool/compressor.h),
// KESTRUP_ENGINE=libdeflate: each block is held until it ends, then
// compressed whole and joined to the next (tool/libdeflate_block.h). No
// dictionary; blocks of 16 MiB unless KESTRUP_SPLIT says otherwise. Built
// only where libdeflate is (KESTRUP_HAVE_LIBDEFLATE).
#include <cstdlib>
#include <cstring>
#include <new>

#include <libdeflate.h>

#include "tool/compressor.h"
#include "tool/libdeflate_block.h"
#include "tool/libdeflate_runtime.h"

namespace {

constexpr std::uint64_t kBlock = std::uint64_t{16} << 20;
constexpr std::size_t kFirstRoom = 65536;  // the input buffer's first size; it doubles as blocks need

struct libdeflate_state {
    libdeflate_block block;
    int level = 0;
    // The block's text flag: judged on the block still held, when first
    // asked after its end (only block 0's is asked for).
    mutable int text = -1;
    std::size_t ended = 0;        // the ended block's length, while in still holds it
    bool judged = false;          // text is the ended block's
    std::uint32_t buffer = 0;     // begin's out_size: 0 hands the block's output in one piece
    unsigned char* in = nullptr;  // the block so far: held bytes of in_room
    std::size_t held = 0;
    std::size_t in_room = 0;
    unsigned char* out = nullptr;  // out_room bytes
    std::size_t out_room = 0;
    // The ended block's output, out[0, made), handed to the sink up to
    // `sent`: a sink that refused the rest gets it at the next end.
    std::size_t made = 0;
    std::size_t sent = 0;
    bool handing = false;
};

std::uint64_t libdeflate_bound(std::uint64_t n, bool last) {
    // libdeflate_block_bound counts the join's bytes; the last block has none.
    return libdeflate_block_bound(n) - (last ? 5 : 0);
}

void free_state(libdeflate_state* s) {
    if (s == nullptr) return;
    std::free(s->in);
    std::free(s->out);
    s->~libdeflate_state();
    std::free(s);
}

// The last state a thread let go of, kept for its next entry: the writer
// opens a compressor per entry, and a libdeflate compressor costs more to
// make than a small file to compress. Freed when the thread ends.
struct spare_state {
    libdeflate_state* state = nullptr;
    spare_state() = default;
    spare_state(const spare_state&) = delete;
    spare_state& operator=(const spare_state&) = delete;
    ~spare_state() { free_state(state); }
};
thread_local spare_state spare;

void* libdeflate_create() {
    if (spare.state != nullptr) {
        libdeflate_state* s = spare.state;
        spare.state = nullptr;
        return s;
    }
    void* memory = std::malloc(sizeof(libdeflate_state));
    return memory != nullptr ? new (memory) libdeflate_state : nullptr;
}

void libdeflate_destroy(void* state) {
    auto* s = static_cast<libdeflate_state*>(state);
    if (spare.state == nullptr) {
        spare.state = s;
        return;
    }
    free_state(s);
}

// Makes *buffer hold at least `need` bytes (its contents kept): doubling
// while a block's input comes, at the size asked for its output.
bool reserve(unsigned char** buffer, std::size_t* room, std::size_t need, bool doubling) {
    if (*room >= need) return true;
    std::size_t grown = need;
    if (doubling) {
        grown = *room != 0 ? *room : kFirstRoom;
        while (grown < need) grown *= 2;
    }
    auto* more = static_cast<unsigned char*>(std::realloc(*buffer, grown));
    if (more == nullptr) return false;
    *buffer = more;
    *room = grown;
    return true;
}

int libdeflate_begin(void* state, int level, const unsigned char* /*dictionary: none*/, std::uint32_t /*length*/,
                     std::uint32_t out_size) {
    auto* s = static_cast<libdeflate_state*>(state);
    s->level = level;
    s->text = -1;
    s->judged = false;
    s->buffer = out_size;
    s->held = 0;
    s->handing = false;
    return Z_OK;
}

int libdeflate_feed(void* state, const unsigned char* data, std::uint32_t n, compressor_sink /*sink*/,
                    void* /*context*/) {
    auto* s = static_cast<libdeflate_state*>(state);
    s->judged = false;  // the ended block's bytes are overwritten from here on
    s->text = -1;
    if (n == 0) return Z_OK;
    if (!reserve(&s->in, &s->in_room, s->held + n, true)) return Z_MEM_ERROR;
    std::memcpy(s->in + s->held, data, n);
    s->held += n;
    return Z_OK;
}

int libdeflate_end(void* state, bool last, compressor_sink sink, void* context) {
    auto* s = static_cast<libdeflate_state*>(state);
    if (!s->handing) {
        if (!reserve(&s->out, &s->out_room, static_cast<std::size_t>(libdeflate_block_bound(s->held)), false)) {
            return Z_MEM_ERROR;
        }
        const int err =
            libdeflate_block_compress(&s->block, s->level, s->in, s->held, last, s->out, s->out_room, &s->made);
        if (err != Z_OK) return err;
        s->ended = s->held;
        s->judged = true;
        s->held = 0;
        s->sent = 0;
        s->handing = true;
    }
    // The whole output at once, or in buffers of out_size, the last one
    // marked so; after a refusal, from the piece refused on.
    const std::size_t piece = s->buffer != 0 ? s->buffer : s->made;
    while (s->sent < s->made) {
        const std::size_t n = s->made - s->sent < piece ? s->made - s->sent : piece;
        const compressor_phase phase = last && s->sent + n == s->made ? compressor_phase::last : compressor_phase::end;
        if (sink(context, s->out + s->sent, static_cast<std::uint32_t>(n), phase) != 0) return kCompressorSinkFailed;
        s->sent += n;
    }
    s->handing = false;
    return Z_OK;
}

// The input buffer's size for a block of n bytes, as reserve() doubles it.
std::uint64_t input_room(std::uint64_t n) {
    std::uint64_t room = kFirstRoom;
    while (room < n) room *= 2;
    return room;
}

// What a thread holds for blocks of up to n bytes: the block's input, room
// for its output, and libdeflate's compressor for the level (libdeflate
// 1.14's take about 200 KiB at its level 1, 660 KiB at 2 to 9 and 8.6 MiB
// at 10 to 12, as malloc counts them; counted with room for other versions).
std::uint64_t libdeflate_held(std::uint64_t n, int level) {
    const int own = libdeflate_level(level);
    const std::uint64_t compressor = own <= 1   ? std::uint64_t{256} << 10
                                     : own <= 9 ? std::uint64_t{1} << 20
                                                : std::uint64_t{10} << 20;
    return input_room(n) + libdeflate_block_bound(n) + compressor + sizeof(libdeflate_state);
}

// The spare state and its buffers, freed.
void libdeflate_release() {
    free_state(spare.state);
    spare.state = nullptr;
}

// A feed takes every byte it is given: it only copies them.
std::uint32_t libdeflate_unfed(const void* /*state*/) { return 0; }

// Judged once the block has ended (its output goes out then), on the block
// still held.
int libdeflate_text(const void* state) {
    const auto* s = static_cast<const libdeflate_state*>(state);
    if (s->judged && s->text < 0) s->text = libdeflate_text_bit(s->in, s->ended);
    return s->text;
}

// libdeflate's own CRC-32 (folding with carry-less multiplies where the
// processor has them): a few times zlib's speed, the same sums.
std::uint32_t libdeflate_crc(std::uint32_t crc, const unsigned char* data, std::uint32_t n) {
    return libdeflate_runtime()->crc32(crc, data, n);
}

const compressor_engine kLibdeflate = {
    "libdeflate",       kBlock,           false,           libdeflate_bound,   libdeflate_create,
    libdeflate_destroy, libdeflate_begin, libdeflate_feed, libdeflate_unfed,   libdeflate_end,
    libdeflate_text,    libdeflate_crc,   libdeflate_held, libdeflate_release,
};

}  // namespace

// Null too where libdeflate cannot be loaded (tool/libdeflate_runtime.h).
const compressor_engine* compressor_libdeflate() { return libdeflate_runtime() != nullptr ? &kLibdeflate : nullptr; }
