#include "tool/entry_plan.h"

#include "tool/split_deflate.h"

namespace {

constexpr std::uint32_t kDosDateTimeFirst = (0x0021u << 16) | 0x0000u;  // 1980-01-01 00:00:00
constexpr std::uint32_t kDosDateTimeLast = (0xFF9Fu << 16) | 0xBF7Du;   // 2107-12-31 23:59:58
constexpr std::uint64_t kTicksPerDay = 86400ull * 10'000'000ull;
constexpr std::uint64_t kTicks1980 = 138426ull * kTicksPerDay;  // 1601-01-01 to 1980-01-01
constexpr std::uint64_t kTicks2108 = 185177ull * kTicksPerDay;  // 1601-01-01 to 2108-01-01

std::uint64_t ticks_of(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

// Deflate's worst case is the compressor's bound: for zlib, its bound for
// its default memory level and window (compressBound); a split stream's
// adds each block's own and its flush marker (split_worst_case).
int entry_needs_zip64(std::uint64_t size, int level, std::uint64_t split, const compressor_engine* engine) {
    if (size >= kClassicLimit) return 1;
    if (level == 0) return 0;
    return split_worst_case(engine, split, size) >= kClassicLimit ? 1 : 0;
}

bool past_classic_limit(std::uint64_t total, std::uint32_t n) { return total + n > kClassicLimit; }

std::uint32_t dos_datetime_of(const FILETIME& utc) {
    FILETIME local = utc;
    (void)FileTimeToLocalFileTime(&utc, &local);
    const std::uint64_t ticks = ticks_of(local);
    if (ticks < kTicks1980) return kDosDateTimeFirst;
    if (ticks >= kTicks2108) return kDosDateTimeLast;
    WORD date = 0x0021;
    WORD time = 0;
    (void)FileTimeToDosDateTime(&local, &date, &time);
    return (static_cast<std::uint32_t>(date) << 16) | time;
}
