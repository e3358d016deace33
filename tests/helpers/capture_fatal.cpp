// Ends itself with a fatal Qt message; the test reads the trace line it left in the
// ring.
#include "frontend/vntrcown_p.h"
#include "vntrc/vntrc.h"

#include <QtGlobal>

#include <sys/resource.h>

int main()
{
    const rlimit noCore = { 0, 0 };
    setrlimit(RLIMIT_CORE, &noCore);
    if (!VnTrcInternal::ownModuleObj())
        return 2;
    qFatal("the end, %s", "100% sure");
    return 1;
}
