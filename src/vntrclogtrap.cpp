// Placeholder of the log capture until it lands.
#include "vntrc_p.h"

void VnTrcInternal::applyTaoLevel() {}
void VnTrcInternal::installQtMessageHandler() {}
