/* The one request object of every NFSv4.1 COMPOUND the plug-in sends. */
#ifndef REQUEST41_H
#define REQUEST41_H

#include <stddef.h>
#include <string.h>

#include "compound41.h"
#include "nfs41_client.h"
#include "recovery41.h"
#include "stage_stats.h"
#include "tcp_transport.h"

/* One NFSv4.1 COMPOUND: it builds, sends, re-establishes a lost session
 * when the request goes through one, and releases its argument record and
 * its reply when it ends. Two kinds:
 *  - on a session (Request41(session), begin): a slot of the session's
 *    table held from begin to release, SEQUENCE first on it, the stage
 *    statistics of the request, a session the array has forgotten
 *    re-established (once for all the requests that find it so) and the
 *    request sent once more;
 *  - of one operation on a client (Request41(clnt), beginSingle):
 *    EXCHANGE_ID, CREATE_SESSION, RECLAIM_COMPLETE, BIND_CONN_TO_SESSION,
 *    DESTROY_SESSION, DESTROY_CLIENTID, which manage the client and its
 *    sessions and so are never re-established. */
class Request41 {
  public:
    explicit Request41(exNasPluginSession *session) : session_(session), clnt_(nullptr) {
        init_stage_stats(&stats_);
        memset(&res_, 0, sizeof res_);
        log_[0] = '\0';
    }
    explicit Request41(CLIENT *clnt) : session_(nullptr), clnt_(clnt) {
        memset(&stats_, 0, offsetof(StageStats, stage_list)); /* no stages are taken */
        memset(&res_, 0, sizeof res_);
        log_[0] = '\0';
    }
    ~Request41() { release(); }
    Request41(const Request41 &) = delete;
    Request41 &operator=(const Request41 &) = delete;

    /* A framed argument record with the session's SEQUENCE on a free slot.
     * False, with the request's result in result(), when the session could
     * not be made usable (a reply had ended its slots' use and the
     * re-establishment failed), when no slot came free by the request's
     * deadline (a timed-out call, nothing sent), and, after the Panic line
     * naming the operation, when memory is short. */
    bool begin(const char *operation) {
        operation_ = operation;
        recovery_ = ensure_session_usable_41(session_);
        if (failed(recovery_))
            return false;
        recovery_ = take_slot_41(session_, operation, &slot_);
        if (failed(recovery_))
            return false;
        generation_ = session_->generation;
        args_ = alloc_compound_args();
        if (args_ == nullptr) {
            Panic("VeltraQZNasPlugin: OoM in populate_compound_args in %s\n", operation);
            return false;
        }
        populate_compound_args(args_);
        populate_sequence_args(session_, args_, &index, slot_);
        return true;
    }
    COMPOUND4args *args() const { return args_; }

    /* A framed argument record whose one operation is op, its arguments
     * for the caller to fill into single(). False when memory is short,
     * after the Panic line naming function (when there is one). */
    bool beginSingle(nfs_opnum4 op, const char *function) {
        args_ = new_single_op_args(op);
        if (args_ == nullptr) {
            if (function != nullptr)
                Panic("VeltraQZNasPlugin: OoM in populate_compound_args in %s\n", function);
            return false;
        }
        index = 1;
        return true;
    }
    nfs_argop4 &single() const { return args_->argarray.argarray_val[0]; }
    /* Sends the one operation (on the client, or the session's client
     * without its SEQUENCE): false when the request could not be finished
     * (nothing sent). *rpc is the call's status, *status the operation's
     * (its COMPOUND's, or NFS4ERR_SERVERFAULT, when the reply lacks its
     * result), *result the result or null. A second send replaces the
     * first reply. */
    bool sendSingle(enum clnt_stat *rpc, int32_t *status, const nfs_resop4 **result = nullptr);

    /* Whether the request can be sent; when it cannot (too many
     * operations for the kit or for what the session was granted, a text
     * not copied), it is given up. */
    bool ready() {
        if (!finish_compound_args(args_, index)) {
            abandon();
            return false;
        }
        const uint32_t granted = session_->granted.maxOperations;
        if (granted != 0 && args_->argarray.argarray_len > granted) {
            Warning("VeltraQZNasPlugin: [NFSv4.1] %s on server %s datastore %s needs %u "
                    "operations in one request; session [%p] was granted %u "
                    "(ca_maxoperations): nothing sent\n",
                    operation_, session_->remoteIP, session_->remoteMountPoint,
                    args_->argarray.argarray_len, (void *)session_, granted);
            recovery_ = {-1, NFS4ERR_TOO_MANY_OPS, 0};
            abandon();
            return false;
        }
        return true;
    }
    /* Gives up a request that was not sent: its sequence value goes back. */
    void abandon();

    /* Sends the request, recording builtStage (when named) before and
     * sentStage after the call; a session the array has forgotten is
     * re-established and the request sent once more. */
    enum clnt_stat send(const char *builtStage, const char *sentStage) {
        if (builtStage != nullptr)
            add_stage_stats(&stats_, builtStage);
        sent_ = true; /* the send readies res_ on the record's space */
        rpc_ = send_session_compound_41(session_, args_, &res_, &recovery_, &slot_, &generation_);
        add_stage_stats(&stats_, sentStage);
        if (rpc_ == RPC_SUCCESS)
            settle_sequence(session_, args_, res_, transport_last_call_resent(session_->clnt));
        else if (transport_last_call_unsent(session_->clnt))
            give_back_sequence(session_, args_); /* the array never saw the value */
        else
            interrupt_sequence(session_, args_);
        /* The value is settled: the slot serves the next request (one the
         * caller makes while it reads this reply too). */
        session_->sequence_id.release(&slot_);
        return rpc_;
    }
    const COMPOUND4res &reply() const { return res_; }
    /* The request's result, unless re-establishing its session failed:
     * then that failure. */
    ret_code_t result(ret_code_t own) const { return failed(recovery_) ? recovery_ : own; }
    int32_t replyStatus() const { return wire_value(res_.status); }

    /* The reply's status, unless it claims success without a successful
     * result for every operation sent: then the array failed, said in a
     * line with the request's context. */
    int32_t nfsStatus(const char *context) const {
        int32_t status = replyStatus();
        if (status != NFS4_OK || compound_reply_complete(*args_, res_))
            return status;
        Warning("VeltraQZNasPlugin: [NFSv4.1] [%s] reply of %u results does not answer the %u "
                "operations sent\n",
                context, res_.resarray.resarray_len, args_->argarray.argarray_len);
        return NFS4ERR_SERVERFAULT;
    }

    /* Takes the stage log; milliseconds() is its total from then on. */
    const char *stageLog() {
        log_[0] = '\0';
        get_stage_stats_log(&stats_, log_);
        return log_;
    }
    long milliseconds() const { return (long)stats_.total_time_elapsed; }

    void release();

    int index = 0;

  private:
    static bool failed(const ret_code_t &r) { return !ret_code_ok(r); }

    CLIENT *client() const { return session_ != nullptr ? session_->clnt : clnt_; }

    exNasPluginSession *session_;
    CLIENT *clnt_;
    const char *operation_ = "";
    StageStats stats_;
    COMPOUND4args *args_ = nullptr;
    COMPOUND4res res_;
    bool sent_ = false;
    enum clnt_stat rpc_ = RPC_SUCCESS;
    ret_code_t recovery_ = {0, 0, 0};
    SlotTaken41 slot_;        /* on session_, from begin to release */
    uint32_t generation_ = 0; /* of the session the SEQUENCE was built on */
    char log_[STATS_LOG_SIZE];
};

#endif
