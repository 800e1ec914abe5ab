/*
 * Runs the tool with the allocation seam started just before it and stopped just after, and reads
 * descriptors and file metadata from the system for comparison around a run.
 */
#include "tool_run.h"

#include <filesystem>

#include <sys/stat.h>

#include "alloc_seam.h"

tool_result run_tool_in_seam(const std::vector<std::string>& args, long fail_at) {
    return run_tool(args, [fail_at] { alloc_seam::start(fail_at, true); }, [] { alloc_seam::stop(); });
}

// Listing the directory opens a descriptor that is counted too, so compare two results instead of
// reading one as an exact total.
int open_descriptor_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// lstat does not follow links, so a dangling symbolic link exists here, while file_size follows it
// and returns -1.
bool file_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

long file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}
