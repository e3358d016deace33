// VnHmiEx: set-up of ACE for a thread. Every initACE is matched by a later finiACE.
#pragma once

#include "vntrc/vntrcstd.h"

#include "vntrc/vntrc_export.h"

class VNTRC_EXPORT VnHmiEx {
public:
    static int initACE();
    static int finiACE();
};
