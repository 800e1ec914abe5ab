// The tool's logic, as a library: tool/main.cpp is the program's entry and
// calls kestrup_main; the tests and the fuzz target call these directly.
// Every message goes to standard output.
#pragma once

#include <cstdint>

#include "zip/zip.h"

// Shared name buffer: the archive name, each list line, each stored name.
extern char filename_try[];
// -1 (zlib's default) until a digit option sets 0 to 9.
extern int opt_compress_level;

// The whole program: reads the command line, writes the archive, and
// returns the exit status, 0 after a run without failure and 1 after any.
int kestrup_main(int argc, char* argv[]);

// Stores the disk file `filenameinzip` as one entry named by the cut path
// prefix and the file's base name. Returns 0 when the entry was written, 3
// without memory for the copy buffer, 1 for a name too long or a file not
// found, -1 when beginning, reading or writing failed, otherwise the
// failure of closing the entry. Prints its own progress and failures.
int add_file_in_zip(const char* filenameinzip, const char* path, const char* comment, zip_archive* zf);

// Adds every file named in the list file `listname`. "##" lines give the
// entry comment of the next file unless `pending_comment` is set, which then
// goes to every file of the list. Returns 0 when the list was read to its
// end (or cannot be opened), 3 without memory, or the failing result of
// add_file_in_zip.
int add_list_file(const char* listname, const char* path, const char* pending_comment, zip_archive* zf);

// Reads the last-write time of `f` as local DOS date (high 16 bits) and time
// (low 16 bits) into *dt. Returns 1 when the file was found, 0 when not.
int filetime(const char* f, zip_date* tmzip, std::uint32_t* dt);

// The banner line and the usage text.
void do_banner();
void do_help();
