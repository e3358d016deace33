// The window live from a real trace server: lines that another process traces arrive
// through the server's view sink and socket and become rows, and the filter applies to
// them as they arrive; the window finds the view again after it closed.
#include "viewtest.h"

#include "area/vntrcatomic_p.h"
#include "frontend/vntrcown_p.h"
#include "livesource.h"
#include "support/testsupport.h"
#include "tracemodel.h"
#include "tracewindow.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcconfig.h"

#include <QFileInfo>
#include <QLabel>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

using namespace VnTrcView;

namespace {

class Live : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a display the server only serves; it never opens a window of its own.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        VnTrc* own = VnTrcInternal::ownModuleObj();
        ASSERT_NE(own, nullptr);
        VnAtomic::orBits(own->commonBits(), VnTrcFlag::SinkTraceView);
        server = VnTest::spawn(
            { VnTest::tool("vntrcsvc"), "-Quiet" }, false, { "DISPLAY=", "WAYLAND_DISPLAY=" });
        ASSERT_TRUE(ViewTest::waitFor([] {
            return QFileInfo(LiveSource::defaultSocketPath()).exists();
        })) << "the server serves the view at "
            << LiveSource::defaultSocketPath().toStdString();
    }
    void TearDown() override
    {
        if (server.pid > 0) {
            ::kill(server.pid, SIGTERM);
            server.wait();
        }
    }

public:
    // Another process writes lines "TAG INDEX....".
    static void write(const std::string& tag, int lines)
    {
        ASSERT_EQ(VnTest::run({ VnTest::helper("server_writer"), "--tag", tag, "--lines",
                      std::to_string(lines) }),
            0);
    }
    static int rowsWith(const TraceModel& m, const QByteArray& text)
    {
        int n = 0;
        for (int r = 0; r < m.rowCount(); ++r)
            n += m.lineText(r).startsWith(text) ? 1 : 0;
        return n;
    }

protected:
    VnTest::Child server;
};

TEST_F(Live, LinesOfAnotherProcessArriveThroughTheServersSink)
{
    write("kept", 3); // before the window connects: the server keeps them for it
    TraceModel model;
    LiveSource source;
    QObject::connect(&source, &LineSource::linesArrived, &model, &TraceModel::appendLines);
    ASSERT_TRUE(ViewTest::waitFor([&] { return rowsWith(model, "kept ") == 3; }))
        << model.rowCount();
    EXPECT_TRUE(source.isConnected());

    write("live", 5);
    ASSERT_TRUE(ViewTest::waitFor([&] { return rowsWith(model, "live ") == 5; }))
        << model.rowCount();
    EXPECT_TRUE(model.lineText(model.rowCount() - 1).startsWith("live 4"));

    // A filter set now applies to what arrives next.
    FilterSettings only;
    only.text = QStringLiteral("wanted");
    model.setFilter(only);
    EXPECT_EQ(model.rowCount(), 0);
    write("skipped", 2);
    write("wanted", 2);
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.heldLines() == 12; })) << model.heldLines();
    ASSERT_TRUE(ViewTest::waitFor([&] { return model.rowCount() == 2; })) << model.rowCount();
    EXPECT_EQ(rowsWith(model, "wanted "), 2);
}

} // namespace

namespace {

// A window live from a real trace server whose view comes and goes: common flag bit 19
// switched off and on, the server killed and started again.
class LiveReconnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        own = VnTrcInternal::ownModuleObj();
        ASSERT_NE(own, nullptr);
        window = std::make_unique<TraceWindow>(TraceModel::kDefaultMaxLines);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override
    {
        window.reset();
        stopServer(SIGTERM);
    }
    void startServer()
    {
        server = VnTest::spawn(
            { VnTest::tool("vntrcsvc"), "-Quiet" }, false, { "DISPLAY=", "WAYLAND_DISPLAY=" });
    }
    void stopServer(int signal)
    {
        if (server.pid > 0) {
            ::kill(server.pid, signal);
            server.wait();
            server = VnTest::Child();
        }
    }
    void view(bool on)
    {
        if (on)
            VnAtomic::orBits(own->commonBits(), VnTrcFlag::SinkTraceView);
        else
            VnAtomic::andBits(own->commonBits(), ~VnTrcFlag::SinkTraceView);
    }
    QString status() const
    {
        auto* label = window->findChild<QLabel*>(QStringLiteral("sourceStatus"));
        return label ? label->text() : QString();
    }
    bool live() const
    {
        auto* source = qobject_cast<LiveSource*>(window->source());
        return source && source->isConnected();
    }
    // Lines are written until one arrives: the server may be between two looks at bit 19.
    void writeUntilShown(const std::string& tag)
    {
        ASSERT_TRUE(ViewTest::waitFor(
            [&] {
                Live::write(tag, 1);
                return ViewTest::waitFor([&] { return rowsWith(tag) > 0; }, 300);
            },
            15000))
            << tag << ": " << status().toStdString();
    }
    int rowsWith(const std::string& text) const
    {
        return Live::rowsWith(*window->model(), QByteArray::fromStdString(text + " "));
    }
    // Row of the first line that starts with text, -1 when none.
    int rowOf(const QByteArray& text) const
    {
        const TraceModel& m = *window->model();
        for (int r = 0; r < m.rowCount(); ++r)
            if (m.lineText(r).startsWith(text))
                return r;
        return -1;
    }
    QList<int> gapRows() const
    {
        QList<int> rows;
        const TraceModel& m = *window->model();
        for (int r = 0; r < m.rowCount(); ++r)
            if (m.lineText(r).contains("view closed at")
                && m.index(r, 0).data(TraceModel::KindRole).toInt() == int(LineKind::Marker))
                rows.append(r);
        return rows;
    }

    VnTrc* own = nullptr;
    VnTest::Child server;
    std::unique_ptr<TraceWindow> window;
};

TEST_F(LiveReconnect, AWindowStartedBeforeTheViewSaysWhatToSwitchOnAndConnectsWhenItComes)
{
    view(false);
    startServer();
    window->connectLive();
    ASSERT_TRUE(ViewTest::waitFor([&] {
        return status().contains(QStringLiteral("vntrcctl set VNTrc \"traceView\" on"));
    })) << status().toStdString();
    EXPECT_FALSE(live());

    view(true);
    ASSERT_TRUE(ViewTest::waitFor([&] { return live(); }, 15000)) << status().toStdString();
    writeUntilShown("first");
    EXPECT_TRUE(gapRows().isEmpty()) << "nothing was missed before the first connection";
    EXPECT_FALSE(status().contains(QStringLiteral("waiting"))) << status().toStdString();
}

TEST_F(LiveReconnect, TheViewSwitchedOffAndOnAgainComesBackWithTheGapMarked)
{
    // The trace file tells when the server has read a line.
    VnAtomic::orBits(own->commonBits(), VnTrcFlag::SinkFile);
    view(true);
    startServer();
    window->connectLive();
    ASSERT_TRUE(ViewTest::waitFor([&] { return live(); }, 15000)) << status().toStdString();
    writeUntilShown("before");

    view(false);
    ASSERT_TRUE(ViewTest::waitFor([&] { return !live(); }, 15000));
    ASSERT_TRUE(ViewTest::waitFor([&] {
        return status().contains(QStringLiteral("closed"))
            && status().contains(QStringLiteral("vntrcctl set VNTrc \"traceView\" on"));
    })) << status().toStdString();
    Live::write("unseen", 2); // the view is off: these never reach the window
    // The server hands a line to the view when the bit is on as it reads the line: the
    // bit goes on again once these were read.
    ASSERT_TRUE(ViewTest::waitFor(
        [] { return VnTest::readFile(VnTrcConfig::defaultTraceFilePath()).contains("unseen 1 "); },
        15000));

    view(true);
    ASSERT_TRUE(ViewTest::waitFor([&] { return live(); }, 15000)) << status().toStdString();
    writeUntilShown("after");
    const QList<int> gaps = gapRows();
    ASSERT_EQ(gaps.size(), 1) << window->model()->rowCount();
    EXPECT_TRUE(window->model()->lineText(gaps[0]).contains("reopened at"));
    EXPECT_LT(rowOf("before "), gaps[0]);
    EXPECT_GT(rowOf("after "), gaps[0]);
    EXPECT_EQ(rowsWith("unseen"), 0);
}

TEST_F(LiveReconnect, AKilledAndRestartedServerIsFoundAgain)
{
    view(true);
    startServer();
    window->connectLive();
    ASSERT_TRUE(ViewTest::waitFor([&] { return live(); }, 15000)) << status().toStdString();
    writeUntilShown("before");

    stopServer(SIGKILL); // its socket file stays behind
    ASSERT_TRUE(ViewTest::waitFor([&] { return !live(); }));
    ASSERT_TRUE(ViewTest::waitFor([&] { return status().contains(QStringLiteral("closed")); }))
        << status().toStdString();
    QTest::qWait(3000); // several tries fail meanwhile
    EXPECT_FALSE(live());

    startServer();
    ASSERT_TRUE(ViewTest::waitFor([&] { return live(); }, 15000)) << status().toStdString();
    writeUntilShown("after");
    const QList<int> gaps = gapRows();
    ASSERT_EQ(gaps.size(), 1);
    EXPECT_LT(rowOf("before "), gaps[0]);
    EXPECT_GT(rowOf("after "), gaps[0]);

    // And once more: every closing is marked.
    stopServer(SIGTERM);
    ASSERT_TRUE(ViewTest::waitFor([&] { return !live(); }));
    startServer();
    ASSERT_TRUE(ViewTest::waitFor([&] { return live(); }, 15000)) << status().toStdString();
    writeUntilShown("again");
    EXPECT_EQ(gapRows().size(), 2);
}

} // namespace
