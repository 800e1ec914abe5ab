// Chunks: blocks of entry data on their way to the archive (compressed
// output, or a stored block), in lists that keep their order.
//
// Who owns what, and which thread touches it: a chunk belongs to whoever
// holds the list it is on (a job's or a block's under the pool's lock in
// tool/parallel_add.cpp, or the writer's own); passing a list passes its
// chunks. Nothing here locks or keeps state of its own.
//
// Results: new_chunk returns null without memory; the rest cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the writer would empty its output buffer for this chunk: while a
// piece is handed over (with that piece's index), or while the entry (or a
// block of it) is closed.
enum class flush_point : unsigned char { write, close };

struct chunk {
    chunk* next;
    std::uint32_t size;
    std::uint32_t capacity;
    flush_point when;
    std::uint64_t piece;  // for flush_point::write
    unsigned char data[1];
};

// A chunk of `capacity` bytes, empty; null without memory.
[[nodiscard]] chunk* new_chunk(std::uint32_t capacity);
// What a chunk costs against the memory budget: its header and capacity.
[[nodiscard]] std::size_t cost_of(const chunk* c);

struct chunk_list {
    chunk* first = nullptr;
    chunk* last = nullptr;
    std::size_t count = 0;
};

void chunk_list_add(chunk_list* list, chunk* c);
// The first chunk, off the list; null when it is empty.
[[nodiscard]] chunk* chunk_list_take(chunk_list* list);
// Frees every chunk and empties the list.
void chunk_list_free(chunk_list* list);
// `to` takes every chunk of `from` (to must be empty), which is left empty.
void chunk_list_move(chunk_list* to, chunk_list* from);
