// UTF-8 marking of entry names.
#include "tool/utf8_names.h"

#ifdef _WIN32
#include "platform/winapi.h"
#endif

namespace {

bool has_high_byte(const char* text) {
    if (text == nullptr) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) return true;
    }
    return false;
}

// The file names the ANSI calls hand over are UTF-8.
bool names_are_utf8() {
#ifdef _WIN32
    return GetACP() == CP_UTF8;
#else
    return true;
#endif
}

}  // namespace

bool is_valid_utf8(const char* text) {
    if (text == nullptr) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned lead = *p;
        int more = 0;
        unsigned code = 0;
        unsigned least = 0;  // the smallest code point this length may carry
        if (lead < 0x80) {
            ++p;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1, code = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2, code = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3, code = lead & 0x07, least = 0x10000;
        } else {
            return false;  // a continuation byte, C0, C1 or F5 to FF as a lead
        }
        ++p;
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;  // cut off (the terminator included)
            code = (code << 6) | (*p & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    }
    return true;
}

bool entry_is_utf8(const char* name, const char* comment) {
    return names_are_utf8() && (has_high_byte(name) || has_high_byte(comment)) && is_valid_utf8(name) &&
           is_valid_utf8(comment);
}
