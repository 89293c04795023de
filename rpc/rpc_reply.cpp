/* The reply header read field by field from the record, so that a stray or
 * broken reply is recognised without decoding (and allocating) anything. */
#include "rpc_reply.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

/* Holds the authenticator's lock, when there is one, for a scope. */
class AuthHeld {
  public:
    explicit AuthHeld(pthread_mutex_t *lock) : lock_(lock) {
        if (lock_ != nullptr)
            pthread_mutex_lock(lock_);
    }
    ~AuthHeld() {
        if (lock_ != nullptr)
            pthread_mutex_unlock(lock_);
    }
    AuthHeld(const AuthHeld &) = delete;
    AuthHeld &operator=(const AuthHeld &) = delete;

  private:
    pthread_mutex_t *lock_;
};

/* Reads big-endian 32-bit words off the record. */
struct Cursor {
    const char *at;
    size_t left;

    bool word(uint32_t &out) {
        if (left < 4)
            return false;
        memcpy(&out, at, 4);
        out = ntohl(out);
        at += 4;
        left -= 4;
        return true;
    }
    bool skip(size_t n) {
        if (left < n)
            return false;
        at += n;
        left -= n;
        return true;
    }
};

ReplyVerdict broken(struct rpc_err *err) {
    memset(err, 0, sizeof *err);
    err->re_status = RPC_CANTDECODERES;
    return ReplyVerdict::Broken;
}

ReplyVerdict answered(struct rpc_err *err, enum clnt_stat status) {
    err->re_status = status;
    return ReplyVerdict::Answered;
}

/* Results of an accepted, successful call: verifier checked, then decoded
 * in place from the record. Checking the verifier may change the
 * authenticator (a short credential given or taken back): under its lock.
 * Unwrapping AUTH_NONE and AUTH_SYS results (full or short credential)
 * only decodes them, so calls on other connections decode theirs
 * meanwhile; other flavours keep the lock. */
ReplyVerdict decode_results(Cursor &c, struct opaque_auth *verf, AUTH *auth, xdrproc_t xres,
                            void *resp, struct rpc_err *err, pthread_mutex_t *authLock) {
    bool valid, stateless;
    {
        AuthHeld held(authLock);
        valid = AUTH_VALIDATE(auth, verf);
        /* The credential is read here: validating or refreshing changes it. */
        const enum_t flavor = auth->ah_cred.oa_flavor;
        stateless = flavor == AUTH_NONE || flavor == AUTH_SYS || flavor == AUTH_SHORT;
    }
    if (!valid) {
        err->re_why = AUTH_INVALIDRESP;
        return answered(err, RPC_AUTHERROR);
    }
    XDR xdrs;
    xdrmem_create(&xdrs, (char *)c.at, (u_int)c.left, XDR_DECODE);
    bool ok;
    {
        AuthHeld held(stateless ? nullptr : authLock);
        ok = AUTH_UNWRAP(auth, &xdrs, xres, (caddr_t)resp);
    }
    xdr_destroy(&xdrs);
    if (!ok) {
        /* What was decoded before the failure is released here; xdr_free
         * leaves null pointers behind, so a later release is harmless. */
        xdr_free(xres, (char *)resp);
        return answered(err, RPC_CANTDECODERES);
    }
    return answered(err, RPC_SUCCESS);
}

ReplyVerdict decode_accepted(Cursor &c, AUTH *auth, pthread_mutex_t *authLock, xdrproc_t xres,
                             void *resp, struct rpc_err *err) {
    uint32_t flavor, verfLen, stat;
    if (!c.word(flavor) || !c.word(verfLen) || verfLen > MAX_AUTH_BYTES)
        return broken(err);
    struct opaque_auth verf;
    verf.oa_flavor = (enum_t)flavor;
    verf.oa_base = (caddr_t)c.at;
    verf.oa_length = verfLen;
    if (!c.skip((verfLen + 3) & ~3u) || !c.word(stat))
        return broken(err);

    switch (stat) {
    case SUCCESS:
        return decode_results(c, &verf, auth, xres, resp, err, authLock);
    case PROG_MISMATCH: {
        uint32_t low, high;
        if (!c.word(low) || !c.word(high))
            return broken(err);
        err->re_vers.low = low;
        err->re_vers.high = high;
        return answered(err, RPC_PROGVERSMISMATCH);
    }
    case PROG_UNAVAIL:
        return answered(err, RPC_PROGUNAVAIL);
    case PROC_UNAVAIL:
        return answered(err, RPC_PROCUNAVAIL);
    case GARBAGE_ARGS:
        return answered(err, RPC_CANTDECODEARGS);
    case SYSTEM_ERR:
        return answered(err, RPC_SYSTEMERROR);
    default:
        /* Well framed but unknown: a failed call, as the library reports it. */
        err->re_lb.s1 = MSG_ACCEPTED;
        err->re_lb.s2 = (int32_t)stat;
        return answered(err, RPC_FAILED);
    }
}

ReplyVerdict decode_denied(Cursor &c, struct rpc_err *err) {
    uint32_t stat, a, b;
    if (!c.word(stat))
        return broken(err);
    if (stat == RPC_MISMATCH) {
        if (!c.word(a) || !c.word(b))
            return broken(err);
        err->re_vers.low = a;
        err->re_vers.high = b;
        return answered(err, RPC_VERSMISMATCH);
    }
    if (stat == AUTH_ERROR) {
        if (!c.word(a))
            return broken(err);
        err->re_why = (enum auth_stat)a;
        return answered(err, RPC_AUTHERROR);
    }
    return broken(err);
}

} // namespace

ReplyVerdict decode_rpc_reply(const char *rec, size_t len, uint32_t xid, AUTH *auth, xdrproc_t xres,
                              void *resp, struct rpc_err *err, pthread_mutex_t *authLock) {
    memset(err, 0, sizeof *err);
    Cursor c{rec, len};
    uint32_t replyXid, type, stat;
    if (!c.word(replyXid))
        return broken(err);
    if (replyXid != xid)
        return ReplyVerdict::Stray;
    if (!c.word(type) || type != REPLY || !c.word(stat))
        return broken(err);
    if (stat == MSG_ACCEPTED)
        return decode_accepted(c, auth, authLock, xres, resp, err);
    if (stat == MSG_DENIED)
        return decode_denied(c, err);
    return broken(err);
}
