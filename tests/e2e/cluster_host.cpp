// One host process of a cluster test: loads the plug-in as the host does,
// opens SESSIONS NFSv4.1 sessions to one datastore and runs THREADS threads
// of ROUNDS rounds each (statx, reserve, clone with a name of its own),
// then ends the sessions and releases the plug-in.
//
//   cluster_host PLUGIN IP TAG SESSIONS THREADS ROUNDS DISK_SIZE
//
// Prints "results ok=N failed=N warnings=N" and every failure, and exits 0
// when every call returned VIX_OK and the plug-in warned of nothing.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loader.h"

namespace {

std::atomic<int> gWarnings{0};
// Keeps each message whole when several threads report at once.
std::mutex gOut;

void log_line(const char *, va_list) {}
// Given to Init twice, as its second and third callback, so a message through either one counts as
// a warning and makes the exit status 1.
void warn_line(const char *fmt, va_list args) {
    gWarnings++;
    std::lock_guard<std::mutex> g(gOut);
    fputs("warning: ", stderr);
    vfprintf(stderr, fmt, args);
}

// Serves both as the datastore's local mount point and as the prefix of every file name, so the
// two must stay the same.
const char kMount[] = "/vmfs/volumes/ds1";

} // namespace

int main(int argc, char **argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: %s PLUGIN IP TAG SESSIONS THREADS ROUNDS DISK_SIZE\n", argv[0]);
        return 2;
    }
    const uint64_t diskSize = strtoull(argv[7], nullptr, 10);
    const std::string ip = argv[2], tag = argv[3];
    const int sessions = atoi(argv[4]), threads = atoi(argv[5]), rounds = atoi(argv[6]);
    std::string error;
    auto lib = veltra_host::PluginLibrary::Load(argv[1], &error);
    if (!lib) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const VixDiskLibNasPlugin &nas = lib->nas();
    if (nas.diskLibPlugin.Init(log_line, warn_line, warn_line) != VIX_OK)
        return 2;

    // The parameter struct takes non-const pointers, so these are modifiable strings, and they
    // must live until the last StartSession has returned.
    std::string fsType = "NFS41", exportPath = "/ds1", mount = kMount, address = ip;
    VixDiskLibNasPluginDataStoreParams ds = {};
    ds.fsType = fsType.data();
    ds.fsVersion = 4;
    ds.remoteIP = address.data();
    ds.remoteMountPoint = exportPath.data();
    ds.localMountPoint = mount.data();
    std::vector<VixDiskLibNasPluginSessionID> ids(sessions, 0);
    std::atomic<int> ok{0}, failed{0};
    // Called from main and from the workers at once: the counters are atomic and only the printing
    // takes the lock. With 3 sessions, 6 threads and 4 rounds, a run without failures counts 3
    // starts, 72 primitives and 3 ends, so ok=78.
    auto check = [&](VixError e, const std::string &what) {
        if (e == VIX_OK) {
            ok++;
            return;
        }
        failed++;
        std::lock_guard<std::mutex> g(gOut);
        printf("failed %s: %llu\n", what.c_str(), (unsigned long long)e);
    };
    // A failed start is counted but does not stop the run; the workers still use that slot's id.
    for (int s = 0; s < sessions; s++)
        check(nas.StartSession(&ds, nullptr, &ids[s]), "start " + std::to_string(s));

    const std::string disk = std::string(kMount) + "/vm1/disk-flat.vmdk";
    std::vector<std::thread> workers;
    // t is captured by value because the loop goes on changing it while the thread runs.
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            // Threads share sessions in turn: with 3 sessions, threads 1 and 4 both use ids[1], so
            // calls overlap within a session as well as between sessions.
            VixDiskLibNasPluginSessionID id = ids[t % sessions];
            for (int r = 0; r < rounds; r++) {
                VixDiskLibNasPluginStatXResult st = {};
                VixDiskLibNasPluginStatXParams sp = {};
                sp.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
                sp.common.result = &st.common;
                sp.fileName = disk.c_str();
                nas.ExecPrimitive(id, &sp.common);
                check(st.common.status, "statx");
                // A wrong size adds a failure to the success already counted for the same statx.
                if (st.common.status == VIX_OK && st.totalBytes != diskSize)
                    check(VIX_E_FAIL, "statx size " + std::to_string(st.totalBytes));

                VixDiskLibNasPluginResultCommon res = {};
                VixDiskLibNasPluginResvSpaceParams rp = {};
                rp.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE;
                rp.common.result = &res;
                // All threads reserve space on the one shared source disk, while others may be
                // cloning it.
                rp.fileName = disk.c_str();
                nas.ExecPrimitive(id, &rp.common);
                check(res.status, "reserve");

                // The tag separates processes, t the threads and r the rounds, so no two clones
                // share a target: tag h0, thread 2, round 1 gives clone-h0-2-1-flat.vmdk.
                const std::string target = std::string(kMount) + "/vm1/clone-" + tag + "-" +
                                           std::to_string(t) + "-" + std::to_string(r) +
                                           "-flat.vmdk";
                VixDiskLibNasPluginResultCommon cres = {};
                VixDiskLibNasPluginCloneFileParams cp = {};
                cp.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
                cp.common.result = &cres;
                cp.srcFileName = disk.c_str();
                cp.dstFileName = target.c_str();
                nas.ExecPrimitive(id, &cp.common);
                check(cres.status, "clone " + target);
            }
        });
    // Every worker must be finished before its session is ended below.
    for (std::thread &w : workers)
        w.join();
    for (int s = 0; s < sessions; s++)
        if (ids[s] != 0)
            check(nas.EndSession(ids[s]), "end " + std::to_string(s));
    // Comes before the totals are read, so that warnings given during the release count too.
    nas.diskLibPlugin.Done();
    printf("results ok=%d failed=%d warnings=%d\n", ok.load(), failed.load(), gWarnings.load());
    return failed == 0 && gWarnings == 0 ? 0 : 1;
}
