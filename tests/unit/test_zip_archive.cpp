// The archive handle: opening, the field writers, the in-memory central
// directory and the end of central directory record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_table.h"
#include "io/ioapi.h"
#include "test_support.h"
#include "zip/zip.h"
#include "zip/zip_internal.h"
#include "zip_check.h"

using namespace zip_internal;  // the writer's internals under test

namespace {

// Values are written low byte first. One that does not fit in n bytes comes out as all 0xFF
// instead of being cut, so 65536 in two bytes reads as 65535 and not as 0. The stream and the
// memory writer must agree on each row.
TEST(FieldWriter, PutValueTable) {
    struct row {
        std::uint32_t value;
        int n;
        bytes expected;
    };
    const row rows[] = {
        {258, 2, {0x02, 0x01}},
        {258, 4, {0x02, 0x01, 0x00, 0x00}},
        {65535, 2, {0xFF, 0xFF}},
        {65536, 2, {0xFF, 0xFF}},
        {256, 1, {0xFF}},
        {255, 1, {0xFF}},
        {0x12345678, 4, {0x78, 0x56, 0x34, 0x12}},
        {0xFFFFFFFF, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0x123456, 3, {0x56, 0x34, 0x12}},
    };
    for (const row& r : rows) {
        fake_file f;
        filefunc_table t;
        fill_fake_filefunc(&t, &f);
        void* s = t.open(t.context, "x", 11);
        ASSERT_EQ(ziplocal_putValue(&t, s, r.value, r.n), ZIP_RESULT_OK);
        EXPECT_EQ(f.bytes, r.expected) << r.value << " n=" << r.n;
        // The field must go out as one write of n bytes; tests that pick a failing call by its
        // index count a field as a single call.
        EXPECT_EQ(f.write_sizes(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(r.n)});

        // Filled with a mark, so that a byte written behind the field shows.
        unsigned char mem[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        ziplocal_putValue_inmemory(mem, r.value, r.n);
        EXPECT_EQ(bytes(mem, mem + r.n), r.expected);
        // A field of four bytes fills the array, and there is no byte behind it to look at.
        if (r.n < 4) {
            EXPECT_EQ(mem[r.n], 0xAA) << "wrote past n bytes";
        }
    }
}

// Calls are counted from 0, so the open passes and the two-byte write is the one that falls short.
// A partly written field has to be an error, or the archive would go on with its later fields
// shifted.
TEST(FieldWriter, ShortWriteIsIoError) {
    fake_file f;
    f.fail_call = 1;  // the write after the open
    f.short_count = 1;
    filefunc_table t;
    fill_fake_filefunc(&t, &f);
    void* s = t.open(t.context, "x", 11);
    EXPECT_EQ(ziplocal_putValue(&t, s, 7, 2), ZIP_RESULT_IO_ERROR);
    EXPECT_EQ(f.faults, 1);
}

TEST(ArchiveHandle, EmptyArchiveIsTwentyTwoBytes) {
    // No comment and an empty one must give the same bytes.
    for (const char* comment : {static_cast<const char*>(nullptr), ""}) {
        fake_archive a;
        ASSERT_NE(a.zf, nullptr);
        EXPECT_EQ(a.close(comment), ZIP_RESULT_OK);
        // The end record alone: its signature, then zeros for the disk numbers, the counts, the
        // directory's size and offset, and the comment length.
        bytes expected(22, 0);
        expected[0] = 0x50;
        expected[1] = 0x4B;
        expected[2] = 0x05;
        expected[3] = 0x06;
        EXPECT_EQ(a.f.bytes, expected);
        EXPECT_FALSE(a.f.is_open);
        // The stream is closed by zipClose itself, and exactly once.
        EXPECT_EQ(a.f.closes, 1);
        EXPECT_EQ(a.f.calls.front().origin, 11) << "append 0 creates with mode 11";
    }
}

TEST(ArchiveHandle, GlobalCommentFollowsRecordWithoutTerminator) {
    fake_archive a;
    ASSERT_NE(a.zf, nullptr);
    ASSERT_EQ(a.close("hello"), ZIP_RESULT_OK);
    // 22 bytes of record and 5 of comment. A stored terminator would make it 28.
    ASSERT_EQ(a.f.bytes.size(), 27u);
    // The comment length is the last field of the record, at offset 20.
    EXPECT_EQ(le16(a.f.bytes, 20), 5u);
    EXPECT_EQ(std::string(a.f.bytes.begin() + 22, a.f.bytes.end()), "hello");
}

TEST(ArchiveHandle, AppendFlagOpensExistingWithModeSeven) {
    fake_file f;
    filefunc_table t;
    fill_fake_filefunc(&t, &f);
    zip_archive* zf = zipOpen2("a.zip", 1, nullptr, &t);
    ASSERT_NE(zf, nullptr);
    EXPECT_EQ(f.calls.front().origin, 7);
    EXPECT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
}

TEST(ArchiveHandle, OpenFailureGivesNull) {
    fake_file f;
    f.fail_call = 0;
    filefunc_table t;
    fill_fake_filefunc(&t, &f);
    EXPECT_EQ(zipOpen2("a.zip", 0, nullptr, &t), nullptr);
    EXPECT_EQ(f.faults, 1);
    // Nothing was opened, so there is nothing to close after this failure.
    EXPECT_EQ(f.opens, 0);
}

TEST(ArchiveHandle, FailingTellAtOpenClosesTheStream) {
    fake_file f;
    f.fail_call = 1;  // the tell right after the open
    filefunc_table t;
    fill_fake_filefunc(&t, &f);
    EXPECT_EQ(zipOpen2("a.zip", 0, nullptr, &t), nullptr);
    EXPECT_EQ(f.faults, 1);
    EXPECT_EQ(f.opens, 1);
    // The caller gets no handle and could not close the stream, so zipOpen2 has to do it before
    // returning null.
    EXPECT_EQ(f.closes, 1);
}

// The handle must be checked before anything is read through it.
TEST(ArchiveHandle, NullHandleIsBadParam) { EXPECT_EQ(zipClose(nullptr, nullptr), ZIP_RESULT_BAD_PARAM); }

TEST(ArchiveHandle, FailingCloseIsIoError) {
    fake_file f;
    f.fail_call = 10;  // open, tell, tell, 8 record fields: index 10 is the comment-length field
    filefunc_table t;
    fill_fake_filefunc(&t, &f);
    // Find the close call's index by a dry run first.
    {
        fake_file dry;
        filefunc_table td;
        fill_fake_filefunc(&td, &dry);
        zip_archive* zf = zipOpen2("a.zip", 0, nullptr, &td);
        ASSERT_EQ(zipClose(zf, nullptr), ZIP_RESULT_OK);
        // Closing the stream is the last call of the run, so its index is one less than the number
        // of calls; the check below confirms that it is the close.
        f.fail_call = static_cast<long>(dry.calls.size()) - 1;
        ASSERT_EQ(dry.calls.back().op, 'c');
    }
    zip_archive* zf = zipOpen2("a.zip", 0, nullptr, &t);
    ASSERT_NE(zf, nullptr);
    // By now each byte has been written without error, but buffered data can still be lost at the
    // close, so its failure must reach the caller.
    EXPECT_EQ(zipClose(zf, nullptr), ZIP_RESULT_IO_ERROR);
    EXPECT_EQ(f.faults, 1);
    EXPECT_FALSE(f.is_open);
}

// Appending must fill a block to its end before it starts the next, cutting a piece in two where
// needed.
TEST(CentralDirectory, BlocksChainWithoutGaps) {
    // Both pointers null is the empty list, and the first append has to set both.
    central_dir_list list{nullptr, nullptr};
    std::vector<unsigned char> all;
    // Pieces that straddle block boundaries, one exactly filling a block.
    for (std::uint32_t n : {100u, 3980u, 1u, 4079u, 4080u, 5000u, 0u, 7u}) {
        std::vector<unsigned char> piece(n);
        // The values run on from one piece to the next, modulo 256, so bytes lost or written in
        // the wrong order show up in the comparison.
        for (std::uint32_t i = 0; i < n; ++i) piece[i] = static_cast<unsigned char>(all.size() + i);
        ASSERT_EQ(central_dir_append(&list, piece.data(), n), ZIP_RESULT_OK);
        all.insert(all.end(), piece.begin(), piece.end());
    }
    std::vector<unsigned char> joined;
    int blocks = 0;
    for (central_dir_block* b = list.first; b != nullptr; b = b->next) {
        ++blocks;
        // Holds for each block at any time; the two fields must change together.
        EXPECT_EQ(b->used + b->space_left, kBlockDataSize);
        if (b->next != nullptr) {
            EXPECT_EQ(b->space_left, 0u) << "only the last block may have room";
        } else {
            EXPECT_EQ(b, list.last);
        }
        joined.insert(joined.end(), b->data, b->data + b->used);
    }
    EXPECT_EQ(joined, all);
    // Division rounded up: an exactly full block must not be followed by an empty one.
    EXPECT_EQ(blocks, static_cast<int>((all.size() + kBlockDataSize - 1) / kBlockDataSize));
    for (central_dir_block* b = list.first; b != nullptr;) {
        // The link has to be read before its block is freed.
        central_dir_block* next = b->next;
        std::free(b);
        b = next;
    }
}

TEST(CentralDirectory, NewBlockIsEmpty) {
    central_dir_block* b = allocate_new_datablock();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(b->used, 0u);
    // The data area and the 16 bytes in front of it make a block of 4096 bytes in total, so a
    // field added to the struct must be taken out of the data size.
    EXPECT_EQ(b->space_left, 4080u);
    EXPECT_EQ(sizeof(central_dir_block), 4096u);
    std::free(b);
}

// Many entries: the directory spans several blocks and comes out whole.
TEST(CentralDirectory, ArchiveWithManyEntriesListsThemAll) {
    fake_archive a;
    ASSERT_NE(a.zf, nullptr);
    const int count = 300;
    for (int i = 0; i < count; ++i) {
        // The added 0 to 36 characters vary the header lengths, so block boundaries fall at
        // different places within a header.
        const std::string name = "entry-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), 'x');
        ASSERT_EQ(zipOpenNewFileInZip(a.zf, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0),
                  ZIP_RESULT_OK);
        ASSERT_EQ(zipCloseFileInZip(a.zf), ZIP_RESULT_OK);
    }
    ASSERT_EQ(a.close(), ZIP_RESULT_OK);
    // The reader also insists that the headers end where the end record begins.
    const directory d = read_directory(a.f.bytes);
    // With no global comment, the end record is the last 22 bytes.
    ASSERT_EQ(d.end_at, a.f.bytes.size() - 22);
    EXPECT_EQ(d.entries_on_disk, static_cast<std::uint32_t>(count));
    EXPECT_EQ(d.count, static_cast<std::uint32_t>(count));
    // Makes sure that the directory really needed more than three blocks, since a smaller one
    // would not test the chain as intended.
    EXPECT_GT(d.size, 3 * kBlockDataSize);
    EXPECT_EQ(d.start + d.size, d.end_at);
    for (int i = 0; i < count; ++i) {
        const central_header& c = d.entries.at(static_cast<std::size_t>(i));
        ASSERT_EQ(c.signature, 0x02014b50u) << "header " << i;
        const std::string name = "entry-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), 'x');
        EXPECT_EQ(c.name, name);
        // Each offset must lead to a local header, which shows that offsets stay right across all
        // the entries.
        EXPECT_EQ(read_local(a.f.bytes, c.offset).signature, 0x04034b50u);
    }
}

// The entry is left open on purpose, and zipClose has to finish it before writing the directory,
// or the entry would be missing there.
TEST(ArchiveHandle, CloseEndsAnOpenEntryFirst) {
    fake_archive a;
    ASSERT_NE(a.zf, nullptr);
    ASSERT_EQ(zipOpenNewFileInZip(a.zf, "a", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0), ZIP_RESULT_OK);
    ASSERT_EQ(zipWriteInFileInZip(a.zf, "abc", 3), ZIP_RESULT_OK);
    ASSERT_EQ(a.close(), ZIP_RESULT_OK);
    const std::size_t end = a.f.bytes.size() - 22;
    // Offset 10 of the end record holds the total number of entries.
    EXPECT_EQ(le16(a.f.bytes, end + 10), 1u);
    // The only local header starts at byte 0, and its compressed size is at offset 18. It was
    // unknown when the header was written, so this shows that closing went back to fill it in.
    EXPECT_EQ(le32(a.f.bytes, 18), 3u) << "compressed size filled into the local header";
}

#ifndef _WIN32
// A zipClose that fails for its own argument or for the entry it has to end
// still writes the entries that closed well, in a directory every reader
// takes, and says that it failed. On a real file, for the outside readers.
TEST(ArchiveHandle, CloseThatFailsStillWritesTheEntriesThatClosedWell) {
    struct row {
        const char* what;
        // A plain function pointer, so the lambdas in the rows cannot capture anything. An ASSERT
        // that fails inside one leaves only the lambda, and the test itself runs on.
        void (*leave_open)(zip_archive*);  // what is still open when zipClose comes
        std::size_t comment_length;
    };
    // The comment is one byte longer than its 16-bit length field can tell. A raw entry brings
    // data that is already compressed, and the writer has neither its uncompressed size nor its
    // CRC, which zipClose has no argument to receive. The last row fails because a tagged block
    // starts with 4 bytes of id and size, so "xyz" cannot be one.
    const row rows[] = {
        {"a global comment of 65536 bytes", [](zip_archive*) {}, 65536},
        {"a raw deflated entry still open",
         [](zip_archive* zf) {
             ASSERT_EQ(zipOpenNewFileInZip2(zf, "raw", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 6, 1),
                       ZIP_RESULT_OK);
             const unsigned char block[] = {0x4B, 0x4C, 0x4A, 0x06, 0x00};  // "abc", raw deflated
             ASSERT_EQ(zipWriteInFileInZip(zf, block, sizeof block), ZIP_RESULT_OK);
         },
         0},
        {"a raw stored entry still open",
         [](zip_archive* zf) {
             ASSERT_EQ(zipOpenNewFileInZip2(zf, "raw", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1),
                       ZIP_RESULT_OK);
             ASSERT_EQ(zipWriteInFileInZip(zf, "abc", 3), ZIP_RESULT_OK);
         },
         0},
        // Its sizes of 0xFFFFFFFF need the ZIP64 extra, which cannot follow
        // a global extra field that is not tagged blocks. The counters are
        // set instead of writing 4 GiB.
        {"a classic entry of 0xFFFFFFFF bytes behind a 3-byte global extra",
         [](zip_archive* zf) {
             ASSERT_EQ(zipOpenNewFileInZip(zf, "big", nullptr, nullptr, 0, "xyz", 3, nullptr, 0, 0), ZIP_RESULT_OK);
             ASSERT_EQ(zipWriteInFileInZip(zf, "0123456789", 10), ZIP_RESULT_OK);
             // Set after the write, which would otherwise go on counting from these values.
             zf->current_entry.uncompressed_total = 0xFFFFFFFFu;
             zf->current_entry.compressed_total = 0xFFFFFFFFu;
         },
         0},
    };
    // One stored and one deflated entry are closed before the fault, so both ways of writing data
    // have to survive it.
    const std::string good_data = "closed well\n";
    const std::string deflated_data(3000, 'd');
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        const std::string path = dir.file("a.zip");
        filefunc64_table t;
        fill_fopen64_filefunc(&t);
        zip_archive* zf = zipOpen2_64(path.c_str(), ZIP_OPEN_CREATE, nullptr, &t);
        ASSERT_NE(zf, nullptr);
        ASSERT_EQ(zipOpenNewFileInZip(zf, "good", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0), ZIP_RESULT_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, good_data.data(), static_cast<std::uint32_t>(good_data.size())),
                  ZIP_RESULT_OK);
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_RESULT_OK);
        ASSERT_EQ(zipOpenNewFileInZip(zf, "deflated", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 9), ZIP_RESULT_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, deflated_data.data(), static_cast<std::uint32_t>(deflated_data.size())),
                  ZIP_RESULT_OK);
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_RESULT_OK);
        r.leave_open(zf);
        // Length 0 passes a null comment below, so in those rows the open entry is the only reason
        // to fail.
        const std::string comment(r.comment_length, 'g');
        EXPECT_EQ(zipClose(zf, r.comment_length != 0 ? comment.c_str() : nullptr), ZIP_RESULT_BAD_PARAM);

        // Read only after zipClose, which has to finish and close the file even though it returns
        // an error.
        const checked_archive a = check_zip(file_bytes(path));
        ASSERT_TRUE(a.structure_ok) << a.problem;
        EXPECT_TRUE(a.all_ok()) << a.problem;
        // The entry that could not be closed must be left out of the directory, and its leftover
        // bytes must not disturb the two before it.
        ASSERT_EQ(a.entries.size(), 2u);
        EXPECT_EQ(a.entries[0].name, "good");
        EXPECT_EQ(a.entries[1].name, "deflated");
        EXPECT_EQ(a.comment, "") << "a comment the record cannot hold is left out";
        // Other programs unpack the file too, so the result does not rest on this project's own
        // reader alone. An empty string means that none of them complained.
        EXPECT_EQ(outside_reader_failures(path, {{"good", good_data}, {"deflated", deflated_data}}), "");
    }
}
#endif

}  // namespace
