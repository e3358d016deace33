// How application code traces: one module accessor, then statements that test their
// condition in a few instructions and format only when it holds.
//
//   vntrcexample [--switch-on]
//
// A new module starts with every bit off. With --switch-on the program switches its
// module's bits on for its own run (normally a key bit set or the control tool does
// that), switches the file sink on when no sink is on, and writes three lines into the
// trace; the trace server (started by the first line) writes them to the trace file,
// where `vntrcctl log` reads them. Statements whose condition fails cost a few
// instructions and write nothing.
#include "vntrc/vntrcconfig.h"
#include "vntrc/vntrcpoint.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char* const kBitNames[VnTrcCondition::kBitCount]
    = { "startup", "input", "output", "timing", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
const char* const kBitDescriptions[VnTrcCondition::kBitCount]
    = { "start-up and shut-down", "values read", "values written", "durations", "", "", "", "", "",
          "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "" };

} // namespace

// The module's accessor: registers "Example" at its first use.
VNTRC_DEFINE_MODULE(exampleObj, "Example", kBitNames, kBitDescriptions, 0, 0)

static int readSensor()
{
    return 42;
}

// The common flags (module "VNTrc") choose where lines go; with none of the sinks on
// they are discarded.
static void switchFileSinkOnIfNoSink()
{
    unsigned& common = VnTrc::vnTrcObj()()->commonBits();
    const unsigned sinks = VnTrcFlag::SinkFile | VnTrcFlag::SinkTraceView | VnTrcFlag::SinkIde
        | VnTrcFlag::SinkStdout;
    if (!(common & sinks)) {
        __atomic_fetch_or(&common, VnTrcFlag::SinkFile, __ATOMIC_SEQ_CST);
        printf("switched the file sink on (vntrcctl set VNTrc file on)\n");
    }
    if (common & VnTrcFlag::TracingOff)
        printf("tracing is switched off: nothing is traced until 'vntrcctl on'\n");
}

// Waits (at most 5 s) until the server has written text to the default trace file, so
// that the next step of the README finds the lines.
static bool waitForTraceFile(const char* text)
{
    const std::string path = VnTrcConfig::defaultTraceFilePath().toLocal8Bit().toStdString();
    for (int i = 0; i < 100; ++i) {
        if (FILE* f = fopen(path.c_str(), "rb")) {
            std::string content;
            char buffer[4096];
            for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
                content.append(buffer, n);
            fclose(f);
            if (content.find(text) != std::string::npos) {
                printf("the lines are in %s: read them with 'vntrcctl log'\n", path.c_str());
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    printf("the lines are not in %s yet (another trace file configured, or no trace server: "
           "see 'vntrcctl status')\n",
        path.c_str());
    return false;
}

int main(int argc, char** argv)
{
    if (argc > 1 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
        printf("usage: vntrcexample [--switch-on]\n"
               "Writes a few trace statements of module \"Example\"; with --switch-on its\n"
               "bits are switched on for the run (and the file sink when no sink is on), so\n"
               "that three lines reach the trace file.\n");
        return 0;
    }
    const bool switchOn = argc > 1 && !strcmp(argv[1], "--switch-on");
    VnTrc* trc = exampleObj();
    if (!trc) {
        fprintf(stderr, "vntrcexample: no trace area, nothing traced\n");
        return 1;
    }
    unsigned& bits = trc->bits();
    const unsigned before = bits;
    if (switchOn) {
        bits = 0x0000000Fu; // bits 0..3, level field 0: statements of level 1 only
        switchFileSinkOnIfNoSink();
    }

    VNTRC(exampleObj, 1, 0x1, "value %d text %s", readSensor(), "hello"); // bit 0
    VNTRC_ANY(exampleObj, 1, 0x6, "any of bits 1 and 2 (%s)", "input/output"); // bit 1 or 2
    VNTRC_D(exampleObj, 1, 0x8, "with the D mark: %.3f ms", 1.25); // bit 3, D mark
    VNTRC(exampleObj, 2, 0x1, "not traced: level 2 is above the module's level");
    VNTRC(exampleObj, 1, 0x10, "not traced: bit 4 is off");

    if (switchOn) {
        bits = before;
        waitForTraceFile("value 42 text hello");
    }
    printf("done\n");
    return 0;
}
