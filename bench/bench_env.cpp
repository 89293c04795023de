/*
 * Builds the surroundings of a run and takes them down again. setUp writes the sparse disks, loads
 * and initialises the plug-in, and then starts the simulator on both exports. The initialised flag
 * records that an Init succeeded and still needs its Done, which restartPlugin and the destructor
 * rely on. The datastore functions describe the same two exports to the plug-in.
 */
#include "bench_env.h"

#include <stdio.h>

#include "direct_client.h"

using namespace bench_layout;

namespace {

constexpr uint64_t kArrayId = 0x00000000A11A0001ULL;
constexpr off_t kDiskSize = 16 << 20; /* thin: two written 4 KiB chunks */
constexpr off_t kThickSize = 1 << 20; /* made thick by the first reservation */

/* A host formats every line it is handed; these keep none of them. */
void formatAndDrop(const char *fmt, va_list args) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, args);
}

} // namespace

VixDiskLibNasPluginDataStoreParams bench_datastore(const char *addr) {
    VixDiskLibNasPluginDataStoreParams p;
    p.fsType = const_cast<char *>("NFS");
    p.fsVersion = 3;
    // The record borrows this text, so addr must outlive it.
    p.remoteIP = const_cast<char *>(addr);
    p.remoteMountPoint = const_cast<char *>(kExport);
    p.localMountPoint = const_cast<char *>(kMount);
    return p;
}

VixDiskLibNasPluginDataStoreParams bench_datastore41(const char *addr) {
    VixDiskLibNasPluginDataStoreParams p = bench_datastore(addr);
    p.fsType = const_cast<char *>("NFS41");
    p.fsVersion = 4;
    return p;
}

VixDiskLibNasPluginDataStoreParams bench_other_datastore(const char *addr, bool nfs41) {
    VixDiskLibNasPluginDataStoreParams p = nfs41 ? bench_datastore41(addr) : bench_datastore(addr);
    p.remoteMountPoint = const_cast<char *>(kOtherExport);
    p.localMountPoint = const_cast<char *>(kOtherMount);
    return p;
}

bool BenchEnv::restartPlugin(std::string *error) {
    // Needs a loaded library, since nas() dereferences it. After a failed Init the flag is false,
    // so a later call or the destructor skips Done.
    if (initialised)
        nas().diskLibPlugin.Done();
    initialised = nas().diskLibPlugin.Init(formatAndDrop, formatAndDrop, formatAndDrop) == VIX_OK;
    if (!initialised)
        *error = "plug-in Init failed";
    return initialised;
}

bool BenchEnv::setUp(const BenchPaths &paths, const char *addr, bool recording,
                     std::string *error) {
    const std::string chunk(4096, 'v');
    // Data lies at offsets 0 and 8 MiB with holes between, so 16 MiB of file holds 8 KiB of
    // written data.
    exportDir.writeSparseFile(kDisk, kDiskSize, {{0, chunk}, {kDiskSize / 2, chunk}});
    exportDir.writeSparseFile(kThick, kThickSize, {{0, chunk}});
    otherDir.writeSparseFile(kOtherDisk, kDiskSize, {{0, chunk}, {kDiskSize / 2, chunk}});
    hostIp = host_ipv4();

    std::string loadError;
    library = veltra_host::PluginLibrary::Load(paths.plugin, &loadError);
    if (!library) {
        *error = "plug-in " + paths.plugin + ": " + loadError;
        return false;
    }
    if (nas().diskLibPlugin.Init(formatAndDrop, formatAndDrop, formatAndDrop) != VIX_OK) {
        *error = "plug-in Init failed";
        return false;
    }
    // Set before the simulator starts, so that the destructor still calls Done when that start
    // fails.
    initialised = true;

    array.setRecording(recording);
    if (!array.start(addr, kArrayId,
                     {{kExport, exportDir.path()}, {kOtherExport, otherDir.path()}})) {
        *error = "simulator: " + array.error() +
                 " (is this inside a private network namespace? use scripts/bench.sh)";
        return false;
    }
    return true;
}

BenchEnv::~BenchEnv() {
    array.stop();
    // Done runs through the library's function table, so it must come before the reset. The flag
    // also guards against a null library when setUp failed to load it.
    if (initialised)
        nas().diskLibPlugin.Done();
    library.reset();
}
