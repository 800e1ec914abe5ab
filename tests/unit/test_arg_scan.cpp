// The argument scan: the writer's instance and the read-ahead's, run over
// the same arguments, must name the same files at the same levels; what the
// writer's instance hands out besides (paths, comments, the archive) must be
// what the tool's rules say; and the scan's results for lists that cannot be
// read reach its caller.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tool/arg_scan.h"
#include "tool_under_test.h"

namespace {

struct seen {
    int result;
    std::string kind;  // "archive", "file", or "" for a result without an item
    std::string name, path, comment;
    int level;
    bool operator==(const seen& o) const {
        return result == o.result && kind == o.kind && name == o.name && path == o.path && comment == o.comment &&
               level == o.level;
    }
};

std::ostream& operator<<(std::ostream& os, const seen& s) {
    return os << "{" << s.result << " " << s.kind << " '" << s.name << "' path '" << s.path << "' comment '"
              << s.comment << "' level " << s.level << "}";
}

// Every result up to kScanEnd (or a final one), as the caller sees them.
std::vector<seen> scan_all(arg_scan_mode mode, const std::vector<std::string>& args) {
    tool_argv argv(args);
    arg_scan scan;
    arg_scan_begin(&scan, mode, argv.argc(), argv.argv());
    std::vector<seen> out;
    for (int guard = 0; guard < 100; ++guard) {
        arg_scan_item item;
        const int r = arg_scan_next(&scan, &item);
        if (r == kScanEnd) break;
        seen s{r, "", "", "", "", item.level};
        if (r == kScanItem || r == kScanListUnopened || r == kScanListUnreadable) {
            s.kind = r != kScanItem ? "list" : item.kind == arg_scan_kind::archive ? "archive" : "file";
            s.name = item.name;
            s.path = item.path;
            s.comment = item.comment != nullptr ? item.comment : "";
        }
        out.push_back(s);
        if (r == kScanNoMemory || r == kScanListNotRegular) break;
    }
    arg_scan_end(&scan);
    return out;
}

// The files alone, with their levels: what the read-ahead must agree on.
std::vector<std::pair<std::string, int>> files_of(const std::vector<seen>& all) {
    std::vector<std::pair<std::string, int>> files;
    for (const seen& s : all) {
        if (s.result == kScanItem && s.kind == "file") files.emplace_back(s.name, s.level);
    }
    return files;
}

class ArgScan : public ::testing::Test {
protected:
    temp_dir dir;
    std::string at(const std::string& name) const { return dir.file(name); }
};

TEST_F(ArgScan, WriterItemsAndTheReadAheadAgrees) {
    put_file(at("one.lst"), "## first\n  ##   second  \n  a.txt  \n# note\n\nb.txt\n## dropped at the end\n");
    put_file(at("two.lst"), "##x\nc.txt\n");
    const std::string long_line(300, 'n');
    put_file(at("long.lst"), long_line + "\n");
    const std::string one = "@" + at("one.lst");
    const std::string two = "@" + at("two.lst");
    const std::string missing = "@" + at("missing.lst");
    const std::string lng = "@" + at("long.lst");
    const int dflt = -1;
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::vector<seen> writer;
    };
    const row rows[] = {
        {"options anywhere; -cp values in order; a plain file consumes the comment",
         {"-9", "-cp", "A", "B", "out", "x", "y", "-C", "G"},
         {{kScanItem, "archive", "out", "B", "", 9},
          {kScanItem, "file", "x", "B", "A", 9},
          {kScanItem, "file", "y", "B", "", 9}}},
        {"@ before the archive names it; values are never examined",
         {"@first", "-c", "-3", "-p", "@p", "z"},
         {{kScanItem, "archive", "@first", "", "", dflt}, {kScanItem, "file", "z", "@p", "-3", dflt}}},
        {"list comments, levels per argument, a missing list passed over",
         {"out", "-1", one, missing, "-0", two},
         {{kScanItem, "archive", "out", "", "", dflt},
          {kScanItem, "file", "a.txt", "", "first\nsecond", 1},
          {kScanItem, "file", "b.txt", "", "", 1},
          {kScanListUnopened, "list", at("missing.lst"), "", "", 1},
          {kScanItem, "file", "c.txt", "", "x", 0}}},
        {"a pending comment goes to every file of a list and outlives it",
         {"out", "-c", "P", two, one, "d.txt", "e.txt"},
         {{kScanItem, "archive", "out", "", "", dflt},
          {kScanItem, "file", "c.txt", "", "P", dflt},
          {kScanItem, "file", "a.txt", "", "P", dflt},
          {kScanItem, "file", "b.txt", "", "P", dflt},
          {kScanItem, "file", "d.txt", "", "P", dflt},
          {kScanItem, "file", "e.txt", "", "", dflt}}},
        {"a long line is two lines; \"@\" alone names no list",
         {"out", lng, "@"},
         {{kScanItem, "archive", "out", "", "", dflt},
          {kScanItem, "file", long_line.substr(0, 259), "", "", dflt},
          {kScanItem, "file", long_line.substr(259), "", "", dflt},
          {kScanListUnopened, "list", "", "", "", dflt}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<seen> writer = scan_all(arg_scan_mode::writer, r.args);
        EXPECT_EQ(writer, r.writer);
        EXPECT_EQ(files_of(scan_all(arg_scan_mode::read_ahead, r.args)), files_of(writer));
    }
}

// A list that can be opened but not read is said as such (the tool passes
// it over today); one that is not a regular file ends the reading ahead,
// while the writer reads it.
TEST_F(ArgScan, ListsThatCannotBeReadAhead) {
    // Linux: /proc/self/mem opens, and a read at its start fails (EIO).
    const std::vector<seen> failing = scan_all(arg_scan_mode::writer, {"out", "@/proc/self/mem", "f"});
    ASSERT_EQ(failing.size(), 3u);
    EXPECT_EQ(failing[1].result, kScanListUnreadable);
    EXPECT_EQ(failing[1].name, "/proc/self/mem");
    EXPECT_EQ(failing[2], (seen{kScanItem, "file", "f", "", "", -1}));

    ASSERT_EQ(mkfifo(at("fifo.lst").c_str(), 0644), 0);
    const std::vector<seen> ahead = scan_all(arg_scan_mode::read_ahead, {"out", "a", "@" + at("fifo.lst"), "b"});
    ASSERT_EQ(ahead.size(), 3u);
    EXPECT_EQ(ahead[1], (seen{kScanItem, "file", "a", "", "", -1}));
    EXPECT_EQ(ahead[2].result, kScanListNotRegular);
}

bool stop_now = false;
bool stop_flag() { return stop_now; }

// The writer's instance asks `stop` before each argument and each list line,
// and consumes nothing when it says stop.
TEST_F(ArgScan, StopIsAskedBeforeEachArgumentAndLine) {
    put_file(at("l.lst"), "a\nb\n");
    tool_argv argv({"out", "@" + at("l.lst"), "c"});
    arg_scan scan;
    stop_now = false;
    arg_scan_begin(&scan, arg_scan_mode::writer, argv.argc(), argv.argv(), stop_flag);
    arg_scan_item item;
    ASSERT_EQ(arg_scan_next(&scan, &item), kScanItem);  // out
    ASSERT_EQ(arg_scan_next(&scan, &item), kScanItem);  // a
    EXPECT_STREQ(item.name, "a");
    stop_now = true;
    EXPECT_EQ(arg_scan_next(&scan, &item), kScanStopped);
    EXPECT_EQ(arg_scan_next(&scan, &item), kScanStopped);
    stop_now = false;
    ASSERT_EQ(arg_scan_next(&scan, &item), kScanItem);
    EXPECT_STREQ(item.name, "b");
    ASSERT_EQ(arg_scan_next(&scan, &item), kScanItem);
    EXPECT_STREQ(item.name, "c");
    EXPECT_EQ(arg_scan_next(&scan, &item), kScanEnd);
    EXPECT_EQ(arg_scan_next(&scan, &item), kScanEnd);
}

// A list that could not be opened can be opened again, once what it lacked
// is back: it is then read in its place, before the next argument.
TEST_F(ArgScan, ReopenedListIsReadInItsPlace) {
    tool_argv argv({"out", "@" + at("late.lst"), "c"});
    arg_scan scan;
    arg_scan_begin(&scan, arg_scan_mode::writer, argv.argc(), argv.argv());
    arg_scan_item item;
    ASSERT_EQ(arg_scan_next(&scan, &item), kScanItem);  // out
    ASSERT_EQ(arg_scan_next(&scan, &item), kScanListUnopened);
    const std::string name = item.name;
    EXPECT_FALSE(arg_scan_reopen_list(&scan, name.c_str()));
    put_file(at("late.lst"), "a\nb\n");
    ASSERT_TRUE(arg_scan_reopen_list(&scan, argv.argv()[2] + 1));
    for (const char* expected : {"a", "b", "c"}) {
        ASSERT_EQ(arg_scan_next(&scan, &item), kScanItem);
        EXPECT_STREQ(item.name, expected);
    }
    EXPECT_EQ(arg_scan_next(&scan, &item), kScanEnd);
}

}  // namespace
