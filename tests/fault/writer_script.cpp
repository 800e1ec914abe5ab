/*
 * Builds a fixed list of steps and plays it against the writer through a table that records calls
 * in a fake file. Around each step the run notes the counts of table calls and allocations, so
 * that a later lookup can turn the number of one call or allocation back into the step that made
 * it. The lookups expect a run whose step ranges were recorded in order. A failed step does not
 * end the run, except when the archive itself cannot be opened.
 */
#include "writer_script.h"

#include <algorithm>

#include <zlib.h>

#include "alloc_seam.h"
#include "test_support.h"
#include "zip/zip.h"

namespace {

// The last piece holds the remainder: 20000 bytes in pieces of 16384 give 16384 and 3616. Empty
// data give no piece at all, and a piece size of zero would never advance the loop.
std::vector<std::vector<unsigned char>> cut(const std::vector<unsigned char>& data, std::size_t piece) {
    std::vector<std::vector<unsigned char>> pieces;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t n = std::min(piece, data.size() - at);
        pieces.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return pieces;
}

}  // namespace

std::vector<unsigned char> script_entry::data() const {
    std::vector<unsigned char> all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Steps refer to entries and pieces by index, with -1 where none applies, so the entries must be
// complete before the loop below derives the steps from them.
writer_script representative_script(bool long_comment) {
    writer_script s;
    // Pieces of 16384 bytes, as the tool hands them over: the stored entry's
    // first piece fills the buffer exactly, the second makes it go out.
    s.entries.push_back({"stored.bin", "first", 0, 0, cut(noise(20000, 1), 16384)});
    // Noise does not compress: more than two buffers of deflate output.
    s.entries.push_back(
        {"deflated.bin", long_comment ? std::string(5000, 'c') : "", Z_DEFLATED, -1, cut(noise(40000, 2), 16384)});
    // Without pieces this entry gets an opening and a closing but no write step, which covers a
    // deflate stream that never receives input.
    s.entries.push_back({"empty.txt", "", Z_DEFLATED, 9, {}});
    s.global_comment = "global comment";
    s.steps.push_back({script_step::open_archive, -1, -1});
    for (int e = 0; e < static_cast<int>(s.entries.size()); ++e) {
        s.steps.push_back({script_step::open_entry, e, -1});
        for (int p = 0; p < static_cast<int>(s.entries[e].pieces.size()); ++p) {
            s.steps.push_back({script_step::write_data, e, p});
        }
        s.steps.push_back({script_step::close_entry, e, -1});
    }
    s.steps.push_back({script_step::close_archive, -1, -1});
    return s;
}

script_run run_script(const writer_script& script, fake_file& file) {
    filefunc_table table;
    fill_fake_filefunc(&table, &file);
    script_run run;
    zip_archive* zf = nullptr;
    for (const script_step& step : script.steps) {
        step_record rec;
        // The number of calls so far is the index of the next one, so first_call and end_call form
        // a half-open range; a step that makes no call gets an empty range.
        rec.first_call = static_cast<long>(file.calls.size());
        rec.first_alloc = alloc_seam::count();
        const script_entry* e = step.entry >= 0 ? &script.entries[static_cast<std::size_t>(step.entry)] : nullptr;
        switch (step.kind) {
        case script_step::open_archive:
            zf = zipOpen2("archive.zip", 0, nullptr, &table);
            rec.result = zf != nullptr ? ZIP_RESULT_OK : -1;
            break;
        case script_step::open_entry: {
            zip_entry_info info{};
            info.dos_date = 0x5A8C6B2Du;
            info.external_attr = 0x20;
            rec.result = zipOpenNewFileInZip3(zf, e->name.c_str(), &info, nullptr, 0, nullptr, 0,
                                              e->comment.empty() ? nullptr : e->comment.c_str(), e->method, e->level, 0,
                                              -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0);
            break;
        }
        case script_step::write_data: {
            const auto& piece = e->pieces[static_cast<std::size_t>(step.piece)];
            rec.result = zipWriteInFileInZip(zf, piece.data(), static_cast<std::uint32_t>(piece.size()));
            break;
        }
        case script_step::close_entry: rec.result = zipCloseFileInZip(zf); break;
        case script_step::close_archive:
            rec.result = zipClose(zf, script.global_comment.c_str());
            // The handle is dropped whatever zipClose returned, so nothing after this step can use
            // it again.
            zf = nullptr;
            break;
        }
        rec.end_call = static_cast<long>(file.calls.size());
        rec.end_alloc = alloc_seam::count();
        run.steps.push_back(rec);
        // This break leaves the loop, not the switch: without a handle no later step can run, and
        // the result then holds just the opening step.
        if (step.kind == script_step::open_archive && zf == nullptr) break;

        // Failed writes are not probed, because the script's own later steps still address that
        // entry.
        const bool entry_step = step.kind == script_step::open_entry || step.kind == script_step::close_entry;
        if (rec.result != ZIP_RESULT_OK && entry_step) {
            // The probes come after the record is stored, so whatever they call or allocate falls
            // outside that step's ranges. Both must be refused as misuse and leave the call count
            // unchanged.
            const long calls_before = static_cast<long>(file.calls.size());
            const int write = zipWriteInFileInZip(zf, "x", 1);
            const int close = zipCloseFileInZip(zf);
            if (write != ZIP_RESULT_BAD_PARAM || close != ZIP_RESULT_BAD_PARAM ||
                static_cast<long>(file.calls.size()) != calls_before) {
                run.probes_ok = false;
                run.probe_problem = "an entry stayed open after a failed step " + std::to_string(run.steps.size() - 1) +
                                    " (write " + std::to_string(write) + ", close " + std::to_string(close) + ")";
            }
        }
    }
    return run;
}

// With ranges 0 to 3 and 3 to 7, call 3 belongs to the second step, since the end is exclusive.
int step_of_call(const script_run& run, long call) {
    for (std::size_t i = 0; i < run.steps.size(); ++i) {
        if (call >= run.steps[i].first_call && call < run.steps[i].end_call) return static_cast<int>(i);
    }
    return -1;
}

// Allocation numbers start at 1, so the bounds are the reverse of those for calls: counts of 4
// before and 6 after a step mean that it made allocations 5 and 6.
int step_of_alloc(const script_run& run, long alloc_number) {
    for (std::size_t i = 0; i < run.steps.size(); ++i) {
        if (alloc_number > run.steps[i].first_alloc && alloc_number <= run.steps[i].end_alloc) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
