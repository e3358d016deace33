// vntrcsvc: the trace server. Started by the library as "vntrcsvc -Quiet" when a
// process traces and no server is present; people may run it in the foreground.
#include "report.h"
#include "traceserver.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "Usage: vntrcsvc [-Quiet] [--help]\n"
    "\n"
    "The trace server: reads the trace lines that the processes of this machine put\n"
    "into the shared trace area and writes them to the data sinks switched on in the\n"
    "common flags of module \"VNTrc\":\n"
    "  bit 18  trace files: VN_TRC_TRACE_FILE (default <last HMI directory>/log/vntrc/\n"
    "          vntrc.out), at most VN_TRC_FILESIZE KiB each, VN_TRC_TRACE_NUM_FILES files\n"
    "          kept as name, name.1, ...\n"
    "  bit 19  trace view: the latest lines, then every new one, to the viewers of the\n"
    "          socket .vntrc.view in the trace directory; on a display it starts vntrcview\n"
    "  bit 21  this program's standard output\n"
    "  bit 25  empties the trace files, then is cleared\n"
    "  bit 26  makes the server write what is left and end\n"
    "  bit 27  set when a sink fails; clear it to make the server retry\n"
    "Server bit 0x100 makes it read the output settings (vntrccfg/config) again.\n"
    "\n"
    "The trace area is found through VN_HMI_DIRS (its last directory + /trace).\n"
    "Only one server runs per trace area; a second one ends at once.\n"
    "SIGTERM or SIGINT make the server write what it holds and end.\n"
    "\n"
    "Options:\n"
    "  -Quiet   report nothing on standard error except errors\n"
    "  --help   show this text\n";

void onStopSignal(int) { VnSvc::TraceServer::requestStop(); }

void installSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN); // a closed standard output fails the stdout sink instead
    signal(SIGXFSZ, SIG_IGN); // a file size limit fails the file sink (EFBIG) instead
}

} // namespace

int main(int argc, char** argv)
{
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-Quiet") == 0 || std::strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "vntrcsvc: unknown option \"%s\"\n\n%s", argv[i], kUsage);
            return 2;
        }
    }
    VnSvc::setQuiet(quiet);
    installSignals();
    VnSvc::TraceServer server;
    return server.run();
}
