// The world of the fault tests that run a real trace server: an HMI directory, TMPDIR
// and IPC namespace of its own, the built server first on PATH, a trace file without a
// size limit, and the checks on what ends up in that file (fault_lines.h).
#pragma once

#include "helpers/fault_lines.h"
#include "support/testsupport.h"

#include "vntrc/vnhmisettingsqt.h"

#include <QDir>
#include <QFile>
#include <QVariant>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace FaultWorld {

class World {
public:
    World()
    {
        static int counter = 0;
        const char* work = std::getenv("VNTRC_TEST_WORKDIR");
        base = QString::fromLocal8Bit(work ? work : "/tmp") + "/fault" + QString::number(++counter);
        QDir().mkpath(base + "/hmi/trace");
        QDir().mkpath(base + "/tmp");
        const char* ns = std::getenv("VN_TRC_IPC_NAMESPACE");
        m_ns = std::string(ns ? ns : "") + "f" + std::to_string(counter);
        // A trace file without a size limit: rotation is not what these tests look at.
        VnHmiSettingsQt(trace()).writeEntry("vntrccfg/config", "VN_TRC_FILESIZE", 0);
    }
    ~World()
    {
        if (const int pid = serverPid(); pid > 0)
            ::kill(pid, SIGKILL);
    }
    QString hmi() const { return base + "/hmi"; }
    QString trace() const { return base + "/hmi/trace"; }
    QString traceFile() const { return base + "/hmi/log/vntrc/vntrc.out"; }
    std::vector<std::string> env() const
    {
        const std::string server = VnTest::tool("vntrcsvc");
        const char* path = std::getenv("PATH");
        return {"VN_HMI_DIRS=" + hmi().toStdString(), "TMPDIR=" + (base + "/tmp").toStdString(),
                "VN_TRC_IPC_NAMESPACE=" + m_ns,
                "PATH=" + server.substr(0, server.rfind('/')) + ":" + (path ? path : "")};
    }
    std::string probe(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv{VnTest::helper("server_probe")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        VnTest::run(argv, &out, env());
        return out;
    }
    unsigned commonFlags() const
    {
        const std::string out = probe({"flags"});
        const size_t at = out.find("common=");
        return at == std::string::npos ? 0 : unsigned(std::strtoul(out.c_str() + at + 7, nullptr, 16));
    }
    int serverPid() const { return VnTest::readFile(trace() + "/.vntrc.serverLock").trimmed().toInt(); }
    VnTest::Child writer(int id, long count, int pace = 0) const
    {
        return VnTest::spawn({VnTest::helper("fault_writer"), std::to_string(id), std::to_string(count),
                              std::to_string(pace)},
                             true, env());
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        const QByteArray text = VnTest::readFile(traceFile());
        qsizetype start = 0;
        while (start < text.size()) {
            qsizetype end = text.indexOf('\n', start);
            end = end < 0 ? text.size() : end + 1;
            std::string l = text.mid(start, end - start).toStdString();
            if (!l.empty() && l.back() == '\n' && FaultLines::isMarker(l))
                l.pop_back(); // markers are compared without their line end
            out.push_back(l);
            start = end;
        }
        return out;
    }
    // Waits until writer `id`'s line `seq` is in the trace file.
    bool waitForLine(int id, long seq, int timeoutMs) const
    {
        const QByteArray wanted = QByteArray::fromStdString(FaultLines::line(id, seq));
        return VnTest::waitFor([&] { return VnTest::readFile(traceFile()).contains(wanted); }, timeoutMs);
    }

    QString base;

private:
    std::string m_ns;
};

inline bool alive(int pid)
{
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    const QByteArray stat = VnTest::readFile(QString("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    return !(close > 0 && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

inline void expectNothingLostUnmarked(const FaultLines::Verdict& v)
{
    EXPECT_EQ(v.tornUnmarked, 0);
    EXPECT_EQ(v.outOfOrder, 0);
    EXPECT_EQ(v.unmarkedGaps, 0);
    for (const std::string& f : v.faults)
        ADD_FAILURE() << f;
}

// Kills the children that a test left running when an assertion ended it early, so
// that no writer outlives its test.
class Reaper {
public:
    explicit Reaper(std::vector<VnTest::Child>& children) : m_children(children) {}
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    ~Reaper()
    {
        for (VnTest::Child& c : m_children) {
            if (c.pid > 0) {
                ::kill(c.pid, SIGKILL);
                c.wait();
            }
        }
    }

private:
    std::vector<VnTest::Child>& m_children;
};

} // namespace FaultWorld
