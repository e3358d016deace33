// The commands of vntrcctl. Each takes the arguments after its name that are not
// options and returns the exit code; messages go to standard error, results to
// standard output. A command with options declares them (declareX) on its command
// line and reads them from its own option values when it runs.
//
// Threading: called once, from the tool's main thread.
#pragma once

#include "ctlcli.h"

namespace VnTrcCtl {

void declareModules(CLI::App& app);
int cmdModules(const Args& args);
void declareSet(CLI::App& app);
int cmdSet(const Args& args);
int cmdLevel(const Args& args);
int cmdOn(const Args& args);
int cmdOff(const Args& args);
int cmdFilter(const Args& args);

void declareSave(CLI::App& app);
int cmdSave(const Args& args);
void declareLoad(CLI::App& app);
int cmdLoad(const Args& args);
int cmdActivate(const Args& args);
int cmdDeactivate(const Args& args);
void declareBackup(CLI::App& app);
int cmdBackup(const Args& args);
int cmdRestore(const Args& args);

int cmdSettings(const Args& args);
void declareStatus(CLI::App& app);
int cmdStatus(const Args& args);
void declareLog(CLI::App& app);
int cmdLog(const Args& args);

} // namespace VnTrcCtl
