/* The one request object of every NFSv4.1 COMPOUND (see request41.h). */
#include "request41.h"

#include "nfs41_client.h"

void Request41::abandon() {
    finish_compound_args(args_, index);
    if (session_ != nullptr)
        abandon_compound_args(session_, args_);
    else
        cleanup_compound_args(args_);
    args_ = nullptr;
}

bool Request41::sendSingle(enum clnt_stat *rpc, int32_t *status, const nfs_resop4 **result) {
    if (!finish_compound_args(args_, index))
        return false;
    if (sent_)
        release_compound_res(client(), &res_);
    const nfs_resop4 *r = nullptr;
    *rpc = send_single_op(client(), args_, &res_, &r, status);
    sent_ = true;
    if (result != nullptr)
        *result = r;
    return true;
}

void Request41::release() {
    /* The reply first: its results may lie in the argument record. */
    if (sent_)
        release_compound_res(client(), &res_);
    sent_ = false;
    if (args_ != nullptr)
        cleanup_compound_args(args_);
    args_ = nullptr;
    /* Its value is settled (or given back): the slot serves the next. */
    if (session_ != nullptr)
        session_->sequence_id.release(&slot_);
}
