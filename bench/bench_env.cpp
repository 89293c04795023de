#include "bench_env.h"

#include "log_capture.h"
#include "plugin_calls.h"

using namespace bench_layout;

namespace {

constexpr uint64_t kArrayId = 0x00000000A11A0001ULL;
constexpr off_t kDiskSize = 16 << 20; /* thin: two written 4 KiB chunks */
constexpr off_t kThickSize = 1 << 20; /* made thick by the first reservation */

std::string hostPath(const char *rel) {
    return std::string(kMount) + "/" + rel;
}

} // namespace

VixDiskLibNasPluginDataStoreParams BenchEnv::datastore() const {
    VixDiskLibNasPluginDataStoreParams p;
    p.fsType = const_cast<char *>("NFS");
    p.fsVersion = 3;
    p.remoteIP = const_cast<char *>(kAddr);
    p.remoteMountPoint = const_cast<char *>(kExport);
    p.localMountPoint = const_cast<char *>(kMount);
    return p;
}

bool BenchEnv::setUp(const BenchPaths &paths, std::string *error) {
    const std::string chunk(4096, 'v');
    exportDir.writeSparseFile(kDisk, kDiskSize, {{0, chunk}, {kDiskSize / 2, chunk}});
    exportDir.writeSparseFile(kThick, kThickSize, {{0, chunk}});

    if (!array.start(kAddr, kArrayId, {{kExport, exportDir.path()}})) {
        *error = "simulator: " + array.error() +
                 " (is this inside a private network namespace? use scripts/bench.sh)";
        return false;
    }

    std::string loadError;
    library = veltra_host::PluginLibrary::Load(paths.plugin, &loadError);
    if (!library) {
        *error = "plug-in " + paths.plugin + ": " + loadError;
        return false;
    }
    veltra_host::set_capture_echo(false);
    veltra_host::HostCallbacks cb = veltra_host::capture_callbacks(0);
    if (nas().diskLibPlugin.Init(cb.log, cb.warning, cb.panic) != VIX_OK) {
        *error = "plug-in Init failed";
        return false;
    }
    initialised = true;

    VixDiskLibNasPluginDataStoreParams ds = datastore();
    VixError err = nas().StartSession(&ds, nullptr, &session);
    if (err != VIX_OK) {
        *error = "StartSession failed with " + std::to_string((unsigned long long)err);
        session = 0;
        return false;
    }

    if (!direct.connect(kAddr, array.mountPort(), array.nfsPort(), kExport, error))
        return false;

    /* The first reservation allocates the file; the measured ones find it
     * allocated, whichever client sends them first. */
    const std::string thick = hostPath(kThick);
    if (plugin_reserve(nas(), session, thick.c_str()) != VIX_OK) {
        *error = "warm-up reservation of " + thick + " failed";
        return false;
    }
    veltra_host::clear_captured_lines();
    return true;
}

BenchEnv::~BenchEnv() {
    if (session != 0)
        nas().EndSession(session);
    if (initialised)
        nas().diskLibPlugin.Done();
    library.reset();
    array.stop();
}
