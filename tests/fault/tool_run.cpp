#include "tool_run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc_seam.h"
#include "tool_under_test.h"

tool_result run_tool(const std::vector<std::string>& args, bool seam, long fail_at) {
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.emplace_back("kestrup");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    char capture_name[] = "/tmp/kestrup-stdout-XXXXXX";
    const int capture = ::mkstemp(capture_name);
    if (capture < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(capture_name);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(capture, STDOUT_FILENO);

    tool_result result;
    if (seam) alloc_seam::start(fail_at, true);
    result.status = kestrup_main(static_cast<int>(argv.size() - 1), argv.data());
    if (seam) alloc_seam::stop();

    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    const off_t length = ::lseek(capture, 0, SEEK_END);
    result.out.resize(static_cast<std::size_t>(length));
    if (length > 0 && ::pread(capture, result.out.data(), static_cast<std::size_t>(length), 0) != length) {
        throw std::runtime_error("reading the captured output failed");
    }
    ::close(capture);
    return result;
}

int open_descriptor_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

scratch_dir::scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrup-fault-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string scratch_dir::write(const std::string& name, const std::string& bytes) const {
    const std::string full = file(name);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + full);
    return full;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

long file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
