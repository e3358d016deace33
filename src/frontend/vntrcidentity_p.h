// The process identity shown in the line prefix. Private to the library and its tests;
// not part of the API.
#pragma once

namespace VnTrcInternal {

// The process name shown in the line prefix (null before the attach).
extern char* g_pcProcessName;
// Computes the process name from the executable's path (run by the attach).
void computeProcessName();

} // namespace VnTrcInternal
