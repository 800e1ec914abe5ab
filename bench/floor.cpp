// kestrup_floor: the work that no zlib-based ZIP writer can skip, and
// nothing more. For every file: open, fstat, read in 16384-byte pieces until
// a read brings 0 bytes, crc32 over each piece, raw deflate (window bits
// -15, memory level 8, strategy 0, the level asked) into a 16384-byte
// buffer that is thrown away; level 0 is crc32 and a copy. Nothing is
// written. The timings of the writers are compared with this one.
//
//   kestrup_floor [-0..-9] [-i] [-s] file... | @list
//
// -i  deflateInit2/deflateEnd for every file (what kestrup must do), instead
//     of one stream reset between files (the cheapest zlib allows).
// -s  print one JSON line: files, bytes read, deflate output bytes, and the
//     size of the smallest archive kestrup could write for those streams.
// A list file holds one name per line, as kestrup's: trimmed, empty and "#"
// lines skipped.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

namespace {

constexpr std::size_t kPiece = 16384;
// Per entry: local header (30) and central header (46), each with the name.
constexpr std::uint64_t kHeaderBytes = 30 + 46;
constexpr std::uint64_t kEndRecordBytes = 22;

struct totals {
    std::uint64_t files = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t deflated = 0;  // deflate output, or the copied bytes at level 0
    std::uint64_t header_bytes = kEndRecordBytes;
    std::uint32_t crc_mix = 0;  // keeps the CRCs observable
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool read_list(const char* name, std::vector<std::string>& out) {
    std::FILE* f = std::fopen(name, "r");
    if (f == nullptr) return false;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char* s = line;
        while (is_space(*s)) ++s;
        std::size_t n = std::strlen(s);
        while (n > 0 && is_space(s[n - 1])) s[--n] = '\0';
        if (n == 0 || s[0] == '#') continue;
        out.emplace_back(s, n);
    }
    std::fclose(f);
    return true;
}

std::size_t base_length(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name.size() : name.size() - slash - 1;
}

// The copy at level 0 must not be optimised away.
void keep(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

class floor_run {
public:
    floor_run(int level, bool init_per_file) : level_(level), init_per_file_(init_per_file) {
        if (level_ != 0 && !init_per_file_) started_ = start();
    }
    ~floor_run() {
        if (started_) deflateEnd(&zs_);
    }

    bool add(const std::string& name, totals& t) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(name, "open");
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return fail(name, "fstat");
        }
        if (level_ != 0) {
            if (init_per_file_) {
                if (!start()) {
                    ::close(fd);
                    return fail(name, "deflateInit2");
                }
            } else if (deflateReset(&zs_) != Z_OK) {
                ::close(fd);
                return fail(name, "deflateReset");
            }
            zs_.next_out = out_;
            zs_.avail_out = kPiece;
        }
        std::uint32_t crc = 0;
        std::uint64_t produced = 0;
        bool ok = true;
        for (;;) {
            const ssize_t n = ::read(fd, in_, kPiece);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = fail(name, "read");
                break;
            }
            if (n == 0) break;
            crc = static_cast<std::uint32_t>(crc32(crc, in_, static_cast<uInt>(n)));
            t.bytes_in += static_cast<std::uint64_t>(n);
            if (level_ == 0) {
                std::memcpy(out_, in_, static_cast<std::size_t>(n));
                keep(out_);
                produced += static_cast<std::uint64_t>(n);
            } else if (!deflate_some(Z_NO_FLUSH, static_cast<uInt>(n))) {
                ok = fail(name, "deflate");
                break;
            }
        }
        ::close(fd);
        if (ok && level_ != 0) {
            if (!deflate_some(Z_FINISH, 0)) ok = fail(name, "deflate finish");
            produced = zs_.total_out;
            if (init_per_file_) {
                deflateEnd(&zs_);
                started_ = false;
            }
        }
        if (!ok) return false;
        t.files += 1;
        t.deflated += produced;
        t.header_bytes += kHeaderBytes + 2 * base_length(name);
        t.crc_mix ^= crc;
        return true;
    }

private:
    bool start() {
        std::memset(&zs_, 0, sizeof zs_);
        started_ = deflateInit2(&zs_, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        return started_;
    }

    // Feeds `n` bytes of in_ (none when finishing); full output buffers are dropped.
    bool deflate_some(int flush, uInt n) {
        zs_.next_in = in_;
        zs_.avail_in = n;
        for (;;) {
            if (zs_.avail_out == 0) {
                keep(out_);
                zs_.next_out = out_;
                zs_.avail_out = kPiece;
            }
            const int err = deflate(&zs_, flush);
            if (flush == Z_FINISH) {
                if (err == Z_STREAM_END) return true;
                if (err != Z_OK && err != Z_BUF_ERROR) return false;
                continue;
            }
            if (err != Z_OK && err != Z_BUF_ERROR) return false;
            if (zs_.avail_in == 0) return true;
        }
    }

    static bool fail(const std::string& name, const char* what) {
        std::fprintf(stderr, "kestrup_floor: %s: %s failed\n", name.c_str(), what);
        return false;
    }

    int level_;
    bool init_per_file_;
    bool started_ = false;
    z_stream zs_{};
    unsigned char in_[kPiece];
    unsigned char out_[kPiece];
};

}  // namespace

int main(int argc, char* argv[]) {
    int level = Z_DEFAULT_COMPRESSION;
    bool init_per_file = false;
    bool summary = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] == '-' && a[1] >= '0' && a[1] <= '9' && a[2] == '\0') {
            level = a[1] - '0';
        } else if (std::strcmp(a, "-i") == 0) {
            init_per_file = true;
        } else if (std::strcmp(a, "-s") == 0) {
            summary = true;
        } else if (a[0] == '@') {
            if (!read_list(a + 1, files)) {
                std::fprintf(stderr, "kestrup_floor: cannot read list %s\n", a + 1);
                return 2;
            }
        } else {
            files.emplace_back(a);
        }
    }
    auto run = std::make_unique<floor_run>(level, init_per_file);
    totals t;
    for (const std::string& f : files) {
        if (!run->add(f, t)) return 1;
    }
    if (summary) {
        std::printf(
            "{\"files\": %llu, \"bytes_in\": %llu, \"deflated\": %llu, \"header_bytes\": %llu, "
            "\"min_archive\": %llu, \"crc_mix\": %u}\n",
            static_cast<unsigned long long>(t.files), static_cast<unsigned long long>(t.bytes_in),
            static_cast<unsigned long long>(t.deflated), static_cast<unsigned long long>(t.header_bytes),
            static_cast<unsigned long long>(t.deflated + t.header_bytes), t.crc_mix);
    }
    return 0;
}
