#include "traceserver.h"

#include "area/vntrcareaformat_p.h"
#include "area/vntrcatomic_p.h"
#include "area/vntrcdirectory_p.h"
#include "area/vntrcprivate_p.h"
#include "area/vntrcstate_p.h"
#include "configuration/vntrctracefile_p.h"
#include "frontend/vntrcsettings_p.h"
#include "memorybudget.h"
#include "platform/vnplatform_p.h"
#include "report.h"
#include "ring/vntrcring_p.h"
#include "serverlink/vntrcservicelink_p.h"
#include "sharedwords.h"
#include "vntrc/vntrcconfig.h"

#include "vntrc/vnhmisettingsqt.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace VnSvc {

namespace {

std::atomic<bool> g_stopRequested { false };
std::atomic<bool> g_reopenRequested { false };

constexpr unsigned kWaitMs = 100;
constexpr int kPiecesPerRound = 4096;
// Rounds of kWaitMs with an empty ring after which a partial line is ended.
constexpr int kPartialLineRounds = 10;
// Longest time lines wait in the reader under load, and between looks at the control
// bits.
constexpr long kControlIntervalMs = 20;
// The reader's nap between batches: writers fill slots meanwhile without meeting the
// reader on the ring's cache lines, and the next batch takes them all with one consume.
// Yielding instead would pull the ring word and the slot being filled onto the
// reader's core for every line.
constexpr long kNapNs = 50000;
// Naps on an empty ring after lines came before the server sleeps on the semaphore.
constexpr int kIdleNaps = 20;
// While lines stream in, the reader naps until, at the rate of its last round, the
// ring would be half full when it wakes (its naps' usual oversleep counted in): every
// nap costs the reader as much CPU as reading over a thousand lines (the switch out
// and back in), so each wake-up should take as many as the ring can hold without a
// writer waiting, and the writers keep the other half for a burst or a late wake-up.
// The nap is never longer than kMaxStreamingNapNs, in which the fastest writers (60 ns
// a line), from an empty ring, fill less than two thirds of the default ring (four
// fifths with a nap's usual oversleep), and there is none once the ring is half full.
constexpr long kMaxStreamingNapNs = 150000;
// The oversleep that a streaming nap allows for is at most this (a longer one is a
// contended CPU, which the yields after an overslept nap are for).
constexpr long kMaxOversleepNs = 100000;
// The kernel may stretch a sleep by this much (its default of 50 us would double a nap).
constexpr unsigned long kTimerSlackNs = 1000;
// Longest drain on the way out while writers keep writing.
constexpr long kExitDrainMs = 2000;

using VnPlatform::monotonicMs;

// A queue size in lines. The queue sizes come from a settings file every user may write:
// a value above the table's bound would let anybody grow the server's memory (each sink
// also holds at most Sink::kMaxQueueBytes).
size_t queueSetting(VnHmiSettingsQt& settings, VnTrcSettings::Id id)
{
    const VnTrcSettings::Number n = VnTrcSettings::number(settings, id);
    if (n.bounded() && n.read > n.value)
        reportError("%s = %lld is above the limit: %lld lines are used", VnTrcSettings::name(id),
            n.read, n.value);
    return size_t(n.value);
}

// A nap that took longer than this means the CPUs are contended: waking up again may
// take milliseconds, in which a streaming writer fills the ring and falls into its
// slow wait. The reader then yields for kYieldRounds rounds (it stays runnable) before
// it naps again.
constexpr long kOversleptNs = 1000000;
constexpr int kYieldRounds = 2000;

long monotonicNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return long(now.tv_sec) * 1000000000L + now.tv_nsec;
}

// Reader thread only. Returns how much longer than ns the nap took (0 for a yield).
long nap(long ns)
{
    static int s_yields = 0;
    if (s_yields > 0) {
        --s_yields;
        sched_yield();
        return 0;
    }
    const long start = monotonicNs();
    const timespec pause { 0, ns };
    ::nanosleep(&pause, nullptr);
    const long overslept = std::max(monotonicNs() - start - ns, 0L);
    if (overslept > kOversleptNs)
        s_yields = kYieldRounds;
    return overslept;
}

} // namespace

void TraceServer::requestStop()
{
    g_stopRequested.store(true, std::memory_order_relaxed);
}

void TraceServer::requestReopen()
{
    g_reopenRequested.store(true, std::memory_order_relaxed);
}

TraceServer::TraceServer() = default;

TraceServer::~TraceServer()
{
    releaseServerLock();
}

bool TraceServer::takeServerLock()
{
    const QByteArray path = QFile::encodeName(VnTrcInternal::serverLockPath());
    m_lockFd
        = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (m_lockFd < 0) {
        reportError(
            "cannot open the server lock file %s: %s", path.constData(), std::strerror(errno));
        return false;
    }
    // The trace directory is open to every user: the server empties and writes this
    // file, so it must be a plain file with no second name elsewhere.
    struct stat st { };
    if (::fstat(m_lockFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        reportError("the server lock file %s is not a plain file with one name; remove it",
            path.constData());
        ::close(m_lockFd);
        m_lockFd = -1;
        return false;
    }
    ::fchmod(m_lockFd, 0666); // every user's server must be able to take it
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(m_lockFd, F_OFD_SETLK, &fl) != 0) {
        const int holder = VnTrcInternal::serverLockPid();
        reportError("another trace server (pid %d) already reads the trace area in %s; exiting",
            holder, QFile::encodeName(VnTrc::getDirectory()).constData());
        ::close(m_lockFd);
        m_lockFd = -1;
        return false;
    }
    // A clean end empties the file; a process id left in it is a server that was killed
    // with lines it had taken from the ring but not yet written.
    char left[32] = {};
    if (::pread(m_lockFd, left, sizeof left - 1, 0) > 0 && std::atoi(left) > 0)
        m_predecessorPid = std::atoi(left);
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%d\n", int(::getpid()));
    if (::ftruncate(m_lockFd, 0) != 0 || ::pwrite(m_lockFd, text, size_t(n), 0) != n)
        report("cannot write the process id into the server lock file");
    return true;
}

void TraceServer::releaseServerLock()
{
    if (m_lockFd < 0)
        return;
    // The lock goes first, then the flags: a client that sees the flags still set and
    // the lock free starts a new server, which is harmless.
    if (::ftruncate(m_lockFd, 0) != 0) { }
    ::close(m_lockFd);
    m_lockFd = -1;
    VnTrcInternal::changeServiceFlags(0, VnTrcInternal::kServerPresent);
}

void TraceServer::loadSettings()
{
    using VnTrcSettings::Id;
    VnHmiSettingsQt settings(VnTrc::getDirectory());
    m_filePath = QFile::encodeName(VnTrcInternal::configuredTraceFile(settings)).toStdString();
    m_fileQueue = queueSetting(settings, Id::FileQueueSize);
    m_stdoutQueue = queueSetting(settings, Id::StdoutQueueSize);
    m_viewQueue = queueSetting(settings, Id::ViewQueueSize);
    loadOwnSettings(settings);
}

void TraceServer::loadOwnSettings(VnHmiSettingsQt& shared)
{
    m_own.load();
    const size_t budget = size_t(m_own.number(VnTrcSettings::Id::MemoryBudget).value) << 20;
    if (budget != MemoryBudget::limit())
        report("memory budget for the queues: %zu MiB", budget >> 20);
    MemoryBudget::setLimit(budget);
    // The same names in the shared settings are somebody's wish that is not followed:
    // say so once, where a user looks.
    for (const VnTrcSettings::Setting& s : VnTrcSettings::kSettings) {
        if (s.scope != VnTrcSettings::Scope::ServerOwn || m_sharedOwnReported.count(s.name))
            continue;
        const std::optional<QString> value = VnTrcSettings::storedText(shared, s.id);
        if (!value || value->isEmpty())
            continue;
        m_sharedOwnReported.insert(s.name);
        reportError("%s in the shared settings is ignored: the server takes it only from %s "
                    "(vntrcctl settings set writes it there for the server's user)",
            s.name, m_own.path().c_str());
    }
}

void TraceServer::followControlBits()
{
    unsigned& serverBits = serverBitsWord();
    if (VnAtomic::load(serverBits) & VnTrcInternal::kServerBitSettingsChanged) {
        VnAtomic::andBits(serverBits, ~VnTrcInternal::kServerBitSettingsChanged);
        loadSettings();
        m_file->postControl(FileSink::SetPath, m_filePath);
        m_file->setCapacity(m_fileQueue);
        m_stdout->setCapacity(m_stdoutQueue);
        m_view->setViewerQueue(m_viewQueue);
        m_view->setWindowStart(m_own.number(VnTrcSettings::Id::ViewWindow).value != 0);
        m_forwarding.reload(m_own);
        report("output settings reloaded: trace file %s, queues %zu and %zu lines",
            m_filePath.c_str(), m_fileQueue, m_stdoutQueue);
    }
    if (g_reopenRequested.exchange(false, std::memory_order_relaxed)) {
        distribute(false); // lines read before the signal still go to the old file
        m_file->postControl(FileSink::Reopen);
    }
    const unsigned flags = commonFlags();
    // Bit 25 is cleared by the file sink once the files are empty.
    if ((flags & VnTrcFlag::RemoveTraceFile) && !m_emptyPosted) {
        distribute(false); // lines read before the request still reach the old file
        m_file->postControl(FileSink::Empty);
    }
    m_emptyPosted = flags & VnTrcFlag::RemoveTraceFile;
    const unsigned sinks = flags & (VnTrcFlag::SinkFile | VnTrcFlag::SinkStdout);
    if (sinks != m_lastSinks) {
        report("sinks now: file %s, stdout %s", (sinks & VnTrcFlag::SinkFile) ? "on" : "off",
            (sinks & VnTrcFlag::SinkStdout) ? "on" : "off");
        m_lastSinks = sinks;
    }
}

bool TraceServer::postBatch(const BatchPtr& batch, bool mayHold)
{
    const unsigned flags = commonFlags();
    if ((flags & VnTrcFlag::SinkFile) && mayHold && !m_file->hasRoomFor(batch->lines)
        && LineReader::ringHasRoom())
        return false;
    if (flags & VnTrcFlag::SinkFile)
        m_file->post(batch);
    if (flags & VnTrcFlag::SinkStdout)
        m_stdout->post(batch);
    if (flags & VnTrcFlag::SinkTraceView)
        m_view->post(batch);
    m_forwarding.post(batch);
    return true;
}

void TraceServer::distribute(bool mayHold)
{
    if (m_held) {
        if (!postBatch(m_held, mayHold)) {
            m_file->wake(); // its queue is full: let it write
            return;
        }
        m_held.reset();
    }
    BatchPtr batch = m_reader->takeBatch();
    if (batch && !postBatch(batch, mayHold)) {
        m_held = std::move(batch);
        m_file->wake();
    }
}

void TraceServer::distributeAndWake(bool mayHold)
{
    distribute(mayHold);
    m_file->wake();
}

void TraceServer::drainForExit()
{
    const long until = monotonicMs() + kExitDrainMs;
    while (monotonicMs() < until) {
        const int n = m_reader->drain(kPiecesPerRound);
        distributeAndWake(false);
        VnTrcPrivate::releaseClient();
        if (n == 0 && !LineReader::ringBusy())
            break;
        if (n == 0)
            ::usleep(1000);
    }
    m_reader->endPartialLine();
    distributeAndWake(false);
}

void TraceServer::startSinks()
{
    VnTrc::setServer();
    VnTrcInternal::changeServiceFlags(VnTrcInternal::kServerRunning, 0);
    clearCommonFlags(VnTrcFlag::ServerTerminate | VnTrcFlag::ServerError);

    loadSettings();
    m_file = std::make_unique<FileSink>(m_filePath,
        QFile::encodeName(VnTrcConfig::defaultTraceFilePath()).toStdString(), m_fileQueue);
    m_stdout = std::make_unique<StdoutSink>(m_stdoutQueue);
    m_view = std::make_unique<ViewSink>(
        QFile::encodeName(VnTrcInternal::viewSocketPath()).toStdString(), m_viewQueue);
    m_view->setWindowStart(m_own.number(VnTrcSettings::Id::ViewWindow).value != 0);
    m_reader = std::make_unique<LineReader>();
    m_file->start();
    m_stdout->start();
    m_view->start();
    m_view->startServing();
    m_forwarding.reload(m_own);
    report("trace server started (pid %d), trace directory %s, trace file %s", int(::getpid()),
        QFile::encodeName(VnTrc::getDirectory()).constData(), m_filePath.c_str());
    if (m_predecessorPid > 0) {
        reportError("the previous trace server (pid %d) was killed; the lines it held may be "
                    "lost, which the output marks",
            m_predecessorPid);
        m_reader->markRestart();
    }
}

bool TraceServer::controlDue() const
{
    return monotonicMs() - m_lastRound >= kControlIntervalMs;
}

bool TraceServer::controlRound()
{
    m_lastRound = monotonicMs();
    distributeAndWake();
    followControlBits();
    m_status.setWindow(m_view->windowStatus());
    m_status.setForwarding(m_forwarding.statusLines());
    const FileSink::Target target = m_file->target();
    m_status.publish(
        { target.file, target.refused, target.why }, m_reader->linesRead(), m_reader->lostMarks());
    VnTrcInternal::recoverAnnouncedWriters();
    return commonFlags() & VnTrcFlag::ServerTerminate;
}

void TraceServer::napWhileStreaming(int pieces)
{
    const long now = monotonicNs();
    const long round = now - m_lastLinesNs;
    m_lastLinesNs = now;
    const int used = VnTrcInternal::ringUsedSlots();
    const int half = VnTrcInternal::ringLineCount() / 2;
    if (used >= half)
        return;
    // As long as the writers take, at the rate of this round, to fill the ring up to
    // half, less what the last naps overslept.
    const long untilHalf = round / std::max(pieces, 1) * (half - used) - m_napOversleepNs;
    const long overslept = nap(std::clamp(untilHalf, kNapNs, kMaxStreamingNapNs));
    // A running mean over about eight naps.
    m_napOversleepNs += (std::min(overslept, kMaxOversleepNs) - m_napOversleepNs) / 8;
}

TraceServer::After TraceServer::afterLines(int pieces)
{
    m_status.noteDrain();
    m_idleRounds = 0;
    m_busyRounds = 0;
    m_quietRounds = 0;
    m_streamPieces += pieces;
    // Under load lines go out in big batches; a batch per drained ring would cost a
    // wake-up and a write for every few lines.
    const bool full = m_reader->batchFull();
    if (full)
        distribute();
    if (controlDue())
        return After::Control;
    // A drain that stopped at a full batch left lines of the backlog: read on at once.
    if (full && m_backlog > 0)
        return After::ReadOn;
    m_backlog = 0;
    napWhileStreaming(m_streamPieces);
    m_streamPieces = 0;
    return After::ReadOn;
}

TraceServer::After TraceServer::readRound()
{
    // The reader takes the slots that the ring held when it looked and then naps, rather
    // than following the writers slot by slot: a slot read just after it was written
    // comes from its writer's CPU alone, while the slots of a backlog come many at once
    // (the reader fetches them ahead), each cheaper.
    if (m_backlog <= 0)
        m_backlog = VnTrcInternal::ringUsedSlots();
    const int n = m_reader->drain(std::clamp(m_backlog, 1, kPiecesPerRound));
    m_backlog -= n;
    VnTrcPrivate::releaseClient();
    if (n > 0)
        return afterLines(n);
    if (LineReader::ringBusy()) {
        // A reserved slot not filled yet: its writer is mid-copy (nanoseconds) or died
        // (the ring skips it after a second).
        ++m_busyRounds;
        nap(kNapNs);
        return controlDue() ? After::Control : After::ReadOn;
    }
    if (m_quietRounds++ < kIdleNaps) {
        nap(kNapNs); // the next line usually follows soon: no semaphore, no wake-up
        return After::ReadOn;
    }
    return m_busyRounds > 0 ? After::Control : After::Sleep;
}

TraceServer::After TraceServer::holdRound()
{
    distribute();
    if (!m_held)
        return readRound();
    // Back-pressure: the file sink's queue is full; the lines wait in the ring.
    nap(kNapNs);
    return controlDue() ? After::Control : After::ReadOn;
}

void TraceServer::sleepUntilLines()
{
    if (m_reader->hasPartialLine() && ++m_idleRounds >= kPartialLineRounds) {
        m_reader->endPartialLine();
        distributeAndWake();
    }
    if (m_held)
        return;
    VnTrcPrivate::waitTrace(kWaitMs);
}

bool TraceServer::serveLines()
{
    ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    m_lastRound = monotonicMs();
    m_lastLinesNs = monotonicNs();
    while (!g_stopRequested.load(std::memory_order_relaxed)) {
        const After after = m_held ? holdRound() : readRound();
        if (after == After::ReadOn)
            continue;
        // Every kControlIntervalMs under load, and before every sleep.
        if (controlRound())
            return true;
        if (after == After::Sleep)
            sleepUntilLines();
    }
    return false;
}

void TraceServer::finish(bool terminate)
{
    report(
        terminate ? "terminate requested: writing what is left" : "stopping: writing what is left");
    drainForExit();
    m_file->stop();
    m_stdout->stop();
    m_view.reset();
    m_forwarding.stop();
    report("trace server ends after %llu lines", (unsigned long long)m_reader->linesRead());
    m_status.remove();
    releaseServerLock();
}

int TraceServer::run()
{
    if (reinterpret_cast<uintptr_t>(VnTrc_::g_pTrace) <= 1) {
        reportError("cannot attach the shared trace area in %s",
            QFile::encodeName(VnTrc::getDirectory()).constData());
        return 2;
    }
    if (!takeServerLock())
        return 1;
    startSinks();
    finish(serveLines());
    return 0;
}

} // namespace VnSvc
