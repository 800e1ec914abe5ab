// The output file on its own: where the temporary file goes, what each end
// of a run leaves, and a signal at the one moment no input can hold a run
// at, the central directory (a write of the writer raises it).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "io/iowin32.h"
#include "test_support.h"
#include "tool/output_file.h"
#include "tool_under_test.h"
#include "zip/zip.h"

namespace fs = std::filesystem;

namespace {

// The platform's table, whose next writes can raise a signal.
filefunc64_table platform;
// Writes still let through before the signal. Set to 2, two writes pass and the third raises it;
// the decrement then leaves -1, so the signal comes once and later writes go straight through.
int writes_before_signal = -1;  // -1: no signal
// The death test that arms the counter expects to be killed by SIGINT, so this value and that test
// must change together.
int signal_to_raise = SIGINT;

// Raises the signal before the write is passed on. When a handler takes the signal and returns,
// raise() returns too and the write still happens, so the writer itself sees no error.
std::uint32_t signalling_write(void* context, void* stream, const void* buf, std::uint32_t size) {
    if (writes_before_signal >= 0 && writes_before_signal-- == 0) std::raise(signal_to_raise);
    return platform.write(context, stream, buf, size);
}

// Fills the shared platform table first, because signalling_write forwards through it; the copy
// handed back differs from it in the write function alone.
filefunc64_table signalling_table() {
    fill_win32_filefunc64(&platform);
    filefunc64_table t = platform;
    t.write = signalling_write;
    return t;
}

// One small entry, written whole.
bool add_entry(zip_archive* zf) {
    // The entry has a zeroed info, and the method after the null comment is 0, stored: the three
    // bytes go in uncompressed.
    zip_entry_info info{};
    // The steps are chained with &&, so a failed step stops the rest: nothing is written to an
    // entry that did not open. False does not say which step failed.
    return zipOpenNewFileInZip3(zf, "a.txt", &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -15, 8, 0, nullptr, 0) ==
               ZIP_RESULT_OK &&
           zipWriteInFileInZip(zf, "abc", 3) == ZIP_RESULT_OK && zipCloseFileInZip(zf) == ZIP_RESULT_OK;
}

// GoogleTest builds a new fixture for each test, so each starts in its own empty directory. The
// tests judge a run by listing that whole directory, which makes a leftover temporary file show up
// whatever its random name is.
class OutputFile : public ::testing::Test {
protected:
    temp_dir dir;
    // Built from dir, so dir has to be declared above it: members are initialised in the order of
    // their declaration.
    std::string target = dir.file("out.zip");
    std::vector<std::string> listing() const { return directory_listing(dir.path().string()); }
};

// Looks at the directory in the middle of a run, between open and finish, then completes the run
// and checks that one file remains under the target's name.
TEST_F(OutputFile, TemporaryFileLiesBesideTheTargetWhileTheTargetIsHeld) {
    put_file(target, "old");
    // The mode is set with chmod because a mode given at creation would pass through the umask;
    // the temporary file is compared with exactly 0640 below.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    filefunc64_table t;
    fill_win32_filefunc64(&t);
    output_file out{};
    zip_archive* zf = output_file_open(&out, target.c_str(), &t);
    ASSERT_NE(zf, nullptr);
    // Two names are expected while the run is open: the held target and the temporary file.
    // Whichever is not out.zip is the temporary one, so the order of the listing does not matter.
    const std::vector<std::string> during = listing();
    ASSERT_EQ(during.size(), 2u);
    const std::string temp = during[0] == "out.zip" ? during[1] : during[0];
    EXPECT_EQ(dir.file(temp), out.temp);
    EXPECT_EQ(temp[0], '.');
    // A dot and 12 random letters at least; longer than the target's own name.
    EXPECT_GE(temp.size(), 13u);
    EXPECT_GT(temp.size(), std::string("out.zip").size());
    struct stat st;
    ASSERT_EQ(::stat(out.temp, &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission bits with setuid,
    // setgid and sticky, so an extra bit would fail the comparison as well.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the permissions of the file it will replace";
    // Nobody else opens the target meanwhile: it is held without sharing.
    EXPECT_EQ(CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    // Read straight after the failed open, before another call can replace the error code. It
    // tells a sharing refusal from a target that is merely missing or unreadable.
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    ASSERT_TRUE(add_entry(zf));
    // zipClose writes the central directory, so it has to succeed before output_file_finish is
    // asked to keep the archive.
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
    EXPECT_EQ(output_file_finish(&out, true), OUTPUT_FILE_KEPT);
    output_file_end_run(&out);
    EXPECT_EQ(listing(), std::vector<std::string>{"out.zip"});
    // PK 03 04 is the signature of a local file header, with which an archive holding an entry
    // begins; the old content "old" is therefore gone.
    EXPECT_EQ(file_content(target).substr(0, 4), "PK\x03\x04");
}

// Crosses the two choices that decide what is left: whether a file was at the target before, and
// whether the run keeps its archive.
TEST_F(OutputFile, EndsOfARun) {
    struct row {
        const char* case_name;
        bool old;
        bool keep;
        int result;
    };
    const row rows[] = {
        {"kept over an old file", true, true, OUTPUT_FILE_KEPT},
        {"kept where nothing was", false, true, OUTPUT_FILE_KEPT},
        {"discarded over an old file", true, false, OUTPUT_FILE_DISCARDED},
        {"discarded where nothing was", false, false, OUTPUT_FILE_DISCARDED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.case_name);
        // Clears what the row before left at the target; put_file then restores an old file only
        // for the rows that want one.
        std::remove(target.c_str());
        if (r.old) put_file(target, "old");
        filefunc64_table t;
        fill_win32_filefunc64(&t);
        output_file out{};
        zip_archive* zf = output_file_open(&out, target.c_str(), &t);
        ASSERT_NE(zf, nullptr);
        if (!r.old) {
            EXPECT_EQ(file_size(target), 0) << "the target is created empty and held";
        }
        ASSERT_TRUE(add_entry(zf));
        ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
        EXPECT_EQ(output_file_finish(&out, r.keep), r.result);
        output_file_end_run(&out);
        if (r.keep) {
            EXPECT_EQ(listing(), std::vector<std::string>{"out.zip"});
            // An archive with no entries is just the 22-byte end record, so a size above 22 shows
            // that more than an empty archive was put in place.
            EXPECT_GT(file_size(target), 22);
        } else if (r.old) {
            EXPECT_EQ(listing(), std::vector<std::string>{"out.zip"});
            EXPECT_EQ(file_content(target), "old");
        } else {
            // The empty target made by the open has to go too, not just the temporary file: where
            // nothing was, nothing may remain.
            EXPECT_TRUE(listing().empty());
        }
    }
}

TEST_F(OutputFile, WhatTookTheTargetsPlaceIsNeverRemoved) {
    // The empty target this run created is replaced by a directory during
    // the run: the rename fails, and the directory stays.
    filefunc64_table t;
    fill_win32_filefunc64(&t);
    output_file out{};
    zip_archive* zf = output_file_open(&out, target.c_str(), &t);
    ASSERT_NE(zf, nullptr);
    ASSERT_TRUE(add_entry(zf));
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
    // The archive is already complete here, so the failure below can come only from putting it in
    // place. Unlinking frees the name for the directory while the run still has the target open.
    ASSERT_EQ(::unlink(target.c_str()), 0);
    ASSERT_TRUE(fs::create_directory(target));
    EXPECT_EQ(output_file_finish(&out, true), OUTPUT_FILE_FAILED);
    output_file_end_run(&out);
    EXPECT_TRUE(fs::is_directory(target));
    // The directory alone is left: the temporary file is cleaned up even though the rename failed.
    EXPECT_EQ(listing(), std::vector<std::string>{"out.zip"});
}

// The directory move of a test: the target's directory d becomes d2 (and a
// new, empty d is made, or not).
std::string moved_from, moved_to;
bool make_new_directory = false;
// Renames first, as the old name must be free before a new directory can be made under it.
void move_directory() {
    fs::rename(moved_from, moved_to);
    if (make_new_directory) fs::create_directory(moved_from);
}
// Gives move_directory the signature of the before_temp_created hook; the argument is not needed,
// since the paths come from the globals.
void move_directory_before_creation(const output_file*) { move_directory(); }

// What the two directories hold when the writer first asks where it is,
// just after the temporary file is created.
bool listed = false;
// Filled once per run by listing_tell. Each row must clear both lists and reset listed, or it
// would be judged by the listing of the row before.
std::vector<std::string> seen_in_moved, seen_in_new;
// Stands in for tell64 to get a look at the disk from inside output_file_open. The first call
// records the listings and later calls only forward. Either directory may be absent, depending on
// the row, so each is checked before it is listed.
std::int64_t listing_tell(void* context, void* stream) {
    if (listed) return platform.tell64(context, stream);
    listed = true;
    if (fs::exists(moved_to)) seen_in_moved = directory_listing(moved_to);
    if (fs::exists(moved_from)) seen_in_new = directory_listing(moved_from);
    return platform.tell64(context, stream);
}

TEST_F(OutputFile, DirectoryMovedOrReplacedDuringTheRun) {
    // The target's directory is moved away (and a new one made in its
    // place, or not) while the archive is written, or after it is held and
    // before the temporary file is created: the archive is not put in
    // place, and neither directory keeps anything of the run. Moved before
    // the creation, the temporary file still goes into the held (moved)
    // directory, never into the new one.
    struct row {
        const char* case_name;
        bool old;
        bool new_directory;
        bool before_creation;
    };
    const row rows[] = {
        {"moved, replaced, old file", true, true, false},
        {"moved, replaced, no old file", false, true, false},
        {"moved, not replaced", true, false, false},
        {"moved before creation, replaced, old file", true, true, true},
        {"moved before creation, replaced, no old file", false, true, true},
        {"moved before creation, not replaced", true, false, true},
    };
    moved_from = dir.file("d");
    moved_to = dir.file("d2");
    for (const row& r : rows) {
        SCOPED_TRACE(r.case_name);
        // Both directories go before each row: a d2 still holding out.zip from the last row would
        // make the rename onto it fail.
        fs::remove_all(dir.file("d"));
        fs::remove_all(dir.file("d2"));
        fs::create_directory(dir.file("d"));
        const std::string in_d = dir.file("d/out.zip");
        if (r.old) put_file(in_d, "old");
        make_new_directory = r.new_directory;
        // The global table is filled as well as the local copy, because listing_tell forwards
        // through the global one.
        fill_win32_filefunc64(&platform);
        filefunc64_table t = platform;
        t.tell64 = listing_tell;
        listed = false;
        seen_in_moved.clear();
        seen_in_new.clear();
        output_file out{};
        if (r.before_creation) {
            // The hook is set before the open, which calls it after the target is held and before
            // the temporary file exists. The open then returns null, but out.temp still holds the
            // name that was used, and the next lines rely on that.
            out.before_temp_created = move_directory_before_creation;
            EXPECT_EQ(output_file_open(&out, in_d.c_str(), &t), nullptr);
            const std::string temp = fs::path(out.temp).filename().string();
            std::vector<std::string> with_temp{temp};
            // With an old file, the moved directory holds it beside the temporary file at that
            // moment. Without one, the temporary file is expected alone: the empty target is not
            // there.
            if (r.old) with_temp = {temp, "out.zip"};
            std::sort(with_temp.begin(), with_temp.end());
            EXPECT_EQ(seen_in_moved, with_temp) << "created in the held directory";
            EXPECT_TRUE(seen_in_new.empty()) << "nothing in the new one";
        } else {
            zip_archive* zf = output_file_open(&out, in_d.c_str(), &t);
            ASSERT_NE(zf, nullptr);
            ASSERT_TRUE(add_entry(zf));
            // The move comes after the entry and before zipClose. Closing still succeeds, since
            // the open files follow the renamed directory; it is output_file_finish that reports
            // the failure, although it was asked to keep the archive.
            move_directory();
            ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
            EXPECT_EQ(output_file_finish(&out, true), OUTPUT_FILE_FAILED);
        }
        // Called after a refused open as well as after a failed finish, so the checks below see
        // the directories once the run is fully over.
        output_file_end_run(&out);
        const std::vector<std::string> old_file =
            r.old ? std::vector<std::string>{"out.zip"} : std::vector<std::string>{};
        // The old file moves along with its directory and must be found there unchanged. Without
        // one, d2 must be empty, so the target the run created is gone too.
        EXPECT_EQ(directory_listing(dir.file("d2")), old_file) << "the moved directory";
        if (r.old) {
            EXPECT_EQ(file_content(dir.file("d2/out.zip")), "old");
        }
        if (r.new_directory) {
            EXPECT_TRUE(directory_listing(dir.file("d")).empty()) << "the new directory";
        }
    }
}

TEST_F(OutputFile, TemporaryNamesAreDotsAndRandomLettersLongerThanTheTarget) {
    // (target's own name, shortest and longest temporary name)
    struct row {
        std::string name;
        std::size_t shortest;
        std::size_t longest;
    };
    // The name has one character more than the target's, but at least 13. "x" and "out.zip" (7)
    // both give 13; 40 + 4 = 44 gives 45. For 251 + 4 = 255 one more would be 256, over the limit,
    // so it stays at 255.
    const row rows[] = {
        {"x", 13, 13},
        {"out.zip", 13, 13},
        {std::string(40, 'n') + ".zip", 45, 45},
        {std::string(251, 'n') + ".zip", 255, 255},  // as long as a name may be: the file system's limit
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name.size());
        const std::string name = dir.file(r.name);
        filefunc64_table t;
        fill_win32_filefunc64(&t);
        output_file out{};
        zip_archive* zf = output_file_open(&out, name.c_str(), &t);
        ASSERT_NE(zf, nullptr);
        const std::string temp = fs::path(out.temp).filename().string();
        EXPECT_EQ(fs::path(out.temp).parent_path(), dir.path());
        EXPECT_EQ(temp[0], '.');
        EXPECT_GE(temp.size(), r.shortest);
        EXPECT_LE(temp.size(), r.longest);
        // The search starts at index 1 to pass over the leading dot, which is not in the allowed
        // set; digits count among the letters here.
        EXPECT_EQ(temp.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 1), std::string::npos) << temp;
        ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
        EXPECT_EQ(output_file_finish(&out, false), OUTPUT_FILE_DISCARDED);
        output_file_end_run(&out);
        EXPECT_TRUE(listing().empty());
    }
}

// Takes the temporary name about to be created, the first time only.
enum class taker { file, dangling_link, link_to_file };
// Chooses what take_the_name puts in the way; the test sets it before each open.
taker take_with = taker::file;
// Empty means that no name has been taken yet. The test clears it for each case, which arms the
// hook again.
std::string first_name;
void take_the_name(const output_file* out) {
    // Later calls in the same run return at once, leaving the next name free; taking each new name
    // would keep the open from succeeding.
    if (!first_name.empty()) return;
    first_name = out->temp;
    // Two steps up from d/<name> is the test's own directory, so "outside" lies beside d and does
    // not appear in the listing of d.
    const std::string outside = fs::path(out->temp).parent_path().parent_path() / "outside";
    switch (take_with) {
    case taker::file: put_file(first_name, "theirs"); break;
    case taker::dangling_link: fs::create_symlink(outside, first_name); break;
    case taker::link_to_file:
        put_file(outside, "theirs");
        fs::create_symlink(outside, first_name);
        break;
    }
}

TEST_F(OutputFile, TakenTemporaryNameIsTriedAgainWithANewOne) {
    // Whatever holds the name (a file, a link that leads nowhere or to a
    // file) stays as it was, is never followed, and the run goes on under a
    // new name.
    fs::create_directory(dir.file("d"));
    const std::string in_d = dir.file("d/out.zip");
    const std::string outside = dir.file("outside");
    for (const taker with : {taker::file, taker::dangling_link, taker::link_to_file}) {
        SCOPED_TRACE(static_cast<int>(with));
        take_with = with;
        first_name.clear();
        std::remove(outside.c_str());
        filefunc64_table t;
        fill_win32_filefunc64(&t);
        output_file out{};
        out.before_temp_created = take_the_name;
        zip_archive* zf = output_file_open(&out, in_d.c_str(), &t);
        ASSERT_NE(zf, nullptr);
        // The run must have moved on to another name, yet stayed in the target's directory: a
        // temporary file elsewhere could not be relied on to be renamed into place.
        EXPECT_NE(std::string(out.temp), first_name);
        EXPECT_EQ(fs::path(out.temp).parent_path(), fs::path(in_d).parent_path());
        ASSERT_TRUE(add_entry(zf));
        ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
        EXPECT_EQ(output_file_finish(&out, true), OUTPUT_FILE_KEPT);
        output_file_end_run(&out);
        const std::string taken = fs::path(first_name).filename().string();
        std::vector<std::string> expected{taken, "out.zip"};
        std::sort(expected.begin(), expected.end());
        // What took the name is still there beside the finished archive, and the run's own
        // temporary file is gone.
        EXPECT_EQ(directory_listing(dir.file("d")), expected);
        if (with == taker::file) {
            EXPECT_EQ(file_content(first_name), "theirs");
        } else {
            EXPECT_TRUE(fs::is_symlink(first_name));
        }
        if (with == taker::dangling_link) {
            // symlink_status looks at the name itself without following it, so even a link left at
            // "outside" would count as something created.
            EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << "a link's target is never created";
        }
        if (with == taker::link_to_file) {
            EXPECT_EQ(file_content(outside), "theirs");
        }
        // Removes the link and not what it points to; "outside" is removed at the start of the
        // next case.
        fs::remove(first_name);
        fs::remove(in_d);
    }
}

// Covers targets that cannot be written as a plain file: a directory, a fifo, a link to itself and
// a path through a directory that does not exist. Finishing after the refused open gives DISCARDED
// even with keep set, and the listing must match the one taken beforehand.
TEST_F(OutputFile, RefusedTargetsLeaveNothing) {
    fs::create_directory(dir.file("adir.zip"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.zip").c_str(), 0600), 0);
    fs::create_symlink("loop.zip", dir.file("loop.zip"));
    const std::vector<std::string> before = listing();
    for (const char* name : {"adir.zip", "fifo.zip", "loop.zip", "missing/out.zip"}) {
        SCOPED_TRACE(name);
        filefunc64_table t;
        fill_win32_filefunc64(&t);
        output_file out{};
        EXPECT_EQ(output_file_open(&out, dir.file(name).c_str(), &t), nullptr);
        EXPECT_EQ(output_file_finish(&out, true), OUTPUT_FILE_DISCARDED);
        output_file_end_run(&out);
        EXPECT_EQ(listing(), before);
    }
}

// The first signal is only noted: zipClose still succeeds and output_file_interrupted turns true.
// Finish then refuses to keep the archive, and output_file_end_run ends the process by that same
// signal. The exit codes 10 to 13 tell which step went otherwise; 13 means that
// output_file_end_run returned.
TEST_F(OutputFile, SignalDuringTheCentralDirectoryKeepsTheOldFile) {
    for (const bool old : {true, false}) {
        SCOPED_TRACE(old ? "over an old file" : "nothing at the target");
        std::remove(target.c_str());
        if (old) put_file(target, "old");
        EXPECT_EXIT(
            {
                const filefunc64_table t = signalling_table();
                output_file out{};
                zip_archive* zf = output_file_open(&out, target.c_str(), &t);
                if (zf == nullptr || !add_entry(zf)) ::_exit(10);
                writes_before_signal = 0;  // the first write of zipClose: the central directory header
                const int closed = zipClose(zf, nullptr);
                if (closed != ZIP_RESULT_OK || !output_file_interrupted()) ::_exit(11);
                if (output_file_finish(&out, true) != OUTPUT_FILE_INTERRUPTED) ::_exit(12);
                output_file_end_run(&out);
                ::_exit(13);
            },
            ::testing::KilledBySignal(SIGINT), "");
        // The run took place in the child process of EXPECT_EXIT. Its counter and handlers are
        // gone with it, but its files are on the shared disk, so the parent can check them here.
        if (old) {
            EXPECT_EQ(listing(), std::vector<std::string>{"out.zip"});
            EXPECT_EQ(file_content(target), "old");
        } else {
            EXPECT_TRUE(listing().empty());
        }
    }
}

// Raises SIGTERM between finish and end_run, while the run's handlers are still in place. Once the
// archive is kept, a signal must not turn a successful run into a killed one, so the child reaches
// its exit with 0.
TEST_F(OutputFile, SignalAfterTheRenameNoLongerStopsTheRun) {
    put_file(target, "old");
    EXPECT_EXIT(
        {
            filefunc64_table t;
            fill_win32_filefunc64(&t);
            output_file out{};
            zip_archive* zf = output_file_open(&out, target.c_str(), &t);
            if (zf == nullptr || !add_entry(zf) || zipClose(zf, nullptr) != ZIP_RESULT_OK) ::_exit(10);
            if (output_file_finish(&out, true) != OUTPUT_FILE_KEPT) ::_exit(11);
            std::raise(SIGTERM);
            output_file_end_run(&out);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(listing(), std::vector<std::string>{"out.zip"});
    EXPECT_EQ(file_content(target).substr(0, 4), "PK\x03\x04");
}

// SIGHUP is noted and the run goes on; SIGTERM then kills it, and the status names the second
// signal. The child calls neither finish nor end_run, so the cleaning up has to happen on the way
// out of the signal itself.
TEST_F(OutputFile, SecondSignalEndsAtOnceAndRemovesWhatTheRunMade) {
    for (const bool old : {true, false}) {
        SCOPED_TRACE(old ? "over an old file" : "nothing at the target");
        std::remove(target.c_str());
        if (old) put_file(target, "old");
        EXPECT_EXIT(
            {
                filefunc64_table t;
                fill_win32_filefunc64(&t);
                output_file out{};
                zip_archive* zf = output_file_open(&out, target.c_str(), &t);
                if (zf == nullptr || !add_entry(zf)) ::_exit(10);
                std::raise(SIGHUP);
                std::raise(SIGTERM);
                ::_exit(11);
            },
            ::testing::KilledBySignal(SIGTERM), "");
        if (old) {
            EXPECT_EQ(listing(), std::vector<std::string>{"out.zip"});
            EXPECT_EQ(file_content(target), "old");
        } else {
            EXPECT_TRUE(listing().empty());
        }
    }
}

// The program's own run: a signal between the rename and the exit finds
// the archive in place and must not give the exit a signal's status. A run
// that kept nothing leaves the old file as it was: a signal may end it.
void run_then_signal(const std::string& target, bool keep) {
    // Comes before the open, so that the hold is already asked for when the run starts; it has to
    // outlast output_file_end_run, after which the signals are raised.
    output_file_hold_signals_to_exit();
    filefunc64_table t;
    fill_win32_filefunc64(&t);
    output_file out{};
    zip_archive* zf = output_file_open(&out, target.c_str(), &t);
    if (zf == nullptr || zipClose(zf, nullptr) != ZIP_RESULT_OK) ::_exit(12);
    // An archive without entries is enough here: what matters is whether finish put it in place,
    // as that decides the fate of the signals below.
    if (output_file_finish(&out, keep) != (keep ? OUTPUT_FILE_KEPT : OUTPUT_FILE_DISCARDED)) ::_exit(13);
    output_file_end_run(&out);
    // With keep, both signals are held and the exit gives 0. Without it, SIGTERM ends the process
    // here and SIGINT is not reached.
    std::raise(SIGTERM);
    std::raise(SIGINT);
    ::_exit(0);
}

// The order counts: the archive kept by the first run is the old file of the second, which
// discards its own and may therefore be killed.
TEST_F(OutputFile, TheProgramsRunHoldsSignalsFromTheRenameToItsExit) {
    EXPECT_EXIT(run_then_signal(target, true), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(listing(), std::vector<std::string>{"out.zip"});
    EXPECT_EXIT(run_then_signal(target, false), ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(OutputFile, HandlersArePutBackAfterTheRun) {
    struct sigaction before {};
    // With a null new action sigaction only reads, so the test can compare the handler before,
    // during and after the run without changing it.
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &before), 0);
    filefunc64_table t;
    fill_win32_filefunc64(&t);
    output_file out{};
    zip_archive* zf = output_file_open(&out, target.c_str(), &t);
    ASSERT_NE(zf, nullptr);
    struct sigaction during {};
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &during), 0);
    EXPECT_NE(during.sa_handler, before.sa_handler);
    // With SA_RESTART the system would resume a blocked read after the handler; without it the
    // read fails with EINTR and the run can notice the signal.
    EXPECT_EQ(during.sa_flags & SA_RESTART, 0) << "a waiting read must come back to the run";
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
    EXPECT_EQ(output_file_finish(&out, true), OUTPUT_FILE_KEPT);
    output_file_end_run(&out);
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // No signal was raised in this run, so the interrupted state must read false once it is over.
    EXPECT_FALSE(output_file_interrupted());
}

}  // namespace
