/* Decoding of one ONC RPC reply record (RFC 5531), already reassembled from
 * its fragments. Nothing is allocated but the results themselves, so a
 * reply that is thrown away costs no memory. */
#ifndef RPC_REPLY_H
#define RPC_REPLY_H

#include <pthread.h>
#include <rpc/rpc.h>
#include <stddef.h>
#include <stdint.h>

enum class ReplyVerdict {
    Answered, /* the reply to our call: *err tells how it went */
    Stray,    /* a well-framed record for another XID: skip it */
    Broken,   /* not a valid reply: the stream can no longer be trusted */
};

/* Decodes rec[0..len) as the reply to the call with the given XID. On
 * Answered, err->re_status is RPC_SUCCESS with the results decoded into
 * resp by xres, or the call's failure (results are released again when
 * they do not decode). On Broken, err says RPC_CANTDECODERES. With
 * authLock, the authenticator is used under it where it may change (its
 * verifier check; the unwrapping of flavours other than AUTH_NONE and
 * AUTH_SYS), so that threads sharing it decode their results side by side. */
ReplyVerdict decode_rpc_reply(const char *rec, size_t len, uint32_t xid, AUTH *auth, xdrproc_t xres,
                              void *resp, struct rpc_err *err, pthread_mutex_t *authLock = nullptr);

#endif
