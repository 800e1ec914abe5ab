// The two file-function tables (standard I/O and Windows) on real files.
//
// Both tables are held to one table of cases; the two places where they
// legitimately differ are stated once, in the implementation descriptors.
// Built on Linux against our platform layer and, in the Windows tier, on the
// real Windows API.
#ifndef _WIN32
// A failed ReadFile or WriteFile that reports ERROR_HANDLE_EOF must leave
// last_error at 0. Synchronous transfers never fail that way (the end of the
// file is a success with a short count, on Windows as in our platform layer),
// so that rule is shown on iowin32's own code compiled once more, here,
// against scripted transfer and pointer calls. Everything else in this file
// uses the real table.
#define ReadFile scripted_ReadFile
#define WriteFile scripted_WriteFile
#define SetFilePointer scripted_SetFilePointer
#define fill_win32_filefunc fill_scripted_win32_filefunc
#define fill_win32_filefunc64 fill_scripted_win32_filefunc64
#define win32_stream_adopt scripted_win32_stream_adopt
#include "io/iowin32.cpp"  // NOLINT(bugprone-suspicious-include): the copy under scripted calls
#undef ReadFile
#undef WriteFile
#undef SetFilePointer
#undef fill_win32_filefunc
#undef fill_win32_filefunc64
#undef win32_stream_adopt
// The real ones; their header was read with the names above.
extern "C" void fill_win32_filefunc(filefunc_table* table);
extern "C" void fill_win32_filefunc64(filefunc64_table* table);
extern "C" void* win32_stream_adopt(void* handle);
#else
#include "io/iowin32_stream.h"
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "io/ioapi.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#endif

namespace fs = std::filesystem;

namespace {

// Grows a file to `size` bytes without writing them (sparse where the file
// system allows it). False when the file system refuses.
bool grow_without_data(const std::string& name, std::uint64_t size) {
#ifdef _WIN32
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD ignored = 0;
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size);
    const bool done = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    return done;
#else
    put_file(name, "");
    return ::truncate(name.c_str(), static_cast<off_t>(size)) == 0;
#endif
}

struct implementation {
    const char* name;
    void (*fill)(filefunc_table*);
    // The stream of a created file (mode 11) reads too: stdio opens it "wb",
    // write only; Windows asks for GENERIC_READ with GENERIC_WRITE.
    bool created_stream_reads;
    // Moving to 4 GiB or beyond: the Windows seek refuses (positions are
    // 32-bit); stdio moves and only tell reports -1 there.
    bool seek_refuses_4gib;
};

const implementation kStdio{"stdio", fill_fopen_filefunc, false, false};
const implementation kWin32{"win32", fill_win32_filefunc, true, true};

class FileFunc : public ::testing::TestWithParam<implementation> {
protected:
    FileFunc() { GetParam().fill(&t); }

    void* open(const std::string& name, int mode) { return t.open(t.context, name.c_str(), mode); }
    std::uint32_t write(void* s, const std::string& data) {
        return t.write(t.context, s, data.data(), static_cast<std::uint32_t>(data.size()));
    }
    std::string read(void* s, std::uint32_t size) {
        std::string buf(size, '\0');
        buf.resize(t.read(t.context, s, buf.data(), size));
        return buf;
    }
    std::int32_t tell(void* s) { return t.tell(t.context, s); }
    std::int32_t seek(void* s, std::int32_t offset, int origin) { return t.seek(t.context, s, offset, origin); }
    int close(void* s) { return t.close(t.context, s); }

    filefunc_table t{};
    temp_dir dir;
};

TEST_P(FileFunc, FillerSetsEveryOperationAndNullContext) {
    EXPECT_NE(t.open, nullptr);
    EXPECT_NE(t.read, nullptr);
    EXPECT_NE(t.write, nullptr);
    EXPECT_NE(t.tell, nullptr);
    EXPECT_NE(t.seek, nullptr);
    EXPECT_NE(t.close, nullptr);
    EXPECT_NE(t.error, nullptr);
    EXPECT_EQ(t.context, nullptr);
}

// What each open mode does with an existing and with a missing file.
enum class access { none, read_only, read_write, created };

TEST_P(FileFunc, OpenModeTable) {
    struct row {
        int mode;
        access on_existing;  // none: open fails and the file is untouched
        access on_missing;   // none: open fails and nothing is created
    };
    const row rows[] = {
        {0, access::none, access::none},
        {1, access::read_only, access::none},
        {2, access::none, access::none},  // write access alone: no file bit
        {3, access::none, access::none},
        {7, access::read_write, access::none},
        {9, access::read_only, access::none},  // the read-only test wins over CREATE
        {11, access::created, access::created},
        {12, access::read_write, access::none},  // EXISTING without access bits still opens
        {15, access::read_write, access::none},  // EXISTING wins over CREATE
        {27, access::none, access::created},     // CREATE with NEW: only where nothing exists
    };
    const std::string original = "original contents";
    for (const row& r : rows) {
        for (const bool exists : {true, false}) {
            SCOPED_TRACE("mode " + std::to_string(r.mode) + (exists ? " on an existing file" : " on a missing file"));
            std::string base = std::to_string(r.mode);
            base.insert(base.begin(), 'm');
            base.push_back(exists ? 'e' : 'm');
            const std::string name = dir.file(base);
            if (exists) put_file(name, original);
            const access a = exists ? r.on_existing : r.on_missing;

            void* s = open(name, r.mode);
            if (a == access::none) {
                EXPECT_EQ(s, nullptr);
                if (s != nullptr) close(s);
                EXPECT_EQ(fs::exists(name), exists);
                if (exists) {
                    EXPECT_EQ(file_content(name), original);
                }
                continue;
            }
            ASSERT_NE(s, nullptr);
            const bool writes = a != access::read_only;
            const bool reads = a != access::created || GetParam().created_stream_reads;
            const std::string kept = a == access::created ? "" : original;  // CREATE empties an existing file
            std::string now = kept;

            EXPECT_EQ(tell(s), 0);
            if (writes) {
                EXPECT_EQ(write(s, "XY"), 2u);
                now.replace(0, 2, "XY");
            }
            EXPECT_EQ(seek(s, 0, SEEK_ORIGIN_START), 0);
            EXPECT_EQ(read(s, 64), reads ? now : "");
            EXPECT_EQ(close(s), 0);
            if (!writes) {
                // On a stream of its own: after a refused write the Windows
                // C library's fclose reports a failure too.
                s = open(name, r.mode);
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(write(s, "XY"), 0u);
                close(s);
            }
            EXPECT_EQ(file_content(name), now);
        }
    }
}

#ifndef _WIN32
TEST_P(FileFunc, NewFileNeverFollowsALink) {
    const std::string target = dir.file("target");
    const std::string link = dir.file("link");
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        fs::remove(target);
        fs::remove(link);
        if (!dangling) put_file(target, "kept");
        fs::create_symlink(target, link);
        void* s = open(link, OPEN_MODE_READ | OPEN_MODE_WRITE | OPEN_MODE_CREATE | OPEN_MODE_NEW);
        EXPECT_EQ(s, nullptr);
        if (s != nullptr) close(s);
        EXPECT_TRUE(fs::is_symlink(link));
        if (dangling) {
            EXPECT_FALSE(fs::exists(target));
        } else {
            EXPECT_EQ(file_content(target), "kept");
        }
    }
}
#endif

TEST_P(FileFunc, NullFileNameOpensNothing) {
    for (const int mode : {1, 7, 11}) {
        EXPECT_EQ(t.open(t.context, nullptr, mode), nullptr) << "mode " << mode;
    }
}

TEST_P(FileFunc, OriginTable) {
    const std::string name = dir.file("origins");
    put_file(name, "0123456789");
    void* s = open(name, 7);
    ASSERT_NE(s, nullptr);
    struct row {
        std::int32_t offset;
        int origin;
        std::int32_t result;
        std::int32_t position;  // tell afterwards
    };
    // Applied in order; each failure must leave the position where it was.
    const row rows[] = {
        {4, SEEK_ORIGIN_START, 0, 4},
        {2, SEEK_ORIGIN_CURRENT, 0, 6},
        {-3, SEEK_ORIGIN_END, 0, 7},
        {1, 3, -1, 7},
        {0, -1, -1, 7},
        {-100, SEEK_ORIGIN_CURRENT, -1, 7},  // before the start
        {0, SEEK_ORIGIN_END, 0, 10},
        {-10, SEEK_ORIGIN_CURRENT, 0, 0},
        {20, SEEK_ORIGIN_START, 0, 20},  // past the end is a position like any other
    };
    for (const row& r : rows) {
        SCOPED_TRACE("seek " + std::to_string(r.offset) + " from origin " + std::to_string(r.origin));
        EXPECT_EQ(seek(s, r.offset, r.origin), r.result);
        EXPECT_EQ(tell(s), r.position);
    }
    EXPECT_EQ(seek(s, 7, SEEK_ORIGIN_START), 0);
    EXPECT_EQ(read(s, 1), "7") << "the position reported is where the next read starts";
    EXPECT_EQ(close(s), 0);
}

TEST_P(FileFunc, WriteReadRoundTripWithShortCounts) {
    const std::string name = dir.file("round");
    std::string data(5000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);

    void* s = open(name, 11);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tell(s), 0);
    EXPECT_EQ(write(s, data.substr(0, 1)), 1u);
    EXPECT_EQ(write(s, data.substr(1)), 4999u);
    EXPECT_EQ(tell(s), 5000);
    EXPECT_EQ(close(s), 0);

    s = open(name, 1);
    ASSERT_NE(s, nullptr);
    std::string back = read(s, 4096);
    EXPECT_EQ(back.size(), 4096u);
    const std::string rest = read(s, 4096);
    EXPECT_EQ(rest.size(), 904u) << "a read past the end moves what there is";
    EXPECT_EQ(read(s, 10).size(), 0u);
    EXPECT_EQ(back + rest, data);
    EXPECT_EQ(close(s), 0);
    EXPECT_EQ(file_content(name), data);
}

TEST_P(FileFunc, SeekBackAndPatchInTheMiddle) {
    // The writer's pattern: remember the position, go back into a header,
    // overwrite 12 bytes (CRC and two sizes), return and carry on.
    const std::string name = dir.file("patch");
    const std::string head(100, 'h');
    void* s = open(name, 11);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(write(s, head), 100u);
    const std::int32_t saved = tell(s);
    EXPECT_EQ(saved, 100);
    EXPECT_EQ(seek(s, 30, SEEK_ORIGIN_START), 0);
    EXPECT_EQ(write(s, "CRC-sizes-12"), 12u);
    EXPECT_EQ(tell(s), 42);
    EXPECT_EQ(seek(s, saved, SEEK_ORIGIN_START), 0);
    EXPECT_EQ(tell(s), 100);
    EXPECT_EQ(write(s, "tail"), 4u);
    EXPECT_EQ(close(s), 0);
    EXPECT_EQ(file_content(name), std::string(30, 'h') + "CRC-sizes-12" + std::string(58, 'h') + "tail");
}

TEST_P(FileFunc, PositionsBetween2And4GiB) {
    const std::string name = dir.file("sparse");
    constexpr std::uint64_t k4GiB = 0x100000000ull;
    if (!grow_without_data(name, k4GiB + 0x1000)) GTEST_SKIP() << "the file system refuses a sparse file past 4 GiB";

    void* s = open(name, 7);
    ASSERT_NE(s, nullptr);
    for (const std::uint32_t position : {0x80000010u, 0xFFFFFF00u}) {
        SCOPED_TRACE(position);
        EXPECT_EQ(seek(s, static_cast<std::int32_t>(position), SEEK_ORIGIN_START), 0);
        EXPECT_EQ(static_cast<std::uint32_t>(tell(s)), position);
    }
    EXPECT_EQ(seek(s, -1, SEEK_ORIGIN_START), 0) << "0xFFFFFFFF is the last position there is";
    EXPECT_EQ(seek(s, static_cast<std::int32_t>(0x80000010u), SEEK_ORIGIN_START), 0);
    EXPECT_EQ(read(s, 4), std::string(4, '\0'));
    EXPECT_EQ(static_cast<std::uint32_t>(tell(s)), 0x80000014u);

    // 4 GiB and beyond cannot be told as a 32-bit position.
    EXPECT_EQ(seek(s, static_cast<std::int32_t>(0xFFFFFF00u), SEEK_ORIGIN_START), 0);
    const std::int32_t refused = GetParam().seek_refuses_4gib ? -1 : 0;
    EXPECT_EQ(seek(s, 0x100, SEEK_ORIGIN_CURRENT), refused) << "to exactly 4 GiB";
    EXPECT_EQ(seek(s, 0, SEEK_ORIGIN_END), refused) << "to the end, past 4 GiB";
    if (!GetParam().seek_refuses_4gib) {
        EXPECT_EQ(tell(s), -1);
    }
    EXPECT_EQ(seek(s, 16, SEEK_ORIGIN_START), 0) << "the stream stays usable";
    EXPECT_EQ(tell(s), 16);
    EXPECT_EQ(close(s), 0);
}

#ifndef _WIN32
// Runs `body` in a forked child whose files may not grow past `limit` bytes
// (SIGXFSZ ignored, so a write past it fails with EFBIG); returns its exit
// status, or -1 if it did not exit normally.
template <typename Body>
int in_child_with_file_limit(rlim_t limit, Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit r{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_P(FileFunc, FullDiskGivesShortWriteAndAnError) {
    const std::string name = dir.file("full");
    const int status = in_child_with_file_limit(4096, [&] {
        void* s = open(name, 11);
        if (s == nullptr) return 1;
        const std::string data(10000, 'd');
        if (write(s, data) > 4096) return 2;
        const int error = t.error(t.context, s);
        if (error == 0) return 3;
        if (GetParam().fill == fill_win32_filefunc && error != static_cast<int>(ERROR_DISK_FULL)) return 4;
        close(s);
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: no open, 2: no short count, 3: no error recorded, 4: not ERROR_DISK_FULL";
    EXPECT_LE(fs::file_size(name), 4096u);
}
#endif

// Test names carry the implementation's name; so does the printed parameter.
void PrintTo(const implementation& impl, std::ostream* os) { *os << impl.name; }

INSTANTIATE_TEST_SUITE_P(Both, FileFunc, ::testing::Values(kStdio, kWin32),
                         [](const ::testing::TestParamInfo<implementation>& info) {
                             return std::string(info.param.name);
                         });

// Windows implementation only.
class Win32FileFunc : public ::testing::Test {
protected:
    Win32FileFunc() { fill_win32_filefunc(&t); }
    filefunc_table t{};
    temp_dir dir;
};

TEST_F(Win32FileFunc, ErrorOfFreshAndOfNullStream) {
    const std::string name = dir.file("fresh");
    void* s = t.open(t.context, name.c_str(), 11);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(t.error(t.context, s), 0);
    EXPECT_EQ(t.error(t.context, nullptr), -1);
    EXPECT_EQ(t.close(t.context, s), 0);
}

TEST_F(Win32FileFunc, LastErrorIsKeptUntilTheNextFailure) {
    const std::string name = dir.file("ro");
    put_file(name, "abcdef");
    void* s = t.open(t.context, name.c_str(), 1);
    ASSERT_NE(s, nullptr);
    char buf[16];

    EXPECT_EQ(t.write(t.context, s, "x", 1), 0u);
    EXPECT_EQ(t.error(t.context, s), static_cast<int>(ERROR_ACCESS_DENIED)) << "writing a read-only stream";
    EXPECT_EQ(t.read(t.context, s, buf, 3), 3u);
    EXPECT_EQ(t.tell(t.context, s), 3);
    EXPECT_EQ(t.seek(t.context, s, 1, SEEK_ORIGIN_CURRENT), 0);
    EXPECT_EQ(t.error(t.context, s), static_cast<int>(ERROR_ACCESS_DENIED)) << "successes clear nothing";
    EXPECT_EQ(t.seek(t.context, s, 0, 3), -1);
    EXPECT_EQ(t.seek(t.context, s, 0, -1), -1);
    EXPECT_EQ(t.error(t.context, s), static_cast<int>(ERROR_ACCESS_DENIED)) << "a bad origin records nothing";

    EXPECT_EQ(t.seek(t.context, s, -100, SEEK_ORIGIN_CURRENT), -1);
    EXPECT_EQ(t.error(t.context, s), static_cast<int>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(t.tell(t.context, s), 4);

    EXPECT_EQ(t.seek(t.context, s, 0, SEEK_ORIGIN_END), 0);
    EXPECT_EQ(t.read(t.context, s, buf, sizeof buf), 0u);
    EXPECT_EQ(t.error(t.context, s), static_cast<int>(ERROR_NEGATIVE_SEEK))
        << "a read at the end of the file succeeds with nothing and records nothing";
    EXPECT_EQ(t.close(t.context, s), 0);
}

TEST_F(Win32FileFunc, OpenStreamHoldsTheFileAndCloseReleasesIt) {
    const std::string name = dir.file("held");
    void* s = t.open(t.context, name.c_str(), 11);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(t.write(t.context, s, "data", 4), 4u);
    for (const int mode : {1, 7, 11}) {
        void* again = t.open(t.context, name.c_str(), mode);
        EXPECT_EQ(again, nullptr) << "mode " << mode << " while the file is held without sharing";
        if (again != nullptr) t.close(t.context, again);
    }
    EXPECT_EQ(t.close(t.context, s), 0);
    EXPECT_EQ(file_content(name), "data") << "the refused mode 11 emptied nothing";

    // Closed means the handle is gone too: the file opens again. Run under
    // the leak checker, the loop also shows that close frees the record.
    for (int i = 0; i < 3; ++i) {
        void* s2 = t.open(t.context, name.c_str(), 7);
        ASSERT_NE(s2, nullptr) << "round " << i;
        EXPECT_EQ(t.close(t.context, s2), 0);
    }
}

// A handle the caller opened, adopted through the public header: the
// table's operations take the stream, and its close closes the handle.
TEST_F(Win32FileFunc, AdoptedHandleIsAStreamOfTheTable) {
    const std::string name = dir.file("adopted");
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    void* s = win32_stream_adopt(h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(t.write(t.context, s, "adopted", 7), 7u);
    EXPECT_EQ(t.tell(t.context, s), 7);
    EXPECT_EQ(t.seek(t.context, s, 2, SEEK_ORIGIN_START), 0);
    char buf[8] = {};
    EXPECT_EQ(t.read(t.context, s, buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "opt");
    EXPECT_EQ(t.error(t.context, s), 0);
    void* again = t.open(t.context, name.c_str(), 7);
    EXPECT_EQ(again, nullptr) << "the adopted handle holds the file without sharing";
    if (again != nullptr) t.close(t.context, again);
    EXPECT_EQ(t.close(t.context, s), 0);
    void* after = t.open(t.context, name.c_str(), 7);
    EXPECT_NE(after, nullptr) << "closing the stream closed the handle";
    if (after != nullptr) {
        EXPECT_EQ(t.close(t.context, after), 0);
    }
    EXPECT_EQ(file_content(name), "adopted");

    EXPECT_EQ(win32_stream_adopt(nullptr), nullptr);
    EXPECT_EQ(win32_stream_adopt(INVALID_HANDLE_VALUE), nullptr);
}

TEST_F(Win32FileFunc, NullStreamAndNullHandle) {
    char buf[4] = {};
    EXPECT_EQ(t.read(t.context, nullptr, buf, 4), 0u);
    EXPECT_EQ(t.write(t.context, nullptr, buf, 4), 0u);
    EXPECT_EQ(t.tell(t.context, nullptr), -1);
    EXPECT_EQ(t.seek(t.context, nullptr, 0, SEEK_ORIGIN_START), -1);
    EXPECT_EQ(t.close(t.context, nullptr), -1);

    win32_stream empty{nullptr, 7};
    EXPECT_EQ(t.read(t.context, &empty, buf, 4), 0u);
    EXPECT_EQ(t.write(t.context, &empty, buf, 4), 0u);
    EXPECT_EQ(t.tell(t.context, &empty), -1);
    EXPECT_EQ(t.seek(t.context, &empty, 0, SEEK_ORIGIN_START), -1);
    EXPECT_EQ(t.error(t.context, &empty), 7) << "nothing recorded";

    // close still frees a record it is given (the leak checker watches).
    auto* heap = static_cast<win32_stream*>(std::malloc(sizeof(win32_stream)));
    ASSERT_NE(heap, nullptr);
    *heap = win32_stream{nullptr, 0};
    EXPECT_EQ(t.close(t.context, heap), -1);
}

#ifndef _WIN32
}  // namespace

// The scripted platform calls of the iowin32 copy compiled above.
namespace scripted {
BOOL transfer_ok = TRUE;
DWORD transfer_count = 0;
DWORD transfer_code = NO_ERROR;
DWORD pointer_low = 0;
DWORD pointer_code = NO_ERROR;
}  // namespace scripted

// Where winapi.h declared them, under the names the macros above gave.
namespace kestrup_platform {

BOOL scripted_ReadFile(HANDLE, LPVOID, DWORD, LPDWORD read, LPOVERLAPPED) {
    *read = scripted::transfer_count;
    SetLastError(scripted::transfer_code);
    return scripted::transfer_ok;
}

BOOL scripted_WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD written, LPOVERLAPPED) {
    *written = scripted::transfer_count;
    SetLastError(scripted::transfer_code);
    return scripted::transfer_ok;
}

DWORD scripted_SetFilePointer(HANDLE, LONG, PLONG high, DWORD) {
    if (high != nullptr) *high = 0;
    SetLastError(scripted::pointer_code);
    return scripted::pointer_low;
}

}  // namespace kestrup_platform

namespace {

TEST_F(Win32FileFunc, HandleEofFromATransferClearsTheRecordedError) {
    filefunc_table st{};
    fill_scripted_win32_filefunc(&st);
    const std::string name = dir.file("scripted");
    void* s = st.open(st.context, name.c_str(), 11);  // the real CreateFileA
    ASSERT_NE(s, nullptr);

    struct row {
        char op;  // 'r'ead or 'w'rite
        BOOL ok;
        DWORD count;  // what the call reports as moved
        DWORD code;   // GetLastError after it
        int error;    // error() afterwards
    };
    const row rows[] =
        {
            {'r', FALSE, 0, ERROR_ACCESS_DENIED, 5},
            {'r', FALSE, 3, ERROR_HANDLE_EOF, 0},  // the count is returned after a failure too
            {'w', FALSE, 7, ERROR_DISK_FULL, 112},
            {'r', TRUE, 4, ERROR_HANDLE_EOF, 112},  // a success records nothing, whatever the code says
            {'w', FALSE, 0, ERROR_HANDLE_EOF, 0},
            {'w', FALSE, 1, ERROR_WRITE_FAULT, 29},
            {'w', TRUE, 9, NO_ERROR, 29},
        };
    char buf[16] = {};
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(1, r.op) + " failing with " + std::to_string(r.code));
        scripted::transfer_ok = r.ok;
        scripted::transfer_count = r.count;
        scripted::transfer_code = r.code;
        const std::uint32_t moved =
            r.op == 'r' ? st.read(st.context, s, buf, sizeof buf) : st.write(st.context, s, buf, sizeof buf);
        EXPECT_EQ(moved, r.count);
        EXPECT_EQ(st.error(st.context, s), r.error);
    }
    EXPECT_EQ(st.close(st.context, s), 0);
}

TEST_F(Win32FileFunc, TellAndSeekRecordHandleEofAsItComes) {
    filefunc_table st{};
    fill_scripted_win32_filefunc(&st);
    const std::string name = dir.file("scripted");
    void* s = st.open(st.context, name.c_str(), 11);
    ASSERT_NE(s, nullptr);

    scripted::pointer_low = INVALID_SET_FILE_POINTER;
    scripted::pointer_code = ERROR_HANDLE_EOF;
    EXPECT_EQ(st.tell(st.context, s), -1);
    EXPECT_EQ(st.error(st.context, s), static_cast<int>(ERROR_HANDLE_EOF));
    scripted::pointer_code = ERROR_INVALID_HANDLE;
    EXPECT_EQ(st.seek(st.context, s, 5, SEEK_ORIGIN_START), -1);
    EXPECT_EQ(st.error(st.context, s), static_cast<int>(ERROR_INVALID_HANDLE));
    scripted::pointer_code = ERROR_HANDLE_EOF;
    EXPECT_EQ(st.seek(st.context, s, 5, SEEK_ORIGIN_CURRENT), -1);
    EXPECT_EQ(st.error(st.context, s), static_cast<int>(ERROR_HANDLE_EOF));

    scripted::pointer_code = NO_ERROR;
    scripted::pointer_low = 1234;
    EXPECT_EQ(st.tell(st.context, s), 1234);
    EXPECT_EQ(st.seek(st.context, s, 1234, SEEK_ORIGIN_START), 0);
    EXPECT_EQ(st.close(st.context, s), 0);
}
#endif

}  // namespace
