// The trace directory and the directory helpers.
#include "area/vntrcprivate_p.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

TEST(Directories, TraceDirectoryIsUnderTheLastHmiDirectory)
{
    // The whole variable serves as the parent path, so this comparison needs VN_HMI_DIRS to hold a
    // single directory.
    EXPECT_EQ(VnTrc::getDirectory(), QString::fromLocal8Bit(getenv("VN_HMI_DIRS")) + "/trace");
    EXPECT_TRUE(QFileInfo(VnTrc::getDirectory()).isDir());
}

TEST(Directories, AssureDirCreatesMissingParents)
{
    const QByteArray base = qgetenv("VNTRC_TEST_WORKDIR") + "/assure";
    // Only the base is made here; parent and child are left for assureDir, which has to create two
    // levels in one call.
    QDir().mkpath(QString::fromLocal8Bit(base));
    const QByteArray target = base + "/parent/child";
    EXPECT_TRUE(VnTrcPrivate::assureDir(target.constData()));
    EXPECT_TRUE(QFileInfo(QString::fromLocal8Bit(target)).isDir());
    EXPECT_TRUE(QDir(QString::fromLocal8Bit(target)).entryList(QDir::Files).isEmpty())
        << "probe removed";
    EXPECT_TRUE(VnTrcPrivate::assureCreateFile((base + "/probe").constData()));
    // Unlike assureDir, assureCreateFile must fail when the parent directory does not exist, and
    // nothing here creates "missing".
    EXPECT_FALSE(VnTrcPrivate::assureCreateFile((base + "/missing/probe").constData()));
}
