// Time of day in milliseconds and as text, and small utilities: atomic add, sleep,
// the last-resort debug text file.
//
// The time texts are built per thread and then copied, byte by byte with relaxed
// atomic stores, into the process-wide VnTrc_::g_pcTimeBuffer, which thus always holds
// the latest text of the process while every caller keeps its own until its next call.
// The line prefix keeps its own copy of the text per thread (vntrcprefix.cpp) and
// publishes it here too.
#include "area/vntrcatomic_p.h"
#include "frontend/vntrctime_p.h"
#include "vntrc/vntrc.h"

#include "platform/vnplatform_p.h"
#include "vntrc/vnhub.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QTime>

#include <ace/OS_NS_unistd.h>
#include <ace/Process_Mutex.h>
#include <ace/Time_Value.h>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t kDayMs = 86400000;

VNTRC_HOT_TLS thread_local char t_timeText[VnTrcInternal::kTimeTextSize];

// The key of the text in VnTrc_::g_pcTimeBuffer.
std::atomic<int64_t> g_publishedKey { VnTrcInternal::kNoTimeKey };

const char* publishOwnText(int64_t key)
{
    VnTrcInternal::publishTimeText(t_timeText, key);
    return t_timeText;
}

char* putDigits(char* p, unsigned value, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = char('0' + value % 10);
        value /= 10;
    }
    return p + digits;
}

// "HH:MM:SS.mmm" of a millisecond value: on every traced line with a time stamp, so
// written digit by digit rather than through the printf machinery.
char* putTimeOfDay(char* p, unsigned m)
{
    p = putDigits(p, (m / 3600000) % 24, 2);
    *p++ = ':';
    p = putDigits(p, (m / 60000) % 60, 2);
    *p++ = ':';
    p = putDigits(p, (m / 1000) % 60, 2);
    *p++ = '.';
    return putDigits(p, m % 1000, 3);
}

// The local time's offset from UTC, refreshed once a minute: clock_gettime plus this
// offset is what QTime::currentTime() gives, without its per-call look at the time
// zone file (which costs microseconds and an allocation on every traced line).
std::atomic<long> g_utcOffsetSeconds { 0 };
std::atomic<int64_t> g_offsetValidUntil { 0 };

long utcOffsetAt(time_t utcSeconds)
{
    if (utcSeconds < g_offsetValidUntil.load(std::memory_order_acquire))
        return g_utcOffsetSeconds.load(std::memory_order_relaxed);
    struct tm local = {};
    localtime_r(&utcSeconds, &local);
    g_utcOffsetSeconds.store(local.tm_gmtoff, std::memory_order_relaxed);
    g_offsetValidUntil.store((int64_t(utcSeconds) / 60 + 1) * 60, std::memory_order_release);
    return local.tm_gmtoff;
}

// Year, month and day of a day count since 1970-01-01 (proleptic Gregorian calendar).
void civilFromDays(int64_t z, int* year, int* month, int* day)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *day = int(doy - (153 * mp + 2) / 5 + 1);
    *month = int(mp < 10 ? mp + 3 : mp - 9);
    *year = int(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

} // namespace

VnTrcInternal::LocalTime VnTrcInternal::localTimeNow()
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return { int64_t(now.tv_sec) + utcOffsetAt(now.tv_sec), unsigned(now.tv_nsec / 1000000) };
}

unsigned VnTrcInternal::msOfDay(LocalTime t)
{
    const int64_t secondsOfDay = ((t.seconds % 86400) + 86400) % 86400;
    return unsigned(secondsOfDay * 1000 + t.millis);
}

int VnTrcInternal::formatLocalTime(char* out, LocalTime t, bool withDate)
{
    const unsigned m = msOfDay(t);
    char* p = out;
    if (withDate) {
        const int64_t days = t.seconds >= 0 ? t.seconds / 86400 : (t.seconds - 86399) / 86400;
        int year = 0, month = 0, dayOfMonth = 0;
        civilFromDays(days, &year, &month, &dayOfMonth);
        if (year < 0 || year > 9999) { // not four digits: what "%04d" makes of it
            VnHub::sprint(out, kTimeTextSize, "%04d/%02d/%02d-%02d:%02d:%02d.%03d", year, month,
                dayOfMonth, int((m / 3600000) % 24), int((m / 60000) % 60), int((m / 1000) % 60),
                int(m % 1000));
            return int(strlen(out));
        }
        p = putDigits(p, unsigned(year), 4);
        *p++ = '/';
        p = putDigits(p, unsigned(month), 2);
        *p++ = '/';
        p = putDigits(p, unsigned(dayOfMonth), 2);
        *p++ = '-';
    }
    p = putTimeOfDay(p, m);
    *p = 0;
    return int(p - out);
}

void VnTrcInternal::publishTimeText(const char* text, int64_t key)
{
    if (key != kNoTimeKey && g_publishedKey.load(std::memory_order_relaxed) == key)
        return;
    for (int i = 0; i < kTimeTextSize; ++i) {
        const char c = text[i];
        if (VnAtomic::load(VnTrc_::g_pcTimeBuffer[i]) != c)
            VnAtomic::store(VnTrc_::g_pcTimeBuffer[i], c);
        if (c == 0)
            break;
    }
    g_publishedKey.store(key, std::memory_order_relaxed);
}

unsigned VnTrc::ms()
{
    return VnTrcInternal::msOfDay(VnTrcInternal::localTimeNow());
}

const char* VnTrc::at(unsigned* puMs)
{
    const VnTrcInternal::LocalTime now = VnTrcInternal::localTimeNow();
    VnTrcInternal::formatLocalTime(t_timeText, now, false);
    if (puMs)
        *puMs = VnTrcInternal::msOfDay(now);
    return publishOwnText(VnTrcInternal::timeKey(now, false));
}

// Date and time from one reading of the clock, so that a stamp taken at midnight never
// joins one day's date to the other day's time.
const char* VnTrc::atDate(unsigned* puMs)
{
    const VnTrcInternal::LocalTime now = VnTrcInternal::localTimeNow();
    VnTrcInternal::formatLocalTime(t_timeText, now, true);
    if (puMs)
        *puMs = VnTrcInternal::msOfDay(now);
    return publishOwnText(VnTrcInternal::timeKey(now, true));
}

const char* VnTrc::ativ(unsigned* puPrevious)
{
    const VnTrcInternal::LocalTime reading = VnTrcInternal::localTimeNow();
    const int len = VnTrcInternal::formatLocalTime(t_timeText, reading, false);
    const unsigned now = VnTrcInternal::msOfDay(reading);
    if (!puPrevious || *puPrevious == 0xFFFFFFFF) {
        VnHub::sprint(t_timeText + len, int(sizeof t_timeText) - len, "(?)");
    } else {
        int64_t d = int64_t(now) - int64_t(*puPrevious);
        if (d < 0)
            d += kDayMs;
        VnHub::sprint(t_timeText + len, int(sizeof t_timeText) - len, "(%u.%03u)",
            unsigned(d / 1000), unsigned(d % 1000));
    }
    if (puPrevious)
        *puPrevious = now;
    return publishOwnText(VnTrcInternal::kNoTimeKey);
}

const char* VnTrc::ativ(unsigned previous)
{
    return ativ(&previous);
}

int VnTrc::atomicAdd(volatile int* target, int addend)
{
    return __atomic_add_fetch(const_cast<int*>(target), addend, __ATOMIC_SEQ_CST);
}

void VnTrc::sleep(int milliseconds)
{
    if (milliseconds < 0)
        return;
    if (milliseconds < 3)
        milliseconds = 3;
    ACE_OS::sleep(ACE_Time_Value(milliseconds / 1000, (milliseconds % 1000) * 1000));
}

void VnTrc::nop() { }
bool VnTrc::always()
{
    return true;
}
bool VnTrc::never()
{
    return false;
}
