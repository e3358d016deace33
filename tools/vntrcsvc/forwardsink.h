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

#include "lineselection.h"
#include "sink.h"
#include "traceline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace VnSvc {

// Who a forwarded line comes from.
struct LineOrigin {
    std::string_view appName; // empty when unknown
    long pid = -1; // -1 when unknown
};

// Looks up the names of the processes whose lines the batch holds, while they still
// run (the server's reader thread, when it hands the batch to the forwarding sinks):
// APP-NAME and SYSLOG_IDENTIFIER are then right even for a process that ended before its
// lines went out.
void learnProcessNames(const LineBatch& batch);

class ForwardSink {
public:
    ForwardSink(const char* name, size_t capacityBytes);
    virtual ~ForwardSink();

    void start();
    // Takes over what predecessor still holds (a sink replaced after a change of the
    // settings): its thread is ended and its queue and drop count go ahead of this
    // sink's, so a change of settings loses no queued line unmarked. Before start().
    void adopt(std::unique_ptr<ForwardSink> predecessor);
    // Queues a batch; counts its lines as dropped when the queue is full. Never blocks.
    void post(const BatchPtr& batch);
    // A new queue size; lines queued beyond it stay and later lines wait until they fit.
    void setCapacity(size_t capacityBytes);
    // Forwards what is queued (for a short time at most), then ends the thread. Every
    // subclass calls it in its destructor, before its transport goes away.
    void stop();
    // Asks the thread to end at once, counting what is queued as dropped; never blocks.
    void requestStop();
    // Asks the thread to end between two batches and leave its queue for a successor
    // (see adopt); never blocks.
    void requestHandOver();
    // Whether the thread has ended (after requestStop).
    bool finished() const { return m_finished.load(std::memory_order_acquire); }
    const char* name() const { return m_name; }

    // What the status record shows of the sink.
    struct Health {
        enum State { Starting, Connected, Retrying } state = Starting;
        long long sinceMs = 0; // wall clock: when the state began
        std::string reason; // why it is retrying
        size_t queuedBytes = 0, capacityBytes = 0;
        uint64_t sent = 0, acknowledged = 0, dropped = 0;
    };
    Health health();
    // After how long a failing collector sets common flag bit 27 and says so once in the
    // debug file (0: never).
    // What the sink forwards (see lineselection.h); before start().
    void setSelection(const LineSelection& selection) { m_selection = selection; }
    void setAlertAfter(std::chrono::seconds after) { m_alertAfterMs.store(after.count() * 1000); }

protected:
    enum class Sent { Ok, Broken };
    // Connects to the collector. False when it cannot be reached (tried again later).
    virtual bool open(std::string& error) = 0;
    virtual void close() = 0;
    // Hands one line to the collector; Broken when the transport failed and the line was
    // not taken (it is sent again after the next open).
    virtual Sent send(
        const TraceLineItems& items, int severity, const LineOrigin& origin, std::string& error)
        = 0;
    // After the lines of one batch: pushes out what the transport still holds.
    virtual Sent flush(std::string& error)
    {
        (void)error;
        return Sent::Ok;
    }
    // True once the sink must give up waiting for the collector (the end is due).
    bool stopping() const;
    // Called from another thread when the sink must give up at once: a transport that
    // waits inside a library makes it return now.
    virtual void interrupt() { }
    // Lines the transport holds that the collector may not have taken when the sink
    // ends (counted as dropped).
    virtual uint64_t unconfirmedAtEnd() { return 0; }
    // What the transport holds at the sink's end, disconnected: messages the collector
    // has not taken as far as the sink knows, counted as dropped.
    struct Held {
        uint64_t lines = 0; // trace lines
        uint64_t marked = 0; // the counts of the sink's drop markers among them
        uint64_t sentBefore = 0; // lines that went out before a break: may have arrived
    };
    virtual Held heldAtEnd()
    {
        const uint64_t lines = unconfirmedAtEnd();
        return { lines, 0, lines };
    }
    // Whether the transport holds messages it has not handed to the collector (frames to
    // send again after a break, datagrams not yet sent): the sink reconnects for them also
    // when its queue is empty, and within the grace of its end.
    virtual bool holdsMessages() { return false; }
    // At the end, connected: pushes out what the transport holds; Broken also when the
    // connection has failed unnoticed (what the collector may not have read is then held).
    virtual Sent finish(std::string& error) { return flush(error); }
    // Messages the transport gave up while running: counted as dropped, their count goes
    // out in the next drop marker. marked: counts of drop markers among them.
    void countDropped(uint64_t lines, uint64_t marked);
    // Lines sent that the collector has not confirmed yet (only RELP confirms).
    virtual uint64_t unconfirmedNow() { return 0; }

private:
    struct Item {
        BatchPtr batch;
        uint64_t droppedBefore = 0; // lines that did not fit before this batch
    };

    void run();
    // Ends the predecessor and puts what it held in front of the queue.
    void takeOverPredecessor();
    // At the end of the thread: what is left stays queued for a successor, or is
    // counted as dropped and marked.
    void keepForSuccessor();
    void dropWhatIsLeft();
    // Joins the thread, interrupting the transport when it has not ended within grace.
    void joinWithin(std::chrono::milliseconds grace);
    // Sends the lines of the front item from m_offset on; false when the transport broke.
    bool forward(const Item& item);
    bool sendDropMarker(uint64_t count);
    Sent sendMarker(uint64_t count, std::string& error);
    // The queue is empty and the end is due: true when nothing is left to send (the
    // connection, if any, is sound and what it held went out).
    bool settledAtEnd();
    // The next connection attempt after a failure, with a growing back-off.
    void scheduleRetry();
    bool connect();
    void disconnect(const std::string& why);
    // Waits until the next connection attempt is due, or until stop.
    void waitForRetry();
    void setState(Health::State state, const std::string& reason = std::string());
    // A collector failing longer than the alert time: bit 27 and one debug line.
    void checkAlert();
    // The first line went out after a connect: the outage is over.
    void forwardedAgain();
    bool m_alerted = false;
    LineSelection m_selection;
    LineOrigin originOf(const TraceLineItems& items);
    std::string_view processName(long pid);

    const char* m_name;
    size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_items; // under m_mutex
    size_t m_queuedBytes = 0; // under m_mutex
    uint64_t m_droppedPending = 0; // under m_mutex: not yet behind a queued batch
    bool m_stopping = false; // under m_mutex
    bool m_handingOver = false; // under m_mutex: the queue stays for a successor
    uint64_t m_carriedDrops = 0; // under m_mutex: drops owed a marker, for a successor
    std::atomic<long> m_giveUpMs { 0 }; // monotonic time to give up at; 0 while running
    std::atomic<bool> m_finished { false };
    std::atomic<uint64_t> m_droppedTotal { 0 };
    std::atomic<uint64_t> m_sentTotal { 0 };
    std::atomic<uint64_t> m_unconfirmed { 0 };
    std::atomic<long long> m_alertAfterMs { 60000 };
    // Written under m_mutex by the sink thread, which also reads it without the lock.
    Health::State m_state = Health::Starting;
    long long m_stateSinceMs = 0;
    std::string m_reason;
    std::thread m_thread;
    std::unique_ptr<ForwardSink> m_predecessor;

    // Sink thread only.
    bool m_connected = false;
    bool m_reportedDown = false;
    size_t m_offset = 0; // bytes of the front batch already sent
    bool m_markerSent = false; // the front item's drop marker went out
    bool m_ending = false; // the end is due: retries come at short intervals
    std::chrono::milliseconds m_backoff;
    std::chrono::steady_clock::time_point m_nextAttempt;
    std::string m_ownName;
    struct KnownProcess {
        std::string name;
        std::chrono::steady_clock::time_point since;
    };
    std::unordered_map<long, KnownProcess> m_processes;
    std::chrono::steady_clock::time_point m_batchStart; // of the batch being forwarded
};

} // namespace VnSvc
