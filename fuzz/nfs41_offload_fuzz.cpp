/* Replies to the plug-in's NFSv4.1 offload requests, through the requests
 * themselves: extended stat, space reservation, clone with creation of the
 * target (and the close of a target left open), clone onto an existing
 * target (and its fall-back to creation), support check. Each reply is
 * decoded by the generated routines and the hand-shaped records, read by
 * the request (its results by position, the vendor result's attributes,
 * the OPEN's stateid and handle) and released.
 *
 * Input: one byte choosing the request (modulo 5, in the order above, the
 * clones from "vm/disk.vmdk" to "vm/disk-clone.vmdk" and to
 * "vm2/disk.vmdk"), then the replies as the array sends them on TCP
 * (record-marked), taken one per COMPOUND. */
#include "replay_client.h"
#include "target_session.h"
#include "vaai_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    ReplayClient rc;
    replay_client_init(rc, data + 1, size - 1);
    exNasPluginSession session = target_session("NFS41", replay_client(rc));
    uint64_t fileSize = 0, used = 0;
    VixDiskLibNasPluginAllocType allocType;
    switch (data[0] % 5) {
    case 0:
        veltra_lookup_41("vm/disk.vmdk", &session, &fileSize, &used, &allocType);
        break;
    case 1:
        veltra_reserve_space_41("vm/disk.vmdk", &session);
        break;
    case 2:
        veltra_clonefile_41("vm/disk.vmdk", "vm/disk-clone.vmdk", &session, "/ds1");
        break;
    case 3:
        veltra_clonefile_41("vm/disk.vmdk", "vm2/disk.vmdk", &session, "/ds1");
        break;
    default:
        veltra_vaai_support_41(&session);
        break;
    }
    return 0;
}
