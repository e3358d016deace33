// What happens when the library is loaded and unloaded, in this order: the library's
// own module is registered (which attaches the shared area), the service link to the
// trace server is set up. All dynamic initialisation with an order that matters lives
// in this one translation unit, so the order is the order of the lines below.
#include "vntrc_p.h"

namespace {

struct LibraryLoad {
    LibraryLoad()
    {
        VnTrcInternal::ownModuleObj();
        VnTrcInternal::setupServiceLink();
    }
    ~LibraryLoad() { VnTrcInternal::teardownServiceLink(); }
};

LibraryLoad g_libraryLoad;

} // namespace
