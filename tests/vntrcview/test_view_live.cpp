// The window's model live from a real trace server: lines that another process traces
// arrive through the server's view sink and socket and become rows, and the filter
// applies to them as they arrive.
#include "viewtest.h"

#include "area/vntrcatomic_p.h"
#include "frontend/vntrcown_p.h"
#include "livesource.h"
#include "support/testsupport.h"
#include "tracemodel.h"
#include "vntrc/vntrc.h"

#include <QFileInfo>

#include <csignal>
#include <cstdlib>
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
