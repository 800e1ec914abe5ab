// The tool's entry points, for in-process tests (kestrup_tool_lib builds
// tool/kestrup.cpp with main renamed to kestrup_main).
#pragma once

#include <cstdint>

#include "zip/zip.h"

extern char filename_try[];
extern int opt_compress_level;
int kestrup_main(int argc, char* argv[]);
int add_file_in_zip(const char* filenameinzip, const char* path, const char* comment, zip_archive* zf);
int add_list_file(const char* listname, const char* path, const char* pending_comment, zip_archive* zf);
int filetime(const char* f, zip_date* tmzip, std::uint32_t* dt);
void do_banner();
void do_help();
