// Archive writer: the handle (opening, the stream it writes through, and a
// failure that sticks to it).
#include "zip/zip.h"

#include <cstdlib>
#include <new>

#include "zip/zip_local.h"

using namespace zip_internal;

namespace {

constexpr int kOpenCreate = OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_CREATE;      // 11
constexpr int kOpenExisting = OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_EXISTING;  // 7

// Marks the handle failed; always false, for the caller to return.
bool stream_failure(zip_archive* zi) {
    zi->stream_failed = 1;
    return false;
}

}  // namespace

// Whether the handle is failed; unless it is already, the table's error
// slot (where it has one) is asked whether the stream recorded an error.
bool zip_internal::ziplocal_stream_reports_error(zip_archive* zi) {
    if (zi->stream_failed == 0 && zi->file_ops.error != nullptr &&
        zi->file_ops.error(zi->file_ops.context, zi->archive_stream) != 0) {
        zi->stream_failed = 1;
    }
    return zi->stream_failed != 0;
}

// A tell of -1 is a failure, never a position.
bool zip_internal::ziplocal_tell_position(zip_archive* zi, std::uint64_t* position) {
    if (zi->tell64 != nullptr) {
        const std::int64_t result = zi->tell64(zi->file_ops.context, zi->archive_stream);
        if (result < 0) return stream_failure(zi);
        *position = static_cast<std::uint64_t>(result);
    } else {
        const std::int32_t result = zi->file_ops.tell(zi->file_ops.context, zi->archive_stream);
        if (result == -1) return stream_failure(zi);
        *position = static_cast<std::uint32_t>(result);
    }
    zi->position = *position;
    return true;
}

// A position that a 32-bit table cannot reach is a failure, never truncated.
bool zip_internal::ziplocal_seek_to(zip_archive* zi, std::uint64_t position) {
    bool moved = false;
    if (zi->seek64 != nullptr) {
        moved = position <= static_cast<std::uint64_t>(INT64_MAX) &&
                zi->seek64(zi->file_ops.context, zi->archive_stream, static_cast<std::int64_t>(position),
                           SEEK_ORIGIN_START) == 0;
    } else {
        // From the start the 32-bit offset is taken as unsigned: 2 GiB to 4 GiB - 1 stay reachable.
        moved =
            position <= kMaxPosition &&
            zi->file_ops.seek(zi->file_ops.context, zi->archive_stream,
                              static_cast<std::int32_t>(static_cast<std::uint32_t>(position)), SEEK_ORIGIN_START) == 0;
    }
    return moved || stream_failure(zi);
}

// Through a 32-bit table the archive ends at 4 GiB - 1 at the latest.
bool zip_internal::ziplocal_fits(const zip_archive* zi, std::uint64_t count) {
    if (zi->tell64 != nullptr) return count <= static_cast<std::uint64_t>(INT64_MAX) - zi->position;
    return zi->position + count <= kMaxPosition;
}

int zip_internal::ziplocal_put_fields(zip_archive* zi, const zip_field* fields, std::size_t count) {
    int result = ZIP_RESULT_OK;
    for (std::size_t i = 0; i < count && result == ZIP_RESULT_OK; ++i) {
        // As ziplocal_put_inmemory64, all eight bytes made at once (one
        // store) and the first `size` of them written.
        const int n = fields[i].size;
        const std::uint64_t value = n < 8 && (fields[i].value >> (8 * n)) != 0 ? ~std::uint64_t{0} : fields[i].value;
        unsigned char bytes[8];
        for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(value >> (8 * b));
        result = ziplocal_write_bytes(zi, bytes, static_cast<std::uint32_t>(n));
    }
    return result;
}

void zip_internal::ziplocal_putValue_inmemory(void* dest, std::uint32_t value, int n) {
    auto* out = static_cast<unsigned char*>(dest);
    const bool too_large = n < 4 && (static_cast<std::uint64_t>(value) >> (8 * n)) != 0;
    for (int i = 0; i < n; ++i) {
        out[i] = too_large ? 0xFF : static_cast<unsigned char>(value >> (8 * i));
    }
}

int zip_internal::ziplocal_putValue(const filefunc_table* file_ops, void* stream, std::uint32_t value, int n) {
    unsigned char bytes[4];
    ziplocal_putValue_inmemory(bytes, value, n);
    const auto count = static_cast<std::uint32_t>(n);
    return file_ops->write(file_ops->context, stream, bytes, count) == count ? ZIP_RESULT_OK : ZIP_RESULT_IO_ERROR;
}

namespace {

// Opens through `ops`, whose tell and seek serve unless tell64 and seek64 are given.
zip_archive* open_archive(const char* path, int append, const filefunc_table& ops, tell64_file_func tell64,
                          seek64_file_func seek64) {
    // Anything else would need the writer to read what is there; nothing is touched.
    if (append != ZIP_OPEN_CREATE && append != ZIP_OPEN_CREATE_AFTER) return nullptr;
    void* stream = ops.open(ops.context, path, append == ZIP_OPEN_CREATE ? kOpenCreate : kOpenExisting);
    if (stream == nullptr) return nullptr;
    // After an existing file: its bytes stay, the archive begins at its end,
    // and every stored offset counts from the start of the file.
    bool placed = true;
    if (append == ZIP_OPEN_CREATE_AFTER) {
        placed = tell64 != nullptr ? seek64(ops.context, stream, 0, SEEK_ORIGIN_END) == 0
                                   : ops.seek(ops.context, stream, 0, SEEK_ORIGIN_END) == 0;
    }
    std::int64_t start = -1;
    if (!placed) {
        // The stream is closed below; nothing was written.
    } else if (tell64 != nullptr) {
        start = tell64(ops.context, stream);
    } else {
        const std::int32_t told = ops.tell(ops.context, stream);
        if (told != -1) start = static_cast<std::uint32_t>(told);
    }
    auto* zi = start < 0 ? nullptr : static_cast<zip_archive*>(std::malloc(sizeof(zip_archive)));
    if (zi == nullptr) {
        (void)ops.close(ops.context, stream);
        return nullptr;
    }
    ::new (static_cast<void*>(zi)) zip_archive{};  // every field zero, every pointer null
    zi->file_ops = ops;
    zi->tell64 = tell64;
    zi->seek64 = seek64;
    zi->archive_stream = stream;
    zi->start_position = static_cast<std::uint64_t>(start);
    zi->position = zi->start_position;
    return zi;
}

}  // namespace

zip_archive* zipOpen2_64(const char* path, int append, const void*, const filefunc64_table* table) {
    filefunc64_table t64;
    if (table != nullptr) t64 = *table;
    else fill_fopen64_filefunc(&t64);
    // read is never called and error is optional; the rest the writer needs.
    if (t64.open == nullptr || t64.write == nullptr || t64.tell64 == nullptr || t64.seek64 == nullptr ||
        t64.close == nullptr) {
        return nullptr;
    }
    const filefunc_table ops{t64.open, t64.read, t64.write, nullptr, nullptr, t64.close, t64.error, t64.context};
    return open_archive(path, append, ops, t64.tell64, t64.seek64);
}

zip_archive* zipOpen2(const char* path, int append, const void* reserved, const filefunc_table* table) {
    if (table == nullptr) return zipOpen2_64(path, append, reserved, nullptr);
    if (table->open == nullptr || table->write == nullptr || table->tell == nullptr || table->seek == nullptr ||
        table->close == nullptr) {
        return nullptr;
    }
    return open_archive(path, append, *table, nullptr, nullptr);
}

zip_archive* zipOpen(const char* path, int append) { return zipOpen2_64(path, append, nullptr, nullptr); }

const char* zipVersion() { return KESTRUP_VERSION_STRING; }
