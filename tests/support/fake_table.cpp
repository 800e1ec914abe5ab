/*
 * Backs a file-function table with one fake_file, which serves as both the context and the stream
 * handle, so a call can tell a foreign or null stream by comparing pointers. Each operation passes
 * through record, which logs it and decides whether it is the one to fail, before it touches the
 * position, length or bytes. A write stores nothing until an open has succeeded. Positions are
 * absolute and include the start offset, while the kept bytes begin at that offset.
 */
#include "fake_table.h"

#include <algorithm>
#include <cstring>

namespace {

fake_file* file_of(void* context) { return static_cast<fake_file*>(context); }

// Records the call; true when this call is the one chosen to fail.
bool record(fake_file* f, fake_call call) {
    // The log's size before the push is this call's index: with fail_call 2 the third call fails,
    // and the default of -1 matches none.
    const bool fails = static_cast<long>(f->calls.size()) == f->fail_call;
    f->calls.push_back(call);
    if (fails) ++f->faults;
    return fails;
}

void* fake_open(void* context, const char* name, int mode) {
    fake_file* f = file_of(context);
    if (record(f, {'o', 0, 0, mode})) return nullptr;
    if (name == nullptr) return nullptr;
    f->name_opened = name;
    f->is_open = true;
    ++f->opens;
    // The mode is only recorded: each successful open starts over with no bytes and with position
    // and length at start.
    f->position = f->start;
    f->length = f->start;
    f->bytes.clear();
    return f;
}

std::uint32_t fake_read(void* context, void*, void*, std::uint32_t size) {
    record(file_of(context), {'r', size, 0, 0});
    return 0;
}

std::uint32_t fake_write(void* context, void* stream, const void* buf, std::uint32_t size) {
    fake_file* f = file_of(context);
    std::uint32_t count = size;
    // The minimum keeps the result within the request: 10 bytes with short_count 4 store 4 and
    // move the position by 4.
    if (record(f, {'w', size, 0, 0})) count = std::min(size, f->short_count);
    if (stream != f || !f->is_open) return 0;
    if (f->keep_bytes) {
        // With start 100 and position 130 the index is 30, so a write of 4 needs 34 kept bytes. A
        // gap left by seeking past the end fills with zeros, and a rewrite inside the data keeps
        // what follows it.
        const std::uint64_t at = f->position - f->start;
        if (f->bytes.size() < at + count) f->bytes.resize(at + count);
        // memcpy must not get a null pointer, even for zero bytes, and an empty vector may have
        // one.
        if (count != 0) std::memcpy(f->bytes.data() + at, buf, count);
    }
    f->position += count;
    f->length = std::max(f->length, f->position);
    return count;
}

std::int32_t fake_tell(void* context, void* stream) {
    fake_file* f = file_of(context);
    if (record(f, {'t', 0, 0, 0})) return -1;
    // 0xFFFFFFFF passes this test but converts to -1, the failure value. Positions from 2 GiB up
    // come back negative, so the caller has to read the result as unsigned.
    if (stream != f || f->position > 0xFFFFFFFFu) return -1;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(f->position));
}

// Both seek slots: `from_start` is where SEEK_ORIGIN_START puts the position.
std::int32_t seek_to(void* context, void* stream, std::int64_t offset, std::int64_t from_start, int origin) {
    fake_file* f = file_of(context);
    if (record(f, {'s', 0, offset, origin})) return -1;
    if (stream != f) return -1;
    std::int64_t target = 0;
    switch (origin) {
    case SEEK_ORIGIN_START: target = from_start; break;
    case SEEK_ORIGIN_CURRENT: target = static_cast<std::int64_t>(f->position) + offset; break;
    case SEEK_ORIGIN_END: target = static_cast<std::int64_t>(f->length) + offset; break;
    default: return -1;
    }
    // A position below start would make the subtraction in fake_write wrap. Seeking past the end
    // is allowed and leaves length alone until something is written.
    if (target < static_cast<std::int64_t>(f->start)) return -1;
    f->position = static_cast<std::uint64_t>(target);
    return 0;
}

// An offset of 0x80000000 arrives as -2147483648: from the start it means 2147483648, from the
// other origins it stays negative.
std::int32_t fake_seek(void* context, void* stream, std::int32_t offset, int origin) {
    // A 32-bit table's start offset is unsigned.
    return seek_to(context, stream, offset, static_cast<std::uint32_t>(offset), origin);
}

std::int64_t fake_tell64(void* context, void* stream) {
    fake_file* f = file_of(context);
    if (record(f, {'t', 0, 0, 0})) return -1;
    if (stream != f) return -1;
    return static_cast<std::int64_t>(f->position);
}

std::int32_t fake_seek64(void* context, void* stream, std::int64_t offset, int origin) {
    return seek_to(context, stream, offset, offset, origin);
}

int fake_close(void* context, void* stream) {
    fake_file* f = file_of(context);
    // A close chosen to fail still closes the stream and counts in closes.
    const bool fails = record(f, {'c', 0, 0, 0});
    if (stream == f) {
        f->is_open = false;
        ++f->closes;
    }
    return fails ? -1 : 0;
}

// A failing call reports an error recorded for the stream.
int fake_error(void* context, void*) { return record(file_of(context), {'e', 0, 0, 0}) ? 1 : 0; }

}  // namespace

// Sizes are those requested, in call order, so a short write shows its full request.
std::vector<std::uint32_t> fake_file::write_sizes() const {
    std::vector<std::uint32_t> sizes;
    for (const fake_call& c : calls) {
        if (c.op == 'w') sizes.push_back(c.size);
    }
    return sizes;
}

// The offset counts from the first kept byte, not from absolute position 0, and offset + n must
// not exceed bytes.size().
std::vector<unsigned char> fake_file::slice(std::uint64_t offset, std::uint64_t n) const {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + n)};
}

namespace {

// The slots both tables have.
template <typename Table>
void fill_common(Table* table, fake_file* file) {
    table->open = fake_open;
    table->read = fake_read;
    table->write = fake_write;
    table->close = fake_close;
    table->error = fake_error;
    // Only the pointer is kept, so the file must outlive the table's use and stay at its address.
    table->context = file;
}

}  // namespace

void fill_fake_filefunc(filefunc_table* table, fake_file* file) {
    fill_common(table, file);
    table->tell = fake_tell;
    table->seek = fake_seek;
}

void fill_fake_filefunc64(filefunc64_table* table, fake_file* file) {
    fill_common(table, file);
    table->tell64 = fake_tell64;
    table->seek64 = fake_seek64;
}
