// Capture of Qt messages and ACE log records into the trace, the debugger output while
// initialising, and the TAO level rule.
#include "area/vntrcatomic_p.h"
#include "capture/vntrccapture_p.h"
#include "helpers/capture_ring.h"
#include "support/testsupport.h"

#include <QMessageLogContext>
#include <QString>
#include <QThread>
#include <QtGlobal>

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <ace/Thread_Manager.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

using namespace CaptureTest;

namespace {

NoTraceServer g_noTraceServer;
// Qt's default handler writes standard error, not the journal, also when standard error
// is not a terminal.
const bool g_qtLogsToStderr = (setenv("QT_FORCE_STDERR_LOGGING", "1", 1), true);

constexpr unsigned kImportant = VnTrcFlag::ImportantErrors;
constexpr unsigned kAce = VnTrcFlag::AceLogging;
constexpr unsigned kQt = VnTrcFlag::QtMessages;
constexpr unsigned kBitLevel = VnTrcFlag::AddBitLevel;

struct Capture : ::testing::Test {
    void SetUp() override
    {
        ASSERT_NE(own(), nullptr);
        setOwnWord(0, 0);
        takeLines();
    }
    void TearDown() override
    {
        setOwnWord(0, 0);
        takeLines();
    }
};

void qtMessage(QtMsgType type, const QString& text)
{
    qt_message_output(type, QMessageLogContext(), text);
}

const char* qtTypeName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    default:
        return "other";
    }
}

// Everything the calling code writes to standard error (the debugger output) between
// construction and text().
class StderrCapture {
public:
    StderrCapture()
    {
        m_path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/stderr.txt";
        fflush(stderr);
        m_saved = dup(2);
        const int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text()
    {
        restore();
        return VnTest::readFile(QString::fromStdString(m_path)).toStdString();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }
    std::string m_path;
    int m_saved = -1;
};

// Makes the library count as initialising while it lives.
struct Initialising {
    Initialising() { VnAtomic::add(VnTrc_::g_iInitCounter, 1); }
    ~Initialising() { VnAtomic::add(VnTrc_::g_iInitCounter, -1); }
};

} // namespace

TEST_F(Capture, QtMessageTypesGetTheirLevelAndConditionWord)
{
    struct Case {
        QtMsgType type;
        unsigned levelField;
        unsigned bits;
        const char* expected; // null: not traced
    };
    const Case cases[] = {
        // The level field 2 passes levels 1..3.
        { QtDebugMsg, 2, kQt, nullptr },
        { QtWarningMsg, 2, kQt, "Qt-Warning: m (bit:06 lev:3) " },
        { QtCriticalMsg, 2, kQt, "Qt-Critical: m (bit:06 lev:1) " },
        { QtInfoMsg, 3, kQt, nullptr },
        { QtInfoMsg, 4, kQt, "Qt-Info: m (bit:06 lev:5) " },
        { QtDebugMsg, 4, kQt, nullptr },
        { QtDebugMsg, 5, kQt, "Qt-Debug: m (bit:06 lev:6) " },
        // Bit 6 off: nothing but fatal messages (bit 1) would pass.
        { QtWarningMsg, 7, kImportant, nullptr },
        { QtCriticalMsg, 7, kImportant, nullptr },
        // Bit 7 breaks only into an attached debugger: this process goes on.
        { QtWarningMsg, 7, kQt | VnTrcFlag::QtBreak, "Qt-Warning: m (bit:06 lev:3) " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
            << qtTypeName(c.type) << " field " << c.levelField << " bits 0x" << std::hex << c.bits);
        setOwnWord(c.levelField, c.bits | kBitLevel);
        qtMessage(c.type, QStringLiteral("m"));
        const auto lines = takeLines();
        if (c.expected) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.expected);
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}

namespace {

std::vector<std::string> g_handed;
QtMessageHandler g_trapHandler = nullptr;

void recordingHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_handed.push_back(message.toStdString());
}

// A handler that hands every message on to the one it replaced, the trap's.
void chainingHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    g_handed.push_back("chained " + message.toStdString());
    g_trapHandler(type, context, message);
}

} // namespace

// The trap's handler replaces the one installed before it: what the trap does not trace
// goes nowhere, not to that handler.
TEST_F(Capture, QtMessagesNotTracedGoNowhere)
{
    // A program's handler, then registrations that install the trap's on top of it.
    g_trapHandler = qInstallMessageHandler(recordingHandler);
    VnTrcInternal::installQtMessageHandler();
    VnTrcInternal::installQtMessageHandler();
    g_handed.clear();
    setOwnWord(2, kQt);
    qtMessage(QtWarningMsg, QStringLiteral("traced"));
    qtMessage(QtDebugMsg, QStringLiteral("too verbose"));
    setOwnWord(7, kImportant);
    qtMessage(QtCriticalMsg, QStringLiteral("bit 6 off"));
    EXPECT_TRUE(g_handed.empty()) << g_handed.front();
    EXPECT_EQ(takeLines(), std::vector<std::string> { "Qt-Warning: traced" });

    // A handler installed after the trap's that hands the message on to it: the trap
    // traces it or drops it, and hands nothing back.
    qInstallMessageHandler(chainingHandler);
    g_handed.clear();
    qtMessage(QtWarningMsg, QStringLiteral("not traced"));
    setOwnWord(2, kQt);
    qtMessage(QtWarningMsg, QStringLiteral("traced once"));
    EXPECT_EQ(g_handed, (std::vector<std::string> { "chained not traced", "chained traced once" }));
    EXPECT_EQ(takeLines(), std::vector<std::string> { "Qt-Warning: traced once" });

    qInstallMessageHandler(nullptr);
    VnTrcInternal::installQtMessageHandler();
}

// With nothing traced, no Qt message reaches standard error (Qt's default handler is
// replaced too).
TEST_F(Capture, QtMessagesNotTracedDoNotReachStandardError)
{
    std::string output;
    const int status = VnTest::run(
        { "/bin/sh", "-c", "exec \"$0\" qt-warning 2>&1", VnTest::helper("capture_late") },
        &output);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("nobody traces"), std::string::npos) << output;
    EXPECT_TRUE(takeLines().empty());
}

// The file/line suffix of a Qt message names the program's source position.
TEST_F(Capture, QtMessageContextGivesTheSourcePosition)
{
    setOwnWord(7, kQt | VnTrcFlag::AddFileLine);
    qt_message_output(QtWarningMsg, QMessageLogContext("app/widget.cpp", 42, "paint", "default"),
        QStringLiteral("with context"));
    qtMessage(QtWarningMsg, QStringLiteral("without"));
    const auto lines = takeLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Qt-Warning: with context  app/widget.cpp/42");
    // Without a context: the position of the capture itself.
    EXPECT_NE(lines[1].find("Qt-Warning: without  "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("vntrclogtrap.cpp/"), std::string::npos) << lines[1];
}

TEST_F(Capture, QtMessageTextIsNeverAFormatAndIsCut)
{
    setOwnWord(7, kQt);
    const QString percent = QStringLiteral("100% %s %n %d %%");
    qtMessage(QtWarningMsg, percent);
    const QString longText(5000, QLatin1Char('x'));
    qtMessage(QtCriticalMsg, longText);
    qtMessage(QtWarningMsg, QString());
    qtMessage(QtWarningMsg, QString::fromUtf8("\xc3\x84rger"));

    const auto lines = takeLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Qt-Warning: 100% %s %n %d %%");
    EXPECT_EQ(lines[1], "Qt-Critical: " + std::string(3900, 'x'));
    EXPECT_EQ(lines[2], "Qt-Warning: ");
    EXPECT_EQ(lines[3], "Qt-Warning: \xc3\x84rger");
}

TEST_F(Capture, AcePrioritiesGetTheirLevels)
{
    struct Case {
        ACE_Log_Priority priority;
        const char* suffix;
    };
    const Case cases[] = {
        { LM_SHUTDOWN, "(bit:05 lev:8)" },
        { LM_TRACE, "(bit:05 lev:8)" },
        { LM_DEBUG, "(bit:05 lev:7)" },
        { LM_INFO, "(bit:05 lev:6)" },
        { LM_NOTICE, "(bit:05 lev:5)" },
        { LM_WARNING, "(bit:05 lev:4)" },
        { LM_STARTUP, "(bit:05 lev:3)" },
        { LM_ERROR, "(bit:05 lev:2)" },
        { LM_CRITICAL, "(bit:05 lev:1)" },
        { LM_ALERT, "(bit:01 lev:1)" },
        { LM_EMERGENCY, "(bit:01 lev:1)" },
    };
    setOwnWord(7, kAce | kImportant | kBitLevel);
    for (const Case& c : cases) {
        const std::string name = ACE_Log_Record::priority_name(c.priority);
        SCOPED_TRACE(name);
        ACE_DEBUG((c.priority, "%s\n", "a 100% record"));
        const auto lines = takeLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "ACE_Log " + name + ": a 100% record " + c.suffix + " ");
    }
}

TEST_F(Capture, AceRecordsFollowBitsAndLevelField)
{
    struct Case {
        ACE_Log_Priority priority;
        unsigned levelField;
        unsigned bits;
        bool traced;
    };
    const Case cases[] = {
        { LM_ERROR, 1, kAce, true },
        { LM_STARTUP, 1, kAce, false },
        { LM_ERROR, 7, kImportant, false },
        { LM_EMERGENCY, 0, kImportant, true },
        { LM_EMERGENCY, 7, kAce, false },
        { LM_DEBUG, 6, kAce, true },
        { LM_TRACE, 6, kAce, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << ACE_Log_Record::priority_name(c.priority) << " field "
                                        << c.levelField << " bits 0x" << std::hex << c.bits);
        setOwnWord(c.levelField, c.bits);
        ACE_DEBUG((c.priority, "r\n"));
        EXPECT_EQ(takeLines().size(), c.traced ? 1u : 0u);
    }
}

TEST_F(Capture, EveryThreadIsCapturedExactlyOnce)
{
    setOwnWord(7, kAce | kQt);
    auto logBoth = [](const char* where) {
        qWarning("qt from %s", where);
        ACE_DEBUG((LM_ERROR, "ace from %s\n", where));
    };
    logBoth("main");
    std::thread([&] { logBoth("std::thread"); }).join();
    std::unique_ptr<QThread> qtThread(QThread::create([&] { logBoth("QThread"); }));
    qtThread->start();
    ASSERT_TRUE(qtThread->wait(10000));
    struct AceThread {
        static ACE_THR_FUNC_RETURN run(void* f)
        {
            (*static_cast<decltype(logBoth)*>(f))("ace thread");
            return 0;
        }
    };
    ASSERT_NE(ACE_Thread_Manager::instance()->spawn(&AceThread::run, &logBoth), -1);
    ACE_Thread_Manager::instance()->wait();

    auto lines = takeLines();
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = {
        "ACE_Log LM_ERROR: ace from QThread",
        "ACE_Log LM_ERROR: ace from ace thread",
        "ACE_Log LM_ERROR: ace from main",
        "ACE_Log LM_ERROR: ace from std::thread",
        "Qt-Warning: qt from QThread",
        "Qt-Warning: qt from ace thread",
        "Qt-Warning: qt from main",
        "Qt-Warning: qt from std::thread",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(Capture, WhileInitialisingCapturesGoToTheDebuggerOutput)
{
    struct Case {
        unsigned levelField;
        QtMsgType type;
        bool shown;
    };
    const Case cases[] = {
        { 0, QtCriticalMsg, true },
        { 0, QtWarningMsg, false },
        { 0, QtDebugMsg, false },
        { 4, QtDebugMsg, false },
        { 5, QtDebugMsg, true },
        { 2, QtWarningMsg, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << qtTypeName(c.type) << " field " << c.levelField);
        setOwnWord(c.levelField, kQt | kAce | kImportant);
        std::string output;
        {
            Initialising initialising;
            StderrCapture capture;
            qtMessage(c.type, QStringLiteral("early %s"));
            output = capture.text();
        }
        EXPECT_TRUE(takeLines().empty());
        // Shown: the debugger output. Not shown: nowhere (no other handler gets it).
        if (c.shown)
            EXPECT_NE(output.find(": early %s\n"), std::string::npos) << output;
        else
            EXPECT_EQ(output, "");
    }

    setOwnWord(0, 0);
    std::string output;
    {
        Initialising initialising;
        StderrCapture capture;
        ACE_DEBUG((LM_ERROR, "%s\n", std::string(2000, 'y').c_str()));
        output = capture.text();
    }
    EXPECT_TRUE(takeLines().empty());
    // The text is cut at 950 characters; a line end is added.
    EXPECT_EQ(output, "ACE_Log LM_ERROR: " + std::string(950, 'y') + "\n");
}

namespace {

// TAO's level word of the test library, loaded into the global scope.
unsigned* loadFakeTao()
{
    const std::string path = VnTest::binDir() + "/libfake_tao.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle)
        return nullptr;
    return static_cast<unsigned*>(dlsym(handle, "TAO_debug_level"));
}

} // namespace

TEST_F(Capture, TaoLevelFollowsBitFourAfterEveryStoredLine)
{
    unsigned* tao = loadFakeTao();
    ASSERT_NE(tao, nullptr) << dlerror();

    struct Step {
        unsigned flags; // bits 4 and 6 of the common flags word
        int presetLevel; // set by other code before the line, -1 = untouched
        unsigned expected;
    };
    constexpr unsigned kTao = VnTrcFlag::TaoLogging;
    const Step steps[] = {
        { 0, -1, 0 }, // switched off (bit 6 was on at load): reset to 0
        { 0, 7, 7 }, // bits 4 and 6 off for a second line: other code's level stays
        { kTao, -1, 100 }, // switched on: raised
        { kTao, 7, 100 }, // and kept raised at every line
        { 0, -1, 0 }, // switched off again: reset
        { 0, 9, 9 }, // then left alone
        { kQt, 9, 0 }, // bit 6 on, bit 4 off: every line resets
        { kQt, 3, 0 },
        { kTao | kQt, -1, 100 },
    };
    int index = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << index++);
        setOwnWord(0, s.flags);
        if (s.presetLevel >= 0)
            VnAtomic::store(*tao, unsigned(s.presetLevel));
        own()->trace("a stored line");
        EXPECT_EQ(VnAtomic::load(*tao), s.expected);
        EXPECT_EQ(VnAtomic::load(VnTrc_::g_uTaoLastFlags), s.flags);
    }

    // eventActivities applies the rule without a line.
    setOwnWord(0, kTao);
    VnAtomic::store(*tao, 5u);
    VnTrcPrivate::eventActivities(own());
    EXPECT_EQ(VnAtomic::load(*tao), 100u);
}

// TAO loaded after the library, while bit 4 is on: found within the retry interval of
// the look-up, not after a number of lines.
TEST_F(Capture, TaoLoadedLaterIsFoundByTime)
{
    setOwnWord(0, VnTrcFlag::TaoLogging);
    std::string output;
    const int status = VnTest::run(
        { VnTest::helper("capture_late"), "tao", VnTest::binDir() + "/libfake_tao.so" }, &output);
    EXPECT_EQ(status, 0) << output;
    takeLines();
}

TEST_F(Capture, FatalQtMessageIsTracedBeforeTheProcessEnds)
{
    struct Case {
        unsigned bits;
        bool traced;
    };
    const Case cases[] = { { kImportant, true }, { kImportant | kQt, true }, { kQt, false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bits 0x" << std::hex << c.bits);
        setOwnWord(0, c.bits | kBitLevel);
        VnTest::Child child = VnTest::spawn({ VnTest::helper("capture_fatal") });
        EXPECT_EQ(child.wait(), 128 + SIGABRT);
        const auto lines = takeLines();
        if (c.traced) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "Qt-Fatal: the end, 100% sure (bit:01 lev:1) ");
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}
