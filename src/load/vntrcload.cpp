// What happens when the library is loaded and unloaded, in this order: the log trap
// is created, which registers the library's own module (and thereby attaches the
// shared area), then the service link to the trace server is set up. All dynamic
// initialisation with an order that matters lives in this one translation unit, so
// the order is the order of the lines below.
//
// A program that must look at the trace directory before anything is created there
// (the control tool) calls deferLoad() before the library's initialisers run (from its
// .preinit_array) and completeLoad() when it has decided to attach.
#include "capture/vntrccapture_p.h"
#include "load/vntrcload_p.h"
#include "serverlink/vntrcservicelink_p.h"
#include "vntrc/vntrc.h"

#include <cstdlib>

namespace {

// Constant-initialised: valid before any initialiser of the library has run.
bool g_loadDeferred = false;
bool g_loaded = false;

struct LibraryLoad {
    LibraryLoad()
    {
        if (!g_loadDeferred)
            VnTrcInternal::completeLoad();
    }
    ~LibraryLoad() { VnTrcInternal::teardownServiceLink(); }
};

LibraryLoad g_libraryLoad;

} // namespace

void VnTrcInternal::deferLoad()
{
    g_loadDeferred = true;
}

void VnTrcInternal::completeLoad()
{
    if (g_loaded)
        return;
    g_loaded = true;
    VnTrcInternal::createLogTrap();
    VnTrcInternal::setupServiceLink();
    // Deferred, the load ran after the library's static objects: the teardown must run
    // before the process-wide objects made during the attach (the trace directory's
    // name among them) are destroyed, which an exit handler registered now does. The
    // destructor's call then finds the link gone.
    if (g_loadDeferred)
        std::atexit([] { VnTrcInternal::teardownServiceLink(); });
}
