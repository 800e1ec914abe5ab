/*
 * Checks an archive held in memory by comparing its records with one another. The end record is
 * searched for from the back and gives the place of the central directory; each central header
 * then leads to a local header and its data, which are decoded and checked against size and CRC. A
 * structural error stops the walk and leaves its reason in the archive's problem, while an error
 * in one entry stays with that entry and the walk goes on. Stored offsets count from base, which
 * is subtracted before the bytes are indexed.
 */
#include "zip_check.h"

#include <zlib.h>

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

// Little-endian access to the bytes, held by reference, so the vector must outlive the reader.
// Only has() checks the range; the other methods rely on the caller having done so.
struct reader {
    const std::vector<unsigned char>& b;
    // Subtracting instead of adding at and n keeps huge values from wrapping round. With 100
    // bytes, 20 at 90 fail because only 10 remain, while 0 at 100 pass.
    bool has(std::uint64_t at, std::uint64_t n) const { return at <= b.size() && n <= b.size() - at; }
    std::uint32_t u16(std::uint64_t at) const { return b[at] | (b[at + 1] << 8); }
    // The top byte is made unsigned before the shift, since a byte of 0x80 or more would not fit a
    // signed int when shifted by 24.
    std::uint32_t u32(std::uint64_t at) const {
        return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
    }
    std::string text(std::uint64_t at, std::uint64_t n) const {
        return {b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n)};
    }
};

// Decodes a raw deflate stream, without zlib header or trailer, in a single call. It succeeds only
// if the stream ends, uses up its input and yields exactly the expected size.
bool inflate_raw(const unsigned char* in, std::uint32_t in_size, std::uint32_t expected,
                 std::vector<unsigned char>& out) {
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
    out.assign(static_cast<std::size_t>(expected) + 1, 0);  // one spare byte shows an overlong stream
    zs.next_in = const_cast<unsigned char*>(in);
    zs.avail_in = in_size;
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int err = inflate(&zs, Z_FINISH);
    const bool ok = err == Z_STREAM_END && zs.avail_in == 0 && zs.total_out == expected;
    inflateEnd(&zs);
    out.resize(expected);
    return ok;
}

// Expects e to hold the fields of the central header at `at`. The two flags are set separately: a
// local header that differs does not keep the data from being checked.
void check_entry(const reader& r, std::uint64_t base, std::uint64_t cd_start, const reader& cd,
                 std::uint64_t at, checked_entry& e) {
    e.local_matches = false;
    e.data_ok = false;
    // The lower bound must be tested first, or the subtraction would wrap. The 30 bytes are the
    // fixed part of a local header, which the reads below need.
    if (e.local_offset < base || !r.has(e.local_offset - base, 30)) {
        e.problem = "local header outside the file";
        return;
    }
    const std::uint64_t local = e.local_offset - base;
    const std::uint32_t name_length = r.u16(local + 26);
    const std::uint32_t extra_length = r.u16(local + 28);
    const std::uint64_t data_at = local + 30 + name_length + extra_length;
    // The order matters at the end: the name's length and range are tested before text() reads it.
    // Sizes and CRC must stand in the local header itself, so zeros there with the real values
    // after the data count as a mismatch.
    bool matches = r.u32(local) == kLocalSignature && r.u16(local + 4) == cd.u16(at + 6) &&
                   r.u16(local + 6) == e.flag && r.u16(local + 8) == e.method &&
                   r.u32(local + 10) == e.dos_datetime && r.u32(local + 14) == e.crc &&
                   r.u32(local + 18) == e.compressed_size && r.u32(local + 22) == e.uncompressed_size &&
                   name_length == e.name.size() && r.has(local + 30, name_length) &&
                   r.text(local + 30, name_length) == e.name;
    if (!matches) e.problem = "local header differs from the central one";
    e.local_matches = matches;
    // The data are where the local header's own lengths put them; the sizes come from the directory.
    if (!r.has(data_at, e.compressed_size) || data_at + e.compressed_size > cd_start) {
        e.problem += e.problem.empty() ? "data run past the central directory" : "; data out of range";
        return;
    }
    const unsigned char* data = r.b.data() + data_at;
    if (e.method == 0) {
        if (e.compressed_size != e.uncompressed_size) {
            e.problem += "; stored sizes differ";
            return;
        }
        e.data.assign(data, data + e.compressed_size);
    } else if (e.method == 8) {
        if (!inflate_raw(data, e.compressed_size, e.uncompressed_size, e.data)) {
            e.problem += "; deflate stream does not decode to its size";
            e.data.clear();
            return;
        }
    } else {
        e.problem += "; unknown method";
        return;
    }
    // For an entry without data this gives 0, so the directory must state a CRC of 0 for it.
    const auto crc = static_cast<std::uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
    if (crc != e.crc) {
        e.problem += "; CRC mismatch";
        e.data.clear();
        return;
    }
    e.data_ok = true;
}

}  // namespace

// An archive without entries passes as long as its structure is sound.
bool checked_archive::all_ok() const {
    if (!structure_ok) return false;
    for (const checked_entry& e : entries) {
        if (!e.local_matches || !e.data_ok) return false;
    }
    return true;
}

checked_archive check_zip(const std::vector<unsigned char>& bytes, std::uint64_t base) {
    checked_archive a;
    const reader r{bytes};
    if (bytes.size() < 22) {
        a.problem = "shorter than an end record";
        return a;
    }
    // The writer puts the end record last, its comment filling the rest exactly.
    std::uint64_t end = bytes.size() - 22;
    bool found = false;
    // `back` is the comment length being tried, at most 0xFFFF as its field has 16 bits. In a file
    // of 132 bytes with a 10-byte comment the record is found at 100, with back at 10. A signature
    // inside a comment is passed over unless the length after it also reaches the end exactly.
    for (std::uint64_t back = 0; back <= 0xFFFF && back <= bytes.size() - 22; ++back) {
        const std::uint64_t at = bytes.size() - 22 - back;
        if (r.u32(at) == kEndSignature && r.u16(at + 20) == back) {
            end = at;
            found = true;
            break;
        }
    }
    if (!found) {
        a.problem = "no end record that ends the file";
        return a;
    }
    a.comment = r.text(end + 22, r.u16(end + 20));
    const std::uint32_t count = r.u16(end + 8);
    const std::uint32_t cd_size = r.u32(end + 12);
    const std::uint32_t cd_offset = r.u32(end + 16);
    if (r.u16(end + 4) != 0 || r.u16(end + 6) != 0 || r.u16(end + 10) != count) {
        a.problem = "disk numbers or entry counts wrong";
        return a;
    }
    // With base 0, an offset of 300 and a size of 100 require the end record at 400; any gap or
    // overlap is refused.
    if (cd_offset < base || cd_offset - base + static_cast<std::uint64_t>(cd_size) != end) {
        a.problem = "central directory does not end where the end record begins";
        return a;
    }
    const std::uint64_t cd_start = cd_offset - base;
    std::uint64_t at = cd_start;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!r.has(at, 46) || at + 46 > end || r.u32(at) != kCentralSignature) {
            a.problem = "central header " + std::to_string(i) + " missing";
            return a;
        }
        checked_entry e;
        e.flag = r.u16(at + 8);
        e.method = r.u16(at + 10);
        e.dos_datetime = r.u32(at + 12);
        e.crc = r.u32(at + 16);
        e.compressed_size = r.u32(at + 20);
        e.uncompressed_size = r.u32(at + 24);
        const std::uint32_t n = r.u16(at + 28);
        const std::uint32_t x = r.u16(at + 30);
        const std::uint32_t k = r.u16(at + 32);
        e.local_offset = r.u32(at + 42);
        // The three lengths come from the header just read, so they are checked against the
        // directory's end before the name and comment are copied out.
        if (at + 46 + n + x + k > end) {
            a.problem = "central header " + std::to_string(i) + " runs past the directory";
            return a;
        }
        e.name = r.text(at + 46, n);
        e.comment = r.text(at + 46 + n + x, k);
        // The result is not tested here: an entry that fails is still added, with its flags and
        // problem, so that a caller can see which one it was.
        check_entry(r, base, cd_start, r, at, e);
        a.entries.push_back(std::move(e));
        at += 46 + n + x + k;
    }
    // The counted headers must fill the directory exactly; a count that is too low shows up here,
    // one that is too high as a missing header above.
    if (at != end) {
        a.problem = "bytes left over in the central directory";
        return a;
    }
    a.structure_ok = true;
    return a;
}
