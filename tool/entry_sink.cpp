#include "tool/entry_sink.h"

#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

namespace {

// The open entry as the writer has it: the writer thread's alone.
struct open_entry {
    zip_archive* zf = nullptr;  // null: none open
    bool raw = false;
    std::uint64_t taken = 0;  // bytes the writer has taken
};
open_entry current;

}  // namespace

int entry_sink_open(zip_archive* zf, const char* stored_name, const zip_entry_info* info, const char* comment,
                    int method, int level, int raw, int zip64) {
    const int result = zipOpenNewFileInZip4(zf, stored_name, info, nullptr, 0, nullptr, 0, comment, method, level, raw,
                                            -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, zip64);
    current = open_entry{};
    if (result == ZIP_RESULT_OK) {
        current.zf = zf;
        current.raw = raw != 0;
    }
    return result;
}

int entry_sink_write(zip_archive* zf, const void* data, std::uint32_t n) {
    const int result = zipWriteInFileInZip(zf, data, n);
    if (result >= 0 && current.zf == zf) current.taken += n;
    return result;
}

int entry_sink_close(zip_archive* zf) {
    current = open_entry{};
    return zipCloseFileInZip(zf);
}

int entry_sink_close_raw(zip_archive* zf, std::uint64_t size, std::uint32_t crc) {
    const int result = zipCloseFileInZipRaw64(zf, size, crc);
    // Whatever a failed close leaves open is entry_sink_abandon's to end.
    if (result == ZIP_RESULT_OK) current = open_entry{};
    return result;
}

void entry_sink_abandon(zip_archive* zf) {
    if (current.zf == zf && zf != nullptr && current.raw) (void)zipCloseFileInZipRaw64(zf, current.taken, 0);
    current = open_entry{};
}
