// Runs the tool in-process (kestrup_main) with standard output caught in a
// file, and a scratch directory for its inputs and archives.
#pragma once

#include <string>
#include <vector>

struct tool_result {
    int status = -1;
    std::string out;  // everything printed on standard output
};

// args excludes the program name. Runs alloc_seam::start(fail_at, true)
// right before kestrup_main when `seam` is set, and stop() right after.
tool_result run_tool(const std::vector<std::string>& args, bool seam = false, long fail_at = 0);

// Open file descriptors of this process.
int open_descriptor_count();

// A directory of its own, removed with everything in it at the end.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `bytes` into `name` and returns its full path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

bool file_exists(const std::string& path);
long file_size(const std::string& path);
std::string read_text(const std::string& path);
