// The sink: the archive writer's entry calls, and the messages of an
// entry's failures.
#include "tool/entry_sink.h"

#include <cstdio>

#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

namespace {

// The entry being added, as the writer has it: the writer thread's alone.
struct sink_entry {
    // The names its messages give; null: nothing to say (none begun, its
    // open failed, which its opener has said, or it is closed).
    const char* file_name = nullptr;
    const char* stored_name = nullptr;
    zip_archive* zf = nullptr;  // null: none open
    bool raw = false;
    std::uint64_t taken = 0;  // bytes the writer has taken
};
sink_entry current;

// The open entry forgotten, the names kept for what is still to say.
void forget_open() {
    current.zf = nullptr;
    current.raw = false;
    current.taken = 0;
}

// After a close: an entry ended has nothing more to say.
int closed(int result) {
    if (result == ZIP_RESULT_OK) current = sink_entry{};
    else entry_sink_failed(sink_step::close);
    return result;
}

}  // namespace

void entry_sink_begin(const char* file_name, const char* stored_name) {
    current.file_name = file_name;
    current.stored_name = stored_name;
}

int entry_sink_open(zip_archive* zf, const zip_entry_info* info, const char* comment, int method, int level, int raw,
                    int zip64) {
    const int result = zipOpenNewFileInZip4(zf, current.stored_name, info, nullptr, 0, nullptr, 0, comment, method,
                                            level, raw, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, zip64);
    forget_open();
    if (result == ZIP_RESULT_OK) {
        current.zf = zf;
        current.raw = raw != 0;
    } else {
        current.file_name = current.stored_name = nullptr;
    }
    return result;
}

void entry_sink_failed(sink_step step) {
    if (current.file_name == nullptr) return;
    if (step == sink_step::close) std::printf("error in closing %s in the zipfile\n", current.stored_name);
    else std::printf("error in writing %s in the zipfile\n", current.file_name);
}

void entry_sink_read_failed() {
    if (current.file_name != nullptr) std::printf("error in reading %s\n", current.file_name);
}

int entry_sink_write(zip_archive* zf, const void* data, std::uint32_t n, sink_step step) {
    const int result = zipWriteInFileInZip(zf, data, n);
    if (result < 0) entry_sink_failed(step);
    else if (current.zf == zf) current.taken += n;
    return result;
}

int entry_sink_close(zip_archive* zf) {
    forget_open();
    return closed(zipCloseFileInZip(zf));
}

int entry_sink_close_raw(zip_archive* zf, std::uint64_t size, std::uint32_t crc) {
    // Whatever a failed close leaves open is entry_sink_abandon's to end.
    return closed(zipCloseFileInZipRaw64(zf, size, crc));
}

void entry_sink_abandon(zip_archive* zf) {
    if (current.zf == zf && zf != nullptr && current.raw) (void)zipCloseFileInZipRaw64(zf, current.taken, 0);
    current = sink_entry{};
}
