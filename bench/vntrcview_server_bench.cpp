// The window live from a real trace server: a thread of this process traces lines paced
// at a given rate into the ring; the server writes them to the trace file and, with the
// view sink on, to the window's LiveSource and model in the main thread. Run once with
// the view sink on and once with it off, it shows whether the window keeps up and
// whether it slows the file sink.
//
//   vntrcview_server_bench VNTRCSVC [LINES] [RATE]     (default 1000000 at 200000 lines/s)
//
// Prints, per run, when the last line reached the file and the window after the last
// statement, and how many lines the window got (and dropped, as the sink marked).
#include "livesource.h"
#include "tracemodel.h"

#include "area/vntrcatomic_p.h"
#include "frontend/vntrcown_p.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcpoint.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

const char* const kNames[VnTrcCondition::kBitCount]
    = { "bench", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
const char* const kDescs[VnTrcCondition::kBitCount] = { "bench lines", "", "", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "" };
VNTRC_DEFINE_MODULE(benchModObj, "ViewBench", kNames, kDescs, 0, 0)

constexpr int kTimeoutMs = 120000;
constexpr int kPaceChunk = 1000;

// Counts the lines of a growing file from where it left off.
struct LineCounter {
    QString path;
    qint64 offset = 0;
    qint64 lines = 0;
    qint64 poll()
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
            return lines;
        const QByteArray bytes = f.readAll();
        offset += bytes.size();
        lines += bytes.count('\n');
        return lines;
    }
};

pid_t startServer(const char* path)
{
    pid_t pid = -1;
    char* argv[] = { const_cast<char*>(path), const_cast<char*>("-Quiet"), nullptr };
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0)
        return -1;
    return pid;
}

void stopServer(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void run(const char* server, int lines, int rate, bool withView)
{
    VnTrc* own = VnTrcInternal::ownModuleObj();
    unsigned& common = own->commonBits();
    if (withView)
        VnAtomic::orBits(common, VnTrcFlag::SinkTraceView);
    else
        VnAtomic::andBits(common, ~VnTrcFlag::SinkTraceView);
    const QString traceFile = VnTrc::getDirectory() + QStringLiteral("/../log/vntrc/vntrc.out");
    QFile::remove(traceFile);
    const pid_t pid = startServer(server);
    const QString socket = VnTrcView::LiveSource::defaultSocketPath();
    QElapsedTimer wait;
    wait.start();
    while (withView && !QFileInfo(socket).exists() && wait.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    VnTrcView::TraceModel model(lines + 100000, qsizetype(4) << 30);
    std::unique_ptr<VnTrcView::LiveSource> source;
    if (withView) {
        source = std::make_unique<VnTrcView::LiveSource>();
        QObject::connect(source.get(), &VnTrcView::LineSource::linesArrived, &model,
            &VnTrcView::TraceModel::appendLines);
        while (!source->isConnected() && wait.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> writerDoneNs { -1 };
    std::thread writer([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < lines; ++i) {
            VNTRC(benchModObj, 1, 0x1, "bench line %d value %d text abcdefghijklmnopqrstuvwxyz", i,
                i * 7);
            if (i + 1 == lines)
                break;
            if ((i + 1) % kPaceChunk == 0)
                std::this_thread::sleep_until(
                    start + std::chrono::microseconds(qint64(i + 1) * 1000000 / rate));
        }
        writerDoneNs = clock.nsecsElapsed();
    });
    LineCounter file { traceFile };
    qint64 fileDoneNs = -1;
    qint64 viewDoneNs = -1;
    while (clock.elapsed() < kTimeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (fileDoneNs < 0 && file.poll() >= lines)
            fileDoneNs = clock.nsecsElapsed();
        if (viewDoneNs < 0 && withView && model.heldLines() >= lines)
            viewDoneNs = clock.nsecsElapsed();
        if (fileDoneNs >= 0 && (!withView || viewDoneNs >= 0))
            break;
    }
    writer.join();
    qint64 markers = 0;
    for (qsizetype i = 0; i < model.heldLines(); ++i)
        markers += model.store().entry(i).kind == VnTrcView::LineKind::Marker ? 1 : 0;
    const double writerS = double(writerDoneNs) / 1e9;
    std::printf("view sink %s: %d lines traced in %.2f s (%.0f lines/s)\n", withView ? "on" : "off",
        lines, writerS, lines / writerS);
    std::printf("  file sink: %lld lines, last %.0f ms after the last statement\n",
        (long long)file.lines, fileDoneNs < 0 ? -1.0 : double(fileDoneNs - writerDoneNs) / 1e6);
    if (withView)
        std::printf(
            "  window: %lld lines (%lld drop markers), last %.0f ms after the last statement\n",
            (long long)model.heldLines(), (long long)markers,
            viewDoneNs < 0 ? -1.0 : double(viewDoneNs - writerDoneNs) / 1e6);
    source.reset();
    stopServer(pid);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vntrcview_server_bench VNTRCSVC [LINES] [RATE]\n");
        return 2;
    }
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    QCoreApplication app(argc, argv);
    const int lines = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 1000000;
    const int rate = argc > 3 ? std::max(1000, std::atoi(argv[3])) : 200000;
    VnTrc::setFileSize(0);
    VnTrc* own = VnTrcInternal::ownModuleObj();
    VnAtomic::orBits(own->commonBits(),
        VnTrcFlag::SinkFile | VnTrcFlag::AddModuleName | VnTrcFlag::AddTimestamp
            | VnTrcFlag::AddThreadId | VnTrcFlag::AddProcessId);
    VnAtomic::andBits(own->commonBits(), ~VnTrcFlag::TracingOff);
    VnAtomic::store(benchModObj()->bits(), 0x7FFFFFFFu);
    run(argv[1], lines, rate, false);
    run(argv[1], lines, rate, true);
    return 0;
}
