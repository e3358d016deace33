/*
 * Gives the processes of one test their own directories, environment and IPC namespace. The
 * constructor fixes base, ns and two variants of PATH; env puts them together at each call, so a
 * pathPrefix set later still counts, and runHelper and startHelper pass the result on to run and
 * spawn. The destructor finds servers through startedServers and the lock file. For steps as a
 * second user, noOtherUser tells whether they can run, openToEveryone opens the directories and
 * asNobody wraps the command.
 */
#include "support/testworld.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vntrc/vnhmisettingsqt.h"

namespace VnTest {

World::World(const QString& name)
{
    // Counts the worlds of this program. The second one, unnamed, in process 812 lives in
    // "world2_812"; the process id keeps test programs running side by side apart.
    static int counter = 0;
    ++counter;
    const char* work = std::getenv("VNTRC_TEST_WORKDIR");
    base = QString::fromLocal8Bit(work ? work : "/tmp") + "/"
        + (name.isEmpty() ? "world" + QString::number(counter) + "_" + QString::number(getpid())
                          : name);
    QDir().mkpath(hmi());
    QDir().mkpath(tmp());
    const char* parentNs = std::getenv("VN_TRC_IPC_NAMESPACE");
    // The number goes into the namespace of named worlds too: with "t" inherited, the second world
    // gets "tw2".
    ns = std::string(parentNs ? parentNs : "") + "w" + std::to_string(counter);

    const std::string server = tool("vntrcsvc");
    const std::string serverDir = server.substr(0, server.rfind('/'));
    const char* path = std::getenv("PATH");
    // The server's directory must go from the inherited PATH, or env(false) would still let a
    // process find the server there.
    for (const QString& dir : QString::fromLocal8Bit(path ? path : "").split(':')) {
        if (dir.toStdString() == serverDir || dir.endsWith("/tools/vntrcsvc"))
            continue;
        if (!m_pathWithoutServer.empty())
            m_pathWithoutServer += ':';
        m_pathWithoutServer += dir.toStdString();
    }
    m_pathWithServer = serverDir + ":" + m_pathWithoutServer;
}

World::~World()
{
    for (int pid : startedServers)
        ::kill(pid, SIGKILL);
    // serverPid gives 0 when there is no server, and kill with 0 would hit the test's own process
    // group.
    if (const int pid = serverPid(); pid > 0)
        ::kill(pid, SIGKILL);
}

std::vector<std::string> World::env(bool withServer) const
{
    return { "VN_HMI_DIRS=" + hmi().toStdString(), "TMPDIR=" + tmp().toStdString(),
        "VN_TRC_IPC_NAMESPACE=" + ns,
        "PATH=" + (pathPrefix.empty() ? "" : pathPrefix + ":")
            + (withServer ? m_pathWithServer : m_pathWithoutServer) };
}

void World::setting(const char* entry, const QVariant& value) const
{
    VnHmiSettingsQt(trace()).writeEntry("vntrccfg/config", entry, value);
}

int World::runHelper(
    const std::string& name, const std::vector<std::string>& args, std::string* output) const
{
    std::vector<std::string> argv { helper(name) };
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, output, env());
}

Child World::startHelper(const std::string& name, const std::vector<std::string>& args) const
{
    std::vector<std::string> argv { helper(name) };
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, true, env());
}

int World::serverPid() const
{
    // Only a plain file: a test may put a FIFO there, which reading would wait on.
    const QString lock = trace() + "/.vntrc.serverLock";
    return QFileInfo(lock).isFile() ? readFile(lock).trimmed().toInt() : 0;
}

void World::openToEveryone() const
{
    const char* work = std::getenv("VNTRC_TEST_WORKDIR");
    const QString top = QString::fromLocal8Bit(work ? work : "/tmp");
    // Another user needs search permission on each directory above the world, so the climb goes
    // from base up to the work directory.
    for (QString dir = base; dir.startsWith(top) && dir != top; dir = QFileInfo(dir).absolutePath())
        ::chmod(QFile::encodeName(dir).constData(), 0755);
    // /tmp keeps its own mode, as 0755 would take away other users' right to create files there.
    if (top != "/tmp")
        ::chmod(QFile::encodeName(top).constData(), 0755);
    ::chmod(QFile::encodeName(hmi()).constData(), 0755);
    ::chmod(QFile::encodeName(tmp()).constData(), 01777);
    ::chmod(QFile::encodeName(trace()).constData(), 0777);
    // Hidden is needed because names with a leading dot, such as the server lock file, are left
    // out otherwise.
    for (const QString& name : QDir(trace()).entryList(QDir::Files | QDir::Hidden))
        ::chmod(QFile::encodeName(trace() + "/" + name).constData(), 0777);
}

std::vector<std::string> asNobody(const std::vector<std::string>& argv)
{
    // Without --clear-groups the step would keep root's supplementary groups and the access they
    // give.
    std::vector<std::string> all { "/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
        "--regid=" + std::to_string(kNobody), "--clear-groups" };
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::string noOtherUser()
{
    if (::geteuid() != 0)
        return "needs root to run steps as uid " + std::to_string(kNobody);
    if (::access("/usr/bin/setpriv", X_OK) != 0)
        return "setpriv (util-linux) is missing: cannot run a step as another user";
    return std::string();
}

} // namespace VnTest
