#include "syslogmessage.h"

#include "statusrecord.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace VnSvc {

namespace {

constexpr int kFacilityUser = 1;
// RFC 5424 field lengths.
constexpr size_t kHostMax = 255;
constexpr size_t kAppNameMax = 48;
constexpr size_t kMsgIdMax = 32;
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

void appendSigned(std::string& out, long long value)
{
    if (value < 0) {
        out += '-';
        appendDecimal(out, 0ULL - static_cast<unsigned long long>(value));
        return;
    }
    appendDecimal(out, static_cast<unsigned long long>(value));
}

void appendHex(std::string& out, unsigned value)
{
    char text[8];
    char* const end = text + sizeof text;
    char* p = end;
    do {
        *--p = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    out.append(p, size_t(end - p));
}

// The printable ASCII of a header field (RFC 5424 PRINTUSASCII), "-" when empty.
void appendHeaderField(std::string& out, std::string_view value, size_t max)
{
    if (value.empty()) {
        out += '-';
        return;
    }
    value = value.substr(0, max);
    const size_t from = out.size();
    out.append(value);
    for (size_t i = from; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c <= 32 || c >= 127)
            out[i] = '_';
    }
}

// A control character as "#ooo" (octal), the way syslog daemons show them.
void appendEscapedControl(std::string& out, unsigned char c)
{
    const char text[4]
        = { '#', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7)) };
    out.append(text, sizeof text);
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

// Text as UTF-8 for MSG (classes.text: tabs kept) or a PARAM-VALUE (classes.param: '"',
// '\' and ']' escaped with '\', RFC 5424 6.3.3): control characters and bytes that are
// no valid UTF-8 become "#ooo". Runs of plain bytes are copied whole.
void appendEscaped(std::string& out, std::string_view text, const uint8_t* classes)
{
    const char* const p = text.data();
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        while (run < n && classes[static_cast<unsigned char>(p[run])] == kPlain)
            ++run;
        out.append(p + i, run - i);
        if (run == n)
            return;
        const unsigned char u = static_cast<unsigned char>(p[run]);
        i = run + 1;
        switch (classes[u]) {
        case kQuoted:
            out += '\\';
            out += char(u);
            break;
        case kHigh:
            if (const size_t length = utf8Length(text.substr(run))) {
                out.append(p + run, length);
                i = run + length;
                break;
            }
            appendEscapedControl(out, u);
            break;
        default:
            appendEscapedControl(out, u);
            break;
        }
    }
}

// ' name="' before a parameter's value, '"' after it.
void openParam(std::string& out, std::string_view name)
{
    out += ' ';
    out.append(name);
    out += "=\"";
}

void appendParam(std::string& out, std::string_view name, std::string_view value)
{
    openParam(out, name);
    appendEscaped(out, value, kByteClasses.param);
    out += '"';
}

void appendParam(std::string& out, std::string_view name, long long value)
{
    openParam(out, name);
    appendSigned(out, value);
    out += '"';
}

void appendTwoDigits(char* at, int value)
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
    if (year < 0 || year > 9999)
        return false;
    appendTwoDigits(s.head, year / 100);
    appendTwoDigits(s.head + 2, year % 100);
    s.head[4] = '-';
    appendTwoDigits(s.head + 5, local.tm_mon + 1);
    s.head[7] = '-';
    appendTwoDigits(s.head + 8, local.tm_mday);
    s.head[10] = 'T';
    appendTwoDigits(s.head + 11, local.tm_hour);
    s.head[13] = ':';
    appendTwoDigits(s.head + 14, local.tm_min);
    s.head[16] = ':';
    appendTwoDigits(s.head + 17, local.tm_sec);
    s.head[19] = '.';
    const int offset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    if (offset / 60 > 99)
        return false;
    s.zone[0] = offsetMinutes < 0 ? '-' : '+';
    appendTwoDigits(s.zone + 1, offset / 60);
    s.zone[3] = ':';
    appendTwoDigits(s.zone + 4, offset % 60);
    s.seconds = seconds;
    s.offsetMinutes = offsetMinutes;
    return true;
}

// The line's own time, local with its UTC offset, to the millisecond (RFC 5424 6.2.3).
void appendTimestamp(std::string& out, const TraceLineItems& items)
{
    const LineTime t = lineTime(items);
    const time_t seconds = time_t(t.epochMs / 1000);
    const int ms = int(t.epochMs % 1000);
    // Many lines share a second: its text is made once.
    thread_local SecondText second;
    if (ms >= 0
        && ((second.seconds == seconds && second.offsetMinutes == t.offsetMinutes)
            || makeSecondText(second, seconds, t.offsetMinutes))) {
        const char milli[3]
            = { char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10) };
        out.append(second.head, sizeof second.head);
        out.append(milli, sizeof milli);
        out.append(second.zone, sizeof second.zone);
        return;
    }
    // Outside the years 0 to 9999: as printf writes it.
    struct tm local = {};
    ::localtime_r(&seconds, &local);
    const int offset = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
        local.tm_sec, ms, t.offsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
    out += text;
}

// HOSTNAME, APP-NAME and PROCID with their blanks; the host changes at most with a new
// connection, the process from one run of lines to the next.
void appendOrigin(std::string& out, std::string_view host, const LineOrigin& origin)
{
    thread_local std::string hostName, hostField;
    thread_local std::string appName, originField;
    thread_local long pid = LONG_MIN;
    if (host != hostName || hostField.empty()) {
        hostName.assign(host);
        hostField.clear();
        appendHeaderField(hostField, host, kHostMax);
        hostField += ' ';
    }
    if (origin.pid != pid || origin.appName != appName || originField.empty()) {
        appName.assign(origin.appName);
        pid = origin.pid;
        originField.clear();
        appendHeaderField(originField, origin.appName, kAppNameMax);
        originField += ' ';
        if (origin.pid > 0) {
            std::string digits;
            appendDecimal(digits, static_cast<unsigned long long>(origin.pid));
            appendHeaderField(originField, digits, kAppNameMax);
        } else {
            originField += '-';
        }
        originField += ' ';
    }
    out += hostField;
    out += originField;
}

// The last parameter, the instance, and the meta element up to its sequence number.
const std::string& instanceAndMeta()
{
    static const std::string text = [] {
        std::string t;
        appendParam(t, "instance", std::string_view(serverInstanceId()));
        t += "][meta sequenceId=\"";
        return t;
    }();
    return text;
}

} // namespace

void appendDecimal(std::string& out, unsigned long long value)
{
    char text[24];
    char* const end = text + sizeof text;
    char* p = end;
    do {
        *--p = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(p, size_t(end - p));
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
    m.clear();
    m += '<';
    appendDecimal(m, static_cast<unsigned long long>(kFacilityUser * 8 + severity));
    m += ">1 ";
    appendTimestamp(m, items);
    m += ' ';
    appendOrigin(m, host, origin);
    appendHeaderField(m, items.marker ? std::string_view("VNTrc") : items.module, kMsgIdMax);
    m += " [vntrc@32473";
    if (!items.module.empty())
        appendParam(m, "module", items.module);
    if (items.level > 0) {
        appendParam(m, "level", (long long)items.level);
        openParam(m, "bits");
        if (items.anyBit) {
            m += "any";
        } else {
            m += "0x";
            appendHex(m, items.bitMask);
        }
        m += '"';
        if (items.markD)
            appendParam(m, "d", std::string_view("1"));
    }
    if (items.tid >= 0)
        appendParam(m, "tid", (long long)items.tid);
    if (!items.file.empty()) {
        appendParam(m, "file", items.file);
        appendParam(m, "line", (long long)items.line);
    }
    if (items.marker)
        appendParam(m, "marker", std::string_view("1"));
    if (items.dropped > 0) {
        openParam(m, "dropped");
        appendDecimal(m, items.dropped);
        m += '"';
    }
    m += instanceAndMeta();
    appendDecimal(m, sequence);
    m += "\"] ";
    appendEscaped(m, items.message, kByteClasses.text);
}

} // namespace VnSvc
