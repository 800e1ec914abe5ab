// POSIX only: the stand-in's handle table. Handles are slots of one fixed
// table, so that opening a file allocates nothing and a handle can be
// checked before it is used. Each slot of an open file remembers the
// file's identity (device and inode), its access and its share mode;
// CreateFileA and _fsopen compare a new request with every open slot of
// the same file (sharing_refused), as Windows does, and a rename or delete
// is refused while a slot holds the file without FILE_SHARE_DELETE.
//
// The table is the process's; a slot belongs to the handle it was taken
// for until that handle is closed. As on Windows, any thread may open,
// look up and close files: taking and giving back a slot, and the sharing
// check, happen under the slot lock (slot_hold); a slot's transfers and
// position belong to the one thread that uses the handle. Results:
// take_slot returns a free slot's index or -1 when all are taken; slot_of
// returns the slot of a handle or null when the handle is not one of that
// kind; the *_refused checks return true when Windows would refuse.
#pragma once

#ifndef _WIN32

#include <cstdint>

#include <sys/stat.h>

#include "platform/winapi.h"
#include "platform/write_cache_posix.h"

namespace kestrup_platform {

enum class slot_kind { free_slot, file, find };

struct handle_slot {
    slot_kind kind;
    int fd;
    dev_t device;
    ino_t inode;
    DWORD access;  // GENERIC_READ and/or GENERIC_WRITE
    DWORD share;   // FILE_SHARE_* bits
    // Regular files keep their file pointer here and transfer with pread and
    // pwrite, so that moving or asking for the pointer costs no system call;
    // anything else (a pipe, a device) uses the descriptor's own offset.
    bool own_position;
    std::int64_t position;
    // What the open's fstat saw: GetFileType, GetFileSize and GetFileTime
    // answer from it.
    DWORD type;
    std::uint64_t size;
    FILETIME write_time;
};

// More than the archiver ever holds at once: the archive, a list file, and
// one input and one look-up per thread that reads ahead.
constexpr int kSlotCount = 1024;
extern handle_slot slots[kSlotCount];

// The slot lock for one scope, taken at once or later; given back at its end.
class slot_hold {
public:
    explicit slot_hold(bool take_now) {
        if (take_now) lock();
    }
    ~slot_hold() {
        if (owned_) unlock();
    }
    slot_hold(const slot_hold&) = delete;
    slot_hold& operator=(const slot_hold&) = delete;
    void lock();
    void unlock();
    bool owns_lock() const { return owned_; }

private:
    bool owned_ = false;
};

inline HANDLE handle_of(int index) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(index + 1)); }

inline handle_slot* slot_of(HANDLE h, slot_kind kind) {
    const auto value = reinterpret_cast<std::intptr_t>(h);
    if (value < 1 || value > kSlotCount) return nullptr;
    handle_slot* slot = &slots[value - 1];
    return slot->kind == kind ? slot : nullptr;
}

inline int slot_index(const handle_slot* slot) { return static_cast<int>(slot - slots); }

// Does the slot hold the write-behind cache?
[[nodiscard]] inline bool owns_cache(const handle_slot* slot) { return write_cache_owned_by(slot_index(slot)); }

// Under the slot lock.
[[nodiscard]] int take_slot();

// Would a request for `access` with `share` be refused by an open slot of
// the file (device, inode)? Under the slot lock.
[[nodiscard]] bool sharing_refused(dev_t device, ino_t inode, DWORD access, DWORD share);

// The same for the file at `name`; false when there is none. Under the slot lock.
[[nodiscard]] bool sharing_refused(const char* name, DWORD access, DWORD share);

// Windows renames and deletes no file that is open without FILE_SHARE_DELETE.
[[nodiscard]] bool delete_refused(const char* name);

}  // namespace kestrup_platform

#endif
