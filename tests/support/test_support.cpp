/*
 * Gives tests scratch files, a parser for zip records, raw inflate, repeatable sample data and a
 * cross-check by external archive programs. The parser is layered: bounds-checked little-endian
 * reads feed the header readers, and read_directory finds the end record first, then walks the
 * central headers from the offset it names. Malformed input mostly surfaces as an exception, while
 * find_end_record and inflate_raw_into return false so that a caller can handle the refusal
 * itself. The sample data depends only on its arguments, so a failure can be repeated.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <zlib.h>

namespace fs = std::filesystem;

// Outside a running test there is no test info and the plain stem is used. The tick and the
// counter keep directories of repeated or parallel runs apart.
temp_dir::temp_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = "kestrup-test";
    if (info != nullptr) stem += std::string("-") + info->test_suite_name() + "-" + info->name();
    // Parameterized tests have slashes in their names.
    for (char& c : stem) {
        if (c == '/' || c == '\\') c = '_';
    }
    const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int i = 0;; ++i) {
        path_ = fs::temp_directory_path() / (stem + "-" + std::to_string(tick) + "-" + std::to_string(i));
        // create_directory returns false when the directory already exists, so the loop tries the
        // next number instead of sharing it; other errors throw.
        if (fs::create_directory(path_)) break;
    }
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
}

void put_file(const std::string& name, const std::string& content) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << content;
    // One test covers both failures, because writing to a stream that did not open sets its error
    // state too.
    if (!out) throw std::runtime_error("cannot write " + name);
}

bytes file_bytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string file_content(const std::string& name) {
    const bytes b = file_bytes(name);
    return {b.begin(), b.end()};
}

std::uint32_t le16(const bytes& b, std::size_t at) {
    return b.at(at) | (static_cast<std::uint32_t>(b.at(at + 1)) << 8);
}

// The bytes 50 4B 05 06 give 0x4B50 and 0x0605, together 0x06054B50.
std::uint32_t le32(const bytes& b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

std::string text_at(const bytes& b, std::size_t at, std::size_t n) {
    // Comparing n with the remaining size avoids an overflow in at + n, and testing at first keeps
    // that subtraction from wrapping.
    if (at > b.size() || n > b.size() - at) throw std::out_of_range("text past the end of the archive");
    return {b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

namespace {

// Here at is the offset of version_needed, not of the header. The run takes 26 bytes, so it ends
// at offset 30 of a local header and 32 of a central one.
void read_entry_fields(const bytes& b, std::size_t at, entry_fields& e) {
    e.version_needed = le16(b, at);
    e.bit_flag = le16(b, at + 2);
    e.method = le16(b, at + 4);
    e.time = le16(b, at + 6);
    e.date = le16(b, at + 8);
    e.crc = le32(b, at + 10);
    e.compressed = le32(b, at + 14);
    e.uncompressed = le32(b, at + 18);
    e.name_length = le16(b, at + 22);
    e.extra_length = le16(b, at + 24);
}

}  // namespace

local_header read_local(const bytes& b, std::size_t at) {
    local_header h{};
    h.signature = le32(b, at);
    read_entry_fields(b, at + 4, h);
    // The name and extra field follow the 30 fixed bytes, so their lengths must be read first. A
    // header at 0 with a 5-byte name and no extra field has its data at 35.
    h.name = text_at(b, at + 30, h.name_length);
    h.extra = text_at(b, at + 30 + h.name_length, h.extra_length);
    h.data_at = at + 30 + h.name_length + h.extra_length;
    return h;
}

central_header read_central(const bytes& b, std::size_t at) {
    central_header h{};
    h.signature = le32(b, at);
    h.made_by = le16(b, at + 4);
    read_entry_fields(b, at + 6, h);
    h.comment_length = le16(b, at + 32);
    h.disk = le16(b, at + 34);
    h.internal_attr = le16(b, at + 36);
    h.external_attr = le32(b, at + 38);
    h.offset = le32(b, at + 42);
    // Three variable parts follow the 46 fixed bytes in this order, each placed by the lengths of
    // those before it.
    h.name = text_at(b, at + 46, h.name_length);
    h.extra = text_at(b, at + 46 + h.name_length, h.extra_length);
    h.comment = text_at(b, at + 46 + h.name_length + h.extra_length, h.comment_length);
    return h;
}

bool find_end_record(const bytes& b, end_record& out) {
    // Without this check the subtractions below would wrap for short input.
    if (b.size() < 22) return false;
    // The writer puts the end record last, its comment filling the rest exactly.
    for (std::size_t back = 0; back <= 0xFFFF && back <= b.size() - 22; ++back) {
        const std::size_t at = b.size() - 22 - back;
        // The comment length must equal the bytes left after the record. In 100 bytes with a
        // 3-byte comment the match is at 75, with back 3; a signature whose length field disagrees
        // is passed over.
        if (le32(b, at) != 0x06054b50u || le16(b, at + 20) != back) continue;
        out.at = at;
        out.disk = le16(b, at + 4);
        out.directory_disk = le16(b, at + 6);
        out.entries_on_disk = le16(b, at + 8);
        out.count = le16(b, at + 10);
        out.size = le32(b, at + 12);
        out.start = le32(b, at + 16);
        out.comment = text_at(b, at + 22, back);
        return true;
    }
    return false;
}

directory read_directory(const bytes& b) {
    if (b.size() < 22) throw std::runtime_error("archive shorter than an end record");
    end_record end;
    if (!find_end_record(b, end)) throw std::runtime_error("no end of central directory record");
    directory d;
    d.end_at = end.at;
    d.entries_on_disk = end.entries_on_disk;
    d.count = end.count;
    d.size = end.size;
    d.start = end.start;
    d.comment = end.comment;
    // The recorded start is used directly as an index, so b must begin where the archive's offsets
    // count from.
    std::size_t at = d.start;
    for (std::uint32_t i = 0; i < d.count; ++i) {
        d.entries.push_back(read_central(b, at));
        const central_header& h = d.entries.back();
        // A header with a 5-byte name and nothing else advances by 51. The reference h is used up
        // before the next push_back can move the entries.
        at += 46 + h.name_length + h.extra_length + h.comment_length;
    }
    // A wrong start, count or length field shows up here, unless a read past the end has thrown
    // already. The size field is passed on unchecked.
    if (at != end.at) throw std::runtime_error("central directory does not end at the end record");
    return d;
}

bool inflate_raw_into(const unsigned char* data, std::size_t n, bytes& out, std::size_t limit) {
    z_stream s{};
    // Negative window bits select raw deflate, with no zlib header or checksum, as zip entries
    // store it.
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return false;
    out.clear();
    unsigned char chunk[8192];
    s.next_in = const_cast<unsigned char*>(data);  // inflate only reads it; zlib declares it non-const
    s.avail_in = static_cast<uInt>(n);
    int err = Z_OK;
    // The limit is tested between chunks, so out can overshoot it by up to one chunk: with limit
    // 10000, a 12000-byte result is fully written and then refused.
    while (err == Z_OK && out.size() <= limit) {
        s.next_out = chunk;
        s.avail_out = sizeof chunk;
        err = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - s.avail_out));
        if (err == Z_BUF_ERROR && s.avail_in == 0) break;
    }
    // Leftover input means bytes after the stream's end, which counts as failure just like a
    // truncated stream.
    const bool complete = err == Z_STREAM_END && s.avail_in == 0 && out.size() <= limit;
    inflateEnd(&s);
    return complete;
}

bytes noise(std::size_t n, std::uint32_t seed) {
    bytes out(n);
    std::uint32_t x = seed;
    for (auto& b : out) {
        // Arithmetic wraps at 32 bits. The top byte is taken because the low bits of such a
        // generator repeat after short periods; seed 0 gives 0x3C first.
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

bytes text_data(std::size_t n) {
    std::string t;
    // The numbers run 0, 919, 838 and so on, and since 7919 and 1000 share no factor they repeat
    // only after 1000 lines. The last line is cut to fit n.
    for (std::uint64_t i = 0; t.size() < n; ++i)
        t += "line " + std::to_string(i * 7919 % 1000) + " of a text that repeats\n";
    return bytes(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
}

bytes binary_data(std::size_t n) {
    bytes b(n);
    const bytes r = noise(n / 8 + 1, 5);
    // Each 64-byte block opens with 8 copies of one noise byte, then 56 bytes of a ramp in steps
    // of 13: index 64 takes r[8], index 20 gives 260 & 0xFF = 4. The extra noise byte covers an n
    // not divisible by 8.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i % 64 < 8 ? r[i / 8] : i * 13) & 0xFF);
    return b;
}

bytes inflate_raw(const unsigned char* data, std::size_t n) {
    bytes out;
    if (!inflate_raw_into(data, n, out)) throw std::runtime_error("not one complete raw deflate stream");
    return out;
}

std::uint32_t crc_of(const bytes& b) {
    // For an empty vector the pointer may be null; zlib then returns 0, which is also the CRC of
    // no bytes.
    return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

std::uint32_t crc_of(const std::string& s) { return crc_of(bytes(s.begin(), s.end())); }

#ifndef _WIN32
namespace {

// The command's exit status and what it printed, standard error included.
std::pair<int, std::string> run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, "cannot start " + command};
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) != 0) out.append(chunk, n);
    // The output is read to its end before pclose waits for the command. The status is the raw
    // wait status, so an exit code of 1 normally shows as 256.
    return {::pclose(p), out};
}

}  // namespace

std::string outside_reader_failures(const std::string& path,
                                    const std::vector<std::pair<std::string, std::string>>& entries) {
    // The quotes protect spaces in the path, which must not itself contain a single quote.
    const std::string q = "'" + path + "'";
    std::string failures;
    const auto judge = [&](const char* reader, const std::string& command, const std::string* expected) {
        const auto [status, out] = run_command(command);
        // Standard error is part of the output, so where an expected text is given even a warning
        // counts as a refusal. So does a missing program, through the shell's nonzero status.
        if (status != 0 || (expected != nullptr && out != *expected)) {
            failures += std::string(reader) + " refused it (status " + std::to_string(status) +
                        "): " + out.substr(0, 2000) + "\n";
        }
    };
    judge("unzip -t", "unzip -tqq " + q, nullptr);
    std::string listing;
    std::string all_data;
    for (const auto& [name, data] : entries) {
        // This must match the Python print below character for character: a.txt holding abc gives
        // "a.txt 3 891568578".
        listing += name + " " + std::to_string(data.size()) + " " + std::to_string(crc_of(data)) + "\n";
        all_data += data;
    }
    judge("Python's zipfile",
          "python3 -c 'import sys, zipfile, zlib\n"
          "z = zipfile.ZipFile(sys.argv[1])\n"
          "bad = z.testzip()\n"
          "assert bad is None, bad\n"
          "for i in z.infolist():\n"
          "    d = z.read(i)\n"
          "    print(i.filename, len(d), zlib.crc32(d))' " +
              q,
          &listing);
    // The contents come out joined without names, so this checks order and data; the boundaries
    // between entries are checked by the listing above.
    judge("bsdtar -xO", "bsdtar -xOf " + q, &all_data);
    judge("7zz t", "7zz t -bd " + q, nullptr);
    return failures;
}
#endif
