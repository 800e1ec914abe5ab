// The writer putting a file's data into the entry it has opened (or, for
// a split file, opens at its first output): read from the open input on
// the input grid into `data` (kInputRead bytes, the caller's) and handed
// over in pieces of ZIP_WRITE_BUFFER_SIZE bytes, as a single thread does;
// and taking up, on the writer's thread, a file read in blocks where its
// workers could not go on (tool/parallel_add.h: parallel_resume). Every
// one of them makes its blocks with the block maker (tool/block_maker.h),
// which reads, cuts, feeds and decides each failure's message; this
// module is the writer's target for it: the entry, opened (a split one at
// its first output), and the blocks in turn.
//
// Who owns what, and which thread touches it: the writer thread alone calls
// these, with the archive and the input it holds; each closes the input
// before it returns.
//
// Results: what add_file_in_zip returns (tool/kestrup.h): ZIP_RESULT_OK;
// ZIP_RESULT_IO_ERROR after a read or write failure (the entry left
// unfinished) or a signal (no message); or the non-zero result of closing
// the entry. The messages after "adding" are the sink's (tool/entry_sink.h),
// for the entry begun there.
#pragma once

#include <cstdint>

#include "tool/input_read.h"
#include "tool/parallel_add.h"
#include "zip/zip.h"

// The file whole into the entry just opened (not raw): the archive writer
// deflates or stores the pieces; then zipCloseFileInZip.
[[nodiscard]] int add_whole_file(zip_archive* zf, input_handle* input, unsigned char* data);

// A file bigger than one block at a deflating level (KESTRUP_SPLIT), or
// any deflated file for an engine with blocks of its own: `engine`
// compresses the blocks (tool/split_deflate.h), one after the other, each
// made by the block maker, and the writer stores them in raw mode. The
// entry begun in the sink (`info`, `comment`) is opened at the stream's
// first output, once block 0's text guess is made, with the opening lines
// of add_file_in_zip ("adding %s" or "error in opening %s in zipfile",
// `stored_name`) there.
[[nodiscard]] int add_split_file(zip_archive* zf, input_handle* input, unsigned char* data, const char* stored_name,
                                 zip_entry_info* info, const char* comment, const compressor_engine* engine, int level,
                                 std::uint64_t split, int zip64);

// A file read in blocks that the workers could not finish: the writer
// goes on where `resume` says, as a single thread would go on from there,
// with the same block maker (tool/block_maker.h): a split file in a block
// from its start (the held end of the one before first) or part-way with
// the compressor its worker left, from the bytes that worker read; a
// stored file (level 0) from the bytes stored before, summing what it
// stores; then the blocks after, and the entry's close (raw) with the CRC
// and size of the whole. The entry is open.
[[nodiscard]] int take_up_file(zip_archive* zf, unsigned char* data, const compressor_engine* engine, int level,
                               std::uint64_t split, int zip64, parallel_resume* resume);
