// Placeholder of the line ring and the statement formatter until they land.
#include "vntrc_p.h"

void VnTrc::flushShm() {}
void VnTrc::trace(const char*, ...) {}
