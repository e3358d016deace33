// Capture of foreign logging: Qt messages and ACE log records become trace statements
// of the library's own module "VNTrc" (common flag bits 6 and 5, the most severe ones
// under bit 1), and TAO's debug level follows common flag bit 4.
//
// ACE keeps its log flags per process but its message callback per thread. The trap
// sets the callback for the loading thread and, through its thread hook, for every
// thread that ACE starts; a process-wide backend (flag CUSTOM) picks up the records of
// all other threads (std::thread, Qt threads), so every record is captured exactly
// once: the backend leaves alone the records that the trap's callback receives.
//
// While a registration is in progress (VnTrc::isInitializing) captured messages go to
// the debugger output, since the trace path cannot take them yet. The trap's Qt handler
// replaces any handler installed before it: a Qt message that is not traced (nor given
// to the debugger output) goes nowhere. A Qt message carries its caller's source
// position when Qt's context has one (docs/decisions.md), else the capture's own.
//
// Threading: captures run in the thread that logs, on the thread-safe trace path. A
// message raised while the same thread is already inside a capture goes to the
// debugger output, which bounds the recursion of a trace path that itself logs.
#include "area/vntrcstate_p.h"
#include "capture/vntrccapture_p.h"
#include "frontend/vntrcappend_p.h"
#include "frontend/vntrcown_p.h"
#include "platform/vnplatform_p.h"
#include "vntrc/vnhmiex.h"

#include <QMessageLogContext>
#include <QtGlobal>

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Priority.h>
#include <ace/Log_Record.h>
#include <ace/Thread_Hook.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Level words and condition bits of the captures.
constexpr unsigned kImportantBit = VnTrcFlag::ImportantErrors; // level 0 captures
constexpr unsigned kAceBit = VnTrcFlag::AceLogging;
constexpr unsigned kQtBit = VnTrcFlag::QtMessages;
constexpr unsigned kTaoRuleBits = VnTrcFlag::TaoLogging | VnTrcFlag::QtMessages;
constexpr unsigned kTaoRaisedLevel = 100;

// Debugger output of a capture while initialising: at most this many bytes.
constexpr int kInitOutputLimit = 1000;

constexpr unsigned levelWord(int level)
{
    return VnTrcCondition::levelWord(unsigned(level));
}

// Captures in progress on this thread; a nested one goes to the debugger output.
thread_local int t_captureDepth = 0;

struct CaptureScope {
    CaptureScope() { ++t_captureDepth; }
    ~CaptureScope() { --t_captureDepth; }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;
    static bool nested() { return t_captureDepth > 0; }
};

// Gives one formatted capture, cut to 1000 bytes, to the debugger output, ending it
// with a line end.
[[gnu::format(printf, 1, 2)]] void debuggerOutputf(const char* format, ...)
{
    char text[kInitOutputLimit + 1];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, kInitOutputLimit, format, args);
    va_end(args);
    if (n < 0)
        return;
    const size_t length = strlen(text); // < kInitOutputLimit
    if (length == 0 || text[length - 1] != '\n') {
        text[length] = '\n';
        text[length + 1] = '\0';
    }
    VnPlatform::debuggerOutput(text);
}

} // namespace

// The trap: ACE's thread hook (every thread ACE starts runs through start) and the
// per-thread ACE log callback. One instance per process, created while the library
// loads and never deleted; it has no data of its own.
class VnTrc_Log_Trap : public ACE_Thread_Hook, public ACE_Log_Msg_Callback {
public:
    VnTrc_Log_Trap();
    ~VnTrc_Log_Trap() override;

    // Runs in every new ACE thread: installs the callback there, runs the thread.
    ACE_THR_FUNC_RETURN start(ACE_THR_FUNC function, void* argument) override;
    // One ACE record of a thread that has the callback.
    void log(ACE_Log_Record& record) override;

    // Turns one ACE record into a trace statement (or a debugger output while
    // initialising). level 0 is the most severe (bit 1), 1..8 go under bit 5.
    static void traceAceRecord(ACE_Log_Record& record, int level);
    // The level of an ACE priority index (the bit number of the priority value).
    static int aceLevel(unsigned long priorityIndex);
    // Sets the callback and the flags on the calling thread's ACE_Log_Msg.
    void installOnThisThread();

    static VnTrc_Log_Trap* s_instance;
    // ACE's process-wide backend for the other threads; never deleted (ACE's own
    // shutdown only forgets it).
    static ACE_Log_Msg_Backend* s_backend;
};

VnTrc_Log_Trap* VnTrc_Log_Trap::s_instance = nullptr;
ACE_Log_Msg_Backend* VnTrc_Log_Trap::s_backend = nullptr;

namespace {

// ACE's process-wide backend: captures the records of threads without the trap's
// callback (threads that ACE did not start). Created once, never deleted.
class AceBackend : public ACE_Log_Msg_Backend {
public:
    int open(const ACE_TCHAR*) override { return 0; }
    int reset() override { return 0; }
    int close() override { return 0; }
    ssize_t log(ACE_Log_Record& record) override
    {
        // The callback receives this record itself.
        ACE_Log_Msg* msg = ACE_Log_Msg::instance();
        if (msg != nullptr && (msg->flags() & ACE_Log_Msg::MSG_CALLBACK) != 0
            && msg->msg_callback()
                == static_cast<ACE_Log_Msg_Callback*>(VnTrc_Log_Trap::s_instance))
            return 0;
        VnTrc_Log_Trap::traceAceRecord(record, VnTrc_Log_Trap::aceLevel(record.priority()));
        return 0;
    }
};

} // namespace

VnTrc_Log_Trap::VnTrc_Log_Trap()
{
    s_instance = this;
    VnHmiEx::initACE();
    ACE_Thread_Hook::thread_hook(this);
    // This pair stays open: ACE stays usable for the life of the process.
    VnHmiEx::initACE();
    s_backend = new AceBackend;
    ACE_Log_Msg::msg_backend(s_backend);
    installOnThisThread();
    ACE_Log_Msg::instance()->set_flags(ACE_Log_Msg::CUSTOM);
    VnHmiEx::finiACE();
    // The TAO level rule runs after every stored line.
    VnTrcInternal::setStoredLineHook(&VnTrcInternal::applyTaoLevel);
    if (VnTrcInternal::ownModuleObj() != nullptr)
        VnTrcInternal::applyTaoLevel();
}

VnTrc_Log_Trap::~VnTrc_Log_Trap()
{
    VnHmiEx::finiACE();
}

void VnTrc_Log_Trap::installOnThisThread()
{
    ACE_Log_Msg* msg = ACE_Log_Msg::instance();
    if (msg == nullptr)
        return;
    msg->clr_flags(ACE_Log_Msg::STDERR);
    msg->msg_callback(this);
    msg->set_flags(ACE_Log_Msg::MSG_CALLBACK);
}

ACE_THR_FUNC_RETURN VnTrc_Log_Trap::start(ACE_THR_FUNC function, void* argument)
{
    VnHmiEx::initACE();
    installOnThisThread();
    ACE_THR_FUNC_RETURN result = 0;
    if (function != nullptr)
        result = function(argument);
    VnHmiEx::finiACE();
    return result;
}

void VnTrc_Log_Trap::log(ACE_Log_Record& record)
{
    traceAceRecord(record, aceLevel(record.priority()));
}

int VnTrc_Log_Trap::aceLevel(unsigned long priorityIndex)
{
    switch (priorityIndex) {
    case 0: // LM_SHUTDOWN
    case 1: // LM_TRACE
        return 8;
    case 2:
        return 7; // LM_DEBUG
    case 3:
        return 6; // LM_INFO
    case 4:
        return 5; // LM_NOTICE
    case 5:
        return 4; // LM_WARNING
    case 6:
        return 3; // LM_STARTUP
    case 7:
        return 2; // LM_ERROR
    case 8:
        return 1; // LM_CRITICAL
    default:
        return 0; // LM_ALERT, LM_EMERGENCY
    }
}

void VnTrc_Log_Trap::traceAceRecord(ACE_Log_Record& record, int level)
{
    const char* name = ACE_Log_Record::priority_name(ACE_Log_Priority(record.type()));
    const char* text = record.msg_data();
    if (name == nullptr)
        name = "";
    if (text == nullptr)
        text = "";
    if (VnTrc::isInitializing() || CaptureScope::nested()) {
        debuggerOutputf("ACE_Log %.100s: %.950s", name, text);
        return;
    }
    CaptureScope scope;
    if (level == 0) {
        if (VnTrcInternal::isTraceOn(0, kImportantBit))
            VNTRC_OWN(kImportantBit, "ACE_Log %.100s: %.1000s", name, text);
        return;
    }
    const unsigned word = levelWord(level);
    if (VnTrcInternal::isTraceOn(word, kAceBit))
        VNTRC_OWN(word | kAceBit, "ACE_Log %.100s: %.1000s", name, text);
}

namespace {

// The source position of a Qt message: the program's, where Qt hands it in the context,
// else this capture's.
struct SourcePosition {
    const char* file;
    int line;
};

// Turns one Qt message into a trace statement, or into a debugger output while
// initialising. level 0 is the most severe (bit 1), 1..6 go under bit 6. format has
// one "%s" for the message; the message is never used as a format.
void traceQtMessage(const char* format, const QString& message, int level, SourcePosition where)
{
    if (VnTrc::isInitializing() || CaptureScope::nested()) {
        // The library module's bits word is the common flags word (0 without an area);
        // reading it does not call the accessor, which may be the caller.
        const unsigned ownBits = VnTrcInternal::commonFlags();
        if (unsigned(level) <= VnTrcCondition::levelOf(ownBits))
            debuggerOutputf(format, message.left(kInitOutputLimit).toUtf8().constData());
        return;
    }
    CaptureScope scope;
    const unsigned word = level == 0 ? 0u : levelWord(level);
    const unsigned bit = level == 0 ? kImportantBit : kQtBit;
    if (!VnTrcInternal::isTraceOn(word, bit))
        return;
    // The formats cut at 3900 characters; converting more would only cost.
    const QByteArray text = message.left(3900).toUtf8();
    VnTrcInternal::ownStatement(where.line, where.file, word | bit, format, text.constData());
}

// The Qt message handler, installed by every module registration. The levels and
// formats are those of docs/decisions.md ("Qt capture"); qInfo, a type newer than the
// rest, keeps level 5 between warnings (3) and debug messages (6).
void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const SourcePosition where = context.file != nullptr && context.line > 0
        ? SourcePosition { context.file, context.line }
        : SourcePosition { __FILE__, __LINE__ };
    switch (type) {
    case QtDebugMsg:
        traceQtMessage("Qt-Debug: %.3900s", message, 6, where);
        break;
    case QtWarningMsg:
        traceQtMessage("Qt-Warning: %.3900s", message, 3, where);
        break;
    case QtCriticalMsg:
        traceQtMessage("Qt-Critical: %.3900s", message, 1, where);
        break;
    case QtFatalMsg:
        traceQtMessage("Qt-Fatal: %.3900s", message, 0, where);
        break;
    case QtInfoMsg:
        traceQtMessage("Qt-Info: %.3900s", message, 5, where);
        break;
    default:
        traceQtMessage("Qt-Logging: %.3900s", message, 1, where);
        break;
    }
    // The registration of the library's own module may be what is running right now
    // in this thread; the accessor is only called once it has finished.
    if (!VnTrc::isInitializing())
        VnTrcInternal::ownModuleObj();
    if (VnTrcInternal::commonFlags() & VnTrcFlag::QtBreak)
        VnPlatform::debugBreak();
}

// TAO's debug level word once found in the process, else null.
unsigned* g_puTaoLevel = nullptr;
// Steered instead while TAO is absent.
unsigned g_uTaoLocalLevel = 0;
// While TAO is not found, it is looked up again when the flags changed or when this
// interval has passed since the last look-up (TAO may be loaded later), never per line.
constexpr long kTaoLookupIntervalMs = 100;
std::atomic<long> g_taoNextLookupMs { 0 };

unsigned* taoLevelWord(bool flagsChanged)
{
    if (unsigned* found = VnAtomic::loadAcquire(g_puTaoLevel))
        return found;
    bool lookUp = flagsChanged;
    if (!lookUp) {
        // One thread per interval looks up.
        const long now = VnPlatform::monotonicMs();
        long next = g_taoNextLookupMs.load(std::memory_order_relaxed);
        lookUp = now >= next
            && g_taoNextLookupMs.compare_exchange_strong(
                next, now + kTaoLookupIntervalMs, std::memory_order_relaxed);
    }
    if (lookUp) {
        if (void* symbol = dlsym(RTLD_DEFAULT, "TAO_debug_level")) {
            unsigned* word = static_cast<unsigned*>(symbol);
            VnAtomic::storeRelease(g_puTaoLevel, word);
            return word;
        }
    }
    return &g_uTaoLocalLevel;
}

// Stores value unless the word holds it already, so that the rule, which runs after
// every stored line, does not keep writing shared cache lines.
void storeIfChanged(unsigned& word, unsigned value)
{
    if (VnAtomic::load(word) != value)
        VnAtomic::store(word, value);
}

} // namespace

namespace {

// The rule's work once a TAO bit is or was on: out of line, so that the usual line,
// with both off, costs two loads.
__attribute__((noinline)) void applyTaoLevelFrom(unsigned flags, unsigned last)
{
    unsigned* level = taoLevelWord(flags != last);
    storeIfChanged(*level, (flags & VnTrcFlag::TaoLogging) ? kTaoRaisedLevel : 0u);
    storeIfChanged(VnTrc_::g_uTaoLastFlags, flags);
}

} // namespace

void VnTrcInternal::applyTaoLevel()
{
    const unsigned flags = commonFlags();
    const unsigned last = VnAtomic::load(VnTrc_::g_uTaoLastFlags);
    if (((flags | last) & kTaoRuleBits) == 0)
        return;
    applyTaoLevelFrom(flags, last);
}

void VnTrcInternal::installQtMessageHandler()
{
    // Every registration installs the handler again, replacing whatever a program
    // installed since: Qt messages belong to the trace.
    qInstallMessageHandler(qtMessageHandler);
}

void VnTrcInternal::createLogTrap()
{
    new VnTrc_Log_Trap;
}

void VnTrc::eventActivities()
{
    if (!VnTrcInternal::validObject(this))
        return;
    VnTrcInternal::applyTaoLevel();
}
