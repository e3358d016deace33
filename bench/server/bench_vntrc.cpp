// The VnTrc writer of the end-to-end comparison, and the limit program beside it.
//
//   bench_vntrc vntrc THREADS LINES BYTES [prefix]   traced lines (the trace server,
//                                                    started by the first line or
//                                                    before, writes them to the file)
//   bench_vntrc limit THREADS LINES BYTES            snprintf + one shared atomic add +
//                                                    a copy into a process-local ring
#include "bench_lines.h"

#include "area/vntrcstate_p.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcpoint.h"

BENCH_LINES_COUNT_ALLOCATIONS

namespace {

const char* const kNames[28] = {"bench", "?", "?", "?", "?", "?", "?", "?", "?", "?",
                                "?",     "?", "?", "?", "?", "?", "?", "?", "?", "?",
                                "?",     "?", "?", "?", "?", "?", "?", "?"};
VNTRC_DEFINE_MODULE(benchObj, "Bench", kNames, kNames, 0, 0)

constexpr int kLimitSlots = 4096;
alignas(64) std::atomic<unsigned> g_counter{0};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_vntrc vntrc|limit THREADS LINES BYTES [prefix]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int threads = std::atoi(argv[2]);
    const long lines = std::atol(argv[3]);
    const int bytes = std::atoi(argv[4]);
    const std::string text = BenchLines::filler(bytes);
    if (mode == "limit") {
        std::vector<char> ring(size_t(kLimitSlots) * size_t(bytes + 64));
        return BenchLines::runThreads(threads, lines, [&](int, long n) {
            std::vector<char> line(size_t(bytes) + 64);
            for (long i = 0; i < n; ++i) {
                const int length = std::snprintf(line.data(), line.size(), "value %d text %s\n",
                                                 BenchLines::kValue, text.c_str());
                const unsigned slot = g_counter.fetch_add(1, std::memory_order_acq_rel) % kLimitSlots;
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
