// The forwarding sinks against the real engines: a real rsyslogd on 127.0.0.1 (its own
// configuration, port, pid file and output file with a template that shows the
// structured data) takes the lines of several tracing processes over TCP, UDP and a
// unix socket; it is stopped under load and started again; two stations forward to one
// rsyslogd. The journal sink talks to a receiver of the journal's native protocol that
// the test binds where the trace server, in a mount namespace of its own, finds the
// journal's socket.
//
// Tests skip with a message when rsyslogd is not installed, or when the namespaces they
// need cannot be made (not root).
#include "support/collector.h"
#include "support/testsupport.h"

#include "vntrc/vnhmisettingsqt.h"
#include "vntrctracelines.h"

#include <QDir>
#include <QFile>
#include <QVariant>

#include <gtest/gtest.h>

#if VNTRC_TEST_HAVE_GNUTLS
#include <gnutls/gnutls.h>
#endif

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VnCollector;

namespace {

// Common flags: module name, thread id, process id, file/line and bit/level in each line.
constexpr unsigned kLineItems = 0x1000 | 0x400 | 0x800 | 0x100 | 0x2000;
constexpr int kSeverityErr = 3, kSeverityInfo = 6, kSeverityDebug = 7, kSeverityWarning = 4;

// One line of the output file, as the template writes it.
struct Received {
    int severity = -1;
    std::string host, app, procid, msgid, msg;
    std::map<std::string, std::string> params; // of the vntrc element
    long sequence = -1; // sequenceId of the meta element
    bool ours = false;
};

std::vector<Received> receivedLines(const std::string& text)
{
    static const std::regex head(
        R"(^(\d+) (\S+) (\S+) (\S+) (\S+) \[vntrc@32473([^\]]*)\]\[meta ([^\]]*)\] ?(.*)$)");
    static const std::regex param(R"(([a-z]+)=\"((?:[^\"\\]|\\.)*)\")");
    std::vector<Received> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break; // a line still being written
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        Received r;
        if (std::regex_match(line, m, head)) {
            r.ours = true;
            r.severity = std::stoi(m[1]);
            r.host = m[2];
            r.app = m[3];
            r.procid = m[4];
            r.msgid = m[5];
            r.msg = m[8];
            const std::string meta = m[7];
            if (const size_t at = meta.find("sequenceId=\""); at != std::string::npos)
                r.sequence = std::atol(meta.c_str() + at + 12);
            const std::string sd = m[6];
            for (auto it = std::sregex_iterator(sd.begin(), sd.end(), param);
                 it != std::sregex_iterator(); ++it)
                r.params[(*it)[1]] = (*it)[2];
        }
        r.msg = r.ours ? r.msg : line;
        lines.push_back(r);
    }
    return lines;
}

// The number in ">>>> N LINES DROPPED BY THE syslog SINK <<<<", or -1.
long droppedCount(const Received& r)
{
    static const std::regex marker(R"(^>>>> (\d+) LINES DROPPED BY THE syslog SINK <<<<$)");
    std::smatch m;
    return std::regex_match(r.msg, m, marker) ? std::stol(m[1]) : -1;
}

// The drop markers of a received file, each counted once: a TCP sink sends the frames
// the collector may not have read again after a break, a marker among them, under its
// sequenceId (with the server's instance, the name of the message).
struct DropMarkers {
    long dropped = 0, markers = 0;
    std::set<std::pair<std::string, long>> seen;
    // The count of r when it is a drop marker (once per message), else -1.
    long add(const Received& r)
    {
        const long n = droppedCount(r);
        const auto instance = r.params.find("instance");
        if (n < 0
            || !seen.insert({ instance == r.params.end() ? "" : instance->second, r.sequence })
                    .second)
            return n;
        dropped += n;
        ++markers;
        return n;
    }
};

// "TAG INDEX ..." -> INDEX for the given tag, or -1.
long indexOf(const std::string& msg, const std::string& tag)
{
    if (msg.compare(0, tag.size() + 1, tag + " ") != 0)
        return -1;
    return std::strtol(msg.c_str() + tag.size() + 1, nullptr, 10);
}

std::string thisHost()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

struct TracerInfo {
    TracerInfo() = default;
    TracerInfo(TracerInfo&& other)
        : tag(std::move(other.tag))
        , module(std::move(other.module))
        , pid(std::move(other.pid))
        , tid(std::move(other.tid))
        , child(other.child)
    {
        other.child.pid = -1;
    }
    // A tracer left waiting by a failed check does not outlive the test.
    ~TracerInfo()
    {
        if (child.pid > 0 && ::waitpid(child.pid, nullptr, WNOHANG) == 0) {
            ::kill(child.pid, SIGKILL);
            child.wait();
        }
    }
    std::string tag, module;
    std::string pid, tid;
    VnTest::Child child;
};

// Reads the "pid P tid T" line a tracer prints first.
void readIdentity(TracerInfo& t)
{
    std::string line;
    char c;
    while (::read(t.child.outFd, &c, 1) == 1 && c != '\n')
        line += c;
    char pid[32] = {}, tid[32] = {};
    if (std::sscanf(line.c_str(), "pid %31s tid %31s", pid, tid) == 2) {
        t.pid = pid;
        t.tid = tid;
    }
}

} // namespace

// Every line of three tracing processes in two modules reaches rsyslogd with its
// fields, over each kind of target.
TEST(SyslogSink, EveryLineArrivesWithItsFieldsOverEachTarget)
{
    SKIP_WITHOUT_RSYSLOG();
    constexpr int kLines = 60;
    for (const std::string kind : { "tcp", "udp", "unix", "relp", "tls" }) {
        SCOPED_TRACE(kind);
        if (kind == "relp" && !Rsyslog::hasRelp()) {
            ADD_FAILURE() << "rsyslog's imrelp is not installed (Debian package rsyslog-relp)";
            continue;
        }
        if (kind == "tls" && !Rsyslog::hasTls()) {
            ADD_FAILURE()
                << "rsyslog's TLS driver is not installed (Debian package rsyslog-gnutls)";
            continue;
        }
        World w("fields_" + kind);
        // tls: the collector also asks for the station's certificate.
        std::optional<TestCertificates> certs;
        ReceiverTls tls;
        if (kind == "tls") {
            certs.emplace(w.base + "/certs", "central.test");
            ASSERT_TRUE(certs->ok) << "openssl could not make the test certificates";
            tls = { certs->ca, certs->cert, certs->key, true };
            certs->configure(w, "central.test");
        }
        Rsyslog rs(w.base + "/rsyslog", true, certs ? &tls : nullptr);
        ASSERT_TRUE(rs.start());
        const std::string target = kind == "unix" ? "unix:" + rs.socketPath()
            : kind == "relp"                      ? rs.relpTarget()
            : kind == "tls"                       ? rs.tlsTarget()
                            : kind + "://127.0.0.1:" + std::to_string(rs.port());
        w.serverSetting("VN_TRC_SYSLOG_TARGET", QString::fromStdString(target));
        w.setCommonFlags(kLineItems);
        const std::string hold = w.base + "/hold";
        std::vector<TracerInfo> tracers;
        for (int i = 0; i < 3; ++i) {
            TracerInfo t;
            t.tag = "p" + std::to_string(i);
            t.module = i == 1 ? "Recipes" : "Alarms";
            t.child = w.tracer({ "--module", t.module, "--tag", t.tag, "--lines",
                std::to_string(kLines), "--hold", hold });
            readIdentity(t);
            tracers.push_back(std::move(t));
        }
        const auto ours = [&] {
            int n = 0;
            for (const Received& r : receivedLines(rs.output()))
                n += r.ours && r.app == "forward_tracer";
            return n;
        };
        ASSERT_TRUE(VnTest::waitFor([&] { return ours() >= 3 * kLines; }, 10000)) << rs.output();
        VnTest::writeFile(QString::fromStdString(hold), "");
        for (TracerInfo& t : tracers)
            EXPECT_EQ(t.child.wait(), 0);

        std::map<std::string, std::set<long>> seen;
        for (const Received& r : receivedLines(rs.output())) {
            ASSERT_TRUE(r.ours) << r.msg;
            if (r.app != "forward_tracer")
                continue;
            const TracerInfo* t = nullptr;
            long index = -1;
            for (const TracerInfo& candidate : tracers)
                if ((index = indexOf(r.msg, candidate.tag)) >= 0) {
                    t = &candidate;
                    break;
                }
            ASSERT_NE(t, nullptr) << r.msg;
            EXPECT_TRUE(seen[t->tag].insert(index).second) << "twice: " << r.msg;
            EXPECT_EQ(r.host, thisHost());
            EXPECT_EQ(r.procid, t->pid);
            EXPECT_EQ(r.msgid, t->module);
            EXPECT_EQ(r.params.at("module"), t->module);
            EXPECT_EQ(r.params.at("tid"), t->tid);
            EXPECT_NE(r.params.at("file").find("forward_tracer.cpp"), std::string::npos);
            EXPECT_GT(std::stoi(r.params.at("line")), 0);
            const char* const levels[] = { "2", "1", "5" };
            const char* const bits[] = { "0x4", "any", "0x30" };
            const char* const texts[] = { " value", " ERROR:0x5", " detail" };
            const int severities[] = { kSeverityInfo, kSeverityErr, kSeverityDebug };
            const int k = int(index % 3);
            EXPECT_EQ(r.params.at("level"), levels[k]) << r.msg;
            EXPECT_EQ(r.params.at("bits"), bits[k]) << r.msg;
            EXPECT_EQ(r.params.count("d"), k == 2 ? 1u : 0u) << r.msg;
            EXPECT_EQ(r.severity, severities[k]) << r.msg;
            EXPECT_EQ(r.msg, t->tag + " " + std::to_string(index) + texts[k]);
        }
        for (const TracerInfo& t : tracers)
            EXPECT_EQ(seen[t.tag].size(), size_t(kLines)) << t.tag;
    }
}

// rsyslogd stops while three processes keep tracing and starts again: the sink
// reconnects, and every line is delivered or counted behind a drop marker.
TEST(SyslogSink, CollectorRestartUnderLoadLosesNoLineUncounted)
{
    SKIP_WITHOUT_RSYSLOG();
    World w("restart");
    Rsyslog rs(w.base + "/rsyslog");
    ASSERT_TRUE(rs.start());
    w.serverSetting("VN_TRC_SYSLOG_TARGET",
        QString::fromStdString("tcp://127.0.0.1:" + std::to_string(rs.port())));
    w.serverSetting("VN_TRC_FORWARD_QUEUE_SIZE", 32); // KiB: the outage overflows it
    w.setCommonFlags(kLineItems);
    const std::string until = w.base + "/until";
    std::vector<TracerInfo> tracers;
    for (int i = 0; i < 3; ++i) {
        TracerInfo t;
        t.tag = "q" + std::to_string(i);
        t.child
            = w.tracer({ "--tag", t.tag, "--lines", "0", "--until", until, "--pause-us", "300" });
        readIdentity(t);
        tracers.push_back(std::move(t));
    }
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (const Received& r : receivedLines(text))
            n += r.app == "forward_tracer";
        return n;
    };
    ASSERT_TRUE(VnTest::waitFor([&] { return count(rs.output()) >= 300; }, 10000));
    rs.stop();
    const size_t beforeRestart = count(rs.output());
    // The outage: the tracers go on, the sink queues, overflows and counts.
    ::usleep(600 * 1000);
    ASSERT_TRUE(rs.start());
    ASSERT_TRUE(VnTest::waitFor([&] { return count(rs.output()) >= beforeRestart + 300; }, 15000))
        << "the sink did not reconnect";
    VnTest::writeFile(QString::fromStdString(until), "");
    long traced = 0;
    for (TracerInfo& t : tracers) {
        const std::string out = t.child.readAll();
        EXPECT_EQ(t.child.wait(), 0);
        traced += std::atol(out.c_str() + out.find("traced ") + 7);
    }

    long delivered = 0, dropped = 0, markers = 0;
    const auto account = [&] {
        std::set<std::pair<std::string, long>> distinct;
        DropMarkers drops;
        for (const Received& r : receivedLines(rs.output())) {
            if (drops.add(r) >= 0) {
                EXPECT_EQ(r.severity, kSeverityWarning);
                EXPECT_EQ(r.app, "vntrcsvc");
                continue;
            }
            for (const TracerInfo& t : tracers)
                if (const long index = indexOf(r.msg, t.tag); index >= 0)
                    distinct.insert({ t.tag, index });
        }
        delivered = long(distinct.size());
        dropped = drops.dropped;
        markers = drops.markers;
        return delivered + dropped >= traced;
    };
    EXPECT_TRUE(VnTest::waitFor(account, 15000));
    EXPECT_EQ(delivered + dropped, traced) << delivered << " delivered, " << dropped << " dropped";
    EXPECT_GT(markers, 0) << "the outage should have overflowed the queue";
}

namespace {

// What one outage case gave: every traced line is delivered (once or more) or counted
// behind a drop marker.
struct Outcome {
    long traced = 0, delivered = 0, marked = 0, twice = 0;
    long lostUnmarked() const { return traced - delivered - marked; }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
    return out << o.traced << " traced, " << o.delivered << " delivered, " << o.marked
               << " marked, " << o.twice << " twice, " << o.lostUnmarked() << " lost unmarked";
}

// Three processes trace steadily into a world forwarding to target while outage()
// disturbs the collector; then the tracers end and the received file is accounted for.
Outcome runOutage(World& w, const std::vector<const Rsyslog*>& receivers, const std::string& target,
    const std::function<void()>& outage, int queueKiB = 64)
{
    // What every receiver got, one file after the other.
    struct {
        const std::vector<const Rsyslog*>& all;
        std::string output() const
        {
            std::string text;
            for (const Rsyslog* r : all)
                text += r->output();
            return text;
        }
    } const rs { receivers };
    w.serverSetting("VN_TRC_SYSLOG_TARGET", QString::fromStdString(target));
    w.serverSetting("VN_TRC_FORWARD_QUEUE_SIZE", queueKiB);
    w.serverSetting("VN_TRC_SYSLOG_TIMEOUT", 1);
    w.setCommonFlags(kLineItems);
    const std::string until = w.base + "/until";
    std::vector<TracerInfo> tracers;
    for (int i = 0; i < 3; ++i) {
        TracerInfo t;
        t.tag = "o" + std::to_string(i);
        t.child
            = w.tracer({ "--tag", t.tag, "--lines", "0", "--until", until, "--pause-us", "200" });
        readIdentity(t);
        tracers.push_back(std::move(t));
    }
    const auto count = [&] {
        size_t n = 0;
        for (const Received& r : receivedLines(rs.output()))
            n += r.app == "forward_tracer";
        return n;
    };
    EXPECT_TRUE(VnTest::waitFor([&] { return count() >= 300; }, 10000));
    outage();
    const size_t after = count();
    EXPECT_TRUE(VnTest::waitFor([&] { return count() >= after + 300; }, 20000))
        << "the sink did not forward again";
    VnTest::writeFile(QString::fromStdString(until), "");
    Outcome o;
    for (TracerInfo& t : tracers) {
        const std::string out = t.child.readAll();
        EXPECT_EQ(t.child.wait(), 0);
        const size_t at = out.find("traced ");
        if (at != std::string::npos)
            o.traced += std::atol(out.c_str() + at + 7);
    }
    const auto account = [&] {
        std::map<std::pair<std::string, long>, int> seen;
        DropMarkers drops;
        for (const Received& r : receivedLines(rs.output())) {
            if (drops.add(r) >= 0)
                continue;
            for (const TracerInfo& t : tracers)
                if (const long index = indexOf(r.msg, t.tag); index >= 0)
                    ++seen[{ t.tag, index }];
        }
        o.delivered = long(seen.size());
        o.marked = drops.dropped;
        o.twice = 0;
        for (const auto& [line, n] : seen)
            o.twice += n > 1;
        return o.lostUnmarked() <= 0;
    };
    VnTest::waitFor(account, 20000);
    ::usleep(300 * 1000); // a last drop marker may follow the lines
    account();
    if (o.lostUnmarked() > 0) {
        // Where the stream lost them, for the failure message.
        std::string context;
        long previous = -1;
        for (const Received& r : receivedLines(rs.output())) {
            const long index = indexOf(r.msg, "o0");
            if (index >= 0 && previous >= 0 && index != previous + 1)
                context += "o0 " + std::to_string(previous) + " -> " + std::to_string(index) + "; ";
            if (index >= 0)
                previous = index;
            if (droppedCount(r) >= 0)
                context += r.msg + "; ";
        }
        ADD_FAILURE() << "o0's stream: " << context;
    }
    return o;
}

} // namespace

// TIMESTAMP is the line's own time stamp, with its date, milliseconds and the local UTC
// offset (here a zone of +01:30 for tracer and server), not the time of sending; the
// structured data carries the server's instance, as the status record shows it.
TEST(SyslogSink, TimestampIsTheLinesOwnTime)
{
    SKIP_WITHOUT_RELP();
    World w("timestamp");
    w.extraEnv = { "TZ=XST-1:30" };
    Rsyslog rs(w.base + "/rsyslog");
    ASSERT_TRUE(rs.start());
    w.serverSetting("VN_TRC_SYSLOG_TARGET", QString::fromStdString(rs.relpTarget()));
    constexpr unsigned kTime = 0x200, kFileSink = 0x40000;
    w.setCommonFlags(kLineItems | kTime | kFileSink);
    TracerInfo t;
    t.child = w.tracer({ "--tag", "ts", "--lines", "6", "--pause-us", "150000" });
    readIdentity(t);
    t.child.readAll();
    EXPECT_EQ(t.child.wait(), 0);
    const std::regex raw(
        R"re(^<\d+>1 (\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d\.\d{3})([+-]\d\d:\d\d) \S+ \S+ \S+ \S+ \[vntrc@32473[^\]]* instance="([0-9a-f]{16})"\]\[meta [^\]]*\] ts (\d+) .*$)re");
    std::map<long, std::string> sent; // index -> time of day as sent
    std::string instance;
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            const std::string text = rs.raw();
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                std::smatch m;
                if (!std::regex_match(line, m, raw))
                    continue;
                EXPECT_EQ(m[3].str(), "+01:30") << line;
                sent[std::stol(m[5])] = m[1].str() + " " + m[2].str();
                instance = m[4];
            }
            return sent.size() == 6;
        },
        10000))
        << rs.raw();
    // The trace file shows the same time stamps.
    const std::string file
        = VnTest::readFile(QString::fromStdString(w.base + "/hmi/log/vntrc/vntrc.out"))
              .toStdString();
    const std::regex traced(
        R"(at:(?:(\d{4})\.(\d\d)\.(\d\d) )?(\d\d:\d\d:\d\d\.\d{3}) .* ts (\d+) )");
    int compared = 0;
    for (auto it = std::sregex_iterator(file.begin(), file.end(), traced);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const long index = std::stol(m[5]);
        ASSERT_TRUE(sent.count(index)) << m[0];
        EXPECT_EQ(sent[index].substr(11), m[4].str()) << m[0];
        if (m[1].matched) {
            EXPECT_EQ(sent[index].substr(0, 10), m[1].str() + "-" + m[2].str() + "-" + m[3].str());
        }
        ++compared;
    }
    EXPECT_EQ(compared, 6) << file;
    const std::string status
        = VnTest::readFile(QString::fromStdString(w.base + "/hmi/trace/.vntrc.serverStatus"))
              .toStdString();
    EXPECT_NE(status.find("instance " + instance + "\n"), std::string::npos) << status;
}

// APP-NAME is the tracing process's name as the server found it when it read the line:
// a process that ended before the collector came keeps its name.
TEST(SyslogSink, AppNameOfAProcessThatEndedBeforeSending)
{
    SKIP_WITHOUT_RELP();
    World w("appname");
    Rsyslog rs(w.base + "/rsyslog");
    w.serverSetting("VN_TRC_SYSLOG_TARGET", QString::fromStdString(rs.relpTarget()));
    w.setCommonFlags(kLineItems);
    TracerInfo t;
    const std::string hold = w.base + "/hold";
    t.child = w.tracer({ "--tag", "gone", "--lines", "5", "--hold", hold });
    readIdentity(t);
    // The server reads the lines while the tracer runs, then the tracer ends.
    const auto linesRead = [&] {
        const QByteArray status
            = VnTest::readFile(QString::fromStdString(w.base + "/hmi/trace/.vntrc.serverStatus"));
        const int at = status.indexOf("linesRead ");
        return at < 0 ? 0 : status.mid(at + 10, status.indexOf('\n', at) - at - 10).toInt();
    };
    ASSERT_TRUE(VnTest::waitFor([&] { return linesRead() >= 5; }, 10000));
    VnTest::writeFile(QString::fromStdString(hold), "");
    t.child.readAll();
    EXPECT_EQ(t.child.wait(), 0);
    ASSERT_TRUE(rs.start());
    std::vector<Received> ours;
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            ours.clear();
            for (const Received& r : receivedLines(rs.output()))
                if (indexOf(r.msg, "gone") >= 0)
                    ours.push_back(r);
            return ours.size() == 5;
        },
        15000))
        << rs.output();
    for (const Received& r : ours) {
        EXPECT_EQ(r.app, "forward_tracer") << r.msg;
        EXPECT_EQ(r.procid, t.pid) << r.msg;
    }
}

// vntrcctl status shows each forwarding target: retrying with the reason while the
// collector is away (past the alert time with common flag bit 27, said once in the debug
// file), then connected with the lines sent and acknowledged; a target the server
// refuses shows as refused.
TEST(ForwardHealth, StatusShowsEachTargetAndAFailingOneSetsBit27)
{
    SKIP_WITHOUT_RELP();
    World w("health");
    Rsyslog rs(w.base + "/rsyslog");
    w.serverSetting("VN_TRC_SYSLOG_TARGET", QString::fromStdString(rs.relpTarget()));
    w.serverSetting("VN_TRC_FORWARD_ALERT_AFTER", 1);
    w.setCommonFlags(kLineItems);
    TracerInfo t;
    t.child = w.tracer({ "--tag", "h", "--lines", "10" });
    readIdentity(t);
    t.child.readAll();
    EXPECT_EQ(t.child.wait(), 0);
    const auto status = [&](bool json) {
        return VnTest::runTool("vntrcctl",
            json ? std::vector<std::string> { "status", "--json" }
                 : std::vector<std::string> { "status" },
            w.env())
            .output;
    };
    const std::string target = rs.relpTarget();
    EXPECT_TRUE(VnTest::waitFor(
        [&] {
            const std::string s = status(false);
            return s.find("syslog " + target + ": retrying since") != std::string::npos
                && s.find("cannot connect") != std::string::npos
                && s.find("27 ! trace server error") != std::string::npos;
        },
        10000))
        << status(false);
    ASSERT_TRUE(rs.start());
    EXPECT_TRUE(VnTest::waitFor(
        [&] {
            const std::string s = status(false);
            return s.find("syslog " + target + ": connected since") != std::string::npos
                && s.find(" 10 sent, ") != std::string::npos
                && s.find(" 0 dropped") != std::string::npos;
        },
        15000))
        << status(false);
    const std::string json = status(true);
    EXPECT_NE(json.find("\"state\": \"connected\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"target\": \"" + target + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"sent\": 10"), std::string::npos) << json;

    w.changeSetting(
        "VN_TRC_SYSLOG_TARGET", "relp+tls://127.0.0.1:" + std::to_string(rs.relpPort()));
    EXPECT_TRUE(VnTest::waitFor(
        [&] {
            const std::string s = status(false);
            return s.find(": refused since") != std::string::npos
                && s.find("VN_TRC_SYSLOG_TLS_CA") != std::string::npos;
        },
        10000))
        << status(false);
}

// A selection sends a target only some modules and levels (here level 1 of every
// module and everything of "Recipes"); the file sink keeps every line.
TEST(ForwardSelection, OnlySelectedModulesAndLevelsGoOut)
{
    SKIP_WITHOUT_RSYSLOG();
    World w("select");
    Rsyslog rs(w.base + "/rsyslog");
    ASSERT_TRUE(rs.start());
    w.serverSetting("VN_TRC_SYSLOG_TARGET",
        QString::fromStdString("tcp://127.0.0.1:" + std::to_string(rs.port())));
    w.serverSetting("VN_TRC_SYSLOG_SELECT", "*:1, Recipes:*");
    constexpr unsigned kFileSink = 0x40000;
    w.setCommonFlags(kLineItems | kFileSink);
    std::vector<VnTest::Child> tracers;
    tracers.push_back(w.tracer({ "--module", "Alarms", "--tag", "a", "--lines", "30" }));
    tracers.push_back(w.tracer({ "--module", "Recipes", "--tag", "r", "--lines", "30" }));
    for (VnTest::Child& t : tracers) {
        t.readAll();
        EXPECT_EQ(t.wait(), 0);
    }
    std::set<long> alarms, recipes;
    const auto collect = [&] {
        alarms.clear();
        recipes.clear();
        for (const Received& r : receivedLines(rs.output())) {
            if (const long i = indexOf(r.msg, "a"); i >= 0 && r.msgid == "Alarms")
                alarms.insert(i);
            if (const long i = indexOf(r.msg, "r"); i >= 0 && r.msgid == "Recipes")
                recipes.insert(i);
        }
        return alarms.size() >= 10 && recipes.size() >= 30;
    };
    ASSERT_TRUE(VnTest::waitFor(collect, 10000)) << rs.output();
    ::usleep(300 * 1000);
    collect();
    EXPECT_EQ(recipes.size(), 30u);
    // Alarms: only the level-1 lines (i % 3 == 1).
    EXPECT_EQ(alarms.size(), 10u);
    for (const long i : alarms)
        EXPECT_EQ(i % 3, 1) << i;
    const QByteArray file
        = VnTest::readFile(QString::fromStdString(w.base + "/hmi/log/vntrc/vntrc.out"));
    EXPECT_EQ(file.count(" a "), 30) << file.constData();
}

// The receiver is restarted five times under load, over RELP and RELP with TLS: the
// acknowledgements leave no line lost and none twice. Over TLS every acknowledgement
// that came before the receiver's clean close must be taken, or the frames it confirmed
// go again in the next session.
TEST(RelpSink, CleanRestartsLoseNothingAndRepeatNothing)
{
    SKIP_WITHOUT_RELP();
    for (const bool tls : { false, true }) {
        SCOPED_TRACE(tls ? "relp+tls" : "relp");
        World w(tls ? "relp_tls_restart" : "relp_restart");
        std::optional<TestCertificates> certs;
        std::optional<ReceiverTls> receiverTls;
        if (tls) {
            certs.emplace(w.base + "/certs", "central.test");
            ASSERT_TRUE(certs->ok) << "openssl could not make the test certificates";
            certs->configure(w, "central.test");
            receiverTls = ReceiverTls { certs->ca, certs->cert, certs->key };
        }
        Rsyslog rs(w.base + "/rsyslog", true, tls ? &*receiverTls : nullptr);
        ASSERT_TRUE(rs.start());
        const Outcome o = runOutage(w, { &rs }, rs.relpTarget(tls), [&] {
            for (int i = 0; i < 5; ++i) {
                rs.stop();
                ::usleep(300 * 1000);
                ASSERT_TRUE(rs.start());
                ::usleep(300 * 1000);
            }
        });
        std::printf("%s, receiver restarted 5x: %s\n", tls ? "relp+tls" : "relp",
            (std::ostringstream() << o).str().c_str());
        EXPECT_EQ(o.lostUnmarked(), 0) << o;
        EXPECT_EQ(o.twice, 0) << o;
    }
}

// The receiver stops reading (SIGSTOP) past the send timeout, is then killed and
// started again; or it is killed outright: every line arrives or is marked (a line the
// receiver stored but never acknowledged may come twice).
TEST(RelpSink, StoppedOrKilledReceiverLosesNothingUnmarked)
{
    SKIP_WITHOUT_RELP();
    for (const std::string kind : { "stopped then killed", "killed" }) {
        SCOPED_TRACE(kind);
        World w("relp_kill");
        Rsyslog rs(w.base + "/rsyslog");
        ASSERT_TRUE(rs.start());
        const Outcome o = runOutage(w, { &rs }, rs.relpTarget(), [&] {
            if (kind == "stopped then killed") {
                rs.pause();
                ::sleep(3);
            }
            rs.stop(SIGKILL);
            ::usleep(500 * 1000);
            ASSERT_TRUE(rs.start());
        });
        std::printf(
            "relp, receiver %s: %s\n", kind.c_str(), (std::ostringstream() << o).str().c_str());
        EXPECT_EQ(o.lostUnmarked(), 0) << o;
        EXPECT_GT(o.marked, 0) << "a 64 KiB queue should have overflowed: " << o;
    }
}

// Plain TCP, best effort: a collector that stops reading (SIGSTOP) past the send
// timeout is taken for broken; after it goes on, what it may not have read is sent again,
// so lines may come twice but none is lost unmarked.
TEST(SyslogSink, StalledTcpCollectorLosesNothingUnmarked)
{
    SKIP_WITHOUT_RSYSLOG();
    World w("tcp_stall");
    Rsyslog rs(w.base + "/rsyslog");
    ASSERT_TRUE(rs.start());
    const Outcome o = runOutage(w, { &rs }, "tcp://127.0.0.1:" + std::to_string(rs.port()), [&] {
        rs.pause();
        ::sleep(3);
        rs.resume();
    });
    std::printf(
        "tcp, collector stopped reading 3 s: %s\n", (std::ostringstream() << o).str().c_str());
    EXPECT_LE(o.lostUnmarked(), 0) << o;
}

// The collector dies with lines it never read (stopped, then killed: its connection is
// reset) while the sink has nothing more to write, and then the sink ends. Those lines
// wait for a resend: they reach a collector that is back within the grace of the
// server's end; they are counted in the debug file when it stays away, and in a drop
// marker to the new collector when the target changes. Over TCP and TLS.
TEST(SyslogSink, FramesLeftForAResendWhenTheSinkEndsAreSentOrCounted)
{
    SKIP_WITHOUT_RSYSLOG();
    enum End { ServerEndsCollectorBack, ServerEndsCollectorAway, TargetChanged };
    struct Case {
        const char* transport;
        End end;
        const char* name;
    } const cases[] = {
        { "tcp", ServerEndsCollectorBack, "server ends, collector back" },
        { "tcp", ServerEndsCollectorAway, "server ends, collector away" },
        { "tcp", TargetChanged, "target changed" },
        { "tls", ServerEndsCollectorBack, "server ends, collector back" },
        { "tls", ServerEndsCollectorAway, "server ends, collector away" },
        { "tls", TargetChanged, "target changed" },
    };
    constexpr long kFirst = 200, kUnread = 300, kTraced = kFirst + kUnread;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.transport) + ", " + k.name);
        const bool tls = std::string(k.transport) == "tls";
        if (tls && !Rsyslog::hasTls())
            continue;
        World w(std::string("resend_end_") + k.transport);
        std::optional<TestCertificates> certs;
        std::optional<ReceiverTls> receiverTls;
        if (tls) {
            certs.emplace(w.base + "/certs", "central.test");
            ASSERT_TRUE(certs->ok) << "openssl could not make the test certificates";
            receiverTls = ReceiverTls { certs->ca, certs->cert, certs->key, true };
            certs->configure(w, "central.test");
        }
        const ReceiverTls* const receiverSide = receiverTls ? &*receiverTls : nullptr;
        Rsyslog rs(w.base + "/rsyslog", true, receiverSide);
        Rsyslog next(w.base + "/next", true, receiverSide);
        const auto targetOf = [&](const Rsyslog& r) {
            return tls ? r.tlsTarget() : "tcp://127.0.0.1:" + std::to_string(r.port());
        };
        ASSERT_TRUE(rs.start());
        w.serverSetting("VN_TRC_SYSLOG_TARGET", QString::fromStdString(targetOf(rs)));
        w.setCommonFlags(kLineItems);
        long delivered = 0, marked = 0;
        const auto account = [&] {
            std::set<std::pair<std::string, long>> distinct;
            DropMarkers drops;
            for (const std::string& text : { rs.output(), next.output() })
                for (const Received& r : receivedLines(text)) {
                    if (drops.add(r) >= 0)
                        continue;
                    for (const char* tag : { "a", "b" })
                        if (const long index = indexOf(r.msg, tag); index >= 0)
                            distinct.insert({ tag, index });
                }
            delivered = long(distinct.size());
            marked = drops.dropped;
        };
        const auto trace = [&](const char* tag, long lines) {
            VnTest::Child t = w.tracer({ "--tag", tag, "--lines", std::to_string(lines) });
            t.readAll();
            EXPECT_EQ(t.wait(), 0);
        };
        const auto status
            = [&] { return VnTest::runTool("vntrcctl", { "status" }, w.env()).output; };
        trace("a", kFirst);
        ASSERT_TRUE(VnTest::waitFor(
            [&] {
                account();
                return delivered == kFirst;
            },
            10000))
            << rs.output();
        rs.pause();
        trace("b", kUnread);
        // The sink wrote them all into the connection; the collector read none.
        const std::string allSent = " " + std::to_string(kTraced) + " sent, ";
        ASSERT_TRUE(
            VnTest::waitFor([&] { return status().find(allSent) != std::string::npos; }, 10000))
            << status();
        ::usleep(300 * 1000);
        rs.killPaused();

        if (k.end == TargetChanged) {
            ASSERT_TRUE(next.start());
            w.changeSetting("VN_TRC_SYSLOG_TARGET", targetOf(next));
            EXPECT_TRUE(VnTest::waitFor(
                [&] {
                    account();
                    return delivered + marked >= kTraced;
                },
                10000))
                << next.output();
            // Each line arrived or is counted; the count goes no further than the lines
            // that went out before the break.
            EXPECT_EQ(delivered, kFirst);
            EXPECT_GE(marked, kUnread);
            EXPECT_LE(marked, kTraced);
            continue;
        }
        if (k.end == ServerEndsCollectorBack) {
            ASSERT_TRUE(rs.start());
        }
        const int server = w.serverPid();
        ASSERT_GT(server, 0);
        ::kill(server, SIGTERM);
        ASSERT_TRUE(VnTest::waitFor([&] { return !VnTest::processAlive(server); }, 15000));
        account();
        const std::string debug
            = VnTest::readFile(QString::fromStdString(w.base + "/tmp/VnTrcDebug.txt"))
                  .toStdString();
        static const std::regex counted(
            R"(syslog sink: (\d+) lines could not be forwarded before the end( \((\d+) of them)?)");
        std::smatch m;
        const bool reported = std::regex_search(debug, m, counted);
        if (k.end == ServerEndsCollectorBack) {
            // The collector writes its file in its own time.
            EXPECT_TRUE(VnTest::waitFor(
                [&] {
                    account();
                    return delivered == kTraced;
                },
                10000))
                << delivered << " delivered; " << debug;
            EXPECT_FALSE(reported) << debug;
            continue;
        }
        EXPECT_EQ(delivered, kFirst);
        ASSERT_TRUE(reported) << debug;
        // Every line arrived or is counted; the count says how many of its lines had
        // gone out before the break (the collector may have read them).
        const long count = std::stol(m[1]);
        EXPECT_GE(delivered + count, kTraced) << debug;
        EXPECT_LE(count, kTraced) << debug;
        ASSERT_TRUE(m[3].matched) << debug;
        EXPECT_EQ(std::stol(m[3]), count) << debug;
    }
}

// The queue size is changed while the receiver is away: the queued lines stay, over
// RELP and over TCP.
TEST(ForwardSettings, ChangingTheQueueSizeKeepsTheQueuedLines)
{
    SKIP_WITHOUT_RSYSLOG();
    for (const std::string kind : { "relp", "tcp" }) {
        SCOPED_TRACE(kind);
        if (kind == "relp" && !Rsyslog::hasRelp())
            continue;
        World w("queue_" + kind);
        Rsyslog rs(w.base + "/rsyslog");
        ASSERT_TRUE(rs.start());
        const std::string target
            = kind == "relp" ? rs.relpTarget() : "tcp://127.0.0.1:" + std::to_string(rs.port());
        const Outcome o = runOutage(
            w, { &rs }, target,
            [&] {
                rs.stop();
                ::usleep(300 * 1000);
                w.changeSetting("VN_TRC_FORWARD_QUEUE_SIZE", "4096");
                ::usleep(300 * 1000);
                w.changeSetting("VN_TRC_FORWARD_QUEUE_SIZE", "32");
                ::usleep(300 * 1000);
                ASSERT_TRUE(rs.start());
            },
            8192);
        std::printf("%s, queue size changed while the receiver is away: %s\n", kind.c_str(),
            (std::ostringstream() << o).str().c_str());
        EXPECT_LE(o.lostUnmarked(), 0) << o;
    }
}

// The target is changed to another receiver while lines wait for the first: they go
// to the new one, and nothing is lost unmarked.
TEST(ForwardSettings, ChangingTheTargetHandsTheQueueOn)
{
    SKIP_WITHOUT_RELP();
    World w("retarget");
    Rsyslog first(w.base + "/first");
    Rsyslog second(w.base + "/second");
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    const Outcome o = runOutage(
        w, { &first, &second }, first.relpTarget(),
        [&] {
            first.stop();
            ::usleep(500 * 1000);
            w.changeSetting("VN_TRC_SYSLOG_TARGET", second.relpTarget());
        },
        8192);
    std::printf("relp, target changed while the first receiver is away: %s\n",
        (std::ostringstream() << o).str().c_str());
    // What the first receiver may have taken without acknowledging it is marked as well.
    EXPECT_LE(o.lostUnmarked(), 0) << o;
    EXPECT_GT(o.delivered, o.traced / 2)
        << "the lines queued for the first receiver should reach the second: " << o;
}

// RELP over TLS: the sink checks the receiver's certificate against the CA of the
// settings and the expected peer name; a receiver that shows another name gets nothing.
TEST(RelpSink, TlsChecksTheReceiversCertificate)
{
    SKIP_WITHOUT_RELP();
    World w("relp_tls");
    TestCertificates certs(w.base + "/certs", "central.test");
    ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
    const ReceiverTls tls { certs.ca, certs.cert, certs.key };
    struct Case {
        const char* peer;
        bool delivered;
    } const cases[] = { { "central.test", true }, { "other.test", false } };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.peer);
        Rsyslog rs(w.base + "/rsyslog_" + k.peer, true, &tls);
        ASSERT_TRUE(rs.start());
        w.serverSetting("VN_TRC_SYSLOG_TLS_CA", QString::fromStdString(certs.ca));
        w.serverSetting("VN_TRC_SYSLOG_TLS_CERT", QString::fromStdString(certs.stationCert));
        w.serverSetting("VN_TRC_SYSLOG_TLS_KEY", QString::fromStdString(certs.stationKey));
        w.serverSetting("VN_TRC_SYSLOG_TLS_PEER", k.peer);
        w.serverSetting("VN_TRC_SYSLOG_TARGET", QString::fromStdString(rs.relpTarget(true)));
        w.setCommonFlags(kLineItems);
        TracerInfo t;
        t.tag = std::string("s") + (k.delivered ? "1" : "0");
        t.child = w.tracer({ "--tag", t.tag, "--lines", "20" });
        readIdentity(t);
        t.child.readAll();
        EXPECT_EQ(t.child.wait(), 0);
        const auto arrived = [&] {
            size_t n = 0;
            for (const Received& r : receivedLines(rs.output()))
                n += indexOf(r.msg, t.tag) >= 0;
            return n;
        };
        if (k.delivered) {
            EXPECT_TRUE(VnTest::waitFor([&] { return arrived() == 20; }, 10000)) << rs.output();
        } else {
            ::sleep(3);
            EXPECT_EQ(arrived(), 0u) << rs.output();
        }
    }
}

#if VNTRC_TEST_HAVE_GNUTLS
namespace {

// A RELP receiver over TLS that the test runs itself (one connection at a time, in a
// thread of its own), for what rsyslogd does not do: answers cut across TLS records and
// several in one record, a refused session, an answer that is no RELP.
class ScriptedRelpReceiver {
public:
    enum class Mode { CutAnswers, Refuse, NoRelp };

    ScriptedRelpReceiver(const TestCertificates& certs, Mode mode)
        : m_mode(mode)
    {
        gnutls_certificate_allocate_credentials(&m_credentials);
        gnutls_certificate_set_x509_key_file(
            m_credentials, certs.cert.c_str(), certs.key.c_str(), GNUTLS_X509_FMT_PEM);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        ::listen(m_fd, 4);
        m_thread = std::thread([this] { run(); });
    }
    ~ScriptedRelpReceiver()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
        gnutls_certificate_free_credentials(m_credentials);
    }
    std::string target() const { return "relp+tls://127.0.0.1:" + std::to_string(m_port); }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    int connections() const { return m_connections; }

private:
    void run()
    {
        while (!m_stop) {
            pollfd p = { m_fd, POLLIN, 0 };
            if (::poll(&p, 1, 100) != 1)
                continue;
            const int conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            ++m_connections;
            const timeval slice { 0, 100 * 1000 };
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
            serve(conn);
            ::close(conn);
        }
    }
    void serve(int conn)
    {
        gnutls_session_t session;
        gnutls_init(&session, GNUTLS_SERVER);
        gnutls_set_default_priority(session);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, m_credentials);
        gnutls_transport_set_int(session, conn);
        // A client that went away must not end the test with SIGPIPE.
        gnutls_transport_set_push_function(
            session, [](gnutls_transport_ptr_t fd, const void* data, size_t size) -> ssize_t {
                return ::send(int(reinterpret_cast<intptr_t>(fd)), data, size, MSG_NOSIGNAL);
            });
        int rc;
        do
            rc = gnutls_handshake(session);
        while (rc < 0 && !gnutls_error_is_fatal(rc) && !m_stop);
        std::string in;
        char buf[16384];
        size_t cut = 0; // which piece size comes next
        while (rc == 0 && !m_stop) {
            const ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                continue;
            if (n <= 0)
                break;
            in.append(buf, size_t(n));
            std::string answers;
            bool end = false;
            takeFrames(in, answers, end);
            // Pieces of 3, 17 and 64 bytes, one TLS record each: an answer cut in two,
            // and several answers in one record.
            static const size_t kPieces[] = { 3, 17, 64 };
            for (size_t at = 0; at < answers.size();) {
                const size_t piece = std::min(kPieces[cut++ % 3], answers.size() - at);
                gnutls_record_send(session, answers.data() + at, piece);
                at += piece;
            }
            if (end)
                break;
        }
        gnutls_bye(session, GNUTLS_SHUT_WR);
        gnutls_deinit(session);
    }
    // The client's complete frames of in, with the answers to them.
    void takeFrames(std::string& in, std::string& answers, bool& end)
    {
        for (;;) {
            char command[33] = {};
            unsigned long txnr = 0, length = 0;
            int header = 0;
            if (std::sscanf(in.c_str(), "%lu %32[a-z] %lu%n", &txnr, command, &length, &header) != 3
                || in.size() < size_t(header) + (length ? length + 2 : 1))
                return;
            const std::string data = in.substr(size_t(header) + (length ? 1 : 0), length);
            in.erase(0, size_t(header) + (length ? length + 2 : 1));
            const std::string cmd = command;
            std::string text = "200 OK";
            if (cmd == "open" && m_mode == Mode::Refuse)
                text = "500 not today", end = true;
            else if (cmd == "open" && m_mode == Mode::NoRelp) {
                answers += "hello there\n";
                end = true;
                return;
            } else if (cmd == "open")
                text += "\nrelp_version=0\nrelp_software=test\ncommands=syslog";
            else if (cmd == "syslog") {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_messages.push_back(data);
            } else if (cmd == "close")
                end = true;
            answers
                += std::to_string(txnr) + " rsp " + std::to_string(text.size()) + " " + text + "\n";
            if (end)
                return;
        }
    }

    Mode m_mode;
    gnutls_certificate_credentials_t m_credentials = nullptr;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_connections { 0 };
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::thread m_thread;
};

} // namespace

// The sink's RELP client over TLS against a receiver that cuts its answers across TLS
// records and puts several into one: every line arrives once, in one session. A receiver that
// refuses the session, or answers with no RELP, gets no line, and the status says why.
TEST(RelpSink, TlsClientTakesAnswersHoweverTheyAreCut)
{
    World w("relp_tls_script");
    TestCertificates certs(w.base + "/certs", "central.test");
    ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
    certs.configure(w, "central.test");
    w.setCommonFlags(kLineItems);
    struct Case {
        const char* name;
        ScriptedRelpReceiver::Mode mode;
        const char* reason; // in the status; empty: every line arrives
    } const cases[] = {
        { "cut answers", ScriptedRelpReceiver::Mode::CutAnswers, "" },
        { "refused", ScriptedRelpReceiver::Mode::Refuse,
            "the receiver refused the session (500 not today)" },
        { "no relp", ScriptedRelpReceiver::Mode::NoRelp, "no RELP frame" },
    };
    const auto status = [&] { return VnTest::runTool("vntrcctl", { "status" }, w.env()).output; };
    constexpr int kLines = 400;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedRelpReceiver rx(certs, k.mode);
        w.changeSetting("VN_TRC_SYSLOG_TARGET", rx.target());
        const std::string tag = std::string("x") + std::to_string(int(k.mode));
        TracerInfo t;
        t.tag = tag;
        t.child = w.tracer({ "--tag", tag, "--lines", std::to_string(kLines) });
        readIdentity(t);
        t.child.readAll();
        EXPECT_EQ(t.child.wait(), 0);
        const auto arrived = [&] {
            std::map<long, int> seen;
            for (const std::string& m : rx.messages()) {
                const size_t at = m.find("] " + tag + " ");
                if (at != std::string::npos)
                    ++seen[std::strtol(m.c_str() + at + tag.size() + 3, nullptr, 10)];
            }
            return seen;
        };
        if (!*k.reason) {
            EXPECT_TRUE(VnTest::waitFor([&] { return arrived().size() == size_t(kLines); }, 10000))
                << arrived().size() << " arrived";
            for (const auto& [index, n] : arrived())
                EXPECT_EQ(n, 1) << "line " << index;
            // An answer the client misread would have left its window full: the session
            // would have timed out and been opened again.
            EXPECT_EQ(rx.connections(), 1);
            EXPECT_TRUE(VnTest::waitFor(
                [&] {
                    return status().find(std::to_string(kLines) + " sent, ") != std::string::npos;
                },
                5000))
                << status();
            continue;
        }
        EXPECT_TRUE(VnTest::waitFor(
            [&] {
                const std::string s = status();
                return s.find(rx.target() + ": retrying since") != std::string::npos
                    && s.find(k.reason) != std::string::npos;
            },
            10000))
            << status();
        EXPECT_TRUE(arrived().empty());
    }
}
#endif

#define SKIP_WITHOUT_TLS()                                                                         \
    SKIP_WITHOUT_RSYSLOG();                                                                        \
    if (!Rsyslog::hasTls())                                                                        \
    GTEST_SKIP() << "rsyslog's TLS driver is not installed (Debian package rsyslog-gnutls)"

// Syslog over TLS: the sink checks the collector's certificate against the CA of the
// settings and the expected peer name, and shows the station's certificate to a
// collector that asks for one. A collector with another name, or with a certificate of
// another CA, gets nothing, and the status says why; without a CA the target is refused.
TEST(TlsSink, ChecksTheCollectorsCertificate)
{
    SKIP_WITHOUT_TLS();
    World w("tls_check");
    TestCertificates certs(w.base + "/certs", "central.test");
    TestCertificates otherCa(w.base + "/other", "central.test");
    ASSERT_TRUE(certs.ok && otherCa.ok) << "openssl could not make the test certificates";
    const ReceiverTls ours { certs.ca, certs.cert, certs.key, true };
    const ReceiverTls foreign { otherCa.ca, otherCa.cert, otherCa.key, false };
    struct Case {
        const char* name;
        const ReceiverTls* collector;
        const char* peer;
        const char* reason; // in the status when nothing arrives; empty: delivered
    } const cases[] = {
        { "trusted", &ours, "central.test", "" },
        { "wrong-name", &ours, "other.test", "does not match" },
        { "other-ca", &foreign, "central.test", "issuer is unknown" },
    };
    const auto status = [&] { return VnTest::runTool("vntrcctl", { "status" }, w.env()).output; };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rsyslog rs(w.base + "/rsyslog_" + k.name, true, k.collector);
        ASSERT_TRUE(rs.start());
        certs.configure(w, k.peer);
        // vntrcctl takes the target as the server does.
        w.changeSetting("VN_TRC_SYSLOG_TARGET", rs.tlsTarget());
        w.setCommonFlags(kLineItems);
        TracerInfo t;
        t.tag = std::string("k") + k.name;
        t.child = w.tracer({ "--tag", t.tag, "--lines", "20" });
        readIdentity(t);
        t.child.readAll();
        EXPECT_EQ(t.child.wait(), 0);
        const auto arrived = [&] {
            size_t n = 0;
            for (const Received& r : receivedLines(rs.output()))
                n += indexOf(r.msg, t.tag) >= 0;
            return n;
        };
        if (!*k.reason) {
            EXPECT_TRUE(VnTest::waitFor([&] { return arrived() == 20; }, 10000)) << rs.output();
            continue;
        }
        EXPECT_TRUE(VnTest::waitFor(
            [&] {
                const std::string s = status();
                return s.find("syslog " + rs.tlsTarget() + ": retrying since") != std::string::npos
                    && s.find("certificate is not accepted") != std::string::npos
                    && s.find(k.reason) != std::string::npos;
            },
            10000))
            << status();
        EXPECT_EQ(arrived(), 0u) << rs.output();
    }
    // No CA, no TLS: a collector nobody checks is refused.
    w.serverSetting("VN_TRC_SYSLOG_TLS_CA", "");
    w.changeSetting("VN_TRC_SYSLOG_TARGET", "tls://127.0.0.1:6514");
    EXPECT_TRUE(VnTest::waitFor(
        [&] {
            const std::string s = status();
            return s.find("syslog tls://127.0.0.1:6514: refused since") != std::string::npos
                && s.find("VN_TRC_SYSLOG_TLS_CA") != std::string::npos;
        },
        10000))
        << status();
}

// Syslog over TLS is best effort as TCP is: a collector restarted five times under load
// costs no line unmarked (one may come twice).
TEST(TlsSink, CollectorRestartsLoseNothingUnmarked)
{
    SKIP_WITHOUT_TLS();
    World w("tls_restart");
    TestCertificates certs(w.base + "/certs", "central.test");
    ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
    const ReceiverTls tls { certs.ca, certs.cert, certs.key, true };
    Rsyslog rs(w.base + "/rsyslog", true, &tls);
    ASSERT_TRUE(rs.start());
    certs.configure(w, "central.test");
    const Outcome o = runOutage(w, { &rs }, rs.tlsTarget(), [&] {
        for (int i = 0; i < 5; ++i) {
            rs.stop();
            ::usleep(300 * 1000);
            ASSERT_TRUE(rs.start());
            ::usleep(300 * 1000);
        }
    });
    std::printf("tls, collector restarted 5x: %s\n", (std::ostringstream() << o).str().c_str());
    EXPECT_LE(o.lostUnmarked(), 0) << o;
}

// A trace line is outside input: its control characters reach the collector escaped,
// so that no line can put a line end or a terminal command into the collector's file.
TEST(SyslogSink, ControlCharactersOfALineArriveEscaped)
{
    SKIP_WITHOUT_RSYSLOG();
    World w("controls");
    Rsyslog rs(w.base + "/rsyslog", false);
    ASSERT_TRUE(rs.start());
    w.serverSetting("VN_TRC_SYSLOG_TARGET",
        QString::fromStdString("tcp://127.0.0.1:" + std::to_string(rs.port())));
    w.setCommonFlags(kLineItems);
    TracerInfo t;
    t.child = w.tracer({ "--tag", "c", "--lines", "0", "--extra", "a\rb\x1b[2Jc\x7f\"]d" });
    readIdentity(t);
    t.child.readAll();
    EXPECT_EQ(t.child.wait(), 0);
    std::string found;
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            for (const Received& r : receivedLines(rs.output()))
                if (r.msg.compare(0, 8, "c extra ") == 0)
                    found = r.msg;
            return !found.empty();
        },
        10000))
        << rs.output();
    EXPECT_EQ(found, "c extra a#015b#033[2Jc#177\"]d");
    EXPECT_EQ(rs.output().find('\r'), std::string::npos);
}

namespace {

// A collector of raw messages that the test itself binds: an octet-counted TCP stream,
// UDP datagrams or unix datagrams, each message exactly as the sink sent it.
class RawCollector {
public:
    RawCollector(const std::string& kind, const std::string& dir)
        : m_kind(kind)
    {
        if (kind == "unix") {
            m_path = dir + "/raw.sock";
            m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            return;
        }
        m_fd = ::socket(AF_INET, (kind == "tcp" ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        if (kind == "tcp")
            ::listen(m_fd, 4);
    }
    ~RawCollector()
    {
        if (m_conn >= 0)
            ::close(m_conn);
        ::close(m_fd);
    }
    std::string target() const
    {
        return m_kind == "unix" ? "unix:" + m_path
                                : m_kind + "://127.0.0.1:" + std::to_string(m_port);
    }
    // Takes what has arrived; false when a stream frame was not "LEN SP MSG".
    bool take(std::vector<std::string>& messages)
    {
        if (m_kind != "tcp") {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0)
                    return true;
                messages.emplace_back(buf, size_t(n));
            }
        }
        if (m_conn < 0) {
            pollfd p = { m_fd, POLLIN, 0 };
            if (::poll(&p, 1, 0) != 1)
                return true;
            m_conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(m_conn, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            m_stream.append(buf, size_t(n));
        for (;;) {
            const size_t blank = m_stream.find(' ');
            if (blank == std::string::npos)
                return true;
            const std::string length = m_stream.substr(0, blank);
            if (length.empty() || length.size() > 6
                || length.find_first_not_of("0123456789") != std::string::npos)
                return false;
            const size_t size = std::stoul(length);
            if (m_stream.size() < blank + 1 + size)
                return true;
            messages.push_back(m_stream.substr(blank + 1, size));
            m_stream.erase(0, blank + 1 + size);
        }
    }

private:
    std::string m_kind, m_path, m_stream;
    int m_fd = -1, m_conn = -1, m_port = 0;
};

} // namespace

// The exact bytes of each kind of message over each stream and datagram target: the
// header, every structured-data parameter in its order and form, the sequence, the
// text with its escapes; with every item in the lines, and with none (fields "-").
TEST(SyslogSink, MessagesHaveTheirExactBytes)
{
    constexpr unsigned kTime = 0x200, kFileSink = 0x40000;
    // Quote, backslash and bracket pass in MSG, a tab too; a byte that is no UTF-8 and a
    // control character are escaped; valid UTF-8 passes.
    const std::string extra = "q\"\\]\xff\tz\x01\xc3\xa9~";
    struct Statement {
        int pri; // facility user (8) + severity, with the level shown
        const char *level, *bits, *d, *text;
    } const statements[] = {
        { 14, "2", "0x4", "", "g 0 value" },
        { 11, "1", "any", "", "g 1 ERROR:0x5" },
        { 15, "5", "0x30", " d=\"1\"", "g 2 detail" },
        { 14, "2", "0x4", "", "g extra q\"\\]#377\tz#001\xc3\xa9~" },
    };
    for (const bool items : { true, false }) {
        for (const std::string kind : { "tcp", "udp", "unix" }) {
            SCOPED_TRACE(kind + (items ? " with every item" : " without items"));
            World w("bytes_" + kind);
            w.extraEnv = { "TZ=XST-1:30" };
            RawCollector collector(kind, w.base);
            w.serverSetting("VN_TRC_SYSLOG_TARGET", QString::fromStdString(collector.target()));
            w.setCommonFlags(items ? kLineItems | kTime | kFileSink : kFileSink);
            w.changeSetting("VN_TRC_EXTENDED_BITS", "1"); // the time stamp with its date
            // The tracer runs until its lines are out, so that the server finds its name.
            const std::string hold = w.base + "/hold";
            TracerInfo t;
            t.child = w.tracer({ "--tag", "g", "--lines", "3", "--extra", extra, "--hold", hold });
            readIdentity(t);
            std::vector<std::string> messages;
            ASSERT_TRUE(VnTest::waitFor(
                [&] {
                    EXPECT_TRUE(collector.take(messages)) << "a frame is not LEN SP MSG";
                    return messages.size() >= 4;
                },
                10000))
                << messages.size();
            VnTest::writeFile(QString::fromStdString(hold), "");
            t.child.readAll();
            EXPECT_EQ(t.child.wait(), 0);
            ::usleep(200 * 1000);
            collector.take(messages);
            ASSERT_EQ(messages.size(), 4u);

            const std::string status = VnTest::readFile(
                QString::fromStdString(w.base + "/hmi/trace/.vntrc.serverStatus"))
                                           .toStdString();
            std::smatch m;
            ASSERT_TRUE(std::regex_search(status, m, std::regex("instance ([0-9a-f]{16})\n")));
            const std::string instance = m[1];
            std::vector<VnTrcLines::TraceRecord> traced;
            const std::string file
                = VnTest::readFile(QString::fromStdString(w.base + "/hmi/log/vntrc/vntrc.out"))
                      .toStdString();
            std::istringstream fileLines(file);
            for (std::string line; std::getline(fileLines, line);)
                if (line.find(" g ") != std::string::npos || line.rfind("g ", 0) == 0)
                    traced.push_back(VnTrcLines::parseLine(line));
            ASSERT_EQ(traced.size(), 4u) << file;

            const std::regex timestamp(
                R"(^(<\d+>1 )(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+01:30)( .*)$)");
            for (size_t i = 0; i < 4; ++i) {
                SCOPED_TRACE(messages[i]);
                const Statement& s = statements[i];
                const VnTrcLines::TraceRecord& r = traced[i];
                std::smatch parts;
                ASSERT_TRUE(std::regex_match(messages[i], parts, timestamp));
                if (items) {
                    // "YYYY/MM/DD-HH:MM:SS.mmm" as traced.
                    std::string time = std::string(r.time());
                    ASSERT_EQ(time.size(), 23u) << time;
                    time[4] = time[7] = '-';
                    time[10] = 'T';
                    EXPECT_EQ(parts[2].str(), time + "+01:30");
                }
                // Without its level a line is "info", unless its text says ERROR.
                const int pri = items ? s.pri : (i == 1 ? 11 : 14);
                std::string expected = "<" + std::to_string(pri) + ">1 ";
                expected += parts[2].str() + " " + thisHost() + " ";
                if (items)
                    expected += "forward_tracer " + t.pid + " Alarms [vntrc@32473 module=\"Alarms\""
                        + " level=\"" + s.level + "\" bits=\"" + s.bits + "\"" + s.d + " tid=\""
                        + t.tid + "\" file=\"" + std::string(r.file()) + "\" line=\""
                        + std::to_string(r.line) + "\"";
                else
                    expected += "- - - [vntrc@32473";
                expected += " instance=\"" + instance + "\"][meta sequenceId=\""
                    + std::to_string(i + 1) + "\"] " + s.text;
                EXPECT_EQ(messages[i], expected);
            }
        }
    }
}

// A message with line ends of its own is one syslog message, its line ends escaped;
// bytes that are no UTF-8 are escaped too, valid UTF-8 passes as it is.
TEST(SyslogSink, MultiLineMessageIsOneMessageOfValidUtf8)
{
    SKIP_WITHOUT_RSYSLOG();
    struct Case {
        const char* kind;
        const char* text;
        const char* expected;
    } const cases[] = {
        { "tcp", "x\ny\xffz", "m extra x#012y#377z" },
        { "relp", "first\nsecond\nthird", "m extra first#012second#012third" },
        { "tcp", "caf\xc3\xa9 \xed\xa0\x80 \xc0\xaf", "m extra caf\xc3\xa9 #355#240#200 #300#257" },
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expected);
        if (std::string(k.kind) == "relp" && !Rsyslog::hasRelp())
            continue;
        World w("lines");
        Rsyslog rs(w.base + "/rsyslog", false);
        ASSERT_TRUE(rs.start());
        w.serverSetting("VN_TRC_SYSLOG_TARGET",
            QString::fromStdString(std::string(k.kind) == "relp"
                    ? rs.relpTarget()
                    : "tcp://127.0.0.1:" + std::to_string(rs.port())));
        w.setCommonFlags(kLineItems);
        TracerInfo t;
        t.child = w.tracer({ "--tag", "m", "--lines", "1", "--extra", k.text });
        readIdentity(t);
        t.child.readAll();
        EXPECT_EQ(t.child.wait(), 0);
        std::vector<std::string> found;
        ASSERT_TRUE(VnTest::waitFor(
            [&] {
                found.clear();
                for (const Received& r : receivedLines(rs.output()))
                    if (r.ours && indexOf(r.msg, "m") == 0)
                        found.push_back(r.msg);
                return found.size() >= 2;
            },
            10000))
            << rs.output();
        ::usleep(200 * 1000);
        size_t extras = 0;
        for (const Received& r : receivedLines(rs.output())) {
            if (!r.ours)
                ADD_FAILURE() << "a message of its own: " << r.msg;
            else if (r.msg.compare(0, 8, "m extra ") == 0) {
                ++extras;
                EXPECT_EQ(r.msg, k.expected);
            }
        }
        EXPECT_EQ(extras, 1u);
    }
}

// Two stations (two trace areas, two servers with host names of their own) forward
// to one rsyslogd, which writes both stations' lines into one file.
TEST(SyslogSink, TwoStationsMergeIntoOneFile)
{
    SKIP_WITHOUT_RSYSLOG();
    const std::string unshare = findProgram("unshare");
    if (::geteuid() != 0 || unshare.empty() || VnTest::run({ unshare, "--uts", "true" }) != 0)
        GTEST_SKIP() << "needs root and unshare --uts to give each station its own host name";
    World central("central");
    Rsyslog rs(central.base + "/rsyslog");
    ASSERT_TRUE(rs.start());
    constexpr int kLines = 40;
    const std::vector<std::string> stations { "station-a", "station-b" };
    std::vector<std::unique_ptr<World>> worlds;
    for (const std::string& station : stations) {
        auto w = std::make_unique<World>(station);
        w->serverSetting("VN_TRC_SYSLOG_TARGET",
            QString::fromStdString("tcp://127.0.0.1:" + std::to_string(rs.port())));
        w->setCommonFlags(kLineItems);
        // The server runs in a UTS namespace whose host name is the station's.
        ASSERT_TRUE(w->startServer(
            { unshare, "--uts", "sh", "-c", "hostname " + station + " && exec \"$0\" \"$@\"" }));
        worlds.push_back(std::move(w));
    }
    std::vector<VnTest::Child> tracers;
    for (size_t i = 0; i < worlds.size(); ++i)
        tracers.push_back(
            worlds[i]->tracer({ "--tag", stations[i], "--lines", std::to_string(kLines) }));
    for (VnTest::Child& t : tracers) {
        t.readAll();
        EXPECT_EQ(t.wait(), 0);
    }
    // The tracers found the servers started beforehand (as by the systemd unit) and
    // started none of their own.
    for (const auto& w : worlds)
        EXPECT_EQ(w->serverPid(), w->servers.front().pid);
    std::map<std::string, std::set<long>> byHost;
    ASSERT_TRUE(VnTest::waitFor(
        [&] {
            byHost.clear();
            for (const Received& r : receivedLines(rs.output()))
                for (const std::string& station : stations)
                    if (const long index = indexOf(r.msg, station); index >= 0 && r.host == station)
                        byHost[station].insert(index);
            return byHost[stations[0]].size() == kLines && byHost[stations[1]].size() == kLines;
        },
        10000))
        << rs.output();
}

namespace {

// A receiver of the journal's native protocol: datagrams of fields, each "NAME=value\n"
// or, for a value with line ends, "NAME\n", its length as 64-bit little endian, the value
// and "\n".
class JournalReceiver {
public:
    explicit JournalReceiver(const std::string& socketPath)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::chmod(socketPath.c_str(), 0666);
        m_thread = std::thread([this] { run(); });
    }
    ~JournalReceiver()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    bool bound() const { return m_bound; }
    std::vector<std::map<std::string, std::string>> entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

private:
    void run()
    {
        std::vector<char> buffer(1 << 20);
        while (!m_stop) {
            pollfd p = { m_fd, POLLIN, 0 };
            if (::poll(&p, 1, 20) != 1)
                continue;
            const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n > 0)
                add(std::string(buffer.data(), size_t(n)));
        }
    }
    void add(const std::string& d)
    {
        std::map<std::string, std::string> entry;
        size_t at = 0;
        while (at < d.size()) {
            const size_t end = d.find('\n', at);
            if (end == std::string::npos)
                break;
            const std::string field = d.substr(at, end - at);
            const size_t eq = field.find('=');
            if (eq != std::string::npos) {
                entry[field.substr(0, eq)] = field.substr(eq + 1);
                at = end + 1;
                continue;
            }
            uint64_t length = 0;
            if (end + 9 > d.size())
                break;
            for (int i = 7; i >= 0; --i)
                length = length * 256 + uint8_t(d[end + 1 + size_t(i)]);
            if (end + 9 + length > d.size())
                break;
            entry[field] = d.substr(end + 9, length);
            at = end + 9 + length + 1;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }

    int m_fd = -1;
    bool m_bound = false;
    std::atomic<bool> m_stop { false };
    std::mutex m_mutex;
    std::vector<std::map<std::string, std::string>> m_entries;
    std::thread m_thread;
};

} // namespace

// The journal sink's entries, as the journal would get them, with the tracing
// process's fields. The server runs in a mount namespace where /run is a directory of
// the test, so that its journal socket is the test's receiver.
TEST(JournalSink, EntriesCarryTheTracingProcessFields)
{
    std::string help;
    VnTest::run({ VnTest::tool("vntrcsvc"), "--help" }, &help);
    if (help.find("journal sink: built in") == std::string::npos)
        GTEST_SKIP()
            << "this vntrcsvc was built without libsystemd (Debian package libsystemd-dev)";
    const std::string unshare = findProgram("unshare");
    if (::geteuid() != 0 || unshare.empty()
        || VnTest::run({ unshare, "-m", "sh", "-c", "mount -t tmpfs none /mnt" }) != 0)
        GTEST_SKIP()
            << "needs root and unshare -m to give the trace server a journal socket of the test's";
    World w("journal");
    const std::string run = w.base + "/run";
    QDir().mkpath(QString::fromStdString(run + "/systemd/journal"));
    JournalReceiver receiver(run + "/systemd/journal/socket");
    ASSERT_TRUE(receiver.bound());
    w.serverSetting("VN_TRC_JOURNAL", 1);
    w.setCommonFlags(kLineItems);
    ASSERT_TRUE(w.startServer(
        { unshare, "-m", "sh", "-c", "mount --bind " + run + " /run && exec \"$0\" \"$@\"" }));
    constexpr int kLines = 9;
    const std::string hold = w.base + "/hold";
    TracerInfo t;
    t.tag = "j";
    t.child = w.tracer(
        { "--module", "Recipes", "--tag", "j", "--lines", std::to_string(kLines), "--hold", hold });
    readIdentity(t);
    const auto ours = [&] {
        std::vector<std::map<std::string, std::string>> found;
        for (auto& e : receiver.entries())
            if (indexOf(e["MESSAGE"], "j") >= 0)
                found.push_back(e);
        return found;
    };
    ASSERT_TRUE(VnTest::waitFor([&] { return ours().size() >= size_t(kLines); }, 10000));
    VnTest::writeFile(QString::fromStdString(hold), "");
    EXPECT_EQ(t.child.wait(), 0);
    std::set<long> seen;
    for (auto& e : ours()) {
        const long index = indexOf(e["MESSAGE"], "j");
        seen.insert(index);
        const int k = int(index % 3);
        const char* const texts[] = { " value", " ERROR:0x5", " detail" };
        const char* const levels[] = { "2", "1", "5" };
        const char* const bits[] = { "0x4", "any", "0x30" };
        const int severities[] = { kSeverityInfo, kSeverityErr, kSeverityDebug };
        EXPECT_EQ(e["MESSAGE"], "j " + std::to_string(index) + texts[k]);
        EXPECT_EQ(e["PRIORITY"], std::to_string(severities[k]));
        EXPECT_EQ(e["SYSLOG_IDENTIFIER"], "forward_tracer");
        EXPECT_EQ(e["VNTRC_MODULE"], "Recipes");
        EXPECT_EQ(e["VNTRC_LEVEL"], levels[k]);
        EXPECT_EQ(e["VNTRC_BITS"], bits[k]);
        EXPECT_EQ(e["TID"], t.tid);
        EXPECT_EQ(e["OBJECT_PID"], t.pid);
        EXPECT_NE(e["CODE_FILE"].find("forward_tracer.cpp"), std::string::npos) << e["CODE_FILE"];
        EXPECT_GT(std::atoi(e["CODE_LINE"].c_str()), 0);
    }
    EXPECT_EQ(seen.size(), size_t(kLines));
}
