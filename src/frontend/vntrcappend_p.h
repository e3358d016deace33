// The front end's append step: what happens around the ring's store of a trace line.
// Private to the library and its tests; not part of the API.
#pragma once

namespace VnTrcInternal {

// Runs after every line that reached the ring, in the writer's thread; it must not wait.
// The capture installs the TAO level rule here when the library loads. Null: none.
using StoredLineHook = void (*)();
void setStoredLineHook(StoredLineHook hook);

} // namespace VnTrcInternal
