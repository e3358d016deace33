#include "vntrctimeorder.h"

#include <ctime>

namespace VnTrcLines {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

// The start of an hour of local time in seconds since 1970; once per hour of the
// lines, as many lines share it.
int64_t localHourStart(int32_t date, int hour)
{
    thread_local int32_t cachedDate = -1;
    thread_local int cachedHour = -1;
    thread_local int64_t cachedStart = 0;
    if (date == cachedDate && hour == cachedHour)
        return cachedStart;
    std::tm t {};
    t.tm_year = date / 10000 - 1900;
    t.tm_mon = date / 100 % 100 - 1;
    t.tm_mday = date % 100;
    t.tm_hour = hour;
    t.tm_isdst = -1;
    cachedStart = int64_t(std::mktime(&t));
    cachedDate = date;
    cachedHour = hour;
    return cachedStart;
}

} // namespace

bool recordEpochMs(const TraceRecord& r, int64_t* ms)
{
    // A line without a date of its own counts on the day the file reader placed it.
    const int32_t date = r.date > 0 ? r.date : r.day;
    if (!r.has(Time) || date <= 0 || r.timeMs < 0)
        return false;
    const int64_t days
        = daysFromCivil(date / 10000, unsigned(date / 100 % 100), unsigned(date % 100));
    if (r.hasUtcOffset) {
        *ms = days * 86400000 + r.timeMs - int64_t(r.utcOffsetMinutes) * 60000;
        return true;
    }
    const int hour = r.timeMs / 3600000;
    *ms = localHourStart(date, hour) * 1000 + r.timeMs % 3600000;
    return true;
}

void localDateTime(const TraceRecord& r, int32_t* date, int32_t* ms)
{
    *date = r.date;
    *ms = r.timeMs;
    int64_t epochMs = 0;
    if (!r.hasUtcOffset || !recordEpochMs(r, &epochMs))
        return;
    const time_t seconds = time_t(epochMs / 1000);
    std::tm local {};
    if (!localtime_r(&seconds, &local))
        return;
    *date = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    *ms = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000
        + int32_t(epochMs % 1000);
}

TimeOrder::Key TimeOrder::key(size_t file, const TraceRecord& r)
{
    int64_t ms = 0;
    if (recordEpochMs(r, &ms))
        m_last[file] = ms;
    return Key { m_last[file], uint32_t(file), m_positions[file]++ };
}

} // namespace VnTrcLines
