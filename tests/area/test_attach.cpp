// Attaching to the shared area with real processes: creation, reuse, re-creation,
// damaged files, failure, sharing of switches and concurrent registration.
#include "support/testsupport.h"
#include "support/testworld.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using VnTest::readFile;
using VnTest::writeFile;

namespace {

// A world of its own with the attach probe.
struct World : VnTest::World {
    explicit World(const char* name) : VnTest::World(name) {}
    std::string probe(const std::vector<std::string>& args) const
    {
        std::string out;
        EXPECT_EQ(runHelper("attach_probe", args, &out), 0);
        return out;
    }
    VnTest::Child start(const std::vector<std::string>& args) const
    {
        return startHelper("attach_probe", args);
    }
    void settings(const QByteArray& lines) const
    {
        QDir().mkpath(trace());
        writeFile(trace() + "/vntrccfg.ini", "[config]\n" + lines);
    }
    bool waitForFile(const QString& f) const
    {
        return VnTest::waitFor([&] { return QFile::exists(f); }, 10000);
    }
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(Attach, FirstProcessCreatesTheAreaFromTheSettings)
{
    World w("first");
    const std::string out = w.probe({"info", "register", "MyMod", "modules"});
    EXPECT_TRUE(contains(out, "attached=1 size=1032192 lines=4000 required=4000 filesize=10000"))
        << out;
    EXPECT_TRUE(contains(out, "VNTrc=0 MyMod=0 \n")) << out;
    EXPECT_EQ(QFileInfo(w.area()).size(), 1032192);
    EXPECT_EQ(QFileInfo(w.trace()).permissions() & QFile::WriteOther, QFile::WriteOther);
}

TEST(Attach, SlotCountsFromTheSettings)
{
    struct Case {
        const char* setting;
        const char* expected;
    } cases[] = {
        {"VN_TRC_SHM_BUFFER_SIZE=0\n", "size=12288 lines=16"},
        {"VN_TRC_SHM_BUFFER_SIZE=-5\n", "size=12288 lines=16"},
        {"VN_TRC_SHM_BUFFER_SIZE=16\n", "size=12288 lines=16"},
        {"VN_TRC_SHM_BUFFER_SIZE=17\n", "size=16384 lines=32"},
        {"VN_TRC_SHM_BUFFER_SIZE=4001\nVN_TRC_FILESIZE=77\n", "size=1036288 lines=4016 required=4016 filesize=77"},
        {"VN_TRC_SHM_BUFFER_SIZE=junk\n", "size=1032192 lines=4000"},
    };
    int k = 0;
    for (const Case& c : cases) {
        World w(("sizes" + std::to_string(k++)).c_str());
        w.settings(c.setting);
        const std::string out = w.probe({"info"});
        EXPECT_TRUE(contains(out, c.expected)) << c.setting << " -> " << out;
    }
}

TEST(Attach, SecondProcessReusesTheAreaAndSharesSwitches)
{
    World w("shared");
    const QString ready = w.hmi() + "/ready";
    VnTest::Child a = w.start({"register", "Shared", "ready", ready.toStdString(), "await",
                               "Shared", "3000000f", "10000", "get", "Shared"});
    ASSERT_TRUE(w.waitForFile(ready));
    w.settings("VN_TRC_SHM_BUFFER_SIZE=16\n");
    const std::string b = w.probe({"info", "register", "Shared", "set", "Shared", "3000000f"});
    EXPECT_TRUE(contains(b, "lines=4000")) << "an area in use keeps its size: " << b;
    const std::string outA = a.readAll();
    EXPECT_EQ(a.wait(), 0);
    EXPECT_TRUE(contains(outA, "ok\nbits=3000000f")) << outA;
}

TEST(Attach, RequiredLineCountTakesEffectWhenAlone)
{
    World w("required");
    w.probe({"info", "required", "8000"});
    const std::string out = w.probe({"info"});
    EXPECT_TRUE(contains(out, "size=2056192 lines=8000 required=8000 filesize=10000")) << out;
    EXPECT_EQ(QFileInfo(w.area()).size(), 2056192);
}

TEST(Attach, DamagedFilesAreRecreatedWhenAlone)
{
    std::mt19937 rng(7);
    QByteArray random(1 << 20, 0);
    for (char& c : random)
        c = char(rng());
    struct Case {
        const char* name;
        std::function<void(const QString&)> damage;
    } cases[] = {
        {"zero length", [](const QString& f) { writeFile(f, {}); }},
        {"random bytes", [&](const QString& f) { writeFile(f, random); }},
        {"short", [](const QString& f) { writeFile(f, QByteArray(91, 0)); }},
        {"truncated", [](const QString& f) { QFile::resize(f, 8192); }},
        {"wrong magic", [](const QString& f) {
             QByteArray d = readFile(f);
             d[0x20] = 0;
             writeFile(f, d);
         }},
        {"version 3", [](const QString& f) {
             QByteArray d = readFile(f);
             d[0x24] = 3;
             writeFile(f, d);
         }},
    };
    int k = 0;
    for (const Case& c : cases) {
        World w(("damaged" + std::to_string(k++)).c_str());
        w.probe({"register", "Old"});
        c.damage(w.area());
        const std::string out = w.probe({"info", "modules"});
        EXPECT_TRUE(contains(out, "attached=1 size=1032192")) << c.name << ": " << out;
        EXPECT_TRUE(contains(out, "VNTrc=0 \n")) << c.name << ": " << out;
    }
}

TEST(Attach, DamagedRingWordIsWiped)
{
    World w("ringword");
    w.probe({"register", "Old"});
    QByteArray d = readFile(w.area());
    const char word[4] = {5, 0, 1, 0}; // W = 1, R = 5
    d.replace(0, 4, QByteArray(word, 4));
    writeFile(w.area(), d);
    const std::string out = w.probe({"modules"});
    EXPECT_TRUE(contains(out, "VNTrc=0 \n")) << out;
}

TEST(Attach, ForeignFileWhileOthersAreAttachedFailsCleanly)
{
    World w("foreign");
    const QString ready = w.hmi() + "/ready";
    VnTest::Child a = w.start({"register", "M", "ready", ready.toStdString(), "sleep", "4000",
                               "info"});
    ASSERT_TRUE(w.waitForFile(ready));
    // Replace the file under the attached process (which keeps its own mapping).
    const QString other = w.area() + ".new";
    writeFile(other, QByteArray(4096, 'x'));
    ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(w.area()).constData()), 0);
    const std::string b = w.probe({"info", "register", "M"});
    EXPECT_TRUE(contains(b, "attached=0")) << b;
    EXPECT_TRUE(contains(b, "registered=0")) << b;
    EXPECT_TRUE(readFile(w.debugFile()).contains("VnTrc::init reading shmsize failed errno:"));
    const std::string outA = a.readAll();
    EXPECT_EQ(a.wait(), 0);
    EXPECT_TRUE(contains(outA, "attached=1")) << outA;
}

TEST(Attach, UnusableTraceDirectoryTurnsTracingOff)
{
    World w("unusable");
    writeFile(w.hmi() + "/trace", "a file where the directory should be");
    const std::string out = w.probe({"info", "register", "M", "settings"});
    EXPECT_TRUE(contains(out, "attached=0")) << out;
    EXPECT_TRUE(contains(out, "registered=0")) << out;
    EXPECT_TRUE(contains(out, "filesize=10000 numfiles=1 extended=1")) << out;
}

TEST(Attach, ConcurrentRegistrationsOfOneNewModuleMakeOneRecord)
{
    World w("concurrent");
    w.probe({"info"});
    const QString gate = w.hmi() + "/gate";
    std::vector<VnTest::Child> children;
    for (int i = 0; i < 8; ++i)
        children.push_back(w.start({"gate", gate.toStdString(), "register", "NewMod"}));
    writeFile(gate, "go");
    for (auto& c : children) {
        EXPECT_TRUE(contains(c.readAll(), "registered=1"));
        EXPECT_EQ(c.wait(), 0);
    }
    const std::string out = w.probe({"modules"});
    EXPECT_TRUE(contains(out, "VNTrc=0 NewMod=0 \n")) << out;
}

TEST(Attach, StringsFileIsRewrittenOnlyWhenTheDescriptorChanges)
{
    World w("strings");
    w.probe({"register", "Str"});
    const QString file = w.trace() + "/.vntrc_Str";
    const QByteArray first = readFile(file);
    ASSERT_EQ(first.size(), 776);
    struct stat before{};
    ::stat(QFile::encodeName(file).constData(), &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.probe({"register", "Str"});
    struct stat same{};
    ::stat(QFile::encodeName(file).constData(), &same);
    EXPECT_EQ(before.st_mtim.tv_nsec, same.st_mtim.tv_nsec);
    w.probe({"register", "Str", "changed"});
    EXPECT_TRUE(readFile(file).contains("description of bit 5 (changed)\n"));
}
