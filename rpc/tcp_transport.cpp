/* ONC RPC over TCP (RFC 5531 record marking) with whole-call deadlines.
 * One call at a time per client; every wait is a poll bounded by the
 * call's deadline, every send carries MSG_NOSIGNAL. */
#include "tcp_transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>

#include "mount.h"
#include "nfs41_prot.h"
#include "nfs_prot.h"
#include "port_lookup.h"
#include "rpc_reply.h"

namespace {

/* The largest reply accepted: an NFSv4.1 session allows replies of 1 MiB,
 * plus room for the RPC header. */
constexpr size_t MAX_REPLY_RECORD = (1u << 20) + 4096;
/* The largest call built. */
constexpr size_t MAX_CALL_RECORD = (1u << 20) + 4096;
/* Buffers beyond this size are given back after the call that needed them. */
constexpr size_t KEPT_BUFFER = 64 * 1024;
constexpr size_t FIRST_BUFFER = 8 * 1024;
/* Replies for other calls tolerated within one call (duplicates, say). */
constexpr int MAX_STRAY_REPLIES = 16;
/* Fragments of one reply record; replies come in one or a few. */
constexpr int MAX_FRAGMENTS = 4096;
constexpr uint32_t LAST_FRAGMENT = 0x80000000u;
/* The reply buffer grows by at most this much per read. */
constexpr size_t GROWTH_STEP = 64 * 1024;
/* Credential refreshes per call after a refusal. */
constexpr int MAX_REFRESHES = 2;

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct Deadline {
    int64_t at;
    explicit Deadline(int64_t ms) : at(now_ms() + ms) {}
    int remaining() const {
        int64_t left = at - now_ms();
        return left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : (int)left;
    }
};

/* Waits for events on fd: 1 ready, 0 time is up, -1 error (errno). */
int wait_for(int fd, short events, const Deadline &deadline) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, deadline.remaining());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n;
        return 1;
    }
}

struct Buffer {
    char *data = nullptr;
    size_t cap = 0;

    bool reserve(size_t n) {
        if (n <= cap)
            return true;
        size_t want = cap == 0 ? FIRST_BUFFER : cap;
        while (want < n)
            want *= 2;
        if (want > MAX_REPLY_RECORD && n <= MAX_REPLY_RECORD)
            want = MAX_REPLY_RECORD;
        char *p = (char *)realloc(data, want);
        if (p == nullptr)
            return false;
        data = p;
        cap = want;
        return true;
    }
    void trim() {
        if (cap > KEPT_BUFFER) {
            free(data);
            data = nullptr;
            cap = 0;
        }
    }
    void release() {
        free(data);
        data = nullptr;
        cap = 0;
    }
};

struct Transport {
    pthread_mutex_t lock; /* guards busy */
    pthread_cond_t idle;  /* signalled when busy goes false */
    bool busy;            /* a call is under way; it alone uses what follows */
    int sock;
    bool connected;
    struct sockaddr_storage peer;
    socklen_t peerLen;
    unsigned ifindex;
    rpcprog_t prog;
    rpcvers_t vers;
    uint32_t lastXid;
    unsigned connectionId; /* counts the connections made, from 1 */
    int timeoutMs;         /* CLSET_TIMEOUT: every call's time-out; -1: the call's own */
    bool replyStarted;     /* a byte of the current call's reply has come */
    struct rpc_err err;
    Buffer out; /* the call record, mark included */
    Buffer in;  /* bytes received and not yet consumed: [inPos, inLen) */
    size_t inPos, inLen;
    Buffer rec; /* the reply record being reassembled */
    size_t recLen;
    bool replyPending; /* a call went out: wait before the first read */
};

/* The last call of each thread: its client and how it went. Kept in
 * thread-specific data, not in thread-local variables: a library loaded
 * with dlopen reaches those through __tls_get_addr, whose bookkeeping in
 * the leak checker of the sanitizer builds (GCC 12, glibc 2.36) can make
 * the check at exit fault, depending on the process's memory layout. */
struct LastCall {
    CLIENT *client;
    struct rpc_err err;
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

enum clnt_stat fail(Transport *t, enum clnt_stat status, int err) {
    memset(&t->err, 0, sizeof t->err);
    t->err.re_status = status;
    t->err.re_errno = err;
    return status;
}

/* The stream is no longer in step with the calls: give the connection up
 * (keeping the descriptor's number, which the caller owns). */
void drop_connection(Transport *t) {
    if (t->connected)
        shutdown(t->sock, SHUT_RDWR);
    t->connected = false;
    t->inPos = t->inLen = 0;
}

enum clnt_stat transport_failure(Transport *t, enum clnt_stat status, int err) {
    drop_connection(t);
    return fail(t, status, err);
}

/* A connection that is idle between calls has nothing to read; anything
 * there (an end of file, a reset, stray bytes) means it cannot be used. */
bool idle_connection_usable(Transport *t) {
    if (t->inPos != t->inLen)
        return false;
    struct pollfd p = {t->sock, POLLIN | POLLRDHUP, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

/* Connects a new socket to the peer within the deadline; -1 with errno. */
int connect_peer(Transport *t, const Deadline &deadline) {
    int sock = socket(t->peer.ss_family, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    if ((t->ifindex != 0 && !set_send_interface(sock, t->ifindex)) ||
        !connect_within(sock, (struct sockaddr *)&t->peer, t->peerLen, deadline.remaining())) {
        int err = errno;
        close(sock);
        errno = err;
        return -1;
    }
    return sock;
}

/* A new connection to the same address and port, under the same number.
 * Refused there, the service may have come back on another port: the
 * array's portmapper is asked again (not for the port mappers themselves). */
enum clnt_stat reconnect(Transport *t, const Deadline &deadline) {
    drop_connection(t);
    int sock = connect_peer(t, deadline);
    if (sock < 0 && errno == ECONNREFUSED && t->prog != PMAPPROG) {
        struct sockaddr_storage asked = t->peer;
        /* sin_port and sin6_port lie at the same place. */
        unsigned short was = ntohs(((struct sockaddr_in *)&t->peer)->sin_port);
        unsigned short port = find_program_port(&asked, t->prog, t->vers, deadline.remaining());
        if (port != 0 && port != was) {
            t->peer = asked;
            sock = connect_peer(t, deadline);
        } else {
            errno = ECONNREFUSED;
        }
    }
    if (sock < 0) {
        int err = errno;
        return fail(t, err == ETIMEDOUT ? RPC_TIMEDOUT : RPC_CANTSEND, err);
    }
    if (dup2(sock, t->sock) < 0) {
        int err = errno;
        close(sock);
        return fail(t, RPC_CANTSEND, err);
    }
    close(sock);
    t->connected = true;
    unsigned next = t->connectionId + 1 == 0 ? 1 : t->connectionId + 1;
    __atomic_store_n(&t->connectionId, next, __ATOMIC_RELAXED);
    return RPC_SUCCESS;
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

enum clnt_stat send_all(Transport *t, const char *p, size_t n, const Deadline &deadline) {
    while (n > 0) {
        ssize_t w = send(t->sock, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ready = wait_for(t->sock, POLLOUT, deadline);
            if (ready == 0)
                return transport_failure(t, RPC_TIMEDOUT, 0);
            if (ready < 0)
                return transport_failure(t, RPC_CANTSEND, errno);
            continue;
        }
        return transport_failure(t, RPC_CANTSEND, w < 0 ? errno : EPIPE);
    }
    return RPC_SUCCESS;
}

/* Receives into dst (or, for small reads, through the input buffer). */
enum clnt_stat receive(Transport *t, char *dst, size_t n, const Deadline &deadline) {
    while (n > 0) {
        size_t have = t->inLen - t->inPos;
        if (have > 0) {
            size_t take = have < n ? have : n;
            memcpy(dst, t->in.data + t->inPos, take);
            t->inPos += take;
            dst += take;
            n -= take;
            continue;
        }
        /* Right after a call went out nothing is there yet: wait first. */
        if (t->replyPending) {
            t->replyPending = false;
            int ready = wait_for(t->sock, POLLIN, deadline);
            if (ready == 0)
                return transport_failure(t, RPC_TIMEDOUT, 0);
            if (ready < 0)
                return transport_failure(t, RPC_CANTRECV, errno);
        }
        if (deadline.remaining() == 0)
            return transport_failure(t, RPC_TIMEDOUT, 0);
        /* Large reads go straight to their place, small ones read ahead. */
        bool direct = n >= FIRST_BUFFER;
        if (!direct && !t->in.reserve(FIRST_BUFFER))
            return transport_failure(t, RPC_SYSTEMERROR, ENOMEM);
        char *into = direct ? dst : t->in.data;
        size_t room = direct ? n : t->in.cap;
        ssize_t r = recv(t->sock, into, room, MSG_DONTWAIT);
        if (r > 0) {
            t->replyStarted = true;
            if (direct) {
                dst += r;
                n -= (size_t)r;
            } else {
                t->inPos = 0;
                t->inLen = (size_t)r;
            }
            continue;
        }
        if (r == 0)
            return transport_failure(t, RPC_CANTRECV, ECONNRESET);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return transport_failure(t, RPC_CANTRECV, errno);
        int ready = wait_for(t->sock, POLLIN, deadline);
        if (ready == 0)
            return transport_failure(t, RPC_TIMEDOUT, 0);
        if (ready < 0)
            return transport_failure(t, RPC_CANTRECV, errno);
    }
    return RPC_SUCCESS;
}

/* One whole record, its fragments joined, at most MAX_REPLY_RECORD bytes.
 * The buffer grows with the bytes that arrive, not with what a mark claims. */
enum clnt_stat receive_record(Transport *t, const Deadline &deadline) {
    t->recLen = 0;
    for (int frag = 0; frag < MAX_FRAGMENTS; frag++) {
        if (deadline.remaining() == 0)
            return transport_failure(t, RPC_TIMEDOUT, 0);
        uint32_t mark;
        enum clnt_stat st = receive(t, (char *)&mark, 4, deadline);
        if (st != RPC_SUCCESS)
            return st;
        mark = ntohl(mark);
        size_t left = mark & ~LAST_FRAGMENT;
        if (left > MAX_REPLY_RECORD - t->recLen)
            return transport_failure(t, RPC_CANTRECV, EMSGSIZE);
        while (left > 0) {
            size_t chunk = left < GROWTH_STEP ? left : GROWTH_STEP;
            if (!t->rec.reserve(t->recLen + chunk))
                return transport_failure(t, RPC_SYSTEMERROR, ENOMEM);
            st = receive(t, t->rec.data + t->recLen, chunk, deadline);
            if (st != RPC_SUCCESS)
                return st;
            t->recLen += chunk;
            left -= chunk;
        }
        if (mark & LAST_FRAGMENT)
            return RPC_SUCCESS;
    }
    /* Fragments without end: the reply is not coming. */
    return transport_failure(t, RPC_TIMEDOUT, 0);
}

int timeout_ms(struct timeval tv) {
    if (tv.tv_sec < 0 || tv.tv_usec < 0)
        return 0;
    int64_t ms = (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms;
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
                        xdrproc_t xres, void *resp, const Deadline &deadline) {
    bool resent = false;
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
    pthread_mutex_lock(&t->lock);
    while (t->busy) {
        if (pthread_cond_clockwait(&t->idle, &t->lock, CLOCK_MONOTONIC, &until) == ETIMEDOUT &&
            t->busy) {
            pthread_mutex_unlock(&t->lock);
            return false;
        }
    }
    t->busy = true;
    pthread_mutex_unlock(&t->lock);
    return true;
}

void release(Transport *t) {
    pthread_mutex_lock(&t->lock);
    t->busy = false;
    pthread_cond_signal(&t->idle);
    pthread_mutex_unlock(&t->lock);
}

enum clnt_stat transport_call(CLIENT *cl, rpcproc_t proc, xdrproc_t xargs, void *argsp,
                              xdrproc_t xres, void *resp, struct timeval timeout) {
    Transport *t = (Transport *)cl->cl_private;
    int overridden = __atomic_load_n(&t->timeoutMs, __ATOMIC_RELAXED);
    Deadline deadline(overridden >= 0 ? overridden : timeout_ms(timeout));
    LastCall *last = last_call(true);
    if (last != nullptr)
        last->client = cl;
    if (!claim(t, deadline)) {
        if (last != nullptr) {
            memset(&last->err, 0, sizeof last->err);
            last->err.re_status = RPC_TIMEDOUT;
        }
        return RPC_TIMEDOUT;
    }
    enum clnt_stat st = exchange(cl, t, proc, xargs, argsp, xres, resp, deadline);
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

int64_t monotonic_ms(void) {
    return now_ms();
}

bool set_send_interface(int sock, unsigned int ifindex) {
    struct in6_pktinfo pktinfo;
    memset(&pktinfo, 0, sizeof pktinfo);
    pktinfo.ipi6_ifindex = ifindex;
    return setsockopt(sock, IPPROTO_IPV6, IPV6_PKTINFO, &pktinfo, sizeof pktinfo) == 0;
}

bool connect_within(int sock, const struct sockaddr *addr, socklen_t addrLen, int timeoutMs) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    int err = 0;
    if (connect(sock, addr, addrLen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            Deadline deadline(timeoutMs);
            int ready = wait_for(sock, POLLOUT, deadline);
            socklen_t len = sizeof err;
            if (ready == 0)
                err = ETIMEDOUT;
            else if (ready < 0)
                err = errno;
            else if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
        }
    }
    fcntl(sock, F_SETFL, flags);
    errno = err;
    return err == 0;
}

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
