// Which failures to open a list file skip the list and which fail the run.
//
// A list that does not exist, may not be read (a file held without sharing,
// such as the archive being written, included) or is a directory is skipped,
// as it always has been. Any other failure to open it (no descriptors, no
// memory, an I/O error, anything not named here) fails the run, as does a
// failure while it is read: a list is never taken as empty, or as ended,
// because a resource ran out.
//
// Pure functions of the numbers they are given; any thread may call them.
// Both are built on every platform, so that each table can be tested
// anywhere.
#pragma once

#include <cstdint>

// POSIX: `error` is the errno of the failed open.
[[nodiscard]] bool list_open_error_skips_posix(int error);

// Windows: `crt_error` is the C library's errno of the failed open and
// `system_code` its system error code (_doserrno). The C library's own
// limits (its stream table full, no memory) fail the run whatever the code.
[[nodiscard]] bool list_open_error_skips_windows(int crt_error, std::uint32_t system_code);

// The classification for the platform the tool is built for, from the
// state a failed _fsopen leaves (errno; on Windows also _doserrno).
[[nodiscard]] bool list_open_error_skips();

// Did that failed open lack descriptors or memory (which workers reading
// ahead may hold)?
[[nodiscard]] bool list_open_lacked_resources();

// Is the Windows system error `code` (GetLastError, _doserrno) a lack of
// descriptors or memory? The writer's own opens ask it too.
[[nodiscard]] bool system_code_lacks_resources(std::uint32_t code);
