/*
 * Turns the text of a selection into rules and decides for each outgoing line whether one of them
 * takes it. parse() replaces the rules as a whole, and takes() then goes through them until the
 * first match, so their order does not change the result. Levels are kept as a bit mask in which
 * level L is bit L.
 */
#include "lineselection.h"

#include <string_view>

namespace VnSvc {

namespace {

// Bits 1 to 8; bit 0 stays clear, as there is no level 0.
constexpr unsigned kAllLevels = 0x1FE;
constexpr size_t kMaxRules = 64;
constexpr size_t kModuleMax = 64;

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// "*", "N" or "N-M" with 1 <= N <= M <= 8; 0 when it is none of them.
unsigned levelsOf(std::string_view s)
{
    if (s == "*")
        return kAllLevels;
    const auto digit = [](char c) { return c >= '1' && c <= '8'; };
    if (s.size() == 1 && digit(s[0]))
        return 1u << (s[0] - '0');
    if (s.size() == 3 && digit(s[0]) && s[1] == '-' && digit(s[2]) && s[0] <= s[2]) {
        unsigned bits = 0;
        // "2-4" sets bits 2, 3 and 4, which is 0x1C.
        for (char l = s[0]; l <= s[2]; ++l)
            bits |= 1u << (l - '0');
        return bits;
    }
    return 0;
}

} // namespace

bool LineSelection::parse(const std::string& text, std::string& error)
{
    m_rules.clear();
    const std::string_view all = trimmed(text);
    if (all.empty())
        return true;
    size_t at = 0;
    // With <= a comma at the end leaves one more, empty item, which is refused below.
    while (at <= all.size()) {
        size_t comma = all.find(',', at);
        if (comma == std::string_view::npos)
            comma = all.size();
        const std::string_view item = trimmed(all.substr(at, comma - at));
        at = comma + 1;
        const size_t colon = item.find(':');
        const std::string_view module = trimmed(item.substr(0, colon));
        Rule rule;
        rule.levels = colon == std::string_view::npos ? kAllLevels
                                                      : levelsOf(trimmed(item.substr(colon + 1)));
        if (module.empty() || module.size() > kModuleMax || rule.levels == 0
            || m_rules.size() >= kMaxRules) {
            error = "takes rules MODULE:LEVELS separated by commas (MODULE a name or *, LEVELS *, "
                    "N or N-M "
                    "of 1..8), as in \"*:1-2,Alarms:*\"; not \""
                + std::string(item) + "\"";
            // Drops the rules read so far. takes() then lets everything through, so callers must
            // heed the false.
            m_rules.clear();
            return false;
        }
        if (module != "*")
            rule.module = std::string(module);
        m_rules.push_back(std::move(rule));
    }
    return true;
}

bool LineSelection::takes(std::string_view module, int level, bool marker) const
{
    if (m_rules.empty() || marker)
        return true;
    for (const Rule& r : m_rules) {
        const bool moduleOk = r.module.empty() || r.module == module;
        // "1-8" gives the same mask as "*" and so takes lines without a level too.
        const bool levelOk
            = r.levels == kAllLevels || (level >= 1 && level <= 8 && (r.levels & (1u << level)));
        if (moduleOk && levelOk)
            return true;
    }
    return false;
}

} // namespace VnSvc
