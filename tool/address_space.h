// How much more memory this process may map where a limit is set on it
// (POSIX: RLIMIT_AS, RLIMIT_DATA, as `ulimit -v` and `ulimit -d` set them).
// Parallel compression sizes its pool by it, so that the workers never
// take what the writer thread, running as a single-threaded run would,
// still needs.
//
// Any thread may call these; they keep no state.
#pragma once

#include <cstdint>

// The limit in force, in bytes; false when none is set (always on Windows,
// which has no such limit on a process).
[[nodiscard]] bool address_space_limited(std::uint64_t* limit);

// What may still be mapped under the limit: the limit less what is mapped
// now (Linux: /proc/self/statm). 0 when the use cannot be read (the caller
// then takes nothing); false when no limit is set.
[[nodiscard]] bool address_space_room(std::uint64_t* room);
