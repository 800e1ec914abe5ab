#include "zip_check.h"

#include <zlib.h>

#include "test_support.h"

namespace {

constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

bool has(const bytes& b, std::uint64_t at, std::uint64_t n) { return at <= b.size() && n <= b.size() - at; }

void check_entry(const bytes& b, std::uint64_t base, std::uint64_t cd_start, const central_header& c,
                 checked_entry& e) {
    e.local_matches = false;
    e.data_ok = false;
    if (e.local_offset < base || !has(b, e.local_offset - base, 30)) {
        e.problem = "local header outside the file";
        return;
    }
    const std::uint64_t local = e.local_offset - base;
    const std::uint64_t header_length = 30 + le16(b, local + 26) + le16(b, local + 28);
    if (!has(b, local, header_length)) {
        e.problem = "local header runs past the file";
        return;
    }
    const local_header l = read_local(b, local);
    const bool matches = l.signature == kLocalSignature && l.version_needed == c.version_needed &&
                         l.bit_flag == c.bit_flag && l.method == c.method && l.time == c.time &&
                         l.date == c.date && l.crc == c.crc && l.compressed == c.compressed &&
                         l.uncompressed == c.uncompressed && l.name == c.name;
    if (!matches) e.problem = "local header differs from the central one";
    e.local_matches = matches;
    // The data are where the local header's own lengths put them; the sizes come from the directory.
    if (!has(b, l.data_at, e.compressed_size) || l.data_at + e.compressed_size > cd_start) {
        e.problem += e.problem.empty() ? "data run past the central directory" : "; data out of range";
        return;
    }
    const unsigned char* data = b.data() + l.data_at;
    if (e.method == 0) {
        if (e.compressed_size != e.uncompressed_size) {
            e.problem += "; stored sizes differ";
            return;
        }
        e.data.assign(data, data + e.compressed_size);
    } else if (e.method == 8) {
        if (!inflate_raw_into(data, e.compressed_size, e.data, e.uncompressed_size) ||
            e.data.size() != e.uncompressed_size) {
            e.problem += "; deflate stream does not decode to its size";
            e.data.clear();
            return;
        }
    } else {
        e.problem += "; unknown method";
        return;
    }
    if (crc_of(e.data) != e.crc) {
        e.problem += "; CRC mismatch";
        e.data.clear();
        return;
    }
    e.data_ok = true;
}

}  // namespace

bool checked_archive::all_ok() const {
    if (!structure_ok) return false;
    for (const checked_entry& e : entries) {
        if (!e.local_matches || !e.data_ok) return false;
    }
    return true;
}

checked_archive check_zip(const std::vector<unsigned char>& bytes, std::uint64_t base) {
    checked_archive a;
    if (bytes.size() < 22) {
        a.problem = "shorter than an end record";
        return a;
    }
    end_record end_rec;
    if (!find_end_record(bytes, end_rec)) {
        a.problem = "no end record that ends the file";
        return a;
    }
    const std::uint64_t end = end_rec.at;
    a.comment = end_rec.comment;
    const std::uint32_t count = end_rec.entries_on_disk;
    if (end_rec.disk != 0 || end_rec.directory_disk != 0 || end_rec.count != count) {
        a.problem = "disk numbers or entry counts wrong";
        return a;
    }
    if (end_rec.start < base || end_rec.start - base + static_cast<std::uint64_t>(end_rec.size) != end) {
        a.problem = "central directory does not end where the end record begins";
        return a;
    }
    const std::uint64_t cd_start = end_rec.start - base;
    std::uint64_t at = cd_start;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!has(bytes, at, 46) || at + 46 > end || le32(bytes, at) != kCentralSignature) {
            a.problem = "central header " + std::to_string(i) + " missing";
            return a;
        }
        const std::uint64_t length = 46 + le16(bytes, at + 28) + le16(bytes, at + 30) + le16(bytes, at + 32);
        if (at + length > end) {
            a.problem = "central header " + std::to_string(i) + " runs past the directory";
            return a;
        }
        const central_header c = read_central(bytes, at);
        checked_entry e;
        e.name = c.name;
        e.comment = c.comment;
        e.method = c.method;
        e.flag = c.bit_flag;
        e.dos_datetime = c.time | (c.date << 16);
        e.crc = c.crc;
        e.compressed_size = c.compressed;
        e.uncompressed_size = c.uncompressed;
        e.local_offset = c.offset;
        check_entry(bytes, base, cd_start, c, e);
        a.entries.push_back(std::move(e));
        at += length;
    }
    if (at != end) {
        a.problem = "bytes left over in the central directory";
        return a;
    }
    a.structure_ok = true;
    return a;
}
