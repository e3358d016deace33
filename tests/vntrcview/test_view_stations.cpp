// Reading the central store as a plant does: stations (trace areas with servers of
// their own, each in a UTS namespace with its own host name and its own time zone)
// forward over RELP with TLS to one central rsyslogd, which writes the messages as
// received into one merged file and one file per host. vntrcctl log and the window
// read them: --host shows one station's lines, several files give one time order with
// every line of each, and the window shows the host column and filters by host.
//
// Needs root (unshare --uts for the host names) and rsyslogd with imrelp; skips with a
// message otherwise.
#include "viewtest.h"

#include "filterbar.h"
#include "support/collector.h"
#include "support/testsupport.h"
#include "tracemodel.h"
#include "tracewindow.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTableView>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace VnCollector;
using namespace VnTrcView;

namespace {

// Common flags: file/line, time, thread id, process id, module name, bit and level.
constexpr unsigned kLineItems = 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000;
constexpr int kLines = 30;

struct Station {
    std::string host;
    std::string tz; // POSIX TZ of the station's server and tracer
    std::string offset; // the UTC offset its time stamps carry
};

// One record of `vntrcctl log -o json`.
struct Shown {
    std::string host, message, timestamp;
    bool marker = false;
    QJsonObject all;
};

std::vector<Shown> readJson(const std::string& text)
{
    std::vector<Shown> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        Shown s;
        s.host = o["host"].toString().toStdString();
        s.message = o["message"].toString().toStdString();
        s.timestamp = o["timestamp"].toString().toStdString();
        s.marker = o.contains("marker");
        s.all = o;
        out.push_back(s);
    }
    return out;
}

// "TAG INDEX ..." of a station's tracer: the index, or -1.
long indexOf(const std::string& message, const std::string& tag)
{
    if (message.compare(0, tag.size() + 1, tag + " ") != 0)
        return -1;
    return std::strtol(message.c_str() + tag.size() + 1, nullptr, 10);
}

std::vector<std::string> logArgs(std::vector<std::string> args)
{
    args.insert(args.begin(), "log");
    return args;
}

QList<QByteArray> shownMessages(const TraceModel& m)
{
    QList<QByteArray> out;
    for (int r = 0; r < m.rowCount(); ++r)
        out.append(m.index(r, TraceModel::Message).data().toString().toUtf8());
    return out;
}

// The stations trace at the same time into their areas; the central collector gets
// every line over RELP with TLS. Returns the collector, its files complete.
class Plant {
public:
    explicit Plant(const std::vector<Station>& stations)
        : m_stations(stations)
        , m_central("central")
        , m_certs(m_central.base + "/certs", "central.test")
    {
    }

    bool run()
    {
        if (!m_certs.ok) {
            ADD_FAILURE() << "openssl could not make the test certificates";
            return false;
        }
        m_tls = ReceiverTls { m_certs.ca, m_certs.cert, m_certs.key };
        rs = std::make_unique<Rsyslog>(m_central.base + "/rsyslog", true, &m_tls);
        if (!rs->start()) {
            ADD_FAILURE() << "rsyslogd did not start";
            return false;
        }
        const std::string unshare = findProgram("unshare");
        for (const Station& s : m_stations) {
            auto w = std::make_unique<World>(s.host);
            w->extraEnv = { "TZ=" + s.tz };
            m_certs.configure(*w, "central.test");
            w->serverSetting("VN_TRC_SYSLOG_TARGET", QString::fromStdString(rs->relpTarget(true)));
            w->setCommonFlags(kLineItems);
            // The server runs in a UTS namespace whose host name is the station's.
            if (!w->startServer({ unshare, "--uts", "sh", "-c",
                    "hostname " + s.host + " && exec \"$0\" \"$@\"" })) {
                ADD_FAILURE() << "the server of " << s.host << " did not start";
                return false;
            }
            m_worlds.push_back(std::move(w));
        }
        // All at once, a line every 10 ms: the stations' lines interleave in time.
        std::vector<VnTest::Child> tracers;
        for (size_t i = 0; i < m_worlds.size(); ++i)
            tracers.push_back(m_worlds[i]->tracer({ "--tag", m_stations[i].host, "--lines",
                std::to_string(kLines), "--pause-us", "10000" }));
        for (VnTest::Child& t : tracers) {
            t.readAll();
            EXPECT_EQ(t.wait(), 0);
        }
        const bool complete = VnTest::waitFor(
            [&] {
                for (const Station& s : m_stations)
                    if (countIn(rs->hostPath(s.host), s.host) < kLines
                        || countIn(rs->rawPath(), s.host) < kLines)
                        return false;
                return true;
            },
            20000);
        EXPECT_TRUE(complete) << rs->raw();
        return complete;
    }

    std::unique_ptr<Rsyslog> rs;

private:
    // Lines of the file whose message is one of the station's.
    static int countIn(const std::string& path, const std::string& tag)
    {
        int n = 0;
        std::istringstream lines(VnTest::readFile(QString::fromStdString(path)).toStdString());
        for (std::string line; std::getline(lines, line);)
            n += line.find("] " + tag + " ") != std::string::npos;
        return n;
    }

    std::vector<Station> m_stations;
    World m_central;
    TestCertificates m_certs;
    ReceiverTls m_tls;
    std::vector<std::unique_ptr<World>> m_worlds;
};

// What a reading of the central store must show for the stations: with --host only
// that station's lines, all of them, in their order, with their items; the merge of
// the per-host files: every line of every station once, in time order.
void checkReadings(const std::vector<Station>& stations, const Rsyslog& rs)
{
    for (const Station& s : stations) {
        SCOPED_TRACE(s.host);
        const VnTest::ToolResult r = VnTest::runTool(
            "vntrcctl", logArgs({ "--file", rs.rawPath(), "--host", s.host, "-o", "json" }));
        ASSERT_EQ(r.code, 0) << r.output;
        long next = 0;
        for (const Shown& line : readJson(r.output)) {
            if (line.marker) {
                ADD_FAILURE() << "a marker: nothing was lost here";
                continue;
            }
            EXPECT_EQ(line.host, s.host);
            EXPECT_EQ(indexOf(line.message, s.host), next) << line.message;
            ++next;
            EXPECT_EQ(line.all["module"].toString(), "Alarms");
            EXPECT_GT(line.all["pid"].toInt(), 0);
            EXPECT_EQ(line.all["process"].toString(), "forward_tracer");
            EXPECT_GT(line.all["tid"].toInt(), 0);
            EXPECT_TRUE(line.all["file"].toString().endsWith("forward_tracer.cpp"));
            EXPECT_GE(line.all["level"].toInt(), 1);
            EXPECT_EQ(line.timestamp.substr(line.timestamp.size() - 6), s.offset) << line.timestamp;
        }
        EXPECT_EQ(next, kLines) << r.output;
    }

    std::vector<std::string> args;
    for (const Station& s : stations) {
        args.push_back("--file");
        args.push_back(rs.hostPath(s.host));
    }
    args.insert(args.end(), { "-o", "json", "--utc" });
    const VnTest::ToolResult merged = VnTest::runTool("vntrcctl", logArgs(args));
    ASSERT_EQ(merged.code, 0) << merged.output;
    std::map<std::string, long> next;
    std::string previous;
    size_t lines = 0;
    for (const Shown& line : readJson(merged.output)) {
        ++lines;
        EXPECT_LE(previous, line.timestamp) << "out of time order: " << line.message;
        previous = line.timestamp;
        EXPECT_EQ(indexOf(line.message, line.host), next[line.host]++) << line.message;
    }
    EXPECT_EQ(lines, stations.size() * kLines) << merged.output;
    for (const Station& s : stations)
        EXPECT_EQ(next[s.host], kLines) << s.host;
}

// The window on the merged file: the host column, every line; the host filter leaves
// one station; given the per-host files it shows them in the order vntrcctl gives.
void checkWindow(const std::vector<Station>& stations, const Rsyslog& rs)
{
    QSettings(QStringLiteral("vntrc"), QStringLiteral("vntrcview")).clear();
    const int all = int(stations.size()) * kLines;
    {
        TraceWindow w(TraceModel::kDefaultMaxLines);
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        w.openTraceFile(QString::fromStdString(rs.rawPath()));
        TraceModel* m = w.model();
        ASSERT_TRUE(ViewTest::waitFor([&] { return m->rowCount() == all; })) << m->rowCount();
        EXPECT_FALSE(w.table()->isColumnHidden(TraceModel::Host));
        std::map<std::string, int> rows;
        for (int r = 0; r < m->rowCount(); ++r)
            ++rows[m->index(r, TraceModel::Host).data().toString().toStdString()];
        for (const Station& s : stations)
            EXPECT_EQ(rows[s.host], kLines) << s.host;
        FilterSettings only;
        only.hosts = { QByteArray::fromStdString(stations.back().host) };
        w.findChild<FilterBar*>()->setSettings(only);
        ASSERT_TRUE(ViewTest::waitFor([&] { return m->rowCount() == kLines; })) << m->rowCount();
        for (int r = 0; r < m->rowCount(); ++r)
            EXPECT_EQ(m->index(r, TraceModel::Host).data().toString().toStdString(),
                stations.back().host);
    }
    QStringList files;
    std::vector<std::string> args { "-o", "cat" };
    for (const Station& s : stations) {
        files.append(QString::fromStdString(rs.hostPath(s.host)));
        args.insert(args.end(), { "--file", rs.hostPath(s.host) });
    }
    const VnTest::ToolResult merged = VnTest::runTool("vntrcctl", logArgs(args));
    QList<QByteArray> expected;
    std::istringstream lines(merged.output);
    for (std::string line; std::getline(lines, line);)
        expected.append(QByteArray::fromStdString(line));
    TraceWindow w(TraceModel::kDefaultMaxLines);
    w.show();
    w.openTraceFiles(files);
    ASSERT_TRUE(ViewTest::waitFor([&] { return w.model()->rowCount() == all; }))
        << w.model()->rowCount();
    EXPECT_EQ(shownMessages(*w.model()), expected);
}

bool canNameHosts()
{
    const std::string unshare = findProgram("unshare");
    return ::geteuid() == 0 && !unshare.empty() && VnTest::run({ unshare, "--uts", "true" }) == 0;
}

#define SKIP_WITHOUT_HOST_NAMES()                                                                  \
    if (!canNameHosts())                                                                           \
    GTEST_SKIP() << "needs root and unshare --uts to give each station its own host name"

} // namespace

// Two stations in different time zones over RELP with TLS into one central rsyslogd.
TEST(CentralStore, TwoStationsOverRelpWithTlsReadByHostAndInOneTimeOrder)
{
    SKIP_WITHOUT_RELP();
    SKIP_WITHOUT_HOST_NAMES();
    const std::vector<Station> stations {
        { "station-a", "XST-1", "+01:00" },
        { "station-b", "YST5", "-05:00" },
    };
    Plant plant(stations);
    ASSERT_TRUE(plant.run());
    checkReadings(stations, *plant.rs);
    checkWindow(stations, *plant.rs);
}

// Five stations into one collector: the merged file read by host and in one order.
TEST(CentralStore, FiveStationsMergedFileReadByHostAndInOneTimeOrder)
{
    SKIP_WITHOUT_RELP();
    SKIP_WITHOUT_HOST_NAMES();
    const std::vector<Station> stations {
        { "line-1", "UTC0", "+00:00" },
        { "line-2", "XST-2", "+02:00" },
        { "line-3", "YST3:30", "-03:30" },
        { "line-4", "ZST-5:45", "+05:45" },
        { "line-5", "WST8", "-08:00" },
    };
    Plant plant(stations);
    ASSERT_TRUE(plant.run());
    checkReadings(stations, *plant.rs);
    checkWindow(stations, *plant.rs);
}
