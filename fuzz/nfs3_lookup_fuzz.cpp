/* LOOKUP results, through the plug-in's path walk: one reply per path
 * component, each decoded by the generated routines (with the hand-written
 * nfs_fh3), checked against the root handle's length and released.
 *
 * Input: one byte of choices, then the replies as the array sends them on
 * TCP (record-marked). The choices: bit 0 guarded walk, bit 1 a walk for
 * creation, bits 2-3 the path depth (1 to 4 components). */
#include <stdlib.h>
#include <string.h>

#include "lookup_walk.h"
#include "replay_client.h"

namespace {

const char *const kPaths[] = {"disk.vmdk", "vm/disk.vmdk", "vm/sub/disk.vmdk",
                              "vm/sub/deep/disk.vmdk"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    uint8_t choices = data[0];
    ReplayClient rc;
    replay_client_init(rc, data + 1, size - 1);

    fhandle3 rootFH = array_root_handle();

    nfs_fh3 fh;
    memset(&fh, 0, sizeof fh);
    fattr3 attributes;
    lookup_failure failure = {-1, false};
    lookup_walk(kPaths[(choices >> 2) & 3], (choices & 2) != 0, &fh, &attributes, replay_client(rc),
                rootFH, (choices & 1) != 0, &failure);
    free(fh.data.data_val);
    return 0;
}
