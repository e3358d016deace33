// Capture of foreign logging: the log trap, Qt's message handler and the TAO level rule.
// Private to the library, its tools and its tests; not part of the API.
#pragma once

#include "vntrc/vntrc_export.h"

namespace VnTrcInternal {

// Creates the log trap; the first thing the library does while it loads.
VNTRC_EXPORT void createLogTrap();

// TAO level rule.
VNTRC_EXPORT void applyTaoLevel();
// Installs the Qt message handler that captures Qt messages into the trace.
VNTRC_EXPORT void installQtMessageHandler();

} // namespace VnTrcInternal
