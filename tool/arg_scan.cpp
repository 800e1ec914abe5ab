#include "tool/arg_scan.h"

#include <cstdlib>
#include <cstring>

#include "platform/winapi.h"

namespace {

constexpr int kLineRead = static_cast<int>(sizeof(arg_scan::line));  // 259 bytes and the terminator per read

// White space of the C locale's space class; bytes above 127 are never space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void close_list(arg_scan* s) {
    if (s->list != nullptr) std::fclose(s->list);
    s->list = nullptr;
    s->list_name = nullptr;
    std::free(s->list_comment);
    s->list_comment = nullptr;
}

void fill(const arg_scan* s, arg_scan_item* item, arg_scan_kind kind, const char* name, const char* comment,
          bool from_list) {
    item->kind = kind;
    item->name = name;
    item->level = s->level;
    item->path = s->path;
    item->comment = comment;
    item->from_list = from_list;
}

// Adds a "##" line's text to the list comment, joined by a line feed.
// `length` is the whole trimmed line's: its two '#' pay for the line feed
// and the terminator. False without memory (the comment stays as it was).
bool gather_comment(arg_scan* s, const char* text, std::size_t length) {
    if (s->list_comment == nullptr) {
        s->list_comment = strdup(text);
        return s->list_comment != nullptr;
    }
    const std::size_t current = std::strlen(s->list_comment);
    auto* grown = static_cast<char*>(std::realloc(s->list_comment, current + length));
    if (grown == nullptr) return false;
    s->list_comment = grown;
    grown[current] = '\n';
    std::strcpy(grown + current + 1, text);
    return true;
}

// The open list's next file line, or a result other than kScanItem.
// kScanEnd here means the list is done and closed.
int next_in_list(arg_scan* s, arg_scan_item* item) {
    const bool writer = s->mode == arg_scan_mode::writer;
    for (;;) {
        if (writer && s->stop != nullptr && s->stop()) return kScanStopped;
        if (std::fgets(s->line, kLineRead, s->list) == nullptr) {
            const bool failed = std::ferror(s->list) != 0;
            fill(s, item, arg_scan_kind::file, s->list_name, nullptr, true);
            close_list(s);
            return failed ? kScanListUnreadable : kScanEnd;
        }
        char* line = s->line;
        while (is_space(*line)) ++line;
        std::size_t length = std::strlen(line);
        while (length > 0 && is_space(line[length - 1])) line[--length] = '\0';

        if (line[0] == '#') {
            if (!writer || s->pending_comment != nullptr || line[1] != '#' || line[2] == '\0') continue;
            const char* text = line + 2;
            while (is_space(*text)) ++text;
            if (!gather_comment(s, text, length)) {
                close_list(s);
                return kScanNoMemory;
            }
            continue;
        }
        if (length == 0) continue;
        if (!writer) {
            fill(s, item, arg_scan_kind::file, line, nullptr, true);
            return kScanItem;
        }
        // The writer composes its stored names in a buffer of its own; the
        // copy keeps the line whatever the next read does.
        s->line_copy = strdup(line);
        if (s->line_copy == nullptr) {
            close_list(s);
            return kScanNoMemory;
        }
        const char* comment = s->list_comment != nullptr ? s->list_comment : s->pending_comment;
        fill(s, item, arg_scan_kind::file, s->line_copy, comment, true);
        s->list_item_out = true;
        return kScanItem;
    }
}

}  // namespace

arg_scan::~arg_scan() { arg_scan_end(this); }

void arg_scan_begin(arg_scan* scan, arg_scan_mode mode, int argc, char* const* argv, bool (*stop)()) {
    arg_scan_end(scan);
    scan->mode = mode;
    scan->argc = argc;
    scan->argv = argv;
    scan->stop = stop;
    scan->next = 1;
    scan->level = -1;
    scan->path = "";
    scan->pending_comment = nullptr;
    scan->global_comment = nullptr;
    scan->archive_seen = false;
    scan->over = false;
}

void arg_scan_end(arg_scan* scan) {
    close_list(scan);
    std::free(scan->line_copy);
    scan->line_copy = nullptr;
    scan->list_item_out = false;
}

int arg_scan_next(arg_scan* s, arg_scan_item* item) {
    // A list line handed out last time takes its comment with it.
    if (s->list_item_out) {
        std::free(s->line_copy);
        s->line_copy = nullptr;
        std::free(s->list_comment);
        s->list_comment = nullptr;
        s->list_item_out = false;
    }
    const bool writer = s->mode == arg_scan_mode::writer;
    for (;;) {
        if (s->over) return kScanEnd;
        if (s->list != nullptr) {
            const int r = next_in_list(s, item);
            if (r != kScanEnd) return r;
            continue;
        }
        if (writer && s->stop != nullptr && s->stop()) return kScanStopped;
        if (s->next >= s->argc) return kScanEnd;
        const char* arg = s->argv[s->next];
        if (arg[0] == '-') {
            int after = s->next + 1;  // the first argument not yet consumed
            for (const char* c = arg + 1; *c != '\0'; ++c) {
                if (*c >= '0' && *c <= '9') {
                    s->level = *c - '0';
                } else if (*c == 'C' || *c == 'c' || *c == 'p') {
                    if (after >= s->argc) continue;  // nothing left: the setting keeps its value
                    const char* value = s->argv[after++];
                    if (*c == 'C') s->global_comment = value;
                    else if (*c == 'c') s->pending_comment = value;
                    else s->path = value;
                }
            }
            s->next = after;
            continue;
        }
        ++s->next;
        if (!s->archive_seen) {
            s->archive_seen = true;
            fill(s, item, arg_scan_kind::archive, arg, nullptr, false);
            return kScanItem;
        }
        if (arg[0] != '@') {
            fill(s, item, arg_scan_kind::file, arg, writer ? s->pending_comment : nullptr, false);
            s->pending_comment = nullptr;
            return kScanItem;
        }
        const char* list_name = arg + 1;
        fill(s, item, arg_scan_kind::file, list_name, nullptr, true);
        if (!writer) {
            const DWORD attributes = GetFileAttributesA(list_name);
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
                s->over = true;
                return kScanListNotRegular;
            }
        }
        if (!arg_scan_reopen_list(s, list_name)) return kScanListUnopened;
    }
}

bool arg_scan_reopen_list(arg_scan* s, const char* list_name) {
    if (s->list != nullptr) return false;
    s->list = _fsopen(list_name, "r", _SH_DENYNO);
    if (s->list == nullptr) return false;
    s->list_name = list_name;
    return true;
}
