// The per-thread line prefix: a prefix that is rewritten in place (millisecond digits,
// stack mark, a module the statement names) must be byte for byte the prefix built
// afresh, across second and day changes, module changes, items switched on and off and
// the cut at 99 bytes; and threads tracing at once each keep their own.
#include "area/vntrcstate_p.h"
#include "helpers/ring_common.h"

#include "frontend/vntrcprefix_p.h"

#include <gtest/gtest.h>

#include <QThread>

#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <thread>
#include <unistd.h>

using namespace RingTest;
using VnTrcInternal::LocalTime;
using VnTrcInternal::PrefixCache;
using VnTrcInternal::PrefixItems;

namespace {

// Local seconds of a calendar time (local time counted like UTC).
int64_t localSeconds(int year, int month, int day, int hour, int minute, int second)
{
    // A zeroed tm leaves daylight saving off, and tm_year counts from 1900 and tm_mon from 0, so
    // 2026-12 goes in as 126 and 11. timegm applies no time zone, which keeps the expected texts
    // the same on every machine.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return int64_t(timegm(&t));
}

// Copies the text by its reported length into a string of its own, so a later render that rewrites
// the cache's buffer cannot change a line already taken.
std::string render(PrefixCache& cache, const PrefixItems& items)
{
    int length = 0;
    const char* text = cache.render(items, &length);
    return std::string(text, size_t(length));
}

// What a cache that has seen no line makes of these items.
std::string fresh(const PrefixItems& items)
{
    PrefixCache cache;
    return render(cache, items);
}

using namespace VnTrcFlag;
const unsigned kUsual = AddModuleName | AddTimestamp | AddThreadId;

// Items shared by most steps. The thread id prints in decimal and the thread object in hex, hence
// "tid:4242/abc0" in the expected texts.
PrefixItems usual(int64_t seconds, unsigned millis)
{
    PrefixItems items;
    items.flags = kUsual;
    items.module = "MyMod";
    items.time = { seconds, millis };
    items.threadId = 4242;
    items.threadObject = 0xabc0;
    return items;
}

} // namespace

// One cache renders all steps in order, so each line is built on what the step before left behind.
// Moving or removing a step changes which transition is tested.
TEST(Prefix, RewrittenLinesEqualFreshOnesAcrossChanges)
{
    const int64_t noon = localSeconds(2026, 12, 25, 12, 0, 0);
    // One second later the second, day, month and year all change together.
    const int64_t lastSecond = localSeconds(2026, 12, 31, 23, 59, 59);
    // The steps keep this address, not the text, so the same pointer can later show another name.
    // "renamedtoo" with its terminator takes 11 of the 16 bytes.
    char buffer[16] = "buf";
    const std::string host(120, 'h');
    struct Step {
        const char* what;
        PrefixItems items;
        std::string expected; // "" when only the fresh prefix is compared
        // Runs just before the step is rendered. The whole list is built first, so a change made
        // while building it would already show in the earlier "buf" step.
        std::function<void()> before = nullptr;
    };
    // Takes the items by value, so each step changes its own copy.
    auto with = [](PrefixItems items, auto change) {
        change(items);
        return items;
    };
    // The module is right-aligned to 12 columns: "MyMod" gets 7 blanks in front, "renamedtoo" 2.
    const std::vector<Step> steps = {
        { "first line", usual(noon, 1), "       MyMod at:12:00:00.001 tid:4242/abc0  " },
        { "same second", usual(noon, 999), "       MyMod at:12:00:00.999 tid:4242/abc0  " },
        { "next second", usual(noon + 1, 0), "       MyMod at:12:00:01.000 tid:4242/abc0  " },
        { "module of another object",
            with(usual(noon + 1, 5), [](PrefixItems& i) { i.module = "Other"; }),
            "       Other at:12:00:01.005 tid:4242/abc0  " },
        { "module the statement names",
            with(usual(noon + 1, 6), [&](PrefixItems& i) { i.callersModule = buffer; }),
            "         buf at:12:00:01.006 tid:4242/abc0  " },
        { "same buffer, new name",
            with(usual(noon + 1, 7), [&](PrefixItems& i) { i.callersModule = buffer; }),
            "  renamedtoo at:12:00:01.007 tid:4242/abc0  ",
            [&] { std::strcpy(buffer, "renamedtoo"); } },
        { "back to the object's module", usual(noon + 1, 8),
            "       MyMod at:12:00:01.008 tid:4242/abc0  " },
        { "date switched on", with(usual(lastSecond, 999), [](PrefixItems& i) { i.extended = 1; }),
            "       MyMod at:2026/12/31-23:59:59.999 tid:4242/abc0  " },
        { "midnight, new year",
            with(usual(lastSecond + 1, 0), [](PrefixItems& i) { i.extended = 1; }),
            "       MyMod at:2027/01/01-00:00:00.000 tid:4242/abc0  " },
        { "date switched off", usual(lastSecond + 1, 1),
            "       MyMod at:00:00:00.001 tid:4242/abc0  " },
        { "time switched off",
            with(usual(lastSecond + 1, 2),
                [](PrefixItems& i) {
                    // The time is zeroed as well as switched off. The following step returns to
                    // the second used before, and must show 00:00:00.003 again rather than
                    // anything left from the zero time.
                    i.flags = AddModuleName | AddThreadId;
                    i.time = {};
                }),
            "       MyMod tid:4242/abc0  " },
        { "time on again, same second", usual(lastSecond + 1, 3),
            "       MyMod at:00:00:00.003 tid:4242/abc0  " },
        { "new thread id (after a fork)",
            with(usual(lastSecond + 1, 4), [](PrefixItems& i) { i.threadId = 7; }),
            "       MyMod at:00:00:00.004 tid:7/abc0  " },
        { "stack mark",
            with(usual(noon, 10),
                [](PrefixItems& i) {
                    // The mark prints as eight hex digits with leading zeros, 0x1234 as
                    // 0x00001234. The next step keeps the flag but has no mark, so blanks must
                    // replace these digits.
                    i.flags |= AddStackPointer;
                    i.stackMarked = true;
                    i.stackMark = 0x1234;
                }),
            "       MyMod at:12:00:00.010 stack:0x00001234 tid:4242/abc0  " },
        { "statement without a stack mark",
            with(usual(noon, 11), [](PrefixItems& i) { i.flags |= AddStackPointer; }),
            "       MyMod at:12:00:00.011 stack:           tid:4242/abc0  " },
        { "process id",
            with(usual(noon, 12),
                [](PrefixItems& i) {
                    // The process id is padded to three digits, so 7 gives 007.
                    i.flags |= AddProcessId;
                    i.pid = 7;
                }),
            "       MyMod at:12:00:00.012 tid:4242/abc0 pid:007  " },
        { "process name",
            with(usual(noon, 13),
                [](PrefixItems& i) {
                    i.flags |= AddProcessId;
                    // With this value the process name takes the place of the pid number, and no
                    // date appears, unlike with the value 1 above.
                    i.extended = 2;
                    i.processName = "proc";
                }),
            "       MyMod at:12:00:00.013 tid:4242/abc0 proc  " },
        // A host name that puts the cut in the middle of the time stamp: the digits behind
        // the cut never show, and the blank still ends the prefix.
        { "cut inside the milliseconds",
            with(usual(noon, 123),
                [&](PrefixItems& i) {
                    i.flags |= AddHostName;
                    // Points at the last 72 characters of the 120. Host 72, blank and module 13, "
                    // at:12:00:00.1" 14 make 99 bytes, so only the first millisecond digit fits
                    // before the closing blank.
                    i.host = host.c_str() + 120 - 72;
                }),
            std::string(72, 'h') + "        MyMod at:12:00:00.1 " },
        { "cut, next millisecond",
            with(usual(noon, 456),
                [&](PrefixItems& i) {
                    i.flags |= AddHostName;
                    // Same layout, new milliseconds: of 456 only the 4 may show, so an in-place
                    // rewrite must not put the 5 over the closing blank.
                    i.host = host.c_str() + 120 - 72;
                }),
            std::string(72, 'h') + "        MyMod at:12:00:00.4 " },
        { "cut before the time",
            with(usual(noon, 457),
                [&](PrefixItems& i) {
                    i.flags |= AddHostName | AddStackPointer;
                    // All 120 characters are passed, so the host alone fills the 99 bytes and
                    // nothing of the later items may appear.
                    i.host = host.c_str();
                }),
            std::string(99, 'h') + " " },
        { "cut inside the stack mark",
            with(usual(noon, 458),
                [&](PrefixItems& i) {
                    i.flags = AddHostName | AddStackPointer | AddThreadId;
                    // Host 90 and " stack:0x" 9 make 99 bytes, so the cut falls right before the
                    // first digit of the mark and none of deadbeef shows.
                    i.host = host.c_str() + 120 - 90;
                    i.stackMarked = true;
                    i.stackMark = 0xdeadbeef;
                }),
            std::string(90, 'h') + " stack:0x " },
        { "nothing", PrefixItems {}, " " },
    };
    PrefixCache cache;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Must come before both renderings below, so that the kept cache and the fresh one read
        // the same buffer text.
        if (step.before) {
            step.before();
        }
        const std::string line = render(cache, step.items);
        EXPECT_EQ(line, fresh(step.items));
        // The literal text catches a mistake that the kept and the fresh cache would make alike.
        if (!step.expected.empty()) {
            EXPECT_EQ(line, step.expected);
        }
        EXPECT_LE(line.size(), size_t(VnTrcInternal::kPrefixArea));
    }
}

// The stamp of a traced line lies between the clock readings before and after it, also
// for lines that follow each other across a change of second.
TEST(Prefix, StampsFollowTheClockAcrossSeconds)
{
    ASSERT_TRUE(VnTrcInternal::attached());
    // Lines still waiting from before would upset the pairing of lines and stamps by index below.
    drainPieces();
    VnAtomic::store(*VnTrc_::g_puTrcFlags, AddTimestamp);
    // The pattern below has no room for a date, so the extended items are off.
    VnAtomic::store(VnTrc_::g_pTrace->uExtendedBits, 0u);
    struct Stamp {
        unsigned before, after;
    };
    std::vector<Stamp> stamps;
    const unsigned start = VnTrc::ms();
    // The clock counts milliseconds of the day and restarts at midnight. Adding a day before
    // subtracting keeps the difference right: start 86399900 and now 300 give 400.
    while (stamps.size() < 3000 && (VnTrc::ms() + 86400000u - start) % 86400000u < 1200) {
        Stamp s;
        // The two readings must enclose the trace call directly, since the stamp is checked
        // against them as lower and upper limit.
        s.before = VnTrc::ms();
        own()->trace("m");
        s.after = VnTrc::ms();
        stamps.push_back(s);
        // Pauses spread the lines over time: among 3000 lines, five pauses of 200 ms lie between
        // the first and the last.
        if (stamps.size() % 500 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    VnAtomic::store(*VnTrc_::g_puTrcFlags, 0u);
    const std::vector<std::string> lines = drainLines();
    ASSERT_EQ(lines.size(), stamps.size());
    const std::regex form(R"(^at:(\d\d):(\d\d):(\d\d)\.(\d{3})  m\n$)");
    int seconds = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
        // Back to milliseconds of the day: 12:00:01.005 gives 43201005, the unit of the two
        // readings.
        const unsigned stamp = unsigned(std::stoi(m[1]) * 3600000 + std::stoi(m[2]) * 60000
            + std::stoi(m[3]) * 1000 + std::stoi(m[4]));
        const Stamp& s = stamps[i];
        if (s.after >= s.before) { // not across midnight
            EXPECT_GE(stamp, s.before) << lines[i];
            EXPECT_LE(stamp, s.after) << lines[i];
        }
        // Counts a change of second only between two lines, not one that falls within a line's own
        // pair of readings.
        if (i > 0 && stamps[i - 1].after / 1000 != s.before / 1000)
            ++seconds;
    }
    EXPECT_GE(seconds, 1) << "the lines should span a change of second";
    EXPECT_TRUE(std::regex_match(VnTrc_::g_pcTimeBuffer, std::regex(R"(\d\d:\d\d:\d\d\.\d{3})")))
        << VnTrc_::g_pcTimeBuffer;
}

// Two threads tracing at once: every line carries the thread id of the thread that
// traced it, with the module of the object it traced through.
TEST(Prefix, EachThreadKeepsItsOwnPrefix)
{
    ASSERT_TRUE(VnTrcInternal::attached());
    drainPieces();
    VnAtomic::store(*VnTrc_::g_puTrcFlags, kUsual);
    constexpr int kLines = 1000;
    std::atomic<int> ready { 0 };
    unsigned ids[2] = {};
    auto body = [&](int t) {
        // Each thread writes only its own slot, and the slots are read after both joins, so no
        // lock is needed.
        ids[t] = unsigned(gettid());
        ready.fetch_add(1);
        // Without this wait the first thread could finish its 1000 lines before the second starts,
        // and the two would not trace at once.
        while (ready.load() < 2) { }
        for (int i = 0; i < kLines; ++i) {
            // One thread keeps the object's module while the other changes module on every line,
            // so a shared prefix would show up as a wrong name or id.
            if (t == 0)
                own()->trace("from %d", t);
            else
                own()->traceModule(i % 2 ? "Odd" : "Even", "from %d", t);
        }
    };
    std::thread a(body, 0), b(body, 1);
    a.join();
    b.join();
    VnAtomic::store(*VnTrc_::g_puTrcFlags, 0u);
    const std::vector<std::string> lines = drainLines();
    ASSERT_EQ(lines.size(), size_t(2 * kLines));
    const std::regex form(R"(^ *(\S+) at:\d\d:\d\d:\d\d\.\d{3} tid:(\d+)/[0-9a-f]+  from (\d)\n$)");
    int counts[2] = {};
    int odd = 0, even = 0;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        // The digit comes from the message, not the prefix, so it tells independently which
        // thread's id to expect. It is also an index, hence the range check next.
        const int t = std::stoi(m[3]);
        ASSERT_TRUE(t == 0 || t == 1) << line;
        ++counts[t];
        EXPECT_EQ(unsigned(std::stoul(m[2])), ids[t]) << line;
        if (t == 0) {
            EXPECT_EQ(m[1], "VNTrc") << line;
        } else {
            odd += m[1] == "Odd";
            even += m[1] == "Even";
        }
    }
    EXPECT_EQ(counts[0], kLines);
    EXPECT_EQ(counts[1], kLines);
    // The loop index alternates between odd and even, so 1000 lines give 500 of each name.
    EXPECT_EQ(odd, kLines / 2);
    EXPECT_EQ(even, kLines / 2);
}
