// The tool's logic, as a library: tool/main.cpp is the program's entry and
// calls kestrup_main; the tests and the fuzz target call these directly.
// Every message goes to standard output.
#pragma once

#include <cstdint>

#include "tool/entry_plan.h"  // entry_needs_zip64, for the tests
#include "zip/zip.h"

// The tool's statuses, the results of add_file_in_zip and of each step of
// kestrup_main's run (the argument scan's included): kStatusOk, one of the
// tool's own failures below (positive), or a result of the writer passed on (negative:
// ZIP_RESULT_* or zlib's, see zip.h), where ZIP_RESULT_IO_ERROR also stands
// for an input file that cannot be opened or read. Any status but kStatusOk
// ends the run: the archive is closed and deleted, and the exit status is 1.
inline constexpr int kStatusOk = ZIP_RESULT_OK;
inline constexpr int kStatusNameOrDate = 1;  // stored name too long, or no date: the file was not found
inline constexpr int kStatusNoMemory = 3;    // no memory for the copy buffer, a list line or comment, a name copy

// Shared name buffer: the archive name, each stored name.
extern char filename_try[];
// -1 (zlib's default) until a digit option sets 0 to 9.
extern int opt_compress_level;

// The whole program: reads the command line, writes the archive, and
// returns the exit status, 0 after a run without failure and 1 after any
// (a status other than kStatusOk).
int kestrup_main(int argc, char* argv[]);

// Stores the disk file `filenameinzip` as one entry named by the cut path
// prefix and the file's base name. Returns kStatusOk when the entry was
// written, kStatusNoMemory without memory for the copy buffer,
// kStatusNameOrDate for a name too long or a file not found,
// ZIP_RESULT_IO_ERROR when beginning, reading or writing failed, otherwise
// the failure of closing the entry. Prints its own progress and failures;
// those after "adding" through the entry's sink (tool/entry_sink.h).
int add_file_in_zip(const char* filenameinzip, const char* path, const char* comment, zip_archive* zf);

// Reads the last-write time of `f` as local DOS date (high 16 bits) and time
// (low 16 bits) into *dt. Returns 1 when the file was found, 0 when not.
int filetime(const char* f, zip_date* tmzip, std::uint32_t* dt);

// The banner line and the usage text.
void do_banner();
void do_help();
