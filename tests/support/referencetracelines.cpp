// The line parser as it was before the prefix was read in one walk: it tries every item
// shape at every slot and keeps the reading with the most items of their own shape.
// Kept unchanged as the reference that the walk is compared with (test_tracelines and
// fuzz_traceline): for every line both must give the same record.
#include "referencetracelines.h"

#include "area/vntrcmarkers_p.h"
#include "vntrc/vntrccondition.h"

#include <cstring>

namespace VnTrcLinesReference {

using namespace VnTrcLines;

namespace {

// The formatter builds the prefix in 100 bytes: 99 of items, then one blank.
constexpr size_t kPrefixArea = 100;
constexpr size_t kModuleColumns = 12;
// The bit/level item is short: " (bitmask:0xfffffff lev:8 D) ".
constexpr size_t kBitLevelMax = 40;

using VnTrcMarkers::kDroppedHead;
using VnTrcMarkers::kDroppedMiddle;
using VnTrcMarkers::kDroppedTail;
constexpr std::string_view kLostText = VnTrcMarkers::kLost;
constexpr std::string_view kIncompleteText = VnTrcMarkers::kIncomplete;
constexpr std::string_view kRestartText = VnTrcMarkers::kRestarted;
constexpr std::string_view kSkippedTail = " TRACE FILES ROTATED AWAY BEFORE THEY WERE READ <<<<";
constexpr std::string_view kSkippedUnknownText
    = ">>>> TRACE FILES ROTATED AWAY BEFORE THEY WERE READ, LINES MAY BE MISSING HERE <<<<";

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool isHex(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isWordChar(char c)
{
    return c != ' ' && c != '\n' && c != '\r';
}

int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

uint64_t decimal(std::string_view s)
{
    uint64_t v = 0;
    for (char c : s) {
        if (!isDigit(c) || v > (UINT64_MAX - 9) / 10)
            break;
        v = v * 10 + uint64_t(c - '0');
    }
    return v;
}

int64_t signedDecimal(std::string_view s)
{
    if (!s.empty() && s.front() == '-')
        return -int64_t(decimal(s.substr(1)) & 0x7FFFFFFFFFFFFFFFull);
    return int64_t(decimal(s) & 0x7FFFFFFFFFFFFFFFull);
}

Span span(size_t from, size_t to)
{
    return Span { uint32_t(from), uint32_t(to - from) };
}

// Result of matching one item shape at a position, against text that may end (limit)
// in the middle of the item because the prefix was cut there.
enum class Match { Fail, Ok, Cut };

// Matches a shape at pos: '9' one digit, '%' one hexadecimal digit, '#' one or more
// digits with an optional '-', '*' one or more hexadecimal digits, '~' one or more
// characters other than blanks and line ends; any other character stands for itself.
Match matchShape(std::string_view text, size_t pos, size_t limit, const char* shape, size_t* end)
{
    for (const char* s = shape; *s; ++s) {
        if (pos >= limit)
            return Match::Cut;
        const char c = text[pos];
        switch (*s) {
        case '9':
            if (!isDigit(c))
                return Match::Fail;
            ++pos;
            break;
        case '%':
            if (!isHex(c))
                return Match::Fail;
            ++pos;
            break;
        case '#':
        case '*':
        case '~': {
            if (*s == '#' && c == '-')
                ++pos;
            const size_t start = pos;
            while (pos < limit
                && (*s == '#'       ? isDigit(text[pos])
                        : *s == '*' ? isHex(text[pos])
                                    : isWordChar(text[pos])))
                ++pos;
            if (pos >= limit)
                return Match::Cut;
            if (pos == start)
                return Match::Fail;
            break;
        }
        default:
            if (c != *s)
                return Match::Fail;
            ++pos;
        }
    }
    *end = pos;
    return Match::Ok;
}

// The prefix items in their fixed order; Process has two forms.
enum Slot { SlotHost, SlotModule, SlotTime, SlotStack, SlotThread, SlotProcess, SlotCount };

struct Candidate {
    unsigned items = 0;
    unsigned extended = 0;
    Span spans[SlotCount];
    size_t messageStart = 0;
    bool cut = false;
    int anchored = 0; // items with a shape of their own (all but host and process name)
    int free = 0;
};

bool better(const Candidate& a, const Candidate& b)
{
    return a.anchored > b.anchored || (a.anchored == b.anchored && a.free < b.free);
}

// The head of an item with a shape of its own is no host or process name.
bool looksAnchored(std::string_view word)
{
    if (word.empty() || (word[0] != 'a' && word[0] != 's' && word[0] != 't' && word[0] != 'p'))
        return false;
    for (std::string_view head : { "at:", "stack:", "tid:", "pid:" })
        if (word.substr(0, head.size()) == head)
            return true;
    return false;
}

class PrefixSearch {
public:
    PrefixSearch(std::string_view line, size_t limit, bool cutMode)
        : m_line(line)
        , m_limit(limit)
        , m_cutMode(cutMode)
    {
    }

    bool run(Candidate* best)
    {
        Candidate start;
        visit(SlotHost, 0, start);
        if (!m_found)
            return false;
        *best = m_best;
        return true;
    }

private:
    void offer(const Candidate& c)
    {
        if (c.anchored == 0)
            return; // free words alone look just like a message
        if (!m_found || better(c, m_best)) {
            m_best = c;
            m_found = true;
        }
    }

    // Adds an item that matched from pos to end (the item's trailing blank included).
    // True when an item with a shape of its own is there (then no other item starts
    // at pos, and the reading without it need not be tried).
    bool take(int slot, size_t end, Match m, Candidate c, unsigned item, unsigned ext,
        bool anchored, size_t valueFrom, size_t valueTo)
    {
        if (m == Match::Fail)
            return false;
        if (m == Match::Cut) {
            // The item runs into the cut: it and every later item are gone.
            if (m_cutMode) {
                c.cut = true;
                c.messageStart = m_limit + 1;
                offer(c);
            }
            return anchored;
        }
        c.items |= item;
        c.extended |= ext;
        c.spans[slot] = span(valueFrom, valueTo);
        if (anchored)
            ++c.anchored;
        else
            ++c.free;
        visit(slot + 1, end, c);
        return anchored;
    }

    void visit(int slot, size_t pos, const Candidate& c)
    {
        if (slot == SlotCount) {
            if (m_cutMode) {
                // Every item complete and ending right at the cut.
                if (pos == m_limit) {
                    Candidate done = c;
                    done.messageStart = m_limit + 1;
                    offer(done);
                }
                return;
            }
            if (pos < m_line.size() && m_line[pos] == ' ') {
                Candidate done = c;
                done.messageStart = pos + 1;
                offer(done);
            }
            return;
        }
        if (pos >= m_limit)
            return;
        size_t end = 0;
        bool shaped = false;
        switch (slot) {
        case SlotHost: {
            Match m = matchShape(m_line, pos, m_limit, "~ ", &end);
            if (looksAnchored(m_line.substr(pos, 6)))
                m = Match::Fail;
            shaped |= take(slot, end, m, c, Host, 0, false, pos, end - 1);
            break;
        }
        case SlotModule: {
            Match m = moduleField(pos, &end);
            size_t from = pos;
            while (m == Match::Ok && from < end - 1 && m_line[from] == ' ')
                ++from;
            // "tid:12345/ab" has twelve columns too: a name that starts like an item
            // is that item.
            if (m == Match::Ok && looksAnchored(m_line.substr(from, 6)))
                m = Match::Fail;
            shaped |= take(slot, end, m, c, Module, 0, true, from, end - 1);
            break;
        }
        case SlotTime: {
            Match m = matchShape(m_line, pos, m_limit, "at:99:99:99.999 ", &end);
            shaped |= take(slot, end, m, c, Time, 0, true, pos + 3, end - 1);
            m = matchShape(m_line, pos, m_limit, "at:9999/99/99-99:99:99.999 ", &end);
            shaped |= take(slot, end, m, c, Time, ExtendedDate, true, pos + 3, end - 1);
            break;
        }
        case SlotStack: {
            Match m = matchShape(m_line, pos, m_limit, "stack:0x%%%%%%%% ", &end);
            shaped |= take(slot, end, m, c, Stack, 0, true, pos + 6, end - 1);
            m = matchShape(m_line, pos, m_limit, "stack:           ", &end);
            shaped |= take(slot, end, m, c, Stack, 0, true, pos + 6, pos + 6);
            break;
        }
        case SlotThread: {
            const Match m = matchShape(m_line, pos, m_limit, "tid:#/* ", &end);
            shaped |= take(slot, end, m, c, Thread, 0, true, pos + 4, end - 1);
            break;
        }
        case SlotProcess: {
            Match m = matchShape(m_line, pos, m_limit, "pid:# ", &end);
            if (m == Match::Ok && m_line[pos + 4] == '-')
                m = Match::Fail;
            shaped |= take(slot, end, m, c, Process, 0, true, pos + 4, end - 1);
            m = matchShape(m_line, pos, m_limit, "~ ", &end);
            if (looksAnchored(m_line.substr(pos, 6)))
                m = Match::Fail;
            shaped |= take(slot, end, m, c, Process, ExtendedName, false, pos, end - 1);
            break;
        }
        }
        if (!shaped)
            visit(slot + 1, pos, c); // the item is not there
    }

    // Twelve columns, the name right-aligned, then a blank. Names have no blanks.
    Match moduleField(size_t pos, size_t* end) const
    {
        size_t i = pos;
        const size_t stop = pos + kModuleColumns;
        while (i < stop && i < m_limit && m_line[i] == ' ')
            ++i;
        while (i < stop && i < m_limit && isWordChar(m_line[i]))
            ++i;
        if (i >= m_limit)
            return Match::Cut;
        if (i < stop || m_line[i - 1] == ' ')
            return Match::Fail;
        if (m_line[i] != ' ')
            return Match::Fail;
        *end = i + 1;
        return Match::Ok;
    }

    std::string_view m_line;
    size_t m_limit;
    bool m_cutMode;
    bool m_found = false;
    Candidate m_best;
};

int32_t timeValue(std::string_view t, int32_t* date)
{
    // "HH:MM:SS.mmm" or "YYYY/MM/DD-HH:MM:SS.mmm", shapes checked by the search.
    *date = 0;
    if (t.size() == 23) {
        *date = int32_t(decimal(t.substr(0, 4)) * 10000 + decimal(t.substr(5, 2)) * 100
            + decimal(t.substr(8, 2)));
        t.remove_prefix(11);
    }
    return int32_t(decimal(t.substr(0, 2)) * 3600000 + decimal(t.substr(3, 2)) * 60000
        + decimal(t.substr(6, 2)) * 1000 + decimal(t.substr(9, 3)));
}

void applyPrefix(const Candidate& c, TraceRecord& r)
{
    r.items |= c.items;
    r.extended |= c.extended;
    r.prefixCut = c.cut;
    r.hostSpan = c.spans[SlotHost];
    r.moduleSpan = c.spans[SlotModule];
    r.timeSpan = c.spans[SlotTime];
    r.stackSpan = c.spans[SlotStack];
    r.threadSpan = c.spans[SlotThread];
    r.processSpan = c.spans[SlotProcess];
    if (r.items & Time)
        r.timeMs = timeValue(r.time(), &r.date);
    if (r.items & Thread) {
        const std::string_view t = r.thread();
        const size_t slash = t.find('/');
        r.threadId = signedDecimal(t.substr(0, slash));
        uint64_t object = 0;
        for (char ch : t.substr(slash + 1))
            object = (object << 4) | uint64_t(hexValue(ch));
        r.threadObject = object;
    }
    if ((r.items & Process) && !(r.extended & ExtendedName))
        r.pid = uint32_t(decimal(r.process()));
}

// Finds the prefix of the first line; false when there is none.
bool findPrefix(std::string_view first, Candidate* c)
{
    // Without two blanks in the first 101 bytes there is no whole prefix.
    // A cut prefix may also read as a shorter whole one; the reading with more items
    // that have a shape of their own wins.
    const std::string_view head = first.substr(0, kPrefixArea + 1);
    bool found = false;
    if (head.find("  ") != std::string_view::npos) {
        PrefixSearch search(first, first.size(), false);
        found = search.run(c);
    }
    if (first.size() > kPrefixArea && first[kPrefixArea - 1] == ' ') {
        PrefixSearch search(first, kPrefixArea - 1, true);
        Candidate cut;
        if (search.run(&cut) && (!found || better(cut, *c))) {
            *c = cut;
            c->messageStart = kPrefixArea;
            found = true;
        }
    }
    return found;
}

// " (bit:NN lev:L[ D]) ", " (bitmask:0xM lev:L[ D]) " or " (anybit lev:L[ D]) " at the
// end of text; returns where it starts, or npos.
size_t parseBitLevel(std::string_view text, size_t from, TraceRecord& r)
{
    if (text.size() < from + 4 || text.substr(text.size() - 2) != ") ")
        return std::string_view::npos;
    const size_t lowest = text.size() > kBitLevelMax ? text.size() - kBitLevelMax : 0;
    const size_t open = text.rfind(" (", text.size() - 2);
    if (open == std::string_view::npos || open < lowest || open < from)
        return std::string_view::npos;
    std::string_view inner = text.substr(open + 2, text.size() - open - 4);
    bool markD = false;
    if (inner.size() > 2 && inner.substr(inner.size() - 2) == " D") {
        markD = true;
        inner.remove_suffix(2);
    }
    const size_t lev = inner.rfind(" lev:");
    if (lev == std::string_view::npos || inner.size() != lev + 6 || inner[lev + 5] < '1'
        || inner[lev + 5] > '8')
        return std::string_view::npos;
    const std::string_view head = inner.substr(0, lev);
    int32_t bit = -1;
    uint32_t mask = 0;
    bool any = false;
    if (head == "anybit") {
        any = true;
    } else if (head.substr(0, 4) == "bit:" && head.size() >= 6 && head.size() <= 7) {
        for (char ch : head.substr(4))
            if (!isDigit(ch))
                return std::string_view::npos;
        bit = int32_t(decimal(head.substr(4)));
        if (bit > 31)
            return std::string_view::npos;
        mask = bit < VnTrcCondition::kBitCount ? 1u << bit : 0;
    } else if (head.substr(0, 10) == "bitmask:0x" && head.size() > 10 && head.size() <= 18) {
        for (char ch : head.substr(10)) {
            if (!isHex(ch))
                return std::string_view::npos;
            mask = (mask << 4) | uint32_t(hexValue(ch));
        }
    } else {
        return std::string_view::npos;
    }
    r.items |= BitLevel;
    r.bit = bit;
    r.bitMask = mask;
    r.anyBit = any;
    r.markD = markD;
    r.level = inner[lev + 5] - '0';
    return open;
}

// Two memchr (find_first_of would look up each byte in its set of two).
bool hasBlankOrLineEnd(std::string_view text)
{
    return std::memchr(text.data(), ' ', text.size())
        || std::memchr(text.data(), '\n', text.size());
}

// "  FILE/LINE" ending at end; returns where it starts, or npos.
size_t parseFileLine(std::string_view text, size_t from, size_t end, TraceRecord& r)
{
    size_t i = end;
    while (i > from && isDigit(text[i - 1]))
        --i;
    if (i == end)
        return std::string_view::npos;
    if (i > from && text[i - 1] == '-')
        --i;
    if (i <= from || text[i - 1] != '/')
        return std::string_view::npos;
    const size_t slash = i - 1;
    const std::string_view before = text.substr(from, slash - from);
    const size_t gap = before.rfind("  ");
    if (gap == std::string_view::npos)
        return std::string_view::npos;
    const size_t fileFrom = from + gap + 2;
    const std::string_view file = text.substr(fileFrom, slash - fileFrom);
    // Source file names carry an extension; a message ending in "a/5" is not one.
    if (file.empty() || file.find('.') == std::string_view::npos || hasBlankOrLineEnd(file))
        return std::string_view::npos;
    r.items |= FileLine;
    r.fileSpan = span(fileFrom, slash);
    r.line = int32_t(signedDecimal(text.substr(i, end - i)));
    return from + gap;
}

bool parseMarker(std::string_view t, TraceRecord& r)
{
    if (t.size() < kIncompleteText.size() || (t[0] != '>' && t != kIncompleteText))
        return false;
    if (t == kLostText) {
        r.kind = Kind::Lost;
    } else if (t == kIncompleteText) {
        r.kind = Kind::Incomplete;
    } else if (t == kRestartText) {
        r.kind = Kind::Restart;
    } else if (t == kSkippedUnknownText) {
        r.kind = Kind::Skipped;
    } else if (t.substr(0, kDroppedHead.size()) == kDroppedHead && t.size() > kSkippedTail.size()
        && t.substr(t.size() - kSkippedTail.size()) == kSkippedTail) {
        const std::string_view count
            = t.substr(kDroppedHead.size(), t.size() - kSkippedTail.size() - kDroppedHead.size());
        if (count.empty() || count.size() > 19)
            return false;
        for (char c : count)
            if (!isDigit(c))
                return false;
        r.kind = Kind::Skipped;
        r.skippedFiles = decimal(count);
    } else if (t.substr(0, kDroppedHead.size()) == kDroppedHead && t.size() >= kDroppedTail.size()
        && t.substr(t.size() - kDroppedTail.size()) == kDroppedTail) {
        size_t i = kDroppedHead.size();
        while (i < t.size() && isDigit(t[i]))
            ++i;
        if (i == kDroppedHead.size() || t.substr(i, kDroppedMiddle.size()) != kDroppedMiddle)
            return false;
        const size_t nameFrom = i + kDroppedMiddle.size();
        const size_t nameTo = t.size() - kDroppedTail.size();
        if (nameTo <= nameFrom)
            return false;
        r.kind = Kind::Dropped;
        r.droppedCount = decimal(t.substr(kDroppedHead.size(), i - kDroppedHead.size()));
        r.sinkSpan = span(nameFrom, nameTo);
    } else {
        return false;
    }
    r.messageSpan = span(0, t.size());
    return true;
}

void reset(TraceRecord& r)
{
    // Field by field: the record's text keeps its storage.
    static const TraceRecord empty;
    r.kind = empty.kind;
    r.items = empty.items;
    r.extended = empty.extended;
    r.prefixCut = empty.prefixCut;
    r.pieces = empty.pieces;
    r.hostSpan = r.moduleSpan = r.timeSpan = r.stackSpan = r.threadSpan = r.processSpan
        = r.messageSpan = r.fileSpan = r.sinkSpan = Span();
    r.timeMs = empty.timeMs;
    r.date = empty.date;
    r.day = empty.day;
    r.threadId = empty.threadId;
    r.threadObject = empty.threadObject;
    r.pid = empty.pid;
    r.line = empty.line;
    r.bit = empty.bit;
    r.bitMask = empty.bitMask;
    r.anyBit = empty.anyBit;
    r.markD = empty.markD;
    r.level = empty.level;
    r.droppedCount = empty.droppedCount;
    r.skippedFiles = empty.skippedFiles;
    r.syslog = empty.syslog;
    r.hasUtcOffset = empty.hasUtcOffset;
    r.utcOffsetMinutes = empty.utcOffsetMinutes;
    r.appSpan = r.instanceSpan = Span();
    r.sequence = empty.sequence;
    r.decoded.clear();
}

} // namespace

namespace {

// Splits text as it is (a joined record may end in an empty piece).
void parseText(std::string_view text, TraceRecord& r)
{
    reset(r);
    r.raw.assign(text.data(), text.size());
    const std::string_view t(r.raw);
    if (parseMarker(t, r))
        return;

    const size_t firstEnd = t.find('\n');
    const std::string_view first = t.substr(0, firstEnd);
    size_t messageStart = 0;
    Candidate prefix;
    if (findPrefix(first, &prefix)) {
        applyPrefix(prefix, r);
        messageStart = prefix.messageStart;
    }

    // The suffix ends the last piece.
    const size_t lastStart = firstEnd == std::string_view::npos ? messageStart : t.rfind('\n') + 1;
    size_t messageEnd = t.size();
    const size_t bitLevel = parseBitLevel(t, lastStart, r);
    if (bitLevel != std::string_view::npos)
        messageEnd = bitLevel;
    const size_t fileLine = parseFileLine(t, lastStart, messageEnd, r);
    if (fileLine != std::string_view::npos)
        messageEnd = fileLine;
    r.messageSpan = span(messageStart, messageEnd);
}

} // namespace

void parseLine(std::string_view text, TraceRecord& r)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    parseText(text, r);
}

} // namespace VnTrcLinesReference
