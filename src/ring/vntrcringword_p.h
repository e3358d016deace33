// The ring's shared format as its writer and its reader see it: the ring word, the slot
// geometry, the markers and the room test. Private to src/ring/; not part of the API.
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
// Memory ordering. Each pair is named here and at both of its sites ("[R1] release"):
//   [R1] piece published: the writer's release store of bFilled = 1 (fillSlots), after
//        its plain stores of text and ucLength, pairs with the reader's acquire load of
//        bFilled (readPieces, skipUnfilled, ringHeadContinuesLine) before it reads them.
//   [R2] slot handed back: the reader's consuming fetch_add on the ring word (acq_rel,
//        consumeSlots), after its copy of the slots, pairs with the writer's
//        reservation compare-and-swap (seq_cst, reserveSlots) that sees the new R
//        before the writer stores into those slots again.
//   [R3] no lost wake-up: the writer's seq_cst reservation of the ring word followed by
//        its seq_cst load/exchange of bServerWaiting (wakeServer) pairs with the
//        reader's seq_cst store bServerWaiting = 1 followed by its seq_cst load of the
//        ring word (waitTrace): one of them sees the other, so a server that decides
//        to sleep on an empty ring is woken by the line that arrives meanwhile.
//   [R4] area published: the attach's release store of g_pTrace, after g_pLines and
//        the ring geometry, pairs with the acquire load of g_pTrace (admin(),
//        attached()) that every ring call makes before it uses them.
// iWriters carries no ordering: a count of announced slots, read as a hint for the room
// test; the reservation's own compare-and-swap is what keeps W - R <= N - 1.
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
#pragma once

#include "area/vntrcareaformat_p.h"
#include "area/vntrcatomic_p.h"
#include "area/vntrcmarkers_p.h"
#include "ring/vntrcring_p.h"
#include "vntrc/vntrc.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace VnTrcRing {

using VnTrcInternal::kPieceMax;

// The ring word: W in the high half, R in the low half.
constexpr int32_t kWriteUnit = 0x10000;
constexpr uint32_t kCounterMask = 0xFFFF;
constexpr int32_t kNormaliseUnit = 0x10001; // one slot off both counters
using VnTrcInternal::kMaxPieces;
using VnTrcInternal::kMaxWriteCounter;

inline constexpr const char* kLostMarker = VnTrcMarkers::kLost.data();
inline constexpr const char* kIncompleteMarker = VnTrcMarkers::kIncompletePiece.data();
constexpr int kLostMarkerLength = int(VnTrcMarkers::kLost.size());
constexpr int kIncompleteMarkerLength = int(VnTrcMarkers::kIncompletePiece.size());
static_assert(kLostMarkerLength == 30 && kIncompleteMarkerLength == 31);

// The slot count and its reciprocal for slot indexing by multiplication: for counters
// below 2^16 and N below 2^16, (c * ceil(2^32 / N)) >> 32 is exactly c / N.
struct RingGeometry {
    int lineCount = 1;
    uint64_t reciprocal = uint64_t(1) << 32;
};
inline RingGeometry g_geometry;

inline int lineCount()
{
    return g_geometry.lineCount;
}

inline int slotOf(int c)
{
    const uint32_t u = uint32_t(c) & kCounterMask;
    const uint32_t quotient = uint32_t((u * g_geometry.reciprocal) >> 32);
    return int(u - quotient * uint32_t(g_geometry.lineCount));
}

inline int nextSlot(int slot)
{
    return slot + 1 == lineCount() ? 0 : slot + 1;
}

inline VnTrcShmAdmin_* admin()
{
    // [R4] acquire: the area the attach published.
    return VnAtomic::loadAcquire(VnTrc_::g_pTrace);
}
inline VnTrcShmLine_* ringSlots()
{
    return VnAtomic::loadAcquire(VnTrc_::g_pLines);
}

inline int32_t ringWord(VnTrcShmAdmin_* a)
{
    // [R3] seq_cst: the reader's load after its store of bServerWaiting.
    return std::atomic_ref<int32_t>(a->iRingIndices).load(std::memory_order_seq_cst);
}
inline int writeCounter(int32_t x)
{
    return int(uint32_t(x) >> 16);
}
inline int readCounter(int32_t x)
{
    return int(uint32_t(x) & kCounterMask);
}

// R <= W, fewer than N slots in use and W below the counter limit: a word the protocol
// can produce. Anything else was written by someone else.
inline bool wordSane(int32_t x)
{
    return VnTrcInternal::ringWordSane(x, lineCount());
}

// Free slots that ring word x leaves; none when the word is damaged.
inline int freeIn(int32_t x)
{
    return wordSane(x) ? lineCount() + readCounter(x) - writeCounter(x) - 1 : 0;
}

// The slots announced by waiting writers, bounded to 0..N: below 0 only after the reader
// took back a killed writer's announcement while a stalled one was still out
// (recoverAnnouncedWriters); N or more already leaves no room, and a larger value
// (damage) must not overflow the room test.
inline int announcedSlots(VnTrcShmAdmin_* a)
{
    const int32_t v = std::atomic_ref<int32_t>(a->iWriters).load(std::memory_order_relaxed);
    return std::clamp(int(v), 0, lineCount());
}

// The tests' reservation self-check (see vntrcringtesthooks.cpp): while on, every
// reservation of k slots that replaced ring word `before` is checked.
extern std::atomic<bool> g_checkReservations;
void checkReservation(int32_t before, int k);

} // namespace VnTrcRing
