/* GETATTR results through the plug-in's GETATTR of a handle (what a LOOKUP
 * walk asks when the LOOKUP left the attributes out): decoded by the
 * generated routines, the attributes taken, the reply released.
 *
 * Input: the reply as the array sends it on TCP (record-marked). */
#include <string.h>

#include "lookup_walk.h"
#include "replay_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ReplayClient rc;
    replay_client_init(rc, data, size);

    fattr3 attributes;
    getattr_of("vm/disk.vmdk", array_root_fh(), replay_client(rc), &attributes);
    return 0;
}
