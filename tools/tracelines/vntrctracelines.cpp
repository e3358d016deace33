#include "vntrctracelines.h"

#include "vntrcdayplacer.h"

#include "area/vntrcmarkers_p.h"
#include "vntrc/vntrccondition.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace VnTrcLines {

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

// The value of each byte as a hexadecimal digit, -1 for the others.
struct HexDigits {
    int8_t value[256];
};
constexpr HexDigits makeHexDigits()
{
    HexDigits h {};
    for (int b = 0; b < 256; ++b)
        h.value[b] = b >= '0' && b <= '9' ? int8_t(b - '0')
            : b >= 'a' && b <= 'f'        ? int8_t(b - 'a' + 10)
            : b >= 'A' && b <= 'F'        ? int8_t(b - 'A' + 10)
                                          : int8_t(-1);
    return h;
}
constexpr HexDigits kHexDigits = makeHexDigits();

int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

uint64_t decimal(std::string_view s)
{
    uint64_t v = 0;
    if (s.size() <= 19) {
        // Nineteen digits do not overflow: no test of the bound per digit.
        for (char c : s) {
            if (!isDigit(c))
                break;
            v = v * 10 + uint64_t(c - '0');
        }
        return v;
    }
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
    // The numbers of the thread and pid items when the walk read them on its way.
    bool threadRead = false, pidRead = false;
    int64_t threadId = 0;
    uint64_t threadObject = 0;
    uint32_t pid = 0;
};

bool better(const Candidate& a, const Candidate& b)
{
    return a.anchored > b.anchored || (a.anchored == b.anchored && a.free < b.free);
}

// The head of an item with a shape of its own is no host or process name.
bool looksAnchored(std::string_view word)
{
    const auto starts = [word](std::string_view head) {
        return word.size() >= head.size()
            && std::memcmp(word.data(), head.data(), head.size()) == 0;
    };
    if (word.empty())
        return false;
    switch (word[0]) {
    case 'a':
        return starts("at:");
    case 's':
        return starts("stack:");
    case 't':
        return starts("tid:");
    case 'p':
        return starts("pid:");
    default:
        return false;
    }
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

// The number of n digits at p (the shape of the item was checked: all are digits).
int32_t digitsAt(std::string_view t, size_t at, size_t n)
{
    int32_t v = 0;
    for (size_t i = at; i < at + n; ++i)
        v = v * 10 + (t[i] - '0');
    return v;
}

int32_t timeValue(std::string_view t, int32_t* date)
{
    // "HH:MM:SS.mmm" or "YYYY/MM/DD-HH:MM:SS.mmm", shapes checked by the walk or search.
    *date = 0;
    if (t.size() == 23) {
        *date = digitsAt(t, 0, 4) * 10000 + digitsAt(t, 5, 2) * 100 + digitsAt(t, 8, 2);
        t.remove_prefix(11);
    }
    return digitsAt(t, 0, 2) * 3600000 + digitsAt(t, 3, 2) * 60000 + digitsAt(t, 6, 2) * 1000
        + digitsAt(t, 9, 3);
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
    if ((r.items & Thread) && c.threadRead) {
        r.threadId = c.threadId;
        r.threadObject = c.threadObject;
    } else if (r.items & Thread) {
        const std::string_view t = r.thread();
        const size_t slash = t.find('/');
        r.threadId = signedDecimal(t.substr(0, slash));
        uint64_t object = 0;
        for (char ch : t.substr(slash + 1))
            object = (object << 4) | uint64_t(hexValue(ch));
        r.threadObject = object;
    }
    if ((r.items & Process) && !(r.extended & ExtendedName))
        r.pid = c.pidRead ? c.pid : uint32_t(decimal(r.process()));
}

// The prefix read in one walk, item after item, each item's shape picked by its first
// byte. Most lines have only one reading: the walk gives it when it is sure that the
// search below would find it too, and Unsure when the line could read otherwise (a
// first word that could be the host or a module name of twelve columns, an item that
// runs into the end of the line, a prefix near the cut of its 100 bytes, a walk that
// ends without a prefix); then the search decides.
enum class Walk { Found, Unsure };

class PrefixWalk {
public:
    explicit PrefixWalk(std::string_view line)
        : m_line(line)
    {
    }

    Walk run(Candidate* c)
    {
        size_t pos = 0;
        if (m_line.empty())
            return Walk::Unsure;
        if (m_line[0] != ' ' && !looksAnchored(m_line.substr(0, 6))) {
            // A first word that is neither an item of a shape of its own nor a module
            // name is the host.
            const size_t end = wordEnd(0);
            if (end >= m_line.size() || m_line[end] != ' ' || end == kModuleColumns)
                return Walk::Unsure;
            take(*c, SlotHost, Host, 0, false, 0, end);
            pos = end + 1;
        }
        m_moduleAt = pos;
        if (!moduleSlot(*c, pos) || !timeSlot(*c, pos) || !stackSlot(*c, pos)
            || !threadSlot(*c, pos) || !processSlot(*c, pos))
            return Walk::Unsure;
        if (c->anchored == 0 || pos >= m_line.size() || m_line[pos] != ' ')
            return Walk::Unsure;
        c->messageStart = pos + 1;
        return Walk::Found;
    }

    // The last byte a shape looked at, plus one.
    size_t reach(const Candidate& c) const
    {
        return std::max(c.messageStart, m_moduleAt + kModuleColumns + 1);
    }

private:
    size_t wordEnd(size_t pos) const
    {
        while (pos < m_line.size() && isWordChar(m_line[pos]))
            ++pos;
        return pos;
    }

    static void take(Candidate& c, int slot, unsigned item, unsigned ext, bool anchored,
        size_t valueFrom, size_t valueTo)
    {
        c.items |= item;
        c.extended |= ext;
        c.spans[slot] = span(valueFrom, valueTo);
        if (anchored)
            ++c.anchored;
        else
            ++c.free;
    }

    // Each slot: false when unsure, else pos moves past the item if it is there.
    bool moduleSlot(Candidate& c, size_t& pos) const
    {
        if (pos >= m_line.size())
            return false;
        size_t i = pos;
        const size_t stop = pos + kModuleColumns;
        while (i < stop && i < m_line.size() && m_line[i] == ' ')
            ++i;
        const size_t from = i;
        while (i < stop && i < m_line.size() && isWordChar(m_line[i]))
            ++i;
        if (i >= m_line.size())
            return false;
        if (i < stop || m_line[i - 1] == ' ' || m_line[i] != ' '
            || looksAnchored(m_line.substr(from, 6)))
            return true; // no module name here
        take(c, SlotModule, Module, 0, true, from, i);
        pos = i + 1;
        return true;
    }

    // Matches shape at pos when the line's byte there is head: false when the item runs
    // into the end of the line, *found when it is there.
    bool shape(size_t pos, char head, const char* shape, size_t* end, bool* found) const
    {
        *found = false;
        if (m_line[pos] != head)
            return true;
        const Match m = fixedShape(pos, shape, end);
        *found = m == Match::Ok;
        return m != Match::Cut;
    }

    // What matchShape gives for a shape of fixed width (only '9', '%' and bytes that
    // stand for themselves): without a test of the line's end per byte where the whole
    // shape fits.
    Match fixedShape(size_t pos, std::string_view shape, size_t* end) const
    {
        if (pos + shape.size() > m_line.size())
            return matchShape(m_line, pos, m_line.size(), shape.data(), end);
        const char* p = m_line.data() + pos;
        for (size_t i = 0; i < shape.size(); ++i) {
            const char want = shape[i];
            const char c = p[i];
            if (want == '9' ? !isDigit(c) : want == '%' ? !isHex(c) : c != want)
                return Match::Fail;
        }
        *end = pos + shape.size();
        return Match::Ok;
    }

    // One form of an item of fixed shape: its value starts valueAt bytes into the item
    // and ends before its blank (or is empty: a stack item of blanks).
    struct FixedForm {
        const char* shape;
        unsigned ext;
        size_t valueAt;
        bool emptyValue;
    };

    // The item of the first of its forms that the line shows at pos, if any.
    template <size_t N>
    bool fixedSlot(Candidate& c, size_t& pos, int slot, unsigned item, char head,
        const FixedForm (&forms)[N]) const
    {
        if (pos >= m_line.size())
            return false;
        for (const FixedForm& form : forms) {
            size_t end = 0;
            bool found = false;
            if (!shape(pos, head, form.shape, &end, &found))
                return false;
            if (found) {
                const size_t from = pos + form.valueAt;
                take(c, slot, item, form.ext, true, from, form.emptyValue ? from : end - 1);
                pos = end;
                return true;
            }
        }
        return true;
    }

    bool timeSlot(Candidate& c, size_t& pos) const
    {
        static constexpr FixedForm kForms[] = { { "at:99:99:99.999 ", 0, 3, false },
            { "at:9999/99/99-99:99:99.999 ", ExtendedDate, 3, false } };
        return fixedSlot(c, pos, SlotTime, Time, 'a', kForms);
    }

    bool stackSlot(Candidate& c, size_t& pos) const
    {
        static constexpr FixedForm kForms[]
            = { { "stack:0x%%%%%%%% ", 0, 6, false }, { "stack:           ", 0, 6, true } };
        return fixedSlot(c, pos, SlotStack, Stack, 's', kForms);
    }

    bool threadSlot(Candidate& c, size_t& pos) const
    {
        if (pos >= m_line.size())
            return false;
        size_t end = 0;
        bool found = false;
        if (m_line[pos] == 't') {
            const Match m = threadShape(pos, &end, c);
            if (m == Match::Cut)
                return false;
            found = m == Match::Ok;
        }
        if (found) {
            take(c, SlotThread, Thread, 0, true, pos + 4, end - 1);
            pos = end;
        }
        return true;
    }

    bool processSlot(Candidate& c, size_t& pos) const
    {
        if (pos >= m_line.size())
            return false;
        size_t end = 0;
        bool found = false;
        uint64_t pid = 0;
        if (m_line[pos] == 'p') {
            const Match m = pidShape(pos, &end, &pid);
            if (m == Match::Cut)
                return false;
            found = m == Match::Ok;
        }
        if (found && m_line[pos + 4] != '-') {
            take(c, SlotProcess, Process, 0, true, pos + 4, end - 1);
            c.pid = uint32_t(pid);
            c.pidRead = true;
            pos = end;
            return true;
        }
        if (m_line[pos] == ' ')
            return true; // the prefix ends here
        // Anything else is the process name, and the prefix ends after it.
        if (looksAnchored(m_line.substr(pos, 6)))
            return false;
        end = wordEnd(pos);
        if (end >= m_line.size() || m_line[end] != ' ')
            return false;
        take(c, SlotProcess, Process, ExtendedName, false, pos, end);
        pos = end + 1;
        return true;
    }

    // What matchShape gives for "tid:#/* " and "pid:# ", without reading the shape.
    Match threadShape(size_t pos, size_t* end, Candidate& c) const
    {
        if (pos + 4 > m_line.size())
            return matchShape(m_line, pos, m_line.size(), "tid:#/* ", end);
        if (std::memcmp(m_line.data() + pos, "tid:", 4) != 0)
            return Match::Fail;
        size_t i = pos + 4;
        uint64_t id = 0, object = 0;
        bool negative = false, unused = false;
        Match m = run(i, true, &i, &id, &negative);
        if (m != Match::Ok)
            return m;
        if (m_line[i] != '/')
            return Match::Fail;
        m = run(i + 1, false, &i, &object, &unused);
        if (m != Match::Ok)
            return m;
        if (m_line[i] != ' ')
            return Match::Fail;
        *end = i + 1;
        const int64_t magnitude = int64_t(id & 0x7FFFFFFFFFFFFFFFull);
        c.threadId = negative ? -magnitude : magnitude;
        c.threadObject = object;
        c.threadRead = true;
        return Match::Ok;
    }

    Match pidShape(size_t pos, size_t* end, uint64_t* pid) const
    {
        if (pos + 4 > m_line.size())
            return matchShape(m_line, pos, m_line.size(), "pid:# ", end);
        if (std::memcmp(m_line.data() + pos, "pid:", 4) != 0)
            return Match::Fail;
        size_t i = pos + 4;
        bool negative = false;
        const Match m = run(i, true, &i, pid, &negative);
        if (m != Match::Ok)
            return m;
        if (m_line[i] != ' ')
            return Match::Fail;
        *end = i + 1;
        return Match::Ok;
    }

    // A run of digits (with an optional '-' before them) or of hexadecimal digits at
    // pos, as matchShape's '#' and '*' read it; *end is the byte after it. *value is
    // its number as decimal() (as the hexadecimal loop of applyPrefix) reads it.
    Match run(size_t pos, bool decimal, size_t* end, uint64_t* value, bool* negative) const
    {
        const size_t n = m_line.size();
        if (pos >= n)
            return Match::Cut;
        *negative = decimal && m_line[pos] == '-';
        if (*negative)
            ++pos;
        const size_t start = pos;
        uint64_t v = 0;
        if (decimal) {
            bool open = true; // decimal() stops before it would overflow
            for (; pos < n; ++pos) {
                const unsigned digit = unsigned(static_cast<unsigned char>(m_line[pos])) - '0';
                if (digit > 9)
                    break;
                // Nineteen digits cannot reach the bound.
                open = open && (pos - start < 19 || v <= (UINT64_MAX - 9) / 10);
                if (open)
                    v = v * 10 + digit;
            }
        } else {
            for (; pos < n; ++pos) {
                const int8_t digit = kHexDigits.value[static_cast<unsigned char>(m_line[pos])];
                if (digit < 0)
                    break;
                v = (v << 4) | uint64_t(digit);
            }
        }
        if (pos >= n)
            return Match::Cut;
        if (pos == start)
            return Match::Fail;
        *end = pos;
        *value = v;
        return Match::Ok;
    }

    std::string_view m_line;
    size_t m_moduleAt = 0;
};

// Whether text holds two blanks in a row (find("  ") looks up each blank with a call).
bool hasTwoBlanks(std::string_view text)
{
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' ');
    bool carry = false; // the chunk before ended in a blank
    for (; i + 16 <= n; i += 16) {
        const unsigned blanks = unsigned(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), blank)));
        if ((blanks & (blanks >> 1)) || (carry && (blanks & 1)))
            return true;
        carry = blanks & 0x8000;
    }
    if (carry && i < n && p[i] == ' ')
        return true;
#endif
    for (; i + 1 < n; ++i)
        if (p[i] == ' ' && p[i + 1] == ' ')
            return true;
    return false;
}

// Finds the prefix of the first line; false when there is none. twoBlanks: the first
// 101 bytes hold two blanks in a row.
bool searchPrefix(std::string_view first, bool twoBlanks, Candidate* c)
{
    // Without two blanks in the first 101 bytes there is no whole prefix.
    // A cut prefix may also read as a shorter whole one; the reading with more items
    // that have a shape of their own wins.
    bool found = false;
    if (twoBlanks) {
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

bool findPrefix(std::string_view first, Candidate* c)
{
    // The walk stands for the search of a whole prefix; the search of a cut one finds
    // nothing when every byte the walk looked at lies before the cut.
    const bool twoBlanks = hasTwoBlanks(first.substr(0, kPrefixArea + 1));
    if (twoBlanks) {
        PrefixWalk walk(first);
        Candidate walked;
        const bool cutSearch = first.size() > kPrefixArea && first[kPrefixArea - 1] == ' ';
        if (walk.run(&walked) == Walk::Found
            && (!cutSearch || walk.reach(walked) < kPrefixArea - 1)) {
            *c = walked;
            return true;
        }
    }
    return searchPrefix(first, twoBlanks, c);
}

// " (bit:NN lev:L[ D]) ", " (bitmask:0xM lev:L[ D]) " or " (anybit lev:L[ D]) " at the
// end of text; returns where it starts, or npos.
size_t parseBitLevel(std::string_view text, size_t from, TraceRecord& r)
{
    if (text.size() < from + 4 || text.substr(text.size() - 2) != ") ")
        return std::string_view::npos;
    const size_t lowest = text.size() > kBitLevelMax ? text.size() - kBitLevelMax : 0;
    // The last " (" (rfind, without its compare per byte).
    size_t open = std::string_view::npos;
    for (size_t i = text.size() - 2; i > 1;) {
        const void* paren = ::memrchr(text.data() + 1, '(', i - 1);
        if (!paren)
            break;
        i = size_t(static_cast<const char*>(paren) - text.data());
        if (text[i - 1] == ' ') {
            open = i - 1;
            break;
        }
    }
    if (open == std::string_view::npos || open < lowest || open < from)
        return std::string_view::npos;
    std::string_view inner = text.substr(open + 2, text.size() - open - 4);
    bool markD = false;
    if (inner.size() > 2 && inner.substr(inner.size() - 2) == " D") {
        markD = true;
        inner.remove_suffix(2);
    }
    // " lev:L" ends it: the last " lev:" six bytes before the end.
    if (inner.size() < 6 || inner.substr(inner.size() - 6, 5) != " lev:")
        return std::string_view::npos;
    const size_t lev = inner.size() - 6;
    if (inner[lev + 5] < '1' || inner[lev + 5] > '8')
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
    // The file runs back from the slash to the two blanks before it: the last blank
    // before the slash must be the second of them (a file name has no blank), and the
    // name has no line end. Source file names carry an extension; a message ending in
    // "a/5" is not one.
    const void* lastBlank = ::memrchr(text.data() + from, ' ', slash - from);
    if (!lastBlank)
        return std::string_view::npos;
    const size_t gapEnd = size_t(static_cast<const char*>(lastBlank) - text.data()) + 1;
    const std::string_view file = text.substr(gapEnd, slash - gapEnd);
    if (gapEnd - from < 2 || text[gapEnd - 2] != ' ' || file.empty()
        || !std::memchr(file.data(), '.', file.size())
        || std::memchr(file.data(), '\n', file.size()))
        return std::string_view::npos;
    const size_t gap = gapEnd - 2 - from;
    const size_t fileFrom = gapEnd;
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

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Line:
        return "line";
    case Kind::Lost:
        return "lost";
    case Kind::Incomplete:
        return "incomplete";
    case Kind::Restart:
        return "restart";
    case Kind::Dropped:
        return "dropped";
    case Kind::Skipped:
        return "skipped";
    }
    return "line";
}

std::string skippedMarkerText(uint64_t files)
{
    if (files == 0)
        return std::string(kSkippedUnknownText);
    return std::string(kDroppedHead) + std::to_string(files) + std::string(kSkippedTail);
}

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

TraceRecord parseLine(std::string_view text)
{
    TraceRecord r;
    parseLine(text, r);
    return r;
}

bool LineJoiner::mayContinue(const TraceRecord& r)
{
    return r.kind == Kind::Line && ((r.items & kPrefixItems) || r.prefixCut)
        && !(r.items & kSuffixItems);
}

void LineJoiner::push(std::string_view line, const Sink& sink)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    parseLine(line, m_next);
    if (m_placer)
        m_next.day = m_placer->place(m_next);
    if (m_holding) {
        const bool continuation = m_next.kind == Kind::Line && !(m_next.items & kPrefixItems)
            && !m_next.prefixCut && m_held.raw.size() + 1 + line.size() <= kMaxRecordBytes;
        if (continuation) {
            const uint32_t pieces = m_held.pieces + 1;
            m_joined.assign(m_held.raw);
            m_joined.push_back('\n');
            m_joined.append(line.data(), line.size());
            const int32_t day = m_held.day;
            parseText(m_joined, m_held);
            m_held.pieces = pieces;
            m_held.day = day;
            if (!mayContinue(m_held)) {
                m_holding = false;
                sink(m_held);
            }
            return;
        }
        m_holding = false;
        sink(m_held);
    }
    if (mayContinue(m_next)) {
        std::swap(m_held, m_next);
        m_holding = true;
    } else {
        sink(m_next);
    }
}

void LineJoiner::flush(const Sink& sink)
{
    if (!m_holding)
        return;
    m_holding = false;
    sink(m_held);
}

} // namespace VnTrcLines
