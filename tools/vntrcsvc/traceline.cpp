#include "traceline.h"

#include <cctype>
#include <cstring>
#include <ctime>

namespace VnSvc {

namespace {

bool startsWith(std::string_view s, std::string_view head)
{
    return s.substr(0, head.size()) == head;
}

// Whether a message holds word as a word of its own (the library's "ERROR:0x..." lines).
bool hasWord(std::string_view text, std::string_view word)
{
    if (text.empty() || !std::memchr(text.data(), word[0], text.size()))
        return false;
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool before = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
        const size_t end = at + word.size();
        const bool after
            = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
        if (before && after)
            return true;
    }
    return false;
}

} // namespace

TraceLineItems itemsOf(const VnTrcLines::TraceRecord& r)
{
    using namespace VnTrcLines;
    TraceLineItems items;
    items.marker = r.isMarker();
    if (items.marker) {
        items.message = r.raw; // the marker's whole text
        return items;
    }
    items.message = r.message();
    if (r.has(Module))
        items.module = r.module();
    if (r.has(Thread))
        items.tid = long(r.threadId);
    if (r.has(Process)) {
        if (r.extended & ExtendedName)
            items.processName = r.process();
        else
            items.pid = long(r.pid);
    }
    if (r.has(FileLine)) {
        items.file = r.file();
        items.line = r.line;
    }
    if (r.has(Time)) {
        items.timeMs = r.timeMs;
        items.date = r.date;
    }
    if (r.has(BitLevel)) {
        items.level = r.level;
        items.bitMask = r.bitMask;
        items.anyBit = r.anyBit;
        items.markD = r.markD;
    }
    return items;
}

namespace {

LineTime localTimeOf(time_t seconds, long long ms)
{
    // Lines come many to a second: the zone is looked up once a second (localtime_r
    // takes a lock and reads the zone).
    thread_local time_t cachedSeconds = -1;
    thread_local int cachedOffset = 0;
    if (seconds != cachedSeconds) {
        struct tm local = {};
        ::localtime_r(&seconds, &local);
        cachedSeconds = seconds;
        cachedOffset = int(local.tm_gmtoff / 60);
    }
    return LineTime { (long long)seconds * 1000 + ms, cachedOffset };
}

// mktime of a local date and second of the day, once per distinct pair.
time_t localSeconds(int date, int secondOfDay, const struct tm& day)
{
    thread_local int cachedDate = -1, cachedSecond = -1;
    thread_local time_t cachedResult = 0;
    if (date != 0 && date == cachedDate && secondOfDay == cachedSecond)
        return cachedResult;
    struct tm t = day;
    t.tm_hour = secondOfDay / 3600;
    t.tm_min = secondOfDay / 60 % 60;
    t.tm_sec = secondOfDay % 60;
    t.tm_isdst = -1;
    const time_t result = ::mktime(&t);
    cachedDate = date;
    cachedSecond = secondOfDay;
    cachedResult = result;
    return result;
}

} // namespace

LineTime lineTime(const TraceLineItems& items)
{
    const long long taken = items.takenMs;
    if (items.timeMs < 0 || items.timeMs >= 24 * 3600 * 1000)
        return localTimeOf(time_t(taken / 1000), taken % 1000);
    struct tm day = {};
    if (items.date > 0) {
        day.tm_year = items.date / 10000 - 1900;
        day.tm_mon = items.date / 100 % 100 - 1;
        day.tm_mday = items.date % 100;
    } else {
        const time_t takenSeconds = time_t(taken / 1000);
        ::localtime_r(&takenSeconds, &day);
    }
    const int secondOfDay = items.timeMs / 1000;
    const int dayKey = items.date > 0
        ? items.date
        : (day.tm_year + 1900) * 10000 + (day.tm_mon + 1) * 100 + day.tm_mday;
    time_t seconds = localSeconds(dayKey, secondOfDay, day);
    if (seconds == time_t(-1))
        return localTimeOf(time_t(taken / 1000), taken % 1000);
    // Without a date: a time stamp later than the taking (beyond clock jitter) was
    // written before midnight.
    if (items.date == 0 && (long long)seconds * 1000 > taken + 60 * 1000) {
        day.tm_mday -= 1;
        day.tm_hour = secondOfDay / 3600;
        day.tm_min = secondOfDay / 60 % 60;
        day.tm_sec = secondOfDay % 60;
        day.tm_isdst = -1;
        seconds = ::mktime(&day);
    }
    return localTimeOf(seconds, items.timeMs % 1000);
}

int severityOf(const TraceLineItems& items)
{
    constexpr int kCritical = 2, kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7;
    if (items.marker)
        return kWarning;
    const std::string_view m = items.message;
    // Qt's messages are told by their first byte, the words by an 'E' or 'W' in them.
    const bool qt = !m.empty() && m[0] == 'Q';
    if (qt && startsWith(m, "Qt-Fatal:"))
        return kCritical;
    if ((qt && startsWith(m, "Qt-Critical:")) || hasWord(m, "ERROR"))
        return kError;
    if ((qt && startsWith(m, "Qt-Warning:")) || hasWord(m, "WARNING"))
        return kWarning;
    if (items.level == 1)
        return kNotice;
    if (items.level >= 5)
        return kDebug;
    return kInfo;
}

} // namespace VnSvc
