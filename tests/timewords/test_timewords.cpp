// The times users give to --since/--until, read against a fixed clock.
#include "vntrctimewords.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using VnTrcTime::parseTimePoint;
using VnTrcTime::TimePoint;

// Christmas morning, a quarter past half past ten.
const QDateTime kNow(QDate(2026, 12, 25), QTime(10, 30, 15, 250));

// Milliseconds since midnight, the unit of TimePoint::ms: ms(10, 30, 15, 250) is 37815 seconds and
// 250 ms, so 37815250.
constexpr int32_t ms(int h, int m, int s = 0, int milli = 0)
{
    return ((h * 60 + m) * 60 + s) * 1000 + milli;
}

// Expected dates are the number yyyymmdd. Day words and bare dates give midnight, counts back from
// now keep the seconds and milliseconds of kNow, and a clock time alone gives date 0, which stands
// for no date.
TEST(TimeWords, EachFormReadsAsItsPoint)
{
    struct Case {
        const char* text;
        TimePoint expected;
    };
    // Counting back may cross midnight: 11 hours before 10:30:15.250 is 23:30:15.250 on the 24th.
    // A short fraction is a decimal part, so ".5" means 500 ms and not 5.
    const Case cases[] = {
        { "now", { 20261225, ms(10, 30, 15, 250) } },
        { "today", { 20261225, 0 } },
        { "yesterday", { 20261224, 0 } },
        { "  Yesterday ", { 20261224, 0 } },
        { "tomorrow", { 20261226, 0 } },
        { "5 min ago", { 20261225, ms(10, 25, 15, 250) } },
        { "5min ago", { 20261225, ms(10, 25, 15, 250) } },
        { "5  minutes   ago", { 20261225, ms(10, 25, 15, 250) } },
        { "1 minute ago", { 20261225, ms(10, 29, 15, 250) } },
        { "5 mins ago", { 20261225, ms(10, 25, 15, 250) } },
        { "30 s ago", { 20261225, ms(10, 29, 45, 250) } },
        { "30 sec ago", { 20261225, ms(10, 29, 45, 250) } },
        { "1 second ago", { 20261225, ms(10, 30, 14, 250) } },
        { "30 seconds ago", { 20261225, ms(10, 29, 45, 250) } },
        { "2 h ago", { 20261225, ms(8, 30, 15, 250) } },
        { "1 hour ago", { 20261225, ms(9, 30, 15, 250) } },
        { "2 Hours Ago", { 20261225, ms(8, 30, 15, 250) } },
        { "11 hours ago", { 20261224, ms(23, 30, 15, 250) } },
        { "1 d ago", { 20261224, ms(10, 30, 15, 250) } },
        { "1 day ago", { 20261224, ms(10, 30, 15, 250) } },
        { "3 days ago", { 20261222, ms(10, 30, 15, 250) } },
        { "1 week ago", { 20261218, ms(10, 30, 15, 250) } },
        { "-90s", { 20261225, ms(10, 28, 45, 250) } },
        { "- 2 days", { 20261223, ms(10, 30, 15, 250) } },
        { "2026-12-25T10:00", { 20261225, ms(10, 0) } },
        { "2026-12-25 10:00", { 20261225, ms(10, 0) } },
        { "2026-12-25t10:00", { 20261225, ms(10, 0) } },
        { "2026-12-24T23:59:30", { 20261224, ms(23, 59, 30) } },
        { "2026-12-25T10:00:30.5", { 20261225, ms(10, 0, 30, 500) } },
        { "2026-12-25", { 20261225, 0 } },
        { "2026/12/25", { 20261225, 0 } },
        { "2026-12-25-10:00:05", { 20261225, ms(10, 0, 5) } },
        { "10:00", { 0, ms(10, 0) } },
        { "9:05:07.1", { 0, ms(9, 5, 7, 100) } },
        { "23:59:59.999", { 0, ms(23, 59, 59, 999) } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<TimePoint> p = parseTimePoint(QString::fromUtf8(c.text), kNow);
        // Stops the test here on an empty result, which the lines below would otherwise
        // dereference.
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->date, c.expected.date);
        EXPECT_EQ(p->ms, c.expected.ms);
    }
}

TEST(TimeWords, AZoneIsTurnedIntoLocalTime)
{
    // The expected point goes through toLocalTime as well, so the test holds whatever time zone
    // the machine is set to.
    const TimePoint nineUtc
        = VnTrcTime::pointOf(QDateTime(QDate(2026, 12, 25), QTime(9, 0), Qt::UTC).toLocalTime());
    // Five spellings of one moment: 10:00 at +01:00 and 04:00 at -05:00 are both 09:00 UTC. The
    // offset is taken with or without its colon, and the Z in either case.
    for (const char* text : { "2026-12-25T09:00Z", "2026-12-25 09:00:00z", "2026-12-25T10:00+01:00",
             "2026-12-25T10:00:00.000+0100", "2026-12-25T04:00-05:00" }) {
        SCOPED_TRACE(text);
        const std::optional<TimePoint> p = parseTimePoint(QString::fromUtf8(text), kNow);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(*p, nineUtc);
    }
    // Past midnight in UTC is still the day before in a zone west of it.
    const std::optional<TimePoint> late = parseTimePoint("2026-12-25T01:00-05:00", kNow);
    ASSERT_TRUE(late.has_value());
    // 01:00 at five hours behind UTC is 06:00 UTC.
    EXPECT_EQ(*late,
        VnTrcTime::pointOf(QDateTime(QDate(2026, 12, 25), QTime(6, 0), Qt::UTC).toLocalTime()));
}

TEST(TimeWords, WhatIsNoTimeIsRefused)
{
    // A count needs both a number and a unit, and either "ago" or a leading minus: "5 min" alone
    // is refused although "-90s" is read. Other entries have a field out of range, a day the
    // calendar lacks, an offset of one digit, an unknown separator or a word too many. The last
    // one has a count that does not fit in 32 bits.
    for (const char* text : { "", "   ", "soon", "5 parsecs ago", "5 ago", "min ago", "5 min",
             "ago", "25:00", "10:61", "10:00:60", "2026-13-01", "2026-02-30", "2026-12-25T25:00",
             "2026-12-25T10:00+1", "2026-12-25X10:00", "12/25/2026", "now now", "yesterday 10:00",
             "99999999999 days ago" }) {
        SCOPED_TRACE(text);
        // EXPECT lets the loop go on, so one run reports every text that was wrongly accepted,
        // each named by its trace.
        EXPECT_FALSE(parseTimePoint(QString::fromUtf8(text), kNow).has_value());
    }
}

} // namespace
