// Stand-ins for the operating-system services the library needs: debugger output,
// debug break, the executable's path, thread ids and machine-wide object names.
// Private to the library, its tools and its tests; not part of the API.
//
// Threading: every function may be called from any thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>

namespace VnPlatform {

// One write of the text to standard error: what an IDE shows of a Linux process.
void debuggerOutput(const char* text);
// True when a real debugger (gdb or lldb) traces this process.
bool debuggerAttached();
// Raises SIGTRAP while a real debugger is attached; otherwise does nothing.
void debugBreak();
// Full path of the running executable ("" when unknown).
QByteArray executablePath();
// Kernel thread id of the calling thread.
unsigned threadId();
// Letters, digits, "_", "-" and "." of text; everything else is dropped.
std::string sanitizeName(const char* text);
// A machine-wide object name: base followed by the sanitised VN_TRC_IPC_NAMESPACE.
std::string ipcName(const char* base);
// $TMPDIR, or "/tmp" when unset or empty.
QString tempDirectory();
// True while some open file description holds a lock on the file (any process, this
// one included); false when it is not locked or cannot be opened. Takes no lock.
bool fileLockedByAnyone(const QString& path);
// Milliseconds of the coarse monotonic clock (for time-outs and intervals).
long monotonicMs();
// Writes all size bytes to fd, going on after short writes and EINTR. False when a
// write fails (errno set) or writes nothing.
bool writeAll(int fd, const void* data, size_t size);
// Reads up to size bytes, going on after short reads and EINTR, until end of file or an
// error. Returns the number of bytes read.
size_t readAll(int fd, void* data, size_t size);
// Sets mode 0777 on a path (the "permissions 0x7777" of the trace directory files).
void setOpenPermissions(const QString& path);

} // namespace VnPlatform
