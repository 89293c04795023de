/* ONC RPC over TCP with whole-call deadlines: the client's operations.
 * One call at a time per client; the connection and the records are
 * tcp_record.cpp's. */
#include "tcp_transport.h"

#include "lock_guard.h"
#include "tcp_record.h"

namespace {

using namespace tcp_record;

/* The last call of each thread: its client and how it went. Kept in
 * thread-specific data, not in thread-local variables: a library loaded
 * with dlopen reaches those through __tls_get_addr, whose bookkeeping in
 * the leak checker of the sanitizer builds (GCC 12, glibc 2.36) can make
 * the check at exit fault, depending on the process's memory layout. */
struct LastCall {
    CLIENT *client;
    struct rpc_err err;
    bool resent; /* it went out twice (see may_resend) */
};

pthread_key_t gLastCallKey;
pthread_once_t gLastCallOnce = PTHREAD_ONCE_INIT;
bool gLastCallKeyMade = false;

void make_last_call_key() {
    gLastCallKeyMade = pthread_key_create(&gLastCallKey, free) == 0;
}

/* This thread's record, made on its first call; null when it cannot be
 * made (its calls still return their status; only clnt_geterr has
 * nothing to tell). */
LastCall *last_call(bool make) {
    pthread_once(&gLastCallOnce, make_last_call_key);
    if (!gLastCallKeyMade)
        return nullptr;
    LastCall *last = (LastCall *)pthread_getspecific(gLastCallKey);
    if (last == nullptr && make) {
        last = (LastCall *)calloc(1, sizeof *last);
        if (last != nullptr && pthread_setspecific(gLastCallKey, last) != 0) {
            free(last);
            last = nullptr;
        }
    }
    return last;
}

uint32_t first_xid() {
    /* Start where another process is unlikely to be. */
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint32_t)getpid() ^ (uint32_t)ts.tv_sec ^ (uint32_t)ts.tv_nsec;
}

uint32_t next_xid() {
    static std::atomic<uint32_t> next{first_xid()};
    return next.fetch_add(1, std::memory_order_relaxed);
}

/* The call record: mark, header, credential and verifier, arguments. */
enum clnt_stat encode_call(CLIENT *cl, Transport *t, uint32_t xid, rpcproc_t proc, xdrproc_t xargs,
                           void *argsp, size_t *len) {
    if (!t->out.reserve(FIRST_BUFFER))
        return fail(t, RPC_SYSTEMERROR, ENOMEM);
    for (;;) {
        XDR xdrs;
        xdrmem_create(&xdrs, t->out.data + 4, (u_int)(t->out.cap - 4), XDR_ENCODE);
        uint32_t head[6] = {
            xid, CALL, RPC_MSG_VERSION, (uint32_t)t->prog, (uint32_t)t->vers, (uint32_t)proc};
        bool ok = true;
        for (uint32_t &w : head)
            ok = ok && xdr_u_int32_t(&xdrs, &w);
        ok = ok && AUTH_MARSHALL(cl->cl_auth, &xdrs) &&
             AUTH_WRAP(cl->cl_auth, &xdrs, xargs, (caddr_t)argsp);
        size_t body = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        if (ok) {
            uint32_t mark = htonl(LAST_FRAGMENT | (uint32_t)body);
            memcpy(t->out.data, &mark, 4);
            *len = body + 4;
            return RPC_SUCCESS;
        }
        if (t->out.cap >= MAX_CALL_RECORD || !t->out.reserve(t->out.cap * 2))
            return fail(t, RPC_CANTENCODEARGS, 0);
    }
}

/* Sends the call and waits for its reply, skipping replies to other XIDs. */
enum clnt_stat send_and_receive(CLIENT *cl, Transport *t, uint32_t xid, rpcproc_t proc,
                                xdrproc_t xargs, void *argsp, xdrproc_t xres, void *resp,
                                const Deadline &deadline) {
    __atomic_store_n(&t->lastXid, xid, __ATOMIC_RELAXED); /* read by clnt_control */
    size_t len = 0;
    enum clnt_stat st = encode_call(cl, t, xid, proc, xargs, argsp, &len);
    if (st != RPC_SUCCESS)
        return st;
    t->replyStarted = false;
    st = send_all(t, t->out.data, len, deadline);
    if (st != RPC_SUCCESS)
        return st;
    t->replyPending = true;

    for (int strays = 0; strays <= MAX_STRAY_REPLIES; strays++) {
        st = receive_record(t, deadline);
        if (st != RPC_SUCCESS)
            return st;
        ReplyVerdict v =
            decode_rpc_reply(t->rec.data, t->recLen, xid, cl->cl_auth, xres, resp, &t->err);
        if (v == ReplyVerdict::Stray)
            continue;
        if (v == ReplyVerdict::Broken)
            drop_connection(t);
        return t->err.re_status;
    }
    /* A flood of replies for other calls: ours is not coming. */
    return transport_failure(t, RPC_TIMEDOUT, 0);
}

/* Calls that may go out twice: the array doing them twice changes
 * nothing (NFSv3 NULL, GETATTR and LOOKUP, MOUNT's NULL, the port
 * mappers), or it answers the second from its reply cache (an NFSv4.1
 * COMPOUND keeps its slot and sequence value, the session's exactly-once
 * rule). */
bool may_resend(const Transport *t, rpcproc_t proc) {
    if (t->prog == PMAPPROG || (t->prog == NFS_PROGRAM && t->vers == NFS_V4))
        return true;
    if (t->prog == NFS_PROGRAM && t->vers == NFS_V3)
        return proc == NFSPROC3_NULL || proc == NFSPROC3_GETATTR || proc == NFSPROC3_LOOKUP;
    return t->prog == MOUNTPROG && proc == MOUNTPROC3_NULL;
}

/* The connection ended (closed or reset) before a byte of the reply came:
 * the array may never have seen the call, on a connection it had closed
 * just before (its end of file still on the way). */
bool ended_before_reply(const Transport *t, enum clnt_stat st) {
    if (t->connected || t->replyStarted)
        return false;
    if (st == RPC_CANTSEND)
        return t->err.re_errno == EPIPE || t->err.re_errno == ECONNRESET;
    return st == RPC_CANTRECV && t->err.re_errno == ECONNRESET;
}

enum clnt_stat exchange(CLIENT *cl, Transport *t, rpcproc_t proc, xdrproc_t xargs, void *argsp,
                        xdrproc_t xres, void *resp, const Deadline &deadline, bool &resent) {
    resent = false;
    uint32_t xid = next_xid();
    for (int refreshes = MAX_REFRESHES;;) {
        if (!t->connected || !idle_connection_usable(t)) {
            enum clnt_stat st = reconnect(t, deadline);
            if (st != RPC_SUCCESS)
                return st;
        }
        enum clnt_stat st = send_and_receive(cl, t, xid, proc, xargs, argsp, xres, resp, deadline);
        if (st != RPC_SUCCESS && !resent && ended_before_reply(t, st) && may_resend(t, proc)) {
            resent = true; /* the same call: its XID too */
            continue;
        }
        /* A refused credential may be a short one the server gave us and
         * no longer knows: the authenticator goes back to its full
         * credential and the call is sent again, as the library does. */
        struct rpc_msg msg;
        memset(&msg, 0, sizeof msg);
        if (st == RPC_SUCCESS || !t->connected || refreshes == 0 ||
            !AUTH_REFRESH(cl->cl_auth, &msg))
            return st;
        refreshes--;
        xid = next_xid();
    }
}

/* One call at a time per client. A call that waits for another one to end
 * waits within its own deadline. */
bool claim(Transport *t, const Deadline &deadline) {
    struct timespec until = {(time_t)(deadline.at / 1000), (long)(deadline.at % 1000) * 1000000};
    MutexLock held(&t->lock); /* the waits give it up and take it back */
    while (t->busy) {
        if (pthread_cond_clockwait(&t->idle, &t->lock, CLOCK_MONOTONIC, &until) == ETIMEDOUT &&
            t->busy)
            return false;
    }
    t->busy = true;
    return true;
}

void release(Transport *t) {
    MutexLock held(&t->lock);
    t->busy = false;
    pthread_cond_signal(&t->idle);
}

enum clnt_stat transport_call(CLIENT *cl, rpcproc_t proc, xdrproc_t xargs, void *argsp,
                              xdrproc_t xres, void *resp, struct timeval timeout) {
    Transport *t = (Transport *)cl->cl_private;
    int overridden = __atomic_load_n(&t->timeoutMs, __ATOMIC_RELAXED);
    Deadline deadline(overridden >= 0 ? overridden : timeout_ms(timeout));
    LastCall *last = last_call(true);
    int64_t requestEnd = __atomic_load_n(&t->requestDeadlineMs, __ATOMIC_RELAXED);
    if (requestEnd != 0 && requestEnd < deadline.at)
        deadline.at = requestEnd; /* the request the call belongs to ends first */
    if (last != nullptr) {
        last->client = cl;
        last->resent = false;
    }
    if (!claim(t, deadline)) {
        if (last != nullptr) {
            memset(&last->err, 0, sizeof last->err);
            last->err.re_status = RPC_TIMEDOUT;
        }
        return RPC_TIMEDOUT;
    }
    bool resent = false;
    enum clnt_stat st = exchange(cl, t, proc, xargs, argsp, xres, resp, deadline, resent);
    if (last != nullptr)
        last->resent = resent;
    t->replyPending = false;
    t->out.trim();
    t->in.trim();
    t->rec.trim();
    if (t->in.data == nullptr)
        t->inPos = t->inLen = 0;
    if (last != nullptr)
        last->err = t->err;
    release(t);
    return st;
}

void transport_abort(CLIENT *) {}

/* The error of this thread's last call on the client: another thread's
 * call on a shared client does not overwrite it. */
void transport_geterr(CLIENT *cl, struct rpc_err *err) {
    LastCall *last = last_call(false);
    if (last != nullptr && last->client == cl) {
        *err = last->err;
    } else {
        memset(err, 0, sizeof *err);
        err->re_status = RPC_SUCCESS;
    }
}

/* The results were decoded with xres into memory of their own: releasing
 * them needs no lock of the transport or of the library. */
bool_t transport_freeres(CLIENT *, xdrproc_t xres, void *resp) {
    xdr_free(xres, (char *)resp);
    return TRUE;
}

void transport_destroy(CLIENT *cl) {
    Transport *t = (Transport *)cl->cl_private;
    t->out.release();
    t->in.release();
    t->rec.release();
    pthread_mutex_destroy(&t->lock);
    pthread_cond_destroy(&t->idle);
    free(t);
    free(cl);
}

bool_t transport_control(CLIENT *cl, u_int request, void *info) {
    Transport *t = (Transport *)cl->cl_private;
    if (info == nullptr)
        return FALSE;
    bool_t known = TRUE;
    switch (request) {
    case CLSET_TIMEOUT:
        __atomic_store_n(&t->timeoutMs, timeout_ms(*(struct timeval *)info), __ATOMIC_RELAXED);
        break;
    case CLGET_TIMEOUT: {
        int ms = __atomic_load_n(&t->timeoutMs, __ATOMIC_RELAXED);
        if (ms < 0)
            return FALSE; /* each call has its own */
        ((struct timeval *)info)->tv_sec = ms / 1000;
        ((struct timeval *)info)->tv_usec = (ms % 1000) * 1000;
        break;
    }
    case CLSET_REQUEST_DEADLINE:
        __atomic_store_n(&t->requestDeadlineMs, *(int64_t *)info, __ATOMIC_RELAXED);
        break;
    case CLGET_REQUEST_DEADLINE:
        *(int64_t *)info = __atomic_load_n(&t->requestDeadlineMs, __ATOMIC_RELAXED);
        break;
    case CLGET_CONNECTION_ID:
        *(unsigned *)info = __atomic_load_n(&t->connectionId, __ATOMIC_RELAXED);
        break;
    case CLSET_READY_CONNECTION: {
        transport_ready *ready = (transport_ready *)info;
        Deadline deadline(ready->timeoutMs);
        if (!claim(t, deadline))
            return FALSE;
        enum clnt_stat st = RPC_SUCCESS;
        if (!t->connected || !idle_connection_usable(t))
            st = reconnect(t, deadline);
        ready->connection = t->connectionId;
        release(t);
        return st == RPC_SUCCESS ? TRUE : FALSE;
    }
    case CLGET_FD:
        *(int *)info = t->sock;
        break;
    case CLGET_XID:
        *(uint32_t *)info = __atomic_load_n(&t->lastXid, __ATOMIC_RELAXED);
        break;
    case CLGET_PROG:
        *(uint32_t *)info = (uint32_t)t->prog;
        break;
    case CLGET_VERS:
        *(uint32_t *)info = (uint32_t)t->vers;
        break;
    default:
        known = FALSE;
    }
    return known;
}

/* The operation table type is nested in CLIENT. */
std::remove_pointer_t<decltype(CLIENT::cl_ops)> gTransportOps = {
    transport_call,    transport_abort,   transport_geterr,
    transport_freeres, transport_destroy, transport_control};

} // namespace

CLIENT *tcp_transport_create(int sock, const struct sockaddr *addr, socklen_t addrLen,
                             unsigned ifindex, rpcprog_t prog, rpcvers_t vers) {
    if (addrLen > sizeof(struct sockaddr_storage))
        return nullptr;
    CLIENT *cl = (CLIENT *)calloc(1, sizeof *cl);
    Transport *t = (Transport *)calloc(1, sizeof *t);
    if (cl == nullptr || t == nullptr) {
        free(cl);
        free(t);
        errno = ENOMEM;
        return nullptr;
    }
    pthread_mutex_init(&t->lock, nullptr);
    pthread_cond_init(&t->idle, nullptr);
    t->sock = sock;
    t->connected = true;
    memcpy(&t->peer, addr, addrLen);
    t->peerLen = addrLen;
    t->ifindex = ifindex;
    t->prog = prog;
    t->vers = vers;
    t->connectionId = 1;
    t->timeoutMs = -1;
    cl->cl_ops = &gTransportOps;
    cl->cl_private = t;
    cl->cl_auth = authnone_create();
    if (cl->cl_auth == nullptr) {
        transport_destroy(cl);
        errno = ENOMEM;
        return nullptr;
    }
    return cl;
}

int64_t client_request_deadline(CLIENT *cl) {
    int64_t at = 0;
    if (cl != nullptr && cl->cl_ops != nullptr && cl->cl_ops->cl_control != nullptr &&
        clnt_control(cl, CLGET_REQUEST_DEADLINE, (char *)&at))
        return at;
    return 0;
}

void set_client_request_deadline(CLIENT *cl, int64_t atMs) {
    if (cl != nullptr && cl->cl_ops != nullptr && cl->cl_ops->cl_control != nullptr)
        clnt_control(cl, CLSET_REQUEST_DEADLINE, (char *)&atMs);
}

bool transport_last_call_resent(CLIENT *cl) {
    LastCall *last = last_call(false);
    return last != nullptr && last->client == cl && last->resent;
}
