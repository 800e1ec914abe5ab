// A judge of the archives the writer makes, for tests that must tell what
// an archive left behind by a failure still holds. On the record reader of
// test_support.h it walks the end record and the central directory, then
// checks each entry's local header and data on their own, so that one
// damaged entry does not hide the state of the others. Never throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct checked_entry {
    std::string name;
    std::string comment;
    std::uint32_t method = 0;
    std::uint32_t flag = 0;
    std::uint32_t dos_datetime = 0;
    std::uint32_t crc = 0;               // as the central directory says
    std::uint32_t compressed_size = 0;   // as the central directory says
    std::uint32_t uncompressed_size = 0; // as the central directory says
    std::uint32_t local_offset = 0;
    bool local_matches = false;  // the local header agrees with the central one
    bool data_ok = false;        // data decode to uncompressed_size bytes with that CRC
    std::string problem;         // why local_matches or data_ok is false
    std::vector<unsigned char> data;  // the decoded data when data_ok
};

struct checked_archive {
    bool structure_ok = false;  // end record and central directory readable
    std::string problem;
    std::string comment;
    std::vector<checked_entry> entries;

    // Every entry good and the structure sound.
    bool all_ok() const;
};

// `bytes` are the file's contents from position `base` on (an archive
// written by a table whose stream starts at `base`).
checked_archive check_zip(const std::vector<unsigned char>& bytes, std::uint64_t base = 0);
