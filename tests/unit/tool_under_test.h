// The tool's entry points, for in-process tests (kestrup_tool_lib builds
// tool/kestrup.cpp with main renamed to kestrup_main), and a way to run it
// there with its standard output caught. POSIX only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zip/zip.h"

extern char filename_try[];
extern int opt_compress_level;
int kestrup_main(int argc, char* argv[]);
int add_file_in_zip(const char* filenameinzip, const char* path, const char* comment, zip_archive* zf);
int add_list_file(const char* listname, const char* path, const char* pending_comment, zip_archive* zf);
int filetime(const char* f, zip_date* tmzip, std::uint32_t* dt);
void do_banner();
void do_help();

// Runs `body` with standard output (fd 1) going to a temporary file and
// returns what was printed.
std::string capture_stdout(const std::function<void()>& body);

struct tool_result {
    int status = -1;
    std::string out;  // everything printed on standard output
};

// kestrup_main on "kestrup" and `args`; `before` and `after` run right
// around it, inside the capture.
tool_result run_tool(const std::vector<std::string>& args, const std::function<void()>& before = {},
                     const std::function<void()>& after = {});
