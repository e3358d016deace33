// The byte layout of the shared trace area, asserted at compile time, and its sizing
// rule. docs/shared-area.md describes the format.
#include "area/vntrcareaformat_p.h"
#include "vntrc/vntrc.h"
#include <atomic>

#include <algorithm>
#include <cstddef>
#include <cstdint>

static_assert(sizeof(VnTrcShmAdmin_) == 8192, "admin block is two pages");
static_assert(offsetof(VnTrcShmAdmin_, iRingIndices) == 0x00);
static_assert(offsetof(VnTrcShmAdmin_, iLineCount) == 0x04);
static_assert(offsetof(VnTrcShmAdmin_, uFilterId) == 0x08);
static_assert(offsetof(VnTrcShmAdmin_, iShmSize) == 0x0C);
static_assert(offsetof(VnTrcShmAdmin_, iWriters) == 0x10);
static_assert(offsetof(VnTrcShmAdmin_, uServerBits) == 0x14);
static_assert(offsetof(VnTrcShmAdmin_, iRequiredLineCount) == 0x18);
static_assert(offsetof(VnTrcShmAdmin_, uFileSize) == 0x1C);
static_assert(offsetof(VnTrcShmAdmin_, uMagic) == 0x20);
static_assert(offsetof(VnTrcShmAdmin_, uVersion) == 0x24);
static_assert(offsetof(VnTrcShmAdmin_, uNumTraceFiles) == 0x28);
static_assert(offsetof(VnTrcShmAdmin_, uExtendedBits) == 0x2C);
static_assert(offsetof(VnTrcShmAdmin_, auReserved) == 0x30);
static_assert(offsetof(VnTrcShmAdmin_, bClientWaiting) == 0x48);
static_assert(offsetof(VnTrcShmAdmin_, bServerWaiting) == 0x49);
static_assert(offsetof(VnTrcShmAdmin_, acModules) == 0x4A);
static_assert(VnTrcInternal::kCommonFlagsOffset == offsetof(VnTrcShmAdmin_, acModules) + 6,
    "the flags word follows \"VNTrc\" and its padding");
static_assert(
    int64_t(VnTrcInternal::kMaxLineCount) * VnTrcInternal::kSlotSize + VnTrcInternal::kAdminSize
        <= INT32_MAX,
    "area sizes fit the size field");
static_assert(sizeof(VnTrcShmLine_) == 256, "a line slot is 256 bytes");
static_assert(offsetof(VnTrcShmLine_, acText) == 3);
static_assert(sizeof(VnTrcSvcClientData_) == 12);
static_assert(sizeof(VnTrcCachedInfo_) == 3 * sizeof(void*));
// Exported data: its size is part of the library's ABI (libvntrc.so.2).
static_assert(sizeof(VnTrcTracePointEnv_) == 64 && alignof(VnTrcTracePointEnv_) == 64);
static_assert(std::atomic_ref<int32_t>::is_always_lock_free, "ring word must be lock-free");
static_assert(std::atomic_ref<uint8_t>::is_always_lock_free, "slot flags must be lock-free");

// Every path that sizes an area comes through here: requests outside the slot counts an
// area may have are taken as the nearest bound, so no size overflows and no area gets
// more slots than its 16-bit counters can address.
void VnTrc::shmAdjust(int requested, int& lineCount, int& size)
{
    const int r = std::clamp(requested, VnTrcInternal::kMinLineCount, VnTrcInternal::kMaxLineCount);
    size = (r * VnTrcInternal::kSlotSize + 0x2FFF) & ~0xFFF;
    lineCount = (size - VnTrcInternal::kAdminSize) / VnTrcInternal::kSlotSize;
}
