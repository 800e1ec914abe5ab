// Whether an entry's name and comment go into the archive marked as UTF-8
// (general-purpose flag bit 11).
//
// The mark is set only where it is true and says something: the stored name
// and the comment are both valid UTF-8 and at least one of them holds a
// byte above 127. Names of ASCII alone, and names that are not valid UTF-8
// (bytes in some other encoding), are stored unmarked, as before, and read
// back as every reader always has. On POSIX file names are bytes the
// system hands over as they are, which this tool takes as UTF-8; on Windows
// the ANSI file calls give names in the ANSI code page, which is UTF-8 only
// when that code page is 65001.
//
// Plain functions of their arguments (and, on Windows, of the process's code
// page); any thread; nothing kept.
#pragma once

// True when `text` (null: none, which is valid) is valid UTF-8: no
// overlong form, no surrogate, nothing above U+10FFFF, no sequence cut off.
[[nodiscard]] bool is_valid_utf8(const char* text);

// True when the entry with stored name `name` and comment `comment` (null:
// none) is to be marked UTF-8, by the rule above.
[[nodiscard]] bool entry_is_utf8(const char* name, const char* comment);
