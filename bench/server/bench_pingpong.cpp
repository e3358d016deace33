// Round trip of one cache line between two CPUs: two threads pinned to them hand a
// counter back and forth. Prints the mean round trip in nanoseconds.
//
//   bench_pingpong CPU_A CPU_B [ROUNDS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace {

alignas(64) std::atomic<long> g_ball { 0 };

bool pin(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_pingpong CPU_A CPU_B [ROUNDS]\n");
        return 2;
    }
    const int a = std::atoi(argv[1]);
    const int b = std::atoi(argv[2]);
    const long rounds = argc > 3 ? std::atol(argv[3]) : 20000;
    std::thread other([&] {
        if (!pin(b))
            std::exit(1);
        for (long i = 0; i < rounds; ++i) {
            while (g_ball.load(std::memory_order_acquire) != 2 * i + 1) { }
            g_ball.store(2 * i + 2, std::memory_order_release);
        }
    });
    if (!pin(a))
        return 1;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        g_ball.store(2 * i + 1, std::memory_order_release);
        while (g_ball.load(std::memory_order_acquire) != 2 * i + 2) { }
    }
    const auto end = std::chrono::steady_clock::now();
    other.join();
    std::printf(
        "%.0f\n", std::chrono::duration<double, std::nano>(end - start).count() / double(rounds));
    return 0;
}
