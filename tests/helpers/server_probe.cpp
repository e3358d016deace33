// Test helper: reads and changes the shared words of the trace server world it runs
// in. Commands run in order:
//   flags                  prints "svc=0x.. common=0x.. server=0x.. pid=N held=0|1
//                          filesize=KIB files=N slots=N"
//   set-common HEX         clear-common HEX     set-server HEX
//   set-files N            set-filesize KIB
//   wait-clear HEX MS      waits until the common bits HEX are clear (exit 1 on time-out)
//   set-svc HEX            sets bits of the service-client block's server flags
//   clear-svc HEX          clears them
//   hold MS                keeps the process (and its share of the service link) for MS
//   release-client         sets the client-waiting byte (when attached), calls
//                          releaseClient, prints "waiting=N" (or "no-area")
#include "area/vntrcatomic_p.h"
#include "area/vntrcprivate_p.h"
#include "area/vntrcstate_p.h"
#include "serverlink/vntrcservicelink_p.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

unsigned hex(const char* text)
{
    return unsigned(std::strtoul(text, nullptr, 16));
}
bool attached()
{
    return reinterpret_cast<uintptr_t>(VnTrc_::g_pTrace) > 1;
}

} // namespace

int main(int argc, char** argv)
{
    VnTrc* trc = VnTrc::vnTrcObj()();
    for (int i = 1; i < argc; ++i) {
        const std::string cmd = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : "0";
        if (cmd == "flags") {
            std::printf("svc=0x%x common=0x%x server=0x%x pid=%d held=%d filesize=%u files=%u "
                        "slots=%d\n",
                VnTrcInternal::serviceFlags(),
                // Without an area the handle is the failed one: no member call.
                attached() ? VnAtomic::load(trc->commonBits()) : 0u,
                attached() ? VnAtomic::load(trc->serverBits()) : 0u, VnTrcInternal::serverLockPid(),
                VnTrcInternal::serverLockHeld() ? 1 : 0, VnTrc::fileSize(), VnTrc::numTraceFiles(),
                attached() ? VnTrc_::g_pTrace->iLineCount : 0);
        } else if (cmd == "set-common") {
            VnAtomic::orBits(trc->commonBits(), hex(arg));
            ++i;
        } else if (cmd == "clear-common") {
            VnAtomic::andBits(trc->commonBits(), ~hex(arg));
            ++i;
        } else if (cmd == "set-server") {
            VnAtomic::orBits(trc->serverBits(), hex(arg));
            ++i;
        } else if (cmd == "set-files") {
            VnTrc::setNumTraceFiles(unsigned(std::atoi(arg)));
            ++i;
        } else if (cmd == "set-filesize") {
            VnTrc::setFileSize(unsigned(std::atoi(arg)));
            ++i;
        } else if (cmd == "wait-clear") {
            const unsigned bits = hex(arg);
            const int ms = i + 2 < argc ? std::atoi(argv[i + 2]) : 5000;
            i += 2;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (VnAtomic::load(trc->commonBits()) & bits) {
                if (std::chrono::steady_clock::now() > until)
                    return 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (cmd == "set-svc") {
            VnTrcInternal::changeServiceFlags(hex(arg), 0);
            ++i;
        } else if (cmd == "clear-svc") {
            VnTrcInternal::changeServiceFlags(0, hex(arg));
            ++i;
        } else if (cmd == "hold") {
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg)));
            ++i;
        } else if (cmd == "release-client") {
            if (!attached()) {
                VnTrcPrivate::releaseClient();
                std::printf("no-area\n");
            } else {
                VnAtomic::store(VnTrc_::g_pTrace->bClientWaiting, uint8_t(1));
                VnTrcPrivate::releaseClient();
                std::printf("waiting=%d\n", int(VnAtomic::load(VnTrc_::g_pTrace->bClientWaiting)));
            }
        } else {
            std::fprintf(stderr, "server_probe: unknown command %s\n", cmd.c_str());
            return 2;
        }
    }
    std::fflush(stdout);
    return 0;
}
