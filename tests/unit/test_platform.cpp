// The POSIX stand-in for the Windows calls: the Windows semantics the
// archiver relies on, on real files. Also the tool's filetime, which is
// those calls put together.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/directory_posix.h"
#include "platform/winapi.h"
#include "test_support.h"
#include "tool_under_test.h"

namespace fs = std::filesystem;

namespace {

// Sets TZ for the lifetime of the object and puts the old value back.
class scoped_tz {
public:
    // Takes over the process-wide TZ variable, so the zone seen by the time conversions is the one
    // given here until the object is destroyed. The tzset call makes the C library read the new
    // value at once instead of going on with rules it may already have loaded.
    explicit scoped_tz(const char* tz) {
        // The text is copied into a string before setenv runs, because the pointer getenv returns
        // may go stale once the environment changes.
        if (const char* old = std::getenv("TZ"); old != nullptr) {
            had_ = true;
            saved_ = old;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Undoes the constructor: the old text goes back if there was one, otherwise the variable is
    // removed. tzset must follow the change here too, or later local-time calls would go on with
    // the rules of the test's zone.
    ~scoped_tz() {
        if (had_) ::setenv("TZ", saved_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would run the destructor twice and put the old zone back while the first object still
    // counts on its own.
    scoped_tz(const scoped_tz&) = delete;
    scoped_tz& operator=(const scoped_tz&) = delete;

private:
    // Tells a TZ that was unset from one that was set to an empty text; saved_ is empty in both
    // cases, so it cannot make that distinction itself.
    bool had_ = false;
    std::string saved_;
};

// A calendar time with no zone of its own: the full year, months from 1 to 12, days from 1.
// Whether it means UTC or local time is settled by the row or helper that uses it.
struct civil {
    int year, month, day, hour, minute, second;
};

// Renders a time for trace messages. A four-digit year gives 19 characters, as in "2005-07-14
// 13:45:31", which with its terminator fits the buffer.
std::string text_of(const civil& c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return buf;
}

// Seconds since 1970 of a UTC civil time.
std::int64_t unix_seconds(const civil& c) {
    // tm counts years from 1900 and months from 0, so July 2005 becomes 105 and 6. timegm reads
    // the fields as UTC whatever TZ holds, which is why the expected values here do not shift
    // inside a scoped_tz. Times before 1970 come out negative.
    struct tm t {};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month - 1;
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    return static_cast<std::int64_t>(::timegm(&t));
}

// FILETIME counts units of 100 nanoseconds, ten million to the second.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
// The distance between the FILETIME epoch, 1 January 1601, and the Unix epoch: 134,774 days of
// 86,400 seconds.
constexpr std::int64_t kSeconds1601To1970 = 11'644'473'600;

// The epoch shift is added while the number is still signed, so a time before 1970 is handled too:
// the sum is non-negative for any time from 1601 on, and only then is it made unsigned.
// extra_ticks carries the fraction of a second in 100 ns units.
std::uint64_t ticks_of_unix(std::int64_t seconds, std::int64_t extra_ticks = 0) {
    return static_cast<std::uint64_t>((seconds + kSeconds1601To1970) * kTicksPerSecond + extra_ticks);
}

// The fields are read as if they were UTC. That also suits an expected local time, because a local
// FILETIME is the wall-clock reading encoded the same way.
std::uint64_t ticks_of(const civil& c, std::int64_t extra_ticks = 0) {
    return ticks_of_unix(unix_seconds(c), extra_ticks);
}

// Splits the count into FILETIME's two 32-bit halves; the low half is the structure's first
// member, so the order in the braces matters.
FILETIME filetime_of(std::uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// The inverse of filetime_of. The high half is widened to 64 bits before the shift, since shifting
// a 32-bit value by 32 would be undefined.
std::uint64_t ticks_of(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The MS-DOS date (high half) and time (low half) of a civil time.
std::uint32_t dos_of(const civil& c) {
    // The year from 1980 sits above 4 bits of month and 5 bits of day; the hour above 6 bits of
    // minutes and 5 bits of two-second steps. For 2005-07-14 13:45:31 the date is 25, 7, 14,
    // giving 0x32EE, and the time is 13, 45, 15, giving 0x6DAF. Nothing is range-checked: the year
    // has to lie in 1980 to 2107 to fit its seven bits.
    const std::uint32_t date = (static_cast<std::uint32_t>(c.year - 1980) << 9) | (c.month << 5) | c.day;
    const std::uint32_t time = (c.hour << 11) | (c.minute << 5) | (c.second / 2);
    return (date << 16) | time;
}

// Sets the access time and the last-write time alike, and returns true only if the file then shows
// exactly the last-write time asked for.
bool set_mtime(const std::string& name, std::int64_t seconds, long nanoseconds = 0) {
    const struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                      {static_cast<time_t>(seconds), nanoseconds}};
    // Success of utimensat is not enough: a file system may round or clamp a time it cannot store.
    // The stat that follows reads the value back, so that a caller can skip or stop instead of
    // comparing against a time the file never had.
    if (::utimensat(AT_FDCWD, name.c_str(), times, 0) != 0) return false;
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && st.st_mtim.tv_sec == seconds && st.st_mtim.tv_nsec == nanoseconds;
}

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
// Reading and writing are shared here, but not deleting; a test that wants the file deleted or
// moved while it is open adds FILE_SHARE_DELETE itself.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;

// GoogleTest builds a new fixture object for each test, so each one works in a temp_dir of its own
// and the short file names used below cannot collide between tests.
class Platform : public ::testing::Test {
protected:
    temp_dir dir;
};

// --- CreateFileA -----------------------------------------------------------

TEST_F(Platform, CreationDispositionTable) {
    struct row {
        DWORD disposition;
        bool exists;
        DWORD error;          // 0: the open succeeds
        const char* content;  // afterwards; null: no file
    };
    // Each disposition is tried on an existing and on a missing file, apart from the invalid value
    // 0. The content column separates the ones that keep "old" from the ones that empty the file,
    // and a refused open from one that did damage first.
    const row rows[] = {
        {CREATE_NEW, true, ERROR_FILE_EXISTS, "old"},
        {CREATE_NEW, false, 0, ""},
        {CREATE_ALWAYS, true, 0, ""},
        {CREATE_ALWAYS, false, 0, ""},
        {OPEN_EXISTING, true, 0, "old"},
        {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_ALWAYS, true, 0, "old"},
        {OPEN_ALWAYS, false, 0, ""},
        {TRUNCATE_EXISTING, true, 0, ""},
        {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
        {0, true, ERROR_INVALID_PARAMETER, "old"},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE("disposition " + std::to_string(r.disposition) +
                     (r.exists ? " on an existing file" : " on a missing one"));
        // The counter gives every row a new name, so the file one row leaves behind cannot turn
        // the next row's "missing" into "existing".
        const std::string name = dir.file("d" + std::to_string(n++));
        if (r.exists) put_file(name, "old");
        // Plants an error code that no row expects, so a failing open has to set its own code and
        // cannot pass on one left by the row before.
        SetLastError(12345);
        HANDLE h = CreateFileA(name.c_str(), kReadWrite, 0, nullptr, r.disposition, 0, nullptr);
        if (r.error == 0) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            // A failed CreateFileA is told by INVALID_HANDLE_VALUE, not by null, so a null here
            // would be neither a proper failure nor a usable handle.
            EXPECT_NE(h, nullptr);
            EXPECT_TRUE(CloseHandle(h));
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), r.error);
        }
        if (r.content == nullptr) {
            EXPECT_FALSE(fs::exists(name));
        } else {
            EXPECT_EQ(file_content(name), r.content);
        }
    }
}

TEST_F(Platform, CreateFileErrorsForPaths) {
    put_file(dir.file("plain"), "x");
    fs::create_directory(dir.file("sub"));
    struct row {
        std::string name;
        DWORD access;
        DWORD disposition;
        DWORD error;
    };
    // The first two rows show that a missing directory is reported as a path error whether or not
    // the disposition would create the file; compare ERROR_FILE_NOT_FOUND, which the table above
    // expects when just the last component is missing.
    const row rows[] = {
        {dir.file("nodir/x"), kReadWrite, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {dir.file("nodir/x"), kReadWrite, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {dir.file("plain/x"), kReadWrite, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},  // a file on the way
        {dir.file("sub"), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},     // a directory
        {dir.file("sub"), kReadWrite, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {dir.file("plain"), GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},  // truncating needs write access
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name + " disposition " + std::to_string(r.disposition));
        HANDLE h = CreateFileA(r.name.c_str(), r.access, kShareAll, nullptr, r.disposition, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), r.error);
    }
    // The last row asked for truncation without write access. Its refusal has to come before
    // anything is cut, so the file must still hold its byte.
    EXPECT_EQ(file_content(dir.file("plain")), "x");
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Platform, HandlesAreReleased) {
    // Far more rounds than there are handle slots.
    const std::string name = dir.file("again");
    put_file(name, "x");
    // Each round takes and gives back one file handle and one find handle. If either kind were not
    // released, the slots would run out and the ASSERT would stop the loop, naming the round.
    for (int i = 0; i < 300; ++i) {
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "round " << i;
        ASSERT_TRUE(CloseHandle(h));
        WIN32_FIND_DATAA found;
        HANDLE f = FindFirstFileA(name.c_str(), &found);
        ASSERT_NE(f, INVALID_HANDLE_VALUE) << "round " << i;
        ASSERT_TRUE(FindClose(f));
    }
}

// --- Sharing ---------------------------------------------------------------

TEST_F(Platform, FileHeldWithoutSharingRefusesEveryOtherOpen) {
    const std::string name = dir.file("held");
    HANDLE holder = CreateFileA(name.c_str(), kReadWrite, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(holder, "held", 4, &written, nullptr));
    const std::string link = dir.file("other-name");
    // A hard link is a second name for the same file. Running the rows through both names shows
    // that the refusal goes by the file's identity and not by comparing path texts.
    ASSERT_EQ(::link(name.c_str(), link.c_str()), 0);

    struct row {
        DWORD access;
        DWORD share;
        DWORD disposition;
    };
    // The rows cover read, write and both, with dispositions that would leave the file, empty it
    // or create it. All of them have to fail on the holder's share mode of 0, however much the
    // newcomer itself is willing to share.
    const row rows[] = {
        {GENERIC_READ, kShareAll | FILE_SHARE_DELETE, OPEN_EXISTING},
        {GENERIC_WRITE, kShareAll, OPEN_EXISTING},
        {kReadWrite, kShareAll, CREATE_ALWAYS},
        {kReadWrite, 0, TRUNCATE_EXISTING},
        {kReadWrite, kShareAll, OPEN_ALWAYS},
    };
    for (const std::string& path : {name, link}) {
        for (const row& r : rows) {
            SCOPED_TRACE(path + " access " + std::to_string(r.access) + " disposition " +
                         std::to_string(r.disposition));
            EXPECT_EQ(CreateFileA(path.c_str(), r.access, r.share, nullptr, r.disposition, 0, nullptr),
                      INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
    }
    // The stream call has to obey the same holder, even when it denies nothing itself.
    EXPECT_EQ(_fsopen(name.c_str(), "rb", _SH_DENYNO), nullptr);
    EXPECT_EQ(_fsopen(link.c_str(), "rb", _SH_DENYNO), nullptr);
    // Read back through the holder: nothing else may open the file now.
    char back[8] = {};
    DWORD got = 0;
    // The write left the position at 4, so the holder has to go back to the start before it can
    // read its own bytes. The read asks for 8 and gets 4.
    ASSERT_EQ(SetFilePointer(holder, 0, nullptr, FILE_BEGIN), 0u);
    ASSERT_TRUE(ReadFile(holder, back, sizeof back, &got, nullptr));
    EXPECT_EQ(std::string(back, got), "held") << "a refused CREATE_ALWAYS or TRUNCATE_EXISTING truncates nothing";

    ASSERT_TRUE(CloseHandle(holder));
    EXPECT_EQ(file_content(name), "held");
    // With the holder closed, both kinds of open must work again, which shows that the refusals
    // ended with the handle and that no record of the file was left behind.
    HANDLE reader = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    std::FILE* stream = _fsopen(name.c_str(), "rb", _SH_DENYNO);
    ASSERT_NE(stream, nullptr);
    std::fclose(stream);
}

TEST_F(Platform, CreatingInAHeldDirectoryFollowsItWhereverItGoes) {
    // Held, then moved away and replaced by a new directory of its name:
    // the file is created in the held one, exclusively, private, and its
    // handle is like one of CreateFileA's, sharing rules included.
    fs::create_directory(dir.file("d"));
    // From here on the directory is reached through this object and not through its path. The
    // rename and the new "d" below make the two differ, so a file created by path would turn up in
    // the wrong place.
    held_directory held{};
    ASSERT_TRUE(directory_hold(&held, dir.file("d").c_str()));
    fs::rename(dir.file("d"), dir.file("d2"));
    fs::create_directory(dir.file("d"));
    put_file(dir.file("d2/taken"), "theirs");
    put_file(dir.file("d2/linked"), "theirs");
    // Both links have relative targets, which would resolve inside d2. Following "to-file" would
    // touch "linked", and following "dangling" would create "nowhere"; the checks after the loop
    // look for either.
    fs::create_symlink("linked", dir.file("d2/to-file"));
    fs::create_symlink("nowhere", dir.file("d2/dangling"));
    struct row {
        const char* name;
        DWORD error;
    };
    // A name that is taken counts as existing even if it is a link, including one that points to
    // nothing. A name with a separator, or an empty one, is rejected as a parameter, because the
    // call takes a single component inside the held directory.
    const row refused[] = {
        {"taken", ERROR_FILE_EXISTS},         {"to-file", ERROR_FILE_EXISTS}, {"dangling", ERROR_FILE_EXISTS},
        {"sub/new", ERROR_INVALID_PARAMETER}, {"", ERROR_INVALID_PARAMETER},
    };
    for (const row& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(directory_create_file(&held, r.name, kReadWrite, 0, 0600), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), r.error);
    }
    EXPECT_EQ(file_content(dir.file("d2/taken")), "theirs");
    EXPECT_EQ(file_content(dir.file("d2/linked")), "theirs");
    // symlink_status looks at the name itself, so the check would notice a link left there as well
    // as a file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("d2/nowhere")))) << "a link is never followed";

    HANDLE h = directory_create_file(&held, "new", kReadWrite, 0, 0600);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The directory that now carries the original name must have stayed empty: the new file
    // belongs to the one that was held, which is now d2.
    EXPECT_TRUE(directory_listing(dir.file("d")).empty());
    struct stat st;
    ASSERT_EQ(::stat(dir.file("d2/new").c_str(), &st), 0);
    // The mask picks the permission bits of group and others. The mode asked for was 0600, and a
    // umask can take bits away but not add them, so the result does not depend on the environment.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "private to its owner";
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, "abcdef", 6, &done, nullptr));
    EXPECT_EQ(done, 6u);
    // Seeking to 2 and asking for 8 bytes must give the four that remain, "cdef". This shows that
    // the handle supports writing, seeking and short reads as one from CreateFileA does.
    ASSERT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
    char back[8] = {};
    ASSERT_TRUE(ReadFile(h, back, sizeof back, &done, nullptr));
    EXPECT_EQ(std::string(back, done), "cdef");
    // Held without sharing, as CreateFileA holds the archive.
    const std::string created = dir.file("d2/new");
    EXPECT_EQ(
        CreateFileA(created.c_str(), GENERIC_READ, kShareAll | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(_fsopen(created.c_str(), "rb", _SH_DENYNO), nullptr);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(file_content(created), "abcdef");
    HANDLE reader = CreateFileA(created.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    directory_release(&held);
}

TEST_F(Platform, ShareModeTable) {
    struct row {
        DWORD held_access;
        DWORD held_share;
        DWORD access;
        DWORD share;
        bool allowed;
    };
    // Sharing is checked both ways: the holder's share mode must allow the newcomer's access, and
    // the newcomer's share mode must allow the holder's access. In the row with a GENERIC_WRITE
    // holder that shares everything, a reader sharing only reads is refused, because it would deny
    // the writing already going on.
    const row rows[] = {
        // A reader that lets others read: more readers, no writers.
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, kShareAll, true},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, false},
        {GENERIC_READ, FILE_SHARE_READ, kReadWrite, kShareAll, false},
        // The newcomer's share mode must allow what the holder does.
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, 0, false},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_WRITE, false},
        {GENERIC_WRITE, kShareAll, GENERIC_READ, FILE_SHARE_READ, false},
        {GENERIC_WRITE, kShareAll, GENERIC_READ, kShareAll, true},
        {GENERIC_WRITE, kShareAll, GENERIC_WRITE, kShareAll, true},
        {kReadWrite, 0, GENERIC_READ, kShareAll, false},
    };
    const std::string name = dir.file("shared");
    put_file(name, "shared");
    for (const row& r : rows) {
        SCOPED_TRACE("held " + std::to_string(r.held_access) + "/" + std::to_string(r.held_share) + ", asked " +
                     std::to_string(r.access) + "/" + std::to_string(r.share));
        // The holder's own open always meets a free file, because both handles of the row before
        // are closed by then; hence the ASSERT.
        HANDLE holder = CreateFileA(name.c_str(), r.held_access, r.held_share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        HANDLE second = CreateFileA(name.c_str(), r.access, r.share, nullptr, OPEN_EXISTING, 0, nullptr);
        if (r.allowed) {
            EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
            if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
        } else {
            EXPECT_EQ(second, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
        // The holder has to go before the next row, or its share mode would take part in that
        // row's result.
        CloseHandle(holder);
    }
}

TEST_F(Platform, FsopenRespectsAReadSharingHolder) {
    const std::string name = dir.file("shared");
    put_file(name, "shared");
    HANDLE holder = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    struct row {
        const char* mode;
        int share;
        bool allowed;
    };
    // _SH_DENYNO shares reading and writing, _SH_DENYWR shares reading, _SH_DENYRD shares writing
    // and _SH_DENYRW shares nothing. The holder reads and shares reads, so a stream has to share
    // reading and must not ask to write; "r+b" and "ab" fail on the second condition.
    const row rows[] = {
        {"rb", _SH_DENYNO, true},  {"rb", _SH_DENYWR, true},
        {"rb", _SH_DENYRD, false},  // would deny the holder's reading
        {"rb", _SH_DENYRW, false}, {"r+b", _SH_DENYNO, false},
        {"ab", _SH_DENYNO, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.mode) + " share " + std::to_string(r.share));
        std::FILE* stream = _fsopen(name.c_str(), r.mode, r.share);
        EXPECT_EQ(stream != nullptr, r.allowed);
        if (stream != nullptr) std::fclose(stream);
    }
    CloseHandle(holder);
    EXPECT_EQ(file_content(name), "shared");
}

// --- ReadFile, WriteFile, CloseHandle --------------------------------------

TEST_F(Platform, TransfersFollowTheAccessAsked) {
    const std::string name = dir.file("rw");
    put_file(name, "0123456789");
    char buf[32];
    // A value no call here should produce, so that the later check for 0 proves the refused write
    // stored its count and did not just leave the variable alone.
    DWORD n = 99;

    // Reading and writing are both shared so that the writer further down can be opened while this
    // handle lives; the writer in turn shares reading, because this one reads.
    HANDLE reader =
        CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(WriteFile(reader, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ReadFile(reader, buf, 4, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "0123");
    EXPECT_TRUE(ReadFile(reader, buf, sizeof buf, &n, nullptr)) << "a short read is no failure";
    EXPECT_EQ(std::string(buf, n), "456789");
    // A successful read of 0 bytes is how the end of the file is told apart from an error, which
    // would return FALSE.
    EXPECT_TRUE(ReadFile(reader, buf, sizeof buf, &n, nullptr)) << "the end of the file is no failure";
    EXPECT_EQ(n, 0u);

    HANDLE writer = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // Set again to a value that is not 0, because the read before left 0 there and the check on
    // the refused read would prove nothing.
    n = 99;
    EXPECT_FALSE(ReadFile(writer, buf, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);
    // The writer has a position of its own, still 0 although the reader has reached the end, so
    // the two bytes replace "01" and the rest of the file stays.
    EXPECT_TRUE(WriteFile(writer, "AB", 2, &n, nullptr));
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(CloseHandle(writer));
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_EQ(file_content(name), "AB23456789");

    // A closed handle is no handle.
    EXPECT_FALSE(ReadFile(reader, buf, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(reader));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Null and INVALID_HANDLE_VALUE were never handles, unlike the closed one above, yet they must
    // lead to the same error.
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        EXPECT_FALSE(WriteFile(bad, "x", 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(Platform, WriteBeyondTheFileSizeLimitIsDiskFull) {
    // One large write, and small ones that the archive's write-behind
    // gathers: either way the write that crosses the limit fails, reports
    // what did fit, and every byte before it reaches the file.
    struct row {
        DWORD piece;
        int pieces_that_fit;
        DWORD fits_of_last;
    };
    // Each row adds up to the 4096-byte limit. Pieces of 100 fit 40 times, which makes 4000, and
    // the next one gets 96 bytes in. Pieces of 4096 and of 1 reach the limit exactly, so the write
    // after them gets nothing in, and the single piece of 10000 is cut at 4096.
    const row rows[] = {{10000, 0, 4096}, {100, 40, 96}, {4096, 1, 0}, {1, 4096, 0}};
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE("pieces of " + std::to_string(r.piece));
        const std::string name = dir.file("full" + std::to_string(n++));
        // The file size limit and the ignored signal apply to a whole process, so they are set in
        // a child; the test program itself goes on without them.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Child: with SIGXFSZ ignored, growing past the limit fails with EFBIG.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            // The child leaves through _exit, which skips the exit handlers and the flushing of
            // streams copied from the parent. Its exit code is the only report the parent gets,
            // with a different number for each check that can fail.
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(100);
            HANDLE h = CreateFileA(name.c_str(), kReadWrite, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) ::_exit(1);
            static char data[10000];
            for (DWORD i = 0; i < sizeof data; ++i) data[i] = static_cast<char>('a' + i % 26);
            DWORD written = 0;
            for (int i = 0; i < r.pieces_that_fit; ++i) {
                // These writes stay within the limit and must succeed in full, even if the bytes
                // are held back and not yet in the file.
                if (!WriteFile(h, data, r.piece, &written, nullptr) || written != r.piece) ::_exit(6);
            }
            if (WriteFile(h, data, r.piece, &written, nullptr)) ::_exit(2);
            if (GetLastError() != ERROR_DISK_FULL) ::_exit(3);
            if (written != r.fits_of_last) ::_exit(4);  // what did fit is reported
            // Once the limit is reached even a single byte has to fail in the same way, with a
            // count of 0. A shortfall must not be reported once and then forgotten.
            if (WriteFile(h, data, 1, &written, nullptr) || GetLastError() != ERROR_DISK_FULL || written != 0)
                ::_exit(5);
            // Closing has to succeed, because whatever was still held back lies below the limit.
            if (!CloseHandle(h)) ::_exit(7);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal, as SIGXFSZ would do by default, fails here; it has no exit
        // code to look at.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "2: no failure, 3: not ERROR_DISK_FULL, 4: wrong count, 5: second write, 6: a write that fits failed";
        EXPECT_EQ(fs::file_size(name), 4096u);
        const std::string content = file_content(name);
        std::string expected;
        // Every write starts at the beginning of the child's buffer, so the alphabet starts again
        // with each piece. For pieces of 100 the expected text is 40 runs of 100 letters and then
        // one of 96.
        for (int i = 0; i < r.pieces_that_fit; ++i) {
            for (DWORD j = 0; j < r.piece; ++j) expected.push_back(static_cast<char>('a' + j % 26));
        }
        for (DWORD j = 0; j < r.fits_of_last; ++j) expected.push_back(static_cast<char>('a' + j % 26));
        EXPECT_EQ(content, expected.substr(0, 4096));
    }
}

// The archive is written in many small pieces, some of them again after a
// seek back: whatever the handle holds back, reads through it, the file's
// end and the file after closing see every byte where it was written.
TEST_F(Platform, SmallWritesToAnUnsharedFileLandWhereTheyWereWritten) {
    const std::string name = dir.file("gathered");
    // Opened without sharing, because that is the case in which writes may be gathered before they
    // reach the file.
    HANDLE h = CreateFileA(name.c_str(), kReadWrite, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string model;
    // Writes at an absolute offset and repeats the write in the model, the content the file should
    // end up with. A gap is filled with zero bytes there, as a hole in a file reads. The ASSERTs
    // leave only this lambda, not the test, but they still mark the test as failed.
    auto write_at = [&](std::size_t at, const std::string& bytes) {
        ASSERT_EQ(SetFilePointer(h, static_cast<LONG>(at), nullptr, FILE_BEGIN), at);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        ASSERT_EQ(written, bytes.size());
        if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
        model.replace(at, bytes.size(), bytes);
        LONG high = 0;
        // Asking for the position must count bytes that were accepted but may not have been
        // written out yet.
        EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_CURRENT), at + bytes.size());
    };
    // Entries of header fields, a name and data; each header patched after its data.
    std::size_t end = 0;
    for (int entry = 0; entry < 3000; ++entry) {
        // The start of the entry is kept because the patch at the end of the round goes back to
        // it, after end has moved on.
        const std::size_t header = end;
        for (const char* field : {"PK34", "ver ", "flag", "meth", "time", "crc ", "size", "size"}) {
            write_at(end, std::string(field, 4));
            end += 4;
        }
        // Sizes vary so that writes both small and large meet whatever is being gathered: entry
        // 199 has 199 bytes, entry 196, a multiple of 7, has 196 times 300, or 58,800, and entry
        // 200 has none.
        const std::string data(static_cast<std::size_t>(entry % 200) * (entry % 7 == 0 ? 300 : 1), 'd');
        write_at(end, "name" + std::to_string(entry) + data);
        // Must add exactly what was written above: the 4 letters of "name", the digits of the
        // number and the data. Otherwise the next entry would overlap this one or leave a gap.
        end += 4 + std::to_string(entry).size() + data.size();
        // Goes back over bytes 14 to 25 of the header, which cut across four of the 4-byte writes
        // made before, so an overwrite that does not line up with the earlier pieces is tested
        // too. After a large entry these bytes may long have left the handle's buffer.
        write_at(header + 14, "CRC!SIZESIZE");
    }
    ASSERT_GT(end, 300000u) << "more than the write-behind holds";
    // Moving to the end has to include bytes still held back; the size the file system knows at
    // this moment could be smaller.
    ASSERT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), end);

    std::string back(64, '\0');
    DWORD got = 0;
    // The last bytes written are the ones most likely to be waiting still, so reading them back
    // shows whether reads through the handle see them.
    ASSERT_EQ(SetFilePointer(h, static_cast<LONG>(end - 64), nullptr, FILE_BEGIN), end - 64);
    ASSERT_TRUE(ReadFile(h, back.data(), 64, &got, nullptr));
    EXPECT_EQ(back, model.substr(end - 64));
    // A write after the read, past a hole at the end.
    write_at(end + 10, "tail");
    ASSERT_TRUE(CloseHandle(h));

    EXPECT_EQ(file_content(name), model);
    struct stat st {};
    // st_blocks counts units of 512 bytes. The disk space may exceed the file's length by less
    // than 256 KiB, which leaves room for block rounding but not for a large reservation that was
    // kept.
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): 256 KiB, a constant
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, static_cast<std::uint64_t>(st.st_size) + 256 * 1024)
        << "space reserved while writing is given back at closing";
}

// --- MoveFileExA, DeleteFileA, file information ----------------------------

TEST_F(Platform, MoveFileTable) {
    struct row {
        const char* case_name;
        bool target_exists;
        DWORD flags;
        DWORD held_share;  // the source held open with this share mode; ~0: not held
        bool hold_target;  // the target held open without sharing
        DWORD error;       // 0: the move succeeds
    };
    // A source that is open has to share deleting for the move to work, since a rename takes its
    // name away; otherwise it is a sharing violation. A target that is open gives
    // ERROR_ACCESS_DENIED instead, so callers can tell the two cases apart by the code.
    const row rows[] = {
        {"to a new name", false, 0, ~0u, false, 0},
        {"over a file, replacing", true, MOVEFILE_REPLACE_EXISTING, ~0u, false, 0},
        {"over a file, not replacing", true, 0, ~0u, false, ERROR_ALREADY_EXISTS},
        {"source open without sharing", false, MOVEFILE_REPLACE_EXISTING, 0, false, ERROR_SHARING_VIOLATION},
        {"source open, deleting shared", false, MOVEFILE_REPLACE_EXISTING, FILE_SHARE_DELETE, false, 0},
        {"target open without sharing", true, MOVEFILE_REPLACE_EXISTING, ~0u, true, ERROR_ACCESS_DENIED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.case_name);
        const std::string from = dir.file("from");
        const std::string to = dir.file("to");
        // All rows use the same two names, so the leftovers of the row before are cleared first.
        // Removing a file that is not there is no error for this call.
        fs::remove(from);
        fs::remove(to);
        put_file(from, "new");
        if (r.target_exists) put_file(to, "old");
        HANDLE source = r.held_share == ~0u
                            ? INVALID_HANDLE_VALUE
                            : CreateFileA(from.c_str(), kReadWrite, r.held_share, nullptr, OPEN_EXISTING, 0, nullptr);
        HANDLE target = r.hold_target ? CreateFileA(to.c_str(), kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr)
                                      : INVALID_HANDLE_VALUE;
        const BOOL moved = MoveFileExA(from.c_str(), to.c_str(), r.flags);
        // The handles are closed before the contents are looked at. The error of the move is read
        // only after that, so the checks below also rely on a successful CloseHandle leaving the
        // last error alone.
        if (source != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(source));
        }
        if (target != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(target));
        }
        if (r.error == 0) {
            EXPECT_TRUE(moved) << GetLastError();
            EXPECT_FALSE(fs::exists(from));
            EXPECT_EQ(file_content(to), "new");
        } else {
            EXPECT_FALSE(moved);
            EXPECT_EQ(GetLastError(), r.error);
            // A refused move must leave both sides as they were: the source under its name and,
            // where there was one, the old target.
            EXPECT_EQ(file_content(from), "new");
            if (r.target_exists) {
                EXPECT_EQ(file_content(to), "old");
            }
        }
    }
    EXPECT_FALSE(MoveFileExA(dir.file("missing").c_str(), dir.file("to").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    fs::create_directory(dir.file("sub"));
    // The file "to" is still there from the last row, where the move onto it was refused. It
    // serves as an existing source, so the error can only come from the target being a directory.
    EXPECT_FALSE(MoveFileExA(dir.file("to").c_str(), dir.file("sub").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Platform, DeleteFileTable) {
    const std::string name = dir.file("f");
    put_file(name, "x");
    // The holder shares reading and writing but not deleting, and that alone is enough for the
    // deletion to be refused.
    HANDLE held = CreateFileA(name.c_str(), kReadWrite, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(DeleteFileA(name.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(CloseHandle(held));
    held = CreateFileA(name.c_str(), kReadWrite, kShareAll | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_TRUE(DeleteFileA(name.c_str())) << GetLastError();
    EXPECT_TRUE(CloseHandle(held));
    // Looked at only after the holder is closed, so the check holds whether the name goes at once
    // or with the last handle.
    EXPECT_FALSE(fs::exists(name));
    EXPECT_FALSE(DeleteFileA(name.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    fs::create_directory(dir.file("sub"));
    EXPECT_FALSE(DeleteFileA(dir.file("sub").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A link goes, never what it points to.
    put_file(dir.file("kept"), "kept");
    fs::create_symlink(dir.file("kept"), dir.file("link"));
    EXPECT_TRUE(DeleteFileA(dir.file("link").c_str()));
    EXPECT_EQ(file_content(dir.file("kept")), "kept");
}

TEST_F(Platform, FileTypeAndIdentity) {
    const std::string a = dir.file("a");
    put_file(a, "12345");
    fs::create_hard_link(a, dir.file("same"));
    put_file(dir.file("other"), "x");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct row {
        std::string name;
        DWORD type;
    };
    const row rows[] = {{a, FILE_TYPE_DISK}, {"/dev/null", FILE_TYPE_CHAR}, {dir.file("fifo"), FILE_TYPE_PIPE}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The access matters for the FIFO: on Linux an open for both reading and writing does not
        // wait for another process at the far end, while one for reading alone would.
        HANDLE h = CreateFileA(r.name.c_str(), kReadWrite, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetFileType(h), r.type);
        EXPECT_TRUE(CloseHandle(h));
    }
    // Opens a file just long enough to take its information, so nothing is held when the results
    // are compared.
    auto identity = [](const std::string& name) {
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        EXPECT_TRUE(GetFileInformationByHandle(h, &info));
        EXPECT_TRUE(CloseHandle(h));
        return info;
    };
    const BY_HANDLE_FILE_INFORMATION ia = identity(a);
    const BY_HANDLE_FILE_INFORMATION same = identity(dir.file("same"));
    const BY_HANDLE_FILE_INFORMATION other = identity(dir.file("other"));
    EXPECT_EQ(ia.nFileSizeLow, 5u);
    EXPECT_EQ(ia.nNumberOfLinks, 2u);
    // The volume number and the two index halves together identify a file. The two names of the
    // hard link must agree in all three, which also accounts for the link count of 2.
    EXPECT_EQ(std::tie(ia.dwVolumeSerialNumber, ia.nFileIndexHigh, ia.nFileIndexLow),
              std::tie(same.dwVolumeSerialNumber, same.nFileIndexHigh, same.nFileIndexLow));
    // The volume is left out here: both files lie in the same directory, so the index has to tell
    // them apart.
    EXPECT_NE(std::tie(ia.nFileIndexHigh, ia.nFileIndexLow), std::tie(other.nFileIndexHigh, other.nFileIndexLow));
    EXPECT_EQ(GetFileType(nullptr), FILE_TYPE_UNKNOWN);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Platform, ReOpenFileFollowsTheFileNotItsName) {
    const std::string a = dir.file("a");
    put_file(a, "0123456789");
    HANDLE first =
        CreateFileA(a.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    char c = 0;
    DWORD got = 0;
    // Moves this handle to position 1, so that the later reads can show whether the reopened
    // handle starts at 0 and whether the two positions are separate.
    ASSERT_TRUE(ReadFile(first, &c, 1, &got, nullptr));
    // The name now belongs to another file, and the old one has none.
    ASSERT_EQ(::rename(a.c_str(), dir.file("gone").c_str()), 0);
    // The file now lives only through the open handle. Opening its old path again would give
    // "another file" and opening its later one would fail, so the reopen has to go by the handle.
    ASSERT_EQ(::unlink(dir.file("gone").c_str()), 0);
    put_file(a, "another file");
    HANDLE again = ReOpenFile(first, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    char text[16] = {};
    ASSERT_TRUE(ReadFile(again, text, sizeof text, &got, nullptr));
    EXPECT_EQ(std::string(text, got), "0123456789") << "the first file, read from its start";
    ASSERT_TRUE(ReadFile(first, &c, 1, &got, nullptr));
    EXPECT_EQ(c, '1') << "the first handle keeps its own position";
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(first));

    // Refused: more access than the original's, flags, a pipe, no handle.
    HANDLE reader = CreateFileA(a.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The descriptor holds both ends of the FIFO open, and opening it this way does not itself
    // wait.
    const int hold_open = ::open(dir.file("fifo").c_str(), O_RDWR | O_NONBLOCK);  // so the opens below do not wait
    HANDLE pipe = CreateFileA(dir.file("fifo").c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    struct row {
        HANDLE original;
        DWORD access;
        DWORD flags;
        DWORD error;
    };
    // The original is read-only, so asking for writing as well is refused; so are any non-zero
    // flags here and an original that is a pipe. Only a missing handle gives ERROR_INVALID_HANDLE.
    const row rows[] = {{reader, kReadWrite, 0, ERROR_INVALID_PARAMETER},
                        {reader, GENERIC_READ, 1, ERROR_INVALID_PARAMETER},
                        {pipe, GENERIC_READ, 0, ERROR_INVALID_PARAMETER},
                        {nullptr, GENERIC_READ, 0, ERROR_INVALID_HANDLE}};
    for (const row& r : rows) {
        EXPECT_EQ(ReOpenFile(r.original, r.access, kShareAll, r.flags), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), r.error);
    }
    EXPECT_TRUE(CloseHandle(pipe));
    EXPECT_TRUE(CloseHandle(reader));
    (void)::close(hold_open);

    // The sharing of the new handle is checked as an open's: a file held
    // without sharing refuses it, as it refuses every other open.
    HANDLE writer = CreateFileA(dir.file("w").c_str(), kReadWrite, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // The first handle writes, and the new one would share only reading, so the new handle's own
    // share mode causes the refusal. The second attempt asks for the same access but shares
    // writing too, and passes, since the first handle shares reading.
    EXPECT_EQ(ReOpenFile(writer, GENERIC_READ, FILE_SHARE_READ, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    HANDLE shared = ReOpenFile(writer, GENERIC_READ, kShareAll, 0);
    EXPECT_NE(shared, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(shared));
    EXPECT_TRUE(CloseHandle(writer));
}

// --- SetFilePointer --------------------------------------------------------

DWORD position_of(HANDLE h, LONG* high) {
    *high = 0;
    // A move by 0 from the current position changes nothing and returns where the pointer is. The
    // high part is cleared first because it is also the upper half of the distance, and it is
    // passed at all so that a position past 32 bits can be told.
    return SetFilePointer(h, 0, high, FILE_CURRENT);
}

TEST_F(Platform, SetFilePointerWithoutHighPart) {
    const std::string name = dir.file("ptr");
    put_file(name, std::string(100, 'p'));
    HANDLE h = CreateFileA(name.c_str(), kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct row {
        LONG distance;
        DWORD method;
        DWORD result;
        DWORD error;     // when the result is INVALID_SET_FILE_POINTER
        DWORD position;  // afterwards
    };
    // Applied in order; a failure leaves the position where it was.
    const row rows[] = {
        {10, FILE_BEGIN, 10, 0, 10},
        {5, FILE_CURRENT, 15, 0, 15},
        {-10, FILE_END, 90, 0, 90},
        {-91, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, 90},
        {-1, FILE_BEGIN, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, 90},  // the distance is signed
        {static_cast<LONG>(0x80000000u), FILE_BEGIN, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK, 90},
        {0, 3, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER, 90},
        {0x7FFFFFFF, FILE_BEGIN, 0x7FFFFFFF, 0, 0x7FFFFFFF},
        {0x7FFFFFFF, FILE_CURRENT, 0xFFFFFFFE, 0, 0xFFFFFFFE},
        {2, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER, 0xFFFFFFFE},  // past 32 bits
        {-100, FILE_CURRENT, 0xFFFFFF9A, 0, 0xFFFFFF9A},
    };
    // Traced from the start: 10, then 15, then 100 - 10 = 90; from there -91 would give -1 and is
    // refused. Later 0x7FFFFFFF twice makes 0xFFFFFFFE, 2 more would need a 33rd bit and is
    // refused, and 100 back gives 0xFFFFFF9A.
    for (const row& r : rows) {
        SCOPED_TRACE("distance " + std::to_string(r.distance) + " method " + std::to_string(r.method));
        SetLastError(12345);
        const DWORD result = SetFilePointer(h, r.distance, nullptr, r.method);
        EXPECT_EQ(result, r.result);
        // The successful rows expect 0 although 12345 was planted before the call, so a success
        // has to clear the last error and not merely leave it alone.
        EXPECT_EQ(GetLastError(), r.error);
        LONG high = 0;
        EXPECT_EQ(position_of(h, &high), r.position);
        EXPECT_EQ(high, 0);
    }
    // 0xFFFFFFFF is a position too: the last error tells it from a failure.
    EXPECT_EQ(SetFilePointer(h, 0x65, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    // 0xFFFFFF9A plus 0x65 is exactly 0xFFFFFFFF, the value that also stands for failure. A caller
    // that may reach it has to look at the last error before deciding.
    EXPECT_EQ(GetLastError(), NO_ERROR);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(fs::file_size(name), 100u) << "moving the pointer does not grow the file";

    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, h}) {
        EXPECT_EQ(SetFilePointer(bad, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(Platform, SetFilePointerWithHighPartReaches64Bits) {
    const std::string name = dir.file("ptr64");
    // Shared: a file held without sharing would go to the write-behind,
    // which reserves the disk space up to a write, and the write below
    // would take 30 GiB of disk (and fail where less is free, as with a
    // few copies of the tests at once) where the kernel leaves a hole.
    HANDLE h = CreateFileA(name.c_str(), kReadWrite, kShareAll, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LONG high = 1;
    // High part 1 and low part 0x10 make the position 0x100000010, just past what 32 bits can
    // hold.
    EXPECT_EQ(SetFilePointer(h, 0x10, &high, FILE_BEGIN), 0x10u);
    EXPECT_EQ(high, 1);
    EXPECT_EQ(position_of(h, &high), 0x10u);
    EXPECT_EQ(high, 1);

    // Without a high part the position no longer fits: refused, nothing moves.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(position_of(h, &high), 0x10u);
    EXPECT_EQ(high, 1);

    // The two parts make one signed 64-bit distance.
    high = -1;
    // High part -1 with low part -0x20 is the distance -32, not a large positive number. From
    // 0x100000010 that leads to 0xFFFFFFF0, and the carry takes the high part down to 0.
    EXPECT_EQ(SetFilePointer(h, -0x20, &high, FILE_CURRENT), 0xFFFFFFF0u);
    EXPECT_EQ(high, 0);
    high = 0x7;
    // The low part has its top bit set but counts as unsigned when a high part is given, so it
    // must not take anything from the 7 above it. The position becomes 0x789ABCDEF.
    EXPECT_EQ(SetFilePointer(h, static_cast<LONG>(0x89ABCDEFu), &high, FILE_BEGIN), 0x89ABCDEFu);
    EXPECT_EQ(high, 0x7);
    high = -1;
    EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // The refused move to -1 must have left the pointer where it was; the write below depends on
    // it.
    EXPECT_EQ(position_of(h, &high), 0x89ABCDEFu);
    EXPECT_EQ(high, 0x7);

    // Writing there makes the file that long.
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "z", 1, &written, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    // One byte written at 0x789ABCDEF makes the size one more than that, about 30 GiB.
    EXPECT_EQ(fs::file_size(name), 0x789ABCDF0ull);
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    // 1024 blocks of 512 bytes are half a MiB, so nearly all of the length has to be a hole.
    EXPECT_LT(st.st_blocks, 1024) << "the bytes before the write take disk space";
}

// --- FindFirstFileA --------------------------------------------------------

TEST_F(Platform, FindFirstFileReportsTheDirectoryEntry) {
    const std::string name = dir.file("found.txt");
    put_file(name, std::string(1234, 'f'));
    const std::int64_t when = unix_seconds({2005, 7, 14, 13, 45, 31});
    ASSERT_TRUE(set_mtime(name, when, 123'456'789));

    WIN32_FIND_DATAA found;
    HANDLE f = FindFirstFileA(name.c_str(), &found);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(found.nFileSizeHigh, 0u);
    EXPECT_EQ(found.nFileSizeLow, 1234u);
    // 123,456,789 nanoseconds are 1,234,567 ticks of 100 ns; the remaining 89 ns cannot be
    // expressed and are dropped.
    EXPECT_EQ(ticks_of(found.ftLastWriteTime), ticks_of_unix(when, 1'234'567));
    // The whole path was asked for, but the entry carries only its last component.
    EXPECT_STREQ(found.cFileName, "found.txt");
    EXPECT_TRUE(FindClose(f));
    EXPECT_FALSE(FindClose(f));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Before 1970 too.
    ASSERT_TRUE(set_mtime(name, unix_seconds({1960, 6, 1, 0, 0, 0})));
    f = FindFirstFileA(name.c_str(), &found);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ticks_of(found.ftLastWriteTime), ticks_of({1960, 6, 1, 0, 0, 0}));
    EXPECT_TRUE(FindClose(f));
}

TEST_F(Platform, FindFirstFileAttributesAndSizes) {
    const std::string read_only = dir.file("ro");
    put_file(read_only, "r");
    ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
    const std::string sub = dir.file("sub");
    fs::create_directory(sub);
    const std::string big = dir.file("big");
    put_file(big, "");
    // 0x140000000 bytes are 5 GiB, made by setting the length without writing data. The size then
    // reads as 1 in the high half and 0x40000000 in the low half, so a size cut to 32 bits would
    // show. Where the file system refuses such a length, the whole test is skipped, the attribute
    // checks included.
    if (::truncate(big.c_str(), 0x140000000ll) != 0) GTEST_SKIP() << "no sparse 5 GiB file here";

    WIN32_FIND_DATAA found;
    HANDLE f = FindFirstFileA(read_only.c_str(), &found);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(found.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    FindClose(f);
    f = FindFirstFileA(sub.c_str(), &found);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // Only the directory bit is looked at, so other attributes may be set beside it.
    EXPECT_NE(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    FindClose(f);
    f = FindFirstFileA(big.c_str(), &found);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(found.nFileSizeHigh, 1u);
    EXPECT_EQ(found.nFileSizeLow, 0x40000000u);
    FindClose(f);
}

TEST_F(Platform, GetFileAttributesAsFindFirstFileReportsThem) {
    const std::string file = dir.file("plain.txt");
    put_file(file, "plain");
    const std::string sub = dir.file("sub");
    fs::create_directory(sub);
    for (const std::string& name : {file, sub}) {
        WIN32_FIND_DATAA found;
        HANDLE f = FindFirstFileA(name.c_str(), &found);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetFileAttributesA(name.c_str()), found.dwFileAttributes) << name;
        EXPECT_TRUE(FindClose(f));
    }
    // A missing file and a missing directory on the way give different error codes, the same pair
    // that CreateFileA gives.
    EXPECT_EQ(GetFileAttributesA(dir.file("missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesA(dir.file("nowhere/missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Platform, FindFirstFileCallsAFifoADevice) {
    // Readers ahead skip what is not a regular file: opening a FIFO can wait forever.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& name : {fifo, std::string("/dev/null")}) {
        WIN32_FIND_DATAA found;
        HANDLE f = FindFirstFileA(name.c_str(), &found);
        ASSERT_NE(f, INVALID_HANDLE_VALUE) << name;
        // The mask takes the three kinds that exclude one another here: device must be set, and
        // directory and archive must not. Bits outside the mask, such as read-only, are left open.
        EXPECT_EQ(found.dwFileAttributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE),
                  FILE_ATTRIBUTE_DEVICE)
            << name;
        EXPECT_EQ(GetFileAttributesA(name.c_str()), found.dwFileAttributes) << name;
        EXPECT_TRUE(FindClose(f));
    }
}

TEST_F(Platform, OpensFromManyThreadsKeepTheArchiveUnshared) {
    // While one thread holds a file without sharing, readers on other
    // threads are refused it and get every other file; look-ups and their
    // slots come and go meanwhile.
    const std::string held = dir.file("held.zip");
    const std::string other = dir.file("other.txt");
    put_file(other, "other");
    HANDLE h = CreateFileA(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The threads only count what went wrong in this atomic; the one check is made after they have
    // all finished.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Getting a stream here is the error, since the file is held without sharing for
                // as long as the threads run.
                if (std::FILE* f = _fsopen(held.c_str(), "rb", _SH_DENYNO); f != nullptr) {
                    std::fclose(f);
                    ++wrong;
                }
                std::FILE* g = _fsopen(other.c_str(), "rb", _SH_DENYNO);
                if (g == nullptr) ++wrong;
                else std::fclose(g);
                WIN32_FIND_DATAA found;
                HANDLE f = FindFirstFileA(other.c_str(), &found);
                if (f == INVALID_HANDLE_VALUE || !FindClose(f)) ++wrong;
            }
        });
    }
    // The holder keeps writing while the others are being refused, and the 200 bytes must all be
    // there at the end, undisturbed by the attempts.
    for (int i = 0; i < 200; ++i) {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(h, "x", 1, &written, nullptr));
    }
    // The threads must be joined before the handle is closed: once it is gone, opening the held
    // file would rightly succeed and be counted as wrong.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(fs::file_size(held), 200u);
}

TEST_F(Platform, AnOpenedFileTellsItsTypeSizeAndTimeAsOpened) {
    const std::string name = dir.file("input.bin");
    put_file(name, std::string(70000, 'i'));
    const std::int64_t when = unix_seconds({2019, 3, 4, 5, 6, 7});
    ASSERT_TRUE(set_mtime(name, when, 500));
    HANDLE h =
        CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_DISK));
    // A value other than 0, so the check below shows that the call writes the high half even when
    // the size fits the low one.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(h, &high), 70000u);
    EXPECT_EQ(high, 0u);
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &written));
    // The time was set with 500 nanoseconds, which are 5 ticks.
    EXPECT_EQ(ticks_of(written), ticks_of_unix(when, 5));
    FILETIME other{};
    EXPECT_FALSE(GetFileTime(h, &other, nullptr, nullptr));  // only the last write is kept
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(h));
    // After closing, a query has to say that the handle is invalid and not answer from what was
    // known about the file while it was open.
    EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    h = CreateFileA("/dev/null", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_CHAR));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Platform, ReadingOpenIsRefusedTheUnsharedFileAfterLookingAtIt) {
    // A read-only open is checked on the opened file's identity: by any
    // name (here a hard link) the file held without sharing refuses it.
    const std::string held = dir.file("held.zip");
    HANDLE w = CreateFileA(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    const std::string link = dir.file("link.zip");
    ASSERT_EQ(::link(held.c_str(), link.c_str()), 0);
    // Both names lead to the same held file. The share mode asked for allows reading and writing,
    // so it is the holder's mode of 0 that refuses.
    for (const std::string& name : {held, link}) {
        HANDLE r = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
        EXPECT_EQ(r, INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << name;
    }
    EXPECT_TRUE(CloseHandle(w));
    HANDLE r =
        CreateFileA(link.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(r, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(r));
}

TEST(SystemFigures, ProcessorsAndMemoryAsTheSystemCountsThem) {
    EXPECT_EQ(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), static_cast<DWORD>(::sysconf(_SC_NPROCESSORS_ONLN)));
    MEMORYSTATUSEX status;
    // The caller states the size of the structure before the call. Further down a size of 0 has to
    // be refused with ERROR_INVALID_PARAMETER.
    status.dwLength = sizeof status;
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    EXPECT_EQ(status.ullTotalPhys, static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                       static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    // Available memory changes from moment to moment, so it is only held to its upper bound, while
    // the total must match exactly.
    EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
    status.dwLength = 0;
    EXPECT_FALSE(GlobalMemoryStatusEx(&status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Platform, FindFirstFileOfNothing) {
    WIN32_FIND_DATAA found;
    EXPECT_EQ(FindFirstFileA(dir.file("missing").c_str(), &found), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileA(dir.file("nodir/missing").c_str(), &found), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(FindFirstFileA(nullptr, &found), INVALID_HANDLE_VALUE);
}

// --- Time conversions ------------------------------------------------------

TEST(TimeConversion, LocalTimeByTheRuleInForceAtTheInstant) {
    struct row {
        const char* tz;
        civil utc;
        civil local;
    };
    // In Berlin one second in March takes the clock from 01:59:59 to 03:00:00, and one in October
    // takes it from 02:59:59 back to 02:00:00. The offset therefore has to come from the instant
    // being converted: +1 hour in January and +2 in July, whatever the date is when the test runs.
    const row rows[] = {
        {"UTC", {2005, 7, 14, 13, 45, 31}, {2005, 7, 14, 13, 45, 31}},
        {"Europe/Berlin", {2005, 1, 15, 12, 0, 0}, {2005, 1, 15, 13, 0, 0}},
        {"Europe/Berlin", {2005, 7, 14, 12, 0, 0}, {2005, 7, 14, 14, 0, 0}},
        // Either side of the changes to and from summer time (01:00 UTC).
        {"Europe/Berlin", {2005, 3, 27, 0, 59, 59}, {2005, 3, 27, 1, 59, 59}},
        {"Europe/Berlin", {2005, 3, 27, 1, 0, 0}, {2005, 3, 27, 3, 0, 0}},
        {"Europe/Berlin", {2005, 10, 30, 0, 59, 59}, {2005, 10, 30, 2, 59, 59}},
        {"Europe/Berlin", {2005, 10, 30, 1, 0, 0}, {2005, 10, 30, 2, 0, 0}},
        {"Europe/Berlin", {1979, 12, 31, 23, 30, 0}, {1980, 1, 1, 0, 30, 0}},
        {"Europe/Berlin", {1960, 1, 15, 12, 0, 0}, {1960, 1, 15, 13, 0, 0}},
        {"America/New_York", {2005, 1, 15, 12, 0, 0}, {2005, 1, 15, 7, 0, 0}},
        {"America/New_York", {2005, 7, 14, 12, 0, 0}, {2005, 7, 14, 8, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.tz) + " " + text_of(r.utc));
        // Declared inside the loop, so each row's zone is taken back before the next row sets its
        // own.
        const scoped_tz tz(r.tz);
        const FILETIME utc = filetime_of(ticks_of(r.utc, 1'234'567));
        FILETIME local{};
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
        EXPECT_EQ(ticks_of(local), ticks_of(r.local, 1'234'567)) << "sub-second ticks are kept";
    }
}

TEST(TimeConversion, ZoneIsRestoredAfterwards) {
    const char* before = std::getenv("TZ");
    // Kept as a copy, because the pointer from getenv may no longer be valid after the scoped
    // object has changed the variable.
    const std::string saved = before != nullptr ? before : "";
    { const scoped_tz tz("Europe/Berlin"); }
    const char* after = std::getenv("TZ");
    // Whether the variable exists is compared apart from its value, so a TZ that was unset before
    // must be unset again and not merely empty.
    EXPECT_EQ(after != nullptr, before != nullptr);
    if (after != nullptr) {
        EXPECT_EQ(saved, after);
    }
}

TEST(TimeConversion, DosDateTimeTable) {
    struct row {
        civil when;
        std::int64_t extra_ticks;
        bool ok;
        WORD date;
        WORD time;
    };
    // The range runs from the first second of 1980 to the last of 2107, and the rows on either
    // side of it fail. Seconds are halved, so 59 is stored as 29 and reads back as 58; that is why
    // the last two valid rows give the same 0xBF7D.
    const row rows[] = {
        {{1980, 1, 1, 0, 0, 0}, 0, true, 0x0021, 0x0000},
        {{1980, 1, 1, 0, 0, 1}, 9'999'999, true, 0x0021, 0x0000},  // odd second and its fraction dropped
        {{2005, 7, 14, 13, 45, 31}, 0, true, 0x32EE, 0x6DAF},
        {{2000, 2, 29, 12, 0, 0}, 0, true, 0x285D, 0x6000},
        {{2107, 12, 31, 23, 59, 58}, 0, true, 0xFF9F, 0xBF7D},
        {{2107, 12, 31, 23, 59, 59}, 9'999'999, true, 0xFF9F, 0xBF7D},
        {{1979, 12, 31, 23, 59, 59}, 9'999'999, false, 0, 0},
        {{2108, 1, 1, 0, 0, 0}, 0, false, 0, 0},
        {{1960, 1, 1, 0, 0, 0}, 0, false, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(text_of(r.when));
        const FILETIME ft = filetime_of(ticks_of(r.when, r.extra_ticks));
        // Marker values: a conversion that fails must leave both outputs as they were, and the
        // checks below look for these same numbers.
        WORD date = 0xAAAA;
        WORD time = 0xBBBB;
        EXPECT_EQ(FileTimeToDosDateTime(&ft, &date, &time) != FALSE, r.ok);
        EXPECT_EQ(date, r.ok ? r.date : 0xAAAA) << std::hex << date;
        EXPECT_EQ(time, r.ok ? r.time : 0xBBBB) << std::hex << time;
    }
}

// --- The tool's filetime ---------------------------------------------------

TEST_F(Platform, FiletimeGivesLocalDosDateTimeClampedToTheDosRange) {
    struct row {
        const char* tz;
        civil utc;  // the file's last-write time
        std::uint32_t dos;
    };
    constexpr std::uint32_t kFirst = 0x00210000;  // 1980-01-01 00:00:00
    constexpr std::uint32_t kLast = 0xFF9FBF7D;   // 2107-12-31 23:59:58
    // The limits apply to local time, after the conversion. 23:30 UTC on the last day of 1979 is
    // already 00:30 in 1980 in Berlin and is kept, while 03:00 UTC on the first day of 1980 is
    // still 22:00 in 1979 in New York and is raised to the first valid time.
    const row rows[] = {
        {"UTC", {2005, 7, 14, 13, 45, 31}, 0x32EE6DAF},
        {"Europe/Berlin", {2005, 7, 14, 11, 45, 31}, 0x32EE6DAF},
        {"Europe/Berlin", {2005, 1, 15, 12, 0, 0}, dos_of({2005, 1, 15, 13, 0, 0})},
        {"Europe/Berlin", {2005, 10, 30, 0, 30, 0}, dos_of({2005, 10, 30, 2, 30, 0})},
        {"UTC", {1980, 1, 1, 0, 0, 0}, kFirst},
        {"UTC", {1979, 12, 31, 23, 59, 59}, kFirst},
        {"UTC", {1975, 6, 1, 0, 0, 0}, kFirst},
        {"UTC", {1960, 6, 1, 0, 0, 0}, kFirst},
        {"Europe/Berlin", {1979, 12, 31, 23, 30, 0}, dos_of({1980, 1, 1, 0, 30, 0})},  // 1980 in local time
        {"America/New_York", {1980, 1, 1, 3, 0, 0}, kFirst},                           // still 1979 there
        {"UTC", {2107, 3, 1, 0, 0, 0}, dos_of({2107, 3, 1, 0, 0, 0})},
        {"UTC", {2107, 12, 31, 23, 59, 57}, dos_of({2107, 12, 31, 23, 59, 57})},
        {"UTC", {2107, 12, 31, 23, 59, 59}, kLast},
        {"UTC", {2108, 1, 1, 0, 0, 0}, kLast},
        {"UTC", {2200, 1, 1, 0, 0, 0}, kLast},
        {"Europe/Berlin", {2107, 12, 31, 23, 30, 0}, kLast},  // 2108 in local time
    };
    const std::string name = dir.file("dated");
    put_file(name, "d");
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.tz) + " " + text_of(r.utc));
        // Some file systems cannot store dates as far off as 2200. The test then ends as skipped
        // at that row; the rows before it have been checked by then.
        if (!set_mtime(name, unix_seconds(r.utc))) GTEST_SKIP() << "the file system cannot hold " << text_of(r.utc);
        const scoped_tz tz(r.tz);
        zip_date unused{};
        std::uint32_t dos = 0;
        // The call returns 1 even when the date had to be clamped; the test below covers the 0 for
        // a file that is not there.
        EXPECT_EQ(filetime(name.c_str(), &unused, &dos), 1);
        EXPECT_EQ(dos, r.dos) << std::hex << dos << " expected " << r.dos;
    }
}

TEST_F(Platform, FiletimeOfAMissingFileWritesNothing) {
    zip_date unused{};
    // A marker that is not a result expected anywhere above. It must survive the call, so a caller
    // who ignores the 0 still has its own earlier value and not a half-made date.
    std::uint32_t dos = 0xDEADBEEF;
    EXPECT_EQ(filetime(dir.file("missing").c_str(), &unused, &dos), 0);
    EXPECT_EQ(dos, 0xDEADBEEFu);
}

}  // namespace
