/*
 * Splits the text of a forwarding target into a kind, a TLS flag and either a socket path or a
 * host and port, without opening or resolving anything. parseSyslogTarget tells the form by its
 * prefix: "unix:" is handled on its own, while the network forms go through a table and share
 * splitHostPort. Each refusal gives the same text listing the accepted forms.
 */
#include "syslogtarget.h"

#include <string_view>
#include <sys/un.h>

namespace VnSvc {

namespace {

const char* const kForms
    = "takes unix:/SOCKET (an absolute path), udp://HOST:PORT, tcp://HOST:PORT, "
      "tls://HOST:PORT, relp://HOST:PORT or relp+tls://HOST:PORT (PORT 1 to 65535)";

// Brackets let a host hold colons: "[::1]:514" gives host "::1" and port "514". Without them the
// last colon divides the text.
bool splitHostPort(std::string_view rest, SyslogTarget& target)
{
    size_t colon;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return false;
        target.host = std::string(rest.substr(1, close - 1));
        colon = close + 1;
    } else {
        colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            return false;
        target.host = std::string(rest.substr(0, colon));
    }
    target.port = std::string(rest.substr(colon + 1));
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range test.
    if (target.host.empty() || target.port.empty() || target.port.size() > 5)
        return false;
    long port = 0;
    for (const char c : target.port) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + (c - '0');
    }
    return port > 0 && port < 65536;
}

} // namespace

bool parseSyslogTarget(const std::string& text, SyslogTarget& target, std::string& error)
{
    const std::string_view t(text);
    target = SyslogTarget();
    if (t.substr(0, 5) == "unix:") {
        target.kind = SyslogTarget::Unix;
        target.path = std::string(t.substr(5));
        // A path as long as sun_path is refused too, which leaves room for the ending null byte.
        if (target.path.empty() || target.path.front() != '/'
            || target.path.size() >= sizeof(sockaddr_un::sun_path)) {
            error = kForms;
            return false;
        }
        return true;
    }
    static const struct {
        std::string_view scheme;
        SyslogTarget::Kind kind;
        bool tls;
    } kSchemes[] = { { "udp://", SyslogTarget::Udp, false }, { "tcp://", SyslogTarget::Tcp, false },
        { "tls://", SyslogTarget::Tcp, true }, { "relp://", SyslogTarget::Relp, false },
        { "relp+tls://", SyslogTarget::Relp, true } };
    for (const auto& s : kSchemes) {
        if (t.substr(0, s.scheme.size()) != s.scheme)
            continue;
        if (!splitHostPort(t.substr(s.scheme.size()), target))
            break;
        target.kind = s.kind;
        target.tls = s.tls;
        return true;
    }
    // splitHostPort may have filled host or port before it failed.
    target = SyslogTarget();
    error = kForms;
    return false;
}

} // namespace VnSvc
