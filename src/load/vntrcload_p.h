// The load-time attach of the library, for a program that must decide first whether
// it attaches at all.
// Private to the library, its tools and its tests; not part of the API.
//
// Threading: deferLoad before any thread exists; completeLoad from the main thread.
#pragma once

namespace VnTrcInternal {

// Makes the library's load leave out the attach and the service link. Only has an
// effect when called before the library's initialisers run.
void deferLoad();
// Does what a load without deferLoad does; once per process, later calls do nothing.
void completeLoad();

} // namespace VnTrcInternal
