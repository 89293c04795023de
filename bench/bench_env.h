/* What every benchmark of one run shares: an export directory with a small
 * VM folder, one simulator serving it on 127.0.0.2, the plug-in loaded and
 * initialised the way the host does it, one NFSv3 session on it, and the
 * direct client connected to the same simulator. */
#ifndef VELTRA_BENCH_ENV_H
#define VELTRA_BENCH_ENV_H

#include <memory>
#include <string>

#include "array_process.h"
#include "direct_client.h"
#include "export_dir.h"
#include "loader.h"

struct BenchPaths {
    std::string array;  /* veltra-array */
    std::string plugin; /* libveltraqznas.so */
};

struct BenchEnv {
    ExportDir exportDir;
    ArrayProcess array;
    std::unique_ptr<veltra_host::PluginLibrary> library;
    VixDiskLibNasPluginSessionID session = 0;
    DirectClient direct;
    bool initialised = false;

    explicit BenchEnv(const BenchPaths &paths) : array(paths.array) {}
    ~BenchEnv();
    BenchEnv(const BenchEnv &) = delete;
    BenchEnv &operator=(const BenchEnv &) = delete;

    const VixDiskLibNasPlugin &nas() const { return library->nas(); }
    /* The datastore record of the session (texts owned by the constants
     * below). */
    VixDiskLibNasPluginDataStoreParams datastore() const;

    /* Everything above; false with *error set when any step fails. */
    bool setUp(const BenchPaths &paths, std::string *error);
};

namespace bench_layout {
constexpr const char *kAddr = "127.0.0.2";
constexpr const char *kExport = "/ds1";
constexpr const char *kMount = "/vmfs/volumes/ds1";
/* Below the export and below the mount point. */
constexpr const char *kDisk = "vm1/disk-flat.vmdk";
constexpr const char *kThick = "vm1/thick-flat.vmdk";
constexpr const char *kCloneTarget = "vm1/clone-flat.vmdk";
} // namespace bench_layout

#endif
