// Helper of the lock and settings tests, one action per run:
//   lock_helper hold FILE MS     take FILE with BlockingLock, create FILE.held, hold MS ms
//                                (forever when MS is 0), create FILE.released, exit
//   lock_helper try FILE         TryLock on FILE; exit 0 when it was obtained, else 1
//   lock_helper idle MS          sleep MS ms (a child that inherits what it is given)
//   lock_helper write DIR KEY PREFIX N   write entries PREFIX0..PREFIX<N-1> = index
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrclock.h"

#include <QFile>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void touch(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
}

int hold(const QString& file, int ms)
{
    VnTrcLock lock(file, VnTrcLock::BlockingLock);
    if (!lock.truelyBlocked())
        return 2;
    touch(file + ".held");
    if (ms == 0)
        for (;;)
            ::pause();
    ::usleep(useconds_t(ms) * 1000);
    touch(file + ".released");
    return 0;
}

int write(const QString& dir, const QString& key, const QString& prefix, int n)
{
    VnHmiSettingsQt settings(dir);
    for (int i = 0; i < n; ++i)
        if (settings.writeEntry(key, prefix + QString::number(i), QVariant(i)) < 0)
            return 1;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "hold") == 0)
        return hold(QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
    if (argc >= 3 && std::strcmp(argv[1], "try") == 0) {
        VnTrcLock lock(QString::fromLocal8Bit(argv[2]), VnTrcLock::TryLock);
        return lock.isLocked() ? 0 : 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "idle") == 0) {
        ::usleep(useconds_t(std::atoi(argv[2])) * 1000);
        return 0;
    }
    if (argc >= 6 && std::strcmp(argv[1], "write") == 0)
        return write(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
            QString::fromLocal8Bit(argv[4]), std::atoi(argv[5]));
    std::fprintf(stderr,
        "usage: lock_helper hold FILE MS | try FILE | idle MS | "
        "write DIR KEY PREFIX N\n");
    return 64;
}
