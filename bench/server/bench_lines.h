// Shared by the end-to-end writer programs: the line every peer writes, the threads that
// write it, their timing and a count of the heap allocations made while they write.
//
// Every writer prints one line:
// "ns_per_line X cpu_s Y allocs_per_line Z vcsw V ivcsw I lines_cpu_s L"
// (mean writer wall time per line over the threads, the process's CPU time, allocations
// per line, its voluntary and involuntary context switches, and the process's CPU time
// from the start of the writing threads on: Y without the program's start-up, such as
// loading the libraries and attaching the trace area).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace BenchLines {

inline std::atomic<bool> g_counting { false };
inline std::atomic<long> g_allocations { 0 };

// "value 12345 text " + filler + "\n": `bytes` bytes in all (80, 400, 4000).
constexpr int kValue = 12345;
inline std::string filler(int bytes)
{
    std::string text;
    const int n = bytes - 18;
    for (int i = 0; i < n; ++i)
        text += char('a' + i % 26);
    return text;
}

// Runs body(thread, lines) in `threads` threads started together; prints the figures.
inline double cpuSeconds(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <class Body> int runThreads(int threads, long lines, Body body)
{
    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    std::vector<double> ns(size_t(threads), 0.0);
    std::vector<std::thread> pool;
    std::atomic<int> ready { 0 };
    g_allocations = 0;
    g_counting = true;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) { }
            const auto start = std::chrono::steady_clock::now();
            body(t, lines);
            const auto end = std::chrono::steady_clock::now();
            ns[size_t(t)]
                = std::chrono::duration<double, std::nano>(end - start).count() / double(lines);
        });
    }
    for (std::thread& th : pool)
        th.join();
    g_counting = false;
    double mean = 0;
    for (double v : ns)
        mean += v / threads;
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = cpuSeconds(usage);
    // Voluntary switches are waits (for room in a ring, a lock, the disk); involuntary
    // ones are other processes taking the CPU.
    std::printf("ns_per_line %.1f cpu_s %.3f allocs_per_line %.6f vcsw %ld ivcsw %ld "
                "lines_cpu_s %.3f\n",
        mean, cpu, double(g_allocations.load()) / double(lines * threads), usage.ru_nvcsw,
        usage.ru_nivcsw, cpu - cpuSeconds(before));
    return 0;
}

} // namespace BenchLines

// Counts every allocation while the writers run (Qt's and the C++ library's too).
#define BENCH_LINES_COUNT_ALLOCATIONS                                                              \
    extern "C" void* malloc(size_t size)                                                           \
    {                                                                                              \
        if (BenchLines::g_counting.load(std::memory_order_relaxed))                                \
            BenchLines::g_allocations.fetch_add(1, std::memory_order_relaxed);                     \
        return __libc_malloc(size);                                                                \
    }                                                                                              \
    extern "C" void* calloc(size_t n, size_t size)                                                 \
    {                                                                                              \
        if (BenchLines::g_counting.load(std::memory_order_relaxed))                                \
            BenchLines::g_allocations.fetch_add(1, std::memory_order_relaxed);                     \
        return __libc_calloc(n, size);                                                             \
    }                                                                                              \
    extern "C" void* realloc(void* p, size_t size)                                                 \
    {                                                                                              \
        if (BenchLines::g_counting.load(std::memory_order_relaxed))                                \
            BenchLines::g_allocations.fetch_add(1, std::memory_order_relaxed);                     \
        return __libc_realloc(p, size);                                                            \
    }
