// A data sink of the trace server: its own bounded queue of line batches and its own
// thread, so that a slow or failing sink never stalls the ring or the other sinks.
// Lines that do not fit in the queue, or arrive while the sink is failed, are counted
// and marked in the sink's output with their number exactly where they would have
// stood: the count of a queue overflow waits in the queue, behind the lines that came
// before it.
// A failure sets common flag bit 27 ("! trace server error"); once someone clears the
// bit the sink tries again.
//
// Threading: post, postControl, setCapacity and stop are called by the server's reader
// thread; everything else runs on the sink's own thread.
#pragma once

#include "memorybudget.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace VnSvc {

// Whole lines, each ended by "\n", shared by every sink that takes them.
struct LineBatch {
    std::string text;
    size_t lines = 0;
    long long takenMs = 0; // wall-clock time (ms since the epoch) the reader took the first line
};
using BatchPtr = std::shared_ptr<const LineBatch>;

class Sink {
public:
    // Most text one sink holds in its queue, whatever its size in lines; the server's
    // memory budget (memorybudget.h) bounds all queues together further.
    static constexpr size_t kMaxQueueBytes = size_t(256) << 20;

    Sink(const char* name, size_t capacityLines);
    virtual ~Sink();

    // Starts the sink's thread.
    void start();
    // Queues a batch; drops it (counted) when the queue is full. Never blocks. An empty
    // queue takes any one batch, however many lines it has. The sink's thread is woken
    // at once unless the sink asked to be woken only for more text (setWakeBytes).
    void post(const BatchPtr& batch);
    // Wakes the sink's thread for the batches that post queued without waking it.
    void wake();
    // Whether post would queue a batch of this many lines and bytes now.
    bool hasRoomFor(size_t lines, size_t bytes = 0);
    // Queues a control request handled in order with the lines (see control()).
    void postControl(int request, const std::string& argument = std::string());
    void setCapacity(size_t capacityLines);
    // Writes what is queued, then ends the thread.
    void stop();
    const char* name() const { return m_name; }

protected:
    // Writes text that ends with a line end. False on failure (the sink is then failed).
    virtual bool writeText(const char* text, size_t size, size_t lines) = 0;
    // Writes batches that were queued one after the other, in order. Returns how many
    // were written before a failure (all of them: count). By default one writeText each.
    virtual size_t writeBatches(const LineBatch* const* batches, size_t count);
    // Gets ready to write again after a failure. False if still failing.
    virtual bool recover() { return true; }
    // A control request of postControl.
    virtual void control(int request, const std::string& argument);
    // Writes the mark for count lines dropped before this place (default: the marker
    // line ">>>> N LINES DROPPED BY THE <name> SINK <<<<"). False on failure.
    virtual bool writeDropped(uint64_t count);
    // Whether a drop is marked as soon as the lines before it are written, rather than
    // just before the next lines (a reader that waits for it sees it at once).
    virtual bool marksDropsAtOnce() const { return false; }
    // Posts wake the sink's thread only once this much text is queued, or half its
    // capacity in lines (0, the default: every post wakes it); the server wakes it for
    // the rest at every control round and before it sleeps. Set before start().
    void setWakeBytes(size_t bytes) { m_wakeBytes = bytes; }
    // Marks the sink failed, sets bit 27 and reports why.
    void fail(const std::string& why);
    bool failed() const { return m_failed; }

private:
    // A batch, a control request, or (neither) the count of lines dropped at this place.
    struct Item {
        BatchPtr batch;
        int request = 0;
        std::string argument;
        uint64_t dropped = 0;
    };

    void run();
    void handle(const Item& item);
    using ItemIterator = std::deque<Item>::const_iterator;
    // Items [first, end) are batches: written together when the sink is not failed.
    void handleBatches(ItemIterator first, ItemIterator end);
    // Whether lines and bytes more fit in the queue (caller holds m_mutex).
    bool fits(size_t lines, size_t bytes) const;
    bool writeDropMarker();
    void tryRecover();

    const char* m_name;
    MemoryBudget::Part m_part; // its share of the server's memory budget
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_items;
    size_t m_queuedLines = 0;
    size_t m_queuedBytes = 0;
    size_t m_workBytes = 0; // taken from the queue, being written (of the memory budget)
    size_t m_capacity;
    size_t m_wakeBytes = 0;
    bool m_unwoken = false; // batches queued since the thread was last woken
    bool m_stopping = false;
    std::thread m_thread;

    // Sink thread only.
    uint64_t m_dropped = 0;
    bool m_failed = false;
};

// The server's standard output (common flag bit 21).
class StdoutSink : public Sink {
public:
    explicit StdoutSink(size_t capacityLines)
        : Sink("stdout", capacityLines)
    {
    }
    ~StdoutSink() override;

protected:
    bool writeText(const char* text, size_t size, size_t lines) override;
};

} // namespace VnSvc
