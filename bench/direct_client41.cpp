/*
 * Holds an NFSv4.1 client registration and runs one session at a time on it. The client ID and its
 * CREATE_SESSION counter outlive a session, so a later start skips EXCHANGE_ID and
 * RECLAIM_COMPLETE. Requests share one slot whose sequence number rises with each of them, so they
 * must go out one after another. The client ID is given up separately and after the session has
 * ended, because a server refuses to destroy a client that still has sessions.
 */
#include "direct_client41.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include "nfs41_prot.h"
#include "tcp_client.h"

// The detour through void (*)(void) keeps GCC from warning about a cast between unlike function
// types.
#define XDRPROC(routine) ((xdrproc_t)(void (*)(void))(routine))

namespace {

// Writable arrays, as the generated strings take char *. sizeof counts the terminator, so the
// users subtract one: 11 - 1 = 10 bytes for this tag.
char kTag[] = "NAS_plugin";
char kImplDomain[] = "veltraqz.example";
char kImplName[] = "NAS_plugin";

/* One COMPOUND of ops[0..count) with the plug-in's tag and minor version:
 * the reply's status, or -1 when the call failed. res is released by the
 * caller either way. */
int32_t compound(CLIENT *clnt, nfs_argop4 *ops, u_int count, COMPOUND4res *res,
                 BareRpc *bare = nullptr) {
    COMPOUND4args args;
    memset(&args, 0, sizeof args);
    args.tag.utf8string_len = sizeof kTag - 1;
    args.tag.utf8string_val = kTag;
    args.minorversion = 1;
    args.argarray.argarray_len = count;
    args.argarray.argarray_val = ops;
    // Zeroed before either path so that release also works after a call that decoded nothing.
    memset(res, 0, sizeof *res);
    if (bare != nullptr && bare->attached()) {
        if (!bare->call(NFSPROC4_COMPOUND, XDRPROC(xdr_COMPOUND4args), &args,
                        XDRPROC(xdr_COMPOUND4res), res))
            return -1;
    } else if (nfsproc4_compound_4(&args, res, clnt) != RPC_SUCCESS) {
        return -1;
    }
    // NFSv4 status values are not negative, so -1 stays distinct from them.
    return (int32_t)res->status;
}

void release(COMPOUND4res *res) {
    xdr_free(XDRPROC(xdr_COMPOUND4res), (char *)res);
}

// Used for both directions of the session. It asks for 1 MiB messages and 32 parallel requests,
// although sequenced uses slot 0 alone.
channel_attrs4 channel() {
    channel_attrs4 c;
    memset(&c, 0, sizeof c);
    c.ca_maxrequestsize = 1048576;
    c.ca_maxresponsesize = 1048576;
    c.ca_maxresponsesize_cached = 4096;
    c.ca_maxoperations = 128;
    c.ca_maxrequests = 32;
    return c;
}

// The seconds fill the upper 32 bits; nanoseconds and process ID mix in the lower ones. A server
// takes a changed verifier under the same owner as a restarted client, so the value is made once
// per object and reused when it registers again.
uint64_t newVerifier() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return ((uint64_t)now.tv_sec << 32) ^ (uint64_t)now.tv_nsec ^ (uint64_t)getpid();
}

} // namespace

DirectClient41::DirectClient41(std::string owner, int64_t releaseSeconds)
    : owner_(std::move(owner)), releaseSeconds_(releaseSeconds), verifier_(newVerifier()) {}

bool DirectClient41::start(const std::string &addr, std::string *error) {
    end();
    clnt_ = tcp_client(addr, NFS4_PROGRAM, NFS_V4, &sock_);
    if (clnt_ == nullptr) {
        *error = "NFSv4 client: " + std::string(clnt_spcreateerror(addr.c_str()));
        return false;
    }
    nfs_argop4 op;
    COMPOUND4res res;
    if (!registered_) {
        memset(&op, 0, sizeof op);
        op.argop = OP_EXCHANGE_ID;
        EXCHANGE_ID4args &ex = op.nfs_argop4_u.opexchange_id;
        memcpy(ex.eia_clientowner.co_verifier, &verifier_, sizeof verifier_);
        ex.eia_clientowner.co_ownerid.co_ownerid_len = (u_int)owner_.size();
        ex.eia_clientowner.co_ownerid.co_ownerid_val = const_cast<char *>(owner_.data());
        ex.eia_state_protect.spa_how = SP4_NONE;
        nfs_impl_id4 impl;
        memset(&impl, 0, sizeof impl);
        impl.nii_domain.utf8string_len = sizeof kImplDomain - 1;
        impl.nii_domain.utf8string_val = kImplDomain;
        impl.nii_name.utf8string_len = sizeof kImplName - 1;
        impl.nii_name.utf8string_val = kImplName;
        impl.nii_date.seconds = releaseSeconds_;
        ex.eia_client_impl_id.eia_client_impl_id_len = 1;
        ex.eia_client_impl_id.eia_client_impl_id_val = &impl;
        // The result count is tested before element 0 is read. impl, which op points at, is still
        // in scope for this call.
        bool ok = compound(clnt_, &op, 1, &res) == NFS4_OK && res.resarray.resarray_len == 1;
        if (ok) {
            const EXCHANGE_ID4resok &r =
                res.resarray.resarray_val[0]
                    .nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4;
            // Copied out before release frees the reply. The server's eir_sequenceid is the number
            // the first CREATE_SESSION must carry, and a new client ID owes one RECLAIM_COMPLETE.
            clientId_ = r.eir_clientid;
            nextSequence_ = r.eir_sequenceid;
            registered_ = true;
            reclaimed_ = false;
        }
        release(&res);
        if (!ok) {
            *error = "EXCHANGE_ID failed";
            end();
            return false;
        }
    }

    // The union still holds the EXCHANGE_ID arguments, with a pointer to the impl that has gone
    // out of scope.
    memset(&op, 0, sizeof op);
    op.argop = OP_CREATE_SESSION;
    CREATE_SESSION4args &cs = op.nfs_argop4_u.opcreate_session;
    cs.csa_clientid = clientId_;
    // If the server gave 1, the first session sends 1 and the next start sends 2.
    cs.csa_sequence = nextSequence_++;
    cs.csa_fore_chan_attrs = channel();
    cs.csa_back_chan_attrs = channel();
    cs.csa_cb_program = 4;
    // One zeroed entry offers flavour 0, AUTH_NONE, for callbacks.
    callback_sec_parms4 security;
    memset(&security, 0, sizeof security);
    cs.csa_sec_parms.csa_sec_parms_len = 1;
    cs.csa_sec_parms.csa_sec_parms_val = &security;
    bool ok = compound(clnt_, &op, 1, &res) == NFS4_OK && res.resarray.resarray_len == 1;
    if (ok)
        memcpy(sessionId_,
               res.resarray.resarray_val[0]
                   .nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4.csr_sessionid,
               sizeof sessionId_);
    release(&res);
    // The first request on a fresh slot must carry sequence number 1.
    slotSequence_ = 1;
    if (!ok) {
        *error = "CREATE_SESSION failed";
        end();
        return false;
    }

    if (!reclaimed_) {
        nfs_argop4 ops[2];
        memset(ops, 0, sizeof ops);
        ops[0].argop = OP_SEQUENCE;
        SEQUENCE4args &seq = ops[0].nfs_argop4_u.opsequence;
        memcpy(seq.sa_sessionid, sessionId_, sizeof sessionId_);
        seq.sa_sequenceid = slotSequence_;
        ops[1].argop = OP_RECLAIM_COMPLETE;
        int32_t status = compound(clnt_, ops, 2, &res);
        release(&res);
        // NFS4ERR_COMPLETE_ALREADY comes from the second operation, so SEQUENCE succeeded and the
        // slot has advanced in both accepted cases.
        if (status != NFS4_OK && status != NFS4ERR_COMPLETE_ALREADY) {
            *error = "RECLAIM_COMPLETE failed";
            end();
            return false;
        }
        reclaimed_ = true;
        slotSequence_++;
    }
    return true;
}

// count includes ops[0], which is overwritten. After the first session of a client ID the first
// request here carries 2, as RECLAIM_COMPLETE used 1; in later sessions it carries 1. The number
// is used up even if the call fails.
int32_t DirectClient41::sequenced(nfs_argop4 *ops, unsigned count, COMPOUND4res *res) {
    memset(&ops[0], 0, sizeof ops[0]);
    ops[0].argop = OP_SEQUENCE;
    SEQUENCE4args &seq = ops[0].nfs_argop4_u.opsequence;
    memcpy(seq.sa_sessionid, sessionId_, sizeof sessionId_);
    seq.sa_sequenceid = slotSequence_++;
    return compound(clnt_, ops, count, res, &bare_);
}

void DirectClient41::releaseReply(COMPOUND4res *res) {
    release(res);
}

bool DirectClient41::useBareRecords() {
    return clnt_ != nullptr && bare_.attach(sock_, clnt_, NFS4_PROGRAM, NFS_V4);
}

void DirectClient41::end() {
    // Detached first, while the socket is still open. The registration fields are left alone so
    // that the next start can go straight to CREATE_SESSION.
    bare_.detach();
    if (clnt_ == nullptr)
        return;
    nfs_argop4 op;
    memset(&op, 0, sizeof op);
    op.argop = OP_DESTROY_SESSION;
    memcpy(op.nfs_argop4_u.opdestroy_session.dsa_sessionid, sessionId_, sizeof sessionId_);
    COMPOUND4res res;
    // The result is ignored because the connection is closed whatever the server answers.
    compound(clnt_, &op, 1, &res);
    release(&res);
    destroy_tcp_client(clnt_, sock_);
    clnt_ = nullptr;
    sock_ = -1;
}

bool DirectClient41::forgetClient(const std::string &addr, std::string *error) {
    if (!registered_)
        return true;
    int sock = -1;
    // If this connection fails, registered_ stays set and the call can be repeated.
    CLIENT *clnt = tcp_client(addr, NFS4_PROGRAM, NFS_V4, &sock);
    if (clnt == nullptr) {
        *error = "NFSv4 client for DESTROY_CLIENTID failed";
        return false;
    }
    nfs_argop4 op;
    memset(&op, 0, sizeof op);
    op.argop = OP_DESTROY_CLIENTID;
    op.nfs_argop4_u.opdestroy_clientid.dca_clientid = clientId_;
    COMPOUND4res res;
    bool ok = compound(clnt, &op, 1, &res) == NFS4_OK;
    release(&res);
    destroy_tcp_client(clnt, sock);
    // Cleared even when the server refused, so the next start sends EXCHANGE_ID in any case.
    registered_ = false;
    if (!ok)
        *error = "DESTROY_CLIENTID failed";
    return ok;
}
