// Shared pieces of the window's tests: the application object on the offscreen
// platform (main() is here, so include this header in exactly one file of a program),
// realistic trace lines, and waiting with the event loop running.
#pragma once

#include "lineitems.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QList>
#include <QTest>

#include <functional>

namespace ViewTest {

// A line as the server writes it with module, time, thread, process, file/line and
// bit/level items on.
inline QByteArray line(
    const char* module, unsigned pid, unsigned tid, int bit, int level, const char* message)
{
    return QByteArray(module).rightJustified(12) + " at:02:01:09.947 tid:" + QByteArray::number(tid)
        + "/51e43020 pid:" + QByteArray::number(pid) + "  " + message
        + "  /src/hmi/alarms.cpp/50 (bit:" + QByteArray::number(bit).rightJustified(2, '0')
        + " lev:" + QByteArray::number(level) + ") ";
}

inline VnTrcView::LineBatch batch(const QList<QByteArray>& lines)
{
    VnTrcView::LineBatch b;
    for (const QByteArray& l : lines)
        b.addLine(std::string_view(l.constData(), size_t(l.size())));
    return b;
}

// Runs the event loop until cond holds or timeoutMs passed.
inline bool waitFor(const std::function<bool()>& cond, int timeoutMs = 10000)
{
    return QTest::qWaitFor(cond, timeoutMs);
}

} // namespace ViewTest

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window's per-user choices (columns) go to the test's own directory.
    qputenv("XDG_CONFIG_HOME", qgetenv("TMPDIR").isEmpty() ? "/tmp" : qgetenv("TMPDIR"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
