// The byte layout of the shared trace area, asserted at compile time, and its sizing
// rule. docs/shared-area.md describes the format.
#include "area/vntrcarea_p.h"

#include <cstddef>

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
static_assert(sizeof(VnTrcShmLine_) == 256, "a line slot is 256 bytes");
static_assert(offsetof(VnTrcShmLine_, acText) == 3);
static_assert(sizeof(VnTrcSvcClientData_) == 12);
static_assert(sizeof(VnTrcCachedInfo_) == 3 * sizeof(void*));
// Exported data: its size is part of the library's ABI (libvntrc.so.2).
static_assert(sizeof(VnTrcTracePointEnv_) == 64 && alignof(VnTrcTracePointEnv_) == 64);
static_assert(std::atomic_ref<int32_t>::is_always_lock_free, "ring word must be lock-free");
static_assert(std::atomic_ref<uint8_t>::is_always_lock_free, "slot flags must be lock-free");

void VnTrc::shmAdjust(int requested, int& lineCount, int& size)
{
    const int r = requested < 15 ? 15 : requested;
    size = (r * VnTrcInternal::kSlotSize + 0x2FFF) & ~0xFFF;
    lineCount = (size - VnTrcInternal::kAdminSize) / VnTrcInternal::kSlotSize;
}
