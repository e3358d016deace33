// The forwarding target of the syslog sink, as the setting "VN_TRC_SYSLOG_TARGET"
// gives it. The trace server and vntrcctl both read it with parseSyslogTarget, so a
// target the tool accepts is one the server takes.
//
// Threading: pure functions.
#pragma once

#include <string>

namespace VnSvc {

struct SyslogTarget {
    enum Kind { Unix, Udp, Tcp, Relp } kind = Unix;
    bool tls = false; // Tcp ("tls://"), Relp ("relp+tls://")
    std::string path; // Unix
    std::string host; // Udp, Tcp, Relp
    std::string port;
};

// Reads "unix:/path", "udp://host:port", "tcp://host:port", "tls://host:port",
// "relp://host:port" or "relp+tls://host:port"; false when the text is none of them,
// with error saying which forms it takes ("takes unix:/SOCKET, ...").
bool parseSyslogTarget(const std::string& text, SyslogTarget& target, std::string& error);

} // namespace VnSvc
