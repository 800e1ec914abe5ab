// Micro-benchmarks of the archive writer alone, through a file-function
// table that counts the bytes and keeps none: entries per second for empty
// and 100-byte entries, MB/s for stored and deflated data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <zlib.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "zip/zip.h"

namespace {

// The sink: a position and a length, no bytes.
struct counting_file {
    std::uint64_t position = 0;
    std::uint64_t length = 0;
    std::uint64_t writes = 0;
};

void* count_open(void* context, const char*, int) { return context; }
std::uint32_t count_read(void*, void*, void*, std::uint32_t) { return 0; }
std::uint32_t count_write(void*, void* stream, const void*, std::uint32_t size) {
    auto* f = static_cast<counting_file*>(stream);
    f->position += size;
    if (f->position > f->length) f->length = f->position;
    ++f->writes;
    return size;
}
std::int32_t count_tell(void*, void* stream) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<counting_file*>(stream)->position));
}
std::int32_t count_seek(void*, void* stream, std::int32_t offset, int origin) {
    auto* f = static_cast<counting_file*>(stream);
    if (origin != SEEK_ORIGIN_START) return -1;
    f->position = static_cast<std::uint32_t>(offset);
    return 0;
}
int count_close(void*, void*) { return 0; }
int count_error(void*, void*) { return 0; }

filefunc_table counting_table(counting_file* f) {
    return filefunc_table{count_open, count_read, count_write, count_tell, count_seek, count_close, count_error, f};
}

// An archive that is closed and begun again while it is still classic (below
// 65535 entries, where ZIP64 end records would begin) and below the 32-bit
// table's 4 GiB, so every benchmark measures the classic writer.
class archive_sink {
public:
    archive_sink() { open(); }
    ~archive_sink() { close(); }
    archive_sink(const archive_sink&) = delete;
    archive_sink& operator=(const archive_sink&) = delete;

    zip_archive* get(std::uint64_t next_bytes) {
        if (entries_ >= 60000 || file_.position + next_bytes + (64u << 20) > 0xFFFFFFFFu) {
            close();
            open();
        }
        ++entries_;
        return zf_;
    }

    std::uint64_t archive_bytes() const { return total_ + file_.length; }

private:
    void open() {
        file_ = counting_file{};
        const filefunc_table table = counting_table(&file_);
        zf_ = zipOpen2("counted.zip", 0, nullptr, &table);
        entries_ = 0;
    }
    void close() {
        if (zf_ != nullptr && zipClose(zf_, nullptr) != ZIP_RESULT_OK) std::abort();
        total_ += file_.length;
        zf_ = nullptr;
    }

    counting_file file_;
    zip_archive* zf_ = nullptr;
    std::uint32_t entries_ = 0;
    std::uint64_t total_ = 0;
};

// Text-like data: words from a small vocabulary, so deflate finds matches
// as in source files.
std::vector<unsigned char> text_data(std::size_t size) {
    static const char* const words[] = {"the ",    "of ", "and ", "static ", "int ",   "return ", "(void)",
                                        "struct ", "{\n", "}\n",  "const ",  "char* ", "if ",     "0;\n"};
    std::mt19937 rng(42);
    std::vector<unsigned char> out;
    out.reserve(size + 16);
    while (out.size() < size) {
        const char* w = words[rng() % (sizeof words / sizeof words[0])];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(size);
    return out;
}

zip_entry_info entry_info() {
    zip_entry_info info{};
    info.dos_date = (0x5A21u << 16) | 0x6000u;
    return info;
}

int method_of(int level) { return level == 0 ? 0 : Z_DEFLATED; }

void open_entry(zip_archive* zf, const char* name, const zip_entry_info& info, int level) {
    if (zipOpenNewFileInZip3(zf, name, &info, nullptr, 0, nullptr, 0, nullptr, method_of(level), level, 0, -MAX_WBITS,
                             8, Z_DEFAULT_STRATEGY, nullptr, 0) != ZIP_RESULT_OK) {
        std::abort();
    }
}

// One entry per iteration with `bytes` of data in one piece. Arg 0: level.
void entries(benchmark::State& state, std::size_t bytes) {
    const int level = static_cast<int>(state.range(0));
    const std::vector<unsigned char> data = text_data(bytes);
    const zip_entry_info info = entry_info();
    archive_sink sink;
    for (auto _ : state) {
        zip_archive* zf = sink.get(bytes + 512);
        open_entry(zf, "include/some_header_file.h", info, level);
        if (bytes != 0 && zipWriteInFileInZip(zf, data.data(), static_cast<std::uint32_t>(bytes)) != ZIP_RESULT_OK) {
            std::abort();
        }
        if (zipCloseFileInZip(zf) != ZIP_RESULT_OK) std::abort();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_EmptyEntry(benchmark::State& state) { entries(state, 0); }
void BM_Entry100Bytes(benchmark::State& state) { entries(state, 100); }

// Data in 16384-byte pieces, as the tool hands it over, into entries of
// 4 MiB. Arg 0: level; arg 1: 1 for random bytes, 0 for text.
void BM_Data(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    constexpr std::size_t kEntry = 4u << 20;
    constexpr std::size_t kPiece = 16384;
    std::vector<unsigned char> data = text_data(kEntry);
    if (state.range(1) != 0) {
        std::mt19937 rng(7);
        for (auto& b : data) b = static_cast<unsigned char>(rng());
    }
    const zip_entry_info info = entry_info();
    archive_sink sink;
    for (auto _ : state) {
        zip_archive* zf = sink.get(kEntry + kEntry / 8);
        open_entry(zf, "large.bin", info, level);
        for (std::size_t at = 0; at < kEntry; at += kPiece) {
            if (zipWriteInFileInZip(zf, data.data() + at, kPiece) != ZIP_RESULT_OK) std::abort();
        }
        if (zipCloseFileInZip(zf) != ZIP_RESULT_OK) std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntry));
}

}  // namespace

BENCHMARK(BM_EmptyEntry)->ArgName("level")->Arg(0)->Arg(-1);
BENCHMARK(BM_Entry100Bytes)->ArgName("level")->Arg(0)->Arg(1)->Arg(-1)->Arg(9);
BENCHMARK(BM_Data)
    ->ArgNames({"level", "random"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({-1, 0})
    ->Args({9, 0})
    ->Args({1, 1})
    ->Args({-1, 1})
    ->Unit(benchmark::kMillisecond);

// The heap settings of the tool's main, so that an entry costs here what it
// costs in the tool (glibc's default would trim and fault in zlib's 256 KiB
// after every deflated entry).
int main(int argc, char** argv) {
#if defined(__GLIBC__)
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
