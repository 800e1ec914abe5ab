// The tool run in-process (kestrup_tool_lib is the tool's code, with the
// program's entry named kestrup_main) with its standard output caught, and
// what tests ask of the files and descriptors a run leaves. POSIX only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tool/kestrup.h"

// Runs `body` with standard output (fd 1) going to a temporary file and
// returns what was printed.
std::string capture_stdout(const std::function<void()>& body);

// "kestrup" followed by `args`, laid out as main() receives them: argv()[argc()]
// is null, and every pointer stays valid for the record's lifetime.
struct tool_argv {
    explicit tool_argv(const std::vector<std::string>& args);
    tool_argv(const tool_argv&) = delete;
    tool_argv& operator=(const tool_argv&) = delete;
    [[nodiscard]] int argc() const { return static_cast<int>(storage.size()); }
    [[nodiscard]] char** argv() { return pointers.data(); }

    std::vector<std::string> storage;
    std::vector<char*> pointers;
};

struct tool_result {
    int status = -1;
    std::string out;  // everything printed on standard output
};

// kestrup_main on "kestrup" and `args`; `before` and `after` run right
// around it, inside the capture.
tool_result run_tool(const std::vector<std::string>& args, const std::function<void()>& before = {},
                     const std::function<void()>& after = {});

// run_tool under a file size limit of `limit` bytes (RLIMIT_FSIZE, as
// `ulimit -f` sets it) with SIGXFSZ ignored, so that a write past it fails
// as on a full disk; both as they were afterwards.
tool_result run_tool_with_file_size_limit(const std::vector<std::string>& args, std::uint64_t limit);

// Open file descriptors of this process.
int open_descriptor_count();

bool file_exists(const std::string& path);
// The names in a directory, sorted (links and dot files included).
std::vector<std::string> directory_listing(const std::string& dir);
// The file's size, or -1 when it cannot be queried.
long file_size(const std::string& path);

// Sets (or, for a null value, removes) an environment variable such as
// KESTRUP_THREADS for the life of the object; removes it at the end.
class env_value {
public:
    env_value(const char* name, const char* value);
    ~env_value();
    env_value(const env_value&) = delete;
    env_value& operator=(const env_value&) = delete;

private:
    const char* name_;
};
