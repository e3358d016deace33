/*
 * Formats a message into a stack buffer and sends it to descriptor 2 in a single write. report
 * returns early in quiet mode, while reportError ignores that flag and also passes the finished
 * text to the debug file.
 */
#include "report.h"

#include "vntrc/vntrc.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace VnSvc {

namespace {

std::atomic<bool> g_quiet { false };

void writeMessage(const char* format, va_list args, bool toDebugFile)
{
    char text[1200];
    int n = std::snprintf(text, sizeof text, "vntrcsvc: ");
    n += std::vsnprintf(text + n, sizeof text - size_t(n) - 1, format, args);
    // vsnprintf returns the untruncated length: 3000 characters give n = 3010, cut to 1198 so
    // newline and zero fill the last two bytes.
    if (n > int(sizeof text) - 2)
        n = int(sizeof text) - 2;
    text[n++] = '\n';
    text[n] = 0;
    ssize_t ignored = ::write(2, text, size_t(n));
    (void)ignored;
    if (toDebugFile)
        VnTrc::ods("%s", text);
}

} // namespace

void setQuiet(bool quiet)
{
    g_quiet.store(quiet, std::memory_order_relaxed);
}
bool quiet()
{
    return g_quiet.load(std::memory_order_relaxed);
}

void report(const char* format, ...)
{
    if (quiet())
        return;
    va_list args;
    va_start(args, format);
    writeMessage(format, args, false);
    va_end(args);
}

void reportError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    writeMessage(format, args, true);
    va_end(args);
}

} // namespace VnSvc
