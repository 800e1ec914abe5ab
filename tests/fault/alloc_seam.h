// Test-only allocation seam. The fault test programs are linked with
// -Wl,--wrap for malloc, calloc, realloc, strdup and free, so that every
// allocation made by our own static libraries (writer, file tables,
// platform layer, tool) and by these test sources goes through the wrappers
// below; zlib, libstdc++ and the C library are shared objects and keep the
// real functions. While a count is running, the wrappers number the
// allocations from 1, can fail the chosen one, and keep the set of blocks
// still live, so that a test can tell a leak without a sanitizer. A test
// that fails an allocation asserts with faults() that it was failed (an
// allocation that moved to a path the wrap does not reach would otherwise
// pass unseen); test_seam_binding.cpp has the tool reach each wrapper.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tool_under_test.h"

namespace alloc_seam {

struct allocation {
    char kind;         // 'm'alloc, 'c'alloc, 'r'ealloc, 's'trdup
    std::size_t size;  // bytes asked for (strdup: the text's length + 1)
    std::string text;  // strdup's argument
    long output_at;    // bytes on standard output when it was asked for; -1 when not recorded
    bool failed;
};

// Starts counting from 0. fail_at: the number of the allocation to fail
// (1 for the first), 0 for none. With record_output, each allocation notes
// how much had been written to standard output (file descriptor 1) by then.
void start(long fail_at = 0, bool record_output = false);
// Stops counting (blocks still live stay tracked until freed).
void stop();
long count();
// Allocations made to fail since start(): 1 once the chosen one was asked for, else 0.
long faults();
// Blocks given back through free() since start() that the count had seen allocated.
long frees();
const std::vector<allocation>& log();
// Blocks allocated since start() and not yet freed.
std::size_t live();

}  // namespace alloc_seam

// run_tool with alloc_seam::start(fail_at, true) right before kestrup_main
// and stop() right after.
tool_result run_tool_in_seam(const std::vector<std::string>& args, long fail_at = 0);
