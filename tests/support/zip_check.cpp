/*
 * Judges a ZIP archive held in memory, working from its end. check_zip finds the end record, lets
 * ZIP64 end records replace its count, size and offset, and requires the directory to end exactly
 * where those records begin. It then steps through the central headers, resolves their ZIP64
 * fields and hands each entry to check_entry, which compares the local header and decodes the
 * data. A structural fault stops the walk and keeps the entries judged so far, while a fault in
 * one entry is noted in that entry alone. Offsets stored in the archive are file positions, so
 * `base` is subtracted before they index the bytes.
 */
#include "zip_check.h"

#include <zlib.h>

#include "test_support.h"

namespace {

constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint64_t kMarker32 = 0xFFFFFFFFu;

// Testing `at` first keeps the subtraction from wrapping, and no sum is formed that could
// overflow. With 100 bytes, at 90 and n 20, the test is 20 <= 10 and fails.
bool has(const bytes& b, std::uint64_t at, std::uint64_t n) { return at <= b.size() && n <= b.size() - at; }

std::uint64_t le64(const bytes& b, std::size_t at) {
    // The upper half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    return le32(b, at) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

std::uint64_t le64(const std::string& s, std::size_t at) {
    std::uint64_t v = 0;
    // Goes from the last byte to the first, so the byte at `at` ends up lowest. The cast stops a
    // signed char from spreading its sign bits over the result.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

// The body of the 0x0001 block of an extra field; false when it has none.
// A run of bytes that does not form whole blocks ends the search.
bool zip64_block(const std::string& extra, std::string& body) {
    std::size_t at = 0;
    while (extra.size() - at >= 4) {
        const auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(extra[at + i]); };
        const std::uint32_t tag = u8(0) | (u8(1) << 8);
        const std::uint32_t length = u8(2) | (u8(3) << 8);
        // This check also keeps `at` within extra.size(), on which the unsigned subtraction in the
        // loop condition relies. A block claiming 16 bytes with 10 left is refused here.
        if (length > extra.size() - at - 4) return false;
        if (tag == 0x0001) {
            body = extra.substr(at + 4, length);
            return true;
        }
        at += 4 + length;
    }
    return false;
}

// A classic field and its real value: the value itself, or the marker
// exactly when the value does not fit.
bool classic_field_ok(std::uint64_t field, std::uint64_t value, std::uint64_t marker) {
    // A value equal to the marker counts as not fitting. For a count with marker 0xFFFF, 3 must be
    // stored as 3, while 65535 and 70000 must both be stored as 0xFFFF.
    return value >= marker ? field == marker : field == value;
}

void check_entry(const bytes& b, std::uint64_t base, std::uint64_t cd_start, const central_header& c,
                 checked_entry& e) {
    // Both verdicts start false, so every early return below leaves the entry failed. The sizes
    // and offset in `e` must already have their ZIP64 values.
    e.local_matches = false;
    e.data_ok = false;
    // The fixed 30 bytes must be present before the name and extra lengths at 26 and 28 can be
    // read.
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
    // A local ZIP64 extra holds both sizes, and both 4-byte fields say so.
    std::uint64_t local_compressed = l.compressed;
    std::uint64_t local_uncompressed = l.uncompressed;
    std::string body;
    bool local_ok = true;
    if (zip64_block(l.extra, body)) {
        e.local_zip64 = true;
        // A local extra holds the uncompressed size first, then the compressed one, 8 bytes each.
        // Unlike a central extra, it may not hold just one of them.
        if (body.size() == 16 && l.compressed == kMarker32 && l.uncompressed == kMarker32) {
            local_uncompressed = le64(body, 0);
            local_compressed = le64(body, 8);
        } else {
            local_ok = false;
        }
    }
    // A central header may need 4.5 for its offset alone; both need it for a local ZIP64 extra.
    const bool versions_ok =
        e.local_zip64 ? l.version_needed == 45 && c.version_needed == 45
                      : l.version_needed == c.version_needed || (l.version_needed == 20 && c.version_needed == 45);
    // Sizes are compared with `e`, not `c`, because `c` still has the raw 4-byte fields, which may
    // be markers.
    const bool matches = local_ok && l.signature == kLocalSignature && versions_ok && l.bit_flag == c.bit_flag &&
                         l.method == c.method && l.time == c.time && l.date == c.date && l.crc == c.crc &&
                         local_compressed == e.compressed_size && local_uncompressed == e.uncompressed_size &&
                         l.name == c.name;
    // No return here: the data are still decoded, so local_matches and data_ok are independent
    // verdicts.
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
        // Success of the decoder is not enough, as the output must also have exactly the size the
        // directory gives.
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
    // The CRC is taken over the decoded bytes. On a mismatch they are dropped, so `data` is filled
    // only for an entry whose data_ok becomes true.
    if (crc_of(e.data) != e.crc) {
        e.problem += "; CRC mismatch";
        e.data.clear();
        return;
    }
    e.data_ok = true;
}

}  // namespace

// An archive with no entries passes if its structure does.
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
    // An index into `bytes`, unlike the offsets read from the records, which count from the start
    // of the file.
    const std::uint64_t end = end_rec.at;
    a.comment = end_rec.comment;
    if (end_rec.disk != 0 || end_rec.directory_disk != 0 || end_rec.count != end_rec.entries_on_disk) {
        a.problem = "disk numbers or entry counts wrong";
        return a;
    }
    std::uint64_t count = end_rec.count;
    std::uint64_t cd_size = end_rec.size;
    std::uint64_t cd_offset = end_rec.start;
    std::uint64_t records_at = end;  // where the directory must end: the first end record
    // The locator is 20 bytes and sits directly before the end record. Without its signature
    // there, the classic values stand.
    if (end >= 20 && le32(bytes, end - 20) == kZip64LocatorSignature) {
        a.zip64_end = true;
        const std::uint64_t record = le64(bytes, end - 20 + 8);
        // The 56-byte ZIP64 end record must touch the locator. With base 0 and the end record at
        // 1000, the locator is at 980 and the record must be at 924.
        if (le32(bytes, end - 20 + 4) != 0 || le32(bytes, end - 20 + 16) != 1 || record < base ||
            record - base + 56 != end - 20) {
            a.problem = "ZIP64 end locator wrong";
            return a;
        }
        records_at = record - base;
        // The record's size field leaves out the signature and itself, 12 bytes together, hence 44
        // for a 56-byte record.
        if (le32(bytes, records_at) != kZip64EndSignature || le64(bytes, records_at + 4) != 44 ||
            le16(bytes, records_at + 12) != 0 || le16(bytes, records_at + 14) != 45 ||
            le32(bytes, records_at + 16) != 0 || le32(bytes, records_at + 20) != 0 ||
            le64(bytes, records_at + 24) != le64(bytes, records_at + 32)) {
            a.problem = "ZIP64 end record wrong";
            return a;
        }
        count = le64(bytes, records_at + 32);
        cd_size = le64(bytes, records_at + 40);
        cd_offset = le64(bytes, records_at + 48);
        if (!classic_field_ok(end_rec.count, count, 0xFFFF)) {
            a.problem = "end record count disagrees with the ZIP64 end record";
            return a;
        }
        if (!classic_field_ok(end_rec.size, cd_size, kMarker32) ||
            !classic_field_ok(end_rec.start, cd_offset, kMarker32)) {
            a.problem = "end record disagrees with the ZIP64 end record";
            return a;
        }
        // At least one of the three values must need the wider record.
        if (count < 0xFFFF && cd_size < kMarker32 && cd_offset < kMarker32) {
            a.problem = "ZIP64 end records where nothing overflows";
            return a;
        }
    }
    if (!a.zip64_end && (end_rec.size == kMarker32 || end_rec.start == kMarker32)) {
        a.problem = "end record holds a 0xFFFFFFFF marker without ZIP64 end records";
        return a;
    }
    // Example: with base 100, an offset of 400 and a size of 50, the directory covers indexes 300
    // to 350, so records_at must be 350.
    if (cd_offset < base || cd_offset - base + cd_size != records_at) {
        a.problem = "central directory does not end where the end records begin";
        return a;
    }
    const std::uint64_t cd_start = cd_offset - base;
    std::uint64_t at = cd_start;
    // Whether the last uncompressed / compressed size a ZIP64 extra held was
    // 0xFFFFFFFF: the next ZIP64 extra must then hold that size too (unzip
    // 6.0 reads it there whatever the 4-byte field says), and may hold it
    // although it fits.
    bool uncompressed_was_max = false;
    bool compressed_was_max = false;
    // A false, huge count cannot run on, since each round needs a whole header before records_at
    // and moves at least 46 bytes.
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!has(bytes, at, 46) || at + 46 > records_at || le32(bytes, at) != kCentralSignature) {
            a.problem = "central header " + std::to_string(i) + " missing";
            return a;
        }
        const std::uint64_t length = 46 + le16(bytes, at + 28) + le16(bytes, at + 30) + le16(bytes, at + 32);
        if (at + length > records_at) {
            a.problem = "central header " + std::to_string(i) + " runs past the directory";
            return a;
        }
        const central_header c = read_central(bytes, at);
        checked_entry e;
        e.name = c.name;
        e.comment = c.comment;
        e.method = c.method;
        e.flag = c.bit_flag;
        // The date takes the high 16 bits and the time the low ones.
        e.dos_datetime = c.time | (c.date << 16);
        e.crc = c.crc;
        e.compressed_size = c.compressed;
        e.uncompressed_size = c.uncompressed;
        e.local_offset = c.offset;
        e.version_needed = c.version_needed;
        // The ZIP64 extra holds exactly the fields that read 0xFFFFFFFF, in order.
        std::string body;
        // Counted before any field is replaced, because the extra must be exactly 8 bytes per
        // marker: markers in both sizes but not the offset mean 16 bytes.
        std::size_t markers = 0;
        for (const std::uint64_t field : {e.uncompressed_size, e.compressed_size, e.local_offset}) {
            markers += field == kMarker32 ? 1 : 0;
        }
        if (zip64_block(c.extra, body)) {
            e.central_zip64 = true;
            if (body.size() != 8 * markers || e.version_needed != 45) {
                a.problem = "central header " + std::to_string(i) + ": ZIP64 extra does not match its markers";
                return a;
            }
            if ((uncompressed_was_max && e.uncompressed_size != kMarker32) ||
                (compressed_was_max && e.compressed_size != kMarker32)) {
                a.problem = "central header " + std::to_string(i) +
                            ": ZIP64 extra without the size that was 0xFFFFFFFF before it";
                return a;
            }
            std::size_t used = 0;
            // Parallel to the field list below. The offset has no flag, as the carry-over rule
            // concerns sizes only.
            bool* was_max[] = {&uncompressed_was_max, &compressed_was_max, nullptr};
            int k = 0;
            for (std::uint64_t* field : {&e.uncompressed_size, &e.compressed_size, &e.local_offset}) {
                bool* following = was_max[k++];
                // A skipped size has a false flag already, since the check above returns when a
                // set flag meets a size without a marker.
                if (*field != kMarker32) continue;
                *field = le64(body, used);
                used += 8;
                // Reads the flag left by the earlier extra, so it must run before the update
                // below. After a size of exactly 0xFFFFFFFF, the next extra may hold 10 for that
                // size. This clears the flag, and a 10 in the extra after that is refused.
                if (*field < kMarker32 && (following == nullptr || !*following)) {
                    a.problem = "central header " + std::to_string(i) + ": ZIP64 extra for a field that fits";
                    return a;
                }
                if (following != nullptr) *following = *field == kMarker32;
            }
        } else if (markers != 0) {
            // 0xFFFFFFFF without an extra would send readers looking for one.
            a.problem = "central header " + std::to_string(i) + ": a 0xFFFFFFFF field without a ZIP64 extra";
            return a;
        }
        // Runs only after the ZIP64 values are in place. Its verdict is stored, not acted on, so
        // the walk goes on past a bad entry.
        check_entry(bytes, base, cd_start, c, e);
        a.entries.push_back(std::move(e));
        at += length;
    }
    // Headers cannot pass records_at, so a difference means the directory holds more than `count`
    // headers account for.
    if (at != records_at) {
        a.problem = "bytes left over in the central directory";
        return a;
    }
    // Reached only after the whole directory has been walked. It says nothing about the entries'
    // own verdicts, which all_ok adds.
    a.structure_ok = true;
    return a;
}
