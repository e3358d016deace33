// The trace-view data sink (common flag bit 19): while the bit is on, the latest lines
// (kBacklogLines, at most kBacklogBytes) are kept and served, followed by every new
// line, to the viewers connected to the unix stream socket ".vntrc.view" in the trace
// directory. Every viewer has a queue of its own, written without blocking; lines that
// do not fit are dropped for that viewer and marked in its stream. When the bit comes
// on, the server has a display, its own settings allow it and no viewer connects within
// kLaunchGraceMs, the trace-view window "vntrcview" is started for the display's owner
// (windowlauncher.h). The protocol: docs/trace-server.md.
//
// Threading: as Sink (writeText on the sink's thread); the socket, the viewers and the
// bit are handled on a thread of its own, which shares the backlog and the viewers'
// queues with the sink's thread under m_mutex.
#pragma once

#include "sink.h"
#include "windowlauncher.h"

#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace VnSvc {

class ViewSink : public Sink {
public:
    static constexpr size_t kBacklogLines = 10000;
    static constexpr size_t kBacklogBytes = 4 * 1024 * 1024;
    static constexpr size_t kViewerQueueBytes = 64 * 1024 * 1024;
    static constexpr size_t kMaxViewers = 16;
    static constexpr long kLaunchGraceMs = 1500;
    static constexpr long kLaunchIntervalMs = 10000;
    // The queue between the server's reader and this sink: its writes are copies into
    // memory, so it holds at least this much whatever the viewers' queues are.
    static constexpr size_t kHandOverLines = 100000;

    // socketPath: where viewers connect; viewerQueueLines: each viewer's queue.
    ViewSink(const std::string& socketPath, size_t viewerQueueLines);
    ~ViewSink() override;

    // Starts the socket thread (the sink's own thread is started by start()).
    void startServing();
    // Each viewer's queue in lines (from VN_TRC_TRACE_VIEW_QUEUE_SIZE).
    void setViewerQueue(size_t lines);
    // Whether the window may be started (VN_TRC_TRACE_VIEW_WINDOW of the server's own
    // settings).
    void setWindowStart(bool allowed) { m_windowStart.store(allowed); }
    // What became of the window at the last start, for the status record.
    std::string windowStatus() const { return m_launcher.status(); }

protected:
    bool writeText(const char* text, size_t size, size_t lines) override;
    // Lines dropped before they reached this sink count as that many lines for every
    // viewer, whether the marker fits in its queue or not.
    bool writeDropped(uint64_t count) override;
    bool marksDropsAtOnce() const override { return true; }

private:
    struct Viewer {
        int fd = -1;
        std::string pending; // queued, under m_mutex
        size_t pendingLines = 0; // under m_mutex
        uint64_t dropped = 0; // lines dropped for this viewer, under m_mutex
        size_t charged
            = 0; // bytes of pending and inflight taken from the memory budget, under m_mutex
        std::string inflight; // being sent, socket thread only
        size_t inflightLines = 0; // socket thread only
        size_t sent = 0; // bytes of inflight already sent
    };
    struct Chunk {
        std::string text;
        size_t lines = 0;
    };

    void run();
    void wake();
    bool openSocket(std::string& error);
    void closeSocket();
    void acceptViewers();
    bool peerAllowed(int fd) const;
    // Sends what a viewer has queued; false when its connection is gone.
    bool sendTo(Viewer& v);
    bool discardInput(int fd) const;
    // Adds what fits of the lines to a viewer's queue and counts the rest as dropped.
    void queueFor(Viewer& v, const char* text, size_t size, size_t lines);
    // Queues the viewer's drop marker when it owes one and there is room for it
    // (caller holds m_mutex).
    void queueOwedMarker(Viewer& v);
    // Bytes more the viewer's queue may take: its own bound and the viewers' share of
    // the memory budget (caller holds m_mutex).
    size_t roomOf(const Viewer& v) const;
    // Appends to the viewer's queue and charges the budget (caller holds m_mutex).
    void append(Viewer& v, const char* text, size_t size, size_t lines);
    // Gives back what the viewer held (caller holds m_mutex).
    void release(Viewer& v, size_t bytes);
    // Whether lines are kept; starts keeping when the bit is on (caller holds m_mutex).
    bool startKeeping();
    // Adds to the backlog (caller holds m_mutex).
    void keep(const char* text, size_t size, size_t lines);
    void trimBacklog();
    void followBit(bool on);
    void launchWindow();

    const std::string m_path;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    int m_wakeFd = -1;
    int m_listenFd = -1;
    bool m_serving = false; // socket thread: the bit was on at the last look
    long m_onSince = 0; // when the bit came on (monotonic ms)
    bool m_launchPending = false;
    long m_lastLaunch = 0; // when the window was started last (monotonic ms), 0 never
    bool m_socketFailed = false;
    std::atomic<bool> m_windowStart { true };
    WindowLauncher m_launcher; // socket thread

    std::mutex m_mutex;
    std::deque<Chunk> m_backlog; // under m_mutex
    size_t m_backlogLines = 0, m_backlogBytes = 0;
    std::list<Viewer> m_viewers; // under m_mutex (list: stable addresses)
    size_t m_viewerQueueLines;
    bool m_keeping = false; // under m_mutex: the bit is on, lines are kept
};

} // namespace VnSvc
