// kestrup: creates a new ZIP archive from disk files named on the command
// line or listed in list files.
//
//   kestrup [-C "global comment"] file[.zip] [file_entry]...
//
// The arguments are read once, left to right: options change the current
// level, path prefix, entry comment and global comment; the first argument
// that is not an option names the archive; every later one is a file to
// store or, with a leading "@", a list file. The archive is written beside
// its target and takes the target's place only when it is complete
// (tool/output_file.h). The first failure ends the run, the archive is
// closed and removed, the target stays as it was, and the exit status is 1.
// A signal ends the run at the next safe point in the same way, and then
// the process with the signal's status.
//
// Every message goes to standard output, from a constant format string.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zlib.h>  // Z_DEFLATED, MAX_WBITS, Z_DEFAULT_STRATEGY for the writer; ZLIB_VERSION for the banner

#include "tool/kestrup.h"

#include "io/iowin32.h"
#include "platform/winapi.h"
#include "tool/arg_scan.h"
#include "tool/chunks.h"
#include "tool/entry_plan.h"
#include "tool/entry_sink.h"
#include "tool/entry_writer.h"
#include "tool/input_read.h"
#include "tool/list_errors.h"
#include "tool/output_file.h"
#include "tool/parallel_add.h"
#include "tool/run_settings.h"
#include "tool/split_deflate.h"
#include "tool/utf8_names.h"
#include "zip/zip.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

constexpr std::size_t kMaxFilename = 259;  // longest archive name or stored-name budget
// The file is read on the input's grid (kInputRead, 4 pieces at a time):
// fewer system calls and kernel copies, while the writer is still handed
// the same 16384-byte pieces.
constexpr std::uint32_t kCopyBufferSize = kInputRead;

const char kUsage[] =
    "Usage : \n"
    "  kestrup [-C \"global comment\"] file[.zip] [file_entry]...\n"
    "where\n"
    "  file_entry: [-0 to -9] [-p path] [-c comment] file...\n"
    "     -p    Set relative path for following file(s)\n"
    "     -c    Set file comment for next file\n"
    "     -0    Store only\n"
    "     -1    Compress faster\n"
    "     -9    Compress better\n"
    "     file  is either a file whose content is stored and base name kept,\n"
    "           or @list, where list is a file containing names of files to store:\n"
    "              * one file name per line,\n"
    "              * empty lines and lines beginning with # are discarded,\n"
    "              * lines beginning with ## are stored if no -c comment is given.\n";

// Frees a heap buffer on every path out of a scope.
struct heap_text {
    char* text = nullptr;
    heap_text() = default;
    heap_text(const heap_text&) = delete;
    heap_text& operator=(const heap_text&) = delete;
    ~heap_text() { std::free(text); }
    void reset(char* replacement = nullptr) {
        std::free(text);
        text = replacement;
    }
};

// The workers reading ahead (KESTRUP_THREADS), from the archive's opening
// to the end of the scan; null on the single-threaded path.
parallel_pool* read_ahead = nullptr;
// KESTRUP_SPLIT's block size for the run, else the engine's own; 0:
// entries are not split.
std::uint64_t split_block_size = 0;
// KESTRUP_ENGINE's engine for the run.
const compressor_engine* run_engine = compressor_zlib();

// The writer ran short of descriptors or memory while workers read ahead:
// they stop and give back all they hold, and the run goes on as a
// single-threaded one, so that the writer fails only where one thread
// would. False when there was no pool to stop.
bool stop_reading_ahead() {
    if (read_ahead == nullptr) return false;
    parallel_add_stop(read_ahead);
    read_ahead = nullptr;
    return true;
}

// open_input, again without workers when they held what it lacked.
HANDLE open_input_for_writer(const char* name) {
    HANDLE h = open_input(name);
    if ((h == INVALID_HANDLE_VALUE || h == nullptr) && system_code_lacks_resources(GetLastError()) &&
        stop_reading_ahead()) {
        h = open_input(name);
    }
    return h;
}

}  // namespace

// The functions below are described, with their statuses, in kestrup.h.

// Shared name buffer: the archive name, each stored name.
char filename_try[kMaxFilename + 5];
// -1 (zlib's default) until a digit option sets 0 to 9.
int opt_compress_level = -1;

// KESTRUP_VERSION comes from the build (project(VERSION) in CMakeLists.txt).
#ifndef KESTRUP_VERSION
#error "KESTRUP_VERSION must be defined by the build"
#endif
void do_banner() { std::printf("kestrup %s, using Zlib version %s by Quenmark\n", KESTRUP_VERSION, ZLIB_VERSION); }

void do_help() {
    std::fputs(kUsage, stdout);
    std::fputs("\n", stdout);
}

namespace {

// The last-write time of `f` as local DOS date (high 16 bits) and time (low
// 16 bits), and its size, from one look-up. False when the file is not found.
bool find_file(const char* f, std::uint32_t* dt, std::uint64_t* size) {
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(f, &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    *dt = dos_datetime_of(found.ftLastWriteTime);
    *size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    (void)FindClose(find);
    return true;
}

// The same for a file already open: its date and size as the open found
// them, with no second look-up by name.
bool opened_file(HANDLE h, std::uint32_t* dt, std::uint64_t* size) {
    FILETIME written;
    if (!input_size_and_date(h, size, &written)) return false;
    *dt = dos_datetime_of(written);
    return true;
}

}  // namespace

int filetime(const char* f, zip_date* /*tmzip: not used*/, std::uint32_t* dt) {
    std::uint64_t size = 0;
    return find_file(f, dt, &size) ? 1 : 0;
}

int add_file_in_zip(const char* filenameinzip, const char* path, const char* comment, zip_archive* zf) {
    heap_text buffer;
    buffer.text = static_cast<char*>(std::malloc(kCopyBufferSize));
    if (buffer.text == nullptr && stop_reading_ahead()) buffer.text = static_cast<char*>(std::malloc(kCopyBufferSize));
    if (buffer.text == nullptr) {
        std::printf("Error allocating memory\n");
        return kStatusNoMemory;
    }

    // Drive letters and leading separators never reach a stored name.
    const char* cut = path;
    if (const char* colon = std::strchr(cut, ':'); colon != nullptr) cut = colon + 1;
    while (*cut == '/' || *cut == '\\') ++cut;

    const char* base = filenameinzip;
    if (const char* slash = std::strrchr(filenameinzip, '/'); slash != nullptr) {
        base = slash + 1;
    } else if (const char* backslash = std::strrchr(filenameinzip, '\\'); backslash != nullptr) {
        base = backslash + 1;
    } else if (const char* colon = std::strchr(filenameinzip, ':'); colon != nullptr) {
        base = colon + 1;
    }

    int result = kStatusOk;
    const char* shown = filename_try;
    const std::size_t cut_length = std::strlen(cut);
    const std::size_t base_length = std::strlen(base);
    if (cut_length + base_length > kMaxFilename) {
        std::printf("name too long: %s + %s\n", cut, base);
        result = kStatusNameOrDate;
        shown = base;
    } else {
        std::size_t length = 0;
        if (cut_length != 0) {
            std::memcpy(filename_try, cut, cut_length);
            length = cut_length;
            if (cut[cut_length - 1] != '/' && cut[cut_length - 1] != '\\') filename_try[length++] = '/';
        }
        std::memcpy(filename_try + length, base, base_length);
        length += base_length;
        filename_try[length] = '\0';
        for (std::size_t i = 0; i < length; ++i) {
            if (filename_try[i] == '\\') filename_try[i] = '/';
        }
    }

    zip_entry_info info{};
    std::uint64_t file_size = 0;  // from the attributes, before the entry is opened
    // The file is opened first and its date and size taken from the open,
    // saving a look-up by name; when the open fails, the look-up by name
    // tells a missing file from one that cannot be read, which fails below
    // as it would have.
    input_handle input;
    // A file a worker has opened and read ahead: its date and size come
    // from the worker's open, its data go in already compressed (raw), with
    // the text guess where the writer would have put it.
    parallel_entry* ahead = nullptr;
    bool tried_open = false;
    if (result == kStatusOk) {
        ahead = parallel_add_claim(read_ahead, filenameinzip, opt_compress_level);
        if (ahead == nullptr) {
            input.handle = open_input_for_writer(filenameinzip);
            tried_open = true;
        }
    }
    bool found = false;
    if (ahead != nullptr) {
        FILETIME written;
        parallel_entry_file(ahead, &written, &file_size);
        info.dos_date = dos_datetime_of(written);
        found = true;
    } else {
        found = input.open() ? opened_file(input.handle, &info.dos_date, &file_size)
                             : find_file(filenameinzip, &info.dos_date, &file_size);
    }
    if (!found) {
        std::printf("cannot get date of %s\n", filenameinzip);
        result = kStatusNameOrDate;
    }
    info.utf8 = entry_is_utf8(filename_try, comment) ? 1 : 0;
    int zip64 = 0;
    if (result == kStatusOk) {
        entry_sink_begin(filenameinzip, filename_try);
        const int method = opt_compress_level == 0 ? 0 : Z_DEFLATED;
        zip64 = entry_needs_zip64(file_size, opt_compress_level, split_block_size, run_engine);
        if (ahead == nullptr && input.open() &&
            split_applies(run_engine, split_block_size, opt_compress_level, file_size) != 0) {
            return add_split_file(zf, &input, reinterpret_cast<unsigned char*>(buffer.text), filename_try, &info,
                                  comment, run_engine, opt_compress_level, split_block_size, zip64);
        }
        if (ahead != nullptr && method == Z_DEFLATED) {
            info.internal_attr = static_cast<std::uint32_t>(parallel_entry_text(ahead));
        }
        // A file that grows past its reservation while it is read fails in the writer.
        result = entry_sink_open(zf, &info, comment, method, opt_compress_level, ahead != nullptr ? 1 : 0, zip64);
    }
    if (result != kStatusOk) {
        std::printf("error in opening %s in zipfile\n", shown);
        return result > 0 ? kStatusNameOrDate : ZIP_RESULT_IO_ERROR;
    }
    if (ahead != nullptr) {
        std::printf("adding %s\n", filename_try);
        parallel_resume resume;
        const int stored = parallel_add_store(read_ahead, ahead, zf, zip64, &resume);
        if (stored != kParallelResume) return stored;
        return take_up_file(zf, reinterpret_cast<unsigned char*>(buffer.text), run_engine, opt_compress_level,
                            split_block_size, zip64, &resume);
    }

    // One open only: a file whose first open failed is not tried again.
    if (!input.open() && !tried_open) input.handle = open_input_for_writer(filenameinzip);
    if (!input.open()) {
        if (output_file_interrupted()) return ZIP_RESULT_IO_ERROR;  // an open that waited (a FIFO) was cut short
        std::printf("error in opening %s for reading\n", filenameinzip);
        return ZIP_RESULT_IO_ERROR;
    }
    std::printf("adding %s\n", filename_try);

    return add_whole_file(zf, &input, reinterpret_cast<unsigned char*>(buffer.text));
}

int kestrup_main(int argc, char* argv[]) {
    if (argc == 1) {
        do_banner();
        do_help();
        return 0;
    }
#if defined(__GLIBC__)
    // zlib takes and frees about 256 KiB per deflated entry; without this,
    // glibc hands that memory back to the kernel after every entry and
    // faults it in again for the next.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    const int workers = parallel_threads_from_environment();
    // The lines in this order: the split size's says what the engine does.
    split_block_size = split_size_from_environment(engine_in_environment());
    run_engine = engine_from_environment();
    if (split_block_size == 0) split_block_size = run_engine->default_block;
    opt_compress_level = -1;
    filefunc64_table ffunc;
    fill_win32_filefunc64(&ffunc);

    output_file output{};
    zip_archive* zf = nullptr;
    char* zipname_copy = nullptr;
    int status = kStatusOk;

    // Which archive, which files, at which level: decided by the scan alone
    // (the read-ahead runs its own instance over the same arguments).
    arg_scan scan;
    arg_scan_begin(&scan, arg_scan_mode::writer, argc, argv, output_file_interrupted);
    while (status == kStatusOk) {
        arg_scan_item item;
        const int scanned = arg_scan_next(&scan, &item);
        opt_compress_level = scan.level;
        if (scanned == kScanNoMemory) status = kStatusNoMemory;
        if (scanned == kScanListUnopened) {
            // Workers reading ahead may hold the descriptors or the memory
            // the open lacked: they give them back, and it is tried again.
            if (list_open_lacked_resources() && stop_reading_ahead() && arg_scan_reopen_list(&scan, item.name)) {
                continue;
            }
            // A list that does not exist, may not be read or is a directory
            // is passed over. Any other failure would lose its files without
            // a word: it fails the run.
            if (list_open_error_skips() || output_file_interrupted()) continue;
            std::printf("error in opening list %s\n", item.name);
            status = ZIP_RESULT_IO_ERROR;
            break;
        }
        if (scanned == kScanListUnreadable) {
            // A read that fails is no end of the list; one a signal cut short
            // ends the run by that signal.
            if (!output_file_interrupted()) {
                std::printf("error in reading list %s\n", item.name);
                status = ZIP_RESULT_IO_ERROR;
            }
            break;
        }
        if (scanned != kScanItem) break;
        const char* arg = item.name;
        if (item.kind == arg_scan_kind::archive) {
            // A longer name would be cut to the name of another file: it is
            // refused, under the name the cut gives.
            const bool too_long = std::strlen(arg) > kMaxFilename;
            std::strncpy(filename_try, arg, kMaxFilename);
            filename_try[kMaxFilename] = '\0';
            if (std::strchr(filename_try, '.') == nullptr) std::strcat(filename_try, ".zip");
            if (!too_long) zf = output_file_open(&output, filename_try, &ffunc);
            if (zf == nullptr) {
                std::printf("error opening %s\n", filename_try);
                status = ZIP_RESULT_IO_ERROR;
            } else {
                zipname_copy = strdup(filename_try);
                if (zipname_copy == nullptr) {
                    status = kStatusNoMemory;
                } else {
                    std::printf("creating %s\n", zipname_copy);
                    // The archive is open without sharing before any worker opens a file.
                    read_ahead = parallel_add_start(workers, argc, argv, run_engine, split_block_size);
                }
            }
        } else {
            status = add_file_in_zip(arg, item.path, item.comment, zf);
        }
    }
    arg_scan_end(&scan);  // the list being read, if a failure came in one
    parallel_add_stop(read_ahead);
    read_ahead = nullptr;

    if (zf != nullptr) {
        // A raw entry a failure left open is ended first, so that the close
        // goes as it does after any failed entry.
        entry_sink_abandon(zf);
        const int closed = zipClose(zf, scan.global_comment);
        // Kept only when everything succeeded; otherwise the target stays as it was.
        const int kept = output_file_finish(&output, status == kStatusOk && closed == ZIP_RESULT_OK);
        if (closed != ZIP_RESULT_OK || kept == OUTPUT_FILE_FAILED) {
            if (status == kStatusOk) status = closed != ZIP_RESULT_OK ? closed : ZIP_RESULT_IO_ERROR;
            // Without a copy the name built for the open is still in the buffer.
            std::printf("error in closing %s\n", zipname_copy != nullptr ? zipname_copy : filename_try);
        }
    }
    std::free(zipname_copy);
    output_file_end_run(&output);  // a signal ends the process here
    return status == kStatusOk ? 0 : 1;
}
