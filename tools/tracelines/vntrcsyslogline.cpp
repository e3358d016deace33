/*
 * Turns one RFC 5424 message into a TraceRecord whose items are spans into the record's own text.
 * looksLikeSyslog() tests only the first bytes; parseSyslogLine() resets the record, stores the
 * text and lets a Reader walk it once from left to right. Reader writes most header items straight
 * into the record, but holds module, level, bits, file, line and marker values until finish(),
 * since they depend on one another. When a step fails, the half-filled record is reset and the
 * text stands as a plain line.
 */
#include "vntrcsyslogline.h"

#include "vntrcsyslogformat.h"

#include <algorithm>
#include <cstdint>

namespace VnTrcLines {

namespace {

using namespace Syslog;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isPrintable(char c)
{
    // Space is left out, so it ends a header field; bytes outside ASCII fail whether char is
    // signed or not.
    return c > 32 && c < 127;
}

Span span(size_t from, size_t to)
{
    return Span { uint32_t(from), uint32_t(to - from) };
}

// A number of at most maxDigits digits (an optional '-' before when negative is
// allowed); false for anything else.
bool number(std::string_view s, size_t maxDigits, bool negative, int64_t* value)
{
    bool minus = false;
    if (negative && !s.empty() && s.front() == '-') {
        minus = true;
        s.remove_prefix(1);
    }
    // A lone '-' is empty by now and fails here. The sign does not count towards maxDigits.
    if (s.empty() || s.size() > maxDigits)
        return false;
    int64_t v = 0;
    for (const char c : s) {
        if (!isDigit(c))
            return false;
        v = v * 10 + (c - '0');
    }
    *value = minus ? -v : v;
    return true;
}

bool hexNumber(std::string_view s, uint32_t* value)
{
    // "0x" and one to eight digits, as more would shift bits out of the 32. "0x1F" gives 1, then 1
    // << 4 | 15 = 31; c | 0x20 below makes letters lower case.
    if (s.size() < 3 || s.size() > 10 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
        return false;
    uint32_t v = 0;
    for (const char c : s.substr(2)) {
        int d = -1;
        if (isDigit(c))
            d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            d = (c | 0x20) - 'a' + 10;
        if (d < 0)
            return false;
        v = (v << 4) | uint32_t(d);
    }
    *value = v;
    return true;
}

// Reads through one message. Every read is bounded by the text.
class Reader {
public:
    // text must be what r.raw holds: spans are offsets, and m_r.text() looks them up in the
    // record.
    Reader(std::string_view text, TraceRecord& r)
        : m_t(text)
        , m_r(r)
    {
    }

    bool run()
    {
        // The first part that does not fit ends the chain, so each part starts where the one
        // before stopped. message() must be last, because its finish() needs all parameters and
        // the message span.
        return pri() && version() && space() && timestamp() && space() && host() && space()
            && appName() && space() && procId() && space() && msgId() && space() && structuredData()
            && message();
    }

private:
    bool at(char c) const { return m_pos < m_t.size() && m_t[m_pos] == c; }
    bool take(char c)
    {
        if (!at(c))
            return false;
        ++m_pos;
        return true;
    }
    bool space() { return take(' '); }

    // A header field: "-" (nil, an empty span) or up to max printable characters.
    bool field(size_t max, Span* out)
    {
        const size_t from = m_pos;
        // Reads up to max + 1 characters, so that a field that is too long shows: with max 48, a
        // 49th character makes the length 49 and the field fails.
        while (m_pos < m_t.size() && isPrintable(m_t[m_pos]) && m_pos - from <= max)
            ++m_pos;
        const size_t length = m_pos - from;
        if (length == 0 || length > max)
            return false;
        *out = length == 1 && m_t[from] == '-' ? Span() : span(from, m_pos);
        return true;
    }

    bool pri()
    {
        if (!take('<'))
            return false;
        const size_t from = m_pos;
        // Takes a fourth digit so that number(), limited to three, refuses "<0013>".
        while (m_pos < m_t.size() && isDigit(m_t[m_pos]) && m_pos - from < 4)
            ++m_pos;
        int64_t value = 0;
        return number(m_t.substr(from, m_pos - from), 3, false, &value) && value <= kPriMax
            && take('>');
    }

    // A version such as 12 passes here and fails at the space() that follows.
    bool version() { return take('1'); }

    // Digits at the position: exactly n of them, within [low, high].
    bool digits(size_t n, int low, int high, int* out)
    {
        int64_t value = 0;
        // The bound is checked first, as substr() would quietly give fewer than n characters at
        // the end of the text. On failure m_pos stays where it was.
        if (m_pos + n > m_t.size() || !number(m_t.substr(m_pos, n), n, false, &value) || value < low
            || value > high)
            return false;
        m_pos += n;
        *out = int(value);
        return true;
    }

    // FULL-DATE "T" FULL-TIME (RFC 5424 6.2.3), or "-".
    bool timestamp()
    {
        // A nil time stamp is valid; the record then gets no Time item, date or offset.
        if (at('-') && m_pos + 1 < m_t.size() && m_t[m_pos + 1] == ' ') {
            ++m_pos;
            return true;
        }
        const size_t from = m_pos;
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        if (!(digits(4, 0, 9999, &year) && take('-') && digits(2, 1, 12, &month) && take('-')
                && digits(2, 1, 31, &day) && take('T') && digits(2, 0, 23, &hour) && take(':')
                && digits(2, 0, 59, &minute) && take(':') && digits(2, 0, 60, &second)))
            return false;
        int ms = 0;
        if (take('.')) {
            const size_t fracFrom = m_pos;
            while (m_pos < m_t.size() && isDigit(m_t[m_pos]) && m_pos - fracFrom < 7)
                ++m_pos;
            const size_t n = m_pos - fracFrom;
            // A seventh digit is read above only to be refused here.
            if (n == 0 || n > 6)
                return false;
            // Cut to milliseconds, with zeros for missing digits: ".5" gives 500, ".123456" gives
            // 123.
            for (size_t i = 0; i < 3; ++i)
                ms = ms * 10 + (i < n ? m_t[fracFrom + i] - '0' : 0);
        }
        const size_t timeTo = m_pos;
        int offset = 0;
        if (!take('Z')) {
            const bool west = at('-');
            if (!take('+') && !take('-'))
                return false;
            int offsetHours = 0, offsetMinutes = 0;
            if (!(digits(2, 0, 23, &offsetHours) && take(':') && digits(2, 0, 59, &offsetMinutes)))
                return false;
            // Minutes take the sign of the hours: "-05:30" gives -(5 * 60 + 30) = -330.
            offset = (offsetHours * 60 + offsetMinutes) * (west ? -1 : 1);
        }
        // The record is touched only once the whole time stamp has passed. Date and time stay as
        // written, with the offset beside them; recordEpochMs() subtracts it later.
        m_r.items |= Time;
        m_r.extended |= ExtendedDate;
        m_r.timeSpan = span(from, timeTo);
        m_r.date = year * 10000 + month * 100 + day;
        // A leap second counts as second 59, which keeps the time within its day: 23:59:60.5 gives
        // 86399500, not 86400500.
        m_r.timeMs = ((hour * 60 + minute) * 60 + std::min(second, 59)) * 1000 + ms;
        m_r.hasUtcOffset = true;
        m_r.utcOffsetMinutes = int16_t(offset);
        return true;
    }

    bool host()
    {
        if (!field(kHostMax, &m_r.hostSpan))
            return false;
        if (m_r.hostSpan.length)
            m_r.items |= Host;
        return true;
    }

    bool appName() { return field(kAppNameMax, &m_r.appSpan); }

    bool procId()
    {
        Span s;
        if (!field(kProcIdMax, &s))
            return false;
        // Ten digits can exceed 32 bits, hence the range check before the cast. A PROCID that is
        // no usable number still passes, and finish() then names the process by APP-NAME.
        int64_t pid = 0;
        // Another program's PROCID need not be a number; only a process id is one.
        if (s.length && number(m_r.text(s), 10, false, &pid) && pid > 0 && pid <= 0xFFFFFFFFll) {
            m_r.items |= Process;
            m_r.processSpan = s;
            m_r.pid = uint32_t(pid);
        }
        return true;
    }

    // Held back, because a module parameter goes before it in finish().
    bool msgId() { return field(kMsgIdMax, &m_msgId); }

    // "-" or one or more "[SD-ID *(SP PARAM-NAME="PARAM-VALUE")]".
    bool structuredData()
    {
        if (take('-'))
            return true;
        if (!at('['))
            return false;
        // Elements follow each other without a blank: in "[a][b] [c]" the blank ends the list, and
        // "[c]" is message text.
        while (at('['))
            if (!element())
                return false;
        return true;
    }

    bool sdName(std::string_view* out)
    {
        const size_t from = m_pos;
        // Like field(), reads one character past the limit so that a name that is too long is
        // noticed.
        while (m_pos < m_t.size() && isPrintable(m_t[m_pos]) && m_t[m_pos] != '='
            && m_t[m_pos] != ']' && m_t[m_pos] != '"' && m_pos - from <= kSdNameMax)
            ++m_pos;
        const size_t length = m_pos - from;
        if (length == 0 || length > kSdNameMax)
            return false;
        *out = m_t.substr(from, length);
        return true;
    }

    bool element()
    {
        take('[');
        std::string_view id;
        if (!sdName(&id))
            return false;
        // Parameters of unknown elements must be well formed too, or the whole message fails;
        // their values are then dropped.
        while (space()) {
            std::string_view name;
            Span value;
            if (!sdName(&name) || !take('=') || !paramValue(&value))
                return false;
            if (id == kTraceElement)
                traceParam(name, value);
            else if (id == kMetaElement && name == "sequenceId")
                sequenceParam(value);
        }
        return take(']');
    }

    // A quoted PARAM-VALUE; '\' escapes '"', '\' and ']' (RFC 5424 6.3.3), before any
    // other character it stands for itself. A value with escapes goes to decoded.
    bool paramValue(Span* out)
    {
        if (!take('"'))
            return false;
        const size_t from = m_pos;
        bool escaped = false;
        while (m_pos < m_t.size() && m_t[m_pos] != '"') {
            // Steps over the escaped character, so that an escaped quote does not end the value. A
            // doubled backslash is passed as a pair, and a quote after it does end the value.
            if (m_t[m_pos] == '\\' && m_pos + 1 < m_t.size()) {
                escaped = true;
                ++m_pos;
            }
            ++m_pos;
        }
        if (!at('"'))
            return false;
        const size_t to = m_pos++;
        if (!escaped) {
            *out = span(from, to);
            return true;
        }
        // Values with escapes share decoded, so this one starts at its present end. The text a\"b
        // adds the three characters a"b, and kDecodedSpan in the offset marks it as counting
        // within decoded instead of raw.
        const size_t start = m_r.decoded.size();
        for (size_t i = from; i < to; ++i) {
            const char c = m_t[i];
            if (c == '\\' && i + 1 < to
                && (m_t[i + 1] == '"' || m_t[i + 1] == '\\' || m_t[i + 1] == ']'))
                ++i;
            m_r.decoded.push_back(m_t[i]);
        }
        *out = Span { uint32_t(start) | TraceRecord::kDecodedSpan,
            uint32_t(m_r.decoded.size() - start) };
        return true;
    }

    // A value that does not suit its parameter is ignored, as is an unknown name; the message
    // stays valid. d, tid and instance go straight into the record, the others wait for finish().
    void traceParam(std::string_view name, Span value)
    {
        const std::string_view v = m_r.text(value);
        int64_t n = 0;
        if (name == "module") {
            m_module = value;
            m_haveModule = true;
        } else if (name == "level") {
            if (number(v, 1, false, &n) && n >= 1 && n <= 8)
                m_level = int(n);
        } else if (name == "bits") {
            // "any" counts as bits given but leaves m_bits alone; finish() then sets anyBit with a
            // mask of 0.
            m_anyBit = v == "any";
            m_haveBits = m_anyBit || hexNumber(v, &m_bits);
        } else if (name == "d") {
            m_r.markD = v == "1";
        } else if (name == "tid") {
            if (number(v, 19, true, &n)) {
                m_r.items |= Thread;
                m_r.threadSpan = value;
                m_r.threadId = n;
            }
        } else if (name == "file") {
            m_file = value;
        } else if (name == "line") {
            if (number(v, 10, true, &n) && n >= INT32_MIN && n <= INT32_MAX) {
                m_line = int32_t(n);
                m_haveLine = true;
            }
        } else if (name == "marker") {
            m_marker = v == "1";
        } else if (name == "dropped") {
            if (number(v, 19, false, &n))
                m_dropped = uint64_t(n);
        } else if (name == "instance") {
            m_r.instanceSpan = value;
        }
    }

    void sequenceParam(Span value)
    {
        int64_t n = 0;
        if (number(m_r.text(value), 10, false, &n) && n > 0 && n <= 0x7FFFFFFF)
            m_r.sequence = uint32_t(n);
    }

    // [SP MSG]: the rest of the line, a BOM before it dropped.
    bool message()
    {
        // The message may end right after the structured data, which leaves an empty message span;
        // anything more must start with a blank.
        if (m_pos < m_t.size() && !space())
            return false;
        if (m_t.substr(m_pos, kBom.size()) == kBom)
            m_pos += kBom.size();
        m_r.messageSpan = span(m_pos, m_t.size());
        finish();
        return true;
    }

    // The items that need the whole structured data.
    void finish()
    {
        // A module parameter goes before MSGID. For a marker MSGID is left aside, so a marker has
        // a module only when the parameter gives one.
        if (m_haveModule && m_module.length) {
            m_r.moduleSpan = m_module;
            m_r.items |= Module;
        } else if (!m_marker && m_msgId.length) {
            m_r.moduleSpan = m_msgId;
            m_r.items |= Module;
        }
        // The whole item hangs on a valid level: without one, bits are dropped and a d parameter
        // already stored is taken back.
        if (m_level > 0) {
            m_r.items |= BitLevel;
            m_r.level = m_level;
            m_r.anyBit = m_anyBit;
            m_r.bitMask = m_haveBits && !m_anyBit ? m_bits : 0;
            // One bit: the "bit:NN" form of the trace line.
            m_r.bit = -1;
            // A single bit shares nothing with the mask minus 1: 0x10 & 0x0F is 0, so bit becomes
            // 4. 0x30 & 0x2F is 0x20, so bit stays -1.
            if (m_r.bitMask && (m_r.bitMask & (m_r.bitMask - 1)) == 0)
                for (int b = 0; b < 32; ++b)
                    if (m_r.bitMask == (1u << b))
                        m_r.bit = b;
        } else {
            m_r.markD = false;
        }
        // File and line count only as a pair; one without the other is dropped.
        if (m_file.length && m_haveLine) {
            m_r.items |= FileLine;
            m_r.fileSpan = m_file;
            m_r.line = m_line;
        }
        if (!m_r.appSpan.length || (m_r.items & Process))
            return markerKind();
        // No process id: the name stands for the process, as in a trace line.
        m_r.items |= Process;
        m_r.extended |= ExtendedName;
        m_r.processSpan = m_r.appSpan;
        markerKind();
    }

    // The server's markers: their message is the marker text of the trace file.
    void markerKind()
    {
        if (!m_marker)
            return;
        // Kept between calls to reuse its storage; parseLine() refills it for each marker, so what
        // is needed is copied out below.
        thread_local TraceRecord marker;
        const std::string_view text = m_r.text(m_r.messageSpan);
        parseLine(text, marker);
        // Kind::Line means that parseLine() did not recognise the text as a marker.
        if (marker.kind == Kind::Line) {
            // A marker of a newer server: its count, if any, still says lines are gone.
            if (m_dropped == 0)
                return;
            m_r.kind = Kind::Dropped;
        } else {
            m_r.kind = marker.kind;
            m_r.skippedFiles = marker.skippedFiles;
            // The parsed span counts from the start of the message. Adding the message's offset
            // makes it count in raw: 10 in a message that starts at 120 becomes 130.
            m_r.sinkSpan
                = Span { marker.sinkSpan.offset + m_r.messageSpan.offset, marker.sinkSpan.length };
        }
        // The dropped parameter goes before the count in the text; 0 stands for not given.
        m_r.droppedCount = m_dropped ? m_dropped : marker.droppedCount;
    }

    std::string_view m_t;
    TraceRecord& m_r;
    size_t m_pos = 0;
    Span m_msgId, m_module, m_file;
    bool m_haveModule = false, m_haveBits = false, m_anyBit = false, m_haveLine = false,
         m_marker = false;
    // 0 until a level from 1 to 8 has been read.
    int m_level = 0;
    uint32_t m_bits = 0;
    int32_t m_line = 0;
    uint64_t m_dropped = 0;
};

} // namespace

bool looksLikeSyslog(std::string_view text)
{
    if (text.size() < 4 || text[0] != '<')
        return false;
    size_t i = 1;
    int pri = 0;
    while (i < text.size() && i <= 3 && isDigit(text[i]))
        pri = pri * 10 + (text[i++] - '0');
    // "<13>1 " stops at i = 3 with pri 13, where ">1 " must follow. With four digits the loop
    // stops at the fourth, which is no '>'.
    return i > 1 && pri <= kPriMax && text.substr(i, 3) == ">1 ";
}

bool parseSyslogLine(std::string_view text, TraceRecord& r)
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    // A plain record of the text first: reset, with the text as raw and message.
    parseLine(std::string_view(), r);
    r.raw.assign(text.data(), text.size());
    // Offsets into raw must stay below the kDecodedSpan flag, or they would be taken for offsets
    // into decoded. A longer text becomes a plain line.
    if (text.size() < TraceRecord::kDecodedSpan) {
        Reader reader(text, r);
        if (reader.run()) {
            r.syslog = true;
            return true;
        }
    }
    // Reader may have set items before it failed. The reset takes them out, so raw has to be
    // filled again.
    parseLine(std::string_view(), r);
    r.raw.assign(text.data(), text.size());
    r.messageSpan = span(0, text.size());
    return false;
}

} // namespace VnTrcLines
