// What the tool knows about the trace server: whether one runs, its status record, and
// why none runs.
//
// Threading: the tool's main thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace VnTrcCtl {

struct ServerState {
    bool flagged = false; // the service flags say a server is present or on its way
    bool running = false; // a process holds the server lock
    int pid = 0;
    // From the server's status record; valid only when it belongs to the running pid.
    bool hasRecord = false;
    QByteArray traceFile;
    // A configured trace file that the server refused (it writes the default one), and
    // why; empty when it writes the configured file.
    QByteArray refusedTraceFile;
    QByteArray refusedBecause;
    long long linesRead = 0;
    long long lostMarks = 0;
    long long lastDrainMs = 0; // wall clock, 0: never drained
    QByteArray display; // the server's display, "none" without one
    QByteArray window; // what became of the window the server starts
    // One per forwarding target: "NAME TARGET state=... since=MS queued=B/B sent=N
    // acknowledged=N dropped=N[ reason=TEXT]" (reason runs to the end).
    QList<QByteArray> forwarding;
};

// The fields of a forwarding line: "name", "target", then each key=value.
QList<QPair<QByteArray, QByteArray>> forwardingFields(const QByteArray& line);
ServerState readServerState();

// Why no trace server runs, in words.
QByteArray whyNoServer();

// After the trace view was switched on: tells the user when the running server has
// no display, so opens no window, and how to open one.
void noteWindowWithoutDisplay();

// Waits a little for a server to run (one was just started; once more when the server
// that start found has ended since); when none does, reports
// "COMMAND: no trace server runs: WHY" and returns Failure, else Success.
int requireServer(const char* command);

} // namespace VnTrcCtl
