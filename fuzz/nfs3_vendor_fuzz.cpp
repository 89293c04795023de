/* Results of the vendor procedure 48732, through the plug-in's NFSv3
 * offload operations: the LOOKUPs each one starts with, then the vendor
 * reply, decoded by the generated routines and released.
 *
 * Input: one byte of choices, then the replies as the array sends them on
 * TCP (record-marked). Bits 0-1 choose the operation: extended stat,
 * clone, space reservation, support check; bit 2 makes the clone a dry
 * run. The paths are fixed: "vm/disk.vmdk", cloned to "vm/disk-clone.vmdk". */
#include <string.h>

#include "replay_client.h"
#include "target_session.h"
#include "vaai_utils.h"

namespace {

const char kSource[] = "vm/disk.vmdk";
const char kTarget[] = "vm/disk-clone.vmdk";
const char kMountPoint[] = "/ds1";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    uint8_t choices = data[0];
    ReplayClient rc;
    replay_client_init(rc, data + 1, size - 1);
    CLIENT *clnt = replay_client(rc);

    fhandle3 rootFH = array_root_handle();

    switch (choices & 3) {
    case 0: {
        fattr3 attributes;
        VixDiskLibNasPluginAllocType allocType;
        veltra_estat(kSource, FALSE, nullptr, &attributes, clnt, rootFH, FALSE, &allocType,
                     kMountPoint);
        break;
    }
    case 1:
        veltra_clonefile(kSource, kTarget, clnt, rootFH, clnt, rootFH, (choices & 4) != 0,
                         kMountPoint);
        break;
    case 2:
        veltra_reserve_space(kSource, clnt, rootFH, kMountPoint);
        break;
    case 3: {
        exNasPluginSession session = target_session("NFS", clnt, rootFH);
        veltra_vaai_support(&session);
        break;
    }
    }
    return 0;
}
