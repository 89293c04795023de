/* A run of host calls on an NFSv4.1 datastore through the plug-in's entry
 * points, for the stateful target and its seeds: start, a few primitives,
 * end, a second start (which finds the client record), primitives, end,
 * then the last release. Every RPC client the plug-in makes comes from
 * make_array_client (the program's --wrap of ClntCreateWithin), so that
 * the whole run talks to one scripted array. The plan is the input's
 * first bytes. */
#ifndef VELTRA_FUZZ_NFS41_STATEFUL_RUN_H
#define VELTRA_FUZZ_NFS41_STATEFUL_RUN_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "pluginInt.h"

constexpr size_t kPlanBytes = 4;

/* What the program's ClntCreateWithin hands out instead of a connection.
 * The function has C++ linkage: the link wraps its mangled name. */
CLIENT *make_array_client();

extern "C" CLIENT *__wrap__Z16ClntCreateWithinPKcmmPiii(const char *, unsigned long, unsigned long,
                                                        int *in_sock, bool_t, int);

inline void run_primitive(VixDiskLibNasPluginSessionID id, uint8_t which) {
    static char ip[] = "127.0.0.2", exp[] = "/ds1", local[] = "/vmfs/volumes/ds1", fs[] = "NFS41";
    static const VixDiskLibNasPluginDataStoreParams source = {fs, 0, ip, exp, local};
    VixDiskLibNasPluginResultCommon result = {0};
    switch (which % 5) {
    case 0: {
        VixDiskLibNasPluginStatXResult stat = {};
        VixDiskLibNasPluginStatXParams p = {};
        p.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
        p.common.result = &stat.common;
        p.fileName = "/vmfs/volumes/ds1/vm/disk.vmdk";
        VeltraQZNas_ExecPrimitive(id, &p.common);
        break;
    }
    case 1: {
        VixDiskLibNasPluginResvSpaceParams p = {};
        p.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE;
        p.common.result = &result;
        p.fileName = "/vmfs/volumes/ds1/vm/disk.vmdk";
        VeltraQZNas_ExecPrimitive(id, &p.common);
        break;
    }
    case 2:
    case 3: {
        /* A clone on the session, or a dry run whose source comes from a
         * temporary session of its own. */
        VixDiskLibNasPluginCloneFileParams p = {};
        p.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
        p.common.result = &result;
        p.srcFileName = "/vmfs/volumes/ds1/vm/disk.vmdk";
        p.dstFileName = "/vmfs/volumes/ds1/vm/clone.vmdk";
        if (which % 5 == 3) {
            p.cloneFlags = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN |
                           VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;
            p.srcDataStoreInfo = &source;
        }
        VeltraQZNas_ExecPrimitive(id, &p.common);
        break;
    }
    default:
        VeltraQZNas_SupportStatus(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX);
        break;
    }
}

/* plan[0]: primitives after the first start (low two bits) and after the
 * second (next two); plan[1..3]: which primitives. */
inline void run_plan(const uint8_t *plan, VixDiskLibGenericLogFunc sink) {
    static char ip[] = "127.0.0.2", exp[] = "/ds1", local[] = "/vmfs/volumes/ds1", fs[] = "NFS41";
    VixDiskLibNasPluginDataStoreParams ds = {fs, 0, ip, exp, local};
    VixDiskLibNasPluginSessionParams params = {10000};
    if (VeltraQZNas_PluginInit(sink, sink, sink) != VIX_OK)
        return;
    size_t next = 1;
    for (int pass = 0; pass < 2; pass++) {
        VixDiskLibNasPluginSessionID id = 0;
        if (VeltraQZNas_StartSession(&ds, &params, &id) != VIX_OK)
            continue;
        int ops = (plan[0] >> (2 * pass)) & 3;
        for (int i = 0; i < ops; i++)
            run_primitive(id, plan[1 + (next++ - 1) % (kPlanBytes - 1)]);
        VeltraQZNas_EndSession(id);
    }
    VeltraQZNas_PluginDone();
}

#endif
