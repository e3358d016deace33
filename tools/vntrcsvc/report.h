// Messages of the trace server on standard error. Progress reports are left out in
// quiet mode; errors are always written, and also to the library's debug text file,
// because a server started by the library has no terminal.
//
// Threading: any thread; each message is one write.
#pragma once

namespace VnSvc {

void setQuiet(bool quiet);
bool quiet();
// "vntrcsvc: " + the formatted text + "\n", unless quiet.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, always, and to the debug text file.
void reportError(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace VnSvc
