/*
 * Starts child processes, collects what they print and reaps them, and reads, writes and polls for
 * the tests. spawn builds the argument and environment arrays and hands back a Child; run drains
 * its output before it waits, and runTool goes through run with a shell in front. runOnTerminal
 * stands apart, as it forks onto a pseudo terminal. A Child holds a process id and a read
 * descriptor until wait and readAll give them up.
 */
#include "support/testsupport.h"

#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace VnTest {

std::string binDir()
{
    const char* d = getenv("VNTRC_TEST_BIN_DIR");
    return d && *d ? d : VNTRC_TEST_BIN_DIR;
}

std::string helper(const std::string& name)
{
    return binDir() + "/" + name;
}

std::string tool(const std::string& name)
{
    const char* d = getenv("VNTRC_TOOLS_BIN_DIR");
    std::string base = d && *d ? d : VNTRC_TOOLS_BIN_DIR;
    return base + "/" + name + "/" + name;
}

ToolResult runTool(const std::string& name, const std::vector<std::string>& args,
    const std::vector<std::string>& extraEnv)
{
    // The word after the script becomes $0, so the tool's path lands there and the arguments added
    // below become "$@"; the quotes keep blanks in them intact. exec replaces the shell, so the
    // exit status is the tool's own.
    std::vector<std::string> argv = { "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", tool(name) };
    argv.insert(argv.end(), args.begin(), args.end());
    ToolResult r;
    r.code = run(argv, &r.output, extraEnv);
    return r;
}

std::string runOnTerminal(const std::vector<std::string>& argv)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return std::string();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers that the
        // fork copied from the test program.
        _exit(127);
    }
    std::string out;
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0)
            out.append(buf, size_t(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break; // EIO once the child closed the terminal
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    ::close(master);
    return out;
}

std::string hex(unsigned v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

bool processAlive(int pid)
{
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    const QByteArray stat = readFile(QString("/proc/%1/stat").arg(pid));
    // The program name stands in parentheses and may itself hold blanks or ')', so only the last
    // ')' ends it. In "42 (a) b) Z 1" the state is two characters after that.
    const int close = stat.lastIndexOf(')');
    return !(close > 0 && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

int Child::wait()
{
    int status = 0;
    if (pid <= 0)
        return -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // A second wait then returns -1 instead of waiting on an id that may belong to another process
    // by now.
    pid = -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

std::string Child::readAll()
{
    std::string out;
    if (outFd < 0)
        return out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(outFd, buf, sizeof buf);
        if (n > 0)
            out.append(buf, size_t(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(outFd);
    outFd = -1;
    return out;
}

Child spawn(const std::vector<std::string>& argv, bool captureOutput,
    const std::vector<std::string>& extraEnv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        envStore.emplace_back(*e);
    for (const auto& x : extraEnv) {
        // The key keeps its '=', so "PATH=/x" replaces PATH but leaves a variable such as
        // PATH_EXTRA alone.
        const std::string key = x.substr(0, x.find('=') + 1);
        std::erase_if(envStore, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
        envStore.push_back(x);
    }
    // These pointers lead into envStore, so they are taken only once it has its final content.
    std::vector<char*> env;
    for (auto& s : envStore)
        env.push_back(s.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int fds[2] = { -1, -1 };
    if (captureOutput) {
        // Both ends close on exec, while the copy made as descriptor 1 stays open. A child started
        // later thus cannot hold the write end and keep readAll from seeing the end.
        if (pipe2(fds, O_CLOEXEC) == 0)
            posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    }
    Child c;
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data()) == 0)
        c.pid = pid;
    posix_spawn_file_actions_destroy(&fa);
    if (captureOutput) {
        ::close(fds[1]);
        c.outFd = fds[0];
    }
    return c;
}

int run(const std::vector<std::string>& argv, std::string* output,
    const std::vector<std::string>& extraEnv)
{
    Child c = spawn(argv, output != nullptr, extraEnv);
    // Drained before the wait: a child that fills the pipe would block in its write and never
    // exit.
    if (output)
        *output = c.readAll();
    return c.wait();
}

bool waitFor(const std::function<bool()>& cond, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, so that a condition met during the final sleep counts, and a timeout of 0
    // still checks once.
    return cond();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}

void serverSetting(const QString& hmi, const char* name, const QString& value)
{
    const QString dir = hmi + "/etc";
    const QString path = dir + "/vntrcsvc.conf";
    QDir().mkpath(dir);
    ::chmod(QFile::encodeName(dir).constData(), 0755);
    QByteArray text;
    // Other settings are kept, while old lines of this name and blank lines drop out; a missing
    // file reads as empty. The new value goes last, so the name occurs once.
    for (const QByteArray& line : readFile(path).split('\n'))
        if (!line.isEmpty() && !line.startsWith(QByteArray(name) + "="))
            text += line + "\n";
    text += QByteArray(name) + "=" + value.toUtf8() + "\n";
    writeFile(path, text);
    ::chmod(QFile::encodeName(path).constData(), 0644);
}

} // namespace VnTest
