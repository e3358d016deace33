// Where the trace server may write its trace files. The path comes from a settings
// file in a directory every user of the machine can write, while the server may run
// with more rights than they have (often as root), so it is untrusted:
// - the file lies in the "log" directory of one of the HMI directories or below it,
//   never in the trace directory;
// - every directory from "<HMI directory>/log" down is opened relative to the one
//   before it without following a symlink (O_NOFOLLOW|O_DIRECTORY), so no link planted
//   in the walk leads out of "log"; missing ones are created (mode 0755);
// - the file is created by the server (O_CREAT|O_EXCL), or is an existing plain file
//   with one name, without execute or set-id bits, and none of the library's own files
//   (key-bit-set file and backup, debug text file).
// Who owns the directories and an existing file below "log" does not matter: the server
// is started by whichever process traces first, and the files a server of another user
// left there are the trace files all the same.
//
// Threading: used by the file sink's thread only.
#pragma once

#include <string>
#include <sys/types.h>

namespace VnSvc {

// An opened directory that holds the trace files, and the file's name in it.
struct TraceFileLocation {
    int dirFd = -1;
    std::string directory; // the directory as reported
    std::string name; // file name without directory
};

// Resolves path (relative paths against the current directory), creates missing
// directories below "<HMI directory>/log", and opens the directory. On refusal returns
// false and says why in error.
bool openTraceDirectory(const std::string& path, TraceFileLocation& location, std::string& error);

// Opens name in the directory for appending: creates it (mode 0644) when it does not
// exist, otherwise accepts only a file the rules above allow. -1 and error on refusal.
int openTraceFile(const TraceFileLocation& location, const std::string& name, std::string& error);

// Whether the open file fd is still the file called name in the directory (not removed,
// renamed away or replaced by another file).
bool stillAtPath(const TraceFileLocation& location, const std::string& name, int fd);

} // namespace VnSvc
