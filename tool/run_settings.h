// The run's settings from the environment: KESTRUP_THREADS (the workers),
// KESTRUP_THREADS_MEMORY (their memory budget), KESTRUP_SPLIT (the block
// size of split entries) and KESTRUP_ENGINE (zlib or libdeflate), each read
// once at the start of a run. A value
// that is not good gets one line on standard error, which says what the run
// does instead, and the run goes on.
//
// Called by the writer thread at the start of a run; nothing is kept.
// Results: the values below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool/compressor.h"

inline constexpr std::uint64_t kSplitMin = std::uint64_t{32} << 10;  // KESTRUP_SPLIT's range
inline constexpr std::uint64_t kSplitMax = std::uint64_t{1} << 30;
inline constexpr int kMaxWorkers = 256;                              // KESTRUP_THREADS's range
inline constexpr std::uint64_t kMaxBudget = std::uint64_t{1} << 30;  // KESTRUP_THREADS_MEMORY's range

// The number of workers KESTRUP_THREADS asks for: 0 for the single-threaded
// path (unset, empty, "1", or "0"/"auto" on a machine with one CPU). A value
// that is not a decimal number from 0 to 256 or "auto" gets one line on
// standard error and gives 0.
[[nodiscard]] int parallel_threads_from_environment();

// The workers' memory budget in bytes: KESTRUP_THREADS_MEMORY when it is a
// decimal number up to 1 GiB, else an eighth of physical memory, at most
// 1 GiB (256 MiB when that cannot be found). A value that is not good gets
// one line on standard error.
[[nodiscard]] std::size_t budget_from_environment();

// The block size KESTRUP_SPLIT asks for: 0 when unset or empty (entries are
// not split); SIZE in bytes for a decimal number with an optional K, M or G
// (powers of 1024) from 32K to 1G. Anything else gets one line on standard
// error, which says what `engine` (the run's) does without the variable
// (zlib does not split, libdeflate uses its own blocks), and gives 0. Call
// once, at the start of a run.
[[nodiscard]] std::uint64_t split_size_from_environment(const compressor_engine* engine);

// The same rule without the message: true and *size for a good value.
[[nodiscard]] bool split_size_parse(const char* text, std::uint64_t* size);

// The engine KESTRUP_ENGINE asks for: zlib when it is unset, empty or
// "zlib", libdeflate for "libdeflate". Any other value gets one line on
// standard error and gives zlib, as "libdeflate" does in a build without
// it or where its library cannot be loaded (its own line).
[[nodiscard]] const compressor_engine* engine_from_environment();

// The same engine, without a line.
[[nodiscard]] const compressor_engine* engine_in_environment();
