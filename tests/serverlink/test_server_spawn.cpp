// spawnProcess and the service link inside one process.
#include "support/testsupport.h"

#include "serverlink/vntrcservicelink_p.h"
#include "vntrc/vntrc.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

QString workFile(const char* name)
{
    const char* work = std::getenv("VNTRC_TEST_WORKDIR");
    return QString::fromLocal8Bit(work ? work : "/tmp") + "/" + name;
}

} // namespace

TEST(SpawnProcess, RunsTheCommandLineLiterallyWithoutInheritingAnything)
{
    const QString out = workFile("echo.txt");
    // A descriptor opened without close-on-exec must not reach the program.
    const int leaky = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaky, 0);
    const std::string command
        = VnTest::helper("server_echo") + " " + out.toStdString() + " 100% %d %s%n \"two words\"";
    const int pid = VnTrc::spawnProcess(command.c_str());
    ::close(leaky);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(VnTest::waitFor([&] { return QFile::exists(out); }, 3000));
    const QList<QByteArray> lines = VnTest::readFile(out).split('\n');
    ASSERT_GE(lines.size(), 8);
    EXPECT_EQ(lines[0], "pid " + QByteArray::number(pid));
    EXPECT_EQ(lines[1], "arg [100%]");
    EXPECT_EQ(lines[2], "arg [%d]");
    EXPECT_EQ(lines[3], "arg [%s%n]");
    EXPECT_EQ(lines[4], "arg [two words]");
    EXPECT_EQ(lines[5], "fd 0 -> /dev/null");
    EXPECT_EQ(lines[6], "fd 1 -> /dev/null");
    EXPECT_EQ(lines[7], "fd 2 -> /dev/null");
    // The program may open files of its own (it may load the library, which attaches);
    // none of ours arrives.
    for (int i = 8; i < lines.size(); ++i) {
        EXPECT_FALSE(lines[i].endsWith("/dev/zero")) << lines[i].toStdString();
        EXPECT_FALSE(lines[i].contains("pipe:")) << lines[i].toStdString();
    }
    // Not a child of ours: nothing to reap, no zombie left behind.
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnProcess, ReportsAProgramThatCannotStart)
{
    EXPECT_EQ(VnTrc::spawnProcess("vntrc-no-such-program -Quiet"), -1);
    EXPECT_EQ(VnTrc::spawnProcess("/etc/passwd"), -1); // not executable
    EXPECT_EQ(VnTrc::spawnProcess(""), -1);
    EXPECT_EQ(VnTrc::spawnProcess(nullptr), -1);
    // Executable bit but no valid format: the exec fails in the child.
    const QString bad = workFile("bad-program");
    VnTest::writeFile(bad,
        "\x7f"
        "ELF garbage");
    QFile::setPermissions(bad, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    EXPECT_EQ(VnTrc::spawnProcess(bad.toLocal8Bit().constData()), -1);
}

TEST(ServiceLink, FlagsChangeUnderTheLockThatExcludesOtherThreads)
{
    ASSERT_TRUE(VnTrcInternal::serviceLinkExists());
    EXPECT_EQ(VnTrcInternal::serviceFlags() & 0x3, 0u);
    EXPECT_FALSE(VnTrcInternal::isServerStartedOrRunning());

    ASSERT_EQ(VnTrcInternal::lockServiceLink(), VnTrcInternal::LinkLocked);
    std::atomic<bool> changed { false };
    std::thread other([&] {
        VnTrcInternal::changeServiceFlags(VnTrcInternal::kServerStarted, 0);
        changed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(changed.load()) << "the other thread waits for the lock";
    VnTrcInternal::unlockServiceLink(VnTrcInternal::LinkLocked);
    other.join();
    EXPECT_TRUE(changed.load());
    // Bit 0 alone, no writer waiting: a server on its way, not tested for life.
    EXPECT_TRUE(VnTrcInternal::isServerStartedOrRunning());
    EXPECT_TRUE(VnTrcInternal::changeServiceFlags(0, VnTrcInternal::kServerPresent));
    EXPECT_FALSE(VnTrcInternal::isServerStartedOrRunning());
    EXPECT_FALSE(VnTrcInternal::serverLockHeld());
}
