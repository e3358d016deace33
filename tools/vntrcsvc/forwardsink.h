// The common part of the sinks that forward lines to a log system of the machine
// (syslog, the journal): a queue bounded in bytes and a thread of their own, so that a
// slow or absent collector never slows the ring or the other sinks; reconnection with
// back-off; and a drop marker with the number of lines that could not be queued, in
// place of those lines, once the collector takes lines again.
//
// While the collector is away the lines wait in the queue; what does not fit is counted.
// A line is taken out of the queue only when the transport has accepted it.
//
// Threading: post and stop are called by the server's reader thread; open, close and
// send run on the sink's own thread.
#pragma once

#include "sink.h"
#include "traceline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace VnSvc {

// Who a forwarded line comes from.
struct LineOrigin {
    std::string_view appName; // empty when unknown
    long pid = -1;            // -1 when unknown
};

class ForwardSink {
public:
    ForwardSink(const char* name, size_t capacityBytes);
    virtual ~ForwardSink();

    void start();
    // Queues a batch; counts its lines as dropped when the queue is full. Never blocks.
    void post(const BatchPtr& batch);
    // Forwards what is queued (for a short time at most), then ends the thread. Every
    // subclass calls it in its destructor, before its transport goes away.
    void stop();
    // Asks the thread to end at once, counting what is queued as dropped; never blocks.
    void requestStop();
    // Whether the thread has ended (after requestStop).
    bool finished() const { return m_finished.load(std::memory_order_acquire); }
    const char* name() const { return m_name; }
    // Lines counted as dropped so far (queue full, or left over at the end).
    uint64_t droppedLines() const { return m_droppedTotal.load(std::memory_order_relaxed); }

protected:
    enum class Sent { Ok, Broken };
    // Connects to the collector. False when it cannot be reached (tried again later).
    virtual bool open(std::string& error) = 0;
    virtual void close() = 0;
    // Hands one line to the collector; Broken when the transport failed and the line was
    // not taken (it is sent again after the next open).
    virtual Sent send(const TraceLineItems& items, int severity, const LineOrigin& origin,
                      std::string& error) = 0;
    // After the lines of one batch: pushes out what the transport still holds.
    virtual Sent flush(std::string& error)
    {
        (void)error;
        return Sent::Ok;
    }
    // True once the sink must give up waiting for the collector (the end is due).
    bool stopping() const;

private:
    struct Item {
        BatchPtr batch;
        uint64_t droppedBefore = 0; // lines that did not fit before this batch
    };

    void run();
    // Sends the lines of the front item from m_offset on; false when the transport broke.
    bool forward(const Item& item);
    bool sendDropMarker(uint64_t count);
    bool connect();
    void disconnect(const std::string& why);
    // Waits until the next connection attempt is due, or until stop.
    void waitForRetry();
    LineOrigin originOf(const TraceLineItems& items);
    std::string_view processName(long pid);

    const char* m_name;
    size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_items;   // under m_mutex
    size_t m_queuedBytes = 0;   // under m_mutex
    uint64_t m_droppedPending = 0; // under m_mutex: not yet behind a queued batch
    bool m_stopping = false;    // under m_mutex
    std::atomic<long> m_giveUpMs{0}; // monotonic time to give up at; 0 while running
    std::atomic<bool> m_finished{false};
    std::atomic<uint64_t> m_droppedTotal{0};
    std::thread m_thread;

    // Sink thread only.
    bool m_connected = false;
    bool m_reportedDown = false;
    size_t m_offset = 0;        // bytes of the front batch already sent
    bool m_markerSent = false;  // the front item's drop marker went out
    std::chrono::milliseconds m_backoff;
    std::chrono::steady_clock::time_point m_nextAttempt;
    std::string m_ownName;
    struct KnownProcess {
        std::string name;
        std::chrono::steady_clock::time_point since;
    };
    std::unordered_map<long, KnownProcess> m_processes;
    VnTrcLines::TraceRecord m_record; // storage reused line by line
};

} // namespace VnSvc
