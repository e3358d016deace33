// The VnTrc writer of the end-to-end comparison, and the limit program beside it.
//
//   bench_vntrc vntrc THREADS LINES BYTES [prefix]   traced lines (the trace server,
//                                                    started by the first line or
//                                                    before, writes them to the file)
//   bench_vntrc limit THREADS LINES BYTES            snprintf + one shared atomic add +
//                                                    a copy into a process-local ring
//   bench_vntrc ringlimit THREADS LINES BYTES        the limit of the ring's format:
//                                                    snprintf, then the ring's protocol
//                                                    without the library (one W|R word with
//                                                    the room test, filled flags) into
//                                                    shared memory that a reader process
//                                                    drains in batches, napping like the
//                                                    trace server
#include "bench_lines.h"

#include "area/vntrcstate_p.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcpoint.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

BENCH_LINES_COUNT_ALLOCATIONS

namespace {

const char* const kNames[VnTrcCondition::kBitCount]
    = { "bench", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
VNTRC_DEFINE_MODULE(benchObj, "Bench", kNames, kNames, 0, 0)

constexpr int kLimitSlots = 4096;
alignas(64) std::atomic<unsigned> g_counter { 0 };

// The same-format limit: the ring's slots and word in shared memory, its writers' compare-
// and-swap with the room test, its filled flags, and a reader process that takes every
// filled slot up to W in one batch with one add, then naps 50 us when the ring was empty.
namespace RingLimit {

constexpr int kSlots = 4000;
constexpr int kPiece = 253;
struct Slot {
    uint8_t filled;
    uint8_t lost;
    uint8_t length;
    char text[kPiece];
};
struct Shared {
    alignas(64) std::atomic<int32_t> word; // W << 16 | R
    alignas(64) std::atomic<int> done; // writers finished
    alignas(64) std::atomic<long> read; // pieces the reader took
    Slot cells[kSlots];
};

int writerOf(int32_t x)
{
    return int(uint32_t(x) >> 16);
}
int readerOf(int32_t x)
{
    return int(uint32_t(x) & 0xFFFF);
}

void store(Shared& ring, const char* text, int length)
{
    const int k = (length + kPiece - 1) / kPiece;
    int32_t x = ring.word.load(std::memory_order_relaxed);
    for (;;) {
        const int free = kSlots + readerOf(x) - writerOf(x) - 1;
        if (free <= k) { // full: wait for the reader, as a writer does
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            x = ring.word.load(std::memory_order_relaxed);
            continue;
        }
        if (ring.word.compare_exchange_weak(
                x, x + (k << 16), std::memory_order_seq_cst, std::memory_order_relaxed))
            break;
    }
    for (int j = 0, c = writerOf(x); j < k; ++j, ++c) {
        Slot& slot = ring.cells[c % kSlots];
        std::atomic_ref<uint8_t>(slot.filled).store(0, std::memory_order_relaxed);
        const int size = std::min(kPiece, length - j * kPiece);
        std::memcpy(slot.text, text + j * kPiece, size_t(size));
        slot.length = uint8_t(size);
        std::atomic_ref<uint8_t>(slot.filled).store(1, std::memory_order_release);
    }
}

void readUntilDone(Shared& ring, long pieces)
{
    std::vector<char> batch(size_t(kSlots) * kPiece);
    long taken = 0;
    while (taken < pieces) {
        const int32_t x = ring.word.load(std::memory_order_acquire);
        int r = readerOf(x);
        const int w = writerOf(x);
        int n = 0;
        size_t used = 0;
        for (; r + n < w; ++n) {
            Slot& slot = ring.cells[(r + n) % kSlots];
            if (std::atomic_ref<uint8_t>(slot.filled).load(std::memory_order_acquire) != 1)
                break;
            std::memcpy(batch.data() + used, slot.text, slot.length);
            used += slot.length;
            std::atomic_ref<uint8_t>(slot.filled).store(0, std::memory_order_relaxed);
        }
        if (n > 0) {
            int32_t after = ring.word.fetch_add(n, std::memory_order_acq_rel) + n;
            if (readerOf(after) > 4 * kSlots) // the ring's normalisation
                ring.word.fetch_sub(kSlots * 0x10001, std::memory_order_acq_rel);
            taken += n;
            if (used == 0)
                break;
            continue;
        }
        const timespec pause { 0, 50000 };
        ::nanosleep(&pause, nullptr);
    }
    ring.read.store(taken);
}

int run(int threads, long lines, const std::string& text)
{
    void* memory = ::mmap(
        nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return 1;
    Shared& ring = *new (memory) Shared {};
    const int length
        = std::snprintf(nullptr, 0, "value %d text %s\n", BenchLines::kValue, text.c_str());
    const long pieces = long(threads) * lines * ((length + kPiece - 1) / kPiece);
    const pid_t reader = ::fork();
    if (reader == 0) {
        readUntilDone(ring, pieces);
        ::_exit(0);
    }
    const int status = BenchLines::runThreads(threads, lines, [&](int, long n) {
        std::vector<char> line(size_t(length) + 64);
        for (long i = 0; i < n; ++i) {
            const int m = std::snprintf(
                line.data(), line.size(), "value %d text %s\n", BenchLines::kValue, text.c_str());
            store(ring, line.data(), m);
        }
    });
    ::waitpid(reader, nullptr, 0);
    return status;
}

} // namespace RingLimit

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(
            stderr, "usage: bench_vntrc vntrc|limit|ringlimit THREADS LINES BYTES [prefix]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int threads = std::atoi(argv[2]);
    const long lines = std::atol(argv[3]);
    const int bytes = std::atoi(argv[4]);
    const std::string text = BenchLines::filler(bytes);
    if (mode == "ringlimit")
        return RingLimit::run(threads, lines, text);
    if (mode == "limit") {
        std::vector<char> ring(size_t(kLimitSlots) * size_t(bytes + 64));
        return BenchLines::runThreads(threads, lines, [&](int, long n) {
            std::vector<char> line(size_t(bytes) + 64);
            for (long i = 0; i < n; ++i) {
                const int length = std::snprintf(line.data(), line.size(), "value %d text %s\n",
                    BenchLines::kValue, text.c_str());
                const unsigned slot
                    = g_counter.fetch_add(1, std::memory_order_acq_rel) % kLimitSlots;
                std::memcpy(&ring[size_t(slot) * size_t(bytes + 64)], line.data(), size_t(length));
                std::atomic_signal_fence(std::memory_order_seq_cst);
            }
        });
    }
    VnTrc* t = benchObj();
    if (!VnTrcInternal::attached() || reinterpret_cast<uintptr_t>(t) <= 1) {
        std::fprintf(stderr, "bench_vntrc: no trace area\n");
        return 1;
    }
    std::atomic_ref<unsigned>(t->bits()).store(0x7FFFFFFFu);
    unsigned flags = VnTrcFlag::SinkFile;
    if (argc > 5 && std::strcmp(argv[5], "prefix") == 0)
        flags |= VnTrcFlag::AddModuleName | VnTrcFlag::AddTimestamp | VnTrcFlag::AddThreadId;
    std::atomic_ref<unsigned>(*VnTrc_::g_puTrcFlags).store(flags);
    return BenchLines::runThreads(threads, lines, [&](int, long n) {
        for (long i = 0; i < n; ++i)
            VNTRC(benchObj, 1, 0x1, "value %d text %s", BenchLines::kValue, text.c_str());
    });
}
