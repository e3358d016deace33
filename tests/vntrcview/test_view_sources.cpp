// Where the window's lines come from: a trace file with its rotations, followed as it
// grows and rotates, and a view socket that sends lines in pieces.
#include "viewtest.h"

#include "area/vntrcatomic_p.h"
#include "filesource.h"
#include "livesource.h"
#include "support/testsupport.h"
#include "tracemodel.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcconfig.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

using namespace VnTrcView;
using ViewTest::line;

namespace {

QList<QByteArray> messages(const TraceModel& m)
{
    QList<QByteArray> out;
    for (int r = 0; r < m.rowCount(); ++r)
        out.append(m.index(r, TraceModel::Message).data().toString().toUtf8());
    return out;
}

void append(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(bytes);
}

TEST(FileSource, ReadsTheRotationsOldestFirstAndFollowsTheFile)
{
    const QString path = QDir::tempPath() + QStringLiteral("/vntrc.out");
    VnTest::writeFile(path + QStringLiteral(".2"), line("Alarms", 1, 1, 0, 1, "one") + '\n');
    VnTest::writeFile(path + QStringLiteral(".1"), line("Alarms", 1, 1, 0, 1, "two") + '\n');
    VnTest::writeFile(path, line("Alarms", 1, 1, 0, 1, "three") + '\n');
    TraceModel model;
    FileSource source(path);
    QObject::connect(&source, &LineSource::linesArrived, &model, &TraceModel::appendLines);
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.rowCount() == 3; })) << model.rowCount();
    EXPECT_EQ(messages(model), (QList<QByteArray> { "one", "two", "three" }));

    // The file grows; a message with a line end of its own comes as two lines.
    append(path, line("Alarms", 1, 1, 0, 1, "four") + '\n');
    append(path,
        "      Alarms at:02:01:09.947 tid:1/51e43020 pid:1  first piece\nsecond piece  /a.cpp/1 "
        "(bit:00 lev:1) \n");
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.rowCount() == 5; })) << model.rowCount();
    EXPECT_EQ(model.rowCount(), 5);
    EXPECT_EQ(model.lineText(4),
        "      Alarms at:02:01:09.947 tid:1/51e43020 pid:1  first piece\nsecond piece  /a.cpp/1 "
        "(bit:00 lev:1) ");

    // It is rotated: renamed away, and a new file begins under the name.
    ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".1.tmp")));
    VnTest::writeFile(path, line("Alarms", 1, 1, 0, 1, "five") + '\n');
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.rowCount() == 6; })) << model.rowCount();
    EXPECT_EQ(messages(model).last(), "five");
}

TEST(FileSource, AMissingFileIsWaitedFor)
{
    const QString path = QDir::tempPath() + QStringLiteral("/later.out");
    TraceModel model;
    FileSource source(path);
    QString status;
    QObject::connect(&source, &LineSource::linesArrived, &model, &TraceModel::appendLines);
    // The model as context: the status arrives on this thread, like the lines.
    QObject::connect(
        &source, &LineSource::statusChanged, &model, [&](const QString& s) { status = s; });
    VnTest::writeFile(path, line("Alarms", 1, 1, 0, 1, "at last") + '\n');
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.rowCount() == 1; }));
    EXPECT_TRUE(status.contains(path)) << status.toStdString();
}

TEST(LiveSource, JoinsPiecesAndLinesAndReconnects)
{
    const QString path = QDir::tempPath() + QStringLiteral("/view.sock");
    QLocalServer server;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    ASSERT_TRUE(server.listen(path)) << server.errorString().toStdString();

    TraceModel model;
    LiveSource source(path);
    QObject::connect(&source, &LineSource::linesArrived, &model, &TraceModel::appendLines);
    ASSERT_TRUE(ViewTest::waitFor(
        [&] { return server.hasPendingConnections() || server.waitForNewConnection(10); }));
    QLocalSocket* peer = server.nextPendingConnection();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(ViewTest::waitFor([&] { return source.isConnected(); }));

    // A line in two writes, then a line with a continuation, then the sink's marker.
    const QByteArray first = line("Screens", 7, 8, 1, 2, "split in the middle");
    peer->write(first.left(20));
    peer->flush();
    QTest::qWait(20);
    peer->write(first.mid(20) + '\n');
    peer->write("     Screens at:02:01:09.947 tid:8/51e43020 pid:7  two\nlines  /s.cpp/9 (bit:01 "
                "lev:2) \n");
    peer->write(">>>> 12 LINES DROPPED BY THE view SINK <<<<\n");
    peer->flush();
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.rowCount() == 3; })) << model.rowCount();
    EXPECT_EQ(messages(model)[0], "split in the middle");
    EXPECT_EQ(model.lineText(1),
        "     Screens at:02:01:09.947 tid:8/51e43020 pid:7  two\nlines  /s.cpp/9 (bit:01 lev:2) ");
    EXPECT_EQ(model.index(2, 0).data(TraceModel::KindRole).toInt(), int(LineKind::Marker));

    // The server goes away and comes back: the source connects again by itself.
    peer->abort();
    ASSERT_TRUE(ViewTest::waitFor([&] { return !source.isConnected(); }));
    ASSERT_TRUE(ViewTest::waitFor(
        [&] { return server.hasPendingConnections() || server.waitForNewConnection(10); }));
    QLocalSocket* again = server.nextPendingConnection();
    ASSERT_NE(again, nullptr);
    again->write(line("Screens", 7, 8, 1, 2, "after the break") + '\n');
    again->flush();
    // The break is a row of its own, a marker, before the lines that follow it.
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.rowCount() == 5; })) << model.rowCount();
    EXPECT_EQ(messages(model).last(), "after the break");
    EXPECT_TRUE(model.lineText(3).startsWith(">>>> view closed at ")) << model.lineText(3).data();
    EXPECT_EQ(model.index(3, 0).data(TraceModel::KindRole).toInt(), int(LineKind::Marker));
}

TEST(LiveSource, ASocketOfAnotherUserIsNotRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the planted socket as another user";
    // The trace directory is writable by every user: anybody could put a socket there.
    const QString path = QDir::tempPath() + QStringLiteral("/.vntrc.view");
    VnTest::Child planter
        = VnTest::spawn({ VnTest::helper("view_planter"), path.toStdString(), "planted line" });
    ASSERT_TRUE(ViewTest::waitFor([&] { return QFileInfo::exists(path); }));

    TraceModel model;
    LiveSource source(path);
    QString status;
    QObject::connect(&source, &LineSource::linesArrived, &model, &TraceModel::appendLines);
    QObject::connect(
        &source, &LineSource::statusChanged, &model, [&](const QString& s) { status = s; });
    ASSERT_TRUE(ViewTest::waitFor([&] { return status.contains(QStringLiteral("another user")); }))
        << status.toStdString();
    QTest::qWait(200);
    EXPECT_EQ(model.heldLines(), 0);
    planter.wait(); // gone once the window closed its connection
}

} // namespace

namespace {

TEST(LiveSource, TheGapRowNamesTheTimesWithTheDateOnlyWhenTheDayChanged)
{
    const QDateTime closed(QDate(2026, 3, 9), QTime(23, 59, 58));
    EXPECT_EQ(LiveSource::gapText(closed, closed.addSecs(1)),
        ">>>> view closed at 23:59:58, reopened at 23:59:59: lines traced in between are not "
        "shown here <<<<");
    EXPECT_EQ(LiveSource::gapText(closed, closed.addSecs(3)),
        ">>>> view closed at 2026-03-09 23:59:58, reopened at 2026-03-10 00:00:01: lines traced "
        "in between are not shown here <<<<");
}

} // namespace

namespace {

QList<QByteArray> texts(const TraceModel& m)
{
    QList<QByteArray> out;
    for (int r = 0; r < m.rowCount(); ++r)
        out.append(m.lineText(r));
    return out;
}

TEST(FileSource, AFollowedFileThatIsEmptiedIsMarked)
{
    const QString path = QDir::tempPath() + QStringLiteral("/emptied.out");
    VnTest::writeFile(path, "one\ntwo\n");
    TraceModel model;
    FileSource source(path);
    QObject::connect(&source, &LineSource::linesArrived, &model, &TraceModel::appendLines);
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.rowCount() == 2; })) << model.rowCount();

    // Emptied: the mark comes even before anything new is written.
    ASSERT_TRUE(QFile::resize(path, 0));
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.rowCount() == 3; })) << model.rowCount();
    EXPECT_TRUE(model.lineText(2).startsWith(">>>> the file was emptied"))
        << model.lineText(2).data();
    EXPECT_EQ(model.index(2, 0).data(TraceModel::KindRole).toInt(), int(LineKind::Marker));

    // Emptied and written again between two looks: the mark stands before the new lines.
    append(path, "three\n");
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.rowCount() == 4; })) << model.rowCount();
    VnTest::writeFile(path, "four, a longer line than the three before\n");
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.rowCount() == 6; })) << model.rowCount();
    const QList<QByteArray> rows = texts(model);
    EXPECT_EQ(rows[3], "three");
    EXPECT_TRUE(rows[4].startsWith(">>>> the file was emptied")) << rows[4].data();
    EXPECT_EQ(rows[5], "four, a longer line than the three before");
}

TEST(FileSourceServer, RotationFasterThanTheWindowReadsLosesNoLineUntold)
{
    // 64 KiB files, three of them, and a writer at full speed while the window is busy
    // (its event loop does not run, so the reader stops once its queue is full): files
    // are rotated away before they are read. The rows are in order, and every gap in
    // the numbers comes right after a marker row that says files were rotated away.
    VnTrc* own = VnTrc::vnTrcObj()();
    ASSERT_NE(own, nullptr);
    VnTrc::setFileSize(64);
    VnTrc::setNumTraceFiles(3);
    VnAtomic::orBits(own->commonBits(), VnTrcFlag::SinkFile);
    const QString path = VnTrcConfig::defaultTraceFilePath();
    ASSERT_EQ(VnTest::run({ VnTest::helper("server_writer"), "--tag", "p", "--lines", "1",
                  "--length", "100" }),
        0);
    TraceModel model;
    FileSource source(path);
    QObject::connect(&source, &LineSource::linesArrived, &model, &TraceModel::appendLines);
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.rowCount() >= 1; }));

    constexpr int kLines = 60000;
    ASSERT_EQ(VnTest::run({ VnTest::helper("server_writer"), "--tag", "q", "--lines",
                  std::to_string(kLines), "--length", "100" }),
        0);
    const auto lastIndex = [&] {
        for (int r = model.rowCount() - 1; r >= 0; --r) {
            int index = -1;
            if (std::sscanf(model.lineText(r).constData(), "q %d ", &index) == 1)
                return index;
        }
        return -1;
    };
    ASSERT_TRUE(ViewTest::waitFor([&] { return lastIndex() == kLines - 1; }, 30000)) << lastIndex();

    int next = 0, untoldGaps = 0, disorder = 0, markers = 0;
    std::string firstFault;
    bool afterMarker = false;
    for (int r = 0; r < model.rowCount(); ++r) {
        const QByteArray text = model.lineText(r);
        if (model.index(r, 0).data(TraceModel::KindRole).toInt() == int(LineKind::Marker)) {
            afterMarker = text.contains("ROTATED AWAY");
            markers += afterMarker ? 1 : 0;
            continue;
        }
        int index = -1;
        if (std::sscanf(text.constData(), "q %d ", &index) != 1)
            continue;
        if (index < next || (index > next && !afterMarker)) {
            ++(index < next ? disorder : untoldGaps);
            if (firstFault.empty())
                for (int around = std::max(0, r - 3); around < std::min(model.rowCount(), r + 2);
                     ++around)
                    firstFault += model.lineText(around).left(60).toStdString() + "\n";
        }
        next = index + 1;
        afterMarker = false;
    }
    EXPECT_EQ(disorder, 0) << firstFault;
    EXPECT_EQ(untoldGaps, 0) << firstFault;
    EXPECT_GT(markers, 0) << "the rotations did not outrun the window";
    VnTrc::setNumTraceFiles(200);
}

} // namespace
