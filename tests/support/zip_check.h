// A judge of the archives the writer makes, for tests that must tell what
// an archive left behind by a failure still holds. On the record reader of
// test_support.h it walks the end record and the central directory, then
// checks each entry's local header and data on their own, so that one
// damaged entry does not hide the state of the others. Never throws.
//
// ZIP64 is read where the archive has it: the ZIP64 end record and locator
// before the end record, the 0x0001 extra of central and local headers. The
// judge also holds the writer to using them only where a classic field
// overflows: a classic field must hold the real value or, when that does not
// fit (0xFFFFFFFF or more, a count of 65535 or more), the marker; but a
// central ZIP64 extra after one whose size was exactly 0xFFFFFFFF must hold
// that size too (Info-ZIP's unzip 6.0 reads it there), fits it or not.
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
    std::uint32_t crc = 0;                // as the central directory says
    std::uint64_t compressed_size = 0;    // as the central directory says, ZIP64 extra read
    std::uint64_t uncompressed_size = 0;  // as the central directory says, ZIP64 extra read
    std::uint64_t local_offset = 0;
    std::uint32_t version_needed = 0;  // of the central header
    bool central_zip64 = false;        // the central header carries a ZIP64 extra
    bool local_zip64 = false;          // the local header carries a ZIP64 extra
    bool local_matches = false;        // the local header agrees with the central one
    bool data_ok = false;              // data decode to uncompressed_size bytes with that CRC
    std::string problem;               // why local_matches or data_ok is false
    std::vector<unsigned char> data;   // the decoded data when data_ok
};

struct checked_archive {
    bool structure_ok = false;  // end record and central directory readable
    std::string problem;
    std::string comment;
    bool zip64_end = false;  // the ZIP64 end record and locator are there
    std::vector<checked_entry> entries;

    // Every entry good and the structure sound.
    bool all_ok() const;
};

// `bytes` are the file's contents from position `base` on (an archive
// written by a table whose stream starts at `base`).
checked_archive check_zip(const std::vector<unsigned char>& bytes, std::uint64_t base = 0);
