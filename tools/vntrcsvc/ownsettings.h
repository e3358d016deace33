// The server's own settings (scope ServerOwn of the settings table: forwarding targets,
// the journal switch, the window start) as the server takes them from its own file
// "<last HMI directory>/etc/vntrcsvc.conf" (rules in serverconfig.h). The same names in
// the shared settings are never read.
//
// Threading: the server's reader thread.
#pragma once

#include "serverconfig.h"

#include "frontend/vntrcsettings_p.h"

#include <string>

namespace VnSvc {

class OwnSettings {
public:
    // Reads the file again; reports a refused file once per reason.
    void load();
    // A number within the setting's bounds, or its default.
    VnTrcSettings::Number number(VnTrcSettings::Id id) const;
    // A text cut to the setting's length, or empty.
    std::string text(VnTrcSettings::Id id) const;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    VnSvcConfig::Values m_values;
    std::string m_refusedReported;
};

// "<last HMI directory>/etc/vntrcsvc.conf" of this trace directory.
std::string ownSettingsPath();

} // namespace VnSvc
