// The plan of an entry, decided before its first byte is written: whether
// it reserves the ZIP64 extra (and the 4 GiB rule of an entry without it),
// and its DOS date. The method and the block layout come from the level
// and the settings (tool/split_deflate.h: split_applies, split_worst_case).
//
// Plain functions of their arguments, for any thread; nothing is kept.
#pragma once

#include <cstdint>

#include "platform/winapi.h"
#include "tool/compressor.h"

// The most bytes either size field of a classic entry holds: an entry
// opened without ZIP64 is refused data past it, as the archive writer
// refuses it.
inline constexpr std::uint64_t kClassicLimit = 0xFFFFFFFFu;

// 1 when a file of `size` bytes (from its attributes, before its entry is
// opened), stored at `level` (0 stores, anything else deflates), could give
// either size field of its entry 0xFFFFFFFF or more, counting `engine`'s
// worst-case growth (for an entry split into blocks of `split` bytes, each
// block's and what joins it to the next; 0: not split): its entry then
// reserves the ZIP64 extra. 0 otherwise, and the entry is written as a
// classic one.
[[nodiscard]] int entry_needs_zip64(std::uint64_t size, int level, std::uint64_t split = 0,
                                    const compressor_engine* engine = compressor_zlib());

// True when `n` more bytes after `total` take an entry's data past
// kClassicLimit: the piece that an entry without ZIP64 is refused. In raw
// mode the writer counts only what it stores, so the tool asks this of the
// data it counts itself.
[[nodiscard]] bool past_classic_limit(std::uint64_t total, std::uint32_t n);

// A last-write time (UTC) as the local DOS date (high 16 bits) and time
// (low 16 bits) of an entry; times a DOS date cannot hold (before 1980,
// after 2107) as the nearest it can.
[[nodiscard]] std::uint32_t dos_datetime_of(const FILETIME& utc);
