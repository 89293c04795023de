#include "replay_client.h"

#include <string.h>

namespace {

/* Largest reply the client reassembles; the rest of a longer one is lost. */
constexpr size_t MAX_REPLY = 1 << 20;

ReplayClient &of(CLIENT *clnt) {
    return *static_cast<ReplayClient *>(clnt->cl_private);
}

uint32_t word_at(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The next record (fragments joined): false when the connection has
 * nothing more, or ends inside a record. */
enum class Next { Record, Nothing, Cut };

Next next_record(ReplayClient &rc) {
    rc.record.clear();
    if (rc.pos >= rc.len)
        return Next::Nothing;
    for (;;) {
        if (rc.len - rc.pos < 4) {
            rc.pos = rc.len;
            return Next::Cut;
        }
        uint32_t mark = word_at(rc.data + rc.pos);
        rc.pos += 4;
        size_t size = mark & 0x7FFFFFFFu;
        size_t have = rc.len - rc.pos;
        size_t take = size < have ? size : have;
        if (rc.record.size() + take <= MAX_REPLY)
            rc.record.insert(rc.record.end(), rc.data + rc.pos, rc.data + rc.pos + take);
        rc.pos += take;
        if (take < size)
            return Next::Cut;
        if (mark & 0x80000000u)
            return Next::Record;
    }
}

bool encode_request(ReplayClient &rc, xdrproc_t xargs, void *argsp) {
    unsigned long size = xdr_sizeof(xargs, argsp);
    rc.request.assign(size + 4, 0);
    XDR xdrs;
    xdrmem_create(&xdrs, rc.request.data(), (u_int)rc.request.size(), XDR_ENCODE);
    bool ok = xargs(&xdrs, argsp, 0);
    xdr_destroy(&xdrs);
    return ok;
}

/* As the library's TCP client: a record whose header does not decode is
 * skipped; the header gives the call's status; on success the results
 * follow. Unlike the library (which keeps it), the verifier is released
 * whatever the outcome, so that only the plug-in's own leaks show. */
enum clnt_stat replay_call(CLIENT *clnt, rpcproc_t, xdrproc_t xargs, void *argsp, xdrproc_t xres,
                           void *resp, struct timeval) {
    ReplayClient &rc = of(clnt);
    memset(&rc.err, 0, sizeof rc.err);
    if (!encode_request(rc, xargs, argsp)) {
        rc.err.re_status = RPC_CANTENCODEARGS;
        return rc.err.re_status;
    }
    for (;;) {
        Next n = next_record(rc);
        if (n != Next::Record) {
            rc.err.re_status = n == Next::Nothing ? RPC_TIMEDOUT : RPC_CANTRECV;
            return rc.err.re_status;
        }
        XDR xdrs;
        xdrmem_create(&xdrs, rc.record.data(), (u_int)rc.record.size(), XDR_DECODE);
        struct rpc_msg reply;
        memset(&reply, 0, sizeof reply);
        reply.acpted_rply.ar_verf = _null_auth;
        reply.acpted_rply.ar_results.where = nullptr;
        reply.acpted_rply.ar_results.proc = (xdrproc_t)xdr_void;
        bool header = xdr_replymsg(&xdrs, &reply);
        if (header) {
            _seterr_reply(&reply, &rc.err);
            if (rc.err.re_status == RPC_SUCCESS && !xres(&xdrs, resp, 0))
                rc.err.re_status = RPC_CANTDECODERES;
        }
        xdr_destroy(&xdrs);
        /* The verifier shares its place with the rejection's fields; the
         * reply status is any word the array sent. */
        uint32_t replyStat;
        memcpy(&replyStat, &reply.rm_reply.rp_stat, sizeof replyStat);
        if (replyStat == MSG_ACCEPTED && reply.acpted_rply.ar_verf.oa_base != nullptr)
            xdr_free((xdrproc_t)xdr_opaque_auth, (char *)&reply.acpted_rply.ar_verf);
        if (header)
            return rc.err.re_status;
    }
}

void replay_abort(CLIENT *) {}

void replay_geterr(CLIENT *clnt, struct rpc_err *err) {
    *err = of(clnt).err;
}

bool_t replay_freeres(CLIENT *, xdrproc_t xres, void *resp) {
    xdr_free(xres, (char *)resp);
    return TRUE;
}

void replay_destroy(CLIENT *) {}

bool_t replay_control(CLIENT *, u_int, void *) {
    return FALSE;
}

CLIENT::clnt_ops replay_ops = {replay_call,    replay_abort,   replay_geterr,
                               replay_freeres, replay_destroy, replay_control};

} // namespace

void replay_client_init(ReplayClient &rc, const uint8_t *data, size_t len) {
    memset(&rc.clnt, 0, sizeof rc.clnt);
    rc.clnt.cl_ops = &replay_ops;
    rc.clnt.cl_private = &rc;
    rc.data = data;
    rc.len = len;
    rc.pos = 0;
    memset(&rc.err, 0, sizeof rc.err);
    rc.record.clear();
    rc.request.clear();
}
