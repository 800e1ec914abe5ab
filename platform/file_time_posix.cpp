// File times: stat times to FILETIME, FILETIME to local and DOS time.
#include "platform/file_time_posix.h"

#ifndef _WIN32

#include <cstdint>

#include "platform/error_posix.h"

namespace kestrup_platform {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
// 369 years with 89 leap days make 134,774 days, times 86,400 seconds.
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

std::int64_t ticks_of(const FILETIME& ft) {
    const std::uint64_t value = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // Dropping the top bit keeps the count non-negative, so the callers' divisions round down.
    return static_cast<std::int64_t>(value & 0x7FFFFFFFFFFFFFFFull);
}

FILETIME filetime_of(std::int64_t ticks) {
    const auto value = static_cast<std::uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// Days since 1970-01-01 to year/month/day (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // Day 0 becomes 0000-03-01. With years starting in March, the leap day falls last and shifts
    // no month. Day 0 of 1970 gives era 4, yoe 369, doy 306 and mp 10, hence January 1; January
    // and February then add the year back.
    days += 719468;
    // Division truncates toward zero, so negative days are biased to round down: -1 gives era -1,
    // and doe stays within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

FILETIME filetime_of(const struct timespec& ts) {
    const std::int64_t seconds = static_cast<std::int64_t>(ts.tv_sec) + kSecondsFrom1601To1970;
    if (seconds < 0) return filetime_of(0);
    return filetime_of(seconds * kTicksPerSecond + ts.tv_nsec / 100);
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
    if (utc == nullptr || local == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const std::int64_t ticks = ticks_of(*utc);
    const std::int64_t seconds = ticks / kTicksPerSecond - kSecondsFrom1601To1970;
    const auto instant = static_cast<time_t>(seconds);
    struct tm broken {};
    if (::localtime_r(&instant, &broken) == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // The offset is the one in force at that instant, not today's. Shifting the ticks themselves
    // keeps the fraction of a second.
    const std::int64_t shifted = ticks + static_cast<std::int64_t>(broken.tm_gmtoff) * kTicksPerSecond;
    if (shifted < 0) return fail(ERROR_INVALID_PARAMETER);
    *local = filetime_of(shifted);
    return TRUE;
}

// No time zone is applied here; for local DOS time, pass in what FileTimeToLocalFileTime produced.
BOOL FileTimeToDosDateTime(const FILETIME* time, LPWORD dos_date, LPWORD dos_time) {
    if (time == nullptr || dos_date == nullptr || dos_time == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const std::int64_t seconds = ticks_of(*time) / kTicksPerSecond - kSecondsFrom1601To1970;
    // Rounds down before 1970 too: second -1 is day -1, second_of_day 86399.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const std::int64_t second_of_day = seconds - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    // The year has seven bits, 1980 + 127 = 2107. On failure neither output is written.
    if (year < 1980 || year > 2107) return fail(ERROR_INVALID_PARAMETER);
    const auto hour = static_cast<unsigned>(second_of_day / 3600);
    const auto minute = static_cast<unsigned>(second_of_day / 60 % 60);
    // Five bits hold the seconds, so they are stored halved: 59 becomes 29 and reads back as 58.
    const auto second = static_cast<unsigned>(second_of_day % 60);
    *dos_date = static_cast<WORD>((static_cast<unsigned>(year - 1980) << 9) | (month << 5) | day);
    *dos_time = static_cast<WORD>((hour << 11) | (minute << 5) | (second / 2));
    return TRUE;
}

}  // namespace kestrup_platform

#endif
