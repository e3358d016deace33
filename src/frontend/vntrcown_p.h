// Statements of the library's own module "VNTrc", and the trace-point slots that every
// statement takes. Private to the library and its tests; not part of the API.
#pragma once

#include "area/vntrcatomic_p.h"
#include "vntrc/vntrc.h"

namespace VnTrcInternal {

// The accessor of the library's own module "VNTrc".
VnTrc* ownModuleObj();
// Its handle: null until the first ownModuleObj registered the module (1 when that
// failed). Written by the registration only.
extern VnTrc* g_ownModuleHandle;
// Registers the module at the first call, as ownModuleObj does; later calls are one
// load (every stored line makes one).
inline void ensureOwnModule()
{
    if (VnAtomic::loadAcquire(g_ownModuleHandle) == nullptr)
        ownModuleObj();
}
// The trace point test of the library's own statements (module "VNTrc").
bool isTraceOn(unsigned levelWord, unsigned bits);

// Trace-point slots: taken by setLineFile, released by _trace.
VnTrcTracePointEnv_* takeTracePointSlot();

// Checks the format of the library's own statements at compile time; never called.
[[gnu::format(printf, 1, 2)]] inline void checkFormat(const char*, ...) { }

// One statement of the library's own module "VNTrc" at a source position. The caller
// has passed isTraceOn and evaluated the arguments, so no slot is held while they are
// converted.
template <class... Args>
inline void ownStatement(
    int line, const char* file, unsigned condition, const char* format, Args... args)
{
    if (VnTrc* own = ownModuleObj())
        own->setLineFile(line, file, int(condition), false)(format, args...);
}

} // namespace VnTrcInternal

// A statement of the library's own module: VNTRC_OWN(condition, format, args...).
#define VNTRC_OWN(condition, ...)                                                                  \
    do {                                                                                           \
        if (false)                                                                                 \
            VnTrcInternal::checkFormat(__VA_ARGS__);                                               \
        VnTrcInternal::ownStatement(__LINE__, __FILE__, (condition), __VA_ARGS__);                 \
    } while (0)
