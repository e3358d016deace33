#include "ctlserver.h"

#include "ctlsupport.h"

#include "area/vntrcprivate_p.h"
#include "serverlink/vntrcservicelink_p.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace VnTrcCtl {
namespace {

// The record is a few hundred bytes; anything longer is not the server's.
constexpr int kRecordMax = 4096;
// How long a server that was just started may take to take its lock.
constexpr int kServerUpWaitMs = 5000;
constexpr int kPollMs = 10;
// Descriptors of a process looked at for the server lock.
constexpr int kMaxDescriptors = 4096;
// How long a server that was just started may take to publish its status record.
constexpr int kRecordWaitMs = 2000;

// The record's text, read without following a planted link or blocking on a FIFO, and
// the uid that owns it (-1 when there is none).
QByteArray readRecord(long& owner)
{
    owner = -1;
    const QByteArray path = QFile::encodeName(VnTrcInternal::serverStatusPath());
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray text(kRecordMax, '\0');
    struct stat st { };
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        n = ::pread(fd, text.data(), size_t(text.size()), 0);
        owner = long(st.st_uid);
    }
    ::close(fd);
    if (n <= 0 || n >= kRecordMax)
        return QByteArray();
    text.truncate(int(n));
    return text;
}

// At most 4 KiB of a small file of /proc.
QByteArray readSmall(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    QByteArray text(4096, '\0');
    const ssize_t n = ::read(fd, text.data(), size_t(text.size()));
    ::close(fd);
    text.truncate(n > 0 ? int(n) : 0);
    return text;
}

// The uid a process runs as, or -1 when it is gone.
long uidOfProcess(int pid)
{
    struct stat st { };
    const QByteArray proc = "/proc/" + QByteArray::number(pid);
    return pid > 0 && ::stat(proc.constData(), &st) == 0 ? long(st.st_uid) : -1;
}

// Whether process pid holds a write lock on the server lock file, as /proc/PID/fdinfo
// shows it; nothing when that cannot be seen (another user's process, for a tool that
// is not root). The pid in the lock file is only what some process wrote there.
std::optional<bool> holdsServerLock(int pid)
{
    struct stat lock { };
    if (pid <= 0
        || ::stat(QFile::encodeName(VnTrcInternal::serverLockPath()).constData(), &lock) != 0)
        return false;
    const QByteArray fdDir = "/proc/" + QByteArray::number(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.constData());
    if (!dir)
        return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
    bool held = false;
    int looked = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || ++looked > kMaxDescriptors)
            continue;
        struct stat st { };
        if (::stat((fdDir + "/" + entry->d_name).constData(), &st) != 0 || st.st_ino != lock.st_ino
            || st.st_dev != lock.st_dev)
            continue;
        const QByteArray info
            = readSmall("/proc/" + QByteArray::number(pid) + "/fdinfo/" + entry->d_name);
        if (info.contains("lock:") && info.contains("WRITE")) {
            held = true;
            break;
        }
    }
    ::closedir(dir);
    return held;
}

void parseRecord(const QByteArray& text, long owner, ServerState& state)
{
    int pid = 0;
    for (const QByteArray& line : text.split('\n')) {
        const int blank = line.indexOf(' ');
        if (blank <= 0)
            continue;
        const QByteArray key = line.left(blank);
        const QByteArray value = line.mid(blank + 1);
        if (key == "pid")
            pid = value.toInt();
        else if (key == "traceFile")
            state.traceFile = value;
        else if (key == "refusedTraceFile")
            state.refusedTraceFile = value;
        else if (key == "refusedBecause")
            state.refusedBecause = value;
        else if (key == "linesRead")
            state.linesRead = value.toLongLong();
        else if (key == "lostMarks")
            state.lostMarks = value.toLongLong();
        else if (key == "lastDrainMs")
            state.lastDrainMs = value.toLongLong();
        else if (key == "display")
            state.display = value;
        else if (key == "window")
            state.window = value;
        else if (key == "forward" && state.forwarding.size() < 8)
            state.forwarding.append(value);
    }
    // A record left by a server that was killed, or written by someone else (the trace
    // directory is open to every user: anyone may rename a file of theirs over it), is
    // not the running server's: it must name the server's pid and belong to its user.
    state.hasRecord = pid > 0 && pid == state.pid && owner >= 0 && owner == uidOfProcess(pid)
        && holdsServerLock(pid) != std::optional<bool>(false);
    if (!state.hasRecord) {
        state.traceFile.clear();
        state.refusedTraceFile.clear();
        state.refusedBecause.clear();
        state.linesRead = state.lostMarks = state.lastDrainMs = 0;
        state.display.clear();
        state.window.clear();
        state.forwarding.clear();
    }
}

} // namespace

QList<QPair<QByteArray, QByteArray>> forwardingFields(const QByteArray& line)
{
    QList<QPair<QByteArray, QByteArray>> fields;
    const int reason = line.indexOf(" reason=");
    const QByteArray head = reason < 0 ? line : line.left(reason);
    const QList<QByteArray> words = head.split(' ');
    for (int i = 0; i < words.size(); ++i) {
        const int eq = words[i].indexOf('=');
        if (i < 2 || eq < 0)
            fields.append({ i == 0 ? "name" : i == 1 ? "target" : "word", words[i] });
        else
            fields.append({ words[i].left(eq), words[i].mid(eq + 1) });
    }
    if (reason >= 0)
        fields.append({ "reason", line.mid(reason + 8) });
    return fields;
}

ServerState readServerState()
{
    ServerState state;
    state.flagged = (VnTrcInternal::serviceFlags() & VnTrcInternal::kServerPresent) != 0;
    state.running = VnTrcInternal::serverLockHeld();
    if (state.running) {
        state.pid = VnTrcInternal::serverLockPid();
        long owner = -1;
        const QByteArray text = readRecord(owner);
        parseRecord(text, owner, state);
    }
    return state;
}

QByteArray whyNoServer()
{
    const std::string failure = VnTrcInternal::lastServerStartFailure();
    if (!failure.empty())
        return QByteArray::fromStdString(failure);
    std::string program;
    const std::string problem = VnTrcInternal::serverProgramProblem(&program);
    if (!problem.empty())
        return QByteArray::fromStdString(problem);
    if (VnTrcInternal::serviceFlags() & VnTrcInternal::kServerPresent)
        return "the service flags say a server is present or on its way, but none holds the "
               "server lock (a trace line of a writer replaces it)";
    return "none has been started here; the next trace line starts "
        + QByteArray::fromStdString(program);
}

void noteWindowWithoutDisplay()
{
    // A server that was just started publishes its record within a round or two.
    ServerState state = readServerState();
    for (int waited = 0; state.running && !state.hasRecord && waited < kRecordWaitMs;
         waited += kPollMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        state = readServerState();
    }
    if (!state.hasRecord || state.display != "none")
        return;
    print("note: the trace server (pid " + QByteArray::number(state.pid)
        + ") has no display (no DISPLAY in its environment), so no window can be opened by it;\n"
          "      open one yourself on your display with: vntrcview");
}

int requireServer(const char* command)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerUpWaitMs);
    bool startedAgain = false;
    while (!VnTrcInternal::serverLockHeld()) {
        VnTrcInternal::lookAtServerStart();
        const bool present = VnTrcInternal::serviceFlags() & VnTrcInternal::kServerPresent;
        // The caller's start found a server present that was on its way out (told to end
        // just before, as by deactivate): it has ended since, so a start is due now.
        if (!present && !startedAgain) {
            startedAgain = true;
            VnTrcPrivate::startTraceServer();
            continue;
        }
        // A start that failed cleared the flags and has said why: waiting changes nothing.
        // A server that is only slow to attach keeps them set.
        if (std::chrono::steady_clock::now() >= end || !present)
            return fail(
                QByteArray(command) + ": no trace server runs: " + escapeControls(whyNoServer()));
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return Success;
}

} // namespace VnTrcCtl
