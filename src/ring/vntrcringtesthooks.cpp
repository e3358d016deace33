// The ring's geometry and the tests' hooks into it.
#include "area/vntrcareaformat_p.h"
#include "area/vntrcatomic_p.h"
#include "ring/vntrcringword_p.h"

#include "ring/vntrcring_p.h"

#include <atomic>

using namespace VnTrcRing;

std::atomic<bool> VnTrcRing::g_checkReservations { false };

namespace {

std::atomic<long> g_reservationFaults { 0 };

} // namespace

// The tests' check of a reservation of k slots that replaced ring word `before`.
void VnTrcRing::checkReservation(int32_t before, int k)
{
    const int first = writeCounter(before);
    bool fault = first + k - readCounter(before) > lineCount() - 1;
    VnTrcShmLine_* ring = ringSlots();
    for (int j = 0, slot = slotOf(first); j < k; ++j, slot = nextSlot(slot)) {
        if (VnAtomic::loadAcquire(ring[slot].bFilled) == 1)
            fault = true; // an unread piece would be overwritten
    }
    if (fault)
        g_reservationFaults.fetch_add(1, std::memory_order_relaxed);
}

void VnTrcInternal::setRingGeometry(int count)
{
    const int n = std::clamp(count, 1, kMaxLineCount);
    g_geometry.lineCount = n;
    g_geometry.reciprocal = ((uint64_t(1) << 32) + uint64_t(n) - 1) / uint64_t(n);
}

int VnTrcInternal::ringLineCount()
{
    return lineCount();
}

int VnTrcInternal::slotIndex(int c)
{
    return slotOf(c);
}

void VnTrcInternal::setReservationCheck(bool on)
{
    g_reservationFaults.store(0, std::memory_order_relaxed);
    g_checkReservations.store(on, std::memory_order_relaxed);
}

long VnTrcInternal::reservationFaults()
{
    return g_reservationFaults.load(std::memory_order_relaxed);
}
