// Rotating trace buffers: a process-wide pool of byte arrays, each held by one thread
// from strWBufs until that thread's next release (after its next trace line).
//
// Threading: every change of the pool or of an entry's owner happens under the pool
// mutex, which is never held while a trace line is written. A held buffer is used by
// its owner thread only, without a lock. The in-signal counter is atomic.
#include "strings/vnhub_p.h"

#include "area/vntrcstate_p.h"
#include "platform/vnhottls_p.h"
#include "platform/vnplatform_p.h"
#include "vntrc/vnhub.h"
#include "vntrc/vntrcpoint.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

constinit VNTRC_HOT_TLS thread_local int VnHubInternal::t_heldBuffers = 0;

namespace {

// One rotating buffer. Allocated once, never moved, so a handed-out reference stays
// valid while the pool vector grows.
struct BufferEntry {
    QByteArray buffer;
    unsigned owner = 0; // kernel thread id of the holder; 0 = free
};

using Pool = std::vector<BufferEntry*>;

// Constant-initialised, so they exist before any static initialiser of the library
// runs and are never destroyed while code still traces at exit.
std::mutex g_poolMutex;
std::atomic<Pool*> g_pool { nullptr }; // created by the first strWBufs, never freed
std::atomic<int> g_inSignal { 0 };
std::atomic<VnHubInternal::LineWriter> g_lineWriter { nullptr };

// Depth of the calling thread's own pool lines: while it is not 0, the trace line
// that strWBufs writes does not release the buffers its caller holds.
VNTRC_HOT_TLS thread_local int t_suppressRelease = 0;

// Kernel thread id of the caller; never 0, so 0 can mark a free entry.
unsigned callerThreadId()
{
    return VnPlatform::threadId();
}

// Writes one pool line: through the test writer when set, else with `trace` on the
// hub module's object (no condition test; nothing without a valid object).
void writePoolLine(const char* line)
{
    // A buffer taken while such a line is written (by the writer itself) writes none.
    if (t_suppressRelease != 0)
        return;
    ++t_suppressRelease;
    if (VnHubInternal::LineWriter writer = g_lineWriter.load(std::memory_order_acquire)) {
        writer(line);
    } else {
        VnTrc* hub = VnTrcInternal::hubModuleObj();
        if (VnTrcInternal::validObject(hub))
            hub->trace("%s", line);
    }
    --t_suppressRelease;
}

// Bit names and descriptions of the hub module. Only bit 0 is defined: the module
// carries the pool's own lines.
// clang-format off
const char* const kHubBitNames[VnTrcCondition::kBitCount] = {
    "buffers", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
    "?",       "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
};
const char* const kHubBitDescs[VnTrcCondition::kBitCount] = {
    "VnHub rotating trace buffers misused", "", "", "", "", "", "", "", "", "", "", "", "", "",
    "",                                     "", "", "", "", "", "", "", "", "", "", "", "", "",
};
// clang-format on
// Level field 1 (levels 1 and 2) with bit 0 on.
constexpr unsigned kHubBitSetWord = 0x10000001;

} // namespace

// The accessor of the hub module "VNHub" (registered at its first use).
VNTRC_DEFINE_MODULE(VnTrcInternal::hubModuleObj, "VNHub", kHubBitNames, kHubBitDescs,
    kHubBitSetWord, kHubBitSetWord)

QByteArray& VnHub::strWBufs()
{
    const unsigned me = callerThreadId();
    bool warning = false;
    bool error = false;
    BufferEntry* entry = nullptr;
    try {
        std::lock_guard<std::mutex> lock(g_poolMutex);
        Pool* pool = g_pool.load(std::memory_order_relaxed);
        if (!pool) {
            pool = new Pool;
            pool->reserve(size_t(VnHubInternal::kShrinkPoolSize));
            g_pool.store(pool, std::memory_order_release);
        }
        int heldByMe = 0;
        for (BufferEntry* candidate : *pool) {
            if (candidate->owner == 0) {
                candidate->owner = me;
                ++VnHubInternal::t_heldBuffers;
                return candidate->buffer;
            }
            if (candidate->owner == me)
                ++heldByMe;
        }
        warning = heldByMe >= VnHubInternal::kWarningHeld;
        auto created = std::make_unique<BufferEntry>();
        created->owner = me;
        pool->push_back(created.get());
        entry = created.release();
        ++VnHubInternal::t_heldBuffers;
        error = int(pool->size()) >= VnHubInternal::kErrorPoolSize;
    } catch (...) {
        // Out of memory: tracing must not throw. The caller gets a buffer of its own
        // thread that is never pooled; it is overwritten by the next such failure.
        thread_local QByteArray t_spare;
        return t_spare;
    }
    if (error)
        writePoolLine(VnHubInternal::kErrorLine);
    if (warning)
        writePoolLine(VnHubInternal::kWarningLine);
    return entry->buffer;
}

namespace {

// The release itself, kept out of strWBufRelease so that a line whose thread took no
// buffer (every line without VnHub::trc arguments) returns before any of its set-up.
__attribute__((noinline)) void releaseCallersBuffers()
{
    const unsigned me = callerThreadId();
    std::lock_guard<std::mutex> lock(g_poolMutex);
    VnHubInternal::t_heldBuffers = 0;
    Pool& pool = *g_pool.load(std::memory_order_relaxed);
    // One ordered pass: the caller's entries are destroyed while the pool is larger
    // than the shrink size, then freed; the survivors keep their order.
    size_t size = pool.size();
    size_t kept = 0;
    for (size_t i = 0; i < pool.size(); ++i) {
        BufferEntry* entry = pool[i];
        if (entry->owner == me) {
            if (size > size_t(VnHubInternal::kShrinkPoolSize)) {
                delete entry;
                --size;
                continue;
            }
            entry->owner = 0;
        }
        pool[kept++] = entry;
    }
    pool.resize(kept);
}

} // namespace

void VnHub::strWBufRelease()
{
    if (t_suppressRelease != 0 || VnHubInternal::t_heldBuffers == 0)
        return;
    if (!g_pool.load(std::memory_order_acquire) || g_inSignal.load(std::memory_order_acquire) != 0)
        return;
    releaseCallersBuffers();
}

void VnHub::changeInSignal(int delta)
{
    g_inSignal.fetch_add(delta, std::memory_order_acq_rel);
}

int VnHubInternal::poolSize()
{
    std::lock_guard<std::mutex> lock(g_poolMutex);
    const Pool* pool = g_pool.load(std::memory_order_relaxed);
    return pool ? int(pool->size()) : 0;
}

int VnHubInternal::heldByCaller()
{
    const unsigned me = callerThreadId();
    std::lock_guard<std::mutex> lock(g_poolMutex);
    const Pool* pool = g_pool.load(std::memory_order_relaxed);
    int held = 0;
    if (pool)
        for (const BufferEntry* entry : *pool)
            held += entry->owner == me ? 1 : 0;
    return held;
}

void VnHubInternal::setLineWriter(LineWriter writer)
{
    g_lineWriter.store(writer, std::memory_order_release);
}
