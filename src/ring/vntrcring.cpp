// The line ring of the shared trace area: writers in any number of threads and
// processes, one reader (the trace server).
//
// Protocol
// --------
// The ring word holds the write counter W (high 16 bits) and the read counter R (low
// 16 bits); N slots of 256 bytes follow the admin block; a counter c names slot c mod N.
// free = N + R - W - 1. `iWriters` counts the slots that waiting writers (slow path)
// announced. N is the count checked at the attach; the admin block's copy is not read
// again.
//
// Writer of k pieces (a piece on its own: k = 1; a whole line of up to 40 pieces):
//   1. fast path: reserve all k slots with ONE compare-and-swap that adds k to W when the
//      word it replaces leaves free > iWriters + k, so that no other writer's piece lands
//      between them; this is the one shared read-modify-write of a line while the server
//      keeps up;
//   2. slow path of k pieces: announce them in iWriters (fetch_add of k); give up at
//      once after an earlier give-up while no more than k slots are free; otherwise try
//      for room at once, then take the client-wait lock (11.5 s; this process's mutex,
//      then the lock file, polled every 100 us, trying for room between the attempts),
//      set bClientWaiting, poll 4 s for room, start the trace server, poll 5.5 s more;
//      room (free > k) is taken by the same kind of compare-and-swap; giving up marks the
//      slot that the next line will occupy with bLost; leave iWriters again on every way
//      out. A whole line waits for room for all its slots, so its pieces stay together
//      even when the ring runs full (a reader joins pieces in ring order: pieces of two
//      lines interleaved would read as one torn line without a mark); only a line longer
//      than the ring can ever offer (k > N - 2) goes piece by piece;
//   3. fill each slot: text, ucLength, then bFilled = 1 with a release store;
//   4. if bServerWaiting is set, exchange it to 0 and post the wake-up semaphore once.
// No reservation overshoots, on either path: each one is a compare-and-swap whose room
// test was made on the very word it replaces, so W + k <= R + N - 2 held at the moment
// W became W + k; R only grows until the reader's normalisation, which moves W and R
// together. Hence W - R <= N - 1 always, whatever iWriters says: iWriters only keeps
// fast writers from taking the room that waiting writers wait for.
//
// Reader (one thread of one process):
//   1. the ring word must be sane (R <= W, W - R < N, W below the counter limit) and R
//      where this reader left it; a damaged word is reset to an empty ring once it has
//      stood for 250 ms, a moved one taken as it is, each with the lost marker;
//   2. r = R mod N; a bLost on slot r yields the lost marker and is cleared;
//   3. W = R: empty;
//   4. bFilled of slot r (acquire load) = 1: hand on length and text (a length outside
//      1..253 yields the incomplete marker instead), clear bFilled, go on with r + 1 up
//      to the first slot not filled (a batch); then consume all of them with one
//      fetch_add and normalise (subtract N * 0x10001) once R > 4N (a batch stops there);
//   5. reserved but unfilled: wait up to 1000 ms for the writer; after that the writer
//      is taken as dead or stalled, every unfilled reserved slot up to the next filled
//      one is skipped and the incomplete marker is delivered.
//
// Memory ordering: the writer's text and length happen before its release store of
// bFilled, which the reader's acquire load sees; the reader's copy happens before its
// consuming fetch_add, which every later reservation (a read-modify-write of the same
// word) sees before it writes the slot again. bServerWaiting and the ring word are
// ordered sequentially consistently on both sides so that a sleeping server is always
// woken by the line that arrives after it decided to sleep.
//
// Stalled writer: a writer that resumes after the reader skipped its slot still
// publishes it. Nobody reads that slot before its next round, and the next round's
// writer clears bFilled right after reserving, before it writes the text, so the stale
// flag can mislead the reader only within those few instructions. (The reader marks
// skipped slots with bFilled = 2, which like 0 means no piece.) Closing that window
// needs a round tag in the slot, which the slot format has no room for.
//
// Ring full: writers wait as above and then drop the line; one lost marker stands for
// every piece dropped until the next one is stored. Dead writer: a writer killed between
// reserve and fill leaves its slot unfilled; the reader skips it after one second. Dead
// reader: a writer looks at most every 250 ms whether a server holds the server lock
// and starts one when none does.
#include "area/vntrcarea_p.h"
#include "frontend/vntrcown_p.h"
#include "capture/vntrccapture_p.h"
#include "ring/vntrcring_p.h"
#include "serverlink/vntrcservicelink_p.h"

#include "platform/vnplatform.h"
#include "frontend/vntrcprivate_p.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using VnTrcInternal::kPieceMax;

constexpr unsigned kClientLockMs = 11500;
constexpr unsigned kFirstWaitMs = 4000;
constexpr unsigned kSecondWaitMs = 5500;
constexpr unsigned kStalledWriterMs = 1000;
// Writers waiting for room or for the client-wait lock look again this often.
constexpr auto kWaitStep = std::chrono::microseconds(100);
// Announcements of waiting writers that stand unchanged this long while nobody waits
// belong to dead writers.
constexpr long kStaleAnnouncementMs = 2000;
// A damaged ring word stands this long before the reader resets it.
constexpr long kDamagedWordPatienceMs = 250;
// bFilled of a slot that the reader skipped as stalled; like 0, it holds no piece.
constexpr uint8_t kSkipped = 2;

// The ring word: W in the high half, R in the low half.
constexpr int32_t kWriteUnit = 0x10000;
constexpr uint32_t kCounterMask = 0xFFFF;
constexpr int32_t kNormaliseUnit = 0x10001; // one slot off both counters
constexpr int kMaxPieces = (VnTrcInternal::kLineMax + kPieceMax - 1) / kPieceMax;
// W never passes this, so that adding the longest line keeps the word positive. A sane
// ring stays below 5N + 1 <= 32721.
constexpr int kMaxWriteCounter = 0x7FFF - kMaxPieces;
static_assert(5 * VnTrcInternal::kMaxLineCount + 1 <= kMaxWriteCounter);

const char kLostMarker[] = ">>>> TRACE DATA LOST HERE <<<<";
const char kIncompleteMarker[] = " >>> INCOMPLETE TRACE HERE <<<\n";
constexpr int kLostMarkerLength = sizeof kLostMarker - 1;
constexpr int kIncompleteMarkerLength = sizeof kIncompleteMarker - 1;
static_assert(kLostMarkerLength == 30 && kIncompleteMarkerLength == 31);

// The slot count and its reciprocal for slot indexing by multiplication: for counters
// below 2^16 and N below 2^16, (c * ceil(2^32 / N)) >> 32 is exactly c / N.
struct RingGeometry {
    int lineCount = 1;
    uint64_t reciprocal = uint64_t(1) << 32;
};
RingGeometry g_geometry;

int lineCount() { return g_geometry.lineCount; }

int slotOf(int c)
{
    const uint32_t u = uint32_t(c) & kCounterMask;
    const uint32_t quotient = uint32_t((u * g_geometry.reciprocal) >> 32);
    return int(u - quotient * uint32_t(g_geometry.lineCount));
}

int nextSlot(int slot) { return slot + 1 == lineCount() ? 0 : slot + 1; }

// While 1, the next store on the fast path starts the trace server. Process-wide;
// races only cost one more start attempt.
unsigned char g_startPending = 1;

// The tests' reservation self-check.
std::atomic<bool> g_checkReservations{false};
std::atomic<long> g_reservationFaults{0};

// Serialises the waiting writers of this process. The client-wait lock file excludes
// other processes only: threads sharing its one object would all "hold" it.
std::mutex& clientWaitMutex()
{
    static std::mutex m;
    return m;
}

VnTrcShmAdmin_* admin() { return VnAtomic::loadAcquire(VnTrc_::g_pTrace); }
VnTrcShmLine_* ringSlots() { return VnAtomic::loadAcquire(VnTrc_::g_pLines); }

int32_t ringWord(VnTrcShmAdmin_* a)
{
    return std::atomic_ref<int32_t>(a->iRingIndices).load(std::memory_order_seq_cst);
}
int writeCounter(int32_t x) { return int(uint32_t(x) >> 16); }
int readCounter(int32_t x) { return int(uint32_t(x) & kCounterMask); }

// R <= W, fewer than N slots in use and W below the counter limit: a word the protocol
// can produce. Anything else was written by someone else.
bool wordSane(int32_t x)
{
    const int w = writeCounter(x);
    const int r = readCounter(x);
    return r <= w && w - r < lineCount() && w <= kMaxWriteCounter;
}

// Free slots that ring word x leaves; none when the word is damaged.
int freeIn(int32_t x)
{
    return wordSane(x) ? lineCount() + readCounter(x) - writeCounter(x) - 1 : 0;
}

// The slots announced by waiting writers, bounded to 0..N: below 0 only after the reader
// took back a killed writer's announcement while a stalled one was still out
// (recoverAnnouncedWriters); N or more already leaves no room, and a larger value
// (damage) must not overflow the room test.
int announcedSlots(VnTrcShmAdmin_* a)
{
    const int32_t v = std::atomic_ref<int32_t>(a->iWriters).load(std::memory_order_relaxed);
    return std::clamp(int(v), 0, lineCount());
}

// Announcements wrap around instead of overflowing when the word was damaged.
void announce(VnTrcShmAdmin_* a, int count)
{
    std::atomic_ref<int32_t>(a->iWriters).fetch_add(count, std::memory_order_acq_rel);
}
void withdraw(VnTrcShmAdmin_* a, int count)
{
    std::atomic_ref<int32_t>(a->iWriters).fetch_sub(count, std::memory_order_acq_rel);
}

// The tests' check of a reservation of k slots that replaced ring word `before`.
void checkReservation(int32_t before, int k)
{
    const int first = writeCounter(before);
    bool fault = first + k - readCounter(before) > lineCount() - 1;
    VnTrcShmLine_* ring = ringSlots();
    for (int j = 0, slot = slotOf(first); j < k; ++j, slot = nextSlot(slot)) {
        if (VnAtomic::loadAcquire(ring[slot].bFilled) == 1)
            fault = true; // an unread piece would be overwritten
    }
    if (fault)
        g_reservationFaults.fetch_add(1, std::memory_order_relaxed);
}

// Adds k to W with a compare-and-swap whose room test is made on the very word it
// replaces: it reserves only while more than keepFree + k slots are free. A failed swap
// retries with the word it found. Returns the first reserved counter, or -1.
int reserveSlots(VnTrcShmAdmin_* a, int k, int keepFree)
{
    std::atomic_ref<int32_t> ring(a->iRingIndices);
    int32_t x = ring.load(std::memory_order_relaxed);
    while (freeIn(x) > keepFree + k) {
        if (ring.compare_exchange_weak(x, x + int32_t(k) * kWriteUnit, std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
            if (g_checkReservations.load(std::memory_order_relaxed))
                checkReservation(x, k);
            return writeCounter(x);
        }
    }
    return -1;
}

// Marks the slot that the next line will occupy: lines were lost before it.
void setLostFlag(VnTrcShmAdmin_* a)
{
    VnAtomic::store(ringSlots()[slotOf(writeCounter(ringWord(a)))].bLost, 1);
}

void wakeServer(VnTrcShmAdmin_* a)
{
    if (std::atomic_ref<uint8_t>(a->bServerWaiting).load(std::memory_order_seq_cst) == 0)
        return;
    if (std::atomic_ref<uint8_t>(a->bServerWaiting).exchange(0, std::memory_order_seq_cst) == 0)
        return;
    VnTrcStaticObjects_* objects = VnAtomic::loadAcquire(VnTrc_::g_pObjects);
    if (objects && objects->pWakeup)
        sem_post(objects->pWakeup);
}

// Fills the reserved slots from counter `first` on with the text (`length` bytes, cut
// into pieces of 253), then wakes a sleeping server.
void fillSlots(VnTrcShmAdmin_* a, int first, const char* text, int length, int pieces)
{
    VnTrcShmLine_* ring = ringSlots();
    const int firstSlot = slotOf(first);
    // Right after the reservation: a writer that stalled past the reader's patience
    // may have published this slot in its last round after the reader had skipped it;
    // that stale "filled" must not make the reader take this round's piece before it
    // is written.
    for (int j = 0, slot = firstSlot; j < pieces; ++j, slot = nextSlot(slot))
        VnAtomic::store(ring[slot].bFilled, 0);
    for (int j = 0, slot = firstSlot; j < pieces; ++j, slot = nextSlot(slot)) {
        VnTrcShmLine_& s = ring[slot];
        const int offset = j * kPieceMax;
        const int size = std::min(kPieceMax, length - offset);
        std::memcpy(s.acText, text + offset, size_t(size));
        VnAtomic::store(s.ucLength, uint8_t(size));
        VnAtomic::storeRelease(s.bFilled, 1);
    }
    wakeServer(a);
}

void noteSuccessfulStore()
{
    if (VnAtomic::load(VnTrc_::g_bUnsuccessfullWait))
        VnAtomic::store(VnTrc_::g_bUnsuccessfullWait, false);
}

// A server that died (its lock is free) is replaced, and one is started when there is
// none, so that lines written after a server's death are read soon even when no writer
// waits for room. The service link paces both: it tests the server lock at most every
// 250 ms and retries a failed start at most every 250 ms; in between this is one clock
// read and one atomic load.
void lookForServer()
{
    if (!VnTrcInternal::isServerStartedOrRunning())
        VnTrcPrivate::startTraceServer();
}

// Steps of the fast path that run before the store: the library's own object, and the
// trace server start at the first store, after the server was told to end and after
// it died.
void fastPathChecks()
{
    VnTrcInternal::ownModuleObj();
    if ((VnTrcInternal::commonFlags() & VnTrcFlag::ServerTerminate)
        && !VnTrcInternal::isServerStartedOrRunning())
        VnAtomic::store(g_startPending, 1);
    if (VnAtomic::load(g_startPending)) {
        VnTrcPrivate::startTraceServer();
        VnAtomic::store(g_startPending, 0);
        return;
    }
    lookForServer();
}

// A zero-terminated copy of the line for the debugger, its final byte replaced by
// "\r\n". Lines from the formatter fit the stack buffer; longer ones are rare.
void debuggerCopy(const char* line, int length)
{
    if (!line || length < 1)
        return;
    char local[VnTrcInternal::kLineMax + 3];
    char* copy = length + 2 <= int(sizeof local) ? local
                                                  : static_cast<char*>(malloc(size_t(length) + 2));
    if (!copy)
        return;
    std::memcpy(copy, line, size_t(length - 1));
    copy[length - 1] = '\r';
    copy[length] = '\n';
    copy[length + 1] = 0;
    VnPlatform::debuggerOutput(copy);
    if (copy != local)
        free(copy);
}

// Stores text of `pieces` slots with one reservation when the fast path has room for
// all of them now; false (nothing stored, nothing marked) when it has not.
bool storeFast(const char* text, int length, int pieces)
{
    VnTrcShmAdmin_* a = admin();
    fastPathChecks();
    const int first = reserveSlots(a, pieces, announcedSlots(a));
    if (first < 0)
        return false;
    noteSuccessfulStore();
    fillSlots(a, first, text, length, pieces);
    return true;
}

// The waiting writer's hold on the client-wait lock: this process's mutex, then the
// lock file shared with the other processes. Released when it goes out of scope.
class ClientWaitHold {
public:
    ClientWaitHold() = default;
    ClientWaitHold(const ClientWaitHold&) = delete;
    ClientWaitHold& operator=(const ClientWaitHold&) = delete;
    ~ClientWaitHold()
    {
        if (m_file)
            VnAtomic::loadAcquire(VnTrc_::g_pObjects)->clientWaitLock.unlock();
        if (m_mutex)
            clientWaitMutex().unlock();
    }
    // One attempt without blocking; true once both are held.
    bool tryTake()
    {
        if (!m_mutex)
            m_mutex = clientWaitMutex().try_lock();
        if (!m_mutex)
            return false;
        VnTrcStaticObjects_* objects = VnAtomic::loadAcquire(VnTrc_::g_pObjects);
        m_file = objects && objects->clientWaitLock.lock(false);
        return m_file;
    }

private:
    bool m_mutex = false;
    bool m_file = false;
};

void setClientWaiting(VnTrcShmAdmin_* a, bool on) { VnAtomic::store(a->bClientWaiting, on ? 1 : 0); }

void noteUnsuccessfulWait() { VnAtomic::store(VnTrc_::g_bUnsuccessfullWait, true); }

using Clock = std::chrono::steady_clock;

Clock::time_point after(unsigned ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Tries for room for k slots every kWaitStep until `deadline`; the first reserved counter
// or -1. The first try comes before the first pause.
int reserveBy(VnTrcShmAdmin_* a, int k, Clock::time_point deadline)
{
    for (;;) {
        const int first = reserveSlots(a, k, 0);
        if (first >= 0 || Clock::now() >= deadline)
            return first;
        std::this_thread::sleep_for(kWaitStep);
    }
}

// Waits for room for k slots as the holder of the client-wait lock, or while waiting
// for that lock (room that comes meanwhile is taken at once). -1 after a time-out.
int waitAndReserve(VnTrcShmAdmin_* a, int k)
{
    ClientWaitHold hold;
    const Clock::time_point lockDeadline = after(kClientLockMs);
    while (!hold.tryTake()) {
        const int first = reserveSlots(a, k, 0);
        if (first >= 0)
            return first;
        if (Clock::now() >= lockDeadline) {
            noteUnsuccessfulWait();
            return -1;
        }
        std::this_thread::sleep_for(kWaitStep);
    }
    setClientWaiting(a, true);
    int first = reserveBy(a, k, after(kFirstWaitMs));
    if (first < 0) {
        VnTrcPrivate::startTraceServer();
        if (VnTrcInternal::isServerStartedOrRunning())
            first = reserveBy(a, k, after(kSecondWaitMs));
        if (first < 0)
            noteUnsuccessfulWait();
    }
    setClientWaiting(a, false);
    return first;
}

// The slow path: waits for room for `pieces` slots as a writer announced in iWriters,
// serialised with the other waiting writers of the machine, then stores the text in
// consecutive slots with one reservation. False, with the lost flag set, when it gives up.
bool storeWaiting(const char* text, int length, int pieces)
{
    VnTrcShmAdmin_* a = admin();
    announce(a, pieces);
    int first = -1;
    // After a give-up, a full ring drops at once instead of waiting again.
    if (!VnAtomic::load(VnTrc_::g_bUnsuccessfullWait) || freeIn(ringWord(a)) > pieces)
        first = waitAndReserve(a, pieces);
    withdraw(a, pieces);
    if (first < 0) {
        setLostFlag(a);
        return false;
    }
    noteSuccessfulStore();
    fillSlots(a, first, text, length, pieces);
    return true;
}

// Polls every kWaitStep, for at most timeoutMs, until no writer waits on the server any
// more and the waiting writers' announced slots are free (the body of waitContinue).
bool waitForRoom(VnTrcShmAdmin_* a, unsigned timeoutMs)
{
    const Clock::time_point deadline = after(timeoutMs);
    for (;;) {
        if (VnAtomic::load(a->bClientWaiting) == 0 && freeIn(ringWord(a)) > announcedSlots(a))
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kWaitStep);
    }
}

// ---------------------------------------------------------------------------
// Reader-side bounds. The reader trusts no word of the area: what it finds is checked
// against what the protocol can produce and against where it left the ring itself.
// ---------------------------------------------------------------------------

// Only the one reader thread touches this.
struct ReaderState {
    int pendingSlot = -1;     // a reserved slot that is not filled yet
    unsigned pendingSince = 0;
    int expectedRead = -1;    // R as this reader left it; -1 before its first look
    int lastWrite = 0;        // W as this reader saw it last, moved by its normalisation
    long damagedSince = -1;   // monotonic ms since the ring word has been damaged
};
ReaderState g_reader;

enum class WordCheck { Fine, Moved, Damaged };

// Damaged: no writer could have produced the word. Moved: R is not where this reader
// left it, or W went back; lines may have been skipped.
WordCheck checkWordForReader(int32_t x)
{
    if (!wordSane(x))
        return WordCheck::Damaged;
    if (g_reader.expectedRead >= 0
        && (readCounter(x) != g_reader.expectedRead || writeCounter(x) < g_reader.lastWrite))
        return WordCheck::Moved;
    return WordCheck::Fine;
}

void rememberWord(int32_t x)
{
    g_reader.damagedSince = -1;
    g_reader.expectedRead = readCounter(x);
    g_reader.lastWrite = writeCounter(x);
}

// Sets a damaged ring word to an empty ring at the slot R names; the lines in the ring
// are lost (the caller delivers the lost marker). False when the word changed meanwhile.
bool resetDamagedWord(VnTrcShmAdmin_* a, int32_t x)
{
    // Writers that reserved before the damage may still be filling their slots, which
    // the reset hands out again: reset only once the damage has stood for a while. No
    // writer finds room in a damaged word, so none reserves meanwhile.
    const long now = VnPlatform::monotonicMs();
    if (g_reader.damagedSince < 0)
        g_reader.damagedSince = now;
    if (now - g_reader.damagedSince < kDamagedWordPatienceMs)
        return false;
    // What the slots still hold is lost with the word: a piece left filled there must not
    // be taken for part of a line stored after the reset (the next writer clears a slot's
    // flag only after its reservation, which the reader may already have seen).
    VnTrcShmLine_* ring = ringSlots();
    for (int i = 0; i < lineCount(); ++i)
        if (VnAtomic::load(ring[i].bFilled) == 1)
            VnAtomic::store(ring[i].bFilled, kSkipped);
    const int32_t empty = int32_t(slotOf(readCounter(x))) * kNormaliseUnit;
    if (!std::atomic_ref<int32_t>(a->iRingIndices).compare_exchange_strong(x, empty))
        return false;
    rememberWord(empty);
    g_reader.pendingSlot = -1;
    return true;
}

// Consumes `count` slots from R on with one atomic addition and normalises the word
// once R > 4N. The slots stay reserved while the reader copies them, so no writer can
// reuse one before this addition.
void consumeSlots(VnTrcShmAdmin_* a, int count)
{
    int32_t after = VnAtomic::add(a->iRingIndices, int32_t(count));
    if (readCounter(after) > 4 * lineCount())
        after = VnAtomic::add(a->iRingIndices, -(int32_t(lineCount()) * kNormaliseUnit));
    rememberWord(after);
}

// Slot `slot` is reserved but not filled. False while its writer has had less than a
// second since the reader first saw it so; true once the writer counts as dead or
// stalled.
bool writerStalled(int slot)
{
    if (slot != g_reader.pendingSlot) {
        g_reader.pendingSlot = slot;
        g_reader.pendingSince = VnTrc::ms();
        return false;
    }
    const unsigned waited = VnTrc::ms() - g_reader.pendingSince;
    if (waited > 0x80000000u) { // the clock went back
        g_reader.pendingSince = VnTrc::ms();
        return false;
    }
    return waited >= kStalledWriterMs;
}

// Skips every unfilled reserved slot up to the next filled one (bFilled = kSkipped), at
// most one round of the ring; every slot skipped is consumed.
void skipUnfilled(VnTrcShmAdmin_* a, VnTrcShmLine_* ring)
{
    for (int skipped = 0; skipped < lineCount(); ++skipped) {
        const int32_t now = ringWord(a);
        if (checkWordForReader(now) != WordCheck::Fine || writeCounter(now) == readCounter(now))
            break;
        VnTrcShmLine_& s = ring[slotOf(readCounter(now))];
        if (VnAtomic::loadAcquire(s.bFilled) == 1)
            break;
        VnAtomic::store(s.bFilled, kSkipped);
        consumeSlots(a, 1);
    }
    g_reader.pendingSlot = -1;
}

// The length of a filled slot's piece, or -1 when it is not one a writer could store.
int pieceLength(VnTrcShmLine_& slot)
{
    const int length = VnAtomic::load(slot.ucLength);
    return length >= 1 && length <= kPieceMax ? length : -1;
}

} // namespace

void VnTrcInternal::setRingGeometry(int count)
{
    const int n = std::clamp(count, 1, kMaxLineCount);
    g_geometry.lineCount = n;
    g_geometry.reciprocal = ((uint64_t(1) << 32) + uint64_t(n) - 1) / uint64_t(n);
}

int VnTrcInternal::ringLineCount() { return lineCount(); }

int VnTrcInternal::slotIndex(int c) { return slotOf(c); }

int VnTrcInternal::ringUsedSlots()
{
    if (!attached())
        return 0;
    const int32_t x = ringWord(admin());
    return wordSane(x) ? writeCounter(x) - readCounter(x) : lineCount();
}

int VnTrcInternal::ringAnnouncedSlots() { return attached() ? announcedSlots(admin()) : 0; }

void VnTrcInternal::setReservationCheck(bool on)
{
    g_reservationFaults.store(0, std::memory_order_relaxed);
    g_checkReservations.store(on, std::memory_order_relaxed);
}

long VnTrcInternal::reservationFaults() { return g_reservationFaults.load(std::memory_order_relaxed); }

void VnTrcInternal::prefetchNextSlot()
{
    VnTrcShmAdmin_* a = admin();
    if (reinterpret_cast<uintptr_t>(a) <= 1)
        return;
    const int w = writeCounter(VnAtomic::load(a->iRingIndices));
    const char* slot = reinterpret_cast<const char*>(&ringSlots()[slotOf(w)]);
    __builtin_prefetch(slot, 1, 3);
    __builtin_prefetch(slot + 64, 1, 3);
}

bool VnTrc::append(char* line, int length)
{
    if (!VnTrcInternal::validObject(this))
        return false;
    if (VnTrcInternal::commonFlags() & VnTrcFlag::SinkIde)
        debuggerCopy(line, length);
    if (!line || length < 1)
        return false;
    if (length <= kPieceMax)
        return _append(line, length);
    if (length > VnTrcInternal::kLineMax || !VnTrcInternal::attached())
        return false;
    const int pieces = (length + kPieceMax - 1) / kPieceMax;
    const bool together = pieces <= lineCount() - 2;
    if (storeFast(line, length, pieces) || (together && storeWaiting(line, length, pieces))) {
        VnTrcInternal::applyTaoLevel();
        return true;
    }
    if (together)
        return false; // given up, and marked
    // Longer than this ring can ever offer at once: piece by piece.
    for (int offset = 0; offset < length; offset += kPieceMax) {
        if (!_append(line + offset, std::min(kPieceMax, length - offset)))
            return false;
    }
    return true;
}

bool VnTrc::_append(const char* piece, int length)
{
    if (!VnTrcInternal::attached() || !piece || length < 1 || length > kPieceMax)
        return false;
    if (!storeFast(piece, length, 1) && !storeWaiting(piece, length, 1))
        return false;
    if (reinterpret_cast<uintptr_t>(this) != 0) // _append may run without an object
        VnTrcInternal::applyTaoLevel();
    return true;
}

bool VnTrc::waitContinue(unsigned timeoutMs)
{
    VnTrcShmAdmin_* a = admin();
    if (reinterpret_cast<uintptr_t>(a) <= 1)
        return false;
    return waitForRoom(a, timeoutMs);
}

void VnTrc::flushShm()
{
    if (!VnTrcInternal::attached())
        return;
    if (msync(admin(), size_t(VnTrcInternal::kAdminSize), MS_SYNC) != 0)
        ods("ACE_OS::msync failed (errno:%d)\n", errno);
}

int VnTrcInternal::readPieces(int maxPieces, PieceFunction deliver, void* context)
{
    if (!attached() || !deliver || maxPieces < 1)
        return 0;
    VnTrcShmAdmin_* a = admin();
    VnTrcShmLine_* ring = ringSlots();
    int32_t x = ringWord(a);
    switch (checkWordForReader(x)) {
    case WordCheck::Damaged:
        if (!resetDamagedWord(a, x))
            return 0;
        deliver(context, kLostMarker, kLostMarkerLength);
        return 1;
    case WordCheck::Moved:
        rememberWord(x);
        g_reader.pendingSlot = -1;
        deliver(context, kLostMarker, kLostMarkerLength);
        return 1;
    case WordCheck::Fine:
        rememberWord(x);
        break;
    }
    const int n = lineCount();
    const int first = readCounter(x);
    int w = writeCounter(x);
    int r = first;
    int slot = slotOf(r);
    int delivered = 0;
    while (delivered < maxPieces) {
        VnTrcShmLine_& s = ring[slot];
        // Lines were lost before this slot's piece: the marker goes first.
        if (VnAtomic::load(s.bLost) == 1) {
            VnAtomic::store(s.bLost, 0);
            deliver(context, kLostMarker, kLostMarkerLength);
            ++delivered;
            continue;
        }
        if (r == w) {
            x = ringWord(a); // more may have come meanwhile
            // A word no writer could have made, or a moved R: the next call sees to it.
            if (!wordSane(x) || readCounter(x) != first)
                break;
            w = writeCounter(x);
            if (r == w)
                break;
        }
        // A batch ends at the normalisation point, so the counters stay within the
        // range that one consume at a time gives them.
        if ((r != first && r > 4 * n) || VnAtomic::loadAcquire(s.bFilled) != 1)
            break;
        const int length = pieceLength(s);
        if (length > 0)
            deliver(context, s.acText, length);
        else // not a piece any writer stores: what it held is lost
            deliver(context, kIncompleteMarker, kIncompleteMarkerLength);
        ++delivered;
        VnAtomic::store(s.bFilled, 0);
        ++r;
        slot = nextSlot(slot);
    }
    if (r != first) {
        g_reader.pendingSlot = -1;
        consumeSlots(a, r - first);
        return delivered;
    }
    if (delivered > 0 || r == w)
        return delivered;
    // Reserved but not filled yet: give its writer a second, then skip.
    if (!writerStalled(slot))
        return delivered;
    skipUnfilled(a, ring);
    deliver(context, kIncompleteMarker, kIncompleteMarkerLength);
    return delivered + 1;
}

int VnTrc::get(char* buffer)
{
    if (!VnTrcInternal::validObject(this) || !VnTrcInternal::attached() || !buffer)
        return -1;
    struct Copy {
        char* buffer;
        int length = -1;
    } copy{buffer};
    VnTrcInternal::readPieces(1, [](void* context, const char* text, int length) {
        Copy* c = static_cast<Copy*>(context);
        std::memcpy(c->buffer, text, size_t(length));
        c->buffer[length] = 0;
        c->length = length;
    }, &copy);
    return copy.length;
}

void VnTrc::waitTrace(unsigned timeoutMs)
{
    if (!VnTrcInternal::attached())
        return;
    VnTrcShmAdmin_* a = admin();
    VnTrcStaticObjects_* objects = VnAtomic::loadAcquire(VnTrc_::g_pObjects);
    sem_t* wakeup = objects ? objects->pWakeup : nullptr;

    std::atomic_ref<uint8_t>(a->bServerWaiting).store(1, std::memory_order_seq_cst);
    if (wakeup) {
        while (sem_trywait(wakeup) == 0) {
        }
    }
    const int32_t x = ringWord(a);
    if (writeCounter(x) != readCounter(x)) {
        std::atomic_ref<uint8_t>(a->bServerWaiting).store(0, std::memory_order_seq_cst);
        return;
    }
    if (!wakeup) {
        VnTrc::sleep(int(std::min(timeoutMs, 10u)));
        return;
    }
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += time_t(timeoutMs / 1000);
    until.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(wakeup, &until) != 0 && errno == EINTR) {
    }
}

void VnTrc::releaseClient()
{
    if (!VnTrcInternal::attached())
        return;
    VnTrcShmAdmin_* a = admin();
    if (VnAtomic::load(a->bClientWaiting) != 0)
        VnAtomic::store(a->bClientWaiting, 0);
}

// Writers announce the slots they wait for in iWriters and take them back on every way
// out; a writer killed while it waits never does, and the ring would keep that much less
// room for the life of the area. Waiting writers hold or poll the client-wait lock every
// 100 us, so announcements that stay unchanged for two seconds while nobody holds that
// lock and nobody waits for room belong to dead writers: the reader takes them back.
// Called now and then by the one reader.
void VnTrcInternal::recoverAnnouncedWriters()
{
    static long s_since = -1;
    static int32_t s_seen = 0;
    if (!attached())
        return;
    VnTrcShmAdmin_* a = admin();
    const int32_t announced = VnAtomic::load(a->iWriters);
    const long now = VnPlatform::monotonicMs();
    if (announced <= 0 || VnAtomic::load(a->bClientWaiting) != 0
        || VnPlatform::fileLockedByAnyone(tracePath(".vntrc.clientShmMtx"))) {
        s_since = -1;
        return;
    }
    if (s_since < 0 || announced != s_seen) {
        s_since = now;
        s_seen = announced;
        return;
    }
    if (now - s_since < kStaleAnnouncementMs)
        return;
    int32_t expected = announced;
    std::atomic_ref<int32_t>(a->iWriters).compare_exchange_strong(expected, 0);
    s_since = -1;
}

bool VnTrcInternal::ringHeadContinuesLine()
{
    if (!attached())
        return false;
    const int32_t x = ringWord(admin());
    if (!wordSane(x))
        return false;
    const VnTrcShmLine_& before = ringSlots()[slotOf(readCounter(x) + lineCount() - 1)];
    const int length = VnAtomic::load(const_cast<uint8_t&>(before.ucLength));
    if (VnAtomic::loadAcquire(const_cast<uint8_t&>(before.bFilled)) != 0 || length < 1 || length > kPieceMax)
        return false; // never written, skipped as stalled, or not read yet
    return before.acText[length - 1] != '\n';
}
