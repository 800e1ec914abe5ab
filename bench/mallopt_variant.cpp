// Linked into the A/B builds of the tool only: the tool's mallopt calls land
// here instead of in glibc. BENCH_TRIM and BENCH_MMAP give the value passed
// on for M_TRIM_THRESHOLD and M_MMAP_THRESHOLD; -1 drops the call, so glibc
// keeps its default (and its dynamic threshold adjustment). No environment
// variable is involved, so each build differs from the tool in this alone.
#include <dlfcn.h>
#include <malloc.h>

#ifndef BENCH_TRIM
#define BENCH_TRIM -1
#endif
#ifndef BENCH_MMAP
#define BENCH_MMAP -1
#endif

int mallopt(int param, int value) noexcept {
    using mallopt_fn = int (*)(int, int);
    static const auto real = reinterpret_cast<mallopt_fn>(dlsym(RTLD_NEXT, "mallopt"));
    if (param == M_TRIM_THRESHOLD) value = BENCH_TRIM;
    else if (param == M_MMAP_THRESHOLD) value = BENCH_MMAP;
    if (value < 0 || real == nullptr) return 1;
    return real(param, value);
}
