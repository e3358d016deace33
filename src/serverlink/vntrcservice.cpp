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
// A start never waits for the server: the writer that starts it spawns the program and
// returns. How the start went is learnt later, without blocking anybody: the writer's
// process keeps the new server's pid and the read end of a pipe on its standard error,
// and its later statements look at them (at most every 10 ms, one waitpid and one read):
// the server came up (bit 1 set or its lock held), it ended (reaped; its first line on
// standard error is kept), or it still has not attached after kStartWatchMs. Each cause
// (not found on PATH, not executable, ended at once with its first line, not attached)
// is written to the debug text file once per process. After a failed start, and after
// finding that a server holds the lock although no flag says so, the next attempt of
// the process waits kStartRetryMs, so that a machine without a working server costs its
// writers one clock read per line, not a process start.
#include "serverlink/vntrcservicelink_p.h"

#include "area/vntrcdirectory_p.h"
#include "area/vntrcstate_p.h"
#include "platform/vnplatform_p.h"
#include "vntrc/vntrclock.h"

#include <QFile>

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
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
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
    int fd = -1; // the block's file in /dev/shm; its flock is the block's lock
};
ServiceLink g_link;

// Memory ordering. Each pair is named here and at both of its sites:
//   [L1] link published: setupServiceLink's release stores of g_link.fd and pData pair
//        with the acquire loads of linkFd() and linkData() before the block is used.
//   [L2] start watched: launchServer's release store of g_watchActive, after it filled
//        g_watch under g_watchMutex, pairs with the acquire loads in lookAtStartIfDue
//        and ownStartPending (which then take the mutex for the watch itself).
// The server flags word carries no ordering of its own: it is changed only under the
// block's lock (an flock, which orders like a mutex), and the lock-free reads of the
// line path are a hint that the start path tests again under that lock.
//
// Depth of the calling thread inside lockServiceLink's wait for the block's lock.
thread_local int t_linkLockDepth = 0;
// The block's lock (an flock on its file) excludes processes, not the threads sharing
// the one descriptor (a second flock in the same process succeeds at once): this mutex
// excludes the threads of this process.
std::mutex g_linkThreadMutex;

// Milliseconds of the monotonic clock when this process last tested the server lock.
std::atomic<long> g_lastLivenessTestMs { -kLivenessIntervalMs };

// Causes of a failed start; each is written to the debug text file once per process.
enum StartFailure : unsigned {
    StartNotFound = 0x1,
    StartNotExecutable = 0x2,
    StartExitedAtOnce = 0x4,
    StartNotAttached = 0x8,
    StartSpawnFailed = 0x10,
};
std::atomic<unsigned> g_reportedStartFailures { 0 };
// The least time between a failed start and the next attempt of this process.
constexpr long kStartRetryMs = 250;
constexpr long kNoFailedStart = std::numeric_limits<long>::min() / 2;
std::atomic<long> g_lastFailedStartMs { kNoFailedStart };
// How long a new server may take to come up before it is reported as not attached, and
// how often later statements look at it meanwhile.
constexpr long kStartWatchMs = 2000;
constexpr long kStartPollMs = 10;
// Bit 0 alone with nobody holding the server lock this long (as this process saw it):
// the server that was started never came, or ended before it attached.
constexpr long kUnattachedGraceMs = 3000;
// Longest first line of a server that ended at once that is kept.
constexpr size_t kFirstLineMax = 300;
// The last failure in words, for the control tool.
// Both live until the process ends: the library's unload still reports into them.
std::mutex& g_lastFailureMutex = *new std::mutex;
std::string& g_lastFailure = *new std::string;

VnTrcSvcClientData_* linkData()
{
    return VnAtomic::loadAcquire(g_link.pData); // [L1] acquire
}
int linkFd()
{
    return VnAtomic::loadAcquire(g_link.fd); // [L1] acquire
}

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

// Milliseconds of the monotonic clock since when this process has seen bit 0 alone with
// the server lock free; kNever while it has not.
constexpr long kNever = std::numeric_limits<long>::min() / 2;
std::atomic<long> g_unattachedSince { kNever };

bool ownStartPending();

// A server once ran here (bit 1, which only a server holding its lock sets), or a server
// was started (bit 0 alone) and has not taken the lock for kUnattachedGraceMs, or a
// writer has been waiting for room while bit 0 alone is set, yet nobody holds the server
// lock: the server died, or ended before it attached.
bool serverDied(unsigned flags)
{
    if (!(flags & VnTrcInternal::kServerPresent))
        return false;
    if (VnTrcInternal::serverLockHeld()) {
        g_unattachedSince.store(kNever, std::memory_order_relaxed);
        return false;
    }
    if (flags & VnTrcInternal::kServerRunning)
        return true;
    // Bit 0 alone: a server may be on its way. This process's own start is watched.
    if (ownStartPending())
        return false;
    const bool waited
        = VnTrcInternal::attached() && VnAtomic::load(VnTrc_::g_pTrace->bClientWaiting) != 0;
    if (waited)
        return true;
    const long now = monotonicMs();
    long since = g_unattachedSince.load(std::memory_order_relaxed);
    if (since == kNever) {
        g_unattachedSince.compare_exchange_strong(since, now, std::memory_order_relaxed);
        return false;
    }
    return now - since >= kUnattachedGraceMs;
}

enum class Launch { Spawned, Failed };
Launch launchServer();
void clearLastFailure();

void noteStartBackOff()
{
    g_lastFailedStartMs.store(monotonicMs(), std::memory_order_relaxed);
}

// Starts a server under the machine-wide start mutex with the double test. With
// replaceDead, a server whose flags are set but whose lock is free counts as absent.
// Never waits: when another process is starting a server right now (it holds the start
// mutex), this one starts none.
void startServerLocked(bool replaceDead)
{
    // A trace line written while this thread starts a server (a captured Qt warning of
    // the segment lock, say) must not start a second one.
    static thread_local bool t_starting = false;
    if (t_starting)
        return;
    struct StartingScope {
        StartingScope() { t_starting = true; }
        ~StartingScope() { t_starting = false; }
    } starting;
    ACE_Process_Mutex mutex(VnPlatform::ipcName("VnTrcStartServerMtx").c_str(), nullptr, 0666);
    if (mutex.tryacquire() != 0)
        return;
    bool start = true;
    const int how = VnTrcInternal::lockServiceLink();
    if (how != VnTrcInternal::LinkLockFailed && linkData()) {
        unsigned& word = linkData()->uServerFlags;
        const unsigned flags = VnAtomic::load(word);
        if (flags & VnTrcInternal::kServerPresent) {
            if (replaceDead && serverDied(flags)) {
                VnAtomic::andBits(word, ~VnTrcInternal::kServerPresent);
                g_unattachedSince.store(kNever, std::memory_order_relaxed);
            } else {
                start = false;
            }
        }
        // A server that holds its lock reads already, whatever the flags say (one that
        // has just taken it sets bit 1 next): a new one would end at once.
        if (start && VnTrcInternal::serverLockHeld()) {
            start = false;
            noteStartBackOff();
        }
        if (start)
            VnAtomic::orBits(word, VnTrcInternal::kServerStarted);
    }
    VnTrcInternal::unlockServiceLink(how);
    if (start && launchServer() == Launch::Failed) {
        VnTrcInternal::changeServiceFlags(0, VnTrcInternal::kServerStarted);
        noteStartBackOff();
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
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
        && ::access(path.c_str(), X_OK) == 0;
}

bool isRegularFile(const std::string& path)
{
    struct stat st { };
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
SpawnResult spawnDetached(
    const std::string& program, const std::vector<std::string>& args, int errorFd)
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
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) { }
    int pid = -1;
    if (VnPlatform::readAll(report[0], &pid, sizeof pid) != sizeof pid)
        pid = -1;
    // The pipe closes at the exec; a failed exec sends its error number first.
    if (pid > 0
        && VnPlatform::readAll(report[0], &result.execError, sizeof result.execError)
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

// The server this process started last, until it is reaped. Guarded by g_watchMutex,
// which statements only try to take: a statement never waits for another thread's look.
struct StartWatch {
    int pid = 0;
    int errorFd = -1; // read end of the server's standard error until it is up
    long startedMs = 0;
    long nextLookMs = 0;
    bool up = false;
    bool reportedNotAttached = false;
    bool lineComplete = false;
    std::string program;
    std::string firstLine;
};
// Both live until the process ends: the library's unload still looks at the watch.
std::mutex& g_watchMutex = *new std::mutex;
StartWatch& g_watch = *new StartWatch;
std::atomic<bool> g_watchActive { false };
// A server this process started that came up, until it ends and is reaped.
std::atomic<int> g_upServerPid { 0 };

// Reaps the server this process started once it has ended (never waits).
void reapUpServer()
{
    const int pid = g_upServerPid.load(std::memory_order_relaxed);
    if (pid <= 0)
        return;
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
        int expected = pid;
        g_upServerPid.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
    }
}
// Milliseconds of the monotonic clock of the next look, for the lock-free test.
std::atomic<long> g_nextLookMs { 0 };

bool ownStartPending()
{
    if (!g_watchActive.load(std::memory_order_acquire)) // [L2] acquire
        return false;
    std::unique_lock<std::mutex> lock(g_watchMutex, std::try_to_lock);
    // Another thread is looking at it right now: still on its way as far as we know.
    return !lock.owns_lock() || (g_watch.pid > 0 && !g_watch.up);
}

void closeErrorPipe(StartWatch& w)
{
    if (w.errorFd >= 0)
        ::close(w.errorFd);
    w.errorFd = -1;
}

// Takes what the server wrote to its standard error so far; keeps its first line.
void readErrorPipe(StartWatch& w)
{
    char buffer[256];
    while (w.errorFd >= 0) {
        const ssize_t n = ::read(w.errorFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // EAGAIN: nothing more now; 0: closed
        for (ssize_t i = 0; i < n && !w.lineComplete; ++i) {
            if (buffer[i] == '\n')
                w.lineComplete = true;
            else if (w.firstLine.size() < kFirstLineMax)
                w.firstLine.push_back(buffer[i]);
        }
    }
}

// How the watched server stands: running, ended with a status (reaped here), or ended
// and reaped by somebody else (a program that ignores SIGCHLD, say).
enum class ChildState { Running, EndedCleanly, EndedOtherwise };
ChildState watchedServerState(const StartWatch& w)
{
    int status = 0;
    const pid_t r = ::waitpid(w.pid, &status, WNOHANG);
    if (r == w.pid)
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildState::EndedCleanly
                                                             : ChildState::EndedOtherwise;
    if (r < 0 && errno == ECHILD && ::kill(w.pid, 0) != 0 && errno == ESRCH)
        return ChildState::EndedOtherwise;
    return ChildState::Running;
}

// One look at the watched server. Called with g_watchMutex held.
void lookAtStart(StartWatch& w, long now)
{
    readErrorPipe(w);
    const ChildState state = watchedServerState(w);
    if (state != ChildState::Running) {
        // Only a failed end seen within the watch counts as "at once": a server may have
        // come and gone cleanly between two looks (a process that traces seldom).
        if (!w.up && !serverUp() && state == ChildState::EndedOtherwise
            && now - w.startedMs < kStartWatchMs + kStartPollMs) {
            readErrorPipe(w);
            reportStartFailure(StartExitedAtOnce,
                w.program + " exited at once"
                    + (w.firstLine.empty() ? std::string(" without a word") : ": " + w.firstLine));
            // What it set is cleared: bit 0 was set for it. (A server clears it itself on
            // every way out; this covers one that was killed before it could.)
            VnTrcInternal::changeServiceFlags(0, VnTrcInternal::kServerStarted);
            noteStartBackOff();
        }
        closeErrorPipe(w);
        w = StartWatch();
        g_watchActive.store(false, std::memory_order_release);
        return;
    }
    if (!w.up && serverUp()) {
        // Up: the statements stop looking. Once it ends it is reaped at the liveness test
        // that the flags' readers make every 250 ms anyway, or at this process's next
        // start: at most one ended server waits for that as this process's child.
        clearLastFailure();
        closeErrorPipe(w);
        g_upServerPid.store(w.pid, std::memory_order_relaxed);
        w = StartWatch();
        g_watchActive.store(false, std::memory_order_release);
        return;
    }
    if (!w.up && !w.reportedNotAttached && now - w.startedMs >= kStartWatchMs) {
        w.reportedNotAttached = true;
        reportStartFailure(StartNotAttached,
            w.program + " (pid " + std::to_string(w.pid) + ") runs but has not attached to the "
                + "trace area in " + QFile::encodeName(VnTrc::getDirectory()).toStdString()
                + " after " + std::to_string(kStartWatchMs) + " ms");
    }
    w.nextLookMs = now + kStartPollMs;
    g_nextLookMs.store(w.nextLookMs, std::memory_order_relaxed);
}

// The look of a statement: nothing but an atomic load while no start is watched, one
// clock read until the next look is due, and never a wait for another thread.
__attribute__((noinline)) void lookAtWatchedStartIfDue()
{
    const long now = monotonicMs();
    if (now < g_nextLookMs.load(std::memory_order_relaxed))
        return;
    std::unique_lock<std::mutex> lock(g_watchMutex, std::try_to_lock);
    if (lock.owns_lock() && g_watch.pid > 0)
        lookAtStart(g_watch, now);
}
inline void lookAtStartIfDue()
{
    if (g_watchActive.load(std::memory_order_acquire)) // [L2] acquire
        lookAtWatchedStartIfDue();
}

// While the library unloads: the last word on a start that is still on its way, so
// that a short-lived process still reports why its server did not come. Waits at most
// until kStartWatchMs after the start.
void finishStartWatch()
{
    std::lock_guard<std::mutex> lock(g_watchMutex);
    while (g_watch.pid > 0 && !g_watch.up) {
        const long now = monotonicMs();
        lookAtStart(g_watch, now);
        if (g_watch.pid <= 0 || g_watch.up || g_watch.reportedNotAttached)
            break;
        ::usleep(kStartPollMs * 1000);
    }
    closeErrorPipe(g_watch);
}

// Starts program with args as a child of this process in a session of its own, with
// default signal handling, no blocked signals, /dev/null as standard input and output,
// errorFd (or /dev/null) as standard error and no other descriptor. Returns its pid, or
// -1 with the error in execError (when the exec itself failed) or none.
int spawnChild(
    const std::string& program, const std::vector<std::string>& args, int errorFd, int* execError)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errorFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaddset(&defaults, sig);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        *execError = error;
        return -1;
    }
    return pid;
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

// Starts the server program and returns; the statements that follow watch it come up.
Launch launchServer()
{
    const std::vector<std::string> args = splitCommandLine(kServerCommand);
    std::string program;
    const std::string problem = findServerProgram(args.front(), program);
    if (program.empty()) {
        reportStartFailure(
            problem.find(" not found ") != std::string::npos ? StartNotFound : StartNotExecutable,
            problem);
        return Launch::Failed;
    }
    std::lock_guard<std::mutex> lock(g_watchMutex);
    // The one started before is no longer watched for its start (the kernel reaps it
    // once this process ends); one that came up and ended meanwhile is reaped now.
    closeErrorPipe(g_watch);
    reapUpServer();
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        errorPipe[0] = -1;
        errorPipe[1] = -1;
    }
    int execError = 0;
    const int pid = spawnChild(program, args, errorPipe[1], &execError);
    if (errorPipe[1] >= 0)
        ::close(errorPipe[1]);
    if (pid <= 0) {
        if (errorPipe[0] >= 0)
            ::close(errorPipe[0]);
        if (execError == EACCES || execError == ENOEXEC || execError == ENOENT)
            reportStartFailure(
                StartNotExecutable, program + " is not executable: " + std::strerror(execError));
        else
            reportStartFailure(StartSpawnFailed,
                "cannot start " + program
                    + (execError ? std::string(": ") + std::strerror(execError) : std::string()));
        return Launch::Failed;
    }
    g_watch = StartWatch();
    g_watch.pid = pid;
    g_watch.errorFd = errorPipe[0];
    g_watch.startedMs = monotonicMs();
    g_watch.nextLookMs = g_watch.startedMs + kStartPollMs;
    g_watch.program = program;
    g_nextLookMs.store(g_watch.nextLookMs, std::memory_order_relaxed);
    g_watchActive.store(true, std::memory_order_release); // [L2] release
    return Launch::Spawned;
}

} // namespace

// ---------------------------------------------------------------------------
// Service-client block and its lock
// ---------------------------------------------------------------------------

namespace {

// The block's name in the POSIX shared-memory namespace: "/VnTrcSvcClientShm" with the
// IPC namespace suffix.
std::string blockName()
{
    return "/" + VnPlatform::ipcName("VnTrcSvcClientShm");
}

// Opens the block, creating it when there is none. Every user of the trace area must
// be able to use it, as the shared area: the mode is set to 0666 explicitly (the umask
// would take from a mode given to shm_open). A block that is not a plain file, or is
// shorter than the record and cannot be mended, is not used. created tells whether this
// call made (or mended) the record, which the caller then initialises.
int openBlock(bool* created)
{
    const std::string name = blockName();
    *created = false;
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        *created = true;
        ::fchmod(fd, 0666);
    } else if (errno == EEXIST) {
        fd = ::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    }
    if (fd < 0)
        return -1;
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    // Mapped beyond the file's end, a word would fault: the record must be all there.
    if (st.st_size < kBlockSize) {
        if (::ftruncate(fd, kBlockSize) != 0) {
            ::close(fd);
            return -1;
        }
        *created = true;
    }
    return fd;
}

} // namespace

void VnTrcInternal::setupServiceLink()
{
    VnTrcLock fileLock(tracePath(".vntrc.shmsvcMtx"), VnTrcLock::BlockingLock);
    if (!fileLock.truelyBlocked())
        return;
    // Under the file lock, so that no process sees a block created but not initialised.
    bool created = false;
    const int fd = openBlock(&created);
    if (fd < 0)
        return;
    void* map = ::mmap(nullptr, size_t(kBlockSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return;
    }
    auto* data = static_cast<VnTrcSvcClientData_*>(map);
    VnAtomic::storeRelease(g_link.fd, fd); // [L1] release
    VnAtomic::storeRelease(g_link.pData, data); // [L1] release
    if (created) {
        const int how = lockServiceLink();
        if (how != LinkLockFailed) {
            VnAtomic::store(data->uCreated, 1u);
            VnAtomic::store(data->uReserved, 0u);
            VnAtomic::store(data->uServerFlags, 0u);
        }
        unlockServiceLink(how);
    }
    // Stale flags of a server that died: the next line of this process starts one.
    if ((VnAtomic::load(data->uServerFlags) & kServerRunning) && !serverLockHeld())
        changeServiceFlags(0, kServerPresent);
}

void VnTrcInternal::teardownServiceLink()
{
    VnTrcSvcClientData_* data = linkData();
    const int fd = linkFd();
    if (!data || fd < 0)
        return;
    // A server this process started is still on its way: wait for its word (bounded),
    // so that a short-lived process still says why its server did not come.
    finishStartWatch();
    VnAtomic::storeRelease(g_link.pData, static_cast<VnTrcSvcClientData_*>(nullptr));
    VnAtomic::storeRelease(g_link.fd, -1);
    // The block stays for the other processes and the next ones: its flags say whether a
    // server is present, which outlives any one client.
    ::munmap(data, size_t(kBlockSize));
    ::close(fd);
}

bool VnTrcInternal::serviceLinkExists()
{
    return linkData() && linkFd() >= 0;
}

int VnTrcInternal::lockServiceLink()
{
    const int fd = linkFd();
    if (fd < 0)
        return LinkLockFailed;
    if (t_linkLockDepth != 0)
        return LinkReentered;
    ++t_linkLockDepth;
    g_linkThreadMutex.lock();
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) { }
    if (rc != 0)
        g_linkThreadMutex.unlock();
    --t_linkLockDepth;
    return rc == 0 ? LinkLocked : LinkLockFailed;
}

void VnTrcInternal::unlockServiceLink(int lockResult)
{
    const int fd = linkFd();
    if (fd >= 0 && lockResult == LinkLocked) {
        ::flock(fd, LOCK_UN);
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

QString VnTrcInternal::serverLockPath()
{
    return tracePath(".vntrc.serverLock");
}

QString VnTrcInternal::serverStatusPath()
{
    return tracePath(".vntrc.serverStatus");
}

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

namespace {

// The liveness test of a server that the flags say is present (once per
// kLivenessIntervalMs): reaps a server this process started and replaces a dead one.
// Kept out of line, so that the usual case of the line path needs no stack frame.
__attribute__((noinline)) bool testServerLiveness()
{
    VnTrcSvcClientData_* data = linkData();
    if (!data)
        return false;
    unsigned flags = VnAtomic::load(data->uServerFlags);
    reapUpServer();
    if (serverDied(flags)) {
        startServerLocked(true);
        flags = VnAtomic::load(data->uServerFlags);
    }
    return (flags & VnTrcInternal::kServerPresent) != 0;
}

// Without a server that starts: one clock read until the next attempt is due.
__attribute__((noinline)) void startServerIfDue()
{
    if (monotonicMs() - g_lastFailedStartMs.load(std::memory_order_relaxed) < kStartRetryMs)
        return;
    startServerLocked(false);
}

} // namespace

bool VnTrcInternal::isServerStartedOrRunning()
{
    VnTrcSvcClientData_* data = linkData();
    if (!data || linkFd() < 0)
        return false;
    if (!(VnAtomic::load(data->uServerFlags) & kServerPresent))
        return false;
    return !livenessTestDue() || testServerLiveness();
}

void VnTrc::startTraceServer()
{
    lookAtStartIfDue();
    // The line path: one atomic load while a server is present.
    VnTrcSvcClientData_* data = linkData();
    if (data && (VnAtomic::load(data->uServerFlags) & VnTrcInternal::kServerPresent))
        return;
    startServerIfDue();
}

std::string VnTrcInternal::serverProgramProblem(std::string* program)
{
    std::string found;
    const std::string problem = findServerProgram(splitCommandLine(kServerCommand).front(), found);
    if (program)
        *program = found;
    return problem;
}

void VnTrcInternal::lookAtServerStart()
{
    const long now = monotonicMs();
    std::lock_guard<std::mutex> lock(g_watchMutex);
    if (g_watch.pid > 0)
        lookAtStart(g_watch, now);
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

void VnTrc::setServer()
{
    VnAtomic::store(VnTrc_::g_bIsServer, true);
}
