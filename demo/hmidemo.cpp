// hmidemo: a small HMI process that registers a trace module and traces a few lines.
// The first traced line starts the trace server on its own.
//
//   hmidemo [--name NAME] [--lines N] [--enable] [--help]
//
// --enable switches the file data sink on (common flag bit 18, module "VNTrc") and all
// bits of module "HmiDemo" at every level, the way a loaded key bit set would.
#include "vntrc/vntrc.h"
#include "vntrc/vntrcpoint.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char* const kBitNames[28] = {
    "startup", "screens", "alarms", "io",  "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
    "?",       "?",       "?",      "?",   "?", "?", "?", "?", "?", "?", "?", "?", "?", "?"};
const char* const kBitDescs[28] = {"start-up and shut-down", "screen changes", "alarm handling",
                                   "process i/o",            "", "", "", "", "", "", "", "", "",
                                   "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""};

VNTRC_DEFINE_MODULE(hmiDemoObj, "HmiDemo", kBitNames, kBitDescs, 0, 0)

void enableTracing()
{
    VnTrc* own = VnTrc::vnTrcObj()();
    VnTrc* demo = hmiDemoObj();
    if (!own || !demo)
        return;
    std::atomic_ref<unsigned>(own->commonBits()).fetch_or(0x40000u); // "! datasink: file"
    std::atomic_ref<unsigned>(demo->bits()).store(0x7FFFFFFFu);       // all bits, level 8
}

} // namespace

int main(int argc, char** argv)
{
    std::string name = "hmidemo";
    int lines = 5;
    bool enable = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--name") && i + 1 < argc)
            name = argv[++i];
        else if (!std::strcmp(argv[i], "--lines") && i + 1 < argc)
            lines = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--enable"))
            enable = true;
        else {
            std::printf("Usage: hmidemo [--name NAME] [--lines N] [--enable]\n"
                        "Traces N lines (default 5) under module \"HmiDemo\". --enable switches\n"
                        "the file data sink and the module's bits on first.\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    if (enable)
        enableTracing();
    VNTRC(hmiDemoObj, 1, 0x1, "%s (pid %d) starts", name.c_str(), int(getpid()));
    for (int i = 1; i <= lines; ++i)
        VNTRC(hmiDemoObj, 2, 0x2, "%s shows screen %d of %d", name.c_str(), i, lines);
    VNTRC(hmiDemoObj, 1, 0x1, "%s ends", name.c_str());
    return 0;
}
