// The archive file of one run, written so that no run can lose a file.
//
// The archive is written to a new temporary file beside its target (same
// directory, unique name, created exclusively so that no link or file there
// is ever followed or replaced) and renamed over the target only after it
// is complete. A failed or interrupted run removes the temporary file and
// leaves whatever the target name stood for exactly as it was.
//
//   output_file out{};
//   zip_archive* zf = output_file_open(&out, name, &table);  // null: cannot be created
//   ... entries, checking output_file_interrupted() at safe points ...
//   const int closed = zipClose(zf, comment);
//   const int kept = output_file_finish(&out, everything_ok && closed == ZIP_RESULT_OK);
//   output_file_end_run(&out);  // after the last line is printed
//
// The target, for the whole time the archive is being written:
//  - A link is followed (POSIX): the file it leads to is what gets replaced,
//    the temporary file lies in that file's directory, and the link itself
//    is never touched. A dangling link leads to the file it names.
//  - An existing target must be a regular file that this process may open
//    for writing (not a directory, device, FIFO or socket, not read-only,
//    not held open without sharing by another program); anything else is
//    refused at the open and never touched. It is held open, without
//    sharing, so that the run cannot read it as an input or a list.
//  - A missing target is created empty, exclusively, and held the same way,
//    so that naming it as an input fails just as naming the archive being
//    written always has. A failed run removes it again (only while it is
//    still the file this run created).
//  - The target's directory is held open (POSIX) from the open to the
//    finish; the temporary file (and a target this run created) is created,
//    renamed and removed relative to it, and the archive is put in place
//    only while the directory still stands at its path: a directory moved
//    or replaced during the run, even before the temporary file is
//    created, keeps nothing of it. A target the rename could not
//    replace (a sticky directory, a file of another owner) is refused.
//  - Temporary names are a dot and at least 12 random letters, one more
//    than the target's own name has where the path allows.
//  - The temporary file gets the permission bits (and, where allowed, the
//    owner) of the file it will replace, or those of a new file; until
//    then only its owner can open it.
//
// Signals (POSIX) and console events (Windows) are caught from
// output_file_open to output_file_end_run (tool/run_signals.h): the first
// only marks the run as interrupted, output_file_finish then removes the
// temporary file, and output_file_end_run ends the process with the
// signal's own status. A second signal on POSIX removes the temporary file
// (and a target this run created) and ends the process at once, unless
// the archive is already going in place. output_file_interrupted and
// the other calls about the run's signals come with this header. Standard
// output is flushed before the rename, and again by output_file_end_run: once the
// archive is in place nothing is left to write, so the exit status alone
// tells whether it is (0) or the target is as it was (anything else).
//
// Ownership and threads: the caller owns the record and keeps it in place
// from output_file_open to output_file_end_run; one record is active in a
// process at a time. Every function is called from the thread that runs
// the run; output_file_interrupted may be called from any thread. The
// signal handlers read the record's names and flags; they never write it.
// Nothing here prints.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "io/ioapi.h"
#include "platform/winapi.h"
#include "tool/run_signals.h"
#include "zip/zip.h"
#ifndef _WIN32
#include "platform/directory_posix.h"
#endif

// Longest path of a target (after its links are followed) or a temporary
// file, terminator included.
inline constexpr std::size_t kOutputPathCapacity = 4096;

// Results of output_file_finish.
inline constexpr int OUTPUT_FILE_KEPT = 0;         // the archive is in the target's place
inline constexpr int OUTPUT_FILE_DISCARDED = 1;    // not kept, as asked; the target is as it was
inline constexpr int OUTPUT_FILE_INTERRUPTED = 2;  // not kept because a signal came; the target is as it was
inline constexpr int OUTPUT_FILE_FAILED = -1;      // could not be put in place; the target is as it was

struct output_file {
    char target[kOutputPathCapacity];  // the file to be replaced: the name given, links followed
    char temp[kOutputPathCapacity];    // the temporary file, once named
    HANDLE hold;                       // the target, held open without sharing; null when not held
    bool created_target;               // the target did not exist and this run created it empty
    std::uint32_t created_volume;      // identity of the created target (volume serial number,
    std::uint64_t created_index;       //   file index), for removing it only while it is ours
    std::atomic<bool> temp_exists;     // the temporary file exists and is this run's
    std::atomic<bool> created_exists;  // the created target is still this run's, to be removed on failure
    bool active;                       // between a successful open and finish
    bool kept;                         // finish put the archive in place
    DWORD open_error;                  // platform error of the last attempt to create the temporary file
    filefunc64_table inner;            // the caller's table
    filefunc64_table table;            // the caller's table, creating exclusively; context: this record
#ifndef _WIN32
    held_directory dir;   // the target's directory, held from the open to the finish
    std::size_t name_at;  // where the file's own name begins in target and temp
    bool had_target;      // the target existed when the run began
    unsigned mode;        // permission bits for the temporary file
    unsigned owner;       // owner and group of the target it replaces
    unsigned group;
    // Null but in tests: called just before each attempt to create the
    // temporary file (a test moves the directory there).
    void (*before_temp_created)(const output_file* out);
#endif
};

// Creates the archive for the target `name` through `table` (the platform's
// table; every operation is passed through, the open made exclusive) and
// catches the signals. On POSIX the temporary file is created here,
// relative to the held directory, and its handle given to `table` as a
// stream of the Windows table: `table` must be fill_win32_filefunc64's, or
// pass its streams on to those operations. `name` is not kept. Returns the writer's handle, or
// null when the target is refused, cannot be held, or the temporary file
// or the handle cannot be made; then nothing is left behind and the record
// is inactive (output_file_finish does nothing; output_file_end_run is still
// due). The record must be zero-initialised.
[[nodiscard]] zip_archive* output_file_open(output_file* out, const char* name, const filefunc64_table* table);

// Ends the archive's file after zipClose has closed it. With `keep`,
// standard output is flushed first; then, with no signal come, the archive
// is renamed over the target (Windows: MoveFileExA
// with MOVEFILE_REPLACE_EXISTING) after the held target is let go; a signal
// that comes later no longer stops it. Otherwise, and when the rename fails,
// the temporary file and a target this run created are removed. Results:
// OUTPUT_FILE_KEPT, OUTPUT_FILE_DISCARDED (also for an inactive record),
// OUTPUT_FILE_INTERRUPTED, OUTPUT_FILE_FAILED.
[[nodiscard]] int output_file_finish(output_file* out, bool keep);

// The last step of a run that called output_file_open: flushes standard
// output. If a signal came in and the archive was not kept, ends the
// process with that signal's status; it does not return. Otherwise puts
// the signal handling back as it was before the open and returns; after
// output_file_hold_signals_to_exit, a run whose archive was kept instead
// leaves the caught signals blocked on this thread (POSIX; on Windows the
// console handler stays, taking Ctrl-C as nothing), so that no signal
// between the rename and the process's exit can end it with a status
// other than 0.
void output_file_end_run(output_file* out);
