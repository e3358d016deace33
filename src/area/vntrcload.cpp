// What happens when the library is loaded and unloaded, in this order: the log trap
// is created, which registers the library's own module (and thereby attaches the
// shared area), then the service link to the trace server is set up. All dynamic
// initialisation with an order that matters lives in this one translation unit, so
// the order is the order of the lines below.
#include "area/vntrcarea_p.h"
#include "capture/vntrccapture_p.h"
#include "serverlink/vntrcservicelink_p.h"

namespace {

struct LibraryLoad {
    LibraryLoad()
    {
        VnTrcInternal::createLogTrap();
        VnTrcInternal::setupServiceLink();
    }
    ~LibraryLoad() { VnTrcInternal::teardownServiceLink(); }
};

LibraryLoad g_libraryLoad;

} // namespace
