// The table of output settings and its one reader: a value is read up to its "#"
// comment and trimmed, like every settings value of the library; a number is brought
// into the setting's bounds or replaced by its default; the trace file the settings
// configure.
#include "configuration/vntrctracefile_p.h"
#include "frontend/vntrcsettings_p.h"
#include "support/testsupport.h"

#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcconfig.h"

#include <QDir>
#include <QSet>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>

namespace {

using VnTrcSettings::Id;

struct OutputSettings : ::testing::Test {
    void SetUp() override
    {
        directory = QString::fromLocal8Bit(qgetenv("VNTRC_TEST_WORKDIR")) + "/cfg-"
            + QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        QDir().mkpath(directory);
        store = std::make_unique<VnHmiSettingsQt>(directory);
    }
    void put(Id id, const QString& text)
    {
        ASSERT_GE(store->writeEntry(VnTrcSettings::configKey(),
                      QLatin1String(VnTrcSettings::name(id)), QVariant(text)),
            0);
    }
    QString directory;
    std::unique_ptr<VnHmiSettingsQt> store;
};

// Every name once, the key-bit-set keys once each, and the library's own settings
// before the server's (the key-bit-set reader and writer go through the table in order).
TEST(OutputSettingsTable, NamesAndKeysAreUnique)
{
    QSet<QString> names;
    QSet<QString> keys;
    bool serverSeen = false;
    for (const VnTrcSettings::Setting& s : VnTrcSettings::kSettings) {
        EXPECT_FALSE(names.contains(QLatin1String(s.name))) << s.name;
        names.insert(QLatin1String(s.name));
        EXPECT_TRUE(QByteArray(s.name).startsWith("VN_TRC_")) << s.name;
        if (s.keyBitSetKey != nullptr) {
            EXPECT_FALSE(keys.contains(QLatin1String(s.keyBitSetKey))) << s.keyBitSetKey;
            keys.insert(QLatin1String(s.keyBitSetKey));
        }
        EXPECT_LE(s.min, s.max) << s.name;
        if (s.kind != VnTrcSettings::Kind::Text) {
            EXPECT_GE(s.defaultValue, s.min) << s.name;
            EXPECT_LE(s.defaultValue, s.max) << s.name;
        }
        serverSeen = serverSeen || s.scope == VnTrcSettings::Scope::Server;
        EXPECT_FALSE(serverSeen && s.scope == VnTrcSettings::Scope::Library) << s.name;
        const VnTrcSettings::Setting* found = VnTrcSettings::find(QLatin1String(s.name));
        ASSERT_NE(found, nullptr) << s.name;
        EXPECT_EQ(found->id, s.id) << s.name;
    }
    EXPECT_EQ(VnTrcSettings::find(QStringLiteral("VN_TRC_NOPE")), nullptr);
    EXPECT_EQ(VnTrcSettings::configKey(), QStringLiteral("vntrccfg/config"));
}

// The one conditioning rule: what the table's reader gives is what the library's traced
// reader gives for the same entry.
TEST_F(OutputSettings, CommentIsCutLikeTheLibrarysReader)
{
    const char* const texts[] = {
        "  abc   # note",
        "a#b",
        "   ",
        "",
        "#only a comment",
        "/var/log/mine.out   # set by admin",
        "\t42\t",
        "no comment",
    };
    for (const char* t : texts) {
        put(Id::TraceFile, QString::fromLatin1(t));
        const QString traced = VnTrc::getSettingsString(*store, VnTrcSettings::configKey(),
            QStringLiteral("VN_TRC_TRACE_FILE"), QStringLiteral("!"));
        EXPECT_EQ(VnTrcSettings::storedText(*store, Id::TraceFile), std::optional<QString>(traced))
            << t;
    }
    EXPECT_EQ(VnTrcSettings::withoutComment(QStringLiteral("  77   # set by admin")),
        QStringLiteral("77"));
}

// Figures: what each stored text gives to the setting's users.
TEST_F(OutputSettings, NumbersAreReadWithoutCommentsWithinTheirBounds)
{
    struct Case {
        Id id;
        const char* stored; // null: no entry
        long long value;
        bool fromStore;
    };
    const Case cases[] = {
        { Id::FileQueueSize, nullptr, 100000, false },
        { Id::FileQueueSize, "77", 77, true },
        { Id::FileQueueSize, "77                # set by admin", 77, true },
        { Id::FileQueueSize, "  500#tight", 500, true },
        { Id::FileQueueSize, "12k", 100000, false },
        { Id::FileQueueSize, "# 77", 100000, false },
        { Id::FileQueueSize, "0", 100000, true }, // 0 or less: the default
        { Id::FileQueueSize, "-3", 100000, true },
        { Id::FileQueueSize, "5000000000", 1000000, true }, // above the bound
        { Id::ShmBufferSize, "0", 15, true }, // 0 or less: the smallest area
        { Id::ShmBufferSize, "17 # a little more", 17, true },
        { Id::ShmBufferSize, "100000", 6544, true },
        { Id::NumTraceFiles, "0", 1, true },
        { Id::NumTraceFiles, "3  # three", 3, true },
        { Id::FileSize, "0", 0, true }, // no limit
        { Id::ViewHistorySize, "10", 1000, true },
        { Id::Journal, "1   # to the journal", 1, true },
        { Id::ForwardQueueSize, "-1", 16 * 1024, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::string(VnTrcSettings::name(c.id)) + " = " + (c.stored ? c.stored : "(none)"));
        store->deleteEntry(VnTrcSettings::configKey(), QLatin1String(VnTrcSettings::name(c.id)));
        if (c.stored)
            put(c.id, QString::fromLatin1(c.stored));
        const VnTrcSettings::Number n = VnTrcSettings::number(*store, c.id);
        EXPECT_EQ(n.value, c.value);
        EXPECT_EQ(n.stored, c.fromStore);
    }
}

TEST_F(OutputSettings, TextsAreReadWithoutCommentsAndCut)
{
    EXPECT_EQ(VnTrcSettings::storedText(*store, Id::SyslogTarget), std::nullopt);
    EXPECT_EQ(VnTrcSettings::text(*store, Id::SyslogTarget), QString());
    put(Id::SyslogTarget, QStringLiteral("udp://127.0.0.1:514   # collector"));
    EXPECT_EQ(VnTrcSettings::text(*store, Id::SyslogTarget), QStringLiteral("udp://127.0.0.1:514"));
    put(Id::SyslogTarget, QStringLiteral("unix:/") + QString(2000, QLatin1Char('x')));
    EXPECT_EQ(VnTrcSettings::text(*store, Id::SyslogTarget).size(), 1024);
}

// The trace file the server writes, vntrcctl log reads and a backup keeps.
TEST_F(OutputSettings, ConfiguredTraceFile)
{
    struct Case {
        const char* stored; // null: no entry
        QString expected;
    };
    const QString fallback = VnTrcConfig::defaultTraceFilePath();
    const Case cases[] = {
        { nullptr, fallback },
        { "", fallback },
        { "   # only a comment", fallback },
        { "/var/log/mine.out", QStringLiteral("/var/log/mine.out") },
        { "/var/log/mine.out                 # set by admin", QStringLiteral("/var/log/mine.out") },
        { "  /var/log/trace#1.out", QStringLiteral("/var/log/trace") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(none)");
        store->deleteEntry(VnTrcSettings::configKey(), QStringLiteral("VN_TRC_TRACE_FILE"));
        if (c.stored)
            put(Id::TraceFile, QString::fromLatin1(c.stored));
        EXPECT_EQ(VnTrcInternal::configuredTraceFile(*store), c.expected);
    }
    // Written the library's way, with a comment.
    VnTrc::writeSettingsString(*store, VnTrcSettings::configKey(),
        QStringLiteral("VN_TRC_TRACE_FILE"), QStringLiteral("/srv/hmi/log/mine.out"),
        QStringLiteral("set by admin"));
    EXPECT_EQ(VnTrcInternal::configuredTraceFile(*store), QStringLiteral("/srv/hmi/log/mine.out"));
}

} // namespace
