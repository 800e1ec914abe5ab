// libFuzzer target: the argument scan and the list reader together, the
// whole tool run in-process.
//
// Input: the bytes before the first NUL are the arguments, one per line;
// the bytes after it are the text of the list file "l". Every run starts in
// the same scratch directory with the same files: a.txt (text), b.bin
// (noise), e (empty), the list l, and the directory d. A '/' becomes '\'
// (still a separator to the tool, a plain byte to the file system), so no
// name reaches outside that directory.
//
// Besides crashes, leaks and undefined behaviour, a run fails when: the
// exit status is not 0 or 1; a file stays open; a line of output is none
// of the tool's messages; the status and the error messages disagree; a
// failed run leaves a new or changed file; a successful one leaves more
// than one, or one that is not a sound archive whose entries each hold the
// contents of one of the inputs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_under_test.h"
#include "zip_check.h"

namespace {

constexpr std::size_t kMaxArguments = 64;

struct fixture {
    const char* name;
    std::string bytes;
};

std::vector<fixture>& fixtures() {
    static std::vector<fixture> all = [] {
        std::string noise(3000, '\0');
        std::uint32_t x = 12345;
        for (char& c : noise) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 23);
        }
        return std::vector<fixture>{{"a.txt", "alpha beta gamma\n"}, {"b.bin", noise}, {"e", ""}};
    }();
    return all;
}

int output_fd = -1;

[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz_tool: %s %s\n", what, detail.c_str());
    std::abort();
}

void write_file(const char* name, const std::string& bytes) {
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) finding("cannot write fixture", name);
    if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        finding("short fixture write", name);
    }
    ::close(fd);
}

std::string read_all(const char* name) {
    std::string out;
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::vector<std::string> directory_entries() {
    std::vector<std::string> names;
    DIR* dir = ::opendir(".");
    if (dir == nullptr) finding("cannot list the scratch directory");
    while (dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
    }
    ::closedir(dir);
    return names;
}

std::string scratch;

// The scratch directory goes at exit; after a finding it stays for a look.
void remove_scratch() {
    if (scratch.empty() || ::chdir(scratch.c_str()) != 0) return;
    for (const std::string& name : directory_entries()) {
        if (::unlink(name.c_str()) != 0) ::rmdir(name.c_str());
    }
    if (::chdir("/") == 0) ::rmdir(scratch.c_str());
}

bool is_directory(const char* name) {
    struct stat st;
    return ::lstat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

// Every file is removed and the fixtures written anew.
void reset_directory(const std::string& list) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr || scratch != cwd) finding("not in the scratch directory");
    for (const std::string& name : directory_entries()) {
        if (name == "d" && is_directory("d")) continue;
        if (::unlink(name.c_str()) != 0 && ::rmdir(name.c_str()) != 0) finding("cannot clean", name);
    }
    if (!is_directory("d") && ::mkdir("d", 0755) != 0) finding("cannot make d");
    for (const fixture& f : fixtures()) write_file(f.name, f.bytes);
    write_file("l", list);
}

const char* const kMessages[] = {
    "creating ",
    "adding ",
    // failures
    "error opening ",
    "name too long: ",
    "cannot get date of ",
    "error in opening ",
    "error in reading ",
    "error in writing ",
    "error in closing ",
    "Error allocating memory",
};
constexpr std::size_t kFirstFailure = 2;

// Checks every line of the output; returns how many report a failure.
int failure_lines(const std::string& out) {
    int failures = 0;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) finding("output does not end with a line end", out.substr(at));
        const std::string line = out.substr(at, end - at);
        bool known = false;
        for (std::size_t i = 0; i < std::size(kMessages); ++i) {
            if (line.rfind(kMessages[i], 0) == 0) {
                known = true;
                if (i >= kFirstFailure) ++failures;
                break;
            }
        }
        if (!known) finding("unknown output line", line);
        at = end + 1;
    }
    return failures;
}

// libFuzzer reads its arguments after this hook: relative corpus paths and
// the artifact prefix are made absolute here, before the directory changes.
// (The program's own name must stay as it is: for fork mode, start the
// fuzzer by its full path.)
void absolute_arguments(int* argc, char*** argv) {
    static std::vector<std::string> storage;
    static std::vector<char*> pointers;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) finding("no working directory");
    bool prefix = false;
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        if (i > 0 && !a.empty() && a[0] != '-' && a[0] != '/') a = std::string(cwd) + "/" + a;
        if (a.rfind("-artifact_prefix=", 0) == 0) {
            prefix = true;
            if (a.size() > 17 && a[17] != '/') a = "-artifact_prefix=" + std::string(cwd) + "/" + a.substr(17);
        }
        storage.push_back(a);
    }
    if (!prefix) storage.insert(storage.begin() + 1, "-artifact_prefix=" + std::string(cwd) + "/");
    for (std::string& a : storage) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(storage.size());
    *argv = pointers.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    absolute_arguments(argc, argv);
    char dir[] = "/tmp/kestrup-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0) finding("no scratch directory");
    scratch = dir;
    std::atexit(remove_scratch);
    // The tool's output goes to a memory file that each run empties and reads.
    output_fd = ::memfd_create("kestrup-out", MFD_CLOEXEC);
    if (output_fd < 0) finding("no memory file");
    std::fflush(stdout);
    ::dup2(output_fd, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    for (char& c : input) {
        if (c == '/') c = '\\';
    }
    const std::size_t nul = input.find('\0');
    const std::string arg_text = input.substr(0, nul);
    const std::string list = nul == std::string::npos ? std::string() : input.substr(nul + 1);

    std::vector<std::string> args{"kestrup"};
    if (!arg_text.empty()) {
        std::size_t at = 0;
        while (args.size() <= kMaxArguments) {
            const std::size_t end = arg_text.find('\n', at);
            args.push_back(arg_text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    // Without arguments the tool only prints its usage: not worth a run.
    if (args.size() == 1) return -1;

    reset_directory(list);
    std::fflush(stdout);
    ::ftruncate(STDOUT_FILENO, 0);
    ::lseek(STDOUT_FILENO, 0, SEEK_SET);
    const int descriptors = open_descriptor_count();

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = kestrup_main(static_cast<int>(args.size()), argv.data());

    std::fflush(stdout);
    const std::string out = [] {
        std::string s(static_cast<std::size_t>(::lseek(STDOUT_FILENO, 0, SEEK_END)), '\0');
        if (!s.empty() && ::pread(STDOUT_FILENO, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size())) {
            finding("cannot read the output");
        }
        return s;
    }();
    if (status != 0 && status != 1) finding("exit status", std::to_string(status));
    if (open_descriptor_count() != descriptors) finding("a file was left open");
    const int failures = failure_lines(out);
    if ((status == 1) != (failures > 0)) finding("status and messages disagree", out);

    std::vector<std::string> inputs{list};
    for (const fixture& f : fixtures()) inputs.push_back(f.bytes);
    int written = 0;
    for (const std::string& name : directory_entries()) {
        if (name == "d" && is_directory("d")) continue;
        const std::string bytes = read_all(name.c_str());
        bool unchanged = name == "l" && bytes == list;
        for (const fixture& f : fixtures()) unchanged = unchanged || (name == f.name && bytes == f.bytes);
        if (unchanged) continue;
        if (status != 0) finding("a failed run left a file behind", name);
        ++written;
        const checked_archive a = check_zip(std::vector<unsigned char>(bytes.begin(), bytes.end()));
        if (!a.all_ok()) finding("unsound archive", name + ": " + a.problem);
        for (const checked_entry& e : a.entries) {
            bool known = false;
            for (const std::string& in : inputs) known = known || std::string(e.data.begin(), e.data.end()) == in;
            if (!known) finding("entry holds no input's contents", e.name);
            if (e.name.size() > 260) finding("stored name too long", e.name);
        }
    }
    if (written > 1) finding("more than one archive written");
    return 0;
}
