// Shared pieces of the commands: messages, exit codes, parsing.
#include "ctlsupport.h"

#include <unistd.h>

#include "area/vntrcstate_p.h"
#include "vntrc/vntrc.h"

#include <cstdio>

namespace VnTrcCtl {

QByteArray terminalSafe(const QByteArray& text)
{
    static const bool tty = isatty(STDOUT_FILENO) == 1;
    return tty ? escapeControls(text) : text;
}

void print(const QByteArray& line)
{
    // Names and texts from the area and the strings files reach a terminal escaped; the
    // line ends of the tool's own multi-line texts stay.
    const QList<QByteArray> parts = line.split('\n');
    QByteArray shown;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0)
            shown += '\n';
        shown += terminalSafe(parts[i]);
    }
    std::fwrite(shown.constData(), 1, size_t(shown.size()), stdout);
    std::fputc('\n', stdout);
}

int fail(const QByteArray& message)
{
    std::fprintf(stderr, "vntrcctl: %s\n", message.constData());
    return Failure;
}

namespace {
const char* g_synopsis = nullptr;
}

void setSynopsis(const char* synopsis)
{
    g_synopsis = synopsis;
}

int usage(const char* command, const QByteArray& message)
{
    std::fprintf(stderr, "vntrcctl: %s: %s\n", command, escapeControls(message).constData());
    if (g_synopsis)
        std::fprintf(stderr, "Usage: vntrcctl %s\n", g_synopsis);
    std::fprintf(stderr, "(see 'vntrcctl %s --help')\n", command);
    return UsageError;
}

std::optional<long long> parseNumber(const QByteArray& text, long long min, long long max)
{
    bool ok = false;
    const long long value = text.toLongLong(&ok, 10);
    if (!ok || value < min || value > max)
        return std::nullopt;
    return value;
}

bool requireArea()
{
    if (VnTrcInternal::attached())
        return true;
    // The trace directory itself was found usable; why the attach failed is the library's
    // line in its debug text file.
    const QByteArray command
        = g_synopsis ? QByteArray(g_synopsis).split(' ').first() + ": " : QByteArray();
    fail(command + "cannot attach the shared trace area in "
        + escapeControls(VnTrc::getDirectory().toUtf8())
        + " (the reason is in $TMPDIR/VnTrcDebug.txt)");
    return false;
}

} // namespace VnTrcCtl
