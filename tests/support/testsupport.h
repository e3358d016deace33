// Small helpers shared by the test programs: child processes, files, waiting.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace VnTest {

// Directory of the helper programs and of the test programs.
std::string binDir();
// Full path of a helper program of tests/helpers.
std::string helper(const std::string& name);
// Full path of a built tool ("vntrcsvc", "vntrcctl").
std::string tool(const std::string& name);

// A started child process. Its standard output is captured when asked for.
struct Child {
    int pid = -1;
    int outFd = -1;
    // Waits for the child and returns its exit status (128 + signal when killed).
    int wait();
    // Reads what the child wrote to its standard output until it closes it.
    std::string readAll();
};

// Starts argv[0] with the given arguments, inheriting the environment plus extraEnv
// ("NAME=value" entries).
Child spawn(const std::vector<std::string>& argv, bool captureOutput = false,
    const std::vector<std::string>& extraEnv = {});
// Runs a program to its end; returns its exit status and fills output when given.
int run(const std::vector<std::string>& argv, std::string* output = nullptr,
    const std::vector<std::string>& extraEnv = {});

// True while the process exists and is not a zombie that nobody reaps.
bool processAlive(int pid);

// What a tool printed, standard error folded into standard output, and its exit status.
struct ToolResult {
    int code = -1;
    std::string output;
};
// Runs the built tool ("vntrcctl") with the arguments, inheriting the environment plus
// extraEnv.
ToolResult runTool(const std::string& name, const std::vector<std::string>& args,
    const std::vector<std::string>& extraEnv = {});

// Runs argv[0] with its standard output and standard error on a new pseudo terminal (so
// that the program sees a terminal) and returns what it wrote there.
std::string runOnTerminal(const std::vector<std::string>& argv);

// v in lower-case hexadecimal without "0x", as the probes take their words.
std::string hex(unsigned v);

// Polls cond every 10 ms until it holds or timeoutMs passed.
bool waitFor(const std::function<bool()>& cond, int timeoutMs);

QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& data);

// Sets NAME=VALUE in the trace server's own settings file of the HMI directory
// ("etc/vntrcsvc.conf", mode 0644, its directory 0755), as the server's user writes it.
void serverSetting(const QString& hmi, const char* name, const QString& value);

} // namespace VnTest
