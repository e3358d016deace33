// The service link to the trace server and the on-demand start of the server.
//
// Clients of one machine agree through the service-client block (a 12-byte named
// shared-memory segment) whether a server is present or being started: bit 0 of its
// flags word is set by the client that starts a server, bit 1 by the server while it
// runs. The line path tests the flags with one atomic load and no lock; the segment's
// lock is only taken to change the word.
//
// A server killed without clearing the flags would leave them set for good, and no
// client would ever start another one. A running server holds an exclusive lock on
// its lock file in the trace directory, so a client that finds the flags set but that
// lock free knows the server died: it clears the flags and starts a new server. This
// test costs system calls, so it never runs per line: only at load, and rate-limited
// where a writer asks whether a server is present (the ring's slow path and the
// terminate case).
//
// A start that fails is never silent: the writer that starts the server watches it
// come up (its standard error is a pipe to that writer until then) and writes one line
// per cause to the debug text file: not found on PATH, not executable, ended at once
// (with the first line it wrote), or still not attached after a while. After a failed
// start the next attempt waits kStartRetryMs, so that a machine without a working
// server costs its writers one clock read per line, not a process start.
#include "serverlink/vntrcservicelink_p.h"

#include "area/vntrcstate_p.h"
#include "area/vntrcdirectory_p.h"
#include "vntrc/vntrclock.h"
#include "platform/vnplatform_p.h"

#include <QFile>
#include <QSharedMemory>

#include <ace/Process_Mutex.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace {

constexpr int kBlockSize = int(sizeof(VnTrcSvcClientData_));
constexpr const char* kServerCommand = "vntrcsvc -Quiet";
// How often one process may test the server lock file when the flags say a server is
// present.
constexpr long kLivenessIntervalMs = 250;

// The service link of this process: set up once at load, torn down at unload.
struct ServiceLink {
    VnTrcSvcClientData_* pData = nullptr;
    QSharedMemory* pShm = nullptr;
};
ServiceLink g_link;

// Depth of the calling thread inside lockServiceLink's call of QSharedMemory::lock.
thread_local int t_linkLockDepth = 0;
// QSharedMemory's lock excludes processes, not the threads sharing one object (a
// second lock() in the same process reports success at once): this mutex excludes
// the threads of this process.
std::mutex g_linkThreadMutex;

// This process started a server. The segment goes away with the last detach, which
// would reset the flags while the new server is still on its way, so the process waits
// at unload until the server is up.
std::atomic<bool> g_spawnedServer{false};
constexpr long kServerBootWaitMs = 3000;

// Milliseconds of the monotonic clock when this process last tested the server lock.
std::atomic<long> g_lastLivenessTestMs{-kLivenessIntervalMs};

// Causes of a failed start; each is written to the debug text file once per process.
enum StartFailure : unsigned {
    StartNotFound = 0x1,
    StartNotExecutable = 0x2,
    StartExitedAtOnce = 0x4,
    StartNotAttached = 0x8,
    StartSpawnFailed = 0x10,
};
std::atomic<unsigned> g_reportedStartFailures{0};
// The least time between a failed start and the next attempt of this process.
constexpr long kStartRetryMs = 250;
constexpr long kNoFailedStart = std::numeric_limits<long>::min() / 2;
std::atomic<long> g_lastFailedStartMs{kNoFailedStart};
// How long the starting writer watches a new server come up, and how often it looks.
constexpr long kStartWatchMs = 2000;
constexpr int kStartPollMs = 10;
// Longest first line of a server that ended at once that is kept.
constexpr size_t kFirstLineMax = 300;
// The last failure in words, for the control tool.
std::mutex g_lastFailureMutex;
std::string g_lastFailure;

VnTrcSvcClientData_* linkData() { return VnAtomic::loadAcquire(g_link.pData); }
QSharedMemory* linkShm() { return VnAtomic::loadAcquire(g_link.pShm); }

using VnPlatform::monotonicMs;

// True once per kLivenessIntervalMs in this process (the caller then tests the lock).
bool livenessTestDue()
{
    const long now = monotonicMs();
    long last = g_lastLivenessTestMs.load(std::memory_order_relaxed);
    if (now - last < kLivenessIntervalMs)
        return false;
    return g_lastLivenessTestMs.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

// A server once ran here (bit 1, which only a server holding its lock sets) or a
// writer has been waiting for room while bit 0 alone is set, yet nobody holds the
// server lock: the server died.
bool serverDied(unsigned flags)
{
    if (!(flags & VnTrcInternal::kServerPresent))
        return false;
    const bool waited = VnTrcInternal::attached()
                        && VnAtomic::load(VnTrc_::g_pTrace->bClientWaiting) != 0;
    if (!(flags & VnTrcInternal::kServerRunning) && !waited)
        return false; // bit 0 alone: a server may be on its way
    return !VnTrcInternal::serverLockHeld();
}

enum class Launch { Up, Failed, NotAttached };
Launch launchServer();
void clearLastFailure();

// Starts a server under the machine-wide start mutex with the double test. With
// replaceDead, a server whose flags are set but whose lock is free counts as absent.
void startServerLocked(bool replaceDead)
{
    // A trace line written while this thread starts a server (a captured Qt warning of
    // the segment lock, say) must not wait for the start mutex this thread holds.
    static thread_local bool t_starting = false;
    if (t_starting)
        return;
    struct StartingScope {
        StartingScope() { t_starting = true; }
        ~StartingScope() { t_starting = false; }
    } starting;
    ACE_Process_Mutex mutex(VnPlatform::ipcName("VnTrcStartServerMtx").c_str());
    if (mutex.acquire() != 0)
        return;
    bool start = true;
    const int how = VnTrcInternal::lockServiceLink();
    if (how != VnTrcInternal::LinkLockFailed && linkData()) {
        unsigned& word = linkData()->uServerFlags;
        const unsigned flags = VnAtomic::load(word);
        if (flags & VnTrcInternal::kServerPresent) {
            if (replaceDead && serverDied(flags))
                VnAtomic::andBits(word, ~VnTrcInternal::kServerPresent);
            else
                start = false;
        }
        if (start)
            VnAtomic::orBits(word, VnTrcInternal::kServerStarted);
    }
    VnTrcInternal::unlockServiceLink(how);
    if (start) {
        switch (launchServer()) {
        case Launch::Failed:
            VnTrcInternal::changeServiceFlags(0, VnTrcInternal::kServerStarted);
            g_lastFailedStartMs.store(monotonicMs(), std::memory_order_relaxed);
            break;
        case Launch::Up:
            clearLastFailure();
            g_spawnedServer.store(true, std::memory_order_relaxed);
            break;
        case Launch::NotAttached:
            break; // already waited for it; bit 0 stays, so no second one is started
        }
    }
    mutex.release();
}

// Splits a command line at blanks; double or single quotes group blanks into one
// argument and are removed. Nothing else is interpreted: "%" and "\" stay as they are.
std::vector<std::string> splitCommandLine(const char* commandLine)
{
    std::vector<std::string> args;
    std::string current;
    bool inArg = false;
    char quote = 0;
    for (const char* p = commandLine; *p; ++p) {
        const char c = *p;
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                current += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inArg = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inArg)
                args.push_back(current);
            current.clear();
            inArg = false;
        } else {
            current += c;
            inArg = true;
        }
    }
    if (inArg)
        args.push_back(current);
    return args;
}

bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
           && ::access(path.c_str(), X_OK) == 0;
}

bool isRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program's path as execvp would find it, "" when there is none. notExecutable, when
// given, gets the first file of that name that was passed over for lack of permission.
std::string findProgram(const std::string& name, std::string* notExecutable = nullptr)
{
    const auto passOver = [&](const std::string& candidate) {
        if (notExecutable && notExecutable->empty() && isRegularFile(candidate))
            *notExecutable = candidate;
    };
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name))
            return name;
        passOver(name);
        return std::string();
    }
    const char* pathVar = std::getenv("PATH");
    const char* p = pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const char* end = std::strchr(p, ':');
        const size_t length = end ? size_t(end - p) : std::strlen(p);
        std::string candidate;
        if (length == 0)
            candidate.push_back('.'); // an empty entry is the current directory
        else
            candidate.append(p, length);
        candidate.push_back('/');
        candidate.append(name);
        if (isExecutableFile(candidate))
            return candidate;
        passOver(candidate);
        if (!end)
            return std::string();
        p = end + 1;
    }
}

// In the grandchild, between fork and exec: only async-signal-safe calls. The new
// program gets default signal handling, no blocked signals, /dev/null as standard
// input and output, errorFd (or /dev/null when it is -1) as standard error, and no
// descriptor above 2.
[[noreturn]] void execProgram(const char* path, char* const* argv, int reportFd, int errorFd)
{
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(errorFd >= 0 ? errorFd : null, 2);
        if (null > 2)
            ::close(null);
    }
    // Marks rather than closes, so that the report pipe stays open until exec.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 4096; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(path, argv, environ);
    const int error = errno;
    VnPlatform::writeAll(reportFd, &error, sizeof error);
    ::_exit(127);
}

// The result of spawnDetached: the new process's id or -1, and the error of a failed exec.
struct SpawnResult {
    int pid = -1;
    int execError = 0;
};

// Starts program with args as a child of init (double fork) without waiting for it;
// errorFd, when not -1, becomes its standard error.
SpawnResult spawnDetached(const std::string& program, const std::vector<std::string>& args,
                          int errorFd)
{
    SpawnResult result;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return result;
    // Double fork: the program becomes a child of init and never a zombie of ours.
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return result;
    }
    if (middle == 0) {
        ::close(report[0]);
        ::setsid(); // away from the caller's terminal and its signals
        const pid_t child = ::fork();
        if (child == 0)
            execProgram(program.c_str(), argv.data(), report[1], errorFd);
        const int pid = child;
        VnPlatform::writeAll(report[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int pid = -1;
    if (VnPlatform::readAll(report[0], &pid, sizeof pid) != sizeof pid)
        pid = -1;
    // The pipe closes at the exec; a failed exec sends its error number first.
    if (pid > 0 && VnPlatform::readAll(report[0], &result.execError, sizeof result.execError)
                       == sizeof result.execError)
        pid = -1;
    ::close(report[0]);
    result.pid = pid > 0 ? pid : -1;
    return result;
}

// Keeps the failure for the control tool and writes it to the debug text file, once
// per process and cause.
void reportStartFailure(StartFailure cause, const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(g_lastFailureMutex);
        g_lastFailure = text;
    }
    if (g_reportedStartFailures.fetch_or(cause, std::memory_order_relaxed) & cause)
        return;
    VnTrc::ods("VnTrc::startTraceServer: %.900s\n", text.c_str());
}

void clearLastFailure()
{
    std::lock_guard<std::mutex> lock(g_lastFailureMutex);
    g_lastFailure.clear();
}

// A server has marked itself running in the flags (or, without a link, holds its lock).
bool serverUp()
{
    if (VnTrcSvcClientData_* data = linkData())
        if (VnAtomic::load(data->uServerFlags) & VnTrcInternal::kServerRunning)
            return true;
    return VnTrcInternal::serverLockHeld();
}

// Watches a started server until it is up, ends, or kStartWatchMs pass. The server's
// standard error is errorFd's pipe: its end means the server ended.
Launch watchStart(const std::string& program, int pid, int errorFd)
{
    std::string firstLine;
    bool lineComplete = false;
    const long end = monotonicMs() + kStartWatchMs;
    while (!serverUp()) {
        const long left = end - monotonicMs();
        if (left <= 0) {
            reportStartFailure(StartNotAttached,
                program + " (pid " + std::to_string(pid) + ") runs but has not attached to the "
                + "trace area in " + QFile::encodeName(VnTrc::getDirectory()).toStdString()
                + " after " + std::to_string(kStartWatchMs) + " ms");
            return Launch::NotAttached;
        }
        pollfd p { errorFd, POLLIN, 0 };
        if (::poll(&p, 1, int(std::min<long>(left, kStartPollMs))) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(errorFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            // Another server may have won the race for the lock: then one runs.
            if (serverUp())
                return Launch::Up;
            reportStartFailure(StartExitedAtOnce,
                program + " exited at once"
                + (firstLine.empty() ? std::string(" without a word") : ": " + firstLine));
            return Launch::Failed;
        }
        for (ssize_t i = 0; i < n && !lineComplete; ++i) {
            if (buffer[i] == '\n')
                lineComplete = true;
            else if (firstLine.size() < kFirstLineMax)
                firstLine.push_back(buffer[i]);
        }
    }
    return Launch::Up;
}

// Finds the server program as the start does; returns why it cannot be started ("" when
// program was found).
std::string findServerProgram(const std::string& name, std::string& program)
{
    std::string notExecutable;
    program = findProgram(name, &notExecutable);
    if (!program.empty())
        return std::string();
    if (!notExecutable.empty())
        return notExecutable + " is not executable";
    const char* path = std::getenv("PATH");
    return name + " not found on PATH (" + (path ? path : "unset") + ")";
}

// Starts the server program and watches it come up.
Launch launchServer()
{
    const std::vector<std::string> args = splitCommandLine(kServerCommand);
    std::string program;
    const std::string problem = findServerProgram(args.front(), program);
    if (program.empty()) {
        reportStartFailure(problem.find(" not found ") != std::string::npos ? StartNotFound
                                                                             : StartNotExecutable,
            problem);
        return Launch::Failed;
    }
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        errorPipe[0] = -1;
        errorPipe[1] = -1;
    }
    const SpawnResult spawned = spawnDetached(program, args, errorPipe[1]);
    if (errorPipe[1] >= 0)
        ::close(errorPipe[1]);
    Launch launch = Launch::Failed;
    if (spawned.pid > 0)
        launch = errorPipe[0] >= 0 ? watchStart(program, spawned.pid, errorPipe[0]) : Launch::Up;
    else if (spawned.execError)
        reportStartFailure(StartNotExecutable,
            program + " is not executable: " + std::strerror(spawned.execError));
    else
        reportStartFailure(StartSpawnFailed, "cannot start " + program);
    if (errorPipe[0] >= 0)
        ::close(errorPipe[0]);
    return launch;
}

} // namespace

// ---------------------------------------------------------------------------
// Service-client block and its lock
// ---------------------------------------------------------------------------

void VnTrcInternal::setupServiceLink()
{
    VnTrcLock fileLock(tracePath(".vntrc.shmsvcMtx"), VnTrcLock::BlockingLock);
    if (!fileLock.truelyBlocked())
        return;
    auto* shm = new QSharedMemory(QString::fromStdString(VnPlatform::ipcName("VnTrcSvcClientShm")));
    // Under the file lock: attach first, create only when there is no segment. create()
    // on an existing segment would reset its lock while another process holds it.
    bool created = false;
    if (!shm->attach(QSharedMemory::ReadWrite) && shm->error() == QSharedMemory::NotFound)
        created = shm->create(kBlockSize, QSharedMemory::ReadWrite);
    auto* data = static_cast<VnTrcSvcClientData_*>(shm->data());
    VnAtomic::storeRelease(g_link.pShm, shm);
    VnAtomic::storeRelease(g_link.pData, data);
    if (data && created) {
        const int how = lockServiceLink();
        if (how != LinkLockFailed) {
            VnAtomic::store(data->uCreated, 1u);
            VnAtomic::store(data->uReserved, 0u);
            VnAtomic::store(data->uServerFlags, 0u);
        }
        unlockServiceLink(how);
    }
    // Stale flags of a server that died: the next line of this process starts one.
    if (data && (VnAtomic::load(data->uServerFlags) & kServerRunning) && !serverLockHeld())
        changeServiceFlags(0, kServerPresent);
}

void VnTrcInternal::teardownServiceLink()
{
    QSharedMemory* shm = linkShm();
    if (!shm)
        return;
    if (g_spawnedServer.load(std::memory_order_relaxed) && linkData()) {
        const long end = monotonicMs() + kServerBootWaitMs;
        while (!(VnAtomic::load(linkData()->uServerFlags) & kServerRunning) && !serverLockHeld()
               && (VnAtomic::load(linkData()->uServerFlags) & kServerStarted)
               && monotonicMs() < end)
            ::usleep(10000);
    }
    VnAtomic::storeRelease(g_link.pData, static_cast<VnTrcSvcClientData_*>(nullptr));
    VnAtomic::storeRelease(g_link.pShm, static_cast<QSharedMemory*>(nullptr));
    // The last detach removes the segment and then its key file. Under the same lock as
    // the attach, or a process attaching in between creates a new segment under the old
    // key file, loses it with the file, and the machine ends up with two blocks (and two
    // servers started).
    VnTrcLock fileLock(tracePath(".vntrc.shmsvcMtx"), VnTrcLock::BlockingLock);
    shm->detach();
    delete shm;
}

bool VnTrcInternal::serviceLinkExists() { return linkData() && linkShm(); }

int VnTrcInternal::lockServiceLink()
{
    QSharedMemory* shm = linkShm();
    if (!shm)
        return LinkLockFailed;
    if (t_linkLockDepth != 0)
        return LinkReentered;
    ++t_linkLockDepth;
    g_linkThreadMutex.lock();
    const bool locked = shm->lock();
    if (!locked)
        g_linkThreadMutex.unlock();
    --t_linkLockDepth;
    return locked ? LinkLocked : LinkLockFailed;
}

void VnTrcInternal::unlockServiceLink(int lockResult)
{
    QSharedMemory* shm = linkShm();
    if (shm && lockResult == LinkLocked) {
        shm->unlock();
        g_linkThreadMutex.unlock();
    }
}

unsigned VnTrcInternal::serviceFlags()
{
    VnTrcSvcClientData_* data = linkData();
    return data ? VnAtomic::load(data->uServerFlags) : 0u;
}

bool VnTrcInternal::changeServiceFlags(unsigned setBits, unsigned clearBits)
{
    if (!serviceLinkExists())
        return false;
    const int how = lockServiceLink();
    if (how != LinkLockFailed) {
        unsigned& word = linkData()->uServerFlags;
        VnAtomic::orBits(word, setBits);
        VnAtomic::andBits(word, ~clearBits);
    }
    unlockServiceLink(how);
    return how != LinkLockFailed;
}

// ---------------------------------------------------------------------------
// Server lock file
// ---------------------------------------------------------------------------

QString VnTrcInternal::serverLockPath() { return tracePath(".vntrc.serverLock"); }

QString VnTrcInternal::serverStatusPath() { return tracePath(".vntrc.serverStatus"); }

bool VnTrcInternal::serverLockHeld()
{
    // A missing file: no server ever ran here.
    return VnPlatform::fileLockedByAnyone(serverLockPath());
}

int VnTrcInternal::serverLockPid()
{
    const QByteArray path = QFile::encodeName(serverLockPath());
    // O_NONBLOCK: a FIFO planted under the name must not hang the reader.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return 0;
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    return n > 0 ? std::atoi(text) : 0;
}

// ---------------------------------------------------------------------------
// Server start
// ---------------------------------------------------------------------------

bool VnTrcInternal::isServerStartedOrRunning()
{
    VnTrcSvcClientData_* data = linkData();
    if (!data || !linkShm())
        return false;
    unsigned flags = VnAtomic::load(data->uServerFlags);
    if ((flags & kServerPresent) && livenessTestDue() && serverDied(flags)) {
        startServerLocked(true);
        flags = VnAtomic::load(data->uServerFlags);
    }
    return (flags & kServerPresent) != 0;
}

void VnTrc::startTraceServer()
{
    // The line path: one atomic load while a server is present.
    VnTrcSvcClientData_* data = linkData();
    if (data && (VnAtomic::load(data->uServerFlags) & VnTrcInternal::kServerPresent))
        return;
    // Without a server that starts: one clock read until the next attempt is due.
    if (monotonicMs() - g_lastFailedStartMs.load(std::memory_order_relaxed) < kStartRetryMs)
        return;
    startServerLocked(false);
}

std::string VnTrcInternal::serverProgramProblem(std::string* program)
{
    std::string found;
    const std::string problem = findServerProgram(splitCommandLine(kServerCommand).front(), found);
    if (program)
        *program = found;
    return problem;
}

std::string VnTrcInternal::lastServerStartFailure()
{
    std::lock_guard<std::mutex> lock(g_lastFailureMutex);
    return g_lastFailure;
}

int VnTrc::spawnProcess(const char* commandLine)
{
    if (!commandLine)
        return -1;
    const std::vector<std::string> args = splitCommandLine(commandLine);
    if (args.empty())
        return -1;
    const std::string program = findProgram(args.front());
    if (program.empty())
        return -1;
    return spawnDetached(program, args, -1).pid;
}

void VnTrc::setServer() { VnAtomic::store(VnTrc_::g_bIsServer, true); }
