// One million switched-off statements of one kind, for instruction counts under
// callgrind (bench/run.sh: --toggle-collect=offLoop*). Kinds: vntrc, qt, spdlog, bare.
#include "area/vntrcatomic_p.h"
#include "bench_common.h"

#include <spdlog/spdlog.h>

#include <QLoggingCategory>

#include <cstdio>
#include <cstring>

namespace {

const char* const kNames[VnTrcCondition::kBitCount]
    = { "on", "off", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
VNTRC_DEFINE_MODULE(benchObj, "Bench", kNames, kNames, 0, 0)

Q_LOGGING_CATEGORY(lcBench, "bench")

unsigned g_bareWord = 0;
// Volatile, so the store in the bare loop can't be optimised away and the test keeps a body.
volatile int g_sink = 0;

// noinline keeps the loop a function of its own. Inlined into main, it would no longer match the
// offLoop* pattern and its instructions would not be collected.
__attribute__((noinline)) void offLoopVnTrc(int n)
{
    for (int i = 0; i < n; ++i)
        VNTRC(benchObj, 1, 0x2, "value %d text %s", i, Bench::kText);
}

__attribute__((noinline)) void offLoopQt(int n)
{
    for (int i = 0; i < n; ++i)
        qCDebug(lcBench, "value %d text %s", i, Bench::kText);
}

__attribute__((noinline)) void offLoopSpdlog(int n, spdlog::logger* logger)
{
    for (int i = 0; i < n; ++i)
        logger->debug("value {} text {}", i, Bench::kText);
}

__attribute__((noinline)) void offLoopBare(int n)
{
    for (int i = 0; i < n; ++i) {
        // The word stays 0, so the loop costs only the load, the test and the counting.
        if (std::atomic_ref<unsigned>(g_bareWord).load(std::memory_order_relaxed) & 1u)
            g_sink = i;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* kind = argc > 1 ? argv[1] : "vntrc";
    // Text that is not a number gives 0, and the chosen loop then runs no iteration.
    const int n = argc > 2 ? atoi(argv[2]) : 1000000;
    Bench::dropServerFromPath();
    if (!benchObj()) {
        fprintf(stderr, "vntrc_off: no trace area\n");
        return 1;
    }
    VnAtomic::store(benchObj()->bits(), 0x1u);
    QLoggingCategory::setFilterRules(QStringLiteral("bench.debug=false"));
    auto logger = spdlog::default_logger();
    logger->set_level(spdlog::level::info);
    // One evaluation first, so that the statement's cached info is filled.
    offLoopVnTrc(1);
    // These warm-up calls match the toggle pattern too. A vntrc run with n = 1000000 thus collects
    // 1000001 vntrc statements plus one each of Qt and spdlog, including their first-use work.
    offLoopQt(1);
    offLoopSpdlog(1, logger.get());
    // A kind that matches none of the three names runs the bare loop.
    if (!strcmp(kind, "vntrc"))
        offLoopVnTrc(n);
    else if (!strcmp(kind, "qt"))
        offLoopQt(n);
    else if (!strcmp(kind, "spdlog"))
        offLoopSpdlog(n, logger.get());
    else
        offLoopBare(n);
    printf("%s %d\n", kind, n);
    return 0;
}
