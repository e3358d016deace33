// The reader at its limits: at most 400 words change in one read, and a file with more
// module sections than the table holds. These tests fill the module table, so they
// live in a test program (and so a shared area) of their own.
#include "configuration/test_keybitset_fixture.h"

#include "support/testsupport.h"

#include <QByteArray>

using namespace KbsTest;

namespace {

// Three-character names: the smallest records, so that more than 400 fit.
QByteArray moduleName(int i)
{
    return QByteArray(1, char('a' + i / 100)) + QByteArray::number(i % 100).rightJustified(2, '0');
}

QByteArray sections(int count, const QByteArray& lines)
{
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += "[Modul_" + moduleName(i) + "]\n" + lines;
    return text;
}

const char* const kNames[VnTrcCondition::kBitCount] = {};
const char* const kDescs[VnTrcCondition::kBitCount] = {};
VNTRC_DEFINE_MODULE(lateModule, "zzz", kNames, kDescs, 0, 0)

QString debugFile()
{
    return QString::fromLocal8Bit(getenv("TMPDIR")) + "/VnTrcDebug.txt";
}

class Limits : public Fixture { };

TEST_F(Limits, AtMost400WordsChangeInOneRead)
{
    ASSERT_EQ(moduleName(0), "a00");
    ASSERT_EQ(moduleName(999), "j99");
    const QString path = workDir() + "/many.ini";
    writeText(path, sections(410, "Bit00 = 1\n"));
    ASSERT_EQ(VnTrc::readTraceConfigFromFile(path), 1);
    for (int i = 0; i < 410; ++i)
        ASSERT_EQ(word(moduleName(i).constData()), i < 400 ? 1u : 0u) << i;
}

TEST_F(Limits, FullTableReportsEachSectionAndGoesOn)
{
    QFile::remove(debugFile());
    // 1,000 new modules do not fit. Their sections are empty and switch nothing on, so
    // the pending list has room for the sections behind them, which are still read.
    ASSERT_NE(lateModule(), nullptr);
    QByteArray text = "[KeyBitSetCommon]\nFileSize = 777\n[Modul_VNTrc]\nBit12 = 1\n"
        + sections(1000, "") + "[Modul_NoRoom]\nBit00 = 1\n[Modul_zzz]\nBit03 = 1\n";
    const QString path = workDir() + "/toomany.ini";
    writeText(path, text);
    const int before = moduleCount();
    ASSERT_EQ(VnTrc::readTraceConfigFromFile(path), 1);
    const int added = moduleCount() - before;
    EXPECT_GT(added, 0);
    EXPECT_LT(added, 1000);

    const QByteArray report = readText(debugFile());
    const QByteArray message
        = "VnTrc::evaluateKeyBitSet out of modules (increase VN_TRC_SHM_ADMIN_PAGECOUNT)\n";
    // The sections of modules that were neither there before nor added found no room;
    // the debug file takes one line of that cause a minute from a process.
    const int registeredBefore = before - 2 > 410 ? 410 : before - 2; // not "VNTrc", "zzz"
    EXPECT_GT(1000 + 1 - registeredBefore - added, 0);
    EXPECT_EQ(report.count(message), 1) << report.left(300).toStdString();
    EXPECT_EQ(word("VNTrc"), 0x1000u);
    EXPECT_EQ(word("zzz"), 0x8u);
    EXPECT_EQ(setting("VN_TRC_FILESIZE"), "777");

    // The table is still walkable and its end intact.
    EXPECT_EQ(moduleCount(), before + added);
    EXPECT_EQ(word("NoRoom"), 0xDEADu);
}

} // namespace
