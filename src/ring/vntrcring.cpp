// The line ring of the shared trace area: writers in any number of threads and
// processes, one reader (the trace server).
//
// Protocol
// --------
// The ring word holds the write counter W (high 16 bits) and the read counter R (low
// 16 bits); N slots of 256 bytes follow the admin block; a counter c names slot c mod N.
// free = N + R - W - 1. `iWriters` counts the writers that wait for room (slow path).
//
// Writer of k pieces (a piece on its own: k = 1; a whole line of up to 40 pieces):
//   1. fast path: read iWriters, then the ring word; when free > iWriters + k, reserve
//      all k slots with ONE compare-and-swap that adds k to W, so that no other
//      writer's piece lands between them (retried while the test holds); this is the
//      one shared read-modify-write of a line while the server keeps up;
//   2. slow path of k pieces: announce them in iWriters (fetch_add of k); give up at
//      once after an earlier give-up while no more than k slots are free; otherwise take
//      the client-wait lock (11.5 s; this process's mutex, then the lock file), set
//      bClientWaiting, poll 4 s for room, start the trace server, poll 5.5 s more; with
//      room (free > k, or free > iWriters while polling) reserve the k slots with one
//      fetch_add of k * 0x10000; giving up marks the slot that the next line will occupy
//      with bLost; leave iWriters again on every way out. A whole line waits for room
//      for all its slots, so its pieces stay together even when the ring runs full (a
//      reader joins pieces in ring order: pieces of two lines interleaved would read as
//      one torn line without a mark); only a line longer than the ring can ever offer
//      (k > N - 2) goes piece by piece;
//   4. fill each slot: text, ucLength, then bFilled = 1 with a release store;
//   5. if bServerWaiting is set, exchange it to 0 and post the wake-up semaphore once.
// Fast-path writers never overshoot: their compare-and-swap sees every reservation made
// before it, and leaves the slots of the announced waiting writers free.
//
// Reader (one thread of one process), from r = R on:
//   1. a bLost on slot r mod N yields the lost marker and is cleared;
//   2. r = W: the end of what there is;
//   3. bFilled of slot r mod N (acquire load) = 1: hand on length and text, clear
//      bFilled, go on with r + 1 up to the first slot not filled (a batch); then consume
//      all of them with one fetch_add and normalise (subtract N * 0x10001) once R > 4N
//      (a batch stops there);
//   4. reserved but unfilled: wait up to 1000 ms for the writer; after that the writer
//      is taken as dead or stalled, every unfilled reserved slot up to the next filled
//      one is skipped and the incomplete marker is delivered.
//
// Memory ordering: the writer's text and length happen before its release store of
// bFilled, which the reader's acquire load sees; the reader's copy happens before its
// consuming fetch_add, which every later reservation (an acq_rel fetch_add in the same
// release sequence) sees before it writes the slot again. bServerWaiting and the ring
// word are ordered sequentially consistently on both sides so that a sleeping server is
// always woken by the line that arrives after it decided to sleep.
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
// reserve and fill leaves its slot unfilled; the reader skips it after one second.
#include "area/vntrcarea_p.h"
#include "frontend/vntrcown_p.h"
#include "capture/vntrccapture_p.h"
#include "ring/vntrcring_p.h"
#include "serverlink/vntrcservicelink_p.h"

#include "platform/vnplatform.h"
#include "frontend/vntrcprivate_p.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr unsigned kSinkIde = 0x00100000;
constexpr unsigned kServerTerminate = 0x04000000;
constexpr unsigned kClientLockMs = 11500;
constexpr unsigned kFirstWaitMs = 4000;
constexpr unsigned kSecondWaitMs = 5500;
constexpr unsigned kStalledWriterMs = 1000;
// bFilled of a slot that the reader skipped as stalled; like 0, it holds no piece.
constexpr uint8_t kSkipped = 2;

const char kLostMarker[] = ">>>> TRACE DATA LOST HERE <<<<";
const char kIncompleteMarker[] = " >>> INCOMPLETE TRACE HERE <<<\n";
static_assert(sizeof kLostMarker - 1 == 30 && sizeof kIncompleteMarker - 1 == 31);

// While 1, the next store on the fast path starts the trace server. Process-wide;
// races only cost one more start attempt.
unsigned char g_startPending = 1;

// Reader-side state; only the one reader thread touches it.
int g_pendingSlot = -1;
unsigned g_pendingSince = 0;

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
int writeCounter(int32_t x) { return x / 65536; }
int readCounter(int32_t x) { return x % 65536; }

int lineCount(VnTrcShmAdmin_* a)
{
    const int n = VnAtomic::load(a->iLineCount);
    return n > 0 ? n : 1;
}

int freeSlots(VnTrcShmAdmin_* a)
{
    const int32_t x = ringWord(a);
    return lineCount(a) + readCounter(x) - writeCounter(x) - 1;
}

int writersInFlight(VnTrcShmAdmin_* a)
{
    // Below 0 only after the reader took back a killed writer's announcement while a
    // stalled one was still out (recoverAnnouncedWriters).
    return std::max(0, std::atomic_ref<int32_t>(a->iWriters).load(std::memory_order_seq_cst));
}

// Room for k more slots on the fast path: free exceeds the slots announced by the
// waiting writers plus k. iWriters is read before the ring word (see above).
bool fastRoomFor(VnTrcShmAdmin_* a, int k)
{
    const int waiting = writersInFlight(a);
    return freeSlots(a) > waiting + k;
}

// Room for the waiting writers: free exceeds the slots they announced (the caller's
// own included).
bool roomForWaiting(VnTrcShmAdmin_* a)
{
    const int writers = writersInFlight(a);
    return freeSlots(a) > writers;
}

// Reserves k consecutive slots with one compare-and-swap that adds k to W, as long as
// the fast-path room test holds; returns the first reserved counter, or -1.
int reserveFast(VnTrcShmAdmin_* a, int k)
{
    std::atomic_ref<int32_t> ring(a->iRingIndices);
    const int n = lineCount(a);
    for (;;) {
        const int waiting = writersInFlight(a);
        int32_t x = ring.load(std::memory_order_seq_cst);
        if (n + readCounter(x) - writeCounter(x) - 1 <= waiting + k)
            return -1;
        if (ring.compare_exchange_weak(x, x + int32_t(k) * 0x10000, std::memory_order_seq_cst))
            return writeCounter(x);
    }
}

// Reserves k consecutive slots for a waiting writer that has found room: one atomic
// addition; returns the first reserved counter.
int reserveWaiting(VnTrcShmAdmin_* a, int k)
{
    return writeCounter(VnAtomic::add(a->iRingIndices, int32_t(k) * 0x10000)) - k;
}

// Marks the slot that the next line will occupy: lines were lost before it.
void setLostFlag(VnTrcShmAdmin_* a)
{
    const int w = writeCounter(ringWord(a));
    const int n = lineCount(a);
    VnAtomic::store(ringSlots()[((w % n) + n) % n].bLost, 1);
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
    const int n = lineCount(a);
    VnTrcShmLine_* ring = ringSlots();
    auto slotOf = [&](int j) -> VnTrcShmLine_& { return ring[(((first + j) % n) + n) % n]; };
    // Right after the reservation: a writer that stalled past the reader's patience
    // may have published this slot in its last round after the reader had skipped it;
    // that stale "filled" must not make the reader take this round's piece before it
    // is written.
    for (int j = 0; j < pieces; ++j)
        VnAtomic::store(slotOf(j).bFilled, 0);
    for (int j = 0; j < pieces; ++j) {
        VnTrcShmLine_& slot = slotOf(j);
        const int offset = j * VnTrcInternal::kPieceMax;
        const int size = std::min(VnTrcInternal::kPieceMax, length - offset);
        std::memcpy(slot.acText, text + offset, size_t(size));
        VnAtomic::store(slot.ucLength, uint8_t(size));
        VnAtomic::storeRelease(slot.bFilled, 1);
    }
    wakeServer(a);
}

void noteSuccessfulStore()
{
    if (VnAtomic::load(VnTrc_::g_bUnsuccessfullWait))
        VnAtomic::store(VnTrc_::g_bUnsuccessfullWait, false);
}

// Steps of the fast path that run before the store: the library's own object, and the
// trace server start at the first store and after the server was told to end.
void fastPathChecks()
{
    VnTrcInternal::ownModuleObj();
    if ((VnTrcInternal::commonFlags() & kServerTerminate) && !VnTrcInternal::isServerStartedOrRunning())
        VnAtomic::store(g_startPending, 1);
    if (VnAtomic::load(g_startPending)) {
        VnTrcPrivate::startTraceServer();
        VnAtomic::store(g_startPending, 0);
    }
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
    if (!fastRoomFor(a, pieces))
        return false;
    fastPathChecks();
    const int first = reserveFast(a, pieces);
    if (first < 0)
        return false;
    noteSuccessfulStore();
    fillSlots(a, first, text, length, pieces);
    return true;
}

// The waiting writer's hold on the client-wait lock: this process's mutex, then the
// lock file shared with the other processes, within one time budget.
class ClientWaitHold {
public:
    // Tries for at most timeoutMs; held() tells the outcome.
    explicit ClientWaitHold(unsigned timeoutMs)
    {
        const auto start = std::chrono::steady_clock::now();
        while (!clientWaitMutex().try_lock()) { // polled like the lock file, every 10 ms
            if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        bMutex = true;
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        VnTrcStaticObjects_* objects = VnAtomic::loadAcquire(VnTrc_::g_pObjects);
        const unsigned left = spent >= timeoutMs ? 0u : unsigned(timeoutMs - spent);
        bFile = objects && objects->clientWaitLock.wait(left);
    }
    ~ClientWaitHold()
    {
        if (bFile)
            VnAtomic::loadAcquire(VnTrc_::g_pObjects)->clientWaitLock.unlock();
        if (bMutex)
            clientWaitMutex().unlock();
    }
    bool held() const { return bMutex && bFile; }

private:
    bool bMutex = false;
    bool bFile = false;
};

void setClientWaiting(VnTrcShmAdmin_* a, bool on) { VnAtomic::store(a->bClientWaiting, on ? 1 : 0); }

void noteUnsuccessfulWait() { VnAtomic::store(VnTrc_::g_bUnsuccessfullWait, true); }

// Polls every 10 ms, for at most timeoutMs, until no writer waits on the server any more
// and the waiting writers' announced slots are free (the body of waitContinue).
bool waitForRoom(VnTrcShmAdmin_* a, unsigned timeoutMs)
{
    const unsigned start = VnTrc::ms();
    for (;;) {
        if (unsigned(VnTrc::ms() - start) >= timeoutMs)
            return false;
        if (VnAtomic::load(a->bClientWaiting) == 0 && roomForWaiting(a))
            return true;
        VnTrc::sleep(10);
    }
}

// The slow path: waits for room for `pieces` slots as a writer announced in iWriters,
// serialised with the other waiting writers of the machine, then stores the text in
// consecutive slots with one reservation. False, with the lost flag set, when it gives up.
bool storeWaiting(const char* text, int length, int pieces)
{
    VnTrcShmAdmin_* a = admin();
    VnAtomic::add(a->iWriters, pieces);
    std::optional<ClientWaitHold> hold;
    auto giveUp = [&] {
        setLostFlag(a);
        VnAtomic::add(a->iWriters, -pieces);
        return false;
    };
    const int needed = pieces + 1; // one slot always stays free
    if (VnAtomic::load(VnTrc_::g_bUnsuccessfullWait) && freeSlots(a) < needed)
        return giveUp();
    hold.emplace(kClientLockMs);
    if (!hold->held()) {
        noteUnsuccessfulWait();
        return giveUp();
    }
    if (freeSlots(a) < needed) {
        setClientWaiting(a, true);
        if (waitForRoom(a, kFirstWaitMs)) {
            setClientWaiting(a, false);
        } else {
            VnTrcPrivate::startTraceServer();
            if (!VnTrcInternal::isServerStartedOrRunning()) {
                noteUnsuccessfulWait();
                setClientWaiting(a, false);
                return giveUp();
            }
            const bool room = waitForRoom(a, kSecondWaitMs);
            setClientWaiting(a, false);
            if (!room) {
                noteUnsuccessfulWait();
                return giveUp();
            }
        }
    }

    noteSuccessfulStore();
    fillSlots(a, reserveWaiting(a, pieces), text, length, pieces);
    VnAtomic::add(a->iWriters, -pieces);
    return true;
}

} // namespace

void VnTrcInternal::prefetchNextSlot()
{
    VnTrcShmAdmin_* a = admin();
    if (reinterpret_cast<uintptr_t>(a) <= 1)
        return;
    const int n = lineCount(a);
    const int w = writeCounter(VnAtomic::load(a->iRingIndices));
    const char* slot = reinterpret_cast<const char*>(&ringSlots()[((w % n) + n) % n]);
    __builtin_prefetch(slot, 1, 3);
    __builtin_prefetch(slot + 64, 1, 3);
}

bool VnTrc::append(char* line, int length)
{
    if (!VnTrcInternal::validObject(this))
        return false;
    if (VnTrcInternal::commonFlags() & kSinkIde)
        debuggerCopy(line, length);
    if (!line || length < 1)
        return false;
    if (length <= VnTrcInternal::kPieceMax)
        return _append(line, length);
    if (length > VnTrcInternal::kLineMax || !VnTrcInternal::attached())
        return false;
    const int pieces = (length + VnTrcInternal::kPieceMax - 1) / VnTrcInternal::kPieceMax;
    const bool together = pieces <= lineCount(admin()) - 2;
    if (storeFast(line, length, pieces) || (together && storeWaiting(line, length, pieces))) {
        VnTrcInternal::applyTaoLevel();
        return true;
    }
    if (together)
        return false; // given up, and marked
    // Longer than this ring can ever offer at once: piece by piece.
    for (int offset = 0; offset < length; offset += VnTrcInternal::kPieceMax) {
        if (!_append(line + offset, std::min(VnTrcInternal::kPieceMax, length - offset)))
            return false;
    }
    return true;
}

bool VnTrc::_append(const char* piece, int length)
{
    if (!VnTrcInternal::attached() || !piece || length < 1 || length > VnTrcInternal::kPieceMax)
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

namespace {

// Reader side. The one reader takes the filled slots from R on, up to W, and consumes
// all of them with one atomic addition: the slots stay reserved while it copies, so no
// writer can reuse one, and the writers' protocol is unchanged. A batch ends where
// the read counter reaches the normalisation point, so the counters stay within the
// range that one consume at a time gives them.

int slotIndex(int counter, int n) { return ((counter % n) + n) % n; }

// Consumes `count` slots with one atomic addition and normalises the counters.
void consumeSlots(VnTrcShmAdmin_* a, int count, int n)
{
    const int32_t after = VnAtomic::add(a->iRingIndices, int32_t(count));
    if (readCounter(after) > 4 * n)
        VnAtomic::add(a->iRingIndices, -(int32_t(n) * 0x10001));
}

// Slot r is reserved but not filled. False while its writer has had less than a second
// since the reader first saw it so; true once the writer counts as dead or stalled.
bool writerStalled(int r)
{
    if (r != g_pendingSlot) {
        g_pendingSlot = r;
        g_pendingSince = VnTrc::ms();
        return false;
    }
    const unsigned waited = VnTrc::ms() - g_pendingSince;
    if (waited > 0x80000000u) { // the clock went back
        g_pendingSince = VnTrc::ms();
        return false;
    }
    return waited >= kStalledWriterMs;
}

// Skips every unfilled reserved slot up to the next filled one (bFilled = kSkipped).
void skipUnfilled(VnTrcShmAdmin_* a, VnTrcShmLine_* ring, int n)
{
    for (;;) {
        const int32_t now = ringWord(a);
        if (writeCounter(now) == readCounter(now))
            break;
        VnTrcShmLine_& s = ring[slotIndex(readCounter(now), n)];
        if (VnAtomic::loadAcquire(s.bFilled) == 1)
            break;
        VnAtomic::store(s.bFilled, kSkipped);
        consumeSlots(a, 1, n);
    }
    g_pendingSlot = -1;
}

} // namespace

int VnTrcInternal::readPieces(int maxPieces, PieceFunction deliver, void* context)
{
    if (!attached() || !deliver || maxPieces < 1)
        return 0;
    VnTrcShmAdmin_* a = admin();
    VnTrcShmLine_* ring = ringSlots();
    const int n = lineCount(a);
    int delivered = 0;
    int32_t x = ringWord(a);
    const int first = readCounter(x);
    int w = writeCounter(x);
    int r = first;
    while (delivered < maxPieces) {
        VnTrcShmLine_& slot = ring[slotIndex(r, n)];
        // Lines were lost before this slot's piece: the marker goes first.
        if (VnAtomic::load(slot.bLost) == 1) {
            VnAtomic::store(slot.bLost, 0);
            deliver(context, kLostMarker, 30);
            ++delivered;
            continue;
        }
        if (r == w) {
            x = ringWord(a); // more may have come meanwhile
            w = writeCounter(x);
            if (r == w)
                break;
        }
        if ((r != first && r > 4 * n) || VnAtomic::loadAcquire(slot.bFilled) != 1)
            break;
        const int length = std::min<int>(VnAtomic::load(slot.ucLength), VnTrcInternal::kPieceMax);
        if (length > 0) {
            deliver(context, slot.acText, length);
            ++delivered;
        }
        VnAtomic::store(slot.bFilled, 0);
        ++r;
    }
    if (r != first) {
        g_pendingSlot = -1;
        consumeSlots(a, r - first, n);
        return delivered;
    }
    if (delivered > 0 || r == w)
        return delivered;
    // Reserved but not filled yet: give its writer a second, then skip.
    if (!writerStalled(slotIndex(r, n)))
        return delivered;
    skipUnfilled(a, ring, n);
    deliver(context, kIncompleteMarker, 31);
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
// 10 ms, so announcements that stay unchanged for two seconds while nobody holds that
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
    if (now - s_since < 2000)
        return;
    int32_t expected = announced;
    std::atomic_ref<int32_t>(a->iWriters).compare_exchange_strong(expected, 0);
    s_since = -1;
}
