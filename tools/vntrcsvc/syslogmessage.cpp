#include "syslogmessage.h"

#include "statusrecord.h"
#include "vntrcsyslogformat.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace VnSvc {

namespace {

constexpr int kFacilityUser = 1;
using VnTrcLines::Syslog::kAppNameMax;
using VnTrcLines::Syslog::kHostMax;
using VnTrcLines::Syslog::kMsgIdMax;
// sequenceId of the "meta" element runs from 1 to 2^31 - 1 and then starts over.
constexpr uint32_t kSequenceMax = 2147483647u;

// What a byte of MSG or of a PARAM-VALUE needs: nothing, "#ooo", a '\' before it, or a
// look whether it starts valid UTF-8.
constexpr uint8_t kPlain = 0, kControl = 1, kQuoted = 2, kHigh = 3;
struct ByteClasses {
    uint8_t text[256];
    uint8_t param[256];
};
constexpr ByteClasses makeByteClasses()
{
    ByteClasses c {};
    for (int b = 0; b < 256; ++b) {
        const uint8_t kind = b < 32 || b == 127 ? kControl : b >= 128 ? kHigh : kPlain;
        c.text[b] = b == '\t' ? kPlain : kind;
        c.param[b] = b == '"' || b == '\\' || b == ']' ? kQuoted : kind;
    }
    return c;
}
constexpr ByteClasses kByteClasses = makeByteClasses();

// Writes at a pointer into room the caller made for the worst case (see messageBound):
// no check of the room per byte.
char* putText(char* o, std::string_view text)
{
    std::memcpy(o, text.data(), text.size());
    return o + text.size();
}

// "00" to "99": two digits per division.
constexpr char kDigitPairs[]
    = "00010203040506070809101112131415161718192021222324252627282930313233343536"
      "37383940414243444546474849505152535455565758596061626364656667686970717273"
      "74757677787980818283848586878889909192939495969798"
      "99";

// Digits of value: the text is written from its end, in place.
int decimalDigits(unsigned long long value)
{
    int n = 1;
    for (unsigned long long limit = 10; n < 20 && value >= limit; limit *= 10)
        ++n;
    return n;
}

char* putDecimal(char* o, unsigned long long value)
{
    char* const end = o + decimalDigits(value);
    char* p = end;
    while (value >= 100) {
        const unsigned pair = unsigned(value % 100);
        value /= 100;
        p -= 2;
        p[0] = kDigitPairs[2 * pair];
        p[1] = kDigitPairs[2 * pair + 1];
    }
    if (value >= 10) {
        p[-2] = kDigitPairs[2 * value];
        p[-1] = kDigitPairs[2 * value + 1];
    } else {
        p[-1] = char('0' + value);
    }
    return end;
}

char* putSigned(char* o, long long value)
{
    if (value < 0) {
        *o++ = '-';
        return putDecimal(o, 0ULL - static_cast<unsigned long long>(value));
    }
    return putDecimal(o, static_cast<unsigned long long>(value));
}

char* putHex(char* o, unsigned value)
{
    char text[8];
    char* const end = text + sizeof text;
    char* p = end;
    do {
        *--p = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    return putText(o, std::string_view(p, size_t(end - p)));
}

// The printable ASCII of a header field (RFC 5424 PRINTUSASCII), "-" when empty; at
// most max bytes.
char* putHeaderField(char* o, std::string_view value, size_t max)
{
    if (value.empty()) {
        *o++ = '-';
        return o;
    }
    value = value.substr(0, max);
    for (const char c : value) {
        const unsigned char u = static_cast<unsigned char>(c);
        *o++ = u <= 32 || u >= 127 ? '_' : c;
    }
    return o;
}

// A control character as "#ooo" (octal), the way syslog daemons show them.
char* putEscapedControl(char* o, unsigned char c)
{
    o[0] = '#';
    o[1] = char('0' + (c >> 6));
    o[2] = char('0' + ((c >> 3) & 7));
    o[3] = char('0' + (c & 7));
    return o + 4;
}

// Length of the valid UTF-8 sequence at the start of text (no overlong form, no
// surrogate, at most U+10FFFF), 0 when there is none.
size_t utf8Length(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(0);
    size_t n = 0;
    unsigned lowest = 0, cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, cp = b0 & 0x1F, lowest = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, cp = b0 & 0x0F, lowest = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, cp = b0 & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// The first byte at or after p that is not plain (see ByteClasses), or end: sixteen
// bytes tested at once where the machine can, the rest one by one.
#if defined(__SSE2__)
// Bits of the bytes among these sixteen that may not be plain: control characters,
// DEL and every byte >= 0x80 (below the blank when signed), in a parameter '"', '\\'
// and ']' too.
unsigned specialBytes(__m128i x, bool param)
{
    __m128i special = _mm_or_si128(
        _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
    if (param)
        special = _mm_or_si128(special,
            _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')),
                    _mm_cmpeq_epi8(x, _mm_set1_epi8(']')))));
    return unsigned(_mm_movemask_epi8(special));
}

// The first of the bytes in mask (from p) that is not plain, or null.
const char* firstNotPlain(const char* p, unsigned mask, const uint8_t* classes)
{
    for (; mask != 0; mask &= mask - 1) { // a tab in MSG is plain
        const char* at = p + __builtin_ctz(mask);
        if (classes[static_cast<unsigned char>(*at)] != kPlain)
            return at;
    }
    return nullptr;
}
#endif

// The first byte at or after p that is not plain (see ByteClasses), or end: sixteen
// bytes tested at once where the machine can.
const char* plainUntil(const char* p, const char* end, const uint8_t* classes)
{
#if defined(__SSE2__)
    const bool param = classes == kByteClasses.param;
    for (; end - p >= 16; p += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (const char* at = firstNotPlain(p, specialBytes(x, param), classes))
            return at;
    }
    if (p == end)
        return end;
    // The last few bytes through a copy: no read past the text.
    const size_t n = size_t(end - p);
    alignas(16) char tail[16] = {};
    std::memcpy(tail, p, n);
    const unsigned mask
        = specialBytes(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)), param)
        & ((1u << n) - 1);
    if (const char* at = firstNotPlain(tail, mask, classes))
        return p + (at - tail);
    return end;
#else
    while (p < end && classes[static_cast<unsigned char>(*p)] == kPlain)
        ++p;
    return p;
#endif
}

// Text as UTF-8 for MSG (classes.text: tabs kept) or a PARAM-VALUE (classes.param: '"',
// '\' and ']' escaped with '\', RFC 5424 6.3.3): control characters and bytes that are
// no valid UTF-8 become "#ooo". Runs of plain bytes are copied whole. At most four
// bytes for each byte of text.
char* putEscaped(char* o, std::string_view text, const uint8_t* classes)
{
    const char* const p = text.data();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const size_t run = size_t(plainUntil(p + i, p + n, classes) - p);
        std::memcpy(o, p + i, run - i);
        o += run - i;
        if (run == n)
            return o;
        const unsigned char u = static_cast<unsigned char>(p[run]);
        i = run + 1;
        switch (classes[u]) {
        case kQuoted:
            *o++ = '\\';
            *o++ = char(u);
            break;
        case kHigh:
            if (const size_t length = utf8Length(text.substr(run))) {
                o = putText(o, text.substr(run, length));
                i = run + length;
                break;
            }
            o = putEscapedControl(o, u);
            break;
        default:
            o = putEscapedControl(o, u);
            break;
        }
    }
    return o;
}

// ' name="' before a parameter's value.
char* openParam(char* o, std::string_view name)
{
    *o++ = ' ';
    o = putText(o, name);
    *o++ = '=';
    *o++ = '"';
    return o;
}

char* putParam(char* o, std::string_view name, std::string_view value)
{
    o = putEscaped(openParam(o, name), value, kByteClasses.param);
    *o++ = '"';
    return o;
}

char* putParam(char* o, std::string_view name, long long value)
{
    o = putSigned(openParam(o, name), value);
    *o++ = '"';
    return o;
}

void putTwoDigits(char* at, int value)
{
    at[0] = char('0' + value / 10);
    at[1] = char('0' + value % 10);
}

// The text of a time stamp up to its milliseconds ("YYYY-MM-DDTHH:MM:SS.") and its
// offset ("+HH:MM"), for one second.
struct SecondText {
    time_t seconds = -1;
    int offsetMinutes = INT_MIN;
    char head[20];
    char zone[6];
};

bool makeSecondText(SecondText& s, time_t seconds, int offsetMinutes)
{
    struct tm local = {};
    ::localtime_r(&seconds, &local);
    const int year = local.tm_year + 1900;
    const int offset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    if (year < 0 || year > 9999 || offset / 60 > 99)
        return false;
    putTwoDigits(s.head, year / 100);
    putTwoDigits(s.head + 2, year % 100);
    s.head[4] = '-';
    putTwoDigits(s.head + 5, local.tm_mon + 1);
    s.head[7] = '-';
    putTwoDigits(s.head + 8, local.tm_mday);
    s.head[10] = 'T';
    putTwoDigits(s.head + 11, local.tm_hour);
    s.head[13] = ':';
    putTwoDigits(s.head + 14, local.tm_min);
    s.head[16] = ':';
    putTwoDigits(s.head + 17, local.tm_sec);
    s.head[19] = '.';
    s.zone[0] = offsetMinutes < 0 ? '-' : '+';
    putTwoDigits(s.zone + 1, offset / 60);
    s.zone[3] = ':';
    putTwoDigits(s.zone + 4, offset % 60);
    s.seconds = seconds;
    s.offsetMinutes = offsetMinutes;
    return true;
}

// Most bytes a time stamp takes (printf's form of an odd year included).
constexpr size_t kTimestampMax = 96;

// The line's own time, local with its UTC offset, to the millisecond (RFC 5424 6.2.3).
char* putTimestamp(char* o, const TraceLineItems& items)
{
    const LineTime t = lineTime(items);
    const time_t seconds = time_t(t.epochMs / 1000);
    const int ms = int(t.epochMs % 1000);
    // Many lines share a second: its text is made once.
    thread_local SecondText second;
    if (ms >= 0
        && ((second.seconds == seconds && second.offsetMinutes == t.offsetMinutes)
            || makeSecondText(second, seconds, t.offsetMinutes))) {
        o = putText(o, std::string_view(second.head, sizeof second.head));
        *o++ = char('0' + ms / 100);
        *o++ = char('0' + ms / 10 % 10);
        *o++ = char('0' + ms % 10);
        return putText(o, std::string_view(second.zone, sizeof second.zone));
    }
    // Outside the years 0 to 9999: as printf writes it.
    struct tm local = {};
    ::localtime_r(&seconds, &local);
    const int offset = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
    char text[kTimestampMax];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
        local.tm_sec, ms, t.offsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
    return putText(o, std::string_view(text, std::clamp<size_t>(size_t(n), 0, sizeof text - 1)));
}

// HOSTNAME, APP-NAME and PROCID, each with the blank after it: the host changes at most
// with a new connection, the process from one run of lines to the next.
struct OriginText {
    std::string hostName, hostField;
    std::string appName, originField;
    long pid = LONG_MIN;
};

const OriginText& originText(std::string_view host, const LineOrigin& origin)
{
    thread_local OriginText t;
    if (host != t.hostName || t.hostField.empty()) {
        t.hostName.assign(host);
        t.hostField.assign(std::min(host.size(), kHostMax) + 2, ' ');
        t.hostField.resize(
            size_t(putHeaderField(t.hostField.data(), host, kHostMax) - t.hostField.data()));
        t.hostField += ' ';
    }
    if (origin.pid != t.pid || origin.appName != t.appName || t.originField.empty()) {
        t.appName.assign(origin.appName);
        t.pid = origin.pid;
        char text[2 * kAppNameMax + 4];
        char* o = putHeaderField(text, origin.appName, kAppNameMax);
        *o++ = ' ';
        if (origin.pid > 0) {
            char digits[24];
            char* const end = putDecimal(digits, static_cast<unsigned long long>(origin.pid));
            o = putHeaderField(o, std::string_view(digits, size_t(end - digits)), kAppNameMax);
        } else {
            *o++ = '-';
        }
        *o++ = ' ';
        t.originField.assign(text, size_t(o - text));
    }
    return t;
}

// The last parameter, the instance, and the meta element up to its sequence number.
const std::string& instanceAndMeta()
{
    static const std::string text = [] {
        const std::string& id = serverInstanceId();
        std::string t(id.size() * 4 + 64, ' ');
        char* o = putParam(t.data(), "instance", std::string_view(id));
        o = putText(o, "][");
        o = putText(o, VnTrcLines::Syslog::kMetaElement);
        o = putText(o, " sequenceId=\"");
        t.resize(size_t(o - t.data()));
        return t;
    }();
    return text;
}

// Most bytes of the message of these items: every byte of escaped text may become
// four, the rest is bounded.
size_t messageBound(const TraceLineItems& items, const OriginText& origin)
{
    constexpr size_t kFixed = 512; // PRI, version, blanks, parameter names, numbers
    return kFixed + kTimestampMax + origin.hostField.size() + origin.originField.size() + kMsgIdMax
        + instanceAndMeta().size()
        + 4 * (items.module.size() + items.file.size() + items.message.size());
}

} // namespace

void appendDecimal(std::string& out, unsigned long long value)
{
    char text[24];
    out.append(text, size_t(putDecimal(text, value) - text));
}

std::string localHostName()
{
    char name[kHostMax + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

uint32_t nextSyslogSequence(uint32_t sequence)
{
    return sequence >= kSequenceMax ? 1 : sequence + 1;
}

void formatSyslogMessage(std::string& m, const TraceLineItems& items, int severity,
    const LineOrigin& origin, std::string_view host, uint32_t sequence)
{
    const OriginText& from = originText(host, origin);
    m.resize(messageBound(items, from));
    char* o = m.data();
    *o++ = '<';
    o = putDecimal(o, static_cast<unsigned long long>(kFacilityUser * 8 + severity));
    o = putText(o, ">1 ");
    o = putTimestamp(o, items);
    *o++ = ' ';
    o = putText(o, from.hostField);
    o = putText(o, from.originField);
    o = putHeaderField(o, items.marker ? std::string_view("VNTrc") : items.module, kMsgIdMax);
    o = putText(o, " [");
    o = putText(o, VnTrcLines::Syslog::kTraceElement);
    if (!items.module.empty())
        o = putParam(o, "module", items.module);
    if (items.level > 0) {
        o = putParam(o, "level", (long long)items.level);
        o = openParam(o, "bits");
        if (items.anyBit) {
            o = putText(o, "any");
        } else {
            o = putText(o, "0x");
            o = putHex(o, items.bitMask);
        }
        *o++ = '"';
        if (items.markD)
            o = putParam(o, "d", std::string_view("1"));
    }
    if (items.tid >= 0)
        o = putParam(o, "tid", (long long)items.tid);
    if (!items.file.empty()) {
        o = putParam(o, "file", items.file);
        o = putParam(o, "line", (long long)items.line);
    }
    if (items.marker)
        o = putParam(o, "marker", std::string_view("1"));
    if (items.dropped > 0) {
        o = putDecimal(openParam(o, "dropped"), items.dropped);
        *o++ = '"';
    }
    o = putText(o, instanceAndMeta());
    o = putDecimal(o, sequence);
    o = putText(o, "\"] ");
    o = putEscaped(o, items.message, kByteClasses.text);
    m.resize(size_t(o - m.data()));
}

} // namespace VnSvc
