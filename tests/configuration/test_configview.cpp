// VnTrcConfig: window geometry in the settings store, module strings files, default
// trace file path.
#include "support/testsupport.h"

#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcconfig.h"

#include <QFile>
#include <QVariant>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Reads the entry straight from the settings store rather than through readGeometry, so the text
// that writeGeometry produces is checked on its own.
QString storedGeometry(const QString& window)
{
    VnHmiSettingsQt settings(VnTrc::getDirectory());
    QVariant v;
    settings.readConfigEntry("vntrccfg/" + window + "/Window", "Geometry", v);
    return v.toString();
}

void writeStringsFile(const QString& module, const QByteArray& content)
{
    VnTest::writeFile(VnTrc::getDirectory() + "/.vntrc_" + module, content);
}

} // namespace

// Each byte is stored as a signed char widened to an unsigned 32-bit decimal and followed by "|":
// 0x80 is -128 and becomes 4294967168, while 0x7F stays 127. An empty array gives empty text. The
// explicit lengths keep the 0x00 byte in the data.
TEST(TraceViewGeometry, BytesRoundTripThroughSignExtendedNumbers)
{
    struct Case {
        QByteArray bytes;
        QString stored;
    } cases[] = {
        { QByteArray("\x01\x7F\x80\xFF", 4), "1|127|4294967168|4294967295|" },
        { QByteArray("\x00\xD0", 2), "0|4294967248|" },
        { QByteArray(), "" },
    };
    int i = 0;
    for (const Case& c : cases) {
        // A window name of its own for each case keeps one case from reading the entry of another.
        const QString window = "win" + QString::number(i++);
        EXPECT_GE(VnTrcConfig::writeGeometry(c.bytes, window), 0);
        EXPECT_EQ(storedGeometry(window), c.stored);
        QByteArray back;
        EXPECT_GE(VnTrcConfig::readGeometry(back, window), 0);
        EXPECT_EQ(back, c.bytes) << window.toStdString();
    }
}

TEST(TraceViewGeometry, ReadAppendsAndMissingEntryLeavesTheArray)
{
    VnTrcConfig::writeGeometry(QByteArray("\x02\x03", 2), "appendWin");
    // The bytes already in the array stay in front of the stored ones, so a caller that wants only
    // the geometry must pass an empty array.
    QByteArray g("ab");
    EXPECT_GE(VnTrcConfig::readGeometry(g, "appendWin"), 0);
    EXPECT_EQ(g, QByteArray("ab\x02\x03", 4));

    QByteArray untouched("xyz");
    EXPECT_LT(VnTrcConfig::readGeometry(untouched, "neverWritten"), 0);
    EXPECT_EQ(untouched, "xyz");

    // A piece that is not a decimal number becomes 0; the low 8 bits of big numbers.
    VnHmiSettingsQt(VnTrc::getDirectory())
        .writeEntry("vntrccfg/oddWin/Window", "Geometry", QVariant(QString("7|x|256|300|")));
    // The pieces give 7, 0 for "x", 0 for 256 (0x100) and 0x2C for 300 (0x12C).
    QByteArray odd;
    EXPECT_GE(VnTrcConfig::readGeometry(odd, "oddWin"), 0);
    EXPECT_EQ(odd, QByteArray("\x07\x00\x00\x2C", 4));
}

constexpr int kLastBit = VnTrcCondition::kBitCount - 1;

TEST(ModuleStrings, ReadsNamesDescriptionsAndWords)
{
    // The file holds two lines per bit, name then description, followed by two 4-byte words with
    // the low byte first: 78 56 34 12 reads as 0x12345678.
    QByteArray content;
    for (int bit = 0; bit < VnTrcCondition::kBitCount; ++bit) {
        content += (bit % 3 == 0 ? QByteArray("?") : "name" + QByteArray::number(bit)) + "\n";
        content += "desc " + QByteArray::number(bit) + "\n";
    }
    content += QByteArray("\x78\x56\x34\x12", 4) + QByteArray("\x01\x00\x00\x80", 4);
    writeStringsFile("StrMod", content);

    QByteArray names[VnTrcCondition::kBitCount], descs[VnTrcCondition::kBitCount];
    unsigned w1 = 0, w2 = 0;
    ASSERT_TRUE(VnTrcConfig::readStrings("StrMod", names, descs, w1, w2));
    EXPECT_EQ(names[0], "?");
    EXPECT_EQ(names[1], "name1");
    EXPECT_EQ(descs[kLastBit], "desc " + QByteArray::number(kLastBit));
    EXPECT_EQ(w1, 0x12345678u);
    EXPECT_EQ(w2, 0x80000001u);
}

TEST(ModuleStrings, ShortFileKeepsPresetBytesAndMissingFileChangesNothing)
{
    // Three lines fill the name and description of bit 0 and the name of bit 1. Both words then
    // come out as 0x3FFFFFFF, not as the caller's 7.
    writeStringsFile("ShortMod", QByteArray("a\nb\nc\n"));
    QByteArray names[VnTrcCondition::kBitCount], descs[VnTrcCondition::kBitCount];
    unsigned w1 = 7, w2 = 7;
    ASSERT_TRUE(VnTrcConfig::readStrings("ShortMod", names, descs, w1, w2));
    EXPECT_EQ(names[0], "a");
    EXPECT_EQ(descs[0], "b");
    EXPECT_EQ(names[1], "c");
    EXPECT_EQ(descs[1], "");
    EXPECT_EQ(names[kLastBit], "");
    EXPECT_EQ(w1, 0x3FFFFFFFu);
    EXPECT_EQ(w2, 0x3FFFFFFFu);

    // Two bytes of the first word only.
    QByteArray full;
    // Two lines for each of the 28 bits, so the bytes that follow belong to the first word; the 56
    // must follow kBitCount.
    for (int i = 0; i < 56; ++i)
        full += "x\n";
    writeStringsFile("HalfWord", full + QByteArray("\x11\x22", 2));
    ASSERT_TRUE(VnTrcConfig::readStrings("HalfWord", names, descs, w1, w2));
    // 0x11 and 0x22 replace the two low bytes of 0x3FFFFFFF, and the upper two remain.
    EXPECT_EQ(w1, 0x3FFF2211u);
    EXPECT_EQ(w2, 0x3FFFFFFFu);

    // Values that the reads above did not leave behind, so any write by the failing call would
    // show.
    names[0] = "keep";
    w1 = 5;
    EXPECT_FALSE(VnTrcConfig::readStrings("NoSuchModule", names, descs, w1, w2));
    EXPECT_EQ(names[0], "keep");
    EXPECT_EQ(w1, 5u);
}

TEST(DefaultTraceFile, LiesInTheLastHmiDirectoryAndStaysTheSame)
{
    const char* dirs = std::getenv("VN_HMI_DIRS");
    ASSERT_TRUE(dirs && *dirs);
    QString last = QString::fromLocal8Bit(dirs).split(':').last();
    const QString& first = VnTrcConfig::defaultTraceFilePath();
    EXPECT_EQ(first, last + "/log/vntrc/vntrc.out");
    // Comparing addresses requires each call to return a reference to the same object, not just an
    // equal path.
    EXPECT_EQ(&VnTrcConfig::defaultTraceFilePath(), &first);
    EXPECT_EQ(VnTrcConfig::defaultTraceFilePath(), first);
}
