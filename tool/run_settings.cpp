/*
 * Turns environment text into the settings of a run, falling back to a usable value when the text
 * is refused. Two strict parsers do the reading: they accept a string only as a whole and write
 * their result only on success. Each public reader looks its variable up again on every call, so
 * nothing is shared between them. The engine has to be chosen before the split size is read,
 * because the message about a bad size describes that engine's own blocks.
 */
#include "tool/run_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/winapi.h"

namespace {

constexpr std::uint64_t kFallbackBudget = std::uint64_t{256} << 20;

// Digits only: a sign, a space or a suffix refuses the text, and *value is then left as it was.
bool parse_count(const char* text, std::uint64_t limit, std::uint64_t* value) {
    if (text[0] == '\0') return false;
    std::uint64_t v = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(*c - '0');
        // Checked after every digit, so v never exceeds the limit before the next multiplication
        // and a long number cannot wrap. With a limit of 256, "2560" passes at 256 and is refused
        // at 2560.
        if (v > limit) return false;
    }
    *value = v;
    return true;
}

bool parse_size(const char* text, std::uint64_t* size) {
    if (text[0] < '0' || text[0] > '9') return false;
    std::uint64_t v = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        v = v * 10 + static_cast<std::uint64_t>(*c - '0');
        if (v > kSplitMax) return false;
    }
    int shift = 0;
    if (*c == 'K') shift = 10;
    else if (*c == 'M') shift = 20;
    else if (*c == 'G') shift = 30;
    if (shift != 0) ++c;
    // One capital letter may follow the digits and nothing else: "64k" and "64KB" are both
    // refused.
    if (*c != '\0') return false;
    // The limit is shifted down rather than v up, so the test comes before the shift. For "2G", 2
    // is above 1 and refused; "1024M" is exactly the maximum and passes.
    if (v > (kSplitMax >> shift)) return false;
    v <<= shift;
    // The minimum applies to the size in bytes, after the suffix: "32K" gives 32768 and passes, a
    // plain "32" does not.
    if (v < kSplitMin) return false;
    *size = v;
    return true;
}

}  // namespace

std::size_t budget_from_environment() {
    const char* text = std::getenv("KESTRUP_THREADS_MEMORY");
    std::uint64_t value = 0;
    if (text != nullptr && text[0] != '\0') {
        if (parse_count(text, kMaxBudget, &value)) return static_cast<std::size_t>(value);
        std::fprintf(stderr,
                     "kestrup: KESTRUP_THREADS_MEMORY=\"%s\" is not a number of bytes up to %llu; "
                     "using the default\n",
                     text, static_cast<unsigned long long>(kMaxBudget));
    }
    MEMORYSTATUSEX status;
    // GlobalMemoryStatusEx fails unless the structure's size is set first.
    status.dwLength = sizeof status;
    std::uint64_t budget = kFallbackBudget;
    if (GlobalMemoryStatusEx(&status)) budget = status.ullTotalPhys / 8;
    // 4 GiB of memory gives 512 MiB; 16 GiB would give 2 GiB and is cut to 1 GiB.
    if (budget > kMaxBudget) budget = kMaxBudget;
    return static_cast<std::size_t>(budget);
}

int parallel_threads_from_environment() {
    const char* text = std::getenv("KESTRUP_THREADS");
    if (text == nullptr || text[0] == '\0') return 0;
    std::uint64_t count = 0;
    if (std::strcmp(text, "auto") == 0) {
        count = 0;
    } else if (!parse_count(text, kMaxWorkers, &count)) {
        std::fprintf(stderr,
                     "kestrup: KESTRUP_THREADS=\"%s\" is not 0, auto or a number of threads up to %d; "
                     "running on one thread\n",
                     text, kMaxWorkers);
        return 0;
    }
    // Both "auto" and "0" arrive here as zero.
    if (count == 0) {
        count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        if (count > static_cast<std::uint64_t>(kMaxWorkers)) count = kMaxWorkers;
    }
    // A single worker gives 0 too, the single-threaded path.
    return count >= 2 ? static_cast<int>(count) : 0;
}

bool split_size_parse(const char* text, std::uint64_t* size) { return text != nullptr && parse_size(text, size); }

std::uint64_t split_size_from_environment(const compressor_engine* engine) {
    const char* text = std::getenv("KESTRUP_SPLIT");
    if (text == nullptr || text[0] == '\0') return 0;
    std::uint64_t size = 0;
    if (split_size_parse(text, &size)) return size;
    // What the run does instead: zlib does not split; an engine with
    // blocks of its own uses those (its block size in the variable's terms).
    char instead[64] = "not splitting";
    if (engine->default_block != 0) {
        std::uint64_t block = engine->default_block;
        const char* unit = "";
        // Divides while the size stays whole: 131072 becomes 128 with K, 1048576 becomes 1 with M.
        // The unit points into "KMG", so the format's %.1s prints just its first letter.
        for (const char* larger = "KMG"; *larger != '\0' && block % 1024 == 0; ++larger) {
            block /= 1024;
            unit = larger;
        }
        std::snprintf(instead, sizeof instead, "using %s's blocks of %llu%.1s", engine->name,
                      static_cast<unsigned long long>(block), unit);
    }
    std::fprintf(stderr,
                 "kestrup: KESTRUP_SPLIT=\"%s\" is not a size from 32K to 1G (bytes, or a number with K, M or G); "
                 "%s\n",
                 text, instead);
    return 0;
}

#if !KESTRUP_HAVE_LIBDEFLATE
const compressor_engine* compressor_libdeflate() { return nullptr; }
#endif

const compressor_engine* engine_in_environment() {
    const char* name = std::getenv("KESTRUP_ENGINE");
    // libdeflate is loaded only when it is asked for (tool/libdeflate_runtime.h).
    if (name == nullptr || std::strcmp(name, "libdeflate") != 0) return compressor_zlib();
    const compressor_engine* libdeflate = compressor_libdeflate();
    return libdeflate != nullptr ? libdeflate : compressor_zlib();
}

// Detects the fallback by comparing pointers, which relies on compressor_zlib() returning the same
// pointer at each call.
const compressor_engine* engine_from_environment() {
    const char* name = std::getenv("KESTRUP_ENGINE");
    const compressor_engine* engine = engine_in_environment();
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, "zlib") == 0) return engine;
    if (std::strcmp(name, "libdeflate") != 0) {
        std::fprintf(stderr, "kestrup: KESTRUP_ENGINE=\"%s\" is not zlib or libdeflate; using zlib\n", name);
    } else if (engine == compressor_zlib()) {
        std::fputs("kestrup: KESTRUP_ENGINE=\"libdeflate\": this build has no libdeflate; using zlib\n", stderr);
    }
    return engine;
}
