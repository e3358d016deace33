/*
 * Works out who owns the display named in the environment and runs the window program as that user
 * in a forked child. launch() first collects an ended child, then resolves owner, program path,
 * account, groups and environment in turn. The first step that fails stores a status text and ends
 * with 0. Only then does it fork, and the child drops to the target user before the exec. The pid,
 * the window's uid and the last problem are used without a lock, so launch() and reap() belong on
 * one thread; the status text has its own mutex.
 */
#include "windowlauncher.h"

#include "report.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace VnSvc {

namespace {

constexpr const char* kWindowName = "vntrcview";
// The search path the window gets: system directories only.
constexpr const char* kCleanPath = "PATH=/usr/local/bin:/usr/bin:/bin";
// Taken over from the server's environment: what the window needs to reach the display
// and the same trace area; nothing else (no LD_*, no PATH, no QT_PLUGIN_PATH).
constexpr const char* kPassedOn[] = { "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
    "VN_HMI_DIRS", "TMPDIR", "VN_TRC_IPC_NAMESPACE", "LANG", "LC_ALL", "QT_QPA_PLATFORM" };
constexpr int kMaxGroups = 256;

const char* environment(const char* name)
{
    // An empty variable counts as unset, so callers may read the first character of a non-null
    // result.
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// The owner of path when it is a file of the given type (S_IFREG, S_IFSOCK), not a
// symlink; -1 otherwise.
long ownerOf(const std::string& path, mode_t type)
{
    // lstat does not follow a symlink, so a link gives -1 instead of the owner of its target.
    struct stat st { };
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type)
        return -1;
    return long(st.st_uid);
}

// "/tmp/.X11-unix/X<n>" of a local display (":n", ":n.s", "unix:n"), or "".
std::string xSocketOf(const char* display)
{
    std::string d(display);
    // Dropping four characters keeps the colon: "unix:1.0" becomes ":1.0", the digit scan stops at
    // the dot and the result is "/tmp/.X11-unix/X1". A display with a host name before the colon,
    // such as "host:10.0", gives "".
    if (d.rfind("unix:", 0) == 0)
        d = d.substr(4);
    if (d.empty() || d[0] != ':')
        return std::string();
    size_t end = 1;
    while (end < d.size() && d[end] >= '0' && d[end] <= '9')
        ++end;
    if (end == 1)
        return std::string();
    return "/tmp/.X11-unix/X" + d.substr(1, end - 1);
}

} // namespace

bool WindowLauncher::displayOwner(uid_t& uid, std::string& what, std::string& why)
{
    struct Candidate {
        std::string what;
        long uid;
    };
    // Candidates whose owner could not be read stay in the list with uid -1, and both loops below
    // pass over them.
    std::vector<Candidate> found;
    const char* display = environment("DISPLAY");
    const char* wayland = environment("WAYLAND_DISPLAY");
    if (!display && !wayland) {
        why = "the server has no display (DISPLAY and WAYLAND_DISPLAY are not set)";
        return false;
    }
    if (display) {
        if (const char* xauthority = environment("XAUTHORITY"))
            found.push_back(
                { std::string("XAUTHORITY ") + xauthority, ownerOf(xauthority, S_IFREG) });
        const std::string socket = xSocketOf(display);
        if (!socket.empty())
            found.push_back({ "X socket " + socket, ownerOf(socket, S_IFSOCK) });
    }
    if (wayland) {
        std::string socket = wayland;
        // A relative Wayland name is resolved against XDG_RUNTIME_DIR. Without that variable the
        // path becomes empty, which ownerOf() turns into -1.
        if (socket[0] != '/') {
            const char* runtime = environment("XDG_RUNTIME_DIR");
            socket = runtime ? std::string(runtime) + "/" + socket : std::string();
        }
        found.push_back({ "Wayland socket " + socket, ownerOf(socket, S_IFSOCK) });
    }
    // The user at the display rather than the root-run display server.
    const Candidate* best = nullptr;
    // The first match in list order wins within each pass. With an XAUTHORITY file of uid 1000 and
    // an X socket of uid 0 the result is 1000; root is chosen only when no candidate has a
    // positive uid.
    for (const Candidate& c : found)
        if (c.uid > 0 && !best)
            best = &c;
    for (const Candidate& c : found)
        if (c.uid == 0 && !best)
            best = &c;
    if (!best) {
        why = std::string("cannot tell whose display ") + (display ? display : wayland)
            + " is (no XAUTHORITY file, X socket or Wayland socket found)";
        return false;
    }
    uid = uid_t(best->uid);
    what = best->what;
    return true;
}

std::string WindowLauncher::windowProgram(std::string& why)
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        why = std::string("cannot find the server's own program: ") + std::strerror(errno);
        return std::string();
    }
    // readlink does not terminate the buffer, so the length comes from n. The cut keeps the last
    // slash: "/opt/a/vntrcsvc" leads to "/opt/a/vntrcview".
    std::string path(self, size_t(n));
    path = path.substr(0, path.rfind('/') + 1) + kWindowName;
    if (::access(path.c_str(), X_OK) != 0) {
        why = path + " is not installed beside the server";
        return std::string();
    }
    return path;
}

void WindowLauncher::setStatus(const std::string& text, bool problem)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = text;
    }
    if (!problem) {
        report("trace view: %s", text.c_str());
        // Clearing this after a non-problem makes the same cause count as an error again the next
        // time it occurs.
        m_lastProblem.clear();
        return;
    }
    // One line per cause, not one per switch of bit 19.
    if (text != m_lastProblem)
        reportError("trace view: %s", text.c_str());
    else
        report("trace view: %s", text.c_str());
    m_lastProblem = text;
}

void WindowLauncher::note(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = text;
}

std::string WindowLauncher::status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

void WindowLauncher::reap()
{
    if (m_pid <= 0)
        return;
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    // Zero from waitpid means the child still runs, so the pid is kept. ECHILD means there is no
    // such child left to wait for, and the pid is forgotten as well.
    if (done == m_pid || (done < 0 && errno == ECHILD))
        m_pid = 0;
}

int WindowLauncher::launch()
{
    // Must come before the check of m_pid, or a window that has already ended would still block a
    // new one.
    reap();
    if (m_pid > 0) {
        setStatus("the window started for uid " + std::to_string(m_windowUid) + " still runs (pid "
                + std::to_string(m_pid) + "); no second one",
            false);
        return 0;
    }
    std::string why, what;
    uid_t uid = 0;
    if (!displayOwner(uid, what, why)) {
        setStatus("no window started: " + why, true);
        return 0;
    }
    const uid_t self = ::geteuid();
    if (self != 0 && uid != self) {
        setStatus("no window started: the display belongs to uid " + std::to_string(uid) + " ("
                + what + "), and a server of uid " + std::to_string(self)
                + " starts windows only for its own user",
            true);
        return 0;
    }
    const std::string program = windowProgram(why);
    if (program.empty()) {
        setStatus("no window started: " + why, true);
        return 0;
    }
    // Everything the child needs is made here: between fork and exec it only makes
    // system calls.
    struct passwd pw { };
    struct passwd* found = nullptr;
    // The strings in pw point into this buffer, so it has to outlive their uses below.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
        setStatus(
            "no window started: the display's owner uid " + std::to_string(uid) + " has no account",
            true);
        return 0;
    }
    const gid_t gid = pw.pw_gid;
    std::vector<gid_t> groups(kMaxGroups);
    int groupCount = kMaxGroups;
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &groupCount) < 0)
        groupCount = 0; // more than kMaxGroups: the primary group only
    std::vector<std::string> env { kCleanPath, std::string("HOME=") + pw.pw_dir,
        std::string("USER=") + pw.pw_name, std::string("LOGNAME=") + pw.pw_name };
    for (const char* name : kPassedOn)
        if (const char* value = environment(name))
            env.push_back(std::string(name) + "=" + value);
    std::vector<char*> envp;
    // These pointers refer to the strings inside env, so env must not grow or change from here
    // until the exec.
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = { arg0.data(), nullptr };
    const bool switchUser = self == 0;

    const pid_t pid = ::fork();
    if (pid < 0) {
        setStatus(std::string("no window started: fork: ") + std::strerror(errno), true);
        return 0;
    }
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Nothing the server holds open reaches the window.
        ::close_range(3, ~0U, 0);
        // A blocked-signal mask survives exec, so it is emptied here to keep the server's mask out
        // of the window.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::chdir("/") != 0)
            ::_exit(126);
        // Groups and gid are set before the uid, because giving up root also ends the right to
        // change them. Setting real, effective and saved ids together leaves no way back to root.
        if (switchUser
            && (::setgroups(
                    size_t(groupCount > 0 ? groupCount : 1), groupCount > 0 ? groups.data() : &gid)
                    != 0
                || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
            ::_exit(126);
        // Also covers the path without a user switch: if the real and effective uid are not both
        // the display owner's, the child exits before the exec.
        if (::getuid() != uid || ::geteuid() != uid)
            ::_exit(126);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    // The parent does not wait for the exec. A child that leaves with 126 or 127 is collected by a
    // later reap() like any ended window.
    m_pid = pid;
    m_windowUid = long(uid);
    setStatus("started " + program + " (pid " + std::to_string(pid) + ") as uid "
            + std::to_string(uid) + ", the owner of " + what,
        false);
    return pid;
}

} // namespace VnSvc
