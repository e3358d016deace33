// The front end's append step (VnTrc::append, VnTrc::_append): the debugger copy, the
// store through the ring, the hook that runs after a stored line (the TAO level rule)
// and the look for a trace server. The ring itself only stores pieces.
//
// Order: the ring's room test comes first. Looking for a server comes after the store,
// so that it never delays a line the ring can take, and it never waits: a start
// returns as soon as the server process exists (the service link learns how the start
// went from later statements).
#include "frontend/vntrcappend_p.h"

#include "area/vntrcareaformat_p.h"
#include "area/vntrcprivate_p.h"
#include "area/vntrcstate_p.h"
#include "frontend/vntrcown_p.h"
#include "platform/vnplatform_p.h"
#include "ring/vntrcring_p.h"
#include "serverlink/vntrcservicelink_p.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// While 1, the next stored line starts the trace server. Process-wide; races only
// cost one more start attempt.
unsigned char g_startPending = 1;

std::atomic<VnTrcInternal::StoredLineHook> g_storedLineHook { nullptr };

// A zero-terminated copy of the line for the debugger, its final byte replaced by
// "\r\n". Lines from the formatter fit the stack buffer; longer ones are rare.
void debuggerCopy(const char* line, int length)
{
    if (!line || length < 1)
        return;
    char local[VnTrcInternal::kLineMax + 3];
    char* copy
        = length + 2 <= int(sizeof local) ? local : static_cast<char*>(malloc(size_t(length) + 2));
    if (!copy)
        return;
    std::memcpy(copy, line, size_t(length - 1));
    copy[length - 1] = '\r';
    copy[length] = '\n';
    copy[length + 1] = 0;
    VnPlatform::debuggerOutput(copy);
    if (copy != local)
        free(copy);
}

// The ring's question to a writer that waited 4 s for room: start a server when none is
// present (without waiting for it) and say whether one is present or on its way.
bool startReaderForWaitingWriter()
{
    VnTrcPrivate::startTraceServer();
    return VnTrcInternal::isServerStartedOrRunning();
}

// After the store: the server is started at the first line of the process, after it
// was told to end, and when it died (its lock is free) or never came. The service link
// paces the costly part: it tests the server lock at most every 250 ms and retries a
// failed start at most every 250 ms; in between this is one clock read and one atomic
// load.
void lookForServer()
{
    if ((VnTrcInternal::commonFlags() & VnTrcFlag::ServerTerminate)
        && !VnTrcInternal::isServerStartedOrRunning())
        VnAtomic::store(g_startPending, 1);
    if (VnAtomic::load(g_startPending)) {
        VnTrcPrivate::startTraceServer();
        VnAtomic::store(g_startPending, 0);
        return;
    }
    if (!VnTrcInternal::isServerStartedOrRunning())
        VnTrcPrivate::startTraceServer();
}

void afterStore(bool stored)
{
    if (stored) {
        if (VnTrcInternal::StoredLineHook hook = g_storedLineHook.load(std::memory_order_acquire))
            hook();
    }
    lookForServer();
}

} // namespace

void VnTrcInternal::setStoredLineHook(StoredLineHook hook)
{
    g_storedLineHook.store(hook, std::memory_order_release);
}

bool VnTrc::append(char* line, int length)
{
    if (!VnTrcInternal::validObject(this))
        return false;
    if (VnTrcInternal::commonFlags() & VnTrcFlag::SinkIde)
        debuggerCopy(line, length);
    if (!line || length < 1 || length > VnTrcInternal::kLineMax || !VnTrcInternal::attached())
        return false;
    VnTrcInternal::ensureOwnModule();
    const bool stored = VnTrcInternal::ringStoreLine(line, length, &startReaderForWaitingWriter);
    afterStore(stored);
    return stored;
}

bool VnTrc::_append(const char* piece, int length)
{
    if (!VnTrcInternal::attached() || !piece || length < 1 || length > VnTrcInternal::kPieceMax)
        return false;
    VnTrcInternal::ensureOwnModule();
    const bool stored = VnTrcInternal::ringStorePiece(piece, length, &startReaderForWaitingWriter);
    // _append may run without an object: then no TAO rule, as before.
    if (reinterpret_cast<uintptr_t>(this) != 0)
        afterStore(stored);
    else
        lookForServer();
    return stored;
}
