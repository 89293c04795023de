/* GETATTR results through the plug-in's GETATTR of a handle (what a LOOKUP
 * walk asks when the LOOKUP left the attributes out): decoded by the
 * generated routines, the attributes taken, the reply released.
 *
 * Input: the reply as the array sends it on TCP (record-marked). */
#include <string.h>

#include "lookup_walk.h"
#include "plugin_log_sink.h"
#include "replay_client.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    capture_plugin_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ReplayClient rc;
    replay_client_init(rc, data, size);

    char handle[39];
    memset(handle, 0x01, sizeof handle);
    nfs_fh3 object;
    object.data.data_len = sizeof handle;
    object.data.data_val = handle;
    fattr3 attributes;
    getattr_of("vm/disk.vmdk", object, replay_client(rc), &attributes);
    return 0;
}
