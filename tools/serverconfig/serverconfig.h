// The trace server's own settings: the ones that make it connect somewhere or start a
// program (forwarding targets, the journal switch, the trace-view window; the table of
// settings marks them with the scope ServerOwn). The shared settings of the trace
// directory may be written by every user of the machine, so a server never takes these
// from there; it reads them from "<last HMI directory>/etc/vntrcsvc.conf", a file that only its
// own user (or root) may write:
//   - the file and its directory belong to the server's user or to root,
//   - neither is writable by group or others,
//   - the file is a plain file with one name, reached without a symlink.
// A file that breaks a rule is not read at all (every setting keeps its default) and
// the reason is given. A missing file or directory means every default.
//
// Format: one "NAME=VALUE" a line; blanks around both are dropped; lines starting with
// "#" or ";" and empty lines are kept as they are when the tool rewrites the file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

namespace VnSvcConfig {

// "<hmiDirectory>/etc/vntrcsvc.conf".
std::string filePath(const std::string& hmiDirectory);

struct Values {
    std::map<std::string, std::string> entries; // NAME -> VALUE, the last of a name wins
    bool found = false; // the file exists and was read
    std::string refused; // why the file was not read; empty when it was (or is missing)

    // The entry's value, or nothing when the file does not set it.
    std::optional<std::string> value(const char* name) const;
};

// Reads the file at path for a server running as serverUid.
Values read(const std::string& path, uid_t serverUid);

// Why the file at path breaks a rule for a server of serverUid; empty when it keeps
// them all or does not exist.
std::string checkFile(const std::string& path, uid_t serverUid);

// Sets name to value in the file at path (created with its directory, mode 0644 and
// 0755, when missing), keeping the other lines. The new text is written beside the
// file and renamed over it. False with error set on failure.
bool write(
    const std::string& path, const std::string& name, const std::string& value, std::string& error);

} // namespace VnSvcConfig
