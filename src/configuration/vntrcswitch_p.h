// Switching module words as a whole: shared by the key-bit-set reader, the activation
// operations and the key-bit-set writer.
// Private to the library, its tools and its tests; not part of the API.
#pragma once

#include "area/vntrcstate_p.h"
#include "vntrc/vntrc.h"

namespace VnTrcInternal {

// Outcome of the switch-off walk.
struct SwitchOffResult {
    bool tableEmpty = true; // the first record's name is empty (or no area is attached)
    bool anyOtherOn = false; // a module other than "VNTrc" had a non-zero word before
};

// Switches every module off: the common flags word becomes 1 ("tracing off" alone)
// while the walk sets every other module's word to 0, then the common flags word
// becomes 0. Does nothing when the module table is empty. Takes no lock: each word
// changes in one relaxed store, so trace points of every process see either the old
// word or 0.
SwitchOffResult switchAllModulesOff();

} // namespace VnTrcInternal
