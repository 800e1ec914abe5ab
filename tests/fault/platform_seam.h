// Test-only seam over the platform calls that put the archive in place.
// The fault test program is linked with -Wl,--wrap for CreateFileA,
// CloseHandle, directory_create_file, directory_rename, directory_remove
// (the POSIX calls that create, rename and remove the run's files in the
// held directory; the Windows build uses CreateFileA, MoveFileExA and
// DeleteFileA there instead, and these tests are POSIX only),
// GetFileInformationByHandle, GetFileType, ReadFile, SetFilePointer and
// ReOpenFile (by their C++ symbol names, in namespace kestrup_platform), so
// that every call our own libraries make to them from another object file
// goes through the wrappers in platform_seam.cpp. A wrap binds only what the linker resolves by that
// name: a call made inside the platform's own object file, or to a changed
// signature, passes it by. So every wrapper counts the calls it sees
// (calls_through), and test_seam_binding.cpp has the tool reach each one;
// every fault test asserts with faults() that the faults it asked for were
// injected.
// While counting, the wrappers number the calls from 1 and can make the
// chosen one fail the way the platform reports it:
//   CreateFileA: nothing opened or created, ERROR_ACCESS_DENIED;
//   CloseHandle: the handle is closed, but FALSE with ERROR_DISK_FULL, as
//     when the last bytes held for the file find the disk full;
//   directory_create_file: nothing created, ERROR_ACCESS_DENIED;
//   directory_rename, directory_remove: nothing renamed or removed, false
//     with errno EACCES;
//   GetFileInformationByHandle: FALSE, ERROR_INVALID_HANDLE;
//   GetFileType: FILE_TYPE_UNKNOWN.
// Counters may be read from any thread; the other functions are called by
// the test's own thread while no run is going.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform_seam {

struct call {
    std::string function;
    std::string name;  // the file name the call was given, if any (in the held directory: the name in it)
    bool failed;
};

// Reads of a file opened (CreateFileA) as `name`, or reopened (ReOpenFile)
// from such a handle, fail from the first read that would take its byte
// `offset` or beyond: that ReadFile returns FALSE with ERROR_READ_FAULT and
// no bytes, as a bad sector does; the reads before it bring their bytes. `times` failures, then the reads work again
// (0: every such read fails). Any thread may read; an empty name ends it.
void fail_reads(const std::string& name, unsigned long long offset, int times = 0);

// Once a file is opened (CreateFileA) as `name`, the file `with` is renamed
// over that name, as a log rotation replaces a file: whoever opens the name
// later gets the new file, the open handle keeps the old one. Once only; an
// empty name ends it.
void replace_after_open(const std::string& name, const std::string& with);

// While on, every directory_remove fails (nothing removed; each a fault),
// so that the files a failed run would remove stay to be looked at.
void keep_removed(bool on);

// Once a read of a file opened (CreateFileA) as `name`, or reopened from
// such a handle, has brought its byte `offset` (or a byte beyond it),
// `change` runs, once: the file changing on disk between two reads, as
// another program writing it would. Several offsets may be given; each
// change runs at the first read past its offset, in that thread, after
// that read. Until the last change is made, the file's reads go one at a
// time, so that every change falls between two reads on every thread: no
// read comes while one is made, however the threads are scheduled. An
// empty name ends it.
void change_after_read(const std::string& name,
                       const std::vector<std::pair<unsigned long long, std::function<void()>>>& changes);

// Orders reads as a slow scheduler could. For each hold: the first read
// of a file opened as `name` (or reopened from such a handle) whose bytes
// would take in its byte `byte` waits, before it reads, until a read of a
// file opened as `until` (or reopened) has been asked for from a position
// in [from, to), on any thread (that read itself may fail, fail_reads
// deciding). It waits at most `limit`, then reads all the same, and
// held_reads() says it timed out. Each hold once; an empty list ends them.
// Not a fault: faults() does not count holds.
struct read_hold {
    std::string name;
    unsigned long long byte;
    std::string until;
    unsigned long long from, to;
};
void hold_reads(const std::vector<read_hold>& to_hold, std::chrono::milliseconds limit);
struct hold_outcome {
    bool reached = false;    // the read to hold came
    bool timed_out = false;  // ... and the read it waited for did not, within the limit
};
// Since the last hold_reads(), one for each hold, in its order.
std::vector<hold_outcome> held_reads();

// Starts counting from 0; fail_at: the number of the call to fail, 0 for none.
void start(long fail_at = 0);
void stop();
std::vector<call> log();  // a copy: the next start() clears the calls

// Faults injected (calls made to fail, reads made to fail, files replaced
// or changed, removals refused) since the last start(), fail_reads(),
// replace_after_open(), change_after_read() or keep_removed(); and of
// those, the ones injected on another thread than the one that called it.
long faults();
long faults_on_other_threads();

// Calls that went through the wrapper of `function` (its name as in `call`)
// on any thread since the last reset_calls_through(), counting or not.
long calls_through(const std::string& function);
void reset_calls_through();
// The names of the wrapped functions, in the order of the list above.
const std::vector<std::string>& wrapped_functions();

}  // namespace platform_seam
