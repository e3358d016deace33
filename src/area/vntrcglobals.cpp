// The library's process-wide state.
#include "area/vntrcobjects_p.h"
#include "area/vntrcstate_p.h"

// Constant-initialised state, in place before any load-time constructor runs; a null g_pTrace
// means no area is attached.
VnTrcShmAdmin_* VnTrc_::g_pTrace = nullptr;
VnTrcShmLine_* VnTrc_::g_pLines = nullptr;
VnTrcStaticObjects_* VnTrc_::g_pObjects = nullptr;
unsigned VnTrc_::g_uNull = 0;
// Points at a zero word instead of null, so commonFlags can dereference it before an attach.
unsigned* VnTrc_::g_puTrcFlags = &VnTrc_::g_uNull;
unsigned VnTrc_::g_uPid = 0;
int VnTrc_::g_iInitCounter = 0;
char VnTrc_::g_pcTimeBuffer[30] = {};
VnTrcTracePointEnv_ VnTrc_::g_tracePointEnv[4] = {};
unsigned VnTrc_::g_uTaoLastFlags = 0;
bool VnTrc_::g_bIsServer = false;
bool VnTrc_::g_bUnsuccessfullWait = false;
VnTrcSvcClientData_* VnTrc_::g_pSvcClientData = nullptr;

unsigned& VnTrcInternal::nullWord()
{
    // Clears anything written through an earlier returned reference.
    VnAtomic::store(VnTrc_::g_uNull, 0u);
    return VnTrc_::g_uNull;
}
