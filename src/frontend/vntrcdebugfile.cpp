// The debug text file ($TMPDIR/VnTrcDebug.txt) of VnTrc::ods: where the library says
// what goes wrong with tracing itself. Every process of every user of the trace area
// writes it, so it stays bounded whatever goes wrong: past kDebugFileMax it is renamed
// to "VnTrcDebug.txt.1" (replacing the one before) and begun anew, and a process writes
// the same line (one cause) at most once a minute.
#include "platform/vnplatform_p.h"
#include "vntrc/vnhub.h"
#include "vntrc/vntrc.h"

#include <QByteArray>
#include <QFile>

#include <ace/Process_Mutex.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr off_t kDebugFileMax = 1024 * 1024;
constexpr long kSameCauseMs = 60 * 1000;
constexpr int kCausesKept = 64;

struct CauseSeen {
    uint64_t key = 0;
    long atMs = 0;
    bool used = false;
};

uint64_t causeKey(const char* text)
{
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (const char* p = text; *p; ++p)
        h = (h ^ uint64_t(static_cast<unsigned char>(*p))) * 1099511628211ull;
    return h;
}

// True when this process may write a line of text's cause now. The table keeps the
// kCausesKept causes seen last; a cause pushed out of it counts as new.
bool causeDue(const char* text)
{
    // Live until the process ends: lines are still written while the library unloads.
    static std::mutex& mutex = *new std::mutex;
    static CauseSeen* seen = new CauseSeen[kCausesKept];
    const uint64_t key = causeKey(text);
    const long now = VnPlatform::monotonicMs();
    std::lock_guard<std::mutex> lock(mutex);
    int oldest = 0;
    for (int i = 0; i < kCausesKept; ++i) {
        if (seen[i].used && seen[i].key == key) {
            if (now - seen[i].atMs < kSameCauseMs)
                return false;
            seen[i].atMs = now;
            return true;
        }
        if (!seen[i].used || (seen[oldest].used && seen[i].atMs < seen[oldest].atMs))
            oldest = i;
    }
    seen[oldest] = CauseSeen { key, now, true };
    return true;
}

// Opens the debug file for appending: a plain file with one name, opened without
// following a symlink or waiting on a FIFO (TMPDIR is often /tmp, where any user may
// plant a FIFO, which would block every process's messages behind the mutex, or a second
// name of another file). A file that reached kDebugFileMax is moved aside first; where
// the name cannot be moved (another user's file in a sticky TMPDIR) it is emptied
// instead. -1 when there is none to write.
int openDebugFile(const QByteArray& path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.constData(),
            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (fd < 0)
            return -1;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
            ::close(fd);
            return -1;
        }
        if (st.st_size < kDebugFileMax)
            return fd;
        if (attempt == 0 && ::rename(path.constData(), (path + ".1").constData()) == 0) {
            ::close(fd);
            continue;
        }
        if (::ftruncate(fd, 0) == 0)
            return fd;
        ::close(fd);
        return -1;
    }
    return -1;
}

} // namespace

void VnTrc::ods(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    VnHub::vsprint(text, sizeof text, format, args);
    va_end(args);
    if (!causeDue(text))
        return;

    // Every user of the trace area writes this file: the mutex is usable by all of them.
    ACE_Process_Mutex mutex(VnPlatform::ipcName("VnTrcDebug").c_str(), nullptr, 0666);
    mutex.acquire();
    const QByteArray path = QFile::encodeName(VnPlatform::tempDirectory()) + "/VnTrcDebug.txt";
    const int fd = openDebugFile(path);
    if (fd >= 0) {
        const ssize_t written = ::write(fd, text, strlen(text));
        (void)written;
        ::close(fd);
    }
    mutex.release();
}
