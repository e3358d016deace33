// A trace world of its own for the processes that one test starts: an HMI directory
// (whose trace directory nobody else uses), a TMPDIR and an IPC namespace derived from
// the test program's own, so that the processes of one world meet each other and
// nothing else. Test files derive from it to add the probes they need.
#pragma once

#include <QString>
#include <QVariant>

#include <string>
#include <sys/types.h>
#include <vector>

#include "support/testsupport.h"

namespace VnTest {

class World {
public:
    // name: the folder of the world under the test's work directory; empty gives
    // "world<N>". Creates the HMI directory and TMPDIR, not the trace directory.
    explicit World(const QString& name = {});
    // Kills the trace server of the world and every server listed in startedServers.
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    QString hmi() const { return base + "/hmi"; }
    QString trace() const { return hmi() + "/trace"; }
    QString area() const { return trace() + "/.vntrc.shared"; }
    QString tmp() const { return base + "/tmp"; }
    QString traceFile() const { return hmi() + "/log/vntrc/vntrc.out"; }
    QString debugFile() const { return tmp() + "/VnTrcDebug.txt"; }

    // The environment of the world's processes. PATH starts with pathPrefix (when set),
    // then the directory of the built trace server (unless withServer is false), then
    // the test's own PATH without that directory.
    std::vector<std::string> env(bool withServer = true) const;
    // Writes an output setting into the world's settings store.
    void setting(const char* entry, const QVariant& value) const;
    // Runs the helper program with the arguments in the world; returns its exit status
    // and, when asked, what it wrote to standard output.
    int runHelper(const std::string& name, const std::vector<std::string>& args,
        std::string* output = nullptr) const;
    // Starts the helper program in the world with its standard output captured.
    Child startHelper(const std::string& name, const std::vector<std::string>& args) const;
    // The process id in the world's server lock file, 0 when none.
    int serverPid() const;
    // Lays the world out like a shared HMI setup that another user can reach: its
    // directories open to everyone (up to the test's work directory), TMPDIR sticky and
    // open, the trace directory and its files as the library makes them (0777).
    void openToEveryone() const;

    QString base;
    std::string ns;
    std::string pathPrefix;
    std::vector<int> startedServers;

private:
    std::string m_pathWithServer;
    std::string m_pathWithoutServer;
};

// Steps of an attacker run as another, unprivileged user: uid and gid 65534 without
// supplementary groups, through setpriv (util-linux). Only root can do that.
constexpr uid_t kNobody = 65534;
// argv run as uid and gid kNobody.
std::vector<std::string> asNobody(const std::vector<std::string>& argv);
// Why steps cannot run as another user here, or "" when they can.
std::string noOtherUser();

} // namespace VnTest

#define SKIP_WITHOUT_OTHER_USER()                                                                  \
    if (const std::string why = VnTest::noOtherUser(); !why.empty())                               \
    GTEST_SKIP() << why
