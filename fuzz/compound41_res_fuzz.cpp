/* NFSv4.1 COMPOUND replies: the generated stub's reply decoded through
 * every operation arm the array may name (the hand-shaped records with
 * their capacities included), the kit's report of failed operations over
 * it, then the kit's deep release of everything decoded, also of a reply
 * that stopped decoding half way.
 *
 * Input: the reply as the array sends it on TCP (record-marked). The
 * request is the kit's: SEQUENCE, PUTROOTFH, LOOKUP "vm", the vendor
 * operation on "disk.vmdk". */
#include <string.h>

#include "replay_client.h"
#include "target_session.h"
#include "vaai_utils.h"

namespace {

exNasPluginSession &fuzz_session() {
    static exNasPluginSession session = target_session("NFS41");
    return session;
}

/* Built once: what is fuzzed is the reply, not the request. */
COMPOUND4args *request() {
    static COMPOUND4args *argp = [] {
        COMPOUND4args *a = alloc_compound_args();
        if (a == nullptr)
            return a;
        populate_compound_args(a);
        int index = 0;
        populate_sequence_args(&fuzz_session(), a, &index);
        a->argarray.argarray_val[index++].argop = OP_PUTROOTFH;
        char path[] = "vm/disk.vmdk";
        recursive_lookup_with_vmdk_check(a, path, &index);
        populate_vaai_args(a, fuzz_session().remoteMountPoint, &index, FALSE, TRUE, FALSE);
        finish_compound_args(a, index);
        return a;
    }();
    return argp;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    COMPOUND4args *argp = request();
    if (argp == nullptr)
        return 0;
    ReplayClient rc;
    replay_client_init(rc, data, size);
    CLIENT *clnt = replay_client(rc);
    /* Decoded into the request record's space, as the plug-in decodes
     * (nfs41_shapes decodes replies with none). */
    COMPOUND4res res;
    clear_compound_res(argp, &res);
    if (nfsproc4_compound_4(argp, &res, clnt) == RPC_SUCCESS)
        print_failed_statuses(&fuzz_session(), "fuzz", res);
    release_compound_res(clnt, &res);
    return 0;
}
