/*
 * Carries line batches from the reader's thread to a sink's own thread through a queue guarded by
 * m_mutex. post charges a batch to the memory budget and queues it, or queues a drop count when it
 * does not fit; run swaps the whole queue out, writes it without holding the lock and then gives
 * the bytes back. After a failed write m_failed stays set and batches only raise m_dropped, until
 * the error flag is cleared and recover succeeds.
 */
#include "sink.h"
#include "area/vntrcmarkers_p.h"
#include "area/vntrcstate_p.h"

#include "memorybudget.h"
#include "platform/vnplatform_p.h"
#include "report.h"
#include "sharedwords.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace VnSvc {

namespace {

// How often a failed sink looks whether bit 27 was cleared.
constexpr auto kRetryPoll = std::chrono::milliseconds(100);
// Batches handed to writeBatches at once (writev takes at most IOV_MAX pieces).
constexpr size_t kMaxBatchesPerWrite = 64;

} // namespace

Sink::Sink(const char* name, size_t capacityLines)
    : m_name(name)
    , m_part(MemoryBudget::partOf(name))
    , m_capacity(capacityLines)
{
}

Sink::~Sink()
{
    stop();
}

void Sink::start()
{
    m_thread = std::thread([this] { run(); });
    // "sink file", "sink stdout", ...: what top -H and /proc show for the thread.
    const std::string threadName = ("sink " + std::string(m_name)).substr(0, 15);
    ::pthread_setname_np(m_thread.native_handle(), threadName.c_str());
}

bool Sink::fits(size_t lines, size_t bytes) const
{
    return m_queuedLines + lines <= m_capacity && m_queuedBytes + bytes <= kMaxQueueBytes;
}

bool Sink::hasRoomFor(size_t lines, size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queuedLines == 0 || (fits(lines, bytes) && MemoryBudget::room(m_part, bytes));
}

void Sink::post(const BatchPtr& batch)
{
    bool wakeNow = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const size_t bytes = batch->text.size();
        // Without this case a batch larger than the capacity could never pass. Bytes the budget
        // refuses are still charged, since run later gives back every queued byte.
        if (m_queuedLines == 0) {
            // An empty queue takes any one batch (bounded by the ring's size).
            if (!MemoryBudget::take(m_part, bytes))
                MemoryBudget::force(m_part, bytes);
        } else if (!fits(batch->lines, bytes) || !MemoryBudget::take(m_part, bytes)) {
            // The count goes where the lines would have been; drops in a row add up.
            if (!m_items.empty() && m_items.back().dropped != 0)
                m_items.back().dropped += batch->lines;
            else
                m_items.push_back(Item { nullptr, 0, std::string(), batch->lines });
            return;
        }
        m_queuedLines += batch->lines;
        m_queuedBytes += batch->text.size();
        m_items.push_back(Item { batch, 0, std::string() });
        // Under load a wake-up for every batch costs the reader a system call and the
        // sink a context switch per 64 KiB, and gives the sink small writes.
        wakeNow
            = m_wakeBytes == 0 || m_queuedBytes >= m_wakeBytes || 2 * m_queuedLines >= m_capacity;
        // A batch that does notify covers the unwoken ones before it, as run takes the whole
        // queue. With a capacity of 1000 lines, the 500th queued line wakes the thread whatever
        // m_wakeBytes says.
        m_unwoken = !wakeNow;
    }
    if (wakeNow)
        m_wake.notify_one();
}

void Sink::wake()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_unwoken)
            return;
        m_unwoken = false;
    }
    m_wake.notify_one();
}

void Sink::postControl(int request, const std::string& argument)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Requests count neither as lines nor as bytes, so a full queue still takes them. Drops
        // that follow one start a new count behind it, as the last item is no longer a drop.
        m_items.push_back(Item { nullptr, request, argument });
    }
    m_wake.notify_one();
}

void Sink::setCapacity(size_t capacityLines)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_capacity = capacityLines;
}

void Sink::stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void Sink::control(int, const std::string&) { }

void Sink::fail(const std::string& why)
{
    if (!m_failed)
        reportError(
            "%s sink failed: %s (lines are dropped until bit 27 is cleared)", m_name, why.c_str());
    m_failed = true;
    setCommonFlags(VnTrcFlag::ServerError);
}

void Sink::run()
{
    std::deque<Item> work;
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The wait has no predicate: a wake-up without work just makes an empty round, and the
            // timeout lets a failed sink notice the cleared flag though nothing is posted.
            if (m_items.empty() && !m_stopping)
                m_wake.wait_for(lock, kRetryPoll);
            work.swap(m_items);
            m_unwoken = false;
            m_queuedLines = 0;
            // Posts see an empty queue from here on, while these bytes stay charged to the budget
            // until the round is done.
            m_workBytes = m_queuedBytes;
            m_queuedBytes = 0;
            stopping = m_stopping && work.empty();
        }
        if (m_failed)
            tryRecover();
        for (auto item = work.cbegin(); item != work.cend();) {
            auto end = item;
            // Consecutive batches go out together, and any other item ends the stretch to keep the
            // order: for batch, batch, control, batch, the first two are joined and the last goes
            // through handle alone.
            while (end != work.cend() && end->batch)
                ++end;
            if (end - item > 1) {
                handleBatches(item, end);
                item = end;
            } else {
                handle(*item++);
            }
        }
        work.clear();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            MemoryBudget::give(m_part, m_workBytes);
            m_workBytes = 0;
        }
        if (marksDropsAtOnce() && !m_failed)
            writeDropMarker();
        if (stopping)
            break;
    }
    if (!m_failed)
        writeDropMarker();
}

void Sink::tryRecover()
{
    if (commonFlags() & VnTrcFlag::ServerError)
        return;
    if (recover()) {
        m_failed = false;
        report("%s sink writes again", m_name);
    } else {
        // Setting the flag again makes the next attempt wait until someone clears it once more;
        // otherwise recover would run on every round.
        setCommonFlags(VnTrcFlag::ServerError);
    }
}

void Sink::handle(const Item& item)
{
    if (item.dropped != 0) {
        m_dropped += item.dropped; // marked before the next lines written
        return;
    }
    if (!item.batch) {
        control(item.request, item.argument);
        return;
    }
    if (m_failed) {
        m_dropped += item.batch->lines;
        return;
    }
    if (!writeDropMarker())
        return;
    if (!writeText(item.batch->text.data(), item.batch->text.size(), item.batch->lines)) {
        m_dropped += item.batch->lines;
        fail(std::string("write failed: ") + std::strerror(errno));
    }
}

void Sink::handleBatches(ItemIterator first, ItemIterator end)
{
    // A marker that fails has set m_failed, so handle then writes nothing and only counts these
    // lines as dropped.
    if (m_failed || !writeDropMarker()) {
        for (auto item = first; item != end; ++item)
            handle(*item);
        return;
    }
    const LineBatch* batches[kMaxBatchesPerWrite];
    while (first != end) {
        const size_t count = std::min(size_t(end - first), kMaxBatchesPerWrite);
        for (size_t i = 0; i < count; ++i)
            batches[i] = first[i].batch.get();
        const size_t written = writeBatches(batches, count);
        if (written < count) {
            const int error = errno;
            // Counts from the first unwritten batch through the later groups too. With 100
            // batches, the first group of 64 written and 5 of the next, batches 69 to 99 (from
            // zero) are dropped.
            for (auto item = first + ptrdiff_t(written); item != end; ++item)
                m_dropped += item->batch->lines;
            fail(std::string("write failed: ") + std::strerror(error));
            return;
        }
        first += ptrdiff_t(count);
    }
}

size_t Sink::writeBatches(const LineBatch* const* batches, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (!writeText(batches[i]->text.data(), batches[i]->text.size(), batches[i]->lines))
            return i;
    }
    return count;
}

bool Sink::writeDropMarker()
{
    if (m_dropped == 0)
        return true;
    if (!writeDropped(m_dropped)) {
        fail(std::string("write failed: ") + std::strerror(errno));
        return false;
    }
    // Cleared only after the marker is written, so a failure keeps the count for the next attempt.
    m_dropped = 0;
    return true;
}

bool Sink::writeDropped(uint64_t count)
{
    const std::string marker = VnTrcMarkers::droppedMarker(count, m_name) + '\n';
    return writeText(marker.data(), marker.size(), 1);
}

StdoutSink::~StdoutSink()
{
    // The thread calls writeText, so it has to end while this class still exists; in ~Sink the
    // override would already be gone.
    stop();
}

bool StdoutSink::writeText(const char* text, size_t size, size_t)
{
    return VnPlatform::writeAll(1, text, size);
}

} // namespace VnSvc
