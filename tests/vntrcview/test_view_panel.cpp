// The module panel against the shared area: a tick or a level set in the panel is in the
// module's word as another process (vntrcctl) reads it, and a switch made by another
// process shows in the panel.
#include "viewtest.h"

#include "area/vntrcatomic_p.h"
#include "modulepanel.h"
#include "support/testsupport.h"
#include "vntrc/vntrcpoint.h"

#include <QSpinBox>
#include <QTreeWidgetItem>

#include <string>
#include <vector>

namespace {

// The last bit (27) is "last".
const char* const kNames[VnTrcCondition::kBitCount]
    = { "init", "io", "alarm", "screen", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "last" };
// Runs parallel to kNames by bit number: entry 2 is the tooltip expected for "alarm", and entry 27
// belongs to "last".
const char* const kDescs[VnTrcCondition::kBitCount]
    = { "start-up", "file access", "alarm handling", "screen changes", "", "", "", "", "", "", "",
          "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "the last bit" };
VNTRC_DEFINE_MODULE(panelModObj, "PanelMod", kNames, kDescs, 0, 0)
constexpr int kLastBit = VnTrcCondition::kBitCount - 1;

// The line of `vntrcctl modules` for the module, as another process sees the area.
std::string modulesLine(const std::string& module)
{
    std::string out;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns a string. After a failed run the search still goes on over whatever
    // was printed.
    EXPECT_EQ(VnTest::run({ VnTest::tool("vntrcctl"), "modules" }, &out), 0);
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t end = out.find('\n', pos);
        const std::string l
            = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // rfind from position 0 tests only the start of the line. The added space keeps "PanelMod"
        // from matching a longer name such as "PanelMod2".
        if (l.rfind(module + " ", 0) == 0)
            return l;
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    // An empty result makes each find() in the callers return npos, so a module that isn't listed
    // fails their checks.
    return std::string();
}

class Panel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(panelModObj(), nullptr);
        // The panel member is built before SetUp runs and the word outlives a single test, so the
        // word is cleared first and the panel then refreshed to show zero.
        VnAtomic::store(panelModObj()->bits(), 0u);
        panel.refresh();
        ASSERT_NE(panel.itemFor("PanelMod"), nullptr);
    }
    VnTrcView::ModulePanel panel;
};

TEST_F(Panel, ShowsEveryModuleWithItsNamedBitsAndTheCommonFlags)
{
    QTreeWidgetItem* mod = panel.itemFor("PanelMod");
    ASSERT_EQ(mod->childCount(), VnTrcCondition::kBitCount);
    EXPECT_TRUE(mod->child(2)->text(0).contains(QStringLiteral("alarm")));
    EXPECT_EQ(mod->child(2)->toolTip(0), QStringLiteral("alarm handling"));
    EXPECT_TRUE(mod->child(kLastBit)->text(0).contains(QStringLiteral("last")));
    QTreeWidgetItem* common = panel.itemFor("VNTrc", 19);
    ASSERT_NE(common, nullptr);
    EXPECT_TRUE(common->text(0).contains(QStringLiteral("! datasink: traceView")));
    EXPECT_FALSE(common->toolTip(0).isEmpty());
    // Bits count from 0, so kBitCount is one past the last and must give no item.
    EXPECT_EQ(panel.itemFor("PanelMod", VnTrcCondition::kBitCount), nullptr);
}

TEST_F(Panel, ATickIsInTheWordAnotherProcessReads)
{
    // Bit 3 is 0x8 and bit 27 is 0x08000000, together 0x08000008. Bit 27 borders on the level's
    // four bits, which must stay zero.
    panel.itemFor("PanelMod", 3)->setCheckState(0, Qt::Checked);
    panel.itemFor("PanelMod", kLastBit)->setCheckState(0, Qt::Checked);
    EXPECT_EQ(VnAtomic::load(panelModObj()->bits()), 0x08000008u);
    const std::string line = modulesLine("PanelMod");
    EXPECT_NE(line.find("0x08000008"), std::string::npos) << line;
    EXPECT_NE(line.find("3 \"screen\""), std::string::npos) << line;

    panel.itemFor("PanelMod", 3)->setCheckState(0, Qt::Unchecked);
    EXPECT_NE(modulesLine("PanelMod").find("0x08000000"), std::string::npos);
}

TEST_F(Panel, ALevelIsInTheWordAnotherProcessReads)
{
    // 0x5 sets bits 0 and 2. The top four bits hold the level minus one, so zero there reads as
    // level 1, and level 6 gives 5 << 28, making 0x50000005.
    VnAtomic::store(panelModObj()->bits(), 0x5u);
    panel.refresh();
    QSpinBox* level = panel.levelBoxFor("PanelMod");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->value(), 1);
    level->setValue(6);
    const std::string line = modulesLine("PanelMod");
    EXPECT_NE(line.find("0x50000005"), std::string::npos) << line; // bits kept
    EXPECT_NE(line.find("level 6"), std::string::npos) << line;
}

TEST_F(Panel, ASwitchOfAnotherProcessShowsAtTheNextRefresh)
{
    // "io" is bit 1, thus 0x2, and level 4 is stored as 3 << 28, which gives the 0x30000002
    // expected at the end.
    ASSERT_EQ(VnTest::run({ VnTest::tool("vntrcctl"), "set", "PanelMod", "io", "on" }), 0);
    ASSERT_EQ(VnTest::run({ VnTest::tool("vntrcctl"), "level", "PanelMod", "4" }), 0);
    // The panel's own timer picks the change up.
    ASSERT_TRUE(ViewTest::waitFor(
        [&] { return panel.itemFor("PanelMod", 1)->checkState(0) == Qt::Checked; }));
    ASSERT_TRUE(ViewTest::waitFor([&] { return panel.levelBoxFor("PanelMod")->value() == 4; }));
    // Showing another process's switch writes nothing back.
    EXPECT_EQ(VnAtomic::load(panelModObj()->bits()), 0x30000002u);
}

} // namespace
