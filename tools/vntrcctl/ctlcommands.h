// The commands of vntrcctl. Each takes the arguments after its name and returns the
// exit code; messages go to standard error, results to standard output.
//
// Threading: called once, from the tool's main thread.
#pragma once

#include "ctlsupport.h"

namespace VnTrcCtl {

int cmdModules(const Args& args);
int cmdSet(const Args& args);
int cmdLevel(const Args& args);
int cmdOn(const Args& args);
int cmdOff(const Args& args);
int cmdFilter(const Args& args);

int cmdSave(const Args& args);
int cmdLoad(const Args& args);
int cmdActivate(const Args& args);
int cmdDeactivate(const Args& args);
int cmdBackup(const Args& args);
int cmdRestore(const Args& args);

int cmdSettings(const Args& args);
int cmdStatus(const Args& args);
int cmdLog(const Args& args);

} // namespace VnTrcCtl
