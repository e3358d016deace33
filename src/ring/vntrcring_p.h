// The ring's entry points that the formatter and the trace server use beside VnTrc's own.
#pragma once

#include "vntrc/vntrc_export.h"

namespace VnTrcInternal {

// A hint for the line formatter: fetches the ring slot that the next line will most
// likely occupy into the cache for writing, while the line is still being formatted.
void prefetchNextSlot();

// The reader takes back ring room announced by writers that died while waiting.
VNTRC_EXPORT void recoverAnnouncedWriters();

} // namespace VnTrcInternal
