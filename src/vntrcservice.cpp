// Placeholder of the service link until the trace server start lands: no link, no
// server start.
#include "vntrc_p.h"

void VnTrcInternal::setupServiceLink() {}
void VnTrcInternal::teardownServiceLink() {}
bool VnTrcInternal::isServerStartedOrRunning() { return false; }
void VnTrc::startTraceServer() {}
bool VnTrcInternal::serviceLinkReady() { return false; }
int VnTrcInternal::lockServiceLink() { return 2; }
void VnTrcInternal::unlockServiceLink() {}
