// Where the trace server may write its trace files. The path comes from a settings
// file in a directory every user of the machine can write, while the server may run
// with more rights than they have, so it is untrusted: the file must lie inside an HMI
// directory, in the directory of the default trace file, or in a directory the running
// user owns (not for root, who owns the system's directories); it is opened without
// following a symlink and must be a plain file with one name.
//
// Threading: used by the file sink's thread only.
#pragma once

#include <string>

namespace VnSvc {

// An opened directory that holds the trace files, and the file's name in it.
struct TraceFileLocation {
    int dirFd = -1;
    std::string directory; // canonical path of the directory
    std::string name;      // file name without directory
};

// Resolves path (relative paths against the current directory), creates missing
// directories below an allowed one, and opens the directory. On refusal returns false
// and says why in error.
bool openTraceDirectory(const std::string& path, TraceFileLocation& location, std::string& error);

// Opens name in the directory for appending (creating it, mode 0666) without following
// a symlink; refuses anything but a plain file with one link. -1 and error on failure.
int openTraceFile(const TraceFileLocation& location, const std::string& name, bool truncate,
                  std::string& error);

} // namespace VnSvc
