// Shared by the log capture and settings tests: reads the lines of the ring in the
// test process and switches the library's own module (whose bits word is the common
// flags word).
//
// Threading: the ring has one reader; only the test's main thread reads.
#pragma once

#include "area/vntrcatomic_p.h"
#include "area/vntrcprivate_p.h"
#include "frontend/vntrcown_p.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace CaptureTest {

inline VnTrc* own()
{
    return VnTrcInternal::ownModuleObj();
}

// Sets the bits word of module "VNTrc": level field, common flags and bit 24.
inline void setOwnWord(unsigned levelField, unsigned bits)
{
    VnAtomic::store(own()->bits(), (levelField & 7u) << VnTrcCondition::kLevelShift | bits);
}

// Takes every complete line out of the ring, without its final "\n". A lost marker is
// a line of its own.
inline std::vector<std::string> takeLines()
{
    std::vector<std::string> lines;
    std::string current;
    char buffer[300];
    for (int n; (n = VnTrcPrivate::get(own(), buffer)) >= 0;) {
        current.append(buffer, size_t(n));
        for (size_t end; (end = current.find('\n')) != std::string::npos;) {
            lines.push_back(current.substr(0, end));
            current.erase(0, end + 1);
        }
        if (current.rfind(">>>> TRACE DATA LOST HERE <<<<", 0) == 0) {
            lines.push_back(current.substr(0, 30));
            current.erase(0, 30);
        }
    }
    if (!current.empty())
        lines.push_back(current);
    return lines;
}

// The lines of the ring that start with prefix.
inline std::vector<std::string> takeLines(const std::string& prefix)
{
    std::vector<std::string> selected;
    for (const std::string& line : takeLines())
        if (line.rfind(prefix, 0) == 0)
            selected.push_back(line);
    return selected;
}

// Keeps this process from starting a trace server, which would drain the ring the
// test reads: the server is found through PATH. Children inherit the setting.
struct NoTraceServer {
    NoTraceServer() { setenv("PATH", "/nonexistent-vntrc-test-path", 1); }
};

} // namespace CaptureTest
