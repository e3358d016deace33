// vntrcview: the trace-view window. Shows the trace live from the trace server, or a
// trace file with its rotations, and switches the modules' trace bits.
#include "tracemodel.h"
#include "tracewindow.h"

#include "frontend/vntrcsettings_p.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrc.h"

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads the command line, opens the trace window on the chosen source and runs the event loop. The
// program's own options are parsed before QApplication exists, so help, version and usage errors
// end the program without a display. No file means the live view, one file is opened alone and
// several are opened together. When a picture is asked for, a timer in the event loop saves it and
// ends the loop, and its result becomes the exit status.
constexpr int kUsageError = 2;
using VnTrcSettings::Id;
// The bounds come from the settings table, so the option and the stored setting share one range.
// The help text and the message for --max-lines spell their numbers out and have to be changed
// along with the table.
constexpr long long kMinLines = VnTrcSettings::setting(Id::ViewHistorySize).min;
constexpr long long kMaxLines = VnTrcSettings::setting(Id::ViewHistorySize).max;
static_assert(VnTrcSettings::setting(Id::ViewHistorySize).defaultValue
    == VnTrcView::TraceModel::kDefaultMaxLines);
constexpr int kSettleMs = 700; // no new line for this long: the picture is taken
constexpr int kScreenshotLimitMs = 15000;

const char* const kHelp = R"(Usage: vntrcview [OPTION]... [TRACE_FILE]...

The trace-view window: a table of trace lines with filters (modules, level range,
process, thread, text or regular expression), search, follow, copy and save, and a
panel of every module of the shared trace area with its bits and level. A change in
the panel takes effect at once in every process, as 'vntrcctl set' and 'level' do.

Without TRACE_FILE the window shows the lines live from the trace server's view
socket; the trace server opens it on its own when common flag bit 19
("! datasink: traceView") comes on and a display is present.

  TRACE_FILE, --file PATH  show this trace file and its rotations (PATH.1, ...),
                           following it as it grows, is rotated or replaced; also
                           a central syslog collector's file of RFC 5424 messages
                           (one a line), with a host column and host filter; give
                           several files (stations) to see them merged into one
                           time order
  --live                   show the lines from the trace server (the default)
  --max-lines N            hold at most N lines, dropping the oldest (default: the
                           setting VN_TRC_TRACE_VIEW_HISTORY_SIZE, else 2000000; the
                           window also holds at most 384 MiB of lines whatever N is)
  --show-module NAME       open the module panel on module NAME
  --screenshot PNG         write a picture of the window to PNG once the lines are in,
                           and exit (status 1 when it cannot be written)
  --screenshot-delay MS    take that picture MS milliseconds after the start instead
                           (for a live view whose lines come and go)
  --help                   show this help and exit
  --version                show the version and exit

The trace area is found through VN_HMI_DIRS, as for every program of the system.
Standard Qt options (-platform, -display, ...) are accepted as well.
)";

struct Options {
    // Empty or 0 means not given. The parser accepts no 0 for either number, so main() can tell
    // the two cases apart.
    QStringList files;
    QString showModule;
    QString screenshot;
    qsizetype maxLines = 0; // 0: from the settings
    int screenshotDelayMs = 0; // 0: once the lines settled
};

// "Number of lines the trace-view window keeps": the output setting of the trace
// directory, within the window's bounds; the default without it.
qsizetype historySetting()
{
    // Called only when --max-lines was not given.
    VnHmiSettingsQt settings(VnTrc::getDirectory());
    return qsizetype(VnTrcSettings::number(settings, Id::ViewHistorySize).value);
}

int usageError(const char* message)
{
    std::fprintf(stderr, "vntrcview: %s\n(see 'vntrcview --help')\n", message);
    // The code is not negative, so main() takes it as an exit code and stops.
    return kUsageError;
}

// Parses the program's own options; Qt's own are left for QApplication. Returns -1 to
// go on, or the exit code.
int parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(a, "--version") == 0) {
            std::printf("vntrcview %s\n", VNTRC_PROJECT_VERSION);
            return 0;
        }
        if (std::strcmp(a, "--live") == 0) {
            // Drops only the files named before it: "a.out --live" shows the live view, while
            // "--live a.out" shows the file.
            options.files.clear();
        } else if (std::strcmp(a, "--file") == 0) {
            // The next argument is taken as the value even when it begins with a dash; only a
            // missing one is an error.
            if (++i >= argc)
                return usageError("--file needs a PATH");
            options.files.append(QString::fromLocal8Bit(argv[i]));
        } else if (std::strcmp(a, "--show-module") == 0) {
            if (++i >= argc)
                return usageError("--show-module needs a NAME");
            options.showModule = QString::fromLocal8Bit(argv[i]);
        } else if (std::strcmp(a, "--screenshot") == 0) {
            if (++i >= argc)
                return usageError("--screenshot needs a PATH");
            options.screenshot = QString::fromLocal8Bit(argv[i]);
        } else if (std::strcmp(a, "--screenshot-delay") == 0) {
            if (++i >= argc)
                return usageError("--screenshot-delay needs a number of milliseconds");
            char* end = nullptr;
            const long long ms = std::strtoll(argv[i], &end, 10);
            // Rejects text without digits, trailing characters such as "700ms", and values out of
            // range. A number too large for long long is caught too, since strtoll then returns
            // the largest or smallest value.
            if (end == argv[i] || *end != '\0' || ms < 1 || ms > 600000)
                return usageError("--screenshot-delay takes 1 to 600000 milliseconds");
            options.screenshotDelayMs = int(ms);
        } else if (std::strcmp(a, "--max-lines") == 0) {
            if (++i >= argc)
                return usageError("--max-lines needs a number");
            char* end = nullptr;
            const long long n = std::strtoll(argv[i], &end, 10);
            if (end == argv[i] || *end != '\0' || n < kMinLines || n > kMaxLines)
                return usageError("--max-lines takes a number from 1000 to 100000000");
            options.maxLines = qsizetype(n);
        } else if (a[0] != '-') {
            options.files.append(QString::fromLocal8Bit(a));
        } else if (std::strncmp(a, "--", 2) == 0) {
            // Every double-dash option not handled above is an error, so Qt's options have to be
            // written with a single dash here. For those, a following word without a dash is
            // skipped as the value: in "-platform offscreen a.out" only a.out becomes a trace
            // file.
            std::fprintf(stderr, "vntrcview: unknown option %s\n(see 'vntrcview --help')\n", a);
            return kUsageError;
        } else if (i + 1 < argc && argv[i + 1][0] != '-') {
            ++i; // a Qt option with its value, such as -platform offscreen
        }
    }
    return -1;
}

// Waits until lines have arrived and no more came for a moment, then writes the picture
// and ends the program.
void takeScreenshotWhenSettled(VnTrcView::TraceWindow& window, const QString& path)
{
    auto* poll = new QTimer(&window);
    // On the heap because the timer's lambda uses both counters long after this function has
    // returned. The -1 matches no line count, so the first tick never looks settled.
    auto* lastCount = new qsizetype(-1);
    auto* waited = new int(0);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, path, poll, lastCount, waited] {
        const qsizetype count = window.model()->heldLines();
        *waited += kSettleMs;
        // Goes on waiting while there are no lines or the count has changed since the last tick.
        // With 0 lines at 700 ms, 500 at 1400 and 500 at 2100, the picture is taken at 2100. The
        // limit ends the wait in any case: the 22nd tick, at 15400 ms, is the first past 15000,
        // and the picture is then taken even of an empty window.
        if ((count == 0 || count != *lastCount) && *waited < kScreenshotLimitMs) {
            *lastCount = count;
            return;
        }
        // Stopped before the counters are freed, as another tick would read them.
        poll->stop();
        delete lastCount;
        delete waited;
        // The format is given, so the file is a PNG whatever its suffix.
        const bool ok = window.grab().save(path, "PNG");
        if (!ok)
            std::fprintf(stderr, "vntrcview: cannot write %s\n", path.toLocal8Bit().constData());
        QApplication::exit(ok ? 0 : 1);
    });
    poll->start(kSettleMs);
}

} // namespace

int main(int argc, char** argv)
{
    // Has to live until app.exec() returns: the delayed screenshot's lambda holds a reference to
    // it.
    Options options;
    const int done = parseOptions(argc, argv, options);
    if (done >= 0)
        return done;

    // Qt picks its own options out of argv here, which parseOptions() has only read. The window is
    // declared after the application and so is destroyed before it.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vntrcview"));
    QApplication::setApplicationVersion(QStringLiteral(VNTRC_PROJECT_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("vntrcview"));

    // 0 means that no --max-lines was given, and the stored setting decides.
    VnTrcView::TraceWindow window(options.maxLines > 0 ? options.maxLines : historySetting());
    window.restoreStoredGeometry();
    QStringList files;
    // Relative paths are resolved once, against the directory the program was started in.
    for (const QString& file : options.files)
        files.append(QFileInfo(file).absoluteFilePath());
    if (files.isEmpty())
        window.connectLive();
    else if (files.size() == 1)
        window.openTraceFile(files.front());
    else
        window.openTraceFiles(files);
    if (!options.showModule.isEmpty())
        window.showModule(options.showModule.toUtf8());
    window.show();
    // This picture is taken after the fixed delay whether or not lines have arrived; without a
    // delay the settling poll below decides the moment. Both only set timers, which fire once
    // app.exec() runs.
    if (!options.screenshot.isEmpty() && options.screenshotDelayMs > 0)
        QTimer::singleShot(options.screenshotDelayMs, &window, [&window, &options] {
            const bool ok = window.grab().save(options.screenshot, "PNG");
            if (!ok)
                std::fprintf(stderr, "vntrcview: cannot write %s\n",
                    options.screenshot.toLocal8Bit().constData());
            QApplication::exit(ok ? 0 : 1);
        });
    else if (!options.screenshot.isEmpty())
        takeScreenshotWhenSettled(window, options.screenshot);
    // Returns the value given to QApplication::exit(), so a picture that could not be written
    // gives status 1.
    return app.exec();
}
