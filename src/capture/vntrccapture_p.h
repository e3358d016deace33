// Capture of foreign logging: the log trap, Qt's message handler and the TAO level rule.
// Private to the library, its tools and its tests; not part of the API.
#pragma once

namespace VnTrcInternal {

// Creates the log trap; the first thing the library does while it loads.
void createLogTrap();

// TAO level rule.
void applyTaoLevel();
// Installs the Qt message handler that captures Qt messages into the trace.
void installQtMessageHandler();

} // namespace VnTrcInternal
