/*
 * Keeps the books for the budget: it counts bytes per part and in total and allocates nothing
 * itself. take and force raise a part's counter and then, through added, the total and the peak;
 * give lowers the part and the total. Only a part's own counter decides whether more fits, while
 * total and peak are for reporting. The counters change one after another, so another thread may
 * briefly see them disagree.
 */
#include "memorybudget.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace VnSvc::MemoryBudget {

namespace {

constexpr size_t kDefaultLimit = size_t(256) << 20;
constexpr size_t kParts = size_t(Part::Count);
// Eighths of the budget; they add up to 8.
constexpr size_t kEighths[kParts] = { 3, 1, 1, 1, 2 };
static_assert(kEighths[0] + kEighths[1] + kEighths[2] + kEighths[3] + kEighths[4] == 8);

std::atomic<size_t> g_limit { kDefaultLimit };
std::atomic<size_t> g_used[kParts];
std::atomic<size_t> g_total { 0 };
std::atomic<size_t> g_peak { 0 };

std::atomic<size_t>& usedOf(Part part)
{
    return g_used[size_t(part)];
}

void added(size_t bytes)
{
    const size_t now = g_total.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    size_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once now is stored or another thread has
    // stored a value at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) { }
}

} // namespace

Part partOf(const char* sinkName)
{
    if (std::strcmp(sinkName, "file") == 0)
        return Part::File;
    if (std::strcmp(sinkName, "stdout") == 0)
        return Part::Stdout;
    if (std::strcmp(sinkName, "view") == 0)
        return Part::View;
    return Part::Forward;
}

void setLimit(size_t bytes)
{
    g_limit.store(bytes, std::memory_order_relaxed);
}

size_t limit()
{
    return g_limit.load(std::memory_order_relaxed);
}

size_t share(Part part)
{
    // With the default 256 MiB an eighth is 32 MiB, so File gets 96 MiB and Forward 64 MiB.
    return limit() / 8 * kEighths[size_t(part)];
}

bool take(Part part, size_t bytes)
{
    std::atomic<size_t>& used = usedOf(part);
    const size_t most = share(part);
    size_t now = used.load(std::memory_order_relaxed);
    do {
        // Tested again after each failed exchange, which reloads now; two threads cannot both take
        // the last free bytes.
        if (now + bytes > most)
            return false;
    } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    added(bytes);
    return true;
}

bool room(Part part, size_t bytes)
{
    return usedOf(part).load(std::memory_order_relaxed) + bytes <= share(part);
}

size_t available(Part part)
{
    const size_t now = usedOf(part).load(std::memory_order_relaxed);
    const size_t most = share(part);
    // force can push a part past its share, and the unsigned subtraction would then wrap to a huge
    // value.
    return now < most ? most - now : 0;
}

void force(Part part, size_t bytes)
{
    usedOf(part).fetch_add(bytes, std::memory_order_relaxed);
    added(bytes);
}

void give(Part part, size_t bytes)
{
    std::atomic<size_t>& used = usedOf(part);
    size_t now = used.load(std::memory_order_relaxed);
    // Never below zero, whatever a caller gives back.
    while (
        !used.compare_exchange_weak(now, now - std::min(now, bytes), std::memory_order_relaxed)) { }
    // now still holds the count before the subtraction: with 100 bytes counted and 150 given back,
    // the total falls by 100 too.
    const size_t given = std::min(now, bytes);
    size_t total = g_total.load(std::memory_order_relaxed);
    while (!g_total.compare_exchange_weak(
        total, total - std::min(total, given), std::memory_order_relaxed)) { }
}

size_t used()
{
    return g_total.load(std::memory_order_relaxed);
}

size_t peak()
{
    return g_peak.load(std::memory_order_relaxed);
}

} // namespace VnSvc::MemoryBudget
