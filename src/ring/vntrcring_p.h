// The ring's entry points that the formatter and the trace server use beside VnTrc's own.
#pragma once

#include "vntrc/vntrc_export.h"

namespace VnTrcInternal {

// A hint for the line formatter: fetches the ring slot that the next line will most
// likely occupy into the cache for writing, while the line is still being formatted.
void prefetchNextSlot();

// The reader's batched take: delivers up to maxPieces pieces and markers in ring order
// (the lost marker before the piece it stands for, the incomplete marker where unfilled
// slots were skipped, as `get` does one at a time), and consumes all the slots it read
// with one atomic addition. The text passed to deliver is valid during the call only
// and not terminated. Returns the number delivered; 0 when there was nothing to take.
// The one reader thread only.
using PieceFunction = void (*)(void* context, const char* text, int length);
VNTRC_EXPORT int readPieces(int maxPieces, PieceFunction deliver, void* context);

// The reader takes back ring room announced by writers that died while waiting.
VNTRC_EXPORT void recoverAnnouncedWriters();

} // namespace VnTrcInternal
