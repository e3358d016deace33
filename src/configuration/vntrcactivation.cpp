// Switching tracing as a whole: activating a key bit set, switching every module off,
// and the central "tracing off" bit. Every single-bit change is an atomic OR or AND
// on the shared word, so bits that other processes or the trace server change at the
// same moment stay as they are; whole words change in one relaxed store.
#include "area/vntrcstate_p.h"
#include "configuration/vntrcswitch_p.h"
#include "frontend/vntrcown_p.h"
#include "serverlink/vntrcservicelink_p.h"

#include <QString>

using namespace VnTrcInternal;

SwitchOffResult VnTrcInternal::switchAllModulesOff()
{
    SwitchOffResult result;
    unsigned* puCommon = nullptr;
    char* pcName = VnTrc::getFirstModule(&puCommon);
    if (pcName == nullptr || *pcName == '\0' || puCommon == nullptr)
        return result;
    result.tableEmpty = false;

    // Only "tracing off" is on while the module words change.
    VnAtomic::store(*puCommon, 1u);
    unsigned* puBits = nullptr;
    for (pcName = VnTrc::getNextModule(pcName, &puBits); *pcName != '\0';
         pcName = VnTrc::getNextModule(pcName, &puBits)) {
        if (VnAtomic::load(*puBits) != 0)
            result.anyOtherOn = true;
        VnAtomic::store(*puBits, 0u);
    }
    VnAtomic::store(*puCommon, 0u);
    return result;
}

// Loads the default key bit set when asked, makes sure the trace server runs, opens
// the file data sink and switches tracing on. Any thread.
void VnTrc::activateKeyBitSet(bool readFile)
{
    if (readFile && readTraceConfigFromFile(QString()) == 0)
        return;

    startTraceServer();

    // Wait until no other thread or process holds the service link: take its lock and
    // give it back at once (nothing to give back when this thread already holds it
    // further up, or when locking failed).
    if (serviceLinkExists())
        unlockServiceLink(lockServiceLink());

    ownModuleObj();
    VnAtomic::orBits(commonFlagsWord(), VnTrcFlag::SinkFile);
    ownModuleObj();
    VnAtomic::andBits(commonFlagsWord(), ~VnTrcFlag::TracingOff);
}

// Switches every module off and tells the trace server to end; the common flags word
// ends as exactly "trace server terminate". Does nothing while the table is empty.
// Any thread.
void VnTrc::deactivateKeyBitSet()
{
    if (switchAllModulesOff().tableEmpty)
        return;
    ownModuleObj();
    VnAtomic::orBits(commonFlagsWord(), VnTrcFlag::ServerTerminate);
    // Written back whether or not a word changed, so the file shows the end state.
    flushShm();
}

// Clears (on) or sets (off) the central "tracing off" bit; nothing when the library's
// own module cannot be registered. Any thread.
void VnTrc::tracingOnOff(bool on)
{
    if (!validObject(ownModuleObj()))
        return;
    ownModuleObj();
    if (on)
        VnAtomic::andBits(commonFlagsWord(), ~VnTrcFlag::TracingOff);
    else
        VnAtomic::orBits(commonFlagsWord(), VnTrcFlag::TracingOff);
}
