/*
 * Runs the tool inside the test process and looks at what a run leaves behind. run_tool builds the
 * argument record and calls kestrup_main within capture_stdout, which points descriptor 1 at a
 * temporary file and reads it back. The size-limited run goes through run_tool too, switching the
 * limit in its two callbacks. Descriptor 1, the limit and the signal action belong to the whole
 * process, so runs must not overlap.
 */
#include "tool_under_test.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

std::string capture_stdout(const std::function<void()>& body) {
    // Text already buffered would otherwise be flushed into the sink and count as the body's
    // output.
    std::fflush(stdout);
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) throw std::runtime_error("tmpfile");
    const int saved = dup(1);
    dup2(fileno(sink), 1);
    body();
    // Must come before descriptor 1 is restored, or buffered output would miss the sink.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    std::rewind(sink);
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, sink)) > 0) out.append(chunk, n);
    std::fclose(sink);
    return out;
}

tool_argv::tool_argv(const std::vector<std::string>& args) : storage{"kestrup"} {
    storage.insert(storage.end(), args.begin(), args.end());
    pointers.reserve(storage.size() + 1);
    // Pointers are taken only once storage is complete, since growing it could move the strings.
    for (std::string& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
}

tool_result run_tool(const std::vector<std::string>& args, const std::function<void()>& before,
                     const std::function<void()>& after) {
    tool_argv argv(args);
    tool_result r;
    r.out = capture_stdout([&] {
        if (before) before();
        r.status = kestrup_main(argv.argc(), argv.argv());
        if (after) after();
    });
    return r;
}

int open_descriptor_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

bool file_exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a dangling link exists here while file_size gives -1 for
    // it.
    return ::lstat(path.c_str(), &st) == 0;
}

long file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::vector<std::string> directory_listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

env_value::env_value(const char* name, const char* value) : name_(name) {
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
}
env_value::~env_value() { ::unsetenv(name_); }

tool_result run_tool_with_file_size_limit(const std::vector<std::string>& args, std::uint64_t limit) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    struct rlimit unlimited {};
    if (::sigaction(SIGXFSZ, &ignore, &before) != 0 || ::getrlimit(RLIMIT_FSIZE, &unlimited) != 0) {
        throw std::runtime_error("cannot set a file size limit");
    }
    struct rlimit limited = unlimited;
    // Only the soft limit drops, so the process may raise it again without privilege.
    limited.rlim_cur = static_cast<rlim_t>(limit);
    bool set = false;
    // The limit is lifted before capture_stdout's last flush, which it could otherwise cut short.
    tool_result r = run_tool(
        args, [&] { set = ::setrlimit(RLIMIT_FSIZE, &limited) == 0; },
        [&] { (void)::setrlimit(RLIMIT_FSIZE, &unlimited); });
    (void)::sigaction(SIGXFSZ, &before, nullptr);
    if (!set) throw std::runtime_error("cannot set a file size limit");
    return r;
}
