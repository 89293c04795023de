/* MOUNT v3 MNT results: the generated stub's reply (status, root handle,
 * authentication flavours), decoded by the generated routines and released
 * as the session start releases it.
 *
 * Input: the reply as the array sends it on TCP (record-marked). */
#include <string.h>

#include "mount.h"
#include "plugin_log_sink.h"
#include "replay_client.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    capture_plugin_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ReplayClient rc;
    replay_client_init(rc, data, size);
    CLIENT *clnt = replay_client(rc);

    char exportPath[] = "/ds1";
    dirpath path = exportPath;
    mountres3 res;
    memset(&res, 0, sizeof res);
    mountproc3_mnt_3(&path, &res, clnt);
    clnt_freeres(clnt, (xdrproc_t)xdr_mountres3, (caddr_t)&res);
    return 0;
}
