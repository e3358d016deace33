// Trace points for application code.
//
// A module is defined once, in one source file:
//
//   static const char* const kNames[28] = {"init", "io", ...};
//   static const char* const kDescs[28] = {"start-up", "file access", ...};
//   VNTRC_DEFINE_MODULE(myModObj, "MyMod", kNames, kDescs, 0, 0)
//
// (VNTRC_DECLARE_MODULE(myModObj) in a header makes it known elsewhere) and traced:
//
//   VNTRC(myModObj, 2, 0x1, "value %d text %s", v, s);     // level 2, all of bits 0x1
//   VNTRC_ANY(myModObj, 3, 0x6, "either bit 1 or bit 2");  // level 3, any of bits 0x6
//   VNTRC_D(myModObj, 2, 0x1, "...")                        // the same with the D mark
//
// A switched-off statement costs two loads, three tests and no call. The arguments
// are evaluated only when the statement is traced, and before a trace-point slot is
// taken, so an argument that itself traces never holds a slot while it waits for one.
#pragma once

#include "vntrc/vntrcstd.h"

#include <atomic>

#include "vntrc/vntrc.h"

// Reaches the protected condition and registration operations of VnTrc for the
// macros below. Not for direct use.
struct VnTrcPoint_ {
    static constexpr unsigned levelWord(unsigned level) { return VnTrcCondition::levelWord(level); }

    static unsigned load(unsigned* word)
    {
        return std::atomic_ref<unsigned>(*word).load(std::memory_order_relaxed);
    }
    static unsigned* loadPtr(unsigned*& field)
    {
        return std::atomic_ref<unsigned*>(field).load(std::memory_order_relaxed);
    }

    // The fast test of a trace point: inline, relaxed loads, no call.
    static bool fastAll(VnTrcCachedInfo_& info, unsigned levelWord, unsigned bits)
    {
        const unsigned c = load(loadPtr(info.puBits));
        return (c & bits) == bits && !(load(loadPtr(info.puCommonBits)) & 1u) && c >= levelWord;
    }
    static bool fastAny(VnTrcCachedInfo_& info, unsigned levelWord, unsigned bits)
    {
        const unsigned c = load(loadPtr(info.puBits));
        return (c & bits) != 0 && !(load(loadPtr(info.puCommonBits)) & 1u) && c >= levelWord;
    }
    static bool accurateIf(
        unsigned levelWord, unsigned bits, VnTrcCachedInfo_& info, VnTrc::Accessor accessor)
    {
        return VnTrc::accurateIf(levelWord, bits, info, accessor);
    }
    static bool accurateIfAny(
        unsigned levelWord, unsigned bits, VnTrcCachedInfo_& info, VnTrc::Accessor accessor)
    {
        return VnTrc::accurateIfAny(levelWord, bits, info, accessor);
    }
    static void init(const char* name, const char* const* names, const char* const* descs,
        VnTrc** handle, unsigned w1, unsigned w2)
    {
        VnTrc::init(
            name, const_cast<const char**>(names), const_cast<const char**>(descs), handle, w1, w2);
    }
    // Words that let the first evaluation of a trace point pass the fast test. Plain
    // constant-initialised data, so a statement's cached info needs no guarded init.
    static inline unsigned s_uInitialBits = 0x7FFFFFFF;
    static inline unsigned s_uInitialCommon = 0;

    // Never called: lets the compiler check a statement's format against its arguments.
    static void checkFormat(const char*, ...) __attribute__((format(printf, 1, 2))) { }
};

#define VNTRC_CACHED_INFO_INIT                                                                     \
    {                                                                                              \
        &VnTrcPoint_::s_uInitialBits, &VnTrcPoint_::s_uInitialCommon, nullptr                      \
    }

#define VNTRC_DECLARE_MODULE(accessor) VnTrc* accessor()

// Defines the accessor of a module: registers it at the first use and returns the
// trace object, or null when registration failed.
#define VNTRC_DEFINE_MODULE(accessor, moduleName, bitNames, bitDescs, bitSetWord1, bitSetWord2)    \
    VnTrc* accessor()                                                                              \
    {                                                                                              \
        static VnTrc* s_handle = nullptr;                                                          \
        VnTrc* h = std::atomic_ref<VnTrc*>(s_handle).load(std::memory_order_acquire);              \
        if (h == nullptr) {                                                                        \
            VnTrcPoint_::init(                                                                     \
                moduleName, bitNames, bitDescs, &s_handle, bitSetWord1, bitSetWord2);              \
            h = std::atomic_ref<VnTrc*>(s_handle).load(std::memory_order_acquire);                 \
        }                                                                                          \
        return reinterpret_cast<uintptr_t>(h) == 1 ? nullptr : h;                                  \
    }

// One statement: the fast test on its own cached info, the accurate test, then the
// arguments are evaluated (in the lambda's call) before setLineFile takes a slot.
#define VNTRC_STATEMENT_(fast, accurate, accessor, level, bitMask, anyMark, markD, ...)            \
    do {                                                                                           \
        static_assert((level) >= 1 && (level) <= 8, "trace levels are 1 to 8");                    \
        static VnTrcCachedInfo_ vntrcInfo_ = VNTRC_CACHED_INFO_INIT;                               \
        constexpr unsigned vntrcLevel_ = VnTrcPoint_::levelWord(level);                            \
        constexpr unsigned vntrcBits_ = VnTrcCondition::bitsOf(unsigned(bitMask));                 \
        if (false)                                                                                 \
            VnTrcPoint_::checkFormat(__VA_ARGS__);                                                 \
        if (__builtin_expect(VnTrcPoint_::fast(vntrcInfo_, vntrcLevel_, vntrcBits_), 0)            \
            && VnTrcPoint_::accurate(vntrcLevel_, vntrcBits_, vntrcInfo_, accessor)) {             \
            [](auto... vntrcArgs_) __attribute__((noinline, cold))                                 \
            {                                                                                      \
                if (VnTrc* vntrcObj_ = accessor())                                                 \
                    vntrcObj_->setLineFile(__LINE__, __FILE__,                                     \
                        int(vntrcLevel_ | vntrcBits_ | (anyMark)), markD)(vntrcArgs_...);          \
            }                                                                                      \
            (__VA_ARGS__);                                                                         \
        }                                                                                          \
    } while (0)

// All bits of the mask must be on.
#define VNTRC(accessor, level, bits, ...)                                                          \
    VNTRC_STATEMENT_(fastAll, accurateIf, accessor, level, bits, 0u, false, __VA_ARGS__)
#define VNTRC_D(accessor, level, bits, ...)                                                        \
    VNTRC_STATEMENT_(fastAll, accurateIf, accessor, level, bits, 0u, true, __VA_ARGS__)
// Any bit of the mask suffices.
#define VNTRC_ANY(accessor, level, bits, ...)                                                      \
    VNTRC_STATEMENT_(fastAny, accurateIfAny, accessor, level, bits, VnTrcCondition::kAnyBitMark,   \
        false, __VA_ARGS__)
#define VNTRC_ANY_D(accessor, level, bits, ...)                                                    \
    VNTRC_STATEMENT_(fastAny, accurateIfAny, accessor, level, bits, VnTrcCondition::kAnyBitMark,   \
        true, __VA_ARGS__)
