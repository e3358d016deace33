// vntrcctl set --create: the tool registers the record of a module that no program has
// registered yet, so that the program finds its bits set when it registers later. The
// tool and the program are processes of their own beside this test process.
#include "area/vntrcatomic_p.h"
#include "area/vntrcregistry_p.h"
#include "area/vntrcstate_p.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The first bit number that a module does not have.
const std::string kBitPastTheLast = std::to_string(VnTrcCondition::kBitCount);

using Result = VnTest::ToolResult;

Result ctl(const std::vector<std::string>& args)
{
    return VnTest::runTool("vntrcctl", args);
}

// How many records carry the name (a name must never get two).
int recordsNamed(const std::string& name)
{
    int n = 0;
    unsigned* bits = nullptr;
    for (char* m = VnTrc::getFirstModule(&bits); *m; m = VnTrc::getNextModule(m, &bits))
        n += name == m;
    return n;
}

unsigned wordOf(const std::string& name)
{
    unsigned* bits = nullptr;
    VnTrc::findModule(name.c_str(), &bits);
    return bits ? VnAtomic::load(*bits) : 0xFFFFFFFFu;
}

// Runs the late program: registers name and runs one statement per bit.
std::string runLateProgram(const std::string& name, const std::vector<std::string>& bits)
{
    std::vector<std::string> argv = { VnTest::helper("late_module"), name };
    argv.insert(argv.end(), bits.begin(), bits.end());
    std::string out;
    EXPECT_EQ(VnTest::run(argv, &out), 0) << out;
    return out;
}

class CtlCreate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VnTrcInternal::attached());
        ASSERT_EQ(ctl({ "on" }).code, 0);
    }
};

TEST_F(CtlCreate, WithoutCreateTheMessageNamesIt)
{
    const Result r = ctl({ "set", "CtlLater", "3", "on" });
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("unknown module \"CtlLater\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("vntrcctl set --create"), std::string::npos) << r.output;
    EXPECT_EQ(recordsNamed("CtlLater"), 0);
}

TEST_F(CtlCreate, AProgramThatRegistersLaterFindsTheBitsSet)
{
    const Result created = ctl({ "set", "--create", "CtlLate", "3,5", "on" });
    ASSERT_EQ(created.code, 0) << created.output;
    EXPECT_NE(created.output.find("CtlLate: registered"), std::string::npos) << created.output;
    EXPECT_EQ(recordsNamed("CtlLate"), 1);
    EXPECT_EQ(wordOf("CtlLate"), (1u << 3) | (1u << 5));

    const std::string first = runLateProgram("CtlLate", { "3", "4", "5" });
    EXPECT_NE(first.find("bit 3 traced"), std::string::npos) << first;
    EXPECT_NE(first.find("bit 4 silent"), std::string::npos) << first;
    EXPECT_NE(first.find("bit 5 traced"), std::string::npos) << first;
    EXPECT_EQ(recordsNamed("CtlLate"), 1);

    // Registered by its program, the module is switched by its bit names, no --create.
    const Result named = ctl({ "set", "CtlLate", "fifth", "on" });
    EXPECT_EQ(named.code, 0) << named.output;
    EXPECT_NE(runLateProgram("CtlLate", { "4" }).find("bit 4 traced"), std::string::npos);

    // A new name close to a registered one is registered, with a word about the other.
    const Result close = ctl({ "set", "--create", "CtlLat", "1", "on" });
    EXPECT_EQ(close.code, 0) << close.output;
    EXPECT_NE(close.output.find("\"CtlLat\" is a new module (did you mean \"CtlLate\"?)"),
        std::string::npos)
        << close.output;
    EXPECT_EQ(recordsNamed("CtlLat"), 1);

    // --create on a module that has its record changes its bits only.
    const Result again = ctl({ "set", "--create", "CtlLate", "3", "off" });
    EXPECT_EQ(again.code, 0) << again.output;
    EXPECT_EQ(again.output.find("registered"), std::string::npos) << again.output;
    EXPECT_EQ(recordsNamed("CtlLate"), 1);
    EXPECT_NE(runLateProgram("CtlLate", { "3" }).find("bit 3 silent"), std::string::npos);
}

TEST_F(CtlCreate, SeveralToolsAtOnceMakeOneRecord)
{
    std::vector<VnTest::Child> tools;
    for (int i = 0; i < 6; ++i)
        tools.push_back(VnTest::spawn(
            { VnTest::tool("vntrcctl"), "set", "--create", "CtlTwice", std::to_string(i), "on" }));
    for (VnTest::Child& c : tools)
        EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(recordsNamed("CtlTwice"), 1);
    EXPECT_EQ(wordOf("CtlTwice"), 0x3Fu);
}

TEST_F(CtlCreate, BadNamesAndBitsRegisterNothing)
{
    struct Case {
        std::vector<std::string> args;
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        { { "set", "--create", "", "0", "on" }, "", "a module name cannot be empty" },
        { { "set", "--create", "Ctl\xff", "0", "on" }, "Ctl\xff", "not valid UTF-8" },
        { { "set", "--create", "CtlBadBit", kBitPastTheLast, "on" }, "CtlBadBit",
            "bit " + kBitPastTheLast + " is out of range" },
        { { "set", "--create", "CtlBadName", "third", "on" }, "CtlBadName",
            "bit names of this module are unknown (no strings file): give the bit number" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args[3]);
        const Result r = ctl(c.args);
        EXPECT_EQ(r.code, 2) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        if (!c.name.empty()) {
            EXPECT_EQ(recordsNamed(c.name), 0);
        }
    }
}

// Last in this program: the table stays full for the rest of the area's life.
TEST_F(CtlCreate, AFullTableIsSaidAndNothingIsWritten)
{
    int added = 0;
    for (; added < 10000; ++added)
        if (VnTrcInternal::findOrAddModule(("CtlFill" + std::to_string(added)).c_str()).outcome
            == VnTrcInternal::ModuleRecord::NoRoom)
            break;
    ASSERT_LT(added, 10000);
    const Result r = ctl({ "set", "--create", "CtlOneMore", "0", "on" });
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("the module table of the trace area is full"), std::string::npos)
        << r.output;
    EXPECT_EQ(recordsNamed("CtlOneMore"), 0);
    // Registered modules are still switched.
    const Result existing = ctl({ "set", "--create", "CtlFill0", "1", "on" });
    EXPECT_EQ(existing.code, 0) << existing.output;
    EXPECT_EQ(wordOf("CtlFill0"), 2u);
}

} // namespace
