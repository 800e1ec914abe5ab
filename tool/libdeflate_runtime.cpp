// libdeflate loaded at its first use.
#include "tool/libdeflate_runtime.h"

#include <dlfcn.h>

namespace {

// The library's name with its ABI version, as the build links it
// (libdeflate-dev's libdeflate.so points there; Debian's package libdeflate0).
constexpr const char* kLibrary = "libdeflate.so.0";

template <class Call>
bool resolve(void* library, const char* name, Call* call) {
    *call = reinterpret_cast<Call>(::dlsym(library, name));
    return *call != nullptr;
}

const libdeflate_calls* load() {
    static libdeflate_calls calls{};
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    if (!resolve(library, "libdeflate_alloc_compressor", &calls.alloc_compressor) ||
        !resolve(library, "libdeflate_deflate_compress", &calls.deflate_compress) ||
        !resolve(library, "libdeflate_deflate_compress_bound", &calls.deflate_compress_bound) ||
        !resolve(library, "libdeflate_free_compressor", &calls.free_compressor) ||
        !resolve(library, "libdeflate_crc32", &calls.crc32)) {
        (void)::dlclose(library);
        return nullptr;
    }
    return &calls;  // the library stays loaded: the calls are used to the end
}

}  // namespace

const libdeflate_calls* libdeflate_runtime() {
    static const libdeflate_calls* const calls = load();
    return calls;
}
