// The world of the fault tests that run a real trace server: an HMI directory, TMPDIR
// and IPC namespace of its own, the built server first on PATH, a trace file without a
// size limit, and the checks on what ends up in that file (fault_lines.h).
#pragma once

#include "area/vntrcstate_p.h"
#include "helpers/fault_lines.h"
#include "support/testsupport.h"
#include "support/testworld.h"

#include <QDir>
#include <QFile>
#include <QVariant>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace FaultWorld {

class World : public VnTest::World {
public:
    World()
    {
        QDir().mkpath(trace());
        // A trace file without a size limit: rotation is not what these tests look at.
        setting("VN_TRC_FILESIZE", 0);
    }
    std::string probe(const std::vector<std::string>& args) const
    {
        std::string out;
        runHelper("server_probe", args, &out);
        return out;
    }
    unsigned commonFlags() const
    {
        const std::string out = probe({ "flags" });
        const size_t at = out.find("common=");
        return at == std::string::npos ? 0
                                       : unsigned(std::strtoul(out.c_str() + at + 7, nullptr, 16));
    }
    VnTest::Child writer(int id, long count, int pace = 0) const
    {
        return VnTest::spawn({ VnTest::helper("fault_writer"), std::to_string(id),
                                 std::to_string(count), std::to_string(pace) },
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
        return VnTest::waitFor(
            [&] { return VnTest::readFile(traceFile()).contains(wanted); }, timeoutMs);
    }
};

inline bool alive(int pid)
{
    return VnTest::processAlive(pid);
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
    explicit Reaper(std::vector<VnTest::Child>& children)
        : m_children(children)
    {
    }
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
