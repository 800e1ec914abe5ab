// What the test programs need alike: a scratch directory, whole-file reads
// and writes, one reader of the archive records the writer lays down, and
// raw inflate. Portable: the Windows unit binary uses it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fake_table.h"
#include "zip/zip.h"

using bytes = std::vector<unsigned char>;

// ------------------------------------------------------------ files

// A fresh directory named after the running test, removed with everything
// in it when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Both throw when the file cannot be written or opened: a test's own setup
// failing must not pass for the behaviour under test.
void put_file(const std::string& name, const std::string& content);
bytes file_bytes(const std::string& name);
std::string file_content(const std::string& name);

// ------------------------------------------------------ archive records

// Little-endian fields; reading past the end throws.
std::uint32_t le16(const bytes& b, std::size_t at);
std::uint32_t le32(const bytes& b, std::size_t at);
std::string text_at(const bytes& b, std::size_t at, std::size_t n);

// The run of fields both headers of an entry carry in the same order: from
// offset 4 of the local header, from offset 6 of the central one.
struct entry_fields {
    std::uint32_t version_needed, bit_flag, method, time, date, crc, compressed, uncompressed;
    std::uint32_t name_length, extra_length;
};

struct local_header : entry_fields {
    std::uint32_t signature;
    std::string name, extra;
    std::size_t data_at;  // first byte of the entry's data
};

struct central_header : entry_fields {
    std::uint32_t signature, made_by, comment_length, disk, internal_attr, external_attr, offset;
    std::string name, extra, comment;
};

struct directory {
    std::vector<central_header> entries;
    std::size_t end_at = 0;  // where the end record begins
    std::uint32_t entries_on_disk = 0;
    std::uint32_t count = 0;
    std::uint32_t size = 0;   // bytes of central headers
    std::uint32_t start = 0;  // offset of the first central header
    std::string comment;
};

struct end_record {
    std::size_t at = 0;  // where the record begins
    std::uint32_t disk = 0, directory_disk = 0, entries_on_disk = 0, count = 0;
    std::uint32_t size = 0, start = 0;  // bytes of central headers, offset of the first
    std::string comment;
};

// The fields as they stand; signatures are reported, not judged.
local_header read_local(const bytes& b, std::size_t at);
central_header read_central(const bytes& b, std::size_t at);
// The end record whose comment ends the bytes exactly (the last such one);
// false when there is none.
bool find_end_record(const bytes& b, end_record& out);
// The end record whose comment ends the bytes exactly, and every central
// header it counts from its start. Throws when there is no such record or
// the headers do not end where it begins.
directory read_directory(const bytes& b);

// Inflates the raw deflate stream in the `n` bytes at `data` into `out`.
// True when it is one complete stream that ends with the input and gives at
// most `limit` bytes; false as soon as it is not (what came out stays in
// `out`).
bool inflate_raw_into(const unsigned char* data, std::size_t n, bytes& out, std::size_t limit = SIZE_MAX);
// One complete raw deflate stream and nothing after it, or it throws.
bytes inflate_raw(const unsigned char* data, std::size_t n);
std::uint32_t crc_of(const bytes& b);
// n bytes that deflate cannot shrink, the same for the same seed.
bytes noise(std::size_t n, std::uint32_t seed);
// n bytes of text lines that repeat with variations: text, and it deflates.
bytes text_data(std::size_t n);
// n bytes of binary with structure: it deflates, and it is not text.
bytes binary_data(std::size_t n);
std::uint32_t crc_of(const std::string& s);

#ifndef _WIN32
// ------------------------------------------------------ outside readers

// What the outside readers say of the archive file at `path`, which must
// hold `entries` (name, data), in that order: unzip -t, Python's zipfile
// (each entry read back and compared), bsdtar (the data of all entries, in
// order) and 7zz t. Empty when every reader accepts it; otherwise a line
// for each reader that refused, with what it printed.
std::string outside_reader_failures(const std::string& path,
                                    const std::vector<std::pair<std::string, std::string>>& entries);
#endif

// --------------------------------------------------- an archive in memory

// An archive open on a fresh recording in-memory table, 32-bit
// (fake_archive) or 64-bit (fake_archive64), whose stream starts at
// `start`; closed, if it is still open, when it goes.
template <typename Table>
struct basic_fake_archive {
    fake_file f;
    Table t{};
    zip_archive* zf = nullptr;

    explicit basic_fake_archive(std::uint64_t start = 0) {
        f.start = start;
        if constexpr (std::is_same_v<Table, filefunc64_table>) {
            fill_fake_filefunc64(&t, &f);
            zf = zipOpen2_64("a.zip", 0, nullptr, &t);
        } else {
            fill_fake_filefunc(&t, &f);
            zf = zipOpen2("a.zip", 0, nullptr, &t);
        }
    }
    ~basic_fake_archive() {
        if (zf != nullptr) (void)zipClose(zf, nullptr);
    }
    basic_fake_archive(const basic_fake_archive&) = delete;
    basic_fake_archive& operator=(const basic_fake_archive&) = delete;

    int close(const char* comment = nullptr) {
        const int result = zipClose(zf, comment);
        zf = nullptr;
        return result;
    }
    // Index in f.bytes of an absolute stream position.
    std::size_t at(std::uint64_t position) const { return static_cast<std::size_t>(position - f.start); }
};
using fake_archive = basic_fake_archive<filefunc_table>;
using fake_archive64 = basic_fake_archive<filefunc64_table>;
