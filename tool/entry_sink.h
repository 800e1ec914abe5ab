// The sink: the one way the tool's entries reach the archive. Every entry
// the tool opens, every byte of entry data it hands over and every close
// of an entry go through these calls, which pass them to the archive
// writer unchanged (the same calls, in the same order, with the same
// pieces) and keep what the writer itself keeps of the open entry: whether
// it is raw and how many bytes it has taken.
//
// That is what a failure needs. An entry in raw mode has its size and CRC
// from its caller alone, so the writer ends it only by
// zipCloseFileInZipRaw64 and leaves one still open out of the archive
// (zipClose then fails). A run that fails part-way through a raw entry
// ends it with entry_sink_abandon before it closes the archive: the
// archive's close then goes as it does after any failed entry, and the run
// prints what it prints for the failure alone.
//
// Who owns what, and which thread touches it: the state is the run's, one
// open entry at a time, kept for the writer thread, which alone calls
// these (workers hand their output to the writer; they never write).
//
// Results: those of the writer's calls, passed on (zip/zip.h).
#pragma once

#include <cstdint>

#include "zip/zip.h"

// zipOpenNewFileInZip4 with the same parameters (raw 0 or 1), and the start
// of the sink's record of the entry.
[[nodiscard]] int entry_sink_open(zip_archive* zf, const char* stored_name, const zip_entry_info* info,
                                  const char* comment, int method, int level, int raw, int zip64);

// zipWriteInFileInZip: `n` bytes of the open entry's data.
[[nodiscard]] int entry_sink_write(zip_archive* zf, const void* data, std::uint32_t n);

// zipCloseFileInZip, for an entry the writer compresses or stores itself.
[[nodiscard]] int entry_sink_close(zip_archive* zf);

// zipCloseFileInZipRaw64, for a raw entry: its size and CRC.
[[nodiscard]] int entry_sink_close_raw(zip_archive* zf, std::uint64_t size, std::uint32_t crc);

// After a failure, before the archive is closed: a raw entry still open is
// ended with the bytes the writer took (its data are cut short; the
// archive is not kept). Any other entry is left for zipClose, as the
// writer ends it itself. Nothing is printed; the writer's result is not
// the run's (the failure already is).
void entry_sink_abandon(zip_archive* zf);
