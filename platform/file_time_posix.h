// POSIX only: file times. FILETIME counts 100-nanosecond ticks since
// 1601-01-01 UTC; filetime_of turns a stat time into one, and the
// FileTimeToLocalFileTime and FileTimeToDosDateTime of winapi.h are
// defined beside it.
//
// Pure functions on values the caller owns; any thread may call them.
// Results: filetime_of returns the time (0 for one before 1601); the
// FileTimeTo* functions as winapi.h says.
#pragma once

#ifndef _WIN32

#include <ctime>

#include "platform/winapi.h"

namespace kestrup_platform {

// The FILETIME of a stat time.
[[nodiscard]] FILETIME filetime_of(const struct timespec& ts);

}  // namespace kestrup_platform

#endif
