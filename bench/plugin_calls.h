/* One primitive through the loaded plug-in, with its parameter and result
 * records filled the way the host fills them. Paths are host paths (below
 * the session's mount point). */
#ifndef VELTRA_BENCH_PLUGIN_CALLS_H
#define VELTRA_BENCH_PLUGIN_CALLS_H

#include "vixDiskLibNasPlugin.h"

VixError plugin_statx(const VixDiskLibNasPlugin &nas, VixDiskLibNasPluginSessionID session,
                      const char *path);
VixError plugin_reserve(const VixDiskLibNasPlugin &nas, VixDiskLibNasPluginSessionID session,
                        const char *path);
VixError plugin_clone(const VixDiskLibNasPlugin &nas, VixDiskLibNasPluginSessionID session,
                      const char *src, const char *dst);
/* A clone whose source lies on another datastore (srcDs): the plug-in
 * starts a session to it for the clone. */
VixError plugin_clone_from(const VixDiskLibNasPlugin &nas, VixDiskLibNasPluginSessionID session,
                           const VixDiskLibNasPluginDataStoreParams *srcDs, const char *src,
                           const char *dst);

#endif
