// A writer of the line ring for the multi-process tests. Commands (one per run):
//   lines ID COUNT [GATE]  waits for the file GATE when given, then appends COUNT tagged
//                          lines of writer ID; prints "done STORED"
//   reserve                reserves one slot the way a writer does and never fills it;
//                          prints "reserved" and waits to be killed
//   fill COUNT             appends COUNT one-slot lines to a ring nobody reads and prints
//                          "LINE RESULT MS" per line, then drains the ring itself and
//                          prints "read TEXT" per piece or marker and "client-waiting B"
//   late-server DIR        fills a ring of 16 slots that nobody reads until a line is
//                          given up, then puts DIR (a trace server's) first on PATH,
//                          offers one more line and prints "late RESULT", then
//                          "server B" once a server holds the server lock (B = 1) or
//                          after 5 s (B = 0)
#include "area/vntrcstate_p.h"
#include "helpers/fault_lines.h"
#include "helpers/ring_common.h"
#include "ring/vntrcring_p.h"
#include "serverlink/vntrcservicelink_p.h"

#include <QFile>

#include <atomic>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

int linesCommand(int id, int count, const char* gate)
{
    if (gate) {
        while (!QFile::exists(QString::fromLocal8Bit(gate)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int stored = 0;
    for (int seq = 0; seq < count; ++seq) {
        std::string line = RingTest::taggedLine(id, seq);
        stored += VnTrcPrivate::append(RingTest::own(), line.data(), int(line.size())) ? 1 : 0;
    }
    printf("done %d\n", stored);
    return 0;
}

int reserveCommand()
{
    VnTrcShmAdmin_* a = VnTrc_::g_pTrace;
    VnAtomic::add(a->iWriters, 1);
    VnAtomic::add(a->iRingIndices, 0x10000);
    printf("reserved\n");
    fflush(stdout);
    for (;;)
        pause();
}

int fillCommand(int count)
{
    for (int i = 1; i <= count; ++i) {
        char text[64];
        const int n = snprintf(text, sizeof text, "fill line %d\n", i);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = VnTrcPrivate::append(RingTest::own(), text, n);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start)
                            .count();
        printf("%d %d %lld\n", i, ok ? 1 : 0, static_cast<long long>(ms));
    }
    for (const std::string& p : RingTest::drainPieces()) {
        std::string shown = p;
        if (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        printf("read %s\n", shown.c_str());
    }
    printf("client-waiting %d\n", int(VnAtomic::load(VnTrc_::g_pTrace->bClientWaiting)));
    return 0;
}

int stressCommand(int threads, int lines)
{
    VnTrcInternal::setReservationCheck(true);
    std::atomic<int> running { threads };
    std::vector<std::thread> writers;
    for (int id = 0; id < threads; ++id) {
        writers.emplace_back([id, lines, &running] {
            for (int seq = 0; seq < lines; ++seq) {
                std::string line = RingTest::taggedLine(id, seq);
                VnTrcPrivate::append(RingTest::own(), line.data(), int(line.size()));
            }
            running.fetch_sub(1);
        });
    }
    std::vector<int> next(size_t(threads), 0), nextPiece(size_t(threads), 0);
    long whole = 0, lost = 0, incomplete = 0, bad = 0;
    std::string p;
    for (;;) {
        if (RingTest::getPiece(&p) < 0) {
            VnTrcPrivate::releaseClient();
            const bool done = running.load() == 0;
            if (RingTest::getPiece(&p) < 0) {
                if (done)
                    break;
                std::this_thread::yield();
                continue;
            }
        }
        VnTrcPrivate::releaseClient();
        if (p == ">>>> TRACE DATA LOST HERE <<<<") {
            ++lost;
        } else if (p == " >>> INCOMPLETE TRACE HERE <<<\n") {
            ++incomplete;
        } else {
            int id, seq, index;
            if (!RingTest::pieceTag(p, &id, &seq, &index) || id < 0 || id >= threads
                || seq != next[size_t(id)] || index != nextPiece[size_t(id)]
                || RingTest::taggedLine(id, seq).compare(
                       size_t(index) * RingTest::kPiece, p.size(), p)
                    != 0) {
                ++bad;
            } else if (p.back() == '\n') {
                ++next[size_t(id)];
                nextPiece[size_t(id)] = 0;
                ++whole;
            } else {
                ++nextPiece[size_t(id)];
            }
        }
    }
    for (std::thread& t : writers)
        t.join();
    printf("faults %ld whole %ld lost %ld incomplete %ld bad %ld\n",
        VnTrcInternal::reservationFaults(), whole, lost, incomplete, bad);
    return 0;
}

int halfreadCommand(long seq)
{
    for (long s : { seq, seq + 1 }) {
        std::string line = FaultLines::line(0, s);
        if (!VnTrcPrivate::append(RingTest::own(), line.data(), int(line.size())))
            return 3;
    }
    std::string piece;
    printf("took %d\n", RingTest::getPiece(&piece));
    return 0;
}

int lateServerCommand(const char* serverDir)
{
    for (int i = 1; i <= 15; ++i) {
        char text[64];
        const int n = snprintf(text, sizeof text, "fill line %d\n", i);
        VnTrcPrivate::append(RingTest::own(), text, n);
    }
    if (!VnAtomic::load(VnTrc_::g_bUnsuccessfullWait)) {
        printf("no give-up\n");
        return 1;
    }
    const char* path = getenv("PATH");
    setenv("PATH", (std::string(serverDir) + ":" + (path ? path : "")).c_str(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past the start back-off
    char late[] = "late line\n";
    printf("late %d\n", VnTrcPrivate::append(RingTest::own(), late, int(sizeof late - 1)) ? 1 : 0);
    bool server = false;
    for (int i = 0; i < 500 && !server; ++i) {
        server = VnTrcInternal::serverLockHeld();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    printf("server %d\n", server ? 1 : 0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!VnTrcInternal::attached()) {
        printf("not attached\n");
        return 2;
    }
    if (argc >= 4 && !strcmp(argv[1], "lines"))
        return linesCommand(atoi(argv[2]), atoi(argv[3]), argc >= 5 ? argv[4] : nullptr);
    if (argc >= 2 && !strcmp(argv[1], "reserve"))
        return reserveCommand();
    if (argc >= 3 && !strcmp(argv[1], "fill"))
        return fillCommand(atoi(argv[2]));
    if (argc >= 4 && !strcmp(argv[1], "stress"))
        return stressCommand(atoi(argv[2]), atoi(argv[3]));
    if (argc >= 3 && !strcmp(argv[1], "halfread"))
        return halfreadCommand(atol(argv[2]));
    if (argc >= 3 && !strcmp(argv[1], "late-server"))
        return lateServerCommand(argv[2]);
    fprintf(stderr,
        "usage: ring_writer lines ID COUNT [GATE] | reserve | fill COUNT | stress THREADS "
        "LINES | halfread SEQ | late-server DIR\n");
    return 1;
}
