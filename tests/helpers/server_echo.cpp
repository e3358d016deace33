// Test helper started through spawnProcess: writes into the file named by its first
// argument its process id, its parent's id, every argument after the first (one a
// line, between brackets) and the descriptors it holds open ("fd N -> target").
#include <cstdio>
#include <dirent.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string out = "pid " + std::to_string(getpid()) + "\n";
    for (int i = 2; i < argc; ++i)
        out += std::string("arg [") + argv[i] + "]\n";
    if (DIR* d = opendir("/proc/self/fd")) {
        const int self = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || std::stoi(e->d_name) == self)
                continue;
            char target[512] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) < 0)
                target[0] = '?';
            out += std::string("fd ") + e->d_name + " -> " + target + "\n";
        }
        closedir(d);
    }
    const std::string tmp = std::string(argv[1]) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fputs(out.c_str(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), argv[1]);
    }
    return 0;
}
