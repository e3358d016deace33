// What the start of the trace server costs the writers, in fresh worlds (HMI directory,
// TMPDIR and IPC namespace of their own under a temporary directory):
//
//   bench_start latency [RUNS]   the first trace statement of a new process, RUNS times
//                                (default 20) in each of three cases, and its median:
//                                  running  a server runs already: the statement starts
//                                           none (the reference);
//                                  real     it starts the real trace server;
//                                  hang     it starts a program that runs but never
//                                           attaches.
//                                Also the median of the process's second statement.
//   bench_start blocked [SECONDS] 4 writers against a stopped server (SIGSTOP) for
//                                SECONDS (default 10): the CPU time they use while they
//                                wait for room, from /proc/PID/stat.
//
// The real server is the vntrcsvc found on PATH (put the build's tools/vntrcsvc first).
// Child modes (used by the two above): child (one statement, its time, a second one),
// writer (statements until killed).
#include "area/vntrcstate_p.h"
#include "serverlink/vntrcservicelink_p.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcpoint.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const char* const kNames[VnTrcCondition::kBitCount]
    = { "start", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?",
          "?", "?", "?", "?", "?", "?", "?", "?", "?", "?", "?" };
VNTRC_DEFINE_MODULE(startObj, "BenchStart", kNames, kNames, 0x1, 0)

using Clock = std::chrono::steady_clock;

long long usSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

// One statement: what the first trace line of a process costs, server start included.
long long timedStatement(int i)
{
    const Clock::time_point t = Clock::now();
    VNTRC(startObj, 1, 0x1, "bench_start line %d", i);
    return usSince(t);
}

int childMode()
{
    VnTrc* t = startObj();
    if (!VnTrcInternal::attached() || reinterpret_cast<uintptr_t>(t) <= 1) {
        std::fprintf(stderr, "bench_start: no trace area\n");
        return 1;
    }
    std::atomic_ref<unsigned>(t->bits()).store(0x7FFFFFFFu);
    std::atomic_ref<unsigned>(*VnTrc_::g_puTrcFlags).store(VnTrcFlag::SinkFile);
    const long long first = timedStatement(0);
    const long long second = timedStatement(1);
    std::printf("%lld %lld\n", first, second);
    std::fflush(stdout);
    // Exits at once: a hanging server is not waited for beyond what the unload does.
    return 0;
}

int writerMode()
{
    VnTrc* t = startObj();
    if (!VnTrcInternal::attached() || reinterpret_cast<uintptr_t>(t) <= 1)
        return 1;
    std::atomic_ref<unsigned>(t->bits()).store(0x7FFFFFFFu);
    for (int i = 0;; ++i)
        VNTRC(startObj, 1, 0x1, "bench_start blocked writer line %d with some text", i);
}

struct World {
    std::string base;
    std::string ns;
    std::string path;
    std::vector<std::string> env() const
    {
        std::vector<std::string> e;
        for (char** p = environ; *p; ++p) {
            const std::string v = *p;
            if (v.rfind("VN_HMI_DIRS=", 0) && v.rfind("TMPDIR=", 0)
                && v.rfind("VN_TRC_IPC_NAMESPACE=", 0) && v.rfind("PATH=", 0))
                e.push_back(v);
        }
        e.push_back("VN_HMI_DIRS=" + base + "/hmi");
        e.push_back("TMPDIR=" + base + "/tmp");
        e.push_back("VN_TRC_IPC_NAMESPACE=" + ns);
        e.push_back("PATH=" + path);
        return e;
    }
};

std::string g_self;
std::string g_root;
int g_worlds = 0;

World newWorld(const std::string& pathPrefix)
{
    World w;
    w.base = g_root + "/w" + std::to_string(++g_worlds);
    w.ns = "bs" + std::to_string(getpid()) + "x" + std::to_string(g_worlds);
    std::system(("mkdir -p '" + w.base + "/hmi/trace' '" + w.base + "/tmp'").c_str());
    const char* path = std::getenv("PATH");
    w.path = (pathPrefix.empty() ? "" : pathPrefix + ":") + (path ? path : "/usr/bin:/bin");
    return w;
}

// Starts self in `mode` in world w; its standard output goes to outFd when not -1.
int spawnSelf(const World& w, const char* mode, int outFd)
{
    const std::vector<std::string> env = w.env();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> envp;
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (outFd >= 0)
            dup2(outFd, 1);
        char* argv[] = { const_cast<char*>(g_self.c_str()), const_cast<char*>(mode), nullptr };
        execve(g_self.c_str(), argv, envp.data());
        _exit(127);
    }
    return pid;
}

// Runs one child in w; its "first second" figures.
bool runChild(const World& w, long long* first, long long* second)
{
    int out[2];
    if (pipe(out) != 0)
        return false;
    const int pid = spawnSelf(w, "child", out[1]);
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::sscanf(text.c_str(), "%lld %lld", first, second) == 2;
}

int lockPid(const World& w)
{
    std::ifstream in(w.base + "/hmi/trace/.vntrc.serverLock");
    int pid = 0;
    in >> pid;
    return pid;
}

void killServer(const World& w)
{
    if (const int pid = lockPid(w); pid > 0)
        kill(pid, SIGKILL);
}

bool waitForServer(const World& w, int ms)
{
    for (int i = 0; i < ms / 10; ++i) {
        if (lockPid(w) > 0 && kill(lockPid(w), 0) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

long long median(std::vector<long long> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* name, const std::vector<long long>& first,
    const std::vector<long long>& second, long long reference)
{
    const long long m = median(first);
    std::printf("%-8s first statement: median %6lld us, worst %7lld us (%.1fx the reference); "
                "second: median %lld us\n",
        name, m, first.empty() ? -1 : *std::max_element(first.begin(), first.end()),
        reference > 0 ? double(m) / double(reference) : 0.0, median(second));
}

int latencyMode(int runs)
{
    const std::string hangDir = g_root + "/hang";
    std::system(("mkdir -p '" + hangDir + "'").c_str());
    {
        std::ofstream script(hangDir + "/vntrcsvc");
        script << "#!/bin/sh\nexec sleep 5\n";
    }
    chmod((hangDir + "/vntrcsvc").c_str(), 0755);

    std::vector<long long> runFirst, runSecond, realFirst, realSecond, hangFirst, hangSecond;
    for (int i = 0; i < runs; ++i) {
        long long f, s;
        // running: a first child starts the server; the measured one finds it running.
        World running = newWorld("");
        runChild(running, &f, &s);
        if (waitForServer(running, 3000) && runChild(running, &f, &s)) {
            runFirst.push_back(f);
            runSecond.push_back(s);
        }
        killServer(running);

        World real = newWorld("");
        if (runChild(real, &f, &s)) {
            realFirst.push_back(f);
            realSecond.push_back(s);
        }
        waitForServer(real, 3000);
        killServer(real);

        World hang = newWorld(hangDir);
        if (runChild(hang, &f, &s)) {
            hangFirst.push_back(f);
            hangSecond.push_back(s);
        }
    }
    const long long reference = median(runFirst);
    std::printf("%d runs per case (medians; the ratio is median / median of 'running')\n", runs);
    report("running", runFirst, runSecond, reference);
    report("real", realFirst, realSecond, reference);
    report("hang", hangFirst, hangSecond, reference);
    return 0;
}

// utime + stime of pid in clock ticks.
long long cpuTicks(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    return utime + stime;
}

int blockedMode(int seconds)
{
    World w = newWorld("");
    std::ofstream(w.base + "/hmi/trace/vntrccfg.ini") << "[config]\nVN_TRC_SHM_BUFFER_SIZE=64\n";
    long long f, s;
    runChild(w, &f, &s); // starts the server
    if (!waitForServer(w, 3000)) {
        std::fprintf(stderr, "bench_start: no server came up\n");
        return 1;
    }
    const int server = lockPid(w);
    kill(server, SIGSTOP);
    std::vector<int> writers;
    for (int i = 0; i < 4; ++i)
        writers.push_back(spawnSelf(w, "writer", -1));
    // The ring fills within milliseconds; from then on the writers wait.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long long ticks = 0;
    for (int pid : writers)
        ticks += cpuTicks(pid);
    for (int pid : writers) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    kill(server, SIGKILL);
    kill(server, SIGCONT);
    const double cpuSeconds = double(ticks) / double(sysconf(_SC_CLK_TCK));
    std::printf("4 writers blocked by a stopped server for %d s: %.2f s CPU in all (%.1f %% of "
                "one core per writer)\n",
        seconds, cpuSeconds, 100.0 * cpuSeconds / 4.0 / double(seconds));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "child")
        return childMode();
    if (mode == "writer")
        return writerMode();
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    g_self.assign(self, size_t(n));
    char root[] = "/tmp/bench_start.XXXXXX";
    if (!mkdtemp(root))
        return 1;
    g_root = root;
    int rc = 2;
    if (mode == "latency")
        rc = latencyMode(argc > 2 ? std::atoi(argv[2]) : 20);
    else if (mode == "blocked")
        rc = blockedMode(argc > 2 ? std::atoi(argv[2]) : 10);
    else
        std::fprintf(stderr, "usage: bench_start latency [RUNS] | blocked [SECONDS]\n");
    std::system(("rm -rf '" + g_root + "'").c_str());
    return rc;
}
