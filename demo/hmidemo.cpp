// hmidemo: a small HMI process that registers a trace module and traces a few lines.
// The first traced line starts the trace server on its own.
//
//   hmidemo [--name NAME] [--lines N] [--alarms N] [--enable] [--help]
//
// The process traces under a module of its own: "Alarms" for --name alarms, "Screens"
// for --name screens, "HmiDemo" otherwise. --enable switches the file data sink on
// (common flag bit 18, module "VNTrc") and all bits of that module at every level, the
// way a loaded key bit set would. --alarms N adds N alarm lines under bit 2 ("alarms"),
// some of them warnings and errors, and a message of several lines.
#include "vntrc/vntrc.h"
#include "vntrc/vntrcpoint.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char* const kBitNames[VnTrcCondition::kBitCount]
    = { "startup", "screens", "alarms", "io", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
const char* const kBitDescs[VnTrcCondition::kBitCount]
    = { "start-up and shut-down", "screen changes", "alarm handling", "process i/o", "", "", "", "",
          "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "" };

VNTRC_DEFINE_MODULE(hmiDemoObj, "HmiDemo", kBitNames, kBitDescs, 0, 0)
VNTRC_DEFINE_MODULE(alarmsObj, "Alarms", kBitNames, kBitDescs, 0, 0)
VNTRC_DEFINE_MODULE(screensObj, "Screens", kBitNames, kBitDescs, 0, 0)

template <VnTrc* (*Module)()> void enableTracing()
{
    VnTrc* own = VnTrc::vnTrcObj()();
    VnTrc* demo = Module();
    if (!own || !demo)
        return;
    std::atomic_ref<unsigned>(own->commonBits()).fetch_or(0x40000u); // "! datasink: file"
    std::atomic_ref<unsigned>(demo->bits()).store(0x7FFFFFFFu); // all bits, level 8
}

template <VnTrc* (*Module)()> void traceAlarms(int alarms)
{
    for (int i = 1; i <= alarms; ++i) {
        if (i % 5 == 0)
            VNTRC(Module, 1, 0x4, "ERROR alarm %d: pump %d does not answer", i, i % 3 + 1);
        else if (i % 3 == 0)
            VNTRC(Module, 2, 0x4, "WARNING alarm %d: tank %d above 90 %%", i, i % 4 + 1);
        else
            VNTRC(Module, 3, 0x4, "alarm %d acknowledged by operator", i);
    }
    if (alarms > 0)
        VNTRC(Module, 2, 0x4, "alarm summary:\n  %d alarms\n  %d errors", alarms, alarms / 5);
}

template <VnTrc* (*Module)()> int run(const std::string& name, int lines, int alarms, bool enable)
{
    if (enable)
        enableTracing<Module>();
    Module(); // registers the module even when nothing is traced
    VNTRC(Module, 1, 0x1, "%s (pid %d) starts", name.c_str(), int(getpid()));
    for (int i = 1; i <= lines; ++i)
        VNTRC(Module, 2, 0x2, "%s shows screen %d of %d", name.c_str(), i, lines);
    traceAlarms<Module>(alarms);
    VNTRC(Module, 1, 0x1, "%s ends", name.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string name = "hmidemo";
    int lines = 5;
    int alarms = 0;
    bool enable = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--name") && i + 1 < argc)
            name = argv[++i];
        else if (!std::strcmp(argv[i], "--lines") && i + 1 < argc)
            lines = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--alarms") && i + 1 < argc)
            alarms = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--enable"))
            enable = true;
        else {
            std::printf(
                "Usage: hmidemo [--name NAME] [--lines N] [--alarms N] [--enable]\n"
                "Traces N lines (default 5) under module \"Alarms\", \"Screens\" or \"HmiDemo\"\n"
                "(by NAME). --alarms N adds N alarm lines (bit 2), warnings and errors\n"
                "among them. --enable switches "
                "the file data sink and the module's bits on first.\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    if (name == "alarms")
        return run<alarmsObj>(name, lines, alarms, enable);
    if (name == "screens")
        return run<screensObj>(name, lines, alarms, enable);
    return run<hmiDemoObj>(name, lines, alarms, enable);
}
