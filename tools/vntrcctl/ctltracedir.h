// The trace directory as the tool finds it before the library attaches: which one it
// is, whether it can be used, and whether anything has traced there yet. Nothing is
// created for a command that only reads.
//
// Threading: the tool's main thread.
#pragma once

#include <QByteArray>

namespace VnTrcCtl {

// How a command uses the shared area.
enum class AreaUse { None, Read, Change };

// The trace directory of this environment (VN_HMI_DIRS's last directory + "/trace", or
// "trace" below the current directory), made absolute. Nothing is created.
QByteArray traceDirectory();
// True when VN_HMI_DIRS names a directory.
bool hmiDirsSet();

// The environment variable that lets a changing command make the trace directory
// together with its missing parents ("1"); without it only the trace directory itself
// is made, inside an HMI directory that exists.
constexpr const char* kCreateDirsVariable = "VNTRC_CREATE_DIRS";

// Gets the trace directory ready for a command: Read needs an existing area and fails
// with "nothing has traced in ... yet" without creating anything; Change creates the
// directory when it is missing (its parents only with VNTRC_CREATE_DIRS=1). A directory that cannot
// be used is named with its cause ("/x/trace: Not a directory"). Returns Success or the exit code
// after reporting; on Success the library attaches.
int prepareTraceDirectory(const char* command, AreaUse use);

} // namespace VnTrcCtl
