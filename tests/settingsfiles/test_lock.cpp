// VnTrcLock and QtLockedFile: exclusion within one process and across processes, a
// killed holder, TryLock, the timed wait, lock file preparation, close-on-exec.
#include "vntrc/vntrclock.h"

#include "support/testsupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <sys/stat.h>

using VnPlatform::QtLockedFile;
using Clock = std::chrono::steady_clock;

namespace {

// Tests the lock classes against a second object in this process and against a helper process that
// holds, tries or idles. The fixture gives a test its own directory and lock file, so a lock or
// marker left by one test cannot disturb another. A holder puts marker files beside the lock file,
// ".held" once it has the lock and ".released" when it gives it up, and the tests read the order
// of events from them. A test that starts a child must also end it and wait for it.
class LockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = QDir::currentPath() + "/lock_" + info->name();
        QDir().mkpath(m_dir);
        m_file = m_dir + "/.vntrc.testMtx";
    }
    // A child holding the lock (for holdMs ms, 0 = until killed) once this returns.
    VnTest::Child startHolder(int holdMs)
    {
        VnTest::Child child = VnTest::spawn({ VnTest::helper("lock_helper"), "hold",
            m_file.toStdString(), std::to_string(holdMs) });
        // Waiting for the marker makes sure that the caller's next attempt meets a held lock and
        // not a child still starting. EXPECT is used because ASSERT cannot stand in a function
        // that returns a value.
        EXPECT_TRUE(VnTest::waitFor([&] { return QFile::exists(m_file + ".held"); }, 5000));
        return child;
    }
    bool otherProcessGetsLock()
    {
        // The helper ends with 0 when it got the lock. The lock goes with that process, so the
        // probe leaves the file free again.
        return VnTest::run({ VnTest::helper("lock_helper"), "try", m_file.toStdString() }) == 0;
    }
    static long elapsedMs(Clock::time_point since)
    {
        // The cast cuts towards zero: 99.7 ms gives 99.
        return long(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
    }

    QString m_dir;
    QString m_file;
};

TEST_F(LockTest, NewLockFileGetsOneZeroByteAndMode0777)
{
    {
        // The constructor prepares the file even when it is told to take no lock.
        VnTrcLock lock(m_file, VnTrcLock::NoLocking);
        EXPECT_FALSE(lock.isLocked());
    }
    EXPECT_EQ(VnTest::readFile(m_file), QByteArray(1, '\0'));
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(m_file).constData(), &st), 0);
    // The mask drops the file type and keeps the permission bits. The full 0777 must arrive
    // whatever the umask is; a plain create under umask 022 would leave 0755.
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    // An existing non-empty file is left as it is.
    VnTest::writeFile(m_file, "keep");
    ::chmod(QFile::encodeName(m_file).constData(), 0640);
    {
        VnTrcLock lock(m_file, VnTrcLock::BlockingLock);
    }
    EXPECT_EQ(VnTest::readFile(m_file), QByteArray("keep"));
    ASSERT_EQ(::stat(QFile::encodeName(m_file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LockTest, ModesOfTheConstructor)
{
    struct Case {
        VnTrcLock::LockModeEnum mode;
        bool locked;
        bool truelyBlocked;
    };
    // truelyBlocked() tells more than isLocked(): a lock got by TryLock is held but does not count
    // as blocked.
    const Case cases[] = {
        { VnTrcLock::NoLocking, false, false }, { VnTrcLock::BlockingLock, true, true },
        { VnTrcLock::TryLock, true, false },
        { VnTrcLock::LockModeEnum(3), false, false }, // not a mode: no lock
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        // The object ends with each pass and frees the file; otherwise the TryLock case would meet
        // the lock of the BlockingLock case.
        VnTrcLock lock(m_file, c.mode);
        EXPECT_EQ(lock.isLocked(), c.locked);
        EXPECT_EQ(lock.truelyBlocked(), c.truelyBlocked);
        EXPECT_EQ(lock.lockMode(), c.locked ? QtLockedFile::WriteLock : QtLockedFile::NoLock);
    }
}

TEST_F(LockTest, TwoObjectsInOneProcessExcludeEachOther)
{
    auto first = std::make_unique<VnTrcLock>(m_file, VnTrcLock::BlockingLock);
    ASSERT_TRUE(first->truelyBlocked());

    // Plain fcntl record locks belong to the process: a second object would get the lock at once,
    // and closing a third descriptor would drop the first one's lock. Neither may happen here.
    VnTrcLock second(m_file, VnTrcLock::TryLock);
    EXPECT_FALSE(second.isLocked());
    EXPECT_FALSE(second.lock(false));

    // Opening and closing a third object on the file does not release the first lock.
    {
        VnTrcLock third(m_file, VnTrcLock::NoLocking);
    }
    EXPECT_FALSE(second.lock(false));
    EXPECT_FALSE(otherProcessGetsLock());

    first.reset();
    // The same object that failed three times now succeeds, so a refused attempt leaves it usable.
    EXPECT_TRUE(second.lock(false));
    EXPECT_TRUE(second.lock(false)) << "a held lock reports held";
    EXPECT_TRUE(second.unlock());
    EXPECT_FALSE(second.isLocked());
    EXPECT_TRUE(otherProcessGetsLock());
}

TEST_F(LockTest, TryLockAgainstAnotherProcess)
{
    // Held until killed, so the single attempt below cannot succeed by a late start.
    VnTest::Child holder = startHolder(0);
    VnTrcLock lock(m_file, VnTrcLock::TryLock);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_FALSE(lock.truelyBlocked());
    ::kill(holder.pid, SIGKILL);
    holder.wait();
}

TEST_F(LockTest, BlockingLockWaitsForTheOtherProcess)
{
    VnTest::Child holder = startHolder(300);
    VnTrcLock lock(m_file, VnTrcLock::BlockingLock);
    EXPECT_TRUE(lock.truelyBlocked());
    // The holder marks its release before it ends; the lock cannot come earlier.
    EXPECT_TRUE(QFile::exists(m_file + ".released"));
    EXPECT_EQ(holder.wait(), 0);
    // Asked after the holder has ended, so the refusal can come only from the lock taken here.
    EXPECT_FALSE(otherProcessGetsLock());
}

TEST_F(LockTest, KilledHolderReleasesTheLock)
{
    VnTest::Child holder = startHolder(0);
    ::kill(holder.pid, SIGKILL);
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    VnTrcLock lock(m_file, VnTrcLock::NoLocking);
    EXPECT_TRUE(lock.wait(5000));
    // No release marker: the lock came free through the death of the process, not through the
    // helper's own release.
    EXPECT_FALSE(QFile::exists(m_file + ".released"));
}

TEST_F(LockTest, WaitZeroMakesNoAttempt)
{
    VnTrcLock lock(m_file, VnTrcLock::NoLocking);
    // Nobody holds the lock, so this failure comes from the zero time alone.
    EXPECT_FALSE(lock.wait(0));
    EXPECT_FALSE(lock.isLocked());
    EXPECT_TRUE(lock.wait(1)); // free: the first attempt succeeds
}

TEST_F(LockTest, WaitTimesOutAgainstAHeldLock)
{
    VnTest::Child holder = startHolder(0);
    VnTrcLock lock(m_file, VnTrcLock::NoLocking);
    const auto start = Clock::now();
    EXPECT_FALSE(lock.wait(100));
    // The lock counts whole milliseconds of the time of day: its 100 can be 99.x here.
    EXPECT_GE(elapsedMs(start), 99);
    EXPECT_FALSE(lock.isLocked());
    ::kill(holder.pid, SIGKILL);
    holder.wait();
}

TEST_F(LockTest, WaitSucceedsWhenReleasedDuringTheWait)
{
    VnTest::Child holder = startHolder(200);
    VnTrcLock lock(m_file, VnTrcLock::NoLocking);
    // The holder lets go after about 200 ms; the long limit leaves room for a slow machine and is
    // not used up on success.
    EXPECT_TRUE(lock.wait(10000));
    EXPECT_TRUE(QFile::exists(m_file + ".released"));
    EXPECT_TRUE(lock.isLocked());
    holder.wait();
}

TEST_F(LockTest, UnopenableFileFailsEveryAttempt)
{
    // The parent directories do not exist and are not created, so opening fails for the
    // constructor, for lock() and for the timed wait alike.
    const QString file = m_dir + "/missing/dir/.lock";
    VnTrcLock lock(file, VnTrcLock::BlockingLock);
    EXPECT_FALSE(lock.truelyBlocked());
    EXPECT_FALSE(lock.lock(true));
    EXPECT_FALSE(lock.wait(30));
    EXPECT_FALSE(QFile::exists(file));
}

TEST_F(LockTest, PlantedSymlinkIsNeitherFollowedNorCreated)
{
    struct Case {
        const char* name;
        bool targetExists;
    };
    const Case cases[] = { { "dangling", false }, { "to an empty file", true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = m_dir + "/target_" + QString::number(int(c.targetExists));
        if (c.targetExists) {
            // Size 0 and mode 0600 would give a followed link away: preparing the target as a lock
            // file would add a byte or change the mode.
            VnTest::writeFile(target, "");
            ::chmod(QFile::encodeName(target).constData(), 0600);
        }
        // The second pass finds the link of the first one here, and QFile::link() does not replace
        // an existing name.
        QFile::remove(m_file);
        ASSERT_TRUE(QFile::link(target, m_file));
        VnTrcLock lock(m_file, VnTrcLock::BlockingLock);
        EXPECT_FALSE(lock.truelyBlocked());
        EXPECT_EQ(QFileInfo::exists(target), c.targetExists);
        if (c.targetExists) {
            struct stat st = {};
            ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_size, 0);
        }
    }
}

TEST_F(LockTest, DescriptorIsCloseOnExecSoChildrenInheritNoLock)
{
    auto lock = std::make_unique<VnTrcLock>(m_file, VnTrcLock::BlockingLock);
    ASSERT_TRUE(lock->truelyBlocked());
    const int flags = ::fcntl(lock->handle(), F_GETFD);
    // fcntl() returns -1 on failure, which has every bit set, so the flag test alone would pass on
    // an error.
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC));

    // A child started while the lock is held must not keep it alive after we drop it.
    VnTest::Child child = VnTest::spawn({ VnTest::helper("lock_helper"), "idle", "3000" });
    // The child is still running at the next check. A descriptor inherited by it would refer to
    // the same open file and could hold the lock beyond this reset.
    lock.reset();
    EXPECT_TRUE(otherProcessGetsLock());
    ::kill(child.pid, SIGKILL);
    child.wait();
}

TEST_F(LockTest, ReadLocksShareAndExcludeWriters)
{
    QtLockedFile a(m_file), b(m_file);
    // QtLockedFile locks only an open file, so both objects are opened first.
    ASSERT_TRUE(a.open(QIODevice::ReadWrite));
    ASSERT_TRUE(b.open(QIODevice::ReadWrite));
    EXPECT_TRUE(a.lock(QtLockedFile::ReadLock, false));
    EXPECT_TRUE(b.lock(QtLockedFile::ReadLock, false));
    EXPECT_FALSE(otherProcessGetsLock());
    // An upgrade that cannot be granted keeps the shared lock.
    EXPECT_FALSE(a.lock(QtLockedFile::WriteLock, false));
    EXPECT_EQ(a.lockMode(), QtLockedFile::ReadLock);
    EXPECT_TRUE(b.unlock());
    // With b's shared lock gone, a is the one reader left and the upgrade can be granted.
    EXPECT_TRUE(a.lock(QtLockedFile::WriteLock, false));
    EXPECT_FALSE(b.lock(QtLockedFile::ReadLock, false));
    // Closing drops the write lock as well, which lets b read again.
    a.close();
    EXPECT_FALSE(a.isLocked());
    EXPECT_TRUE(b.lock(QtLockedFile::ReadLock, false));
}

TEST_F(LockTest, LockOnAClosedFileFails)
{
    QtLockedFile f(m_file);
    // Without open() the attempt fails and leaves the mode at NoLock.
    EXPECT_FALSE(f.lock(QtLockedFile::WriteLock, false));
    EXPECT_FALSE(f.isLocked());
    EXPECT_EQ(f.lockMode(), QtLockedFile::NoLock);
}

} // namespace
