/* MOUNT v3 MNT results through the session start's mount step: status,
 * root handle and authentication flavours decoded by the generated
 * routines, the handle kept as the session's root, the reply released.
 *
 * Input: the reply as the array sends it on TCP (record-marked). */
#include <stdlib.h>
#include <string.h>

#include "replay_client.h"
#include "target_session.h"
#include "stage_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ReplayClient rc;
    replay_client_init(rc, data, size);

    exNasPluginSession session = target_session("NFS");
    StageStats stats;
    memset(&stats, 0, sizeof stats);
    init_stage_stats(&stats);
    mount_root_handle(&session, replay_client(rc), session.remoteMountPoint, &stats);
    free(session.rootFH.fhandle3_val);
    return 0;
}
