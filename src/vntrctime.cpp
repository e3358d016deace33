// Time of day in milliseconds and as text, and small utilities: atomic add, sleep,
// the last-resort debug text file.
//
// The time texts are built per thread and then copied, byte by byte with relaxed
// atomic stores, into the process-wide VnTrc_::g_pcTimeBuffer, which thus always holds
// the latest text of the process while every caller keeps its own until its next call.
#include "vntrc_p.h"

#include "platform/vnplatform.h"
#include "vntrc/vnhub.h"

#include <QDate>
#include <QFile>
#include <QTime>

#include <ace/OS_NS_unistd.h>
#include <ace/Process_Mutex.h>
#include <ace/Time_Value.h>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Turns the milliseconds since local midnight into text, and offers an atomic add, a sleep and a
// debug file shared between processes. The time functions take one reading of ms(), format it into
// the thread's t_timeText and end in publishTimeText, which copies that text to the process-wide
// buffer and returns the thread's own. A returned pointer therefore shows new text after the same
// thread's next call of at, atDate or ativ.
constexpr int64_t kDayMs = 86400000;

thread_local char t_timeText[30];

const char* publishTimeText()
{
    // The whole array is copied, not just the text, so the terminating zero goes along;
    // g_pcTimeBuffer needs at least as many elements.
    for (size_t i = 0; i < sizeof t_timeText; ++i)
        VnAtomic::store(VnTrc_::g_pcTimeBuffer[i], t_timeText[i]);
    return t_timeText;
}

void formatTime(char* out, int size, unsigned m)
{
    // For example, m = 3723004 gives "01:02:03.004".
    VnHub::sprint(out, size, "%02d:%02d:%02d.%03d", int((m / 3600000) % 24), int((m / 60000) % 60),
                  int((m / 1000) % 60), int(m % 1000));
}

} // namespace

unsigned VnTrc::ms()
{
    static const QTime midnight(0, 0, 0, 0);
    return unsigned(midnight.msecsTo(QTime::currentTime()));
}

const char* VnTrc::at(unsigned* puMs)
{
    const unsigned m = ms();
    formatTime(t_timeText, sizeof t_timeText, m);
    if (puMs)
        *puMs = m;
    return publishTimeText();
}

const char* VnTrc::atDate(unsigned* puMs)
{
    const unsigned m = ms();
    const QDate d = QDate::currentDate();
    VnHub::sprint(t_timeText, sizeof t_timeText, "%04d/%02d/%02d-%02d:%02d:%02d.%03d", d.year(),
                  d.month(), d.day(), int((m / 3600000) % 24), int((m / 60000) % 60),
                  int((m / 1000) % 60), int(m % 1000));
    if (puMs)
        *puMs = m;
    return publishTimeText();
}

const char* VnTrc::ativ(unsigned* puPrevious)
{
    const unsigned now = ms();
    formatTime(t_timeText, sizeof t_timeText, now);
    const int len = int(strlen(t_timeText));
    // Null or 0xFFFFFFFF means that no earlier time is known, so no interval can be given.
    if (!puPrevious || *puPrevious == 0xFFFFFFFF) {
        VnHub::sprint(t_timeText + len, int(sizeof t_timeText) - len, "(?)");
    } else {
        // Signed 64-bit, so that a midnight in between shows as a negative difference: previous
        // 86399900 and now 250 give -86399650, plus one day 350, printed as "(0.350)".
        int64_t d = int64_t(now) - int64_t(*puPrevious);
        if (d < 0)
            d += kDayMs;
        VnHub::sprint(t_timeText + len, int(sizeof t_timeText) - len, "(%u.%03u)",
                      unsigned(d / 1000), unsigned(d % 1000));
    }
    // Stored last, after the old value was used: a caller passing the same variable again gets the
    // time between its calls.
    if (puPrevious)
        *puPrevious = now;
    return publishTimeText();
}

// Works on its own copy of the argument, so the caller's value is not moved on.
const char* VnTrc::ativ(unsigned previous) { return ativ(&previous); }

int VnTrc::atomicAdd(volatile int* target, int addend)
{
    // Returns the value after the addition.
    return __atomic_add_fetch(const_cast<int*>(target), addend, __ATOMIC_SEQ_CST);
}

void VnTrc::sleep(int milliseconds)
{
    if (milliseconds < 0)
        return;
    // Requests of 0, 1 and 2 are raised to 3; only negative ones return at once.
    if (milliseconds < 3)
        milliseconds = 3;
    ACE_OS::sleep(ACE_Time_Value(milliseconds / 1000, (milliseconds % 1000) * 1000));
}

void VnTrc::ods(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    VnHub::vsprint(text, sizeof text, format, args);
    va_end(args);

    // Held from before the open until after the close, so that processes using the same name
    // append one after the other.
    ACE_Process_Mutex mutex(VnPlatform::ipcName("VnTrcDebug").c_str());
    mutex.acquire();
    const QByteArray path = QFile::encodeName(VnPlatform::tempDirectory()) + "/VnTrcDebug.txt";
    // O_NOFOLLOW makes the open fail when the file name is a symbolic link; the text is then
    // dropped.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                          0666);
    if (fd >= 0) {
        const ssize_t written = ::write(fd, text, strlen(text));
        (void)written;
        ::close(fd);
    }
    mutex.release();
}

void VnTrc::nop() {}
bool VnTrc::always() { return true; }
bool VnTrc::never() { return false; }
