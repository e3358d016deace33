// The words of the shared trace area the server reads and changes: the common flags
// word and the server bits word. Relaxed atomic accesses, as every process uses them.
//
// Threading: any thread.
#pragma once

#include "area/vntrcatomic_p.h"
#include "area/vntrcstate_p.h"
#include "vntrc/vntrc.h"

namespace VnSvc {

using VnTrcInternal::commonFlagsWord;
inline unsigned& serverBitsWord()
{
    return VnTrc::vnTrcObj()()->serverBits();
}

inline unsigned commonFlags()
{
    return VnAtomic::load(commonFlagsWord());
}
inline void setCommonFlags(unsigned bits)
{
    VnAtomic::orBits(commonFlagsWord(), bits);
}
inline void clearCommonFlags(unsigned bits)
{
    VnAtomic::andBits(commonFlagsWord(), ~bits);
}

} // namespace VnSvc
