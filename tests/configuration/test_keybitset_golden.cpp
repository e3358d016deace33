// The exact text of a key-bit-set file written for a known configuration, compared
// with tests/data/keybitset_golden.ini. The third line carries the host and the time
// of writing; the golden file holds a placeholder there and the test checks that line
// against the host name and the clock.
#include "configuration/test_keybitset_fixture.h"

#include "vntrc/vntrckeybitset.h"

#include <QDateTime>
#include <QLocale>

using namespace KbsTest;

namespace {

const char* const kNames[VnTrcCondition::kBitCount] = { "alpha", "?", "%s%d percent", "", "b4",
    "b5", "b6", "b7", "b8", "b9", "b10", "b11", "b12", "b13", "b14", "b15", "b16", "b17", "b18",
    "b19", "b20", "b21", "b22", "b23", "b24", "b25", "b26", "b27" };
const char* const kDescs[VnTrcCondition::kBitCount] = { "first bit", "", "%n stays %n", "",
    "desc 4", "desc 5", "desc 6", "desc 7", "desc 8", "desc 9", "desc 10", "desc 11", "desc 12",
    "desc 13", "desc 14", "desc 15", "desc 16", "desc 17", "desc 18", "desc 19", "desc 20",
    "desc 21", "desc 22", "desc 23", "desc 24", "desc 25", "desc 26", "desc 27" };
VNTRC_DEFINE_MODULE(goldenModule, "KbsGolden", kNames, kDescs, 0, 0)

class Golden : public Fixture { };

TEST_F(Golden, WrittenFileMatchesTheGoldenFile)
{
    ASSERT_NE(goldenModule(), nullptr);
    // A module that only a key bit set registered has no strings file: all 28 bit
    // lines, with empty names and descriptions.
    const QString seed = workDir() + "/seed.ini";
    writeText(seed, "[Modul_KbsNoStrings]\nBit03 = 1\n");
    ASSERT_EQ(VnTrc::readTraceConfigFromFile(seed), 1);
    ASSERT_EQ(tableText(), "VNTrc=0 KbsGolden=0 KbsNoStrings=8 ")
        << "the golden file covers exactly these modules";

    setWord("VNTrc", 0x00040200); // level 1, bits 9 and 18
    setWord("KbsGolden", 0x30000023); // level 4, bits 0, 1 (named "?") and 5
    setWord("KbsNoStrings", 0x10000008);

    const QString path = workDir() + "/written.ini";
    const QDateTime before = QDateTime::currentDateTime();
    VnTrcKeyBitSet keyBitSet;
    ASSERT_EQ(keyBitSet.createKeyBitSet(path, false), 0);
    const QDateTime after = QDateTime::currentDateTime();
    // Writing changes no word.
    EXPECT_EQ(tableText(), "VNTrc=40200 KbsGolden=30000023 KbsNoStrings=10000008 ");

    QList<QByteArray> written = readText(path).split('\n');
    QList<QByteArray> golden
        = readText(QStringLiteral(VNTRC_SOURCE_DIR "/tests/data/keybitset_golden.ini")).split('\n');
    ASSERT_GT(golden.size(), 3);
    ASSERT_EQ(written.size(), golden.size());

    const QByteArray created = QByteArray("# Created at:") + VnTrc::hostName() + " ";
    ASSERT_TRUE(written[2].startsWith(created)) << written[2].toStdString();
    const QByteArray stamp = written[2].mid(created.size());
    const QLocale locale;
    EXPECT_TRUE(stamp == locale.toString(before, QLocale::ShortFormat).toLocal8Bit()
        || stamp == locale.toString(after, QLocale::ShortFormat).toLocal8Bit())
        << stamp.toStdString();
    written[2] = golden[2];

    for (int i = 0; i < golden.size(); ++i)
        EXPECT_EQ(written[i].toStdString(), golden[i].toStdString()) << "line " << i + 1;
}

} // namespace
