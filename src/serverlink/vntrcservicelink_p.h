// The service link between the clients of one machine and the trace server: the
// service-client block (a named shared-memory segment with the server flags word),
// its lock, and the server lock file through which clients tell a live server from a
// dead one. Private to the library, the trace server and the tests; not part of the
// API.
//
// Threading: every function may be called from any thread.
#pragma once

#include <QString>

#include <string>

namespace VnTrcInternal {

// Server flags bits of the service-client block.
constexpr unsigned kServerStarted = 0x1; // a client started, or is starting, a server
constexpr unsigned kServerRunning = 0x2; // set by the server while it runs
constexpr unsigned kServerPresent = kServerStarted | kServerRunning;

// Results of lockServiceLink.
enum ServiceLinkLock : int { LinkLocked = 0, LinkReentered = 1, LinkLockFailed = 2 };

// Takes the lock of the service-client block. Returns LinkReentered without locking
// when the calling thread is already inside this call further up its own stack (the
// lock led to a trace line in the same thread), LinkLockFailed when locking failed.
// Pair every call with unlockServiceLink(result).
int lockServiceLink();
// Releases what lockServiceLink(result) took: unlocks only after LinkLocked (a failed
// lock holds nothing to release).
void unlockServiceLink(int lockResult);
// True when bit 0 or bit 1 of the server flags is set (one atomic load). When they are
// set, at most every 250 ms per process, also tests the server lock: a server that
// died is replaced before the answer is given.
bool isServerStartedOrRunning();
// True when this process has the service-client block.
bool serviceLinkExists();
// The server flags word by one atomic load, 0 without a link.
unsigned serviceFlags();
// Sets and then clears bits of the server flags under the block's lock. False without
// a link or when the lock failed.
bool changeServiceFlags(unsigned setBits, unsigned clearBits);

// The file a running trace server holds an exclusive lock on (trace directory +
// "/.vntrc.serverLock"); it holds the server's process id as text.
QString serverLockPath();
// The status record the running server keeps in the trace directory (trace directory +
// "/.vntrc.serverStatus"): "key value" lines pid, linesRead, lostMarks, lastDrainMs,
// updatedMs (milliseconds since 1970) and traceFile.
QString serverStatusPath();
// True when some process holds the server lock. The lock is only tested, never taken.
bool serverLockHeld();
// The process id written into the server lock file, 0 when none can be read.
int serverLockPid();

// For a program that waits for a server it started (the control tool): looks at that
// start now, as a later trace statement would, so that lastServerStartFailure() and the
// flags tell how it went. Never waits.
void lookAtServerStart();

// Why this process's last start of the trace server failed, in words ("vntrcsvc not
// found on PATH (...)"); empty when the last start succeeded or none failed.
std::string lastServerStartFailure();
// Why the server program could not be started from this process's PATH ("vntrcsvc not
// found on PATH (...)", "... is not executable"), "" when it is found; program, when
// given, gets its path.
std::string serverProgramProblem(std::string* program = nullptr);

// Creates the service-client block while the library loads; removes this process's
// share of it while the library unloads.
void setupServiceLink();
void teardownServiceLink();

} // namespace VnTrcInternal
