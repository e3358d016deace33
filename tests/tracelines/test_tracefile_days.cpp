// Lines whose time stamp has no date are put on their day by the trace files' dates:
// the rotations' modification times and midnight passed within a file (time going
// back). The fixture's files end on known local times.
#include "vntrcdayplacer.h"
#include "vntrctracefilereader.h"

#include <gtest/gtest.h>

#include <QDir>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using VnTrcLines::DayPlacer;
using VnTrcLines::TraceFileReader;
using VnTrcLines::TraceRecord;

namespace {

class FileDays : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        dir = QDir::tempPath().toStdString() + "/days" + std::to_string(getpid()) + "_"
            + std::to_string(++counter);
        QDir().mkpath(QString::fromStdString(dir));
        path = dir + "/vntrc.out";
    }
    void TearDown() override { QDir(QString::fromStdString(dir)).removeRecursively(); }

    // Writes name with one undated line per entry ("at:TIME  TAG") and lets it end at
    // the local time "YYYY-MM-DD HH:MM:SS".
    static void writeFile(const std::string& name, const std::vector<std::string>& lines,
        const char* endsAt, bool append = false)
    {
        FILE* f = std::fopen(name.c_str(), append ? "ab" : "wb");
        ASSERT_NE(f, nullptr) << name;
        for (const std::string& l : lines)
            std::fputs((l + "\n").c_str(), f);
        std::fclose(f);
        setModified(name, endsAt);
    }
    static void setModified(const std::string& name, const char* endsAt)
    {
        struct tm t { };
        ASSERT_EQ(std::sscanf(endsAt, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                      &t.tm_hour, &t.tm_min, &t.tm_sec),
            6);
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        t.tm_isdst = -1;
        const timespec times[2]
            = { { std::mktime(&t), 500000000 }, { std::mktime(&t), 500000000 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    }
    // The day of each record, by its message.
    static std::map<std::string, int32_t> days(TraceFileReader& reader)
    {
        std::map<std::string, int32_t> out;
        do
            reader.read([&out](const TraceRecord& r) {
                out[std::string(r.message())] = r.isMarker() ? -1 : r.day;
            });
        while (!reader.atEnd());
        return out;
    }

    std::string dir, path;
};

TEST_F(FileDays, UndatedLinesAcrossMidnightAndRotations)
{
    // Dec 23 22:00 to Dec 24 00:30: midnight within the oldest file, and a late line of
    // another process written just before midnight.
    writeFile(path + ".2",
        { "no time at all", "at:22:00:00.000  a", "at:23:59:59.000  b", "at:00:00:01.000  c",
            "at:23:59:59.990  c-late", "at:00:30:00.000  d" },
        "2026-12-24 00:30:00");
    // Dec 24, all day; a step back of less than two hours (summer time ending, lines of
    // several processes) stays on the day.
    writeFile(path + ".1", { "at:08:00:00.000  e", "at:23:00:00.000  f", "at:22:10:00.000  f2" },
        "2026-12-24 23:00:00");
    // Midnight between the files; a dated line in between sets the day too.
    writeFile(path,
        { "at:01:00:00.000  g", "at:00:59:59.900  h", "at:10:00:00.000  i",
            "at:2026/12/25-10:00:01.000  j", "at:10:00:02.000  k" },
        "2026-12-25 10:00:03");
    TraceFileReader reader(path, { .rotations = true });
    ASSERT_TRUE(reader.open()) << reader.error();
    const std::map<std::string, int32_t> expected = { { "a", 20261223 }, { "b", 20261223 },
        { "c", 20261224 }, { "c-late", 20261223 }, { "d", 20261224 }, { "e", 20261224 },
        { "f", 20261224 }, { "f2", 20261224 }, { "g", 20261225 }, { "h", 20261225 },
        { "i", 20261225 }, { "j", 20261225 }, { "k", 20261225 }, { "no time at all", 0 } };
    EXPECT_EQ(days(reader), expected);
}

TEST_F(FileDays, TheFirstFileReadEndsOnTheDayOfItsModificationTime)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        const char* endsAt;
        std::map<std::string, int32_t> expected;
    };
    const Case cases[] = {
        { "one day", { "at:08:00:00.000  x", "at:09:00:00.000  y" }, "2026-12-25 09:00:00",
            { { "x", 20261225 }, { "y", 20261225 } } },
        { "from the day before", { "at:23:00:00.000  x", "at:01:00:00.000  y" },
            "2026-12-25 01:00:00", { { "x", 20261224 }, { "y", 20261225 } } },
        // Written much later than its last line: still that day.
        { "idle since", { "at:08:00:00.000  x" }, "2026-12-25 20:00:00", { { "x", 20261225 } } },
        { "month and year end", { "at:23:59:00.000  x", "at:00:01:00.000  y" },
            "2027-01-01 00:01:00", { { "x", 20261231 }, { "y", 20270101 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.lines, c.endsAt);
        TraceFileReader reader(path, { .rotations = false });
        ASSERT_TRUE(reader.open()) << reader.error();
        EXPECT_EQ(days(reader), c.expected);
    }
}

// Reading from the last bytes (-n) places the lines by the file they start in.
TEST_F(FileDays, ASeekPlacesByTheFileItLandsIn)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i)
        lines.push_back("at:23:00:00.000  early " + std::to_string(i));
    lines.push_back("at:00:10:00.000  after midnight");
    writeFile(path + ".1", lines, "2026-12-25 00:10:00");
    writeFile(path, { "at:00:20:00.000  current" }, "2026-12-25 00:20:00");
    TraceFileReader reader(path, { .rotations = true });
    ASSERT_TRUE(reader.open());
    reader.seekToLastBytes(200);
    const std::map<std::string, int32_t> got = days(reader);
    EXPECT_EQ(got.at("after midnight"), 20261225);
    EXPECT_EQ(got.at("current"), 20261225);
    EXPECT_EQ(got.at("early 199"), 20261224);
}

// Following: lines written after midnight to the followed file are on the next day.
TEST_F(FileDays, FollowingPassesMidnight)
{
    writeFile(path, { "at:23:59:58.000  before" }, "2026-12-24 23:59:58");
    TraceFileReader reader(path, { .rotations = true, .follow = true });
    ASSERT_TRUE(reader.open());
    std::map<std::string, int32_t> got = days(reader);
    EXPECT_EQ(got.at("before"), 20261224);
    writeFile(path, { "at:00:00:02.000  after" }, "2026-12-25 00:00:02", true);
    got = days(reader);
    EXPECT_EQ(got.at("after"), 20261225);
}

TEST(DayPlacer, AddsDaysAcrossMonthsAndLeapYears)
{
    struct Case {
        int32_t date;
        int days;
        int32_t expected;
    };
    const Case cases[] = {
        { 20261231, 1, 20270101 },
        { 20270101, -1, 20261231 },
        { 20280228, 1, 20280229 },
        { 20270228, 1, 20270301 },
        { 20280301, -1, 20280229 },
        { 20261225, -7, 20261218 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(DayPlacer::addDays(c.date, c.days), c.expected) << c.date << " " << c.days;
}

} // namespace
