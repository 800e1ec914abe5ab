// How much more memory this process may map where a limit is set on it
// (POSIX: RLIMIT_AS, RLIMIT_DATA, as `ulimit -v` and `ulimit -d` set them),
// and how many descriptors it holds under its limit (`ulimit -n`).
// Parallel compression sizes its pool by them, so that the workers never
// take what the writer thread, running as a single-threaded run would,
// still needs, and never open what the writer alone could not.
//
// Any thread may call these; they keep no state.
#pragma once

#include <cstdint>

// What may still be mapped under the limit: the limit less what is mapped
// now (Linux: /proc/self/statm). 0 when the use cannot be read (the caller
// then takes nothing); false when no limit is set (always on Windows, which
// has no such limit on a process).
[[nodiscard]] bool address_space_room(std::uint64_t* room);

// The descriptor limit (RLIMIT_NOFILE) and how many descriptors are open
// now (Linux: listed in /proc/self/fd, else asked one by one); false when there is no limit a run could reach
// (above 65536, or on Windows) or the count cannot be made.
[[nodiscard]] bool descriptors_in_use(std::uint64_t* limit, std::uint64_t* open_now);
