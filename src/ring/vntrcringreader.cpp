// The ring's reader side, used by the one reader (the trace server): the batched take,
// get, waitTrace, releaseClient and the recovery of dead writers' announcements. The
// protocol is described in vntrcringword_p.h.
#include "area/vntrcareaformat_p.h"
#include "area/vntrcdirectory_p.h"
#include "area/vntrcobjects_p.h"
#include "area/vntrcstate_p.h"
#include "ring/vntrcringword_p.h"

#include "ring/vntrcring_p.h"

#include "platform/vnplatform_p.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <semaphore.h>

using namespace VnTrcRing;

namespace {

constexpr unsigned kStalledWriterMs = 1000;
// Announcements of waiting writers that stand unchanged this long while nobody waits
// belong to dead writers.
constexpr long kStaleAnnouncementMs = 2000;
// A damaged ring word stands this long before the reader resets it.
constexpr long kDamagedWordPatienceMs = 250;
// Slots ahead of the one being read whose cache lines are fetched early.
constexpr int kReadAhead = 8;
// bFilled of a slot that the reader skipped as stalled; like 0, it holds no piece.
constexpr uint8_t kSkipped = 2;

// ---------------------------------------------------------------------------
// Reader-side bounds. The reader trusts no word of the area: what it finds is checked
// against what the protocol can produce and against where it left the ring itself.
// ---------------------------------------------------------------------------

// Only the one reader thread touches this.
struct ReaderState {
    int pendingSlot = -1; // a reserved slot that is not filled yet
    unsigned pendingSince = 0;
    int expectedRead = -1; // R as this reader left it; -1 before its first look
    int lastWrite = 0; // W as this reader saw it last, moved by its normalisation
    long damagedSince = -1; // monotonic ms since the ring word has been damaged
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
    // [R2] release (acq_rel): the copies of the slots come before they are handed back.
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
        if (VnAtomic::loadAcquire(s.bFilled) == 1) // [R1] acquire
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

int VnTrcInternal::ringUsedSlots()
{
    if (!attached())
        return 0;
    const int32_t x = ringWord(admin());
    return wordSane(x) ? writeCounter(x) - readCounter(x) : lineCount();
}

int VnTrcInternal::ringAnnouncedSlots()
{
    return attached() ? announcedSlots(admin()) : 0;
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
        // [R1] acquire: text and length are read only after bFilled was seen 1.
        if ((r != first && r > 4 * n) || VnAtomic::loadAcquire(s.bFilled) != 1)
            break;
        // The slots a few ahead, already reserved, are on their writers' CPUs: ask for
        // them now, so that the next pieces do not each wait for their transfer.
        if (r + kReadAhead < w) {
            const int ahead = slot + kReadAhead < n ? slot + kReadAhead : slot + kReadAhead - n;
            const char* p = reinterpret_cast<const char*>(&ring[ahead]);
            __builtin_prefetch(p, 0, 3);
            __builtin_prefetch(p + 64, 0, 3);
        }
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
    } copy { buffer };
    VnTrcInternal::readPieces(
        1,
        [](void* context, const char* text, int length) {
            Copy* c = static_cast<Copy*>(context);
            std::memcpy(c->buffer, text, size_t(length));
            c->buffer[length] = 0;
            c->length = length;
        },
        &copy);
    return copy.length;
}

void VnTrc::waitTrace(unsigned timeoutMs)
{
    if (!VnTrcInternal::attached())
        return;
    VnTrcShmAdmin_* a = admin();
    VnTrcStaticObjects_* objects = VnAtomic::loadAcquire(VnTrc_::g_pObjects);
    sem_t* wakeup = objects ? objects->pWakeup : nullptr;

    // [R3] seq_cst: before the load of the ring word below; pairs with wakeServer.
    std::atomic_ref<uint8_t>(a->bServerWaiting).store(1, std::memory_order_seq_cst);
    if (wakeup) {
        while (sem_trywait(wakeup) == 0) { }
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
    timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += time_t(timeoutMs / 1000);
    until.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(wakeup, &until) != 0 && errno == EINTR) { }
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
    // [R1] acquire
    if (VnAtomic::loadAcquire(const_cast<uint8_t&>(before.bFilled)) != 0 || length < 1
        || length > kPieceMax)
        return false; // never written, skipped as stalled, or not read yet
    return before.acText[length - 1] != '\n';
}
