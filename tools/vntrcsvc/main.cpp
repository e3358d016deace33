// vntrcsvc: the trace server. Started by the library as "vntrcsvc -Quiet" when a
// process traces and no server is present; people may run it in the foreground.
#include "journalsink.h"
#include "relpsink.h"
#include "report.h"
#include "tlsstream.h"
#include "traceserver.h"

#include "load/vntrcload_p.h"
#include "serverlink/vntrcservicelink_p.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <sys/resource.h>

namespace {

// Runs before the library's initialisers: the library's load (which attaches to the
// trace area, creating it) waits for main, so that --help and --version touch nothing.
void deferLibraryLoad(int, char**, char**)
{
    VnTrcInternal::deferLoad();
}
__attribute__((section(".preinit_array"), used)) void (*const kDeferLibraryLoad)(
    int, char**, char**)
    = deferLibraryLoad;

const char kUsage[]
    = "Usage: vntrcsvc [-Quiet] [--help] [--version]\n"
      "\n"
      "The trace server: reads the trace lines that the processes of this machine put\n"
      "into the shared trace area and writes them to the data sinks switched on in the\n"
      "common flags of module \"VNTrc\":\n"
      "  bit 18  trace files: VN_TRC_TRACE_FILE, by default\n"
      "          <last HMI directory>/log/vntrc/vntrc.out; at most VN_TRC_FILESIZE KiB\n"
      "          each, VN_TRC_TRACE_NUM_FILES files kept as name, name.1, ...; only\n"
      "          below <HMI directory>/log: a path\n"
      "          refused there makes it write the default file, which says so\n"
      "  bit 19  trace view: the latest lines, then every new one, to the viewers of the\n"
      "          socket .vntrc.view in the trace directory; on a display it starts the\n"
      "          vntrcview beside it, as the display's owner, one at a time\n"
      "  bit 21  this program's standard output\n"
      "  bit 25  empties the trace files, then is cleared\n"
      "  bit 26  makes the server write what is left and end\n"
      "  bit 27  set when a sink fails; clear it to make the server retry\n"
      "Server bit 0x100 makes it read the output settings (vntrccfg/config) again.\n"
      "\n"
      "The server's own settings come only from <last HMI directory>/etc/vntrcsvc.conf\n"
      "(NAME=VALUE lines), read only when nobody but the server's user or root can\n"
      "write it; the same names in the shared settings are ignored:\n"
      "  VN_TRC_TRACE_VIEW_WINDOW   0: never start the window (default 1)\n"
      "  VN_TRC_MEMORY_BUDGET       MiB for all queues and viewers together (default\n"
      "                             256, 16 to 1024); past a queue's share lines are\n"
      "                             dropped and counted\n"
      "Forwarding, whatever the sink bits say (see docs/forwarding.md):\n"
      "  VN_TRC_SYSLOG_TARGET       unix:/dev/log, udp://HOST:PORT, tcp://HOST:PORT,\n"
      "                             tls://HOST:PORT (best effort), relp://HOST:PORT or\n"
      "                             relp+tls://HOST:PORT (acknowledged): every line as an\n"
      "                             RFC 5424 message; empty = off\n"
      "  VN_TRC_SYSLOG_TLS_CA       tls://, relp+tls://: CA of the collector's certificate\n"
      "                             (required); VN_TRC_SYSLOG_TLS_PEER: the name it shows\n"
      "  VN_TRC_JOURNAL             1: every line as an entry of the systemd journal\n"
      "  VN_TRC_FORWARD_QUEUE_SIZE  KiB each forwarding sink holds while its collector is\n"
      "                             away (default 16384); what does not fit is counted\n"
      "\n"
      "The trace area is found through VN_HMI_DIRS (its last directory + /trace).\n"
      "Only one server runs per trace area; a second one ends at once.\n"
      "\n"
      "Signals:\n"
      "  SIGHUP           reopen the trace file (after logrotate has moved it)\n"
      "  SIGTERM, SIGINT  write what the server holds to the sinks, then end\n"
      "  SIGPIPE, SIGXFSZ ignored: a closed standard output or a file size limit fails\n"
      "                   that sink (bit 27) instead of ending the server\n"
      "\n"
      "Options:\n"
      "  -Quiet     report nothing on standard error except errors\n"
      "  --help     show this text\n"
      "  --version  show the version\n";

void onStopSignal(int)
{
    VnSvc::TraceServer::requestStop();
}
void onHangup(int)
{
    VnSvc::TraceServer::requestReopen();
}

// A file size limit inherited from whoever started the server (the first process that
// traced) would cut every trace file short: take the soft limit up to the hard one. A
// hard limit cannot be raised without privileges; the file sink then fails (EFBIG) at it.
void resetFileSizeLimit()
{
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        VnSvc::reportError("cannot lift the inherited file size limit: %s", std::strerror(errno));
}

void installSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = onHangup;
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN); // a closed standard output fails the stdout sink instead
    signal(SIGXFSZ, SIG_IGN); // a file size limit fails the file sink (EFBIG) instead
}

// The reader fills a fresh batch of about 80 KiB every 64 KiB of lines and the sinks
// free them on their threads. With the allocator's default trim threshold every freed
// batch goes back to the kernel, and the next one pays a page fault for every 4 KiB it
// fills: more than the copying itself for long lines. Keep that much freed memory in
// the heap (it stays far below the queues' memory budget).
void keepFreedBatchMemory()
{
    constexpr int kKeptBytes = 16 << 20;
    mallopt(M_TRIM_THRESHOLD, kKeptBytes);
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
            std::printf("\njournal sink: %s\n",
                VnSvc::JournalSink::available() ? "built in" : "not in this build (no libsystemd)");
            std::printf("RELP forwarding (relp://): %s\n",
                VnSvc::RelpSink::available() ? "built in" : "not in this build (no librelp)");
            std::printf("syslog over TLS (tls://, relp+tls://): %s\n",
                VnSvc::TlsStream::available() ? "built in" : "not in this build (no GnuTLS)");
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("vntrcsvc %s\n", VNTRC_PROJECT_VERSION);
            return 0;
        } else {
            std::fprintf(stderr,
                "vntrcsvc: unknown option \"%s\"\nUsage: vntrcsvc [-Quiet] [--help] [--version]\n"
                "(see 'vntrcsvc --help')\n",
                argv[i]);
            return 2;
        }
    }
    VnTrcInternal::completeLoad();
    keepFreedBatchMemory();
    VnSvc::setQuiet(quiet);
    installSignals();
    resetFileSizeLimit();
    VnSvc::TraceServer server;
    const int status = server.run();
    // Every way out clears what was set for this server: bit 0, set by the client that
    // started it, so that the next client starts another one when none reads (a server
    // that reads keeps bit 1). Bit 1 and the server lock go when `server` ends.
    VnTrcInternal::changeServiceFlags(0, VnTrcInternal::kServerStarted);
    return status;
}
