// The library's process-wide state as its sources see it: whether an area is attached,
// the common flags word and the test of a trace handle. Private to the library, its
// tools and its tests; not part of the API.
#pragma once

#include <cstdint>

#include "area/vntrcatomic_p.h"
#include "vntrc/vntrc.h"

namespace VnTrcInternal {

// True when a shared area is attached.
inline bool attached()
{
    return reinterpret_cast<uintptr_t>(VnAtomic::loadAcquire(VnTrc_::g_pTrace)) > 1;
}
// The common flags word, 0 without an area.
inline unsigned commonFlags()
{
    return VnAtomic::load(*VnAtomic::loadAcquire(VnTrc_::g_puTrcFlags));
}
inline bool validObject(const VnTrc* p)
{
    return reinterpret_cast<uintptr_t>(p) > 1;
}

// Sets g_uNull to 0 and returns it.
unsigned& nullWord();

// The common flags word of the attached area (the bits word of the first module record,
// "VNTrc"); without an area the null word, which reads 0 and forgets what is written.
// Access it through VnAtomic: every process of the machine changes it.
inline unsigned& commonFlagsWord()
{
    return attached() ? *VnAtomic::loadAcquire(VnTrc_::g_puTrcFlags) : nullWord();
}

} // namespace VnTrcInternal
