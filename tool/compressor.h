// The compressor interface: how the tool turns an entry's data into raw
// deflate, one block at a time, whatever engine does the work. An entry is
// one block, or several (KESTRUP_SPLIT, or an engine's own block size) that
// join into one stream every reader inflates as usual.
//
// An engine is a table of operations and of the facts the rest of the tool
// plans by (compressor_engine); `compressor` is one engine's state for one
// stream at a time. zlib is the engine the tool uses unless KESTRUP_ENGINE
// names libdeflate (compressor_zlib.cpp, the only code in tool/ that calls
// zlib's deflate functions; compressor_libdeflate.cpp; tool/run_settings.h
// reads the variable).
//
// For a block: compressor_begin (the level; the 32 KiB of input before the
// block as its dictionary, or none), compressor_feed as often as the data
// come, in pieces of any size, then compressor_end (the last block ends
// the stream; any other ends so that the next block's output follows it).
// Output goes to the caller's sink, on the caller's thread, when the
// engine has it: each engine says when (zlib: as each deflate call returns;
// an engine may also hold everything until the block ends). Its bytes are
// the caller's once the sink returns.
//
// Who owns what, and which thread touches it: a compressor belongs to the
// thread that opened it, which alone calls the functions on it, until
// compressor_close (also run by its destructor); it may then pass to
// another thread whole, with whatever it holds (a block taken up
// part-way). Engines are constant tables, shared by every thread.
//
// Results: Z_OK; an engine's failure as a zlib result (negative:
// Z_MEM_ERROR without memory, Z_STREAM_ERROR, Z_BUF_ERROR); or
// kCompressorSinkFailed when the sink returned non-zero. Then nothing more
// is compressed, but nothing is lost either: the compressor keeps the
// output the sink refused, and the bytes at the end of the piece it had
// not taken yet (compressor_unfed); the next compressor_feed (with those
// bytes and what follows) or compressor_end hands that output first and
// goes on as if the sink had never refused it. So a block can pass from
// one thread to another part-way, and its stream goes on unbroken.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kCompressorDictionary = 32768;  // input before a block that is its dictionary
inline constexpr int kCompressorSinkFailed = -200;             // not a zlib result

// Where output was made: while input was fed, or while the block ended;
// `last` marks the stream's final output (the last block's, when its end
// makes any), so that a caller can tell it apart as it comes.
enum class compressor_phase : unsigned char { feed, end, last };

// Takes `n` bytes of output (n > 0). Non-zero stops the compressor.
using compressor_sink = int (*)(void* context, const unsigned char* data, std::uint32_t n, compressor_phase phase);

struct compressor_engine {
    const char* name;
    // The block size when KESTRUP_SPLIT is unset; 0: an entry is one block.
    std::uint64_t default_block;
    // Block k > 0 begins with the kCompressorDictionary bytes before it.
    bool takes_dictionary;
    // The most bytes a block of `n` input bytes can give, with what joins
    // it to the next when it is not the last: what the ZIP64 decision sums.
    std::uint64_t (*bound)(std::uint64_t n, bool last);
    void* (*create)();  // null without memory
    void (*destroy)(void* state);
    // `out_size`: 0 hands each piece of output as it is made; otherwise the
    // engine fills a buffer of that size and hands it when it is full and
    // more is to come, and the rest when the block ends (the archive
    // writer's own way with its buffer, for an entry that is one block:
    // ending such a block as not the last is Z_STREAM_ERROR).
    int (*begin)(void* state, int level, const unsigned char* dictionary, std::uint32_t length, std::uint32_t out_size);
    int (*feed)(void* state, const unsigned char* data, std::uint32_t n, compressor_sink sink, void* context);
    // After a feed the sink stopped: the bytes at the end of its piece not
    // taken. 0 for an engine that copies what it is fed.
    std::uint32_t (*unfed)(const void* state);
    int (*end)(void* state, bool last, compressor_sink sink, void* context);
    // The entry's text flag from this block (asked of block 0): 1 text,
    // 0 binary, -1 while the engine has not judged yet. Judged before the
    // block's first output byte, and final then.
    int (*text)(const void* state);
    // zlib's crc32 over `n` more bytes, as fast as the engine's library
    // sums it: the same value whatever the engine.
    std::uint32_t (*crc)(std::uint32_t crc, const unsigned char* data, std::uint32_t n);
    // The most memory a thread making blocks of up to `n` input bytes at the
    // tool's `level` holds for them, besides the zlib stream that a
    // worker's and the writer's own reserves count (kWorkerCost,
    // kWriterReserve): what the memory budget and the sizing under a memory
    // limit add. Null: nothing more (zlib streams its output).
    std::uint64_t (*held)(std::uint64_t n, int level);
    // Frees what the calling thread keeps for its next stream once its
    // compressors are closed, after which it holds nothing of `held`. Null
    // where nothing is kept.
    void (*release)();
};

// zlib: deflateInit2 with the writer's parameters (method 8, window bits
// -15, memory level 8, the default strategy); a block but the last ends
// with one Z_SYNC_FLUSH marker, the last with Z_FINISH; zlib's own text
// guess. No block size of its own.
[[nodiscard]] const compressor_engine* compressor_zlib();

// libdeflate (tool/libdeflate_block.h): a block is held until it ends, then
// compressed whole, with no dictionary, and joined to the next by an empty
// stored block; its output goes out at the block's end. Blocks of 16 MiB
// of its own; the text flag is judged on the whole block. Null in a build
// without libdeflate, and where its library cannot be loaded (it is loaded
// here, at the first call, and not before: tool/libdeflate_runtime.h).
[[nodiscard]] const compressor_engine* compressor_libdeflate();

struct compressor {
    const compressor_engine* engine = nullptr;
    void* state = nullptr;
    compressor() = default;
    compressor(const compressor&) = delete;
    compressor& operator=(const compressor&) = delete;
    ~compressor();
};

// Makes `c` a compressor of `engine` (closing what it was). Z_OK or
// Z_MEM_ERROR. Opening it again with the same engine keeps its state, so
// that one stream serves block after block.
[[nodiscard]] int compressor_open(compressor* c, const compressor_engine* engine);
void compressor_close(compressor* c);
// Hands `from`'s state to `to` (closing what `to` was); `from` is then not
// open. The state may go on on another thread.
void compressor_move(compressor* to, compressor* from);
[[nodiscard]] int compressor_begin(compressor* c, int level, const unsigned char* dictionary, std::uint32_t length,
                                   std::uint32_t out_size = 0);
[[nodiscard]] int compressor_feed(compressor* c, const unsigned char* data, std::uint32_t n, compressor_sink sink,
                                  void* context);
[[nodiscard]] std::uint32_t compressor_unfed(const compressor* c);
[[nodiscard]] int compressor_end(compressor* c, bool last, compressor_sink sink, void* context);
// -1 also for a compressor not open.
[[nodiscard]] int compressor_text(const compressor* c);
