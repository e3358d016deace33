#include "forwardsink.h"

#include "area/vntrcmarkers_p.h"

#include "memorybudget.h"
#include "platform/vnplatform_p.h"
#include "report.h"
#include "sharedwords.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace VnSvc {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kLongestBackoff = std::chrono::milliseconds(5000);
// How often an idle sink wakes to look after its connection.
constexpr auto kIdleWake = std::chrono::milliseconds(100);
// How long stop() keeps forwarding what is queued before it counts the rest as dropped.
constexpr std::chrono::milliseconds kStopGrace(3000);
// The longest back-off while the end is due: a collector that comes back within the
// grace still gets what the sink holds.
constexpr auto kEndingBackoff = std::chrono::milliseconds(400);
// How long a replaced sink may finish the batch under way before it is made to give up.
constexpr std::chrono::milliseconds kHandOverGrace(1000);
// A name found for a process id is looked up again after this time (ids are reused).
constexpr auto kProcessNameLife = std::chrono::seconds(10);
constexpr size_t kMaxKnownProcesses = 4096;
constexpr size_t kProcessNameMax = 48;

// The executable's file name of a process, from /proc; empty when it is gone.
std::string lookUpProcessName(long pid)
{
    char path[64];
    char target[PATH_MAX];
    std::snprintf(path, sizeof path, "/proc/%ld/exe", pid);
    const ssize_t n = ::readlink(path, target, sizeof target - 1);
    if (n > 0) {
        std::string_view exe(target, size_t(n));
        const std::string_view deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.substr(exe.size() - deleted.size()) == deleted)
            exe.remove_suffix(deleted.size());
        const size_t slash = exe.rfind('/');
        return std::string(
            exe.substr(slash == std::string_view::npos ? 0 : slash + 1).substr(0, kProcessNameMax));
    }
    // Another user's process: its command name is readable, its executable is not.
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char comm[64];
    const ssize_t got = ::read(fd, comm, sizeof comm - 1);
    ::close(fd);
    if (got <= 0)
        return std::string();
    std::string name(comm, size_t(got));
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// Names of tracing processes as the server found them when it read their lines (the
// reader thread learns them; the sinks, later, may find the process gone).
class ReadTimeNames {
public:
    void learn(long pid)
    {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_names.find(pid);
            if (it != m_names.end() && now - it->second.since < kProcessNameLife)
                return;
        }
        std::string name = lookUpProcessName(pid);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_names.size() >= kMaxKnownProcesses)
            m_names.clear();
        Entry& e = m_names[pid];
        if (!name.empty() || e.name.empty())
            e.name = std::move(name);
        e.since = now;
    }
    std::string find(long pid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_names.find(pid);
        return it == m_names.end() ? std::string() : it->second.name;
    }

private:
    struct Entry {
        std::string name;
        Clock::time_point since;
    };
    std::mutex m_mutex;
    std::unordered_map<long, Entry> m_names;
};

ReadTimeNames& readTimeNames()
{
    static ReadTimeNames names;
    return names;
}

} // namespace

void learnProcessNames(const LineBatch& batch)
{
    // The prefix item "pid:N " stands in the first bytes of a line.
    constexpr size_t kPrefixSpan = 128;
    const std::string_view text(batch.text);
    long last = -1;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end;
        const std::string_view head = text.substr(at, std::min(end - at, kPrefixSpan));
        const size_t item = head.find("pid:");
        if (item != std::string_view::npos) {
            long pid = 0;
            size_t digit = item + 4;
            while (
                digit < head.size() && head[digit] >= '0' && head[digit] <= '9' && pid < 100000000)
                pid = pid * 10 + (head[digit++] - '0');
            if (pid > 0 && pid != last)
                readTimeNames().learn(pid);
            last = pid;
        }
        at = end + 1;
    }
}

ForwardSink::ForwardSink(const char* name, size_t capacityBytes)
    : m_name(name)
    , m_capacity(capacityBytes)
    , m_backoff(kFirstBackoff)
{
    m_ownName = lookUpProcessName(long(::getpid()));
}

ForwardSink::~ForwardSink()
{
    stop();
}

void ForwardSink::start()
{
    m_thread = std::thread([this] { run(); });
}

void ForwardSink::adopt(std::unique_ptr<ForwardSink> predecessor)
{
    if (!predecessor)
        return;
    // Its thread stops taking lines now; this sink's thread collects the rest.
    predecessor->requestHandOver();
    m_predecessor = std::move(predecessor);
}

void ForwardSink::takeOverPredecessor()
{
    if (!m_predecessor)
        return;
    if (m_predecessor->m_thread.joinable())
        m_predecessor->joinWithin(kHandOverGrace);
    ForwardSink& old = *m_predecessor;
    std::deque<Item> items;
    uint64_t droppedBefore = 0;
    {
        std::lock_guard<std::mutex> lock(old.m_mutex);
        items.swap(old.m_items);
        droppedBefore = old.m_carriedDrops + old.m_droppedPending;
        old.m_carriedDrops = 0;
        old.m_droppedPending = 0;
        old.m_queuedBytes = 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t bytes = 0;
    for (const Item& it : items)
        bytes += it.batch->text.size();
    if (!items.empty())
        items.front().droppedBefore += droppedBefore;
    else if (!m_items.empty())
        m_items.front().droppedBefore += droppedBefore;
    else
        m_droppedPending += droppedBefore;
    m_queuedBytes += bytes;
    m_items.insert(m_items.begin(), items.begin(), items.end());
    m_predecessor.reset();
}

void ForwardSink::setCapacity(size_t capacityBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_capacity = capacityBytes;
}
void ForwardSink::post(const BatchPtr& batch)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Its own size and the forwarding sinks' share of the server's memory budget.
        if (m_queuedBytes + batch->text.size() > m_capacity
            || !MemoryBudget::take(MemoryBudget::Part::Forward, batch->text.size())) {
            m_droppedPending += batch->lines;
            m_droppedTotal.fetch_add(batch->lines, std::memory_order_relaxed);
            return;
        }
        m_queuedBytes += batch->text.size();
        m_items.push_back(Item { batch, m_droppedPending });
        m_droppedPending = 0;
    }
    m_wake.notify_one();
}

void ForwardSink::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_giveUpMs.store(VnPlatform::monotonicMs(), std::memory_order_relaxed);
    m_wake.notify_one();
    interrupt();
}

void ForwardSink::requestHandOver()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_handingOver = true;
    }
    // Ends between two batches; a batch under way is finished while the collector takes
    // it (a healthy session closes cleanly, its lines confirmed).
    m_giveUpMs.store(VnPlatform::monotonicMs(), std::memory_order_relaxed);
    m_wake.notify_one();
}

void ForwardSink::joinWithin(std::chrono::milliseconds grace)
{
    const auto until = Clock::now() + grace;
    while (!finished() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished())
        interrupt();
    m_thread.join();
}

bool ForwardSink::stopping() const
{
    const long at = m_giveUpMs.load(std::memory_order_relaxed);
    return at != 0 && VnPlatform::monotonicMs() >= at;
}

void ForwardSink::stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    long expected = 0;
    m_giveUpMs.compare_exchange_strong(
        expected, VnPlatform::monotonicMs() + kStopGrace.count(), std::memory_order_relaxed);
    m_wake.notify_one();
    // A transport blocked in a library past the grace is made to return.
    joinWithin(kStopGrace + std::chrono::milliseconds(500));
}

static long long wallClockNowMs()
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void ForwardSink::setState(Health::State state, const std::string& reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (state != m_state)
        m_stateSinceMs = wallClockNowMs();
    m_state = state;
    m_reason = reason;
}

ForwardSink::Health ForwardSink::health()
{
    Health h;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        h.state = m_state;
        h.sinceMs = m_stateSinceMs;
        h.reason = m_reason;
        h.queuedBytes = m_queuedBytes;
        h.capacityBytes = m_capacity;
    }
    h.sent = m_sentTotal.load(std::memory_order_relaxed);
    const uint64_t unconfirmed = m_unconfirmed.load(std::memory_order_relaxed);
    h.acknowledged = h.sent > unconfirmed ? h.sent - unconfirmed : 0;
    h.dropped = m_droppedTotal.load(std::memory_order_relaxed);
    return h;
}

void ForwardSink::forwardedAgain()
{
    m_backoff = kFirstBackoff;
    m_alerted = false;
    if (m_reportedDown)
        report("%s sink: forwarding again", m_name);
    m_reportedDown = false;
    setState(Health::Connected);
}

void ForwardSink::checkAlert()
{
    const long long after = m_alertAfterMs.load(std::memory_order_relaxed);
    long long since = 0;
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state != Health::Retrying)
            return;
        since = m_stateSinceMs;
        reason = m_reason;
    }
    if (m_alerted || after <= 0 || wallClockNowMs() - since < after)
        return;
    m_alerted = true;
    setCommonFlags(VnTrcFlag::ServerError);
    reportError(
        "%s sink: its collector has failed for more than %lld s (%s); common flag bit 27 is set",
        m_name, after / 1000, reason.c_str());
}

bool ForwardSink::connect()
{
    std::string error;
    if (open(error)) {
        // Back-off and outage report end only once a line has gone out (see
        // forwardedAgain): a collector that accepts the connection and then refuses
        // every line (journald stopped) is retried with back-off, not at once.
        m_connected = true;
        return true;
    }
    if (!m_reportedDown)
        reportError(
            "%s sink: %s; lines wait in its queue and the sink tries again", m_name, error.c_str());
    m_reportedDown = true;
    setState(Health::Retrying, error);
    scheduleRetry();
    return false;
}

void ForwardSink::scheduleRetry()
{
    m_nextAttempt = Clock::now() + m_backoff;
    const std::chrono::milliseconds longest = m_ending ? kEndingBackoff : kLongestBackoff;
    m_backoff = std::min(m_backoff * 2, longest);
}

void ForwardSink::disconnect(const std::string& why)
{
    close();
    m_connected = false;
    if (!m_reportedDown)
        reportError(
            "%s sink: %s; lines wait in its queue and the sink tries again", m_name, why.c_str());
    m_reportedDown = true;
    setState(Health::Retrying, why);
    scheduleRetry();
}

void ForwardSink::countDropped(uint64_t lines, uint64_t marked)
{
    if (lines + marked == 0)
        return;
    m_droppedTotal.fetch_add(lines, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_droppedPending += lines + marked;
}

void ForwardSink::waitForRetry()
{
    // Woken early by new lines and by stop; the caller looks again.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!stopping())
        m_wake.wait_until(lock, std::min(m_nextAttempt, Clock::now() + kIdleWake));
}

std::string_view ForwardSink::processName(long pid)
{
    // The time the batch began: names live for seconds, a batch takes milliseconds.
    const Clock::time_point now = m_batchStart;
    auto it = m_processes.find(pid);
    if (it != m_processes.end() && now - it->second.since < kProcessNameLife
        && !it->second.name.empty())
        return it->second.name;
    if (m_processes.size() >= kMaxKnownProcesses)
        m_processes.clear();
    KnownProcess& known = m_processes[pid];
    // The name the process had when the server read its lines, else the one it has now.
    std::string name = readTimeNames().find(pid);
    if (name.empty())
        name = lookUpProcessName(pid);
    // A process that has ended keeps the name it had.
    if (!name.empty() || known.name.empty())
        known.name = std::move(name);
    known.since = now;
    return known.name;
}

LineOrigin ForwardSink::originOf(const TraceLineItems& items)
{
    LineOrigin origin;
    if (items.marker) {
        origin.appName = m_ownName;
        origin.pid = long(::getpid());
        return origin;
    }
    origin.pid = items.pid;
    if (!items.processName.empty())
        origin.appName = items.processName;
    else if (items.pid > 0)
        origin.appName = processName(items.pid);
    return origin;
}

bool ForwardSink::sendDropMarker(uint64_t count)
{
    std::string error;
    if (sendMarker(count, error) == Sent::Ok)
        return true;
    disconnect(error);
    return false;
}

ForwardSink::Sent ForwardSink::sendMarker(uint64_t count, std::string& error)
{
    const std::string text = VnTrcMarkers::droppedMarker(count, m_name);
    TraceLineItems items;
    items.message = text;
    items.marker = true;
    items.dropped = count;
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    items.takenMs = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
    m_batchStart = Clock::now();
    return send(items, severityOf(items), originOf(items), error);
}

bool ForwardSink::forward(const Item& item)
{
    if (item.droppedBefore && !m_markerSent) {
        if (!sendDropMarker(item.droppedBefore))
            return false;
        m_markerSent = true;
    }
    // A message with line ends of its own came as a line and its continuation lines:
    // they go out joined, as one message. m_offset stays at the start of the record
    // the joiner holds, so that a failure sends that record again whole.
    const std::string_view text(item.batch->text);
    std::string error;
    m_batchStart = Clock::now();
    VnTrcLines::LineJoiner joiner;
    bool failed = false;
    size_t lineStart = m_offset;
    // Made a Sink once: a lambda converted at each push would allocate per line.
    const VnTrcLines::LineJoiner::Sink sendRecord = [&](const VnTrcLines::TraceRecord& record) {
        if (failed)
            return;
        TraceLineItems items = itemsOf(record);
        if (!m_selection.takes(items.module, items.level, items.marker)) {
            m_offset = lineStart;
            return;
        }
        items.takenMs = item.batch->takenMs;
        if (send(items, severityOf(items), originOf(items), error) != Sent::Ok) {
            failed = true;
            return;
        }
        m_sentTotal.fetch_add(1, std::memory_order_relaxed);
        if (m_reportedDown || m_state != Health::Connected)
            forwardedAgain();
        m_offset = lineStart; // the record ended where the line just pushed starts
    };
    while (lineStart < text.size() && !failed) {
        const size_t end = std::min(text.find('\n', lineStart), text.size());
        joiner.push(text.substr(lineStart, end - lineStart), sendRecord);
        lineStart = end + 1;
        if (!failed && !joiner.holding())
            m_offset = std::min(lineStart, text.size()); // this line went out too
    }
    if (!failed) {
        lineStart = text.size();
        joiner.flush(sendRecord);
    }
    if (failed) {
        disconnect(error);
        return false;
    }
    if (flush(error) != Sent::Ok) {
        disconnect(error);
        return false;
    }
    m_unconfirmed.store(unconfirmedNow(), std::memory_order_relaxed);
    return true;
}

void ForwardSink::run()
{
    takeOverPredecessor();
    for (;;) {
        Item item;
        bool queued = false;
        bool ending = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_items.empty() && !m_stopping)
                m_wake.wait_for(lock, kIdleWake);
            if (m_items.empty() && m_droppedPending > 0 && !m_stopping) {
                // Drops with no line behind them yet: their marker goes out now.
                m_items.push_back(Item { std::make_shared<LineBatch>(), m_droppedPending });
                m_droppedPending = 0;
            }
            queued = !m_items.empty();
            if (queued)
                item = m_items.front();
            ending = m_stopping;
        }
        if (stopping())
            break;
        if (ending && !m_ending) {
            // What is left goes out if the collector is back within the grace.
            m_ending = true;
            m_backoff = kFirstBackoff;
            m_nextAttempt = std::min(m_nextAttempt, Clock::now() + kFirstBackoff);
        }
        const bool held = holdsMessages();
        if (!queued && !held) {
            if (ending && settledAtEnd())
                break;
            continue;
        }
        if (!m_connected) {
            checkAlert();
            if (Clock::now() < m_nextAttempt) {
                waitForRetry();
                continue;
            }
            if (!connect())
                continue;
        }
        if (!queued) {
            // Only what the transport held since a break: it goes out now.
            std::string error;
            if (flush(error) != Sent::Ok)
                disconnect(error);
            continue;
        }
        if (!forward(item))
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queuedBytes -= item.batch->text.size();
        MemoryBudget::give(MemoryBudget::Part::Forward, item.batch->text.size());
        m_items.pop_front();
        m_offset = 0;
        m_markerSent = false;
    }
    bool handOver = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handOver = m_handingOver;
    }
    if (handOver)
        keepForSuccessor();
    else
        dropWhatIsLeft();
    if (m_connected) {
        close();
        m_connected = false;
    }
    m_finished.store(true, std::memory_order_release);
}

bool ForwardSink::settledAtEnd()
{
    if (!m_connected)
        return true;
    std::string error;
    if (finish(error) == Sent::Ok)
        return true;
    // The collector went away unnoticed: what it may not have read is held for a resend.
    disconnect(error);
    return !holdsMessages();
}

void ForwardSink::keepForSuccessor()
{
    // A connection that failed unnoticed leaves what the collector may not have read.
    if (m_connected) {
        std::string error;
        if (finish(error) != Sent::Ok) {
            close();
            m_connected = false;
        }
    }
    // What the transport could not confirm is marked as dropped by the successor.
    const Held held = m_connected ? Held() : heldAtEnd();
    m_droppedTotal.fetch_add(held.lines, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_carriedDrops += held.lines + held.marked;
    if (m_items.empty())
        return;
    // The front batch may be partly sent, its marker too: the rest becomes a batch of
    // its own.
    Item& front = m_items.front();
    if (m_markerSent)
        front.droppedBefore = 0;
    if (m_offset > 0) {
        auto rest = std::make_shared<LineBatch>();
        rest->text = front.batch->text.substr(m_offset);
        for (const char c : rest->text)
            rest->lines += c == '\n';
        m_queuedBytes -= m_offset;
        MemoryBudget::give(MemoryBudget::Part::Forward, m_offset);
        front.batch = std::move(rest);
    }
    m_offset = 0;
    m_markerSent = false;
}

void ForwardSink::dropWhatIsLeft()
{
    // What could not be forwarded in time is counted; the count goes out as a last
    // marker when the collector is there to take it.
    uint64_t unsent = 0; // lines not counted yet
    uint64_t counted = 0; // lines dropped earlier that no marker showed yet
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool front = true;
        for (const Item& it : m_items) {
            if (front) {
                // The front batch may be partly sent, its marker too.
                const std::string& text = it.batch->text;
                for (size_t at = m_offset; at < text.size(); ++at)
                    unsent += text[at] == '\n';
                counted += m_markerSent ? 0 : it.droppedBefore;
                front = false;
                continue;
            }
            unsent += it.batch->lines;
            counted += it.droppedBefore;
        }
        counted += m_droppedPending + m_carriedDrops;
        m_items.clear();
        MemoryBudget::give(MemoryBudget::Part::Forward, m_queuedBytes);
        m_queuedBytes = 0;
        m_droppedPending = 0;
        m_carriedDrops = 0;
    }
    m_droppedTotal.fetch_add(unsent, std::memory_order_relaxed);
    uint64_t left = unsent + counted;
    if (m_connected) {
        std::string error;
        Sent sent = Sent::Ok;
        if (left > 0) {
            sent = sendMarker(left, error);
            if (sent == Sent::Ok)
                left = 0; // the marker is the transport's now: counted below if it stays
        }
        if (sent == Sent::Ok)
            sent = finish(error);
        if (sent != Sent::Ok) {
            close();
            m_connected = false;
        }
    }
    // Messages the transport still holds, the last marker among them, never reached a
    // collector that is away: they are counted here, as the queue's lines are.
    const Held held = m_connected ? Held() : heldAtEnd();
    m_droppedTotal.fetch_add(held.lines, std::memory_order_relaxed);
    left += held.lines + held.marked;
    if (left == 0)
        return;
    if (held.sentBefore > 0)
        reportError("%s sink: %" PRIu64 " lines could not be forwarded before the end (%" PRIu64
                    " of them went out before the connection broke and may have arrived)",
            m_name, left, held.sentBefore);
    else
        reportError(
            "%s sink: %" PRIu64 " lines could not be forwarded before the end", m_name, left);
}

} // namespace VnSvc
