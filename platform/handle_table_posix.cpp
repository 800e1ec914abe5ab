// The handle table: its slots, its lock and the sharing checks.
#include "platform/handle_table_posix.h"

#ifndef _WIN32

#include <algorithm>

#include <pthread.h>

#include "platform/write_cache_posix.h"

namespace kestrup_platform {

handle_slot slots[kSlotCount];

namespace {

// As on Windows, any thread may open, look up and close files. Taking and
// giving back a slot, and the sharing check that compares a request with
// every open slot, happen under this lock; a slot's transfers and position
// belong to the one thread that uses the handle. A pthread mutex, not the
// standard library's, which reports a failed lock by throwing: the library
// built of this code needs no C++ runtime, so that a C program links it
// statically.
pthread_mutex_t slot_lock = PTHREAD_MUTEX_INITIALIZER;

// One past the highest slot ever taken: the sharing check looks no further.
int slots_in_use = 0;

// Would a request for `access` with `share` be refused while `slot` is open?
bool conflicts(const handle_slot& slot, DWORD access, DWORD share) {
    if ((access & GENERIC_READ) != 0 && (slot.share & FILE_SHARE_READ) == 0) return true;
    if ((access & GENERIC_WRITE) != 0 && (slot.share & FILE_SHARE_WRITE) == 0) return true;
    if ((slot.access & GENERIC_READ) != 0 && (share & FILE_SHARE_READ) == 0) return true;
    if ((slot.access & GENERIC_WRITE) != 0 && (share & FILE_SHARE_WRITE) == 0) return true;
    return false;
}

}  // namespace

// A default mutex locked by a thread that does not hold it cannot fail.
void slot_hold::lock() {
    (void)pthread_mutex_lock(&slot_lock);
    owned_ = true;
}

void slot_hold::unlock() {
    owned_ = false;
    (void)pthread_mutex_unlock(&slot_lock);
}

// Under slot_lock.
int take_slot() {
    for (int i = 0; i < kSlotCount; ++i) {
        if (slots[i].kind == slot_kind::free_slot) {
            slots_in_use = std::max(slots_in_use, i + 1);
            return i;
        }
    }
    return -1;
}

// Under slot_lock.
bool sharing_refused(dev_t device, ino_t inode, DWORD access, DWORD share) {
    for (int i = 0; i < slots_in_use; ++i) {
        const handle_slot& slot = slots[i];
        if (slot.kind == slot_kind::file && slot.device == device && slot.inode == inode &&
            conflicts(slot, access, share)) {
            return true;
        }
    }
    return false;
}

bool sharing_refused(const char* name, DWORD access, DWORD share) {
    struct stat st;
    if (::stat(name, &st) != 0) return false;  // nothing there to share
    return sharing_refused(st.st_dev, st.st_ino, access, share);
}

// Windows renames and deletes no file that is open without FILE_SHARE_DELETE.
bool delete_refused(const char* name) {
    struct stat st;
    if (::lstat(name, &st) != 0) return false;
    for (const handle_slot& slot : slots) {
        if (slot.kind == slot_kind::file && slot.device == st.st_dev && slot.inode == st.st_ino &&
            (slot.share & FILE_SHARE_DELETE) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace kestrup_platform

#endif
