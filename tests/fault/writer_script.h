// A representative use of the writer, run step by step on the recording
// table: open the archive; a stored entry of 20000 bytes; a deflated entry
// whose compressed data fill more than one 16384-byte buffer; an empty
// deflated entry; close with a global comment. The fault tests run it once
// to learn which table calls and allocations each step makes, then again
// with one of them failing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_table.h"

struct script_entry {
    std::string name;
    std::string comment;
    int method;
    int level;
    std::vector<std::vector<unsigned char>> pieces;  // handed over one write call each
    std::vector<unsigned char> data() const;
};

struct script_step {
    enum kind_t { open_archive, open_entry, write_data, close_entry, close_archive } kind;
    int entry;  // open_entry, write_data, close_entry: which entry
    int piece;  // write_data: which piece
};

struct writer_script {
    std::vector<script_entry> entries;
    std::string global_comment;
    std::vector<script_step> steps;
};

// The representative run; `long_comment` gives the deflated entry a
// comment of 5000 bytes, so that the central directory needs two blocks.
writer_script representative_script(bool long_comment = false);

struct step_record {
    long first_call = 0;   // index of the step's first table call
    long end_call = 0;     // one past its last
    long first_alloc = 0;  // allocations counted before the step
    long end_alloc = 0;
    int result = 0;  // open_archive: 0 for a handle, -1 for null
};

struct script_run {
    std::vector<step_record> steps;  // as many as ran
    bool probes_ok = true;           // every entry believed closed refused writes and closes
    std::string probe_problem;
};

// Runs the script on `file` (through a table filled for it). After an
// entry's opening or closing fails, no entry may be open: the run checks
// that writing and closing are then refused (without touching the table).
script_run run_script(const writer_script& script, fake_file& file);

// Which step a call or allocation index falls in; -1 for none.
int step_of_call(const script_run& run, long call);
int step_of_alloc(const script_run& run, long alloc_number);  // 1-based as the seam counts
