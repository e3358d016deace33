// Time texts and small utilities.
#include "vntrc/vntrc.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QFile>
#include <QTime>
#include <chrono>
#include <cstring>
#include <regex>

TEST(Time, TextsAndStoredValues)
{
    unsigned m = 0;
    const char* t = VnTrc::at(&m);
    EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)"))) << t;
    // atoi stops at the first colon and so yields the hour. A value of 45296789 stands for
    // 12:34:56.789, and dividing by 3600000 gives 12.
    EXPECT_EQ(int((m / 3600000) % 24), atoi(t));
    EXPECT_STREQ(VnTrc_::g_pcTimeBuffer, t);
    EXPECT_TRUE(
        std::regex_match(VnTrc::atDate(), std::regex(R"(\d{4}/\d\d/\d\d-\d\d:\d\d:\d\d\.\d{3})")));
    EXPECT_NE(VnTrc::at(nullptr), nullptr);
}

TEST(Time, IntervalTexts)
{
    // This value means there is no previous stamp: the text ends in "(?)" instead of an interval,
    // and the pointer form stores a stamp for the next call.
    unsigned prev = 0xFFFFFFFF;
    std::string first = VnTrc::ativ(&prev);
    EXPECT_EQ(first.substr(first.size() - 3), "(?)");
    EXPECT_NE(prev, 0xFFFFFFFFu);

    // Across midnight: previous stamp late in the day, now early (the clock says now).
    const unsigned now = VnTrc::ms();
    // The day is added first so the unsigned subtraction cannot wrap: now 100 gives 86399900,
    // which is 200 ms earlier.
    unsigned before = (now + 86400000u - 200u) % 86400000u;
    std::string across = VnTrc::ativ(before);
    EXPECT_NE(across.find("(0.2"), std::string::npos) << across;
    EXPECT_EQ(before, (now + 86400000u - 200u) % 86400000u)
        << "by-value form leaves the caller's value";
}

TEST(Utilities, SleepAtomicAddAndTrivia)
{
    using clock = std::chrono::steady_clock;
    // A negative time must return at once, while 0 still waits at least 3 ms.
    auto t0 = clock::now();
    VnTrc::sleep(-1);
    EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(2));
    t0 = clock::now();
    VnTrc::sleep(0);
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(3));
    volatile int x = 5;
    // The result is the sum after adding, not the old value 5.
    EXPECT_EQ(VnTrc::atomicAdd(&x, 3), 8);
    EXPECT_TRUE(VnTrc::always());
    EXPECT_FALSE(VnTrc::never());
    VnTrc::nop();
}

TEST(Utilities, OdsAppendsToTheDebugFile)
{
    const QString path = QString::fromLocal8Bit(getenv("TMPDIR")) + "/VnTrcDebug.txt";
    // Output is appended, so text from an earlier run would break the exact comparison below.
    QFile::remove(path);
    VnTrc::ods("first %d\n", 1);
    VnTrc::ods("%s\n", "second");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("first 1\nsecond\n"));
}

TEST(Time, AgreesWithQtsClockAndCalendar)
{
    // The fast clock must say what QTime and QDate say (allowing for a tick between).
    const QTime midnight(0, 0, 0, 0);
    const int qt = midnight.msecsTo(QTime::currentTime());
    const unsigned ours = VnTrc::ms();
    EXPECT_LT(std::abs(int(ours) - qt), 50) << ours << " vs " << qt;
    const QDate today = QDate::currentDate();
    const std::string text = VnTrc::atDate();
    // The date with its dash takes 11 characters plus the terminator, which fits in 16.
    char expected[16];
    snprintf(
        expected, sizeof expected, "%04d/%02d/%02d-", today.year(), today.month(), today.day());
    EXPECT_EQ(text.substr(0, 11), expected) << text;
}
