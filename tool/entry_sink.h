// The sink: the one way the tool's entries reach the archive, and the one
// place that says why an entry failed. Every entry the tool opens, every
// byte of entry data it hands over and every close of an entry go through
// these calls, which pass them to the archive writer unchanged (the same
// calls, in the same order, with the same pieces), whichever thread made
// the bytes: the writer's own block maker, or a worker whose chunks the
// writer replays. The sink prints the messages that follow "adding"
// (doc/messages.md), each where the failure is met:
//  - "error in writing %s in the zipfile" (the file's name as given): a
//    write the archive writer refused, or a failure at the entry's data
//    that is not the writer's (the 4 GiB rule of a classic entry, the
//    compressor's own failure, a block no thread can go on with);
//  - "error in closing %s in the zipfile" (the stored name): a close the
//    writer refused, a write that one thread makes as the entry's close
//    (sink_step::close), or the compressor failing at the stream's end;
//  - "error in reading %s" (the file's name): said by entry_sink_read_failed,
//    where one thread meets the failed read (tool/block_maker.h decides
//    where).
// Nothing else prints these. The opening lines ("adding %s", "error in
// opening %s in zipfile") are their opener's.
//
// It keeps what the writer itself keeps of the open entry, for a failure:
// whether it is raw and how many bytes it has taken. An entry in raw mode
// has its size and CRC from its caller alone, so the writer ends it only
// by zipCloseFileInZipRaw64 and leaves one still open out of the archive
// (zipClose then fails). A run that fails part-way through a raw entry
// ends it with entry_sink_abandon before it closes the archive: the
// archive's close then goes as it does after any failed entry, and the run
// prints what it prints for the failure alone.
//
// Who owns what, and which thread touches it: the state is the run's, one
// entry at a time, kept for the writer thread, which alone calls these
// (workers hand their output to the writer; they never write or print).
// The names given to entry_sink_begin are the caller's and must stay valid
// while the entry is added.
//
// Results: those of the writer's calls, passed on (zip/zip.h).
#pragma once

#include <cstdint>

#include "zip/zip.h"

// Where a write stands in one thread's run: inside the entry's data, or in
// its close (the writer's last buffer, flushed by zipCloseFileInZip on one
// thread). It picks the message a refusal gets.
enum class sink_step : unsigned char { data, close };

// The entry being added from here on: `file_name` as the file was given,
// `stored_name` its name in the archive, which entry_sink_open opens. A
// split entry opens at its first output, so a failure before then is said
// under these names too. Until the first begin nothing is said.
void entry_sink_begin(const char* file_name, const char* stored_name);

// zipOpenNewFileInZip4 for the entry begun, with the same parameters (raw
// 0 or 1). Prints nothing: a failed open is its caller's to say, and
// nothing of that entry is said after it.
[[nodiscard]] int entry_sink_open(zip_archive* zf, const zip_entry_info* info, const char* comment, int method,
                                  int level, int raw, int zip64);

// zipWriteInFileInZip: `n` bytes of the open entry's data. A refusal (a
// negative result) prints the message of `step`.
[[nodiscard]] int entry_sink_write(zip_archive* zf, const void* data, std::uint32_t n, sink_step step);

// zipCloseFileInZip, for an entry the writer compresses or stores itself;
// zipCloseFileInZipRaw64, for a raw entry: its size and CRC. A refusal (a
// result other than ZIP_RESULT_OK) prints "error in closing".
[[nodiscard]] int entry_sink_close(zip_archive* zf);
[[nodiscard]] int entry_sink_close_raw(zip_archive* zf, std::uint64_t size, std::uint32_t crc);

// A failure that is not the archive writer's, said at `step` as a refused
// write there would be; and a read of the entry's file that failed.
void entry_sink_failed(sink_step step);
void entry_sink_read_failed();

// After a failure, before the archive is closed: a raw entry still open is
// ended with the bytes the writer took (its data are cut short; the
// archive is not kept). Any other entry is left for zipClose, as the
// writer ends it itself. Nothing is printed; the writer's result is not
// the run's (the failure already is).
void entry_sink_abandon(zip_archive* zf);
