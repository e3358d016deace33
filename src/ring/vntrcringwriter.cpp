// The ring's writer side: the store of a line or a piece, the fast path and the waiting
// writers. The protocol is described in vntrcringword_p.h.
#include "area/vntrcareaformat_p.h"
#include "area/vntrcobjects_p.h"
#include "area/vntrcstate_p.h"
#include "ring/vntrcringword_p.h"

#include "ring/vntrcring_p.h"

#include "platform/vnhottls_p.h"

#include <cerrno>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <chrono>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <thread>

using namespace VnTrcRing;

namespace {

// The CPU's write prefetch (PREFETCHW): it fetches a cache line for writing, so that
// the stores into a slot that the reader wrote last do not have to ask for it again.
// Not every x86 CPU has it, and the library is built for all of them, so it is chosen
// at run time; elsewhere the compiler's prefetch for writing.
#if defined(__x86_64__) || defined(__i386__)
bool cpuHasWritePrefetch()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) && (ecx & bit_PRFCHW) != 0;
}
const bool g_writePrefetch = cpuHasWritePrefetch();

inline void prefetchForWriting(const char* p)
{
    if (g_writePrefetch)
        asm volatile("prefetchw %0" : : "m"(*p));
    else
        __builtin_prefetch(p, 1, 3);
}
#else
inline void prefetchForWriting(const char* p)
{
    __builtin_prefetch(p, 1, 3);
}
#endif

constexpr int kCacheLine = 64;

constexpr unsigned kClientLockMs = 11500;
constexpr unsigned kFirstWaitMs = 4000;
constexpr unsigned kSecondWaitMs = 5500;
// Writers waiting for room or for the client-wait lock look again every kFastStep for
// the first kFastPhase of a wait, then ever less often, up to every kSlowStep.
constexpr auto kFastStep = std::chrono::microseconds(100);
constexpr auto kFastPhase = std::chrono::milliseconds(1);
constexpr auto kSlowStep = std::chrono::milliseconds(10);

// Serialises the waiting writers of this process. The client-wait lock file excludes
// other processes only: threads sharing its one object would all "hold" it.
std::mutex& clientWaitMutex()
{
    static std::mutex m;
    return m;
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

// The ring word as this thread's last reservation left it. While this thread is the only
// one writing, it is the ring word of the next reservation, so the fast path tries its
// compare-and-swap on it straight away: a load before the swap would fetch the word's
// cache line for reading, and the swap would then have to fetch it again for writing.
VNTRC_HOT_TLS thread_local int32_t t_lastWord = 0;

// Adds k to W with a compare-and-swap whose room test is made on the very word it
// replaces: it reserves only while more than keepFree(free) + k slots are free. The
// first try is made on `guess` (read from the ring word when `loaded`, else what this
// thread expects there); a failed swap retries with the word it found. Returns the
// first reserved counter, or -1.
template <class KeepFree>
inline __attribute__((always_inline)) int reserveSlots(
    VnTrcShmAdmin_* a, int k, int32_t guess, bool loaded, KeepFree keepFree)
{
    std::atomic_ref<int32_t> ring(a->iRingIndices);
    int32_t x = guess;
    for (;;) {
        const int free = freeIn(x);
        if (free <= keepFree(free) + k) {
            if (loaded)
                return -1;
            x = ring.load(std::memory_order_relaxed); // the guess may be old
            loaded = true;
            continue;
        }
        // [R2] seq_cst: sees the reader's consume before the slots are written again.
        // [R3] seq_cst: ordered before the load of bServerWaiting in wakeServer.
        if (ring.compare_exchange_weak(x, x + int32_t(k) * kWriteUnit, std::memory_order_seq_cst,
                std::memory_order_relaxed)) {
            if (g_checkReservations.load(std::memory_order_relaxed))
                checkReservation(x, k);
            t_lastWord = x + int32_t(k) * kWriteUnit;
            return writeCounter(x);
        }
        loaded = true; // x is the word the swap found
    }
}

// A waiting writer's reservation: room for k slots, whatever others announced.
int reserveSlots(VnTrcShmAdmin_* a, int k)
{
    return reserveSlots(a, k, VnAtomic::load(a->iRingIndices), true, [](int) { return 0; });
}

// The fast path's reservation: it leaves the slots that waiting writers announced in
// iWriters. Those writers wait only while a line of theirs does not fit, which cannot
// happen while the ring is less than half full (and holds room for two longest lines),
// so iWriters, which shares the ring word's cache line, is read only when it is fuller.
inline __attribute__((always_inline)) int reserveFast(VnTrcShmAdmin_* a, int k)
{
    return reserveSlots(a, k, t_lastWord, false, [a](int free) {
        const bool crowded = 2 * free <= lineCount() || free <= 2 * kMaxPieces;
        return crowded ? announcedSlots(a) : 0;
    });
}

// Marks the slot that the next line will occupy: lines were lost before it.
void setLostFlag(VnTrcShmAdmin_* a)
{
    VnAtomic::store(ringSlots()[slotOf(writeCounter(ringWord(a)))].bLost, 1);
}

void wakeServer(VnTrcShmAdmin_* a)
{
    // [R3] seq_cst: after the reservation; pairs with waitTrace's store and load.
    if (std::atomic_ref<uint8_t>(a->bServerWaiting).load(std::memory_order_seq_cst) == 0)
        return;
    if (std::atomic_ref<uint8_t>(a->bServerWaiting).exchange(0, std::memory_order_seq_cst) == 0)
        return;
    VnTrcStaticObjects_* objects = VnAtomic::loadAcquire(VnTrc_::g_pObjects);
    if (objects && objects->pWakeup)
        sem_post(objects->pWakeup);
}

// Copies the n bytes (1..253) of a piece into its slot with 16-byte moves, the last
// one overlapping the one before: the compiler's inline copy of a bounded length is
// `rep movsq`, whose start-up alone costs more than the whole copy.
inline void copyPiece(char* to, const char* from, int n)
{
    if (n >= 16) {
        for (int at = 0; at + 16 < n; at += 16)
            std::memcpy(to + at, from + at, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else {
        for (int at = 0; at < n; ++at)
            to[at] = from[at];
    }
}

// Fills one reserved slot with a piece of 1..253 bytes.
inline void fillSlot(VnTrcShmLine_& s, const char* text, int size)
{
    copyPiece(s.acText, text, size);
    VnAtomic::store(s.ucLength, uint8_t(size));
    VnAtomic::storeRelease(s.bFilled, 1); // [R1] release: text and length first
}

// Fills the reserved slots from counter `first` on with a text of several pieces.
// A line of several pieces asks for all the cache lines it writes at once, so that their
// transfers from the reader's CPU overlap instead of following one store miss after
// another.
__attribute__((noinline)) void fillPieces(
    VnTrcShmLine_* ring, int firstSlot, const char* text, int length, int pieces)
{
    for (int j = 0, slot = firstSlot; j < pieces; ++j, slot = nextSlot(slot)) {
        const char* s = reinterpret_cast<const char*>(&ring[slot]);
        const int bytes = 3 + std::min(kPieceMax, length - j * kPieceMax);
        for (int at = 0; at < bytes; at += kCacheLine)
            prefetchForWriting(s + at);
    }
    for (int j = 0, slot = firstSlot; j < pieces; ++j, slot = nextSlot(slot))
        VnAtomic::store(ring[slot].bFilled, 0);
    for (int j = 0, slot = firstSlot; j < pieces; ++j, slot = nextSlot(slot)) {
        const int offset = j * kPieceMax;
        fillSlot(ring[slot], text + offset, std::min(kPieceMax, length - offset));
    }
}

// Fills the reserved slots from counter `first` on with the text (`length` bytes, cut
// into pieces of 253), then wakes a sleeping server. Inline, so that the store of a line
// of one piece (the usual one) needs no call for it.
inline void fillSlotsFrom(
    VnTrcShmAdmin_* a, int firstSlot, const char* text, int length, int pieces)
{
    VnTrcShmLine_* ring = ringSlots();
    // Right after the reservation: a writer that stalled past the reader's patience
    // may have published this slot in its last round after the reader had skipped it;
    // that stale "filled" must not make the reader take this round's piece before it
    // is written.
    if (pieces == 1) {
        VnTrcShmLine_& s = ring[firstSlot];
        VnAtomic::store(s.bFilled, 0);
        fillSlot(s, text, length);
    } else {
        fillPieces(ring, firstSlot, text, length, pieces);
    }
    wakeServer(a);
}
inline void fillSlots(VnTrcShmAdmin_* a, int first, const char* text, int length, int pieces)
{
    fillSlotsFrom(a, slotOf(first), text, length, pieces);
}

// The slots this thread will most likely write a few lines from now are asked for, for
// writing, right after a reservation: the reader wrote them last (it clears their
// "filled" flag), on another CPU, and a cache line's way from there takes longer than a
// line's formatting. kAheadSlots lines of lead hide it. Not the next slot: with several
// threads writing, that one has already been reserved by another thread, which is
// writing it now, and asking for it would take its lines away in the middle of its
// stores. The next line is taken to be as long as this one. The slot is counted on from
// the line's first slot (a hint only: where the 16-bit counter wraps it may be another).
constexpr int kAheadSlots = 4;
void prefetchAhead(int firstSlot, int pieces, int length)
{
    int ahead = firstSlot + pieces + kAheadSlots - 1;
    if (ahead >= lineCount())
        ahead -= lineCount();
    if (ahead >= lineCount())
        return; // a line longer than the ring: nothing ahead worth asking for
    const char* slot = reinterpret_cast<const char*>(&ringSlots()[ahead]);
    const int end = std::min(3 + length, int(sizeof(VnTrcShmLine_)));
    for (int at = 0; at < end; at += kCacheLine)
        prefetchForWriting(slot + at);
}

void noteSuccessfulStore()
{
    if (VnAtomic::load(VnTrc_::g_bUnsuccessfullWait))
        VnAtomic::store(VnTrc_::g_bUnsuccessfullWait, false);
}

// Stores text of `pieces` slots with one reservation when the fast path has room for
// all of them now; false (nothing stored, nothing marked) when it has not. Inline, so
// that a line of one piece is stored without a call.
inline __attribute__((always_inline)) bool storeFast(const char* text, int length, int pieces)
{
    VnTrcShmAdmin_* a = admin();
    const int first = reserveFast(a, pieces);
    if (first < 0)
        return false;
    const int firstSlot = slotOf(first);
    prefetchAhead(firstSlot, pieces, length);
    noteSuccessfulStore();
    fillSlotsFrom(a, firstSlot, text, length, pieces);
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

void setClientWaiting(VnTrcShmAdmin_* a, bool on)
{
    VnAtomic::store(a->bClientWaiting, on ? 1 : 0);
}

void noteUnsuccessfulWait()
{
    VnAtomic::store(VnTrc_::g_bUnsuccessfullWait, true);
}

using Clock = std::chrono::steady_clock;

Clock::time_point after(unsigned ms)
{
    return Clock::now() + std::chrono::milliseconds(ms);
}

// The pauses of a waiting writer: kFastStep for the first kFastPhase, so that a ring
// that drains at once costs no more than a short stall, then doubling up to kSlowStep,
// so that writers blocked for seconds stay cheap however many there are. A pause never
// runs past the deadline.
class WaitPacer {
public:
    explicit WaitPacer(Clock::time_point deadline)
        : m_start(Clock::now())
        , m_deadline(deadline)
    {
    }
    // False once the deadline has passed; otherwise sleeps one step and returns true.
    bool pause()
    {
        const Clock::time_point now = Clock::now();
        if (now >= m_deadline)
            return false;
        if (now - m_start >= kFastPhase)
            m_step = std::min<Clock::duration>(m_step * 2, kSlowStep);
        std::this_thread::sleep_for(std::min<Clock::duration>(m_step, m_deadline - now));
        return true;
    }

private:
    Clock::time_point m_start;
    Clock::time_point m_deadline;
    Clock::duration m_step = kFastStep;
};

// Tries for room for k slots until `deadline`; the first reserved counter or -1. The
// first try comes before the first pause, the last one after the last pause.
int reserveBy(VnTrcShmAdmin_* a, int k, Clock::time_point deadline)
{
    WaitPacer pacer(deadline);
    for (;;) {
        const int first = reserveSlots(a, k);
        if (first >= 0 || !pacer.pause())
            return first;
    }
}

// Waits for room for k slots as the holder of the client-wait lock, or while waiting
// for that lock (room that comes meanwhile is taken at once). -1 after a time-out.
int waitAndReserve(VnTrcShmAdmin_* a, int k, VnTrcInternal::ReaderCall callReader)
{
    ClientWaitHold hold;
    WaitPacer lockPacer(after(kClientLockMs));
    while (!hold.tryTake()) {
        const int first = reserveSlots(a, k);
        if (first >= 0)
            return first;
        if (!lockPacer.pause()) {
            noteUnsuccessfulWait();
            return -1;
        }
    }
    setClientWaiting(a, true);
    int first = reserveBy(a, k, after(kFirstWaitMs));
    if (first < 0) {
        if (callReader && callReader())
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
bool storeWaiting(const char* text, int length, int pieces, VnTrcInternal::ReaderCall callReader)
{
    VnTrcShmAdmin_* a = admin();
    announce(a, pieces);
    int first = -1;
    // After a give-up, a full ring drops at once instead of waiting again.
    if (!VnAtomic::load(VnTrc_::g_bUnsuccessfullWait) || freeIn(ringWord(a)) > pieces)
        first = waitAndReserve(a, pieces, callReader);
    withdraw(a, pieces);
    if (first < 0) {
        setLostFlag(a);
        return false;
    }
    noteSuccessfulStore();
    fillSlots(a, first, text, length, pieces);
    return true;
}

// Polls, for at most timeoutMs, until no writer waits on the server any more and the
// waiting writers' announced slots are free (the body of waitContinue).
bool waitForRoom(VnTrcShmAdmin_* a, unsigned timeoutMs)
{
    WaitPacer pacer(after(timeoutMs));
    for (;;) {
        if (VnAtomic::load(a->bClientWaiting) == 0 && freeIn(ringWord(a)) > announcedSlots(a))
            return true;
        if (!pacer.pause())
            return false;
    }
}

} // namespace

bool VnTrcInternal::ringStorePiece(const char* piece, int length, ReaderCall callReader)
{
    if (!attached() || !piece || length < 1 || length > kPieceMax)
        return false;
    return storeFast(piece, length, 1) || storeWaiting(piece, length, 1, callReader);
}

namespace {

// A line of more than one piece (up to kLineMax bytes).
__attribute__((noinline)) bool storeLongLine(
    const char* line, int length, VnTrcInternal::ReaderCall callReader)
{
    if (!line || length < 1 || length > VnTrcInternal::kLineMax || !VnTrcInternal::attached())
        return false;
    const int pieces = (length + kPieceMax - 1) / kPieceMax;
    const bool together = pieces <= lineCount() - 2;
    if (storeFast(line, length, pieces)
        || (together && storeWaiting(line, length, pieces, callReader)))
        return true;
    if (together)
        return false; // given up, and marked
    // Longer than this ring can ever offer at once: piece by piece.
    for (int offset = 0; offset < length; offset += kPieceMax) {
        if (!VnTrcInternal::ringStorePiece(
                line + offset, std::min(kPieceMax, length - offset), callReader))
            return false;
    }
    return true;
}

} // namespace

bool VnTrcInternal::ringStoreLine(const char* line, int length, ReaderCall callReader)
{
    if (line && length >= 1 && length <= kPieceMax)
        return ringStorePiece(line, length, callReader);
    return storeLongLine(line, length, callReader);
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
