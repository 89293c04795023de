/* The COMPOUNDs of one operation that the client state sends (EXCHANGE_ID,
 * CREATE_SESSION, DESTROY_SESSION, DESTROY_CLIENTID): framed by the kit,
 * and their one result read so that a reply without it is a failure. */
#include <string.h>

#include "nfs41_client.h"
#include "compound41.h"
#include "host_identity.h"
#include "nfs41_ops.h"

int32_t resop_status(const nfs_resop4 &r) {
    int32_t status;
    memcpy(&status, &r.nfs_resop4_u, sizeof status);
    return status;
}

const nfs_resop4 *first_result(const COMPOUND4res &res, nfs_opnum4 op, int32_t *missing) {
    if (res.resarray.resarray_len >= 1 && res.resarray.resarray_val[0] != nullptr &&
        wire_value(res.resarray.resarray_val[0]->resop) == (int32_t)op)
        return res.resarray.resarray_val[0];
    int32_t status = wire_value(res.status);
    *missing = status != NFS4_OK ? status : NFS4ERR_SERVERFAULT;
    return nullptr;
}

COMPOUND4args *new_single_op_args(nfs_opnum4 op) {
    COMPOUND4args *args = alloc_compound_args();
    if (args == nullptr)
        return nullptr;
    populate_compound_args(args);
    args->argarray.argarray_val[0].argop = op;
    return args;
}

enum clnt_stat send_single_op(CLIENT *clnt, COMPOUND4args *args, COMPOUND4res *res,
                              const nfs_resop4 **result, int32_t *status) {
    clear_compound_res(args, res);
    *result = nullptr;
    *status = 0;
    enum clnt_stat rpc = nfsproc4_compound_4(args, res, clnt);
    if (rpc == RPC_SUCCESS) {
        *result = first_result(*res, args->argarray.argarray_val[0].argop, status);
        if (*result != nullptr)
            *status = resop_status(**result);
    }
    return rpc;
}
