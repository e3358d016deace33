// The version record: its shape, and that the library file carries it behind "@(#)".
#include "vntrc/vnver.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Checks the version text that the library returns: its eight lines one by one, and that the same
// bytes stand in the library file on disk. The helper splits the text at its line breaks for the
// pattern checks. The second test finds the file through the address of the function itself and so
// needs no path.
QStringList recordLines()
{
    return QString::fromLatin1(vnVerGetVersion()).split('\n');
}

TEST(VersionRecord, EightLinesWithTheirFields)
{
    const char* record = vnVerGetVersion();
    ASSERT_NE(record, nullptr);
    // Compares addresses, not text: repeated calls must return the same storage.
    EXPECT_EQ(record, vnVerGetVersion()) << "one static text";
    EXPECT_EQ(std::string(record).rfind("@(#)", 0), 0u);
    // Seven breaks separate eight lines, so none follows the last one.
    EXPECT_EQ(std::count(record, record + strlen(record), '\n'), 7);

    const QStringList lines = recordLines();
    ASSERT_EQ(lines.size(), 8);
    struct Field {
        int line;
        const char* pattern;
    };
    const Field fields[] = {
        { 0, R"(^@\(#\) \$program_version_id:$)" },
        { 1, R"(^\d\d\.\d\d\.\d\d\.\d\d$)" },
        { 2, R"(^\d\d\.\d\d\.\d\d\.\d\d\.\d\d\d$)" },
        { 3, R"(^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d \d{4}$)" },
        { 4, R"(^([01]\d|2[0-3]):[0-5]\d:[0-5]\d$)" },
        { 5, R"(^$)" },
        { 6, R"(^\S.*$)" },
        { 7, R"(^vntrc_\w+$)" },
    };
    for (const auto& f : fields)
        EXPECT_TRUE(QRegularExpression(f.pattern).match(lines[f.line]).hasMatch())
            << "line " << f.line + 1 << ": " << lines[f.line].toStdString();
    EXPECT_TRUE(lines[2].startsWith(lines[1] + ".")) << "full version extends the version";
}

TEST(VersionRecord, LibraryFileCarriesTheRecordBehindItsMarker)
{
    Dl_info info {};
    // dladdr() returns 0 when no loaded file contains the address.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&vnVerGetVersion), &info), 0);
    QFile file(QString::fromLocal8Bit(info.dli_fname));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << info.dli_fname;
    const QByteArray image = file.readAll();
    // The whole record, terminator included, stands in the file as one run of bytes.
    const QByteArray record(vnVerGetVersion(), int(strlen(vnVerGetVersion())) + 1);
    const auto at = image.indexOf(record);
    // indexOf() gives -1 if the record is not there in one piece.
    ASSERT_GE(at, 0);
    EXPECT_EQ(image.mid(at, 4), QByteArray("@(#)"));
}

} // namespace
