#include "tool/libdeflate_block.h"

#include <libdeflate.h>

namespace {

// zlib's classes of bytes for its text guess: these never occur in text;
// 9, 10, 13 and 32-255 do.
constexpr std::uint32_t kBinaryBytes = 0xF3FFC07FU;  // 0-6, 14-25, 28-31

// The inflater's output goes nowhere: the pass only looks for the places
// of the block headers. It keeps its own window.
constexpr std::uint32_t kScratch = 32768;

}  // namespace

int libdeflate_level(int level) {
    if (level >= 1 && level <= 8) return level;
    return level == 9 ? 12 : 6;
}

std::uint64_t libdeflate_block_bound(std::uint64_t n) {
    return libdeflate_deflate_compress_bound(nullptr, static_cast<std::size_t>(n)) + 5;
}

int libdeflate_text_bit(const unsigned char* data, std::size_t n) {
    bool text = false;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned c = data[i];
        if (c >= 32 || c == 9 || c == 10 || c == 13) {
            text = true;
        } else if ((kBinaryBytes >> c) & 1U) {
            return 0;
        }
    }
    return text ? 1 : 0;
}

int libdeflate_join(z_stream* inflater, unsigned char* data, std::size_t* length, std::size_t room) {
    const std::size_t n = *length;
    if (n == 0 || room < n + 5) return Z_BUF_ERROR;
    int err = inflateReset(inflater);
    if (err != Z_OK) return err;
    unsigned char scratch[kScratch];
    inflater->next_in = data;
    inflater->avail_in = static_cast<uInt>(n);
    // Bit positions: where the final block's header starts, where its
    // end-of-block code ends (0 until found).
    std::uint64_t header = 0;
    std::uint64_t end = 0;
    for (;;) {
        inflater->next_out = scratch;
        inflater->avail_out = kScratch;
        err = inflate(inflater, Z_BLOCK);
        if (err == Z_STREAM_END) break;
        if (err != Z_OK) return err == Z_MEM_ERROR ? Z_MEM_ERROR : Z_DATA_ERROR;
        if ((inflater->data_type & 128) == 0) continue;
        const std::uint64_t at = std::uint64_t{inflater->total_in} * 8 - static_cast<unsigned>(inflater->data_type & 7);
        if (inflater->data_type & 64) {
            end = at;
        } else {
            header = at;
        }
    }
    // libdeflate's output ends with the byte that holds the final code.
    if (end == 0 || inflater->total_in != n || (end + 7) / 8 != n) return Z_DATA_ERROR;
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
    libdeflate_free_compressor(compressor);
    if (inflater_ready) inflateEnd(&inflater);
}

int libdeflate_block_compress(libdeflate_block* b, int level, const unsigned char* data, std::size_t n, bool last,
                              unsigned char* out, std::size_t room, std::size_t* made) {
    *made = 0;
    if (room < libdeflate_block_bound(n)) return Z_BUF_ERROR;
    const int want = libdeflate_level(level);
    if (b->compressor == nullptr || b->level != want) {
        libdeflate_free_compressor(b->compressor);
        b->compressor = libdeflate_alloc_compressor(want);
        if (b->compressor == nullptr) return Z_MEM_ERROR;
        b->level = want;
    }
    std::size_t length = libdeflate_deflate_compress(b->compressor, data, n, out, room - 5);
    if (length == 0) return Z_BUF_ERROR;  // beyond the bound: not met
    if (!last) {
        if (!b->inflater_ready) {
            b->inflater = z_stream{};
            const int err = inflateInit2(&b->inflater, -MAX_WBITS);
            if (err != Z_OK) return err;
            b->inflater_ready = true;
        }
        const int err = libdeflate_join(&b->inflater, out, &length, room);
        if (err != Z_OK) return err;
    }
    *made = length;
    return Z_OK;
}
