#include "tool/libdeflate_block.h"

#include <bit>
#include <cstring>

#include "tool/libdeflate_runtime.h"

int libdeflate_level(int level) {
    if (level >= 1 && level <= 8) return level;
    return level == 9 ? 12 : 6;
}

std::uint64_t libdeflate_block_bound(std::uint64_t n) {
    const libdeflate_calls* calls = libdeflate_runtime();
    if (calls == nullptr) return ~std::uint64_t{0};  // no engine: nothing is compressed
    return calls->deflate_compress_bound(nullptr, static_cast<std::size_t>(n)) + 5;
}

int libdeflate_text_bit(const unsigned char* data, std::size_t n) {
    // zlib's classes of bytes for its text guess: these never occur in
    // text; 9, 10, 13 and 32-255 do.
    constexpr std::uint32_t kBinaryBytes = 0xF3FFC07FU;  // 0-6, 14-25, 28-31
    constexpr std::uint32_t kTextControls = (1U << 9) | (1U << 10) | (1U << 13);
    bool text = false;
    // False for a byte never in text; notes one that is text.
    auto judge = [&](unsigned b) {
        if (b < 32 && ((kBinaryBytes >> b) & 1U) != 0) return false;
        if (b >= 32 || ((kTextControls >> b) & 1U) != 0) text = true;
        return true;
    };
    constexpr std::uint64_t kOnes = 0x0101010101010101U;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, 8);
        // No byte below 32 among the eight (the test is exact as a whole):
        // all text, the common case, taken eight at a time.
        if (((word - kOnes * 32) & ~word & kOnes * 128) == 0) {
            text = true;
            continue;
        }
        for (std::size_t k = i; k < i + 8; ++k) {
            if (!judge(data[k])) return 0;
        }
    }
    for (; i < n; ++i) {
        if (!judge(data[i])) return 0;
    }
    return text ? 1 : 0;
}

namespace {

// The join pass reads the deflate stream's block structure without making
// its output: Huffman codes are decoded from an 11-bit table (longer codes
// bit by bit) and only the bit positions are kept.
constexpr unsigned kFastBits = 11;

struct huffman {
    std::uint16_t fast[1U << kFastBits];  // symbol << 4 | code length; 0: longer than kFastBits
    // What a code of the literal/length or distance alphabet takes: its
    // bits with the extra bits after it (kBits), and what it is; 0: longer
    // than kFastBits, or no symbol of the alphabet.
    std::uint8_t step[1U << kFastBits];
    std::uint16_t count[16];     // codes of each length
    std::uint16_t symbols[288];  // in canonical order
};
constexpr std::uint8_t kBits = 31;
constexpr std::uint8_t kLength = 32;  // a match length: a distance follows
constexpr std::uint8_t kEnd = 64;     // the end-of-block code
constexpr std::uint8_t kKnown = 128;
enum class alphabet : unsigned char { lengths, literals, distances };

constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The step entry of `symbol` with a code of `len` bits.
std::uint8_t step_of(alphabet a, unsigned symbol, unsigned len) {
    if (a == alphabet::distances) {
        return symbol < 30 ? static_cast<std::uint8_t>(kKnown | (len + kDistanceExtra[symbol])) : 0;
    }
    if (a != alphabet::literals || symbol > 285) return 0;
    if (symbol < 256) return static_cast<std::uint8_t>(kKnown | len);
    if (symbol == 256) return static_cast<std::uint8_t>(kKnown | kEnd | len);
    return static_cast<std::uint8_t>(kKnown | kLength | (len + kLengthExtra[symbol - 257]));
}

// Run once per deflate block, not in the walk over its codes: out of line
// and in one copy (GCC would copy them into the walk, once per alphabet),
// as the program's code is address space that every run maps.
#if defined(__clang__)
#define KESTRUP_ONCE_PER_BLOCK __attribute__((noinline))
#else
#define KESTRUP_ONCE_PER_BLOCK __attribute__((noipa))
#endif

// False for lengths that over-subscribe the code.
KESTRUP_ONCE_PER_BLOCK bool build(huffman* h, const std::uint8_t* lengths, unsigned n, alphabet a) {
    std::memset(h->count, 0, sizeof h->count);
    for (unsigned i = 0; i < n; ++i) ++h->count[lengths[i]];
    h->count[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= 15; ++len) {
        left = 2 * left - h->count[len];
        if (left < 0) return false;
    }
    std::uint16_t next[16] = {};
    for (unsigned len = 1; len < 15; ++len) next[len + 1] = static_cast<std::uint16_t>(next[len] + h->count[len]);
    for (unsigned i = 0; i < n; ++i) {
        if (lengths[i] != 0) h->symbols[next[lengths[i]]++] = static_cast<std::uint16_t>(i);
    }
    std::memset(h->fast, 0, sizeof h->fast);
    std::memset(h->step, 0, sizeof h->step);
    unsigned code = 0;
    unsigned k = 0;
    for (unsigned len = 1; len <= 15; ++len) {
        for (unsigned j = 0; j < h->count[len]; ++j, ++k, ++code) {
            if (len > kFastBits) continue;
            unsigned reversed = 0;
            for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1U) << (len - 1 - b);
            for (unsigned r = reversed; r < (1U << kFastBits); r += 1U << len) {
                h->fast[r] = static_cast<std::uint16_t>(h->symbols[k] << 4 | len);
                h->step[r] = step_of(a, h->symbols[k], len);
            }
        }
        code <<= 1;
    }
    return true;
}

// The symbol whose code starts the bits `v` (first bit lowest), *used its
// length; -1 where no code is.
int decode(const huffman* h, std::uint64_t v, unsigned* used) {
    const unsigned e = h->fast[v & ((1U << kFastBits) - 1)];
    if (e != 0) {
        *used = e & 15U;
        return static_cast<int>(e >> 4);
    }
    int code = 0;
    int first = 0;
    int index = 0;
    for (unsigned len = 1; len <= 15; ++len) {
        code |= static_cast<int>((v >> (len - 1)) & 1U);
        const int count = h->count[len];
        if (code - count < first) {
            *used = len;
            return h->symbols[index + (code - first)];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -1;
}

// The step entry for a code longer than kFastBits bits (or none: 0).
std::uint8_t slow_step(const huffman* h, std::uint64_t v, alphabet a) {
    unsigned len = 0;
    const int symbol = decode(h, v, &len);
    return symbol < 0 ? 0 : step_of(a, static_cast<unsigned>(symbol), len);
}

// At least 57 bits of the stream from bit `pos` on, zeros past its end.
std::uint64_t peek(const unsigned char* data, std::size_t n, std::uint64_t pos) {
    const auto at = static_cast<std::size_t>(pos >> 3);
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        if (at + 8 <= n) {
            std::memcpy(&v, data + at, 8);
            return v >> (pos & 7);
        }
    }
    for (std::size_t i = 0; i < 8 && at + i < n; ++i) v |= std::uint64_t{data[at + i]} << (8 * i);
    return v >> (pos & 7);
}

// The codes of one Huffman-coded block from bit *pos on, through its
// end-of-block code (*pos then just after it): only their lengths are
// taken. The bits come through a 64-bit buffer, refilled with 8 bytes at a
// time while 8 are left, so that a literal costs a table look-up and a
// shift (a length one look-up more, for its distance). False where no code
// is, or where the codes run past the end.
bool walk_codes(const unsigned char* data, std::size_t n, std::uint64_t* pos, const huffman* l, const huffman* d) {
    constexpr std::uint64_t kMask = (1U << kFastBits) - 1;
    // A length code with its extra bits and a distance code with its own.
    constexpr unsigned kMostPerSymbol = 48;
    const std::uint64_t total = std::uint64_t{n} * 8;
    std::size_t next = static_cast<std::size_t>(*pos >> 3);  // the next byte to load
    std::uint64_t bits = 0;                                  // from the bit at next * 8 - count on
    unsigned count = 0;
    auto refill = [&] {
        if constexpr (std::endian::native == std::endian::little) {
            if (next + 8 <= n) {
                // Whole bytes as fit; the part of one more byte that comes
                // with them is the stream's own bits, loaded again next time.
                std::uint64_t word = 0;
                std::memcpy(&word, data + next, 8);
                bits |= word << count;
                next += (63 - count) >> 3;
                count |= 56;
                return true;
            }
        }
        // Near the end: byte by byte, zeros past it, until no code can
        // have begun before the end.
        if (next * std::uint64_t{8} - count > total) return false;
        for (; count <= 56; count += 8, ++next) bits |= std::uint64_t{next < n ? data[next] : 0U} << count;
        return true;
    };
    (void)refill();
    const auto skip = static_cast<unsigned>(*pos & 7);
    bits >>= skip;
    count -= skip;
    for (;;) {
        if (count < kMostPerSymbol && !refill()) return false;
        std::uint8_t e = l->step[bits & kMask];
        if (e == 0) e = slow_step(l, bits, alphabet::literals);
        if (e == 0) return false;
        unsigned used = e & kBits;
        if ((e & kEnd) != 0) {
            count -= used;
            break;
        }
        if ((e & kLength) != 0) {
            std::uint8_t de = d->step[(bits >> used) & kMask];
            if (de == 0) de = slow_step(d, bits >> used, alphabet::distances);
            if (de == 0) return false;
            used += de & kBits;
        }
        bits >>= used;
        count -= used;
    }
    *pos = next * std::uint64_t{8} - count;
    return *pos <= total;
}

// A fixed-code block's codes, built where one is met rather than kept: a
// table kept for the process would be 13 KiB of address space in every
// run, zlib's too.
void fixed_codes(huffman* lit, huffman* dist) {
    std::uint8_t lengths[288];
    for (unsigned i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    (void)build(lit, lengths, 288, alphabet::literals);
    std::memset(lengths, 5, 30);
    (void)build(dist, lengths, 30, alphabet::distances);
}

// A dynamic block's code lengths from bit *pos on (compiled for size: it
// runs once per block, and costs as much of the join either way).
KESTRUP_ONCE_PER_BLOCK __attribute__((cold)) bool read_codes(const unsigned char* data, std::size_t n,
                                                             std::uint64_t* pos, huffman* lit, huffman* dist) {
    const std::uint64_t head = peek(data, n, *pos);
    const unsigned nlit = static_cast<unsigned>(head & 31U) + 257;
    const unsigned ndist = static_cast<unsigned>((head >> 5) & 31U) + 1;
    const unsigned ncode = static_cast<unsigned>((head >> 10) & 15U) + 4;
    if (nlit > 286 || ndist > 30) return false;
    *pos += 14;
    std::uint8_t code_lengths[19] = {};
    for (unsigned i = 0; i < ncode; ++i, *pos += 3) {
        code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(peek(data, n, *pos) & 7U);
    }
    huffman lengths_code;
    if (!build(&lengths_code, code_lengths, 19, alphabet::lengths)) return false;
    std::uint8_t lengths[286 + 30];
    unsigned i = 0;
    while (i < nlit + ndist) {
        std::uint64_t v = peek(data, n, *pos);
        unsigned used = 0;
        const int symbol = decode(&lengths_code, v, &used);
        if (symbol < 0) return false;
        v >>= used;
        *pos += used;
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        unsigned repeat = 0;
        std::uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0) return false;
            repeat = 3 + static_cast<unsigned>(v & 3U);
            value = lengths[i - 1];
            *pos += 2;
        } else if (symbol == 17) {
            repeat = 3 + static_cast<unsigned>(v & 7U);
            *pos += 3;
        } else {
            repeat = 11 + static_cast<unsigned>(v & 127U);
            *pos += 7;
        }
        if (i + repeat > nlit + ndist) return false;
        std::memset(lengths + i, value, repeat);
        i += repeat;
    }
    return lengths[256] != 0 && build(lit, lengths, nlit, alphabet::literals) &&
           build(dist, lengths + nlit, ndist, alphabet::distances);
}

// The bit positions where the final deflate block's header starts and where
// it ends (its end-of-block code's last bit, or a stored block's last byte).
bool find_final_block(const unsigned char* data, std::size_t n, std::uint64_t* header, std::uint64_t* end) {
    const std::uint64_t total = std::uint64_t{n} * 8;
    std::uint64_t pos = 0;
    huffman lit;
    huffman dist;
    for (;;) {
        const std::uint64_t start = pos;
        const std::uint64_t head = peek(data, n, pos);
        const bool final = (head & 1U) != 0;
        const unsigned type = static_cast<unsigned>((head >> 1) & 3U);
        pos += 3;
        if (type == 0) {
            pos = (pos + 7) & ~std::uint64_t{7};
            if (pos + 32 > total) return false;
            const std::uint64_t word = peek(data, n, pos);
            const unsigned length = static_cast<unsigned>(word & 0xFFFFU);
            if (((word >> 16) & 0xFFFFU) != (~length & 0xFFFFU)) return false;
            pos += 32 + std::uint64_t{length} * 8;
        } else {
            if (type == 3) return false;
            if (type == 1) fixed_codes(&lit, &dist);
            else if (!read_codes(data, n, &pos, &lit, &dist)) return false;
            if (!walk_codes(data, n, &pos, &lit, &dist)) return false;
        }
        if (pos > total) return false;
        if (final) {
            *header = start;
            *end = pos;
            return true;
        }
    }
}

}  // namespace

int libdeflate_join(unsigned char* data, std::size_t* length, std::size_t room) {
    const std::size_t n = *length;
    if (n == 0 || room < n + 5) return Z_BUF_ERROR;
    std::uint64_t header = 0;
    std::uint64_t end = 0;
    // libdeflate's output ends with the byte that holds the final code.
    if (!find_final_block(data, n, &header, &end) || (end + 7) / 8 != n) return Z_DATA_ERROR;
    unsigned char& final_bit = data[header / 8];
    const auto bfinal = static_cast<unsigned char>(1U << (header % 8));
    if ((final_bit & bfinal) == 0) return Z_DATA_ERROR;
    final_bit = static_cast<unsigned char>(final_bit & ~bfinal);

    const auto used = static_cast<std::uint32_t>(end % 8);
    std::size_t at = n;
    if (used != 0) data[at - 1] = static_cast<unsigned char>(data[at - 1] & ((1U << used) - 1));
    if (libdeflate_join_tail(used) == 5) data[at++] = 0;  // the stored block's header bits in a byte of their own
    data[at++] = 0x00;
    data[at++] = 0x00;
    data[at++] = 0xFF;
    data[at++] = 0xFF;
    *length = at;
    return Z_OK;
}

libdeflate_block::~libdeflate_block() {
    if (compressor != nullptr) libdeflate_runtime()->free_compressor(compressor);
}

int libdeflate_block_compress(libdeflate_block* b, int level, const unsigned char* data, std::size_t n, bool last,
                              unsigned char* out, std::size_t room, std::size_t* made) {
    *made = 0;
    const libdeflate_calls* calls = libdeflate_runtime();
    if (calls == nullptr) return Z_STREAM_ERROR;  // no engine to compress with
    if (room < libdeflate_block_bound(n)) return Z_BUF_ERROR;
    const int want = libdeflate_level(level);
    if (b->compressor == nullptr || b->level != want) {
        if (b->compressor != nullptr) calls->free_compressor(b->compressor);
        b->compressor = calls->alloc_compressor(want);
        if (b->compressor == nullptr) return Z_MEM_ERROR;
        b->level = want;
    }
    std::size_t length = calls->deflate_compress(b->compressor, data, n, out, room - 5);
    if (length == 0) return Z_BUF_ERROR;  // beyond the bound: not met
    if (!last) {
        const int err = libdeflate_join(out, &length, room);
        if (err != Z_OK) return err;
    }
    *made = length;
    return Z_OK;
}
