// Misuse of the public functions, argument by argument and state by state:
// each is refused with the result zip.h names (ZIP_RESULT_BAD_PARAM, null
// for the opens), makes no call of the table, and leaves the handle as it
// was, so that the archive still comes out whole. The sanitizer build runs
// this table too: no refusal may read a null pointer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "fake_table.h"
#include "io/ioapi.h"
#include "io/iowin32.h"
#include "test_support.h"
#include "zip/zip.h"
#include "zip_check.h"

namespace {

// The handle a row starts from.
enum class state {
    none,            // a null handle
    no_entry,        // open, no entry
    stored_entry,    // an entry stored, "abc" written
    deflated_entry,  // an entry deflated, "abc" written
    raw_entry,       // an entry in raw mode, without zip64, "abc" written
    raw_stored,      // a stored entry in raw mode, "abc" written
};

struct row {
    const char* what;
    state from;
    std::function<int(zip_archive*)> call;
    int result;
    std::size_t listed;  // entries in the finished archive
};

const std::string kLong(65536, 'x');
// A caller's extra field holding a ZIP64 block, which is the writer's to write.
const std::string kZip64Block("\x01\x00\x00\x00", 4);

int open4(zip_archive* zf, const char* name, const void* local, std::uint32_t local_size, const void* global,
          std::uint32_t global_size, const char* comment, int method, const char* password, int zip64 = 0) {
    return zipOpenNewFileInZip4(zf, name, nullptr, local, local_size, global, global_size, comment, method, 6, 0,
                                -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, password, 0, zip64);
}

std::vector<row> rows() {
    const int bad = ZIP_RESULT_BAD_PARAM;
    return {
        // A null handle, every function that takes one.
        {"zipOpenNewFileInZip null handle", state::none,
         [](zip_archive* zf) { return zipOpenNewFileInZip(zf, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0); },
         bad, 0},
        {"zipOpenNewFileInZip2 null handle", state::none,
         [](zip_archive* zf) {
             return zipOpenNewFileInZip2(zf, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0);
         },
         bad, 0},
        {"zipOpenNewFileInZip3 null handle", state::none,
         [](zip_archive* zf) {
             return zipOpenNewFileInZip3(zf, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -MAX_WBITS, 8,
                                         Z_DEFAULT_STRATEGY, nullptr, 0);
         },
         bad, 0},
        {"zipOpenNewFileInZip4 null handle", state::none,
         [](zip_archive* zf) { return open4(zf, "a", nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 1); }, bad, 0},
        {"zipWriteInFileInZip null handle", state::none,
         [](zip_archive* zf) { return zipWriteInFileInZip(zf, "a", 1); }, bad, 0},
        {"zipWriteInFileInZip null handle and buffer", state::none,
         [](zip_archive* zf) { return zipWriteInFileInZip(zf, nullptr, 1); }, bad, 0},
        {"zipCloseFileInZip null handle", state::none, [](zip_archive* zf) { return zipCloseFileInZip(zf); }, bad, 0},
        {"zipCloseFileInZipRaw null handle", state::none,
         [](zip_archive* zf) { return zipCloseFileInZipRaw(zf, 1, 1); }, bad, 0},
        {"zipCloseFileInZipRaw64 null handle", state::none,
         [](zip_archive* zf) { return zipCloseFileInZipRaw64(zf, 1, 1); }, bad, 0},
        {"zipClose null handle", state::none, [](zip_archive* zf) { return zipClose(zf, "comment"); }, bad, 0},

        // Entry calls with no entry open.
        {"write with no entry", state::no_entry, [](zip_archive* zf) { return zipWriteInFileInZip(zf, "a", 1); }, bad,
         0},
        {"write of nothing with no entry", state::no_entry,
         [](zip_archive* zf) { return zipWriteInFileInZip(zf, nullptr, 0); }, bad, 0},
        {"close with no entry", state::no_entry, [](zip_archive* zf) { return zipCloseFileInZip(zf); }, bad, 0},
        {"raw close with no entry", state::no_entry, [](zip_archive* zf) { return zipCloseFileInZipRaw(zf, 3, 7); },
         bad, 0},
        {"raw64 close with no entry", state::no_entry, [](zip_archive* zf) { return zipCloseFileInZipRaw64(zf, 3, 7); },
         bad, 0},

        // Arguments of an opening, refused before anything is written.
        {"password", state::no_entry,
         [](zip_archive* zf) { return open4(zf, "a", nullptr, 0, nullptr, 0, nullptr, 0, "secret"); }, bad, 0},
        {"method 1", state::no_entry,
         [](zip_archive* zf) { return open4(zf, "a", nullptr, 0, nullptr, 0, nullptr, 1, nullptr); }, bad, 0},
        {"method -1", state::no_entry,
         [](zip_archive* zf) { return open4(zf, "a", nullptr, 0, nullptr, 0, nullptr, -1, nullptr); }, bad, 0},
        {"method 12 (bzip2)", state::no_entry,
         [](zip_archive* zf) { return open4(zf, "a", nullptr, 0, nullptr, 0, nullptr, 12, nullptr); }, bad, 0},
        {"null local extra of 5 bytes", state::no_entry,
         [](zip_archive* zf) { return open4(zf, "a", nullptr, 5, nullptr, 0, nullptr, 0, nullptr); }, bad, 0},
        {"null global extra of 5 bytes", state::no_entry,
         [](zip_archive* zf) { return open4(zf, "a", nullptr, 0, nullptr, 5, nullptr, 0, nullptr); }, bad, 0},
        {"null local extra of 4 GiB - 1", state::no_entry,
         [](zip_archive* zf) { return open4(zf, "a", nullptr, 0xFFFFFFFFu, nullptr, 0, nullptr, 0, nullptr); }, bad, 0},
        {"local extra over 65535", state::no_entry,
         [](zip_archive* zf) { return open4(zf, "a", kLong.data(), 65536, nullptr, 0, nullptr, 0, nullptr); }, bad, 0},
        {"global extra over 65535", state::no_entry,
         [](zip_archive* zf) { return open4(zf, "a", nullptr, 0, kLong.data(), 65536, nullptr, 0, nullptr); }, bad, 0},
        {"name over 65535", state::no_entry,
         [](zip_archive* zf) { return open4(zf, kLong.c_str(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr); }, bad, 0},
        {"comment over 65535", state::no_entry,
         [](zip_archive* zf) { return open4(zf, "a", nullptr, 0, nullptr, 0, kLong.c_str(), 0, nullptr); }, bad, 0},
        {"ZIP64 block in the local extra", state::no_entry,
         [](zip_archive* zf) { return open4(zf, "a", kZip64Block.data(), 4, nullptr, 0, nullptr, 0, nullptr); }, bad,
         0},
        {"ZIP64 block in the global extra", state::no_entry,
         [](zip_archive* zf) { return open4(zf, "a", nullptr, 0, kZip64Block.data(), 4, nullptr, 0, nullptr); }, bad,
         0},
        // The refusals come before the open entry is ended: it stays open.
        {"password while an entry is open", state::stored_entry,
         [](zip_archive* zf) { return open4(zf, "b", nullptr, 0, nullptr, 0, nullptr, 0, "secret"); }, bad, 1},
        {"null extra while an entry is open", state::deflated_entry,
         [](zip_archive* zf) { return open4(zf, "b", nullptr, 3, nullptr, 0, nullptr, 8, nullptr); }, bad, 1},

        // Writing: a null buffer with a length is refused, the entry stays
        // open and its CRC unchanged; with no length it is no misuse.
        {"stored: null buffer of 1 byte", state::stored_entry,
         [](zip_archive* zf) { return zipWriteInFileInZip(zf, nullptr, 1); }, bad, 1},
        {"stored: null buffer of 4 GiB - 1", state::stored_entry,
         [](zip_archive* zf) { return zipWriteInFileInZip(zf, nullptr, 0xFFFFFFFFu); }, bad, 1},
        {"deflated: null buffer of 10 bytes", state::deflated_entry,
         [](zip_archive* zf) { return zipWriteInFileInZip(zf, nullptr, 10); }, bad, 1},
        {"raw: null buffer of 10 bytes", state::raw_entry,
         [](zip_archive* zf) { return zipWriteInFileInZip(zf, nullptr, 10); }, bad, 1},
        {"deflated: null buffer, no length", state::deflated_entry,
         [](zip_archive* zf) { return zipWriteInFileInZip(zf, nullptr, 0); }, ZIP_RESULT_OK, 1},
        {"stored: a buffer, no length", state::stored_entry,
         [](zip_archive* zf) { return zipWriteInFileInZip(zf, "", 0); }, ZIP_RESULT_OK, 1},

        // Only the caller knows a raw entry's size and CRC: a call that
        // would end it without them is refused, and the entry stays open for
        // zipCloseFileInZipRaw.
        {"plain close of a raw entry", state::raw_entry, [](zip_archive* zf) { return zipCloseFileInZip(zf); }, bad, 1},
        {"plain close of a raw stored entry", state::raw_stored, [](zip_archive* zf) { return zipCloseFileInZip(zf); },
         bad, 1},
        {"opening the next entry while a raw one is open", state::raw_entry,
         [](zip_archive* zf) { return open4(zf, "b", nullptr, 0, nullptr, 0, nullptr, 0, nullptr); }, bad, 1},
        {"opening the next raw entry while a raw stored one is open", state::raw_stored,
         [](zip_archive* zf) {
             return zipOpenNewFileInZip2(zf, "b", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1);
         },
         bad, 1},
        // A stored entry's size is the count of bytes written, which the
        // writer knows: a raw close that names another is refused.
        {"raw stored close with 5 for 3 bytes", state::raw_stored,
         [](zip_archive* zf) { return zipCloseFileInZipRaw(zf, 5, 0x352441C2u); }, bad, 1},
        {"raw stored close with 2 for 3 bytes", state::raw_stored,
         [](zip_archive* zf) { return zipCloseFileInZipRaw64(zf, 2, 0x352441C2u); }, bad, 1},
        {"raw stored close with 4 GiB + 3 for 3 bytes", state::raw_stored,
         [](zip_archive* zf) { return zipCloseFileInZipRaw64(zf, 0x100000003ull, 0x352441C2u); }, bad, 1},

        // A size past 4 GiB for an entry opened without zip64: the close
        // refuses it and the entry is over, unlisted (its close says so).
        {"raw close with a size of 4 GiB", state::raw_entry,
         [](zip_archive* zf) { return zipCloseFileInZipRaw64(zf, 0x100000000ull, 0x352441C2u); }, bad, 0},
    };
}

// Opens an entry "a" as the row's state asks and hands it "abc".
void enter(fake_archive& w, state s) {
    if (s == state::none || s == state::no_entry) return;
    const int method = s == state::stored_entry || s == state::raw_stored ? 0 : Z_DEFLATED;
    const int raw = s == state::raw_entry || s == state::raw_stored ? 1 : 0;
    ASSERT_EQ(zipOpenNewFileInZip2(w.zf, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, method, 6, raw), ZIP_RESULT_OK);
    if (s == state::raw_entry) {
        // "abc" in its stored form: a raw deflate block of its own.
        const unsigned char block[] = {0x4B, 0x4C, 0x4A, 0x06, 0x00};
        ASSERT_EQ(zipWriteInFileInZip(w.zf, block, sizeof block), ZIP_RESULT_OK);
    } else {
        ASSERT_EQ(zipWriteInFileInZip(w.zf, "abc", 3), ZIP_RESULT_OK);
    }
}

TEST(Misuse, EveryRefusalLeavesTheHandleAsItWas) {
    for (const row& r : rows()) {
        SCOPED_TRACE(r.what);
        fake_archive w;
        ASSERT_NE(w.zf, nullptr);
        enter(w, r.from);
        const std::size_t calls = w.f.calls.size();
        EXPECT_EQ(r.call(r.from == state::none ? nullptr : w.zf), r.result);
        EXPECT_EQ(w.f.calls.size(), calls) << "the table was called";
        if ((r.from == state::raw_entry || r.from == state::raw_stored) && r.listed == 1) {
            ASSERT_EQ(zipCloseFileInZipRaw(w.zf, 3, 0x352441C2u), ZIP_RESULT_OK);  // crc32("abc")
        } else if (r.from != state::none && r.from != state::no_entry && r.listed == 1) {
            ASSERT_EQ(zipCloseFileInZip(w.zf), ZIP_RESULT_OK) << "the entry stayed open";
        }
        ASSERT_EQ(w.close("end"), ZIP_RESULT_OK);
        const checked_archive a = check_zip(w.f.bytes);
        ASSERT_TRUE(a.structure_ok) << a.problem;
        ASSERT_EQ(a.entries.size(), r.listed);
        if (r.listed == 1) {
            EXPECT_TRUE(a.all_ok()) << a.problem;
            EXPECT_EQ(a.entries[0].name, "a");
            EXPECT_EQ(std::string(a.entries[0].data.begin(), a.entries[0].data.end()), "abc");
        }
    }
}

// Not misuse: opening an entry while one is open ends that one first
// (zip.h), and both are listed.
TEST(Misuse, OpeningWhileAnEntryIsOpenEndsItFirst) {
    fake_archive w;
    ASSERT_NE(w.zf, nullptr);
    enter(w, state::deflated_entry);
    ASSERT_EQ(zipOpenNewFileInZip(w.zf, "b", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0), ZIP_RESULT_OK);
    ASSERT_EQ(zipWriteInFileInZip(w.zf, "de", 2), ZIP_RESULT_OK);
    ASSERT_EQ(w.close(nullptr), ZIP_RESULT_OK);
    const checked_archive a = check_zip(w.f.bytes);
    ASSERT_TRUE(a.all_ok()) << a.problem;
    ASSERT_EQ(a.entries.size(), 2u);
    EXPECT_EQ(std::string(a.entries[0].data.begin(), a.entries[0].data.end()), "abc");
    EXPECT_EQ(std::string(a.entries[1].data.begin(), a.entries[1].data.end()), "de");
}

// A table missing a slot the writer needs gives null before any call; read
// (never called) and error (asked where there is one) may be missing.
TEST(Misuse, OpensRefuseTablesWithoutTheSlotsTheWriterNeeds) {
    struct slot_row {
        const char* slot;
        void (*clear32)(filefunc_table*);
        void (*clear64)(filefunc64_table*);
        bool needed;
    };
    const slot_row slots[] = {
        {"open", [](filefunc_table* t) { t->open = nullptr; }, [](filefunc64_table* t) { t->open = nullptr; }, true},
        {"read", [](filefunc_table* t) { t->read = nullptr; }, [](filefunc64_table* t) { t->read = nullptr; }, false},
        {"write", [](filefunc_table* t) { t->write = nullptr; }, [](filefunc64_table* t) { t->write = nullptr; }, true},
        {"tell", [](filefunc_table* t) { t->tell = nullptr; }, [](filefunc64_table* t) { t->tell64 = nullptr; }, true},
        {"seek", [](filefunc_table* t) { t->seek = nullptr; }, [](filefunc64_table* t) { t->seek64 = nullptr; }, true},
        {"close", [](filefunc_table* t) { t->close = nullptr; }, [](filefunc64_table* t) { t->close = nullptr; }, true},
        {"error", [](filefunc_table* t) { t->error = nullptr; }, [](filefunc64_table* t) { t->error = nullptr; },
         false},
    };
    for (const slot_row& s : slots) {
        SCOPED_TRACE(s.slot);
        for (const bool wide : {false, true}) {
            fake_file f;
            zip_archive* zf = nullptr;
            if (wide) {
                filefunc64_table t;
                fill_fake_filefunc64(&t, &f);
                s.clear64(&t);
                zf = zipOpen2_64("a.zip", 0, nullptr, &t);
            } else {
                filefunc_table t;
                fill_fake_filefunc(&t, &f);
                s.clear32(&t);
                zf = zipOpen2("a.zip", 0, nullptr, &t);
            }
            if (s.needed) {
                EXPECT_EQ(zf, nullptr) << (wide ? "64-bit" : "32-bit");
                EXPECT_TRUE(f.calls.empty());
                continue;
            }
            ASSERT_NE(zf, nullptr);
            ASSERT_EQ(zipOpenNewFileInZip(zf, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 6), ZIP_RESULT_OK);
            ASSERT_EQ(zipWriteInFileInZip(zf, "abc", 3), ZIP_RESULT_OK);
            ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
            EXPECT_TRUE(check_zip(f.bytes).all_ok());
        }
    }
    // Every slot null, context too.
    const filefunc_table zero32{};
    const filefunc64_table zero64{};
    EXPECT_EQ(zipOpen2("a.zip", 0, nullptr, &zero32), nullptr);
    EXPECT_EQ(zipOpen2_64("a.zip", 0, nullptr, &zero64), nullptr);
}

// A null path reaches the open slot, which refuses it in both tables of
// ioapi and iowin32; the fillers ignore a null table.
TEST(Misuse, NullPathAndNullTableToFill) {
    EXPECT_EQ(zipOpen(nullptr, 0), nullptr);
    EXPECT_EQ(zipOpen2(nullptr, 0, nullptr, nullptr), nullptr);
    filefunc_table t32;
    filefunc64_table t64;
    fill_win32_filefunc(&t32);
    fill_win32_filefunc64(&t64);
    EXPECT_EQ(zipOpen2(nullptr, 0, nullptr, &t32), nullptr);
    EXPECT_EQ(zipOpen2_64(nullptr, 0, nullptr, &t64), nullptr);
    fill_fopen_filefunc(nullptr);
    fill_fopen64_filefunc(nullptr);
    fill_win32_filefunc(nullptr);
    fill_win32_filefunc64(nullptr);
}

}  // namespace
