// The process identity shown in the line prefix. Private to the library and its tests;
// not part of the API.
#pragma once

#include "vntrc/vntrc_export.h"

namespace VnTrcInternal {

// The process name shown in the line prefix (null before the attach).
extern VNTRC_EXPORT char* g_pcProcessName;
// Computes the process name from the executable's path (run by the attach).
VNTRC_EXPORT void computeProcessName();

} // namespace VnTrcInternal
