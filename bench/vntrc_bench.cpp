// The trace path side by side with spdlog and Qt's logging categories, on the same
// 80-byte line. Run through bench/run.sh, which gives the program a trace area of its
// own; a reader thread drains the ring as the trace server would.
#include "area/vntrcstate_p.h"
#include "bench_common.h"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <QDir>
#include <QLoggingCategory>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>

// --- heap allocations of the calling thread -------------------------------------------
// malloc, calloc and realloc of the whole process go through these (operator new and
// Qt's containers end in malloc); only threads that switched counting on are counted.
extern "C" void* __libc_malloc(size_t);
// These are glibc's own entry points. The replacements below forward to them, because a call to
// malloc from inside malloc would recurse without end.
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
namespace {
// Both variables are per thread, so the ring's reader thread never adds to a benchmark's count and
// no atomics are needed. They start from constants, so malloc can read them even before main runs.
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
}
extern "C" void* malloc(size_t size)
{
    if (t_counting)
        ++t_allocations;
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size)
{
    if (t_counting)
        ++t_allocations;
    return __libc_calloc(n, size);
}
// A growing buffer counts once per realloc, even when the block stays in place. free needs no
// replacement, since the blocks come from glibc anyway.
extern "C" void* realloc(void* p, size_t size)
{
    if (t_counting)
        ++t_allocations;
    return __libc_realloc(p, size);
}

namespace {

const char* const kNames[VnTrcCondition::kBitCount]
    = { "on", "off", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
VNTRC_DEFINE_MODULE(benchObj, "Bench", kNames, kNames, 0, 0)

Q_LOGGING_CATEGORY(lcBench, "bench")

// Counts the allocations of the benchmark loop, per iteration.
class AllocationCount {
public:
    // Create it after the set-up and just before the loop, because whatever this thread allocates
    // from here on is counted.
    explicit AllocationCount(benchmark::State& state)
        : m_state(state)
    {
        // Reset before switching on, as the previous benchmark on this thread leaves its total
        // behind.
        t_allocations = 0;
        t_counting = true;
    }
    ~AllocationCount()
    {
        // Counting must stop first, because adding an entry to the counters map below allocates as
        // well.
        t_counting = false;
        // 2000 allocations in 1000 iterations give 2. kAvgThreads divides the sum over the threads
        // by their number, so four such threads still show 2 and not 8. The max avoids a division
        // by zero when no iteration ran.
        m_state.counters["allocs/line"] = benchmark::Counter(
            double(t_allocations) / double(std::max<int64_t>(1, int64_t(m_state.iterations()))),
            benchmark::Counter::kAvgThreads);
    }

private:
    benchmark::State& m_state;
};

// Replaces the whole flag word, so flags that are not passed are cleared.
void setCommonFlags(unsigned flags)
{
    VnAtomic::store(*VnTrc_::g_puTrcFlags, flags);
}

// --- switched-off statements ------------------------------------------------------------

void BM_Off_VnTrc(benchmark::State& state)
{
    // Mask 0x2 is bit 1, which main leaves off by storing 0x1, so the statement ends at its test.
    for (auto _ : state)
        VNTRC(benchObj, 1, 0x2, "value %d text %s", Bench::kValue, Bench::kText);
}
BENCHMARK(BM_Off_VnTrc);

void BM_Off_QtCategory(benchmark::State& state)
{
    for (auto _ : state)
        qCDebug(lcBench, "value %d text %s", Bench::kValue, Bench::kText);
}
BENCHMARK(BM_Off_QtCategory);

void BM_Off_Spdlog(benchmark::State& state)
{
    // The lookup takes the registry's lock, so it stays outside the timed loop. main must have
    // registered the name before, or get returns null.
    auto logger = spdlog::get("bench");
    for (auto _ : state)
        logger->debug("value {} text {}", Bench::kValue, Bench::kText);
}
BENCHMARK(BM_Off_Spdlog);

unsigned g_bareWord = 0;
void BM_Off_BareLoadTest(benchmark::State& state)
{
    for (auto _ : state) {
        // The floor for a switched-off statement: one relaxed load and one bit test. The word
        // stays 0, so the branch is not taken.
        if (std::atomic_ref<unsigned>(g_bareWord).load(std::memory_order_relaxed) & 1u)
            benchmark::DoNotOptimize(g_bareWord);
    }
}
BENCHMARK(BM_Off_BareLoadTest);

// --- the line alone, and the line with the ring's one shared add and copy ------------------

void BM_Snprintf(benchmark::State& state)
{
    char line[128];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            snprintf(line, sizeof line, "value %d text %s\n", Bench::kValue, Bench::kText));
        // Makes the compiler assume that memory is read here, so the writes into the line can't be
        // dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Snprintf);

// With 64-byte cache lines, the counter shares no line with the ring, and neighbouring 128-byte
// slots share none either. Threads therefore meet mainly at the counter.
alignas(64) std::atomic<unsigned> g_sharedCounter { 0 };
alignas(64) char g_copyRing[4096][128];

void BM_SnprintfAtomicCopy(benchmark::State& state)
{
    char line[128];
    for (auto _ : state) {
        const int n
            = snprintf(line, sizeof line, "value %d text %s\n", Bench::kValue, Bench::kText);
        // The returned number picks the slot: 4095 is followed by slot 0. As 4096 divides 2^32,
        // the order holds even when the counter overflows.
        const unsigned slot = g_sharedCounter.fetch_add(1, std::memory_order_acq_rel) % 4096;
        memcpy(g_copyRing[slot], line, size_t(n));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the question is how many lines the threads finish together, which CPU
// time would not show.
BENCHMARK(BM_SnprintfAtomicCopy)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// --- traced lines ------------------------------------------------------------------------------

void BM_VnTrc_NoPrefix(benchmark::State& state)
{
    // One thread sets the flags for all. The others can't get ahead, since the library holds the
    // threads at the start of the loop until each has arrived.
    if (state.thread_index() == 0)
        setCommonFlags(0);
    AllocationCount count(state);
    for (auto _ : state)
        VNTRC(benchObj, 1, 0x1, "value %d text %s", Bench::kValue, Bench::kText);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VnTrc_NoPrefix)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_VnTrc_UsualPrefix(benchmark::State& state)
{
    if (state.thread_index() == 0)
        setCommonFlags(VnTrcFlag::AddModuleName | VnTrcFlag::AddTimestamp | VnTrcFlag::AddThreadId);
    AllocationCount count(state);
    for (auto _ : state)
        VNTRC(benchObj, 1, 0x1, "value %d text %s", Bench::kValue, Bench::kText);
    state.SetItemsProcessed(state.iterations());
    // The flag word outlives this function, so the prefix is switched off again for whatever runs
    // next.
    if (state.thread_index() == 0)
        setCommonFlags(0);
}
BENCHMARK(BM_VnTrc_UsualPrefix);

void BM_Spdlog_FileSync(benchmark::State& state)
{
    // This logger keeps spdlog's default level, info, so the line is formatted and handed to the
    // file sink in the calling thread.
    auto logger = spdlog::get("benchfile");
    AllocationCount count(state);
    for (auto _ : state)
        logger->info("value {} text {}", Bench::kValue, Bench::kText);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog_FileSync);

} // namespace

int main(int argc, char** argv)
{
    Bench::dropServerFromPath();
    // Without a trace area the statements would have nothing to write to, so the program stops
    // before any figure is printed.
    if (!VnTrcInternal::attached() || !benchObj()) {
        fprintf(stderr, "vntrc_bench: no trace area\n");
        return 1;
    }
    VnAtomic::store(benchObj()->bits(), 0x1u); // bit 0 on at level 1, bit 1 off
    setCommonFlags(0);
    QLoggingCategory::setFilterRules(QStringLiteral("bench.debug=false"));

    // The names are the keys that the benchmarks pass to spdlog::get. The last argument truncates
    // the file of an earlier run.
    auto off = spdlog::basic_logger_mt(
        "bench", (QDir::tempPath() + "/spdlog-off.txt").toStdString(), true);
    off->set_level(spdlog::level::info);
    spdlog::basic_logger_mt(
        "benchfile", (QDir::tempPath() + "/spdlog-file.txt").toStdString(), true);

    // Lives until main returns, so the ring is drained during the whole run.
    Bench::Reader reader;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
