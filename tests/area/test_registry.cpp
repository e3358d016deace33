// The module table: offsets of appended records, lookup, iteration, capacity, hash.
#include "area/vntrcprivate_p.h"
#include "area/vntrcstate_p.h"

#include <gtest/gtest.h>

#include <string>

namespace {

char* admin()
{
    return reinterpret_cast<char*>(VnTrc_::g_pTrace);
}
ptrdiff_t offsetOf(const void* p)
{
    return static_cast<const char*>(p) - admin();
}

} // namespace

TEST(KeyHash, ExamplesOfTheFormat)
{
    EXPECT_EQ(VnTrcPrivate::hashKey("abc", 0u), 0x18431061u);
    EXPECT_EQ(VnTrcPrivate::hashKey(4u, 0u), 0x2004u);
    EXPECT_EQ(VnTrcPrivate::hashKey(0x12345678u, 0u), 0x3C04Cu);
    // Bytes from 0x80 on enter the hash sign-extended.
    EXPECT_EQ(VnTrcPrivate::hashKey("\xff", 0u), 0xFFFFFFFFu);
}

// One test walks the table from its state at load ("VNTrc" alone) on, since records
// are never removed.
TEST(ModuleTable, AppendLookupAndIterate)
{
    ASSERT_TRUE(VnTrcInternal::attached());
    unsigned* bits = nullptr;
    char* name = VnTrc::findModule("VNTrc", &bits);
    EXPECT_EQ(offsetOf(name), 0x4A);
    EXPECT_EQ(offsetOf(bits), 0x50);

    char* end = VnTrc::findModule("X", &bits);
    EXPECT_EQ(bits, nullptr);
    ASSERT_EQ(offsetOf(end), 0x5C) << "only VNTrc may be registered at load";

    unsigned* x = VnTrcPrivate::allocateModule(end, "X");
    EXPECT_EQ(offsetOf(x), 0x60);
    EXPECT_EQ(offsetOf(VnTrc::findModule("Y", &bits)), 0x6C);

    // A 3-letter name fits its terminator without padding; a 4-letter one is padded.
    unsigned* abc = VnTrcPrivate::allocateModule(VnTrc::findModule("abc", &bits), "abc");
    EXPECT_EQ(offsetOf(abc), 0x6C + 4);
    unsigned* abcd = VnTrcPrivate::allocateModule(VnTrc::findModule("abcd", &bits), "abcd");
    EXPECT_EQ(offsetOf(abcd), 0x7C + 8);

    // Case matters; a second append of a name returns its record.
    EXPECT_EQ(VnTrcPrivate::allocateModule(VnTrc::findModule("x", &bits), "x") == x, false);
    EXPECT_EQ(VnTrcPrivate::allocateModule(end, "X"), x) << "stale end position, same name";

    // Iteration visits every record in order and stops at the end marker.
    std::string seen;
    unsigned* w = nullptr;
    for (char* n = VnTrc::getFirstModule(&w); *n; n = VnTrc::getNextModule(n, &w))
        seen += std::string(n) + ",";
    EXPECT_EQ(seen, "VNTrc,X,abc,abcd,x,");
    char* last = VnTrc::findModule("zzz", &bits);
    EXPECT_EQ(VnTrc::getNextModule(last, &w), last);
}

TEST(ModuleTable, FillsUpWithoutWritingPastTheAdminBlock)
{
    unsigned* bits = nullptr;
    const std::string longName(200, 'L');
    int added = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = longName + std::to_string(i);
        unsigned* b
            = VnTrcPrivate::allocateModule(VnTrc::findModule(name.c_str(), &bits), name.c_str());
        if (!b)
            break;
        EXPECT_LT(offsetOf(b) + 13, 8192);
        ++added;
    }
    EXPECT_GT(added, 30);
    EXPECT_LT(added, 40);
    // Short names still fit into what is left, up to the last byte allowed.
    int shortAdded = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "s" + std::to_string(i);
        unsigned* b
            = VnTrcPrivate::allocateModule(VnTrc::findModule(name.c_str(), &bits), name.c_str());
        if (!b)
            break;
        EXPECT_LT(offsetOf(b) + 13, 8192);
        ++shortAdded;
    }
    char* end = VnTrc::findModule("nomore", &bits);
    EXPECT_LT(offsetOf(end), 8192);
    EXPECT_EQ(*end, 0);
    EXPECT_EQ(VnTrcPrivate::allocateModule(end, "nomore"), nullptr);
    // The first line slot is untouched.
    EXPECT_EQ(VnTrc_::g_pLines[0].bFilled, 0);
    // A registration that finds the table full gets handle 1.
    VnTrc* handle = nullptr;
    const char* names[VnTrcCondition::kBitCount] = {};
    VnTrcPrivate::init("tableIsFull", names, names, &handle, 0, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(handle), 1u);
}
