/*
 * Wraps the plug-in's single ExecPrimitive entry in one blocking call per primitive. Each wrapper
 * builds zeroed parameters, links them to a result record on its own stack, passes the embedded
 * common header and returns the status found in that record.
 */
#include "plugin_calls.h"

VixError plugin_statx(const VixDiskLibNasPlugin &nas, VixDiskLibNasPluginSessionID session,
                      const char *path) {
    VixDiskLibNasPluginStatXResult result = {};
    result.allocType = VIXDISKLIB_NASPLUGIN_FILE_ALLOC_UNKNOWN;
    // The status starts as a failure and the return value of ExecPrimitive is not used, so a
    // plug-in that leaves the record untouched is reported as failed.
    result.common.status = VIX_E_FAIL;
    VixDiskLibNasPluginStatXParams params = {};
    params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
    params.common.result = &result.common;
    params.fileName = path;
    nas.ExecPrimitive(session, &params.common);
    return result.common.status;
}

VixError plugin_reserve(const VixDiskLibNasPlugin &nas, VixDiskLibNasPluginSessionID session,
                        const char *path) {
    // The braces set the first member, the status, and zero whatever follows it.
    VixDiskLibNasPluginResultCommon result = {VIX_E_FAIL};
    VixDiskLibNasPluginResvSpaceParams params = {};
    params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE;
    params.common.result = &result;
    params.fileName = path;
    nas.ExecPrimitive(session, &params.common);
    return result.status;
}

VixError plugin_clone(const VixDiskLibNasPlugin &nas, VixDiskLibNasPluginSessionID session,
                      const char *src, const char *dst) {
    VixDiskLibNasPluginResultCommon result = {VIX_E_FAIL};
    VixDiskLibNasPluginCloneFileParams params = {};
    params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
    params.common.result = &result;
    params.srcFileName = src;
    params.dstFileName = dst;
    params.cloneFlags = 0;
    nas.ExecPrimitive(session, &params.common);
    return result.status;
}

VixError plugin_clone_from(const VixDiskLibNasPlugin &nas, VixDiskLibNasPluginSessionID session,
                           const VixDiskLibNasPluginDataStoreParams *srcDs, const char *src,
                           const char *dst) {
    VixDiskLibNasPluginResultCommon result = {VIX_E_FAIL};
    VixDiskLibNasPluginCloneFileParams params = {};
    params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
    params.common.result = &result;
    params.srcFileName = src;
    params.dstFileName = dst;
    // The flag marks srcDataStoreInfo as filled in. Flag and pointer belong together: plugin_clone
    // sets neither, its flags being 0 and the pointer zeroed.
    params.cloneFlags = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;
    params.srcDataStoreInfo = srcDs;
    nas.ExecPrimitive(session, &params.common);
    return result.status;
}
