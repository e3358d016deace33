// What a forwarding target takes, as a setting gives it: rules "MODULE:LEVELS" separated
// by commas, a line going out when any rule takes it.
//   ""            everything (no selection)
//   "*:1-2"       levels 1 and 2 of every module
//   "Alarms:*"    everything of module "Alarms"
//   "*:1,Alarms"  level 1 of every module and everything of "Alarms" (no ":" = all levels)
// Markers (lost data, drops) always go out; a line without module or level is taken
// only by a rule that takes every module or every level respectively.
//
// Threading: a plain value.
#pragma once

#include <string>
#include <vector>

namespace VnSvc {

class LineSelection {
public:
    // False (and error) when the text is no selection.
    bool parse(const std::string& text, std::string& error);
    bool everything() const { return m_rules.empty(); }
    // level 1..8, 0 when the line shows none; module empty when it shows none.
    bool takes(std::string_view module, int level, bool marker) const;

private:
    struct Rule {
        std::string module; // empty: every module
        unsigned levels = 0x1FE; // bit L for level L
    };
    std::vector<Rule> m_rules;
};

} // namespace VnSvc
