/*
 * Queues malloc'd chunks in singly linked lists: adding at the tail and taking from the head keeps
 * their order without walking the list.
 */
#include "tool/chunks.h"

#include <cstdlib>

chunk* new_chunk(std::uint32_t capacity) {
    // Header and bytes share one allocation, so a single free releases both; data[1] only marks
    // where the bytes start.
    void* memory = std::malloc(offsetof(chunk, data) + capacity);
    if (memory == nullptr) return nullptr;
    auto* c = static_cast<chunk*>(memory);
    c->next = nullptr;
    c->size = 0;
    c->capacity = capacity;
    c->when = flush_point::write;
    c->piece = 0;
    return c;
}

// Counts capacity, not size, so the cost stays the same as the chunk fills.
std::size_t cost_of(const chunk* c) { return offsetof(chunk, data) + c->capacity; }

void chunk_list_add(chunk_list* list, chunk* c) {
    c->next = nullptr;
    if (list->last != nullptr) list->last->next = c;
    else list->first = c;
    list->last = c;
    ++list->count;
}

chunk* chunk_list_take(chunk_list* list) {
    chunk* c = list->first;
    if (c == nullptr) return nullptr;
    list->first = c->next;
    // Otherwise the next add would link through a chunk the list no longer owns.
    if (list->first == nullptr) list->last = nullptr;
    --list->count;
    c->next = nullptr;
    return c;
}

void chunk_list_free(chunk_list* list) {
    for (chunk* c = list->first; c != nullptr;) {
        // Read before the free, which ends the chunk's life.
        chunk* next = c->next;
        std::free(c);
        c = next;
    }
    *list = chunk_list{};
}

void chunk_list_move(chunk_list* to, chunk_list* from) {
    *to = *from;
    *from = chunk_list{};
}
