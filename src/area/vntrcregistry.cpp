// The module table of the admin block: lookup, append, iteration and the key hash.
//
// Walks take no lock: a record's name and position never change once its first name
// byte is published (release store), and the end marker only moves forward. Appends
// are serialised over all processes by the init lock. Every walk is bounded by the end
// of the admin block, so a damaged table can never make it read the line slots.
#include "area/vntrcareaformat_p.h"
#include "area/vntrcdirectory_p.h"
#include "area/vntrcprivate_p.h"
#include "area/vntrcregistry_p.h"
#include "area/vntrcstate_p.h"
#include "vntrc/vntrclock.h"

#include <cstring>

namespace {

char g_emptyName[1] = { 0 };
unsigned g_zeroWord = 0;

char* adminBase()
{
    return reinterpret_cast<char*>(VnTrc_::g_pTrace);
}
char* adminEnd()
{
    return adminBase() + VnTrcInternal::kAdminSize;
}
char* tableStart()
{
    return adminBase() + VnTrcInternal::kModuleTableOffset;
}

// The bits word of the record whose name is at p, or null when the record would not
// fit in the admin block (a damaged table).
unsigned* bitsWordOf(char* p)
{
    char* end = adminEnd();
    const void* zero = std::memchr(p, 0, size_t(end - p));
    if (!zero)
        return nullptr;
    uintptr_t b = reinterpret_cast<uintptr_t>(zero) + 1;
    b = (b + 3) & ~uintptr_t(3);
    if (b + 12 > reinterpret_cast<uintptr_t>(end))
        return nullptr;
    return reinterpret_cast<unsigned*>(b);
}

char firstByte(char* p)
{
    return VnAtomic::loadAcquire(*p);
}

// Steps from the record at p to the next one; returns null at a damaged record.
char* nextRecord(char* p)
{
    unsigned* b = bitsWordOf(p);
    if (!b)
        return nullptr;
    char* next = reinterpret_cast<char*>(b) + 12;
    return next < adminEnd() ? next : nullptr;
}

// A name equal to the record's name at p, compared within the admin block.
bool nameEquals(char* p, const char* name)
{
    const size_t n = std::strlen(name) + 1;
    if (size_t(adminEnd() - p) < n)
        return false;
    return std::memcmp(p, name, n) == 0;
}

// Walks from p to the end marker (or a damaged record, which counts as the end).
// When name is found on the way, returns it through found.
char* walkToEnd(char* p, const char* name, char** found)
{
    *found = nullptr;
    while (p && p < adminEnd() && firstByte(p) != 0) {
        if (name && nameEquals(p, name)) {
            *found = p;
            return p;
        }
        char* next = nextRecord(p);
        if (!next)
            return p; // damaged: treated as the end, nothing will be appended here
        p = next;
    }
    return p;
}

} // namespace

char* VnTrc::findModule(const char* name, unsigned** ppuBits)
{
    if (ppuBits)
        *ppuBits = nullptr;
    if (!VnTrcInternal::attached() || !name)
        return g_emptyName;
    char* found = nullptr;
    char* p = walkToEnd(tableStart(), name, &found);
    if (found) {
        if (ppuBits)
            *ppuBits = bitsWordOf(found);
        return found;
    }
    return p;
}

char* VnTrc::findModule(const QString& name, unsigned** ppuBits)
{
    const QByteArray utf8 = name.toUtf8();
    return findModule(utf8.constData(), ppuBits);
}

unsigned* VnTrc::allocateModule(char* endPosition, const char* name)
{
    if (!VnTrcInternal::attached() || !name || !*name || !endPosition)
        return nullptr;
    if (endPosition < tableStart() || endPosition >= adminEnd())
        return nullptr;
    VnTrcLock lock(VnTrcInternal::tracePath(".vntrc.initMtx"), VnTrcLock::NoLocking);
    if (!VnTrcInternal::takeInitLock(lock, "VnTrc::allocateModule"))
        return nullptr;

    char* found = nullptr;
    char* p = walkToEnd(endPosition, name, &found);
    if (found)
        return bitsWordOf(found);
    if (!p || firstByte(p) != 0)
        return nullptr; // damaged table

    const size_t n = std::strlen(name);
    char* b = p + (n & ~size_t(3)) + 4;
    if (b + 13 >= adminEnd())
        return nullptr;
    // The record reads as the end marker until its first byte is stored, last.
    std::memcpy(p + 1, name + 1, n);
    std::memset(p + n, 0, 4); // terminator and padding (may reach into the first word)
    unsigned* words = reinterpret_cast<unsigned*>(b);
    VnAtomic::store(words[0], 0u);
    VnAtomic::store(words[1], 0u);
    VnAtomic::store(words[2], 0u);
    VnAtomic::storeRelease(*p, name[0]);
    return words;
}

VnTrcInternal::ModuleRecordResult VnTrcInternal::findOrAddModule(const char* name)
{
    if (!name || !*name)
        return { ModuleRecord::NoName, nullptr };
    unsigned* bits = nullptr;
    char* end = VnTrc::findModule(name, &bits);
    if (bits)
        return { ModuleRecord::Found, bits };
    bits = VnTrcPrivate::allocateModule(end, name);
    return { bits ? ModuleRecord::Added : ModuleRecord::NoRoom, bits };
}

char* VnTrc::getFirstModule(unsigned** ppuBits)
{
    if (!VnTrcInternal::attached()) {
        g_zeroWord = 0;
        if (ppuBits)
            *ppuBits = &g_zeroWord;
        return g_emptyName;
    }
    if (ppuBits)
        *ppuBits = reinterpret_cast<unsigned*>(adminBase() + VnTrcInternal::kCommonFlagsOffset);
    return tableStart();
}

char* VnTrc::getNextModule(char* name, unsigned** ppuBits)
{
    if (!name || firstByte(name) == 0 || !VnTrcInternal::attached())
        return name;
    char* next = nextRecord(name);
    if (!next)
        return g_emptyName; // damaged record: the walk ends here
    if (firstByte(next) != 0 && ppuBits) {
        unsigned* b = bitsWordOf(next);
        if (!b)
            return g_emptyName;
        *ppuBits = b;
    }
    return next;
}

namespace {

unsigned hashStep(unsigned h, signed char c)
{
    return h ^ ((h >> 17) ^ (h << 11) ^ unsigned(int(c)));
}

} // namespace

unsigned VnTrc::hashKey(const char* text, unsigned start)
{
    unsigned h = start;
    for (const char* p = text; p && *p; ++p)
        h = hashStep(h, static_cast<signed char>(*p));
    return h;
}

unsigned VnTrc::hashKey(unsigned value, unsigned start)
{
    unsigned h = hashStep(start, static_cast<signed char>(value & 0xFF));
    return hashStep(h, static_cast<signed char>((value >> 16) & 0xFF));
}

unsigned VnTrc::hashKey(
    const char** bitNames, const char** bitDescriptions, unsigned w1, unsigned w2)
{
    unsigned h = w1;
    h = hashKey(w2, h);
    h = hashKey(VnTrcInternal::kVersion, h);
    for (int i = 0; i < VnTrcCondition::kBitCount; ++i) {
        h = hashKey(bitNames ? bitNames[i] : nullptr, h);
        h = hashKey(bitDescriptions ? bitDescriptions[i] : nullptr, h);
    }
    return h == 0 ? 0xBEEFFEED : h;
}
