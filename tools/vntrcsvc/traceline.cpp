#include "traceline.h"

#include "vntrc/vntrc.h"

#include <cctype>
#include <charconv>

namespace VnSvc {

namespace {

constexpr size_t kModuleWidth = 12;
// "stack:0x%08x " and "stack:" followed by 11 blanks are both this wide.
constexpr size_t kStackWidth = 17;
constexpr std::string_view kIncomplete = ">>> INCOMPLETE TRACE HERE <<<";

bool startsWith(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }
bool endsWith(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Takes the text up to the next blank and the blank itself; false when there is none.
bool takeToken(std::string_view& rest, std::string_view& token)
{
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos)
        return false;
    token = rest.substr(0, blank);
    rest.remove_prefix(blank + 1);
    return true;
}

bool toLong(std::string_view text, long& value, int base = 10)
{
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

std::string_view trimLeft(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    return s;
}

// The prefix items; false (items untouched) when the line does not have their shape.
bool parsePrefix(std::string_view& rest, unsigned flags, TraceLineItems& items)
{
    TraceLineItems found;
    std::string_view r = rest;
    std::string_view token;
    if ((flags & VnTrcFlag::AddHostName) && !takeToken(r, token))
        return false;
    if (flags & VnTrcFlag::AddModuleName) {
        if (r.size() <= kModuleWidth || r[kModuleWidth] != ' ')
            return false;
        found.module = trimLeft(r.substr(0, kModuleWidth));
        r.remove_prefix(kModuleWidth + 1);
    }
    if (flags & VnTrcFlag::AddTimestamp) {
        if (!startsWith(r, "at:") || !takeToken(r, token))
            return false;
    }
    if (flags & VnTrcFlag::AddStackPointer) {
        if (!startsWith(r, "stack:") || r.size() < kStackWidth)
            return false;
        r.remove_prefix(kStackWidth);
    }
    if (flags & VnTrcFlag::AddThreadId) {
        if (!startsWith(r, "tid:") || !takeToken(r, token))
            return false;
        const size_t slash = token.find('/');
        if (slash == std::string_view::npos || !toLong(token.substr(4, slash - 4), found.tid))
            return false;
    }
    if (flags & VnTrcFlag::AddProcessId) {
        if (!takeToken(r, token))
            return false;
        if (!(startsWith(token, "pid:") && toLong(token.substr(4), found.pid)))
            found.processName = token;
    }
    if (!r.empty() && r.front() == ' ')
        r.remove_prefix(1);
    items.module = found.module;
    items.tid = found.tid;
    items.pid = found.pid;
    items.processName = found.processName;
    rest = r;
    return true;
}

// " (bit:05 lev:3) ", " (bitmask:0x30 lev:2 D) " or " (anybit lev:1) " at the end.
void parseBitLevel(std::string_view& rest, TraceLineItems& items)
{
    if (!endsWith(rest, ") "))
        return;
    const size_t open = rest.rfind(" (");
    if (open == std::string_view::npos)
        return;
    std::string_view inner = rest.substr(open + 2, rest.size() - open - 4);
    bool markD = false;
    if (endsWith(inner, " D")) {
        markD = true;
        inner.remove_suffix(2);
    }
    const size_t lev = inner.rfind(" lev:");
    long level = 0;
    if (lev == std::string_view::npos || !toLong(inner.substr(lev + 5), level) || level < 1
        || level > 8)
        return;
    const std::string_view what = inner.substr(0, lev);
    long bit = 0;
    if (what == "anybit") {
        items.anyBit = true;
    } else if (startsWith(what, "bitmask:0x") && toLong(what.substr(10), bit, 16)
               && bit <= 0xFFFFFFFFL) {
        items.bitMask = unsigned(bit);
    } else if (startsWith(what, "bit:") && toLong(what.substr(4), bit) && bit >= 0 && bit < 32) {
        items.bitMask = 1u << bit;
    } else {
        return;
    }
    items.level = int(level);
    items.markD = markD;
    rest = rest.substr(0, open);
}

// "  file/line" at the end.
void parseFileLine(std::string_view& rest, TraceLineItems& items)
{
    const size_t slash = rest.rfind('/');
    const size_t start = rest.rfind("  ", slash);
    long line = 0;
    if (slash == std::string_view::npos || start == std::string_view::npos || slash <= start + 2
        || !toLong(rest.substr(slash + 1), line) || line < 0)
        return;
    items.file = rest.substr(start + 2, slash - start - 2);
    items.line = int(line);
    rest = rest.substr(0, start);
}

// Whether a message holds word as a word of its own (the library's "ERROR:0x..." lines).
bool hasWord(std::string_view text, std::string_view word)
{
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool before = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
        const size_t end = at + word.size();
        const bool after = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
        if (before && after)
            return true;
    }
    return false;
}

} // namespace

TraceLineItems parseTraceLine(std::string_view line, unsigned flags)
{
    TraceLineItems items;
    if (endsWith(line, "\n"))
        line.remove_suffix(1);
    items.message = line;
    if ((startsWith(line, ">>>> ") && endsWith(line, " <<<<")) || endsWith(line, kIncomplete)) {
        items.marker = true;
        return items;
    }
    std::string_view rest = line;
    if (!parsePrefix(rest, flags, items)) {
        return items;
    }
    if (flags & VnTrcFlag::AddBitLevel)
        parseBitLevel(rest, items);
    if ((flags & VnTrcFlag::AddFileLine) && (items.level > 0 || !(flags & VnTrcFlag::AddBitLevel)))
        parseFileLine(rest, items);
    items.message = rest;
    return items;
}

int severityOf(const TraceLineItems& items)
{
    constexpr int kCritical = 2, kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7;
    if (items.marker)
        return kWarning;
    const std::string_view m = items.message;
    if (startsWith(m, "Qt-Fatal:"))
        return kCritical;
    if (startsWith(m, "Qt-Critical:") || hasWord(m, "ERROR"))
        return kError;
    if (startsWith(m, "Qt-Warning:") || hasWord(m, "WARNING"))
        return kWarning;
    if (items.level == 1)
        return kNotice;
    if (items.level >= 5)
        return kDebug;
    return kInfo;
}

} // namespace VnSvc
