// Every allocation of a representative run fails once: in the writer on the
// recording table, and in the whole tool (writer, Windows table, tool) run
// in-process on real files. Each failure gives its documented result and
// message, and nothing stays allocated or open.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "alloc_seam.h"
#include "fake_table.h"
#include "io/iowin32_stream.h"
#include "test_support.h"
#include "writer_script.h"
#include "zip/zip.h"
#include "zip/zip_internal.h"
#include "zip_check.h"

using namespace zip_internal;  // the writer's internals under test

namespace {

std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 31 + seed) ^ (i >> 7));
    return v;
}

void free_list(central_dir_list& list) {
    for (central_dir_block* b = list.first; b != nullptr;) {
        central_dir_block* next = b->next;
        std::free(b);
        b = next;
    }
    list.first = list.last = nullptr;
}

std::vector<unsigned char> joined(const central_dir_list& list) {
    std::vector<unsigned char> all;
    for (const central_dir_block* b = list.first; b != nullptr; b = b->next) {
        all.insert(all.end(), b->data, b->data + b->used);
    }
    return all;
}

// An append that needs several new blocks and cannot have all of them
// leaves the list exactly as it was and keeps none of the blocks it took.
TEST(AllocFaults, DirectoryAppendFailingPartWayLeavesTheListAlone) {
    struct row {
        std::uint32_t already;  // bytes in the list before (0: empty list)
        std::uint32_t length;   // bytes appended
        long fail_at;           // which of the append's allocations fails
    };
    const row rows[] = {
        {0, 5000, 1},    {0, 5000, 2},     // empty list, two blocks needed
        {1000, 9000, 1}, {1000, 9000, 2},  // a partly filled block, two more needed
        {4080, 4081, 2}, {100, 3980 + 4080 * 2 + 1, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("already " + std::to_string(r.already) + ", length " + std::to_string(r.length) +
                     ", failing allocation " + std::to_string(r.fail_at));
        central_dir_list list{nullptr, nullptr};
        const auto before_bytes = pattern(r.already, 1);
        if (r.already != 0) {
            ASSERT_EQ(central_dir_append(&list, before_bytes.data(), r.already), ZIP_RESULT_OK);
        }
        central_dir_block* first = list.first;
        central_dir_block* last = list.last;
        const std::uint32_t used = last != nullptr ? last->used : 0;
        const std::uint32_t space = last != nullptr ? last->space_left : 0;

        const auto more = pattern(r.length, 2);
        alloc_seam::start(r.fail_at);
        EXPECT_EQ(central_dir_append(&list, more.data(), r.length), ZIP_RESULT_INTERNAL);
        alloc_seam::stop();
        EXPECT_EQ(alloc_seam::count(), r.fail_at) << "allocations tried before giving up";
        EXPECT_EQ(alloc_seam::faults(), 1) << "the allocation chosen to fail was never asked for";
        EXPECT_EQ(alloc_seam::live(), 0u) << "blocks taken for the failed append were kept";
        EXPECT_EQ(list.first, first);
        EXPECT_EQ(list.last, last);
        if (last != nullptr) {
            EXPECT_EQ(last->next, nullptr);
            EXPECT_EQ(last->used, used);
            EXPECT_EQ(last->space_left, space);
        }
        EXPECT_EQ(joined(list), before_bytes);

        // The same append goes through once memory is there.
        ASSERT_EQ(central_dir_append(&list, more.data(), r.length), ZIP_RESULT_OK);
        auto all = before_bytes;
        all.insert(all.end(), more.begin(), more.end());
        EXPECT_EQ(joined(list), all);
        free_list(list);
    }
}

// What the writer's allocations are, told apart by size.
enum class writer_alloc { handle, header_copy, block };

writer_alloc writer_kind(const alloc_seam::allocation& a) {
    if (a.size == sizeof(zip_archive)) return writer_alloc::handle;
    if (a.size == sizeof(central_dir_block)) return writer_alloc::block;
    return writer_alloc::header_copy;
}

TEST(AllocFaults, EveryWriterAllocationFailsOnce) {
    // The deflated entry's comment of 5000 bytes makes its header straddle
    // two blocks of the central directory.
    const writer_script script = representative_script(true);
    fake_file dry;
    alloc_seam::start();
    const script_run base = run_script(script, dry);
    alloc_seam::stop();
    // A copy: the next start() clears the log.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const std::vector<alloc_seam::allocation> allocations = alloc_seam::log();
    for (const step_record& r : base.steps) ASSERT_EQ(r.result, ZIP_RESULT_OK);
    ASSERT_EQ(alloc_seam::live(), 0u);
    ASSERT_TRUE(check_zip(dry.bytes).all_ok());

    std::map<writer_alloc, int> kinds;
    for (const auto& a : allocations) {
        ASSERT_EQ(a.kind, 'm');
        ++kinds[writer_kind(a)];
    }
    EXPECT_EQ(kinds[writer_alloc::handle], 1);
    EXPECT_EQ(kinds[writer_alloc::header_copy], 3);
    EXPECT_EQ(kinds[writer_alloc::block], 2);

    for (long n = 1; n <= static_cast<long>(allocations.size()); ++n) {
        const writer_alloc kind = writer_kind(allocations[static_cast<std::size_t>(n - 1)]);
        const int s = step_of_alloc(base, n);
        ASSERT_GE(s, 0);
        const script_step& step = script.steps[static_cast<std::size_t>(s)];
        SCOPED_TRACE("allocation " + std::to_string(n) + " in step " + std::to_string(s));

        fake_file f;
        alloc_seam::start(n);
        const script_run run = run_script(script, f);
        alloc_seam::stop();
        ASSERT_EQ(alloc_seam::faults(), 1) << "the allocation chosen to fail was never asked for";
        EXPECT_EQ(alloc_seam::live(), 0u);
        EXPECT_TRUE(run.probes_ok) << run.probe_problem;
        EXPECT_FALSE(f.is_open);
        EXPECT_EQ(f.closes, 1);

        if (kind == writer_alloc::handle) {
            ASSERT_EQ(step.kind, script_step::open_archive);
            EXPECT_EQ(run.steps.size(), 1u);
            EXPECT_EQ(run.steps[0].result, -1);
            EXPECT_EQ(f.opens, 1) << "the stream was opened, then closed again";
            continue;
        }
        ASSERT_EQ(run.steps.size(), script.steps.size());
        const step_record& failed = run.steps[static_cast<std::size_t>(s)];
        EXPECT_EQ(failed.result, ZIP_RESULT_INTERNAL);
        if (kind == writer_alloc::header_copy) {
            ASSERT_EQ(step.kind, script_step::open_entry);
            // Only the position was asked for: nothing was written.
            ASSERT_EQ(failed.end_call - failed.first_call, 1);
            EXPECT_EQ(f.calls[static_cast<std::size_t>(failed.first_call)].op, 't');
        } else {
            ASSERT_EQ(step.kind, script_step::close_entry);
            // The entry ends without its header rewrite: no tell, no seek.
            for (long i = failed.first_call; i < failed.end_call; ++i) {
                const char op = f.calls[static_cast<std::size_t>(i)].op;
                EXPECT_TRUE(op == 'w' || op == 'e') << op;
            }
        }
        for (std::size_t t = static_cast<std::size_t>(s) + 1; t < script.steps.size(); ++t) {
            const script_step& later = script.steps[t];
            const bool orphan = kind == writer_alloc::header_copy && later.entry == step.entry &&
                                (later.kind == script_step::write_data || later.kind == script_step::close_entry);
            EXPECT_EQ(run.steps[t].result, orphan ? ZIP_RESULT_BAD_PARAM : ZIP_RESULT_OK) << "step " << t;
        }
        // The entry is left out; the rest of the archive is whole.
        const checked_archive a = check_zip(f.bytes);
        EXPECT_TRUE(a.all_ok()) << a.problem;
        std::vector<std::string> names;
        for (const auto& e : a.entries) names.push_back(e.name);
        std::vector<std::string> expected;
        for (int e = 0; e < static_cast<int>(script.entries.size()); ++e) {
            if (e != step.entry) expected.push_back(script.entries[static_cast<std::size_t>(e)].name);
        }
        EXPECT_EQ(names, expected);
    }
    std::printf("[ injected ] %zu failing writer allocations\n", allocations.size());
}

// The tool's run: what each allocation is, told apart by size and text.
enum class tool_alloc {
    stream_record,  // the Windows table's record of the archive stream
    handle,         // the writer's archive handle
    name_copy,      // the tool's copy of the archive name
    copy_buffer,    // add_file_in_zip's 65536-byte buffer (4 pieces of 16384)
    header_copy,    // the writer's central header copy
    block,          // a central directory block
    list_comment,   // the list reader's comment, first line or growth
    line_copy,      // the list reader's copy of a file line
};

const char* name_of(tool_alloc k) {
    switch (k) {
    case tool_alloc::stream_record: return "stream record";
    case tool_alloc::handle: return "archive handle";
    case tool_alloc::name_copy: return "archive name copy";
    case tool_alloc::copy_buffer: return "copy buffer";
    case tool_alloc::header_copy: return "header copy";
    case tool_alloc::block: return "directory block";
    case tool_alloc::list_comment: return "list comment";
    case tool_alloc::line_copy: return "list line copy";
    }
    return "?";
}

tool_alloc tool_kind(const alloc_seam::allocation& a, const std::string& archive) {
    if (a.kind == 'r') return tool_alloc::list_comment;
    if (a.kind == 's') {
        if (a.text == archive) return tool_alloc::name_copy;
        return a.text.find(".bin") != std::string::npos || a.text.find(".txt") != std::string::npos
                   ? tool_alloc::line_copy
                   : tool_alloc::list_comment;
    }
    if (a.size == sizeof(win32_stream)) return tool_alloc::stream_record;
    if (a.size == sizeof(zip_archive)) return tool_alloc::handle;
    if (a.size == std::size_t{4} * 16384) return tool_alloc::copy_buffer;
    if (a.size == sizeof(central_dir_block)) return tool_alloc::block;
    return tool_alloc::header_copy;
}

// The stored name of the file whose "adding" line comes first after `at`
// (or last before it), from the full run's output.
std::string adding_after(const std::string& out, std::size_t at) {
    const std::size_t p = out.find("adding ", at);
    return p == std::string::npos ? "" : out.substr(p + 7, out.find('\n', p) - p - 7);
}
std::string adding_before(const std::string& out, std::size_t at) {
    const std::size_t p = at == 0 ? std::string::npos : out.rfind("adding ", at - 1);
    return p == std::string::npos ? "" : out.substr(p + 7, out.find('\n', p) - p - 7);
}

TEST(AllocFaults, EveryToolAllocationFailsOnce) {
    temp_dir dir;
    const std::string stored(reinterpret_cast<const char*>(pattern(20000, 3).data()), 20000);
    put_file(dir.file("stored.bin"), stored);
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + " of a compressible text\n";
    put_file(dir.file("big.txt"), text);
    put_file(dir.file("empty.txt"), "");
    put_file(dir.file("listed.txt"), "listed\n");
    put_file(dir.file("listed2.bin"), stored.substr(0, 5000));
    put_file(dir.file("files.lst"), "## first comment line\n##  second\n" + dir.file("listed.txt") + "\n# skipped\n\n" +
                                        dir.file("listed2.bin") + "\n");
    const std::string archive = dir.file("out.zip");
    const std::string long_comment(5000, 'k');
    const std::vector<std::string> args = {"-C",
                                           "global",
                                           archive,
                                           "-0",
                                           dir.file("stored.bin"),
                                           "-c",
                                           long_comment,
                                           "-9",
                                           dir.file("big.txt"),
                                           dir.file("empty.txt"),
                                           "@" + dir.file("files.lst")};

    const std::vector<std::string> inputs = directory_listing(dir.path().string());
    const int descriptors = open_descriptor_count();
    const tool_result full = run_tool_in_seam(args);
    // A copy: the next start() clears the log.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const std::vector<alloc_seam::allocation> allocations = alloc_seam::log();
    ASSERT_EQ(full.status, 0) << full.out;
    ASSERT_EQ(alloc_seam::live(), 0u);
    ASSERT_EQ(open_descriptor_count(), descriptors);
    const checked_archive good = check_zip(file_bytes(archive));
    ASSERT_TRUE(good.all_ok()) << good.problem;
    ASSERT_EQ(good.entries.size(), 5u);
    ASSERT_EQ(good.entries[3].comment, "first comment line\nsecond");

    std::map<tool_alloc, int> kinds;
    for (const auto& a : allocations) ++kinds[tool_kind(a, archive)];
    EXPECT_EQ(kinds[tool_alloc::stream_record], 1);
    EXPECT_EQ(kinds[tool_alloc::handle], 1);
    EXPECT_EQ(kinds[tool_alloc::name_copy], 1);
    EXPECT_EQ(kinds[tool_alloc::copy_buffer], 5);
    EXPECT_EQ(kinds[tool_alloc::header_copy], 5);
    EXPECT_EQ(kinds[tool_alloc::block], 2);
    EXPECT_EQ(kinds[tool_alloc::list_comment], 2);
    EXPECT_EQ(kinds[tool_alloc::line_copy], 2);

    const std::string opening_failed = "error opening " + archive + "\n";
    for (long n = 1; n <= static_cast<long>(allocations.size()); ++n) {
        const alloc_seam::allocation& a = allocations[static_cast<std::size_t>(n - 1)];
        const tool_alloc kind = tool_kind(a, archive);
        SCOPED_TRACE("allocation " + std::to_string(n) + ": " + name_of(kind));
        ASSERT_GE(a.output_at, 0);
        const std::string before = full.out.substr(0, static_cast<std::size_t>(a.output_at));

        std::remove(archive.c_str());
        const tool_result r = run_tool_in_seam(args, n);
        ASSERT_EQ(alloc_seam::faults(), 1) << "the allocation chosen to fail was never asked for";
        EXPECT_EQ(alloc_seam::live(), 0u) << "memory left allocated";
        EXPECT_EQ(open_descriptor_count(), descriptors) << "a file left open";
        EXPECT_EQ(r.status, 1);

        std::string message;  // the line the failure prints, after what came before
        switch (kind) {
        case tool_alloc::stream_record:
        case tool_alloc::handle:
            // The archive's file is removed again: nothing stays.
            EXPECT_EQ(r.out, opening_failed);
            EXPECT_FALSE(file_exists(archive)) << "the file that could not become the archive was left";
            EXPECT_EQ(directory_listing(dir.path().string()), inputs) << "a temporary file was left";
            continue;
        case tool_alloc::name_copy: message = ""; break;
        case tool_alloc::copy_buffer: message = "Error allocating memory\n"; break;
        case tool_alloc::header_copy:
            message = "error in opening " + adding_after(full.out, before.size()) + " in zipfile\n";
            break;
        case tool_alloc::block:
            message = "error in closing " + adding_before(full.out, before.size()) + " in the zipfile\n";
            break;
        case tool_alloc::list_comment:
        case tool_alloc::line_copy: message = ""; break;
        }
        EXPECT_EQ(r.out, before + message);
        EXPECT_FALSE(file_exists(archive)) << "the failed archive was not deleted";
        EXPECT_EQ(directory_listing(dir.path().string()), inputs) << "a temporary file was left";
    }
    std::printf("[ injected ] %zu failing tool allocations\n", allocations.size());
}

}  // namespace
