/*
 * Works out the calendar day of records from a running anchor, m_day with m_lastMs. fileStarted()
 * stores a file's modification time, which place() uses while there is no anchor; fileEnded() and
 * records with a date set the anchor outright. place() moves the anchor as it goes, so records
 * must come in file order.
 */
#include "vntrcdayplacer.h"

#include <chrono>
#include <ctime>

namespace VnTrcLines {

void DayPlacer::localTime(const timespec& modified, int32_t* date, int32_t* ms)
{
    const time_t seconds = modified.tv_sec;
    struct tm local { };
    if (seconds <= 0 || !::localtime_r(&seconds, &local)) {
        *date = 0;
        *ms = 0;
        return;
    }
    *date = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    *ms = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000
        + int32_t(modified.tv_nsec / 1000000);
}

int32_t DayPlacer::addDays(int32_t date, int days)
{
    using namespace std::chrono;
    const year_month_day given { year(date / 10000), month(unsigned(date / 100 % 100)),
        day(unsigned(date % 100)) };
    // An impossible date such as 20260231 comes back unchanged; otherwise sys_days carries over
    // month and year ends: 20261231 plus 1 gives 20270101.
    if (!given.ok())
        return date;
    const year_month_day moved { sys_days(given) + std::chrono::days(days) };
    return int32_t(int(moved.year()) * 10000 + int(unsigned(moved.month())) * 100
        + int(unsigned(moved.day())));
}

void DayPlacer::fileStarted(const timespec& modified)
{
    localTime(modified, &m_endDate, &m_endMs);
}

void DayPlacer::fileEnded(const timespec& modified)
{
    int32_t date = 0, ms = 0;
    localTime(modified, &date, &ms);
    if (date == 0)
        return;
    m_day = date;
    m_lastMs = ms;
    m_anchored = true;
}

int32_t DayPlacer::place(const TraceRecord& r)
{
    if (r.isMarker() || r.timeMs < 0)
        return 0;
    if (r.date) {
        m_day = r.date;
        m_lastMs = r.timeMs;
        m_anchored = true;
        return r.date;
    }
    if (!m_anchored) {
        if (m_endDate == 0)
            return 0;
        // Written at or before the file's modification time: a later time of day than
        // that was on the day before.
        m_day = r.timeMs > m_endMs ? addDays(m_endDate, -1) : m_endDate;
        m_lastMs = r.timeMs;
        m_anchored = true;
        return m_day;
    }
    if (r.timeMs < m_lastMs - kDisorderMs) {
        m_day = addDays(m_day, 1);
        m_lastMs = r.timeMs;
        return m_day;
    }
    // Last 00:01 (60000), now 23:59 (86340000): more than 60000 + 79200000, so a late line. The
    // anchor stays on the new day; moving only m_lastMs would turn the next 00:02 line into a
    // second midnight.
    if (r.timeMs > m_lastMs + (kDayMs - kDisorderMs))
        return addDays(m_day, -1);
    m_lastMs = r.timeMs;
    return m_day;
}

} // namespace VnTrcLines
