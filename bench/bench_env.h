/* What every measurement of one run shares: an export directory with a
 * small VM folder, the simulator serving it on 127.0.0.2 (without its call
 * record unless asked: an array keeps none), and the plug-in loaded and
 * initialised the way the host does it, with host log callbacks that
 * format each line and drop it. */
#ifndef VELTRA_BENCH_ENV_H
#define VELTRA_BENCH_ENV_H

#include <memory>
#include <string>

#include "array_process.h"
#include "export_dir.h"
#include "loader.h"

struct BenchPaths {
    std::string array;  /* veltra-array */
    std::string plugin; /* libveltraqznas.so */
};

struct BenchEnv {
    ExportDir exportDir;
    ExportDir otherDir; /* a second datastore on the same array, the clones' other source */
    ArrayProcess array;
    std::unique_ptr<veltra_host::PluginLibrary> library;
    bool initialised = false;
    std::string hostIp; /* for the minimal client's version text */

    explicit BenchEnv(const BenchPaths &paths) : array(paths.array) {}
    ~BenchEnv();
    BenchEnv(const BenchEnv &) = delete;
    BenchEnv &operator=(const BenchEnv &) = delete;

    const VixDiskLibNasPlugin &nas() const { return library->nas(); }

    /* The files, the plug-in, then the simulator on addr (with its call
     * record when recording). False with *error set when a step fails. */
    bool setUp(const BenchPaths &paths, const char *addr, bool recording, std::string *error);

    /* The plug-in's last release (which destroys its NFSv4.1 clients on
     * their arrays) and a new first initialisation. */
    bool restartPlugin(std::string *error);
};

namespace bench_layout {
constexpr const char *kAddr = "127.0.0.2";
constexpr const char *kExport = "/ds1";
constexpr const char *kMount = "/vmfs/volumes/ds1";
/* Below the export and below the mount point. */
constexpr const char *kDisk = "vm1/disk-flat.vmdk";
constexpr const char *kThick = "vm1/thick-flat.vmdk";
constexpr const char *kCloneTarget = "vm1/clone-flat.vmdk";
/* The second datastore and its disk. */
constexpr const char *kOtherExport = "/ds2";
constexpr const char *kOtherMount = "/vmfs/volumes/ds2";
constexpr const char *kOtherDisk = "vm2/disk-flat.vmdk";

/* Path below the session's mount point, as the host names it. */
inline std::string host_path(const char *rel) {
    return std::string(kMount) + "/" + rel;
}
} // namespace bench_layout

/* The datastore record of a session to the array at addr (texts owned by
 * the constants above and by addr). */
VixDiskLibNasPluginDataStoreParams bench_datastore(const char *addr);
/* The same datastore over NFSv4.1. */
VixDiskLibNasPluginDataStoreParams bench_datastore41(const char *addr);
/* The second datastore, over NFSv3 or NFSv4.1. */
VixDiskLibNasPluginDataStoreParams bench_other_datastore(const char *addr, bool nfs41);

#endif
