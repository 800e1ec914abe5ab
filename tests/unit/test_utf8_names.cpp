// When an entry is marked UTF-8: valid UTF-8 in name and comment, and at
// least one byte above 127 in either.
#include <gtest/gtest.h>

#include "tool/utf8_names.h"

namespace {

TEST(Utf8Names, ValidityTable) {
    struct row {
        const char* text;
        bool valid;
    };
    const row rows[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},          // U+00E9
        {"\xe6\x97\xa5", true},      // U+65E5
        {"\xf0\x9f\x98\x80", true},  // U+1F600
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last code point
        {"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
        {"\xe9", false},             // Latin-1
        {"\xc3", false},             // cut off at the end
        {"\xe6\x97", false},
        {"\xc3x", false},     // cut off by an ASCII byte
        {"\x80", false},      // a continuation byte as a lead
        {"\xc0\xaf", false},  // overlong "/"
        {"\xc1\xbf", false},
        {"\xe0\x9f\xbf", false},      // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", false},  // overlong U+FFFF
        {"\xed\xa0\x80", false},      // U+D800, a surrogate
        {"\xed\xbf\xbf", false},      // U+DFFF
        {"\xf4\x90\x80\x80", false},  // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.text));
        EXPECT_EQ(is_valid_utf8(r.text), r.valid);
    }
    EXPECT_TRUE(is_valid_utf8(nullptr));
}

TEST(Utf8Names, MarkingTable) {
    struct row {
        const char* name;
        const char* comment;
        bool marked;
    };
    const row rows[] = {
        {"a.txt", nullptr, false},  // ASCII alone: as before
        {"a.txt", "plain", false},
        {"\xc3\xa9.txt", nullptr, true},
        {"a.txt", "caf\xc3\xa9", true},  // the comment alone carries the non-ASCII byte
        {"\xc3\xa9.txt", "caf\xc3\xa9", true},
        {"\xe9.txt", nullptr, false},     // not UTF-8
        {"\xc3\xa9.txt", "\xe9", false},  // the comment is not UTF-8
        {"\xe9.txt", "caf\xc3\xa9", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.name) + " " + testing::PrintToString(r.comment ? r.comment : "(none)"));
        EXPECT_EQ(entry_is_utf8(r.name, r.comment), r.marked);
    }
}

}  // namespace
