// A writer of the fault tests: appends self-checking lines (fault_lines.h) to the ring
// the way a traced statement ends (append, then the server start test).
//
//   fault_writer ID COUNT [PACE [SLEEP [STOP]]]
//       writes lines 0 .. COUNT-1 of writer ID (COUNT < 0: until killed, or until the
//       file STOP exists), with PACE given sleeping SLEEP ms (1 unless given) after every
//       PACE lines; prints "done STORED" at the end, with STOP "done STORED of ISSUED"
#include "area/vntrcprivate_p.h"
#include "area/vntrcstate_p.h"
#include "helpers/fault_lines.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: fault_writer ID COUNT [PACE]\n");
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!VnTrcInternal::attached()) {
        printf("not attached\n");
        return 2;
    }
    const int id = atoi(argv[1]);
    const long count = atol(argv[2]);
    const long pace = argc >= 4 ? atol(argv[3]) : 0;
    const long sleepMs = argc >= 5 ? atol(argv[4]) : 1;
    const char* stop = argc >= 6 ? argv[5] : nullptr;
    VnTrc* own = VnTrc::vnTrcObj()();
    long stored = 0;
    long seq = 0;
    for (; count < 0 || seq < count; ++seq) {
        if (stop && seq % (pace > 0 ? pace : 64) == 0 && ::access(stop, F_OK) == 0)
            break;
        std::string text = FaultLines::line(id, seq);
        stored += VnTrcPrivate::append(own, text.data(), int(text.size())) ? 1 : 0;
        VnTrcPrivate::startTraceServer();
        if (pace > 0 && seq % pace == pace - 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    }
    if (stop)
        printf("done %ld of %ld\n", stored, seq);
    else
        printf("done %ld\n", stored);
    return 0;
}
