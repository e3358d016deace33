// Removes the System V objects that a finished test world leaves behind: the segments
// and semaphores of Qt's shared memory (found through their key files, "qipc_*", given
// on the command line) and the named ACE mutexes of an IPC namespace. Segments that a
// process still has attached are left alone.
//
//   vntrc_ipc_cleanup --namespace NS KEYFILE...
//
// Without it every world leaves a 12-byte segment, and since a key keeps only 16 bits of
// its file's inode, later worlds meet stale segments of earlier ones.
#include <ace/Process_Mutex.h>

#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

int main(int argc, char** argv)
{
    std::string ns;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--namespace") && i + 1 < argc) {
            ns = argv[++i];
            continue;
        }
        const key_t key = ftok(argv[i], 'Q');
        if (key == -1)
            continue;
        const int shm = shmget(key, 0, 0);
        struct shmid_ds ds = {};
        if (shm >= 0 && shmctl(shm, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0)
            shmctl(shm, IPC_RMID, nullptr);
        if (std::strstr(argv[i], "qipc_systemsem_")) {
            const int sem = semget(key, 0, 0);
            if (sem >= 0)
                semctl(sem, 0, IPC_RMID);
        }
    }
    if (!ns.empty()) {
        for (const char* base : { "VnTrcStartServerMtx", "VnTrcDebug" }) {
            ACE_Process_Mutex mutex((base + ns).c_str());
            mutex.remove();
        }
    }
    return 0;
}
