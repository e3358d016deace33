// The trace directory's files and the machine-wide names of the area's objects.
// Private to the library, its tools and its tests; not part of the API.
#pragma once

#include <QString>

#include <string>

class VnTrcLock;

namespace VnTrcInternal {

// Full path of a file in the trace directory.
QString tracePath(const char* name);

// The trace server's view socket ".vntrc.view", which the window connects to.
QString viewSocketPath();

// The init lock ".vntrc.initMtx", waited for at most kInitLockWaitMs: a process that
// holds it for ever (stopped, or hung in a planted file) must not hang every other
// process's load. False, with a line in the debug text file naming who, on time-out.
constexpr unsigned kInitLockWaitMs = 10000;
bool takeInitLock(VnTrcLock& lock, const char* who);

// The wake-up semaphore name ("vntrc_serverShmBlk" + USERNAME + namespace).
std::string wakeupSemaphoreName();

} // namespace VnTrcInternal
