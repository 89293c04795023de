/* GETATTR results: the generated stub's reply, decoded by the generated
 * routines and released as the plug-in's calls release theirs.
 *
 * Input: the reply as the array sends it on TCP (record-marked). */
#include <string.h>

#include "nfs_prot.h"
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

    char handle[39];
    memset(handle, 0x01, sizeof handle);
    getattr3args args;
    args.object.data.data_len = sizeof handle;
    args.object.data.data_val = handle;
    getattr3res res;
    memset(&res, 0, sizeof res);
    nfsproc3_getattr_3(&args, &res, clnt);
    clnt_freeres(clnt, (xdrproc_t)xdr_getattr3res, (caddr_t)&res);
    return 0;
}
