// The trace-view window's scale: memory per held line, appending, filters over a
// million lines (beside QSortFilterProxyModel over the same model as the peer), and the
// rate at which the window takes lines from a view socket, flat out and paced at
// 200,000 lines/s. Prints one "name: figure" line per measurement.
//
//   vntrcview_bench [LINES]      (default 1000000)
#include "livesource.h"
#include "tracemodel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSortFilterProxyModel>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VnTrcView;

namespace {

// An odd number, so the sorted times have one middle value.
constexpr int kRepeats = 5;
constexpr int kLiveRate = 200000;
constexpr int kLiveSeconds = 5;
const char* const kModules[] = { "Alarms", "Screens", "Recipes", "Archive", "Network", "VNTrc" };

// A line as the server writes it with module, time, thread, process, bit/level and
// file/line on: about 140 bytes.
QByteArray demoLine(int i)
{
    const char* module = kModules[i % 6];
    const int pid = 1000 + i % 7;
    return QByteArray(module).rightJustified(12) + " at:12:34:56."
        + QByteArray::number(100 + i % 900) + " tid:" + QByteArray::number(pid) + "/7f3a"
        + QByteArray::number(i % 4) + "c020 pid:" + QByteArray::number(pid) + "  value "
        + QByteArray::number(i) + " text "
        + (i % 97 == 0 ? "WARNING pressure high" : "abcdefghijklmnopqrstuvwxyz")
        + "  /src/hmi/alarms.cpp/" + QByteArray::number(50 + i % 30) + " (bit:0"
        + QByteArray::number(i % 8) + " lev:" + QByteArray::number(1 + i % 8) + ") ";
}

long rssKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    // statm counts in pages and its second field is the resident part. With 4096-byte pages, 1000
    // pages are 4000 KiB.
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

template <class F> double medianMs(F f)
{
    std::vector<double> ms;
    for (int r = 0; r < kRepeats; ++r) {
        QElapsedTimer t;
        t.start();
        f();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    // With five runs this is ms[2], so a single slow run, such as a cold first one, does not move
    // the result.
    return ms[ms.size() / 2];
}

void memoryAndFilters(int lines)
{
    // Read before the model exists, so that the growth covers the model and its allocator
    // overhead, not only the text.
    const long before = rssKiB();
    // The cast comes before the shift because 4 << 30 is 2^32, too large for a 32-bit int.
    TraceModel model(lines, qsizetype(4) << 30);
    QElapsedTimer t;
    t.start();
    qint64 textBytes = 0;
    constexpr int kBatch = 20000;
    for (int from = 0; from < lines; from += kBatch) {
        LineBatch batch;
        for (int i = from; i < std::min(lines, from + kBatch); ++i) {
            const QByteArray l = demoLine(i);
            textBytes += l.size();
            // The view points into l, which ends with this iteration, so it is good only during
            // the call.
            batch.addLine(std::string_view(l.constData(), size_t(l.size())));
        }
        model.appendLines(batch);
    }
    // The time includes building the demo lines, not just splitting and appending them.
    const double appendS = double(t.nsecsElapsed()) / 1e9;
    const long after = rssKiB();
    std::printf("lines held: %lld\n", (long long)model.heldLines());
    std::printf("mean line text: %.1f bytes\n", double(textBytes) / lines);
    std::printf("store per line (entry + text + chunk slack): %.1f bytes\n",
        double(model.store().chunkBytes() + model.heldLines() * qsizetype(sizeof(LineStore::Entry)))
            / lines);
    // The growth is in KiB: 200000 KiB over 1000000 lines are 204.8 bytes per line.
    std::printf("resident memory per line (process growth): %.1f bytes\n",
        double(after - before) * 1024.0 / lines);
    std::printf("split and append (line reader + store + filter): %.0f lines/s\n", lines / appendS);

    struct Case {
        const char* name;
        FilterSettings s;
    };
    // Fields that a case does not set keep their defaults. In demoLine's cycles, levels 1 to 3 are
    // three lines in eight, process 1003 is one in seven and WARNING is one in 97.
    std::vector<Case> cases(6);
    cases[0].name = "module (2 of 6)";
    cases[0].s.modules = { "alarms", "screens" };
    cases[1].name = "level 1..3";
    cases[1].s.levelMax = 3;
    cases[2].name = "process";
    cases[2].s.pid = 1003;
    cases[3].name = "text";
    cases[3].s.text = QStringLiteral("WARNING");
    cases[4].name = "regular expression";
    // Fits the lines whose number ends in 7, one in ten.
    cases[4].s.text = QStringLiteral("value [0-9]*7 text");
    cases[4].s.regex = true;
    cases[5].name = "module + level + text";
    cases[5].s.modules = { "Alarms" };
    cases[5].s.levelMax = 4;
    cases[5].s.text = QStringLiteral("value 1");
    for (const Case& c : cases) {
        const double ms = medianMs([&] { model.setFilter(c.s); });
        std::printf("filter %s over %d lines: %.1f ms (%lld shown)\n", c.name, lines, ms,
            (long long)model.rowCount());
    }
    // Back to the default filter, because the proxy below works on the rows this model shows.
    model.setFilter(FilterSettings());

    // The peer: Qt's proxy model over the same table, the same regular expression on the
    // message column.
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setFilterKeyColumn(TraceModel::Message);
    const double proxyMs = medianMs([&] {
        proxy.setFilterRegularExpression(QRegularExpression(QStringLiteral("value [0-9]*7 text")));
        // The proxy builds its row mapping lazily, so asking for the row count makes the filtering
        // happen inside the timed part. Clearing the expression afterwards lets the next repeat
        // start unfiltered, which is why the figure covers both ways.
        proxy.rowCount();
        proxy.setFilterRegularExpression(QRegularExpression());
    });
    std::printf(
        "peer QSortFilterProxyModel, same regular expression (and back): %.1f ms\n", proxyMs);
}

// A view socket in a thread of its own that sends lines; rate 0 means flat out.
struct Feeder {
    QString path;
    int lines;
    int rate;
    std::thread thread;

    void run()
    {
        // Server and socket are created here because Qt ties them to the thread that uses them.
        // This thread runs no event loop, so the blocking waitFor calls do the work.
        QLocalServer server;
        server.listen(path);
        if (!server.waitForNewConnection(10000))
            return;
        // The socket is a child of the server and is deleted with it.
        QLocalSocket* s = server.nextPendingConnection();
        const auto start = std::chrono::steady_clock::now();
        constexpr int kChunk = 1000;
        QByteArray chunk;
        for (int i = 0; i < lines; i += kChunk) {
            chunk.clear();
            for (int j = i; j < std::min(lines, i + kChunk); ++j)
                chunk += demoLine(j) + '\n';
            s->write(chunk);
            // write only queues the data. Waiting here while more than 1 MiB is pending keeps a
            // slow reader from growing the queue without limit.
            while (s->bytesToWrite() > (1 << 20))
                s->waitForBytesWritten(100);
            if (rate > 0) {
                // Due times count from the start, not from the previous chunk, so delays don't add
                // up. At 200000 lines/s the first 1000 lines are due after 5000 microseconds.
                // qint64 keeps the product from overflowing.
                const auto due
                    = start + std::chrono::microseconds(qint64(i + kChunk) * 1000000 / rate);
                std::this_thread::sleep_until(due);
            }
        }
        while (s->bytesToWrite() > 0)
            s->waitForBytesWritten(100);
        // Returning destroys the socket, so the thread first waits up to 30 s for the window's
        // side to close.
        s->waitForDisconnected(30000);
    }
};

void live(int lines, int rate, const char* name)
{
    const QString path = QDir::tempPath() + QStringLiteral("/vntrcview-bench-%1.sock").arg(rate);
    // A socket file left by a run that crashed would make listen fail.
    QLocalServer::removeServer(path);
    // The thread uses this object by reference, so it must stay alive until the join.
    Feeder feeder { path, lines, rate, {} };
    feeder.thread = std::thread([&] { feeder.run(); });
    // Gives the feeder time to listen before the source is created.
    QThread::msleep(100);
    TraceModel model(lines + 1000, qsizetype(4) << 30);
    LiveSource source(path);
    QObject::connect(&source, &LineSource::linesArrived, &model, &TraceModel::appendLines);
    QElapsedTimer t;
    t.start();
    qint64 firstAt = -1;
    // No event loop runs in main, so the source delivers its lines only inside processEvents. The
    // time limit ends the loop if lines are missing.
    while (model.heldLines() < lines && t.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (firstAt < 0 && model.heldLines() > 0)
            firstAt = t.nsecsElapsed();
    }
    // Timed from the first lines seen, which leaves out connecting. If none came, firstAt is still
    // -1 and the max makes it 0.
    const double s = double(t.nsecsElapsed() - std::max<qint64>(firstAt, 0)) / 1e9;
    std::printf("%s: %lld of %d lines in %.2f s = %.0f lines/s\n", name,
        (long long)model.heldLines(), lines, s, double(model.heldLines()) / s);
    source.deleteLater();
    QCoreApplication::processEvents();
    feeder.thread.join();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A value below 1000, or text that atoi reads as 0, becomes 1000.
    const int lines = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 1000000;
    memoryAndFilters(lines);
    live(lines, 0, "live from a view socket, flat out");
    // Sends 200000 * 5 = 1000000 lines whatever the argument says, so this run lasts about five
    // seconds if the window keeps up.
    live(kLiveRate * kLiveSeconds, kLiveRate, "live from a view socket, paced at 200000 lines/s");
    return 0;
}
