// The version record of the library: an eight-line text beginning with "@(#)".
#pragma once

#include "vntrc/vntrcstd.h"

#include "vntrc/vntrc_export.h"

extern "C" VNTRC_EXPORT const char* vnVerGetVersion();
