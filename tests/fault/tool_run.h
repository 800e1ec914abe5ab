// The tool run in-process under the allocation seam, and what the fault
// tests ask of the files and descriptors it leaves.
#pragma once

#include <string>
#include <vector>

#include "tool_under_test.h"

// run_tool with alloc_seam::start(fail_at, true) right before kestrup_main
// and stop() right after.
tool_result run_tool_in_seam(const std::vector<std::string>& args, long fail_at = 0);

// Open file descriptors of this process.
int open_descriptor_count();

bool file_exists(const std::string& path);
long file_size(const std::string& path);
