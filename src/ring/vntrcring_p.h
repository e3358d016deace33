// The line ring's face for the rest of the library and for the trace server. Not part of
// the API.
//
// The ring knows nothing of its writers' business (the trace server's start, the
// debugger copy, the TAO level): VnTrc::append, the front end's append step, decides
// those and calls ringStoreLine. Besides the calls below, the ring implements these
// members of VnTrc:
//   waitContinue(t)      polls up to t ms; true when no writer waits on the server and
//                        the waiting writers' announced slots are free.
//   flushShm()           writes the admin block back to the file; never waits.
//   get(buffer)          the reader's take of one piece or marker (at most 253 bytes,
//                        terminated); -1 when there is nothing to take now. Never blocks.
//   waitTrace(t)         the reader sleeps until a writer stores a line or t ms pass.
//   releaseClient()      the reader lets a writer that waits on it continue.
// The protocol, and which writer and reader steps pair up, is in ring/vntrcringword_p.h.
#pragma once

#include "area/vntrcareaformat_p.h"

#include <cstdint>

namespace VnTrcInternal {

// Pieces of the longest line; W never passes kMaxWriteCounter, so that adding the
// longest line keeps the ring word positive. A sane ring stays below 5N + 1 <= 32721.
constexpr int kMaxPieces = (kLineMax + kPieceMax - 1) / kPieceMax;
constexpr int kMaxWriteCounter = 0x7FFF - kMaxPieces;
static_assert(5 * kMaxLineCount + 1 <= kMaxWriteCounter);

// The one test of a ring word (W in the high half, R in the low half) for a ring of
// lineCount slots: R <= W, fewer than lineCount slots in use and W below the counter
// limit, the words the protocol can produce. Anything else was written by someone else:
// the attach wipes an area whose word fails the test, the reader resets the word.
inline bool ringWordSane(int32_t x, int lineCount)
{
    const int w = int(uint32_t(x) >> 16);
    const int r = int(uint32_t(x) & 0xFFFFu);
    return r <= w && w - r < lineCount && w <= kMaxWriteCounter;
}

// Called by the attach, before the area is published: the slot count the ring works
// with for the life of the mapping. The admin block's copy is never read again, so a
// damaged count cannot move an index outside the mapping. Count is clamped to
// 1..kMaxLineCount.
void setRingGeometry(int lineCount);
// The slot count the ring works with (1 before the attach).
int ringLineCount();
// Slot of ring counter c (c mod N) for any 16-bit counter value, without a division.
int slotIndex(int c);

// Slots in use now (W - R, 0..N-1); a ring word no writer could produce counts as a full
// ring (N), so that the reader goes on reading and repairs it. 0 without an area.
int ringUsedSlots();
// The slots that waiting writers announced, bounded to 0..N; 0 without an area.
int ringAnnouncedSlots();

// What a writer asks of its caller once its first wait for room (4 s) ran out: start a
// reader when none is present, and return true when one is present or on its way (the
// writer then waits 5.5 s more) or false (the writer gives up at once). It must not
// wait for the reader.
using ReaderCall = bool (*)();

// Stores a line of 1..10000 bytes in pieces of 253, all in consecutive slots with one
// reservation when the ring can ever offer that many. True when every piece is stored.
// Without waiting while there is room. When the ring is full it waits: up to 11.5 s for
// the client-wait lock (other waiting writers of the machine), then up to 4 s for room,
// then, when callReader returns true, up to 5.5 s more; giving up drops the line and
// marks the loss for the reader. After a give-up, a full ring drops at once until a
// piece is stored again. False without waiting for a longer line, without an area.
bool ringStoreLine(const char* line, int length, ReaderCall callReader);
// The same for one piece of 1..253 bytes.
bool ringStorePiece(const char* piece, int length, ReaderCall callReader);

// The reader's batched take: delivers up to maxPieces pieces and markers in ring order
// (the lost marker before the piece it stands for, the incomplete marker where unfilled
// slots were skipped, as `get` does one at a time), and consumes all the slots it read
// with one atomic addition. The text passed to deliver is valid during the call only
// and not terminated. Returns the number delivered; 0 when there was nothing to take.
// Never blocks. The one reader thread only.
using PieceFunction = void (*)(void* context, const char* text, int length);
int readPieces(int maxPieces, PieceFunction deliver, void* context);

// The reader takes back ring room announced by writers that died while waiting. Never
// waits; call it now and then from the reader's thread.
void recoverAnnouncedWriters();

// True when the head of the ring is the rest of a line whose first pieces an earlier
// reader took (it was killed in the middle of that line). The slot before the head keeps
// its last piece until the reader moves on: writers never reserve it while R stands.
bool ringHeadContinuesLine();

// Self-check for the tests: while on, every reservation verifies that it leaves
// W - R <= N - 1 and that none of the slots it takes still holds an unread piece.
void setReservationCheck(bool on);
// Reservations that failed that check since it was switched on.
long reservationFaults();

} // namespace VnTrcInternal
