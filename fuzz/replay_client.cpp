#include "replay_client.h"

#include <string.h>

#include "rpc_reply.h"

namespace {

ReplayClient &of(CLIENT *clnt) {
    return *static_cast<ReplayClient *>(clnt->cl_private);
}

uint32_t word_at(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The next record, its fragments joined; or the end of what the array
 * sent, before a record or inside one. */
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

/* As the plug-in's transport: the record is decoded by its reply decoder;
 * a broken one fails the call (the transport then drops the connection,
 * which a replay has no need of). The XID is the record's own, so every
 * record answers the call in turn: the transport's own target covers the
 * matching of XIDs. */
enum clnt_stat replay_call(CLIENT *clnt, rpcproc_t, xdrproc_t xargs, void *argsp, xdrproc_t xres,
                           void *resp, struct timeval) {
    ReplayClient &rc = of(clnt);
    memset(&rc.err, 0, sizeof rc.err);
    if (!encode_request(rc, xargs, argsp)) {
        rc.err.re_status = RPC_CANTENCODEARGS;
        return rc.err.re_status;
    }
    Next n = next_record(rc);
    if (n != Next::Record) {
        rc.err.re_status = n == Next::Nothing ? RPC_TIMEDOUT : RPC_CANTRECV;
        return rc.err.re_status;
    }
    uint32_t xid = rc.record.size() >= 4 ? word_at((const uint8_t *)rc.record.data()) : 0;
    decode_rpc_reply(rc.record.data(), rc.record.size(), xid, clnt->cl_auth, xres, resp, &rc.err);
    return rc.err.re_status;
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

namespace {

char gRootHandle[39] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                        1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

} // namespace

fhandle3 array_root_handle() {
    fhandle3 fh;
    fh.fhandle3_len = sizeof gRootHandle;
    fh.fhandle3_val = gRootHandle;
    return fh;
}

nfs_fh3 array_root_fh() {
    nfs_fh3 fh;
    fh.data.data_len = sizeof gRootHandle;
    fh.data.data_val = gRootHandle;
    return fh;
}

AUTH *session_auth() {
    static AUTH *auth = authunix_create_default();
    /* Every input starts from the full credential: a short one an earlier
     * input's array gave would change what this one does (the refresh
     * after a refusal), and an input that fails must fail alone. */
    if (auth != nullptr && auth->ah_cred.oa_flavor == AUTH_SHORT)
        AUTH_REFRESH(auth, nullptr);
    return auth;
}

void replay_client_init(ReplayClient &rc, const uint8_t *data, size_t len) {
    memset(&rc.clnt, 0, sizeof rc.clnt);
    rc.clnt.cl_ops = &replay_ops;
    rc.clnt.cl_private = &rc;
    rc.clnt.cl_auth = session_auth();
    rc.data = data;
    rc.len = len;
    rc.pos = 0;
    memset(&rc.err, 0, sizeof rc.err);
    rc.record.clear();
    rc.request.clear();
}
