// The Linux stand-ins of the platform layer and the ACE set-up.
#include "platform/vnplatform_p.h"
#include "vntrc/vnhmiex.h"

#include "support/testsupport.h"

#include <QDir>
#include <QFileInfo>

#include <ace/Log_Msg.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(PlatformTest, SanitizeKeepsLettersDigitsAndThreeMarks)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Characters outside the kept set are dropped, not replaced, so "a/b\c" closes up to "abc".
    // Dots stay while slashes go, which turns "../../etc" into the single name "....etc". Null
    // gives the same empty result as "".
    const Case cases[] = {
        { "abcXYZ019", "abcXYZ019" },
        { "a_b-c.d", "a_b-c.d" },
        { "a/b\\c", "abc" },
        { "../../etc", "....etc" },
        { "sp ace\t\n", "space" },
        { "ü€x", "x" },
        { "", "" },
        { nullptr, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        EXPECT_EQ(VnPlatform::sanitizeName(c.in), c.out);
    }
}

TEST(PlatformTest, IpcNameCarriesTheSanitisedNamespace)
{
    const QByteArray saved = qgetenv("VN_TRC_IPC_NAMESPACE");
    // The slashes and the blank go, and the rest "t1..xy" is appended to the base name without a
    // separator. With the variable unset the base name stands alone.
    qputenv("VN_TRC_IPC_NAMESPACE", "t1/../x y");
    EXPECT_EQ(VnPlatform::ipcName("VnTrcDebug"), "VnTrcDebugt1..xy");
    qunsetenv("VN_TRC_IPC_NAMESPACE");
    EXPECT_EQ(VnPlatform::ipcName("VnTrcDebug"), "VnTrcDebug");
    qputenv("VN_TRC_IPC_NAMESPACE", saved);
}

TEST(PlatformTest, TempDirectory)
{
    const QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", "/some/where");
    EXPECT_EQ(VnPlatform::tempDirectory(), "/some/where");
    // A TMPDIR that is set but empty counts as unset; otherwise paths built from it would start at
    // the root.
    qputenv("TMPDIR", "");
    EXPECT_EQ(VnPlatform::tempDirectory(), "/tmp");
    qunsetenv("TMPDIR");
    EXPECT_EQ(VnPlatform::tempDirectory(), "/tmp");
    qputenv("TMPDIR", saved);
}

TEST(PlatformTest, ExecutablePathAndThreadId)
{
    const QByteArray exe = VnPlatform::executablePath();
    EXPECT_TRUE(exe.startsWith('/'));
    // This ties the test to the name of its own binary: renaming the executable breaks the check.
    EXPECT_TRUE(exe.endsWith("/test_platform_os"));
    EXPECT_EQ(VnPlatform::threadId(), unsigned(::gettid()));
    unsigned other = 0;
    std::thread([&] { other = VnPlatform::threadId(); }).join();
    EXPECT_NE(other, VnPlatform::threadId());
    EXPECT_NE(other, 0u);
}

TEST(PlatformTest, OpenPermissions)
{
    // The file starts at 0600 so that the change to 0777 shows. The mask 07777 in the check strips
    // the file type and keeps the permission bits.
    const QString file = QDir::currentPath() + "/perm.txt";
    VnTest::writeFile(file, "x");
    ::chmod(QFile::encodeName(file).constData(), 0600);
    VnPlatform::setOpenPermissions(file);
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST(PlatformTest, DebuggerOutputGoesToStandardErrorInOneWrite)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Standard error is pointed at the pipe for two calls only. Restoring it and closing
    // pipeFds[1] closes both write ends before the read, so if nothing was written the read
    // returns 0 instead of blocking.
    const int savedErr = ::dup(STDERR_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    VnPlatform::debuggerOutput("line one\n");
    VnPlatform::debuggerOutput(nullptr);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedErr);
    ::close(pipeFds[1]);
    char buf[64] = {};
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf - 1);
    ::close(pipeFds[0]);
    // A failed read gives -1, which must not become a length. The expected text also shows that
    // the null call added nothing.
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "line one\n");
}

TEST(PlatformTest, NoDebuggerNoBreak)
{
    // Under ctest nothing traces this process (or only a tracer that is no debugger).
    EXPECT_FALSE(VnPlatform::debuggerAttached());
    VnPlatform::debugBreak(); // must not raise SIGTRAP: the process lives on
    SUCCEED();
}

// Two set-ups need two tear-downs: after the first finiACE the log object must still be there for
// the remaining user.
TEST(PlatformTest, AceSetUpPairsBalance)
{
    EXPECT_GE(VnHmiEx::initACE(), 0);
    EXPECT_GE(VnHmiEx::initACE(), 0);
    EXPECT_NE(ACE_Log_Msg::instance(), nullptr);
    EXPECT_GE(VnHmiEx::finiACE(), 0);
    EXPECT_NE(ACE_Log_Msg::instance(), nullptr) << "still one init outstanding";
    EXPECT_GE(VnHmiEx::finiACE(), 0);
}

} // namespace

TEST(ThreadId, IsTheKernelIdAlsoInAForkedChildAndAnotherThread)
{
    // Calling threadId before the fork matters: an id remembered here would be carried into the
    // child, where it no longer equals getpid. The child leaves through _exit, so it does not run
    // the parent's exit handlers or the rest of the tests.
    EXPECT_EQ(VnPlatform::threadId(), unsigned(getpid())) << "the main thread's id is the pid";
    const pid_t child = fork();
    if (child == 0)
        _exit(VnPlatform::threadId() == unsigned(getpid()) ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stale id after fork";
    unsigned other = 0;
    std::thread([&] { other = VnPlatform::threadId(); }).join();
    EXPECT_NE(other, VnPlatform::threadId());
}
