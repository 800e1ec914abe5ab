// The one scan of kestrup's arguments and list files: it says which argument
// names the archive, which files come next, in order, and the compression
// level, path prefix and entry comment in force for each. The writer
// (kestrup_main) and the read-ahead of parallel compression each run an
// instance of it over the same arguments, so both see the same files at the
// same levels; neither has a scan of its own.
//
// The rules it follows: options ("-0".."-9", "-C", "-c", "-p" taking the
// next arguments as values, in the order of the letters; other letters and a
// lone "-" ignored) may stand anywhere; the first argument that is not an
// option names the archive; after it, "@name" is a list file and anything
// else a file. A list file has one name per line, read 259 bytes at a time
// and trimmed of white space; empty lines and "#" lines are not files; with
// no pending comment (-c), "##" lines give the next file of the list its
// comment, joined by line feeds; with one, every file of the list gets it.
// A plain file argument consumes the pending comment, a list does not.
//
// Who owns what, and which thread touches it:
//  - An arg_scan belongs to whoever declared it and is used by one thread at
//    a time: the writer's by the writer thread; the read-ahead's by the
//    thread that holds the read-ahead's role (tool/read_ahead.h), outside
//    the pool's lock.
//  - argv belongs to the caller and must outlive the scan. The texts in an
//    item, and global_comment, point into argv or into the scan (its line
//    buffer, its copy of a list line, the list comment); those in the scan
//    stay valid until the next arg_scan_next or arg_scan_end on it.
//  - The scan owns the open list file, the list comment and the line copy;
//    arg_scan_end (also run by the destructor) releases them.
#pragma once

#include <cstddef>
#include <cstdio>

// What the instance is for.
enum class arg_scan_mode : unsigned char {
    // Everything the writer needs: "##" comments gathered (strdup, then
    // realloc), each file line of a list copied to the heap (strdup), and
    // `stop` asked before each argument and each list line.
    writer,
    // Names and levels alone, for reading ahead: no comment is gathered and
    // nothing is allocated. A list that is not a regular file (a pipe, a
    // FIFO, a terminal) can be read only once, and its lines belong to the
    // writer: it ends the scan (kScanListNotRegular).
    read_ahead,
};

enum class arg_scan_kind : unsigned char {
    archive,  // the first argument that is not an option
    file,     // a file to add, from the command line or a list
};

// One result of arg_scan_next. For kScanItem: the archive name or the file,
// with the settings in force for it. For kScanListUnopened and
// kScanListUnreadable: `name` is the list file's name, the rest as for a file.
struct arg_scan_item {
    arg_scan_kind kind = arg_scan_kind::file;
    const char* name = nullptr;
    int level = -1;                 // -1 (zlib's default) until a digit option
    const char* path = "";          // the path prefix, never null
    const char* comment = nullptr;  // a file's entry comment, or null; read_ahead mode: always null
    bool from_list = false;         // the file is a line of a list file
};

// Results of arg_scan_next.
inline constexpr int kScanItem = 0;            // *item holds the archive name or the next file
inline constexpr int kScanEnd = 1;             // no argument is left (and no list is open)
inline constexpr int kScanListUnopened = 2;    // a list file cannot be opened; the scan goes on after it
inline constexpr int kScanNoMemory = 3;        // writer mode: no memory for a list comment or a line copy
inline constexpr int kScanListUnreadable = 4;  // a read of a list file failed; its other lines are not read
inline constexpr int kScanListNotRegular = 5;  // read_ahead mode: a list that is not a regular file; scan over
inline constexpr int kScanStopped = 6;         // writer mode: `stop` returned true; nothing was consumed since

struct arg_scan {
    arg_scan() = default;
    arg_scan(const arg_scan&) = delete;
    arg_scan& operator=(const arg_scan&) = delete;
    ~arg_scan();

    // The caller's, read-only for it.
    arg_scan_mode mode = arg_scan_mode::writer;
    int argc = 0;
    char* const* argv = nullptr;
    bool (*stop)() = nullptr;  // writer mode: asked before each argument and each list line; may be null
    // The settings as the scan stands; the caller may read them at any time.
    int next = 1;  // the next argument to examine
    int level = -1;
    const char* path = "";
    const char* pending_comment = nullptr;
    const char* global_comment = nullptr;  // the last "-C" so far
    bool archive_seen = false;
    // The scan's own.
    bool over = false;  // read_ahead mode: nothing more will be read
    std::FILE* list = nullptr;
    const char* list_name = nullptr;
    char* list_comment = nullptr;
    char* line_copy = nullptr;
    bool list_item_out = false;  // the last item was a list line: its copy and comment go with the next call
    char line[260];              // one list line of up to 259 bytes and its terminator
};

// Makes `scan` a fresh scan of argv[1] to argv[argc - 1] in `mode`; `stop`
// (writer mode only; may be null) says when the run must stop at once.
void arg_scan_begin(arg_scan* scan, arg_scan_mode mode, int argc, char* const* argv, bool (*stop)() = nullptr);

// The next thing the arguments name, in *item: one of the results above.
// Every call first frees what the previous item pointed to in the scan.
// After kScanEnd and kScanListNotRegular every further call returns
// kScanEnd. kScanNoMemory and kScanListUnreadable close the list first;
// after them, and after kScanListUnopened, the next call goes on with the
// next argument. After kScanStopped the next call tries the same again.
[[nodiscard]] int arg_scan_next(arg_scan* scan, arg_scan_item* item);

// After kScanListUnopened for `list_name`: tries to open that list again
// (what it lacked may have been given back meanwhile) and, when it opens,
// makes it the list the next call reads. False, with errno (and on Windows
// _doserrno) as the failed open left them, when it still cannot be opened.
[[nodiscard]] bool arg_scan_reopen_list(arg_scan* scan, const char* list_name);

// Closes the list file and frees what the scan holds. The scan may be begun
// again; a second end does nothing.
void arg_scan_end(arg_scan* scan);
