// The debug text file stays bounded: it is rotated once when it reaches 1 MiB, and a
// process writes the same line (one cause) at most once a minute, however often the
// cause comes.
#include "vntrc/vntrc.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <string>

namespace {

QString debugFile()
{
    return QString::fromLocal8Bit(std::getenv("TMPDIR")) + "/VnTrcDebug.txt";
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A cause of its own for every n: n spelt in letters.
std::string causeText(int n)
{
    std::string name;
    do {
        name += char('a' + n % 26);
        n /= 26;
    } while (n);
    return name;
}

TEST(DebugFile, SameLineIsWrittenOnceAMinute)
{
    QFile::remove(debugFile());
    for (int i = 0; i < 1000; ++i)
        VnTrc::ods("repeated failure (errno:%d)\n", 28);
    // Lines that differ (here in a number) are causes of their own.
    for (int i = 0; i < 3; ++i)
        VnTrc::ods("failure of module %d\n", i);
    const QByteArray text = readAll(debugFile());
    EXPECT_EQ(text.count("repeated failure (errno:28)\n"), 1) << text.left(400).toStdString();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(text.count("failure of module " + QByteArray::number(i) + "\n"), 1);
}

TEST(DebugFile, IsRotatedOnceAtOneMebibyte)
{
    QFile::remove(debugFile());
    QFile::remove(debugFile() + ".1");
    const std::string filler(500, '.');
    // 3000 lines of about 520 bytes, each of its own cause: about 1.5 MiB in all.
    for (int i = 0; i < 3000; ++i)
        VnTrc::ods("cause %s %s\n", causeText(i).c_str(), filler.c_str());
    const qint64 current = QFileInfo(debugFile()).size();
    const qint64 rotated = QFileInfo(debugFile() + ".1").size();
    EXPECT_GE(rotated, 1024 * 1024);
    EXPECT_LT(rotated, 1024 * 1024 + 4096);
    EXPECT_GT(current, 0);
    EXPECT_LT(current, 1024 * 1024);
    // Nothing was lost in the move: the newest line is in the current file, the first
    // in the rotated one.
    EXPECT_TRUE(readAll(debugFile()).contains(("cause " + causeText(2999) + " ").c_str()));
    EXPECT_TRUE(readAll(debugFile() + ".1").startsWith(("cause " + causeText(0) + " ").c_str()));
}

} // namespace
