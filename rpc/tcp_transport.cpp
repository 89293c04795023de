/* ONC RPC over TCP with whole-call deadlines: a client's calls. Several
 * calls of one client are in flight at once on its connection, their
 * replies matched by XID; the connection and the records are
 * tcp_record.cpp's, the client's other operations tcp_transport_client.cpp's,
 * what each thread keeps transport_thread.cpp's. */
#include "tcp_transport.h"

#include "lock_guard.h"
#include "tcp_calls.h"
#include "tcp_record.h"
#include "transport_thread.h"

namespace tcp_record {

/* One call on the connection, on its caller's stack, listed in the
 * transport from before it sends until it ends. */
struct Call {
    Call *next = nullptr;
    uint32_t xid = 0;
    unsigned connection = 0;   /* the connection it went out on */
    uint64_t sentAt = 0;       /* bytes received on it when the call had gone out */
    pthread_cond_t wake;       /* its reply came, its connection failed, or the
                                * reader role is free */
    bool done = false;         /* rec holds its reply, or failed says why not */
    bool failed = false;       /* its connection failed: err tells how */
    bool replyStarted = false; /* a byte came on the connection after it went out */
    bool answered = false;     /* a reply to it was decoded */
    bool sent = false;         /* its whole record went out, on any connection */
    struct rpc_err err;
    const char *record = nullptr; /* the call record, mark included: in small or out */
    Buffer out;                   /* a call record too large for small */
    Buffer rec;                   /* its reply record, handed over by the reader */
    /* Most call records fit here: only a larger one takes the connection's
     * kept buffer (under its lock) or a buffer made for it. */
    alignas(8) char small[SMALL_CALL_RECORD];
    size_t recLen = 0;

    Call() {
        memset(&err, 0, sizeof err);
        pthread_cond_init(&wake, nullptr);
    }
    ~Call() {
        pthread_cond_destroy(&wake);
        out.release();
        rec.release();
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
};

} // namespace tcp_record

namespace {

using namespace tcp_record;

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

/* The call record into the call's own space (its small space, else the
 * connection's kept buffer, else a buffer made for it): mark, header,
 * credential and verifier, arguments. */
enum clnt_stat encode_call(CLIENT *cl, Transport *t, Call *c, rpcproc_t proc, xdrproc_t xargs,
                           void *argsp, size_t *len) {
    char *base = c->out.cap != 0 ? c->out.data : c->small;
    size_t cap = c->out.cap != 0 ? c->out.cap : sizeof c->small;
    for (;;) {
        XDR xdrs;
        xdrmem_create(&xdrs, base + 4, (u_int)(cap - 4), XDR_ENCODE);
        uint32_t head[6] = {
            c->xid, CALL, RPC_MSG_VERSION, (uint32_t)t->prog, (uint32_t)t->vers, (uint32_t)proc};
        bool ok = true;
        for (uint32_t &w : head)
            ok = ok && xdr_u_int32_t(&xdrs, &w);
        if (ok) {
            MutexLock authHeld(&t->first->authLock);
            ok = AUTH_MARSHALL(cl->cl_auth, &xdrs) &&
                 AUTH_WRAP(cl->cl_auth, &xdrs, xargs, (caddr_t)argsp);
        }
        size_t body = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        if (ok) {
            uint32_t mark = htonl(LAST_FRAGMENT | (uint32_t)body);
            memcpy(base, &mark, 4);
            c->record = base;
            *len = body + 4;
            return RPC_SUCCESS;
        }
        /* Past the small space: the buffer the connection keeps, or
         * straight to a read-ahead's size (each try encodes the whole call
         * again). */
        if (c->out.cap == 0) {
            MutexLock held(&t->lock);
            c->out.swap(t->spareOut);
        }
        const size_t grown = cap * 2 > READ_AHEAD ? cap * 2 : READ_AHEAD;
        if (c->out.cap <= cap && (cap >= MAX_CALL_RECORD || !c->out.reserve(grown)))
            return fail(&c->err, RPC_CANTENCODEARGS, 0);
        base = c->out.data;
        cap = c->out.cap;
    }
}

/* Gives the transport's lock up for a wait on the socket. */
class Unlocked {
  public:
    explicit Unlocked(Transport *t) : t_(t) { pthread_mutex_unlock(&t->lock); }
    ~Unlocked() { pthread_mutex_lock(&t_->lock); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

  private:
    Transport *t_;
};

struct timespec until_of(const Deadline &deadline) {
    return {(time_t)(deadline.at / 1000), (long)(deadline.at % 1000) * 1000000};
}

/* Waits on cond within the deadline; false when the time is up. */
bool wait_within(pthread_cond_t *cond, Transport *t, const Deadline &deadline) {
    struct timespec until = until_of(deadline);
    return pthread_cond_clockwait(cond, &t->lock, CLOCK_MONOTONIC, &until) != ETIMEDOUT;
}

void link_call(Transport *t, Call *c) {
    c->next = t->calls;
    t->calls = c;
}

void unlink_call(Transport *t, Call *c) {
    for (Call **p = &t->calls; *p != nullptr; p = &(*p)->next)
        if (*p == c) {
            *p = c->next;
            break;
        }
    c->next = nullptr;
}

/* Calls on the current connection still waiting for their reply, but
 * except. */
Call *waiting_call(Transport *t, const Call *except) {
    if (!t->connected)
        return nullptr;
    for (Call *c = t->calls; c != nullptr; c = c->next)
        if (c != except && !c->done && c->connection == t->connectionId)
            return c;
    return nullptr;
}

Call *call_of_xid(Transport *t, uint32_t xid, const Call *except) {
    for (Call *c = t->calls; c != nullptr; c = c->next)
        if (c != except && !c->done && c->xid == xid && c->connection == t->connectionId)
            return c;
    return nullptr;
}

/* The reader role is free: a waiting call takes it. */
void pass_reading(Transport *t, const Call *self) {
    t->reading = false;
    if (Call *next = waiting_call(t, self))
        pthread_cond_signal(&next->wake);
    pthread_cond_broadcast(&t->changed);
}

/* The connection of call self ended (st, errnum): every other call in
 * flight on it fails with it too, and sends again on the next connection
 * if its rules allow. A connection this side gave up on (a broken record, a
 * time-out within a send) is an aborted one for them. */
void fail_connection(Transport *t, Call *self, enum clnt_stat st, int errnum) {
    if (!t->connected || self->connection != t->connectionId)
        return; /* already failed, or another connection */
    bool ended = (st == RPC_CANTSEND && (errnum == EPIPE || errnum == ECONNRESET)) ||
                 (st == RPC_CANTRECV && errnum != EMSGSIZE && errnum != ENOMEM);
    uint64_t received = __atomic_load_n(&t->received, __ATOMIC_RELAXED);
    for (Call *c = t->calls; c != nullptr; c = c->next) {
        if (c == self || c->done || c->connection != t->connectionId)
            continue;
        c->done = c->failed = true;
        c->replyStarted = received > c->sentAt;
        if (ended)
            fail(&c->err, st, errnum);
        else
            fail(&c->err, RPC_CANTRECV, ECONNABORTED);
        pthread_cond_signal(&c->wake);
    }
    self->replyStarted = received > self->sentAt;
    drop_connection(t);
    pthread_cond_broadcast(&t->changed);
}

/* A call gives up on its own (its deadline, a flood of strays): the others
 * in flight keep the connection and its stream (its reply, when it comes,
 * is a stray for them); the last one in flight gives the connection up. */
enum clnt_stat give_up(Transport *t, Call *c) {
    Call *other = waiting_call(t, c);
    if (other == nullptr && t->connected && c->connection == t->connectionId)
        drop_connection(t);
    else if (other != nullptr && !t->reading)
        pthread_cond_signal(&other->wake); /* the reader role may have come to this call */
    return fail(&c->err, RPC_TIMEDOUT, 0);
}

/* Under the lock, with nobody sending or reading and no call in flight:
 * checks the idle connection, or makes a new one. The calls that wait
 * meanwhile take its outcome. */
enum clnt_stat maintain(Transport *t, const Deadline &deadline, struct rpc_err *err) {
    t->maintaining = true;
    bool connected = t->connected;
    enum clnt_stat st = RPC_SUCCESS;
    {
        Unlocked open(t);
        if (!connected || !idle_connection_usable(t))
            st = reconnect(t, deadline, err);
    }
    t->maintaining = false;
    t->maintenanceRuns++;
    t->maintenanceStatus = st;
    if (st != RPC_SUCCESS)
        t->maintenanceErr = *err;
    pthread_cond_broadcast(&t->changed);
    return st;
}

/* Under the lock: a usable connection for a call, made or checked by one
 * call for all that come meanwhile; with calls in flight the connection is
 * in use and usable. */
enum clnt_stat usable_connection(Transport *t, const Deadline &deadline, struct rpc_err *err) {
    for (;;) {
        if (t->maintaining) {
            unsigned runs = t->maintenanceRuns;
            while (t->maintaining)
                if (!wait_within(&t->changed, t, deadline) && t->maintaining)
                    return fail(err, RPC_TIMEDOUT, 0);
            if (t->maintenanceRuns != runs && t->maintenanceStatus != RPC_SUCCESS &&
                !t->connected) {
                *err = t->maintenanceErr; /* the reconnection this call waited for failed */
                return err->re_status;
            }
            continue;
        }
        if (t->connected && waiting_call(t, nullptr) != nullptr)
            return RPC_SUCCESS;
        if (t->reading || t->sending) {
            /* A failed connection's reader or sender is leaving. */
            if (!wait_within(&t->changed, t, deadline) && (t->reading || t->sending))
                return fail(err, RPC_TIMEDOUT, 0);
            continue;
        }
        return maintain(t, deadline, err);
    }
}

/* Reads the stream as the reader until c's reply is there: replies for
 * other calls go to them, the rest are strays. Entered and left under the
 * lock; false when c gave up (its deadline, the strays). */
bool read_replies(Transport *t, Call *c, const Deadline &deadline) {
    t->reading = true;
    t->waitFirst = t->inPos == t->inLen;
    for (int strays = 0;;) {
        struct rpc_err err;
        Received got;
        /* No record begun: the kept buffer, which a call that decoded its
         * reply may have given back since the last hand-over. */
        if (t->rec.cap == 0)
            t->rec.swap(t->spareRec);
        {
            Unlocked open(t);
            got = receive_record(t, deadline, &err);
        }
        if (c->done) {
            /* Its connection failed under it (another call saw it first). */
            pass_reading(t, c);
            return true;
        }
        if (got == Received::Failed) {
            c->err = err;
            fail_connection(t, c, err.re_status, err.re_errno);
            c->done = c->failed = true;
            pass_reading(t, c);
            return true;
        }
        if (got == Received::TimeUp) {
            pass_reading(t, c); /* a record begun stays for the next reader */
            return false;
        }
        uint32_t xid = 0;
        if (t->recLen >= 4) {
            memcpy(&xid, t->rec.data, 4);
            xid = ntohl(xid);
        }
        Call *to = t->recLen < 4 || xid == c->xid ? c : call_of_xid(t, xid, c);
        if (to == nullptr) {
            t->recLen = 0;
            if (++strays > MAX_STRAY_REPLIES) {
                /* A flood of replies for other calls: ours is not coming. */
                pass_reading(t, c);
                return false;
            }
            continue;
        }
        /* The record goes to its call; the reader goes on with a spare. */
        to->rec.swap(t->rec);
        to->recLen = t->recLen;
        to->done = true;
        t->recLen = 0;
        t->rec.swap(t->spareRec);
        if (to == c) {
            if (t->markHave == 0 && t->fragLeft == 0)
                t->rec.trim();
            if (t->inPos == t->inLen)
                t->in.trim();
            pass_reading(t, c);
            return true;
        }
        pthread_cond_signal(&to->wake);
    }
}

/* Sends the call and waits for its reply: as the reader, or for the reader
 * to hand it over. */
enum clnt_stat send_and_receive(CLIENT *cl, Transport *t, Call *c, rpcproc_t proc, xdrproc_t xargs,
                                void *argsp, xdrproc_t xres, void *resp, const Deadline &deadline) {
    size_t len = 0;
    enum clnt_stat st = encode_call(cl, t, c, proc, xargs, argsp, &len);
    if (st != RPC_SUCCESS)
        return st;
    MutexLock held(&t->lock);
    c->done = c->failed = c->replyStarted = c->answered = false;
    for (;;) {
        st = usable_connection(t, deadline, &c->err);
        if (st != RPC_SUCCESS)
            return st;
        if (!t->sending)
            break;
        /* Records never interleave: another call is sending its own. */
        if (!wait_within(&t->changed, t, deadline) && t->sending)
            return fail(&c->err, RPC_TIMEDOUT, 0);
    }
    c->connection = t->connectionId;
    c->sentAt = __atomic_load_n(&t->received, __ATOMIC_RELAXED);
    link_call(t, c);
    t->sending = true;
    __atomic_store_n(&t->first->lastXid, c->xid, __ATOMIC_RELAXED); /* read by clnt_control */
    /* The call is listed while it sends: a reader that finds the
     * connection failed writes its error meanwhile, under the lock. The
     * send's own error goes into it under the lock, unless that came
     * first. */
    struct rpc_err sendErr;
    memset(&sendErr, 0, sizeof sendErr);
    {
        Unlocked open(t);
        st = send_all(t, c->record, len, deadline, &sendErr);
    }
    t->sending = false;
    pthread_cond_broadcast(&t->changed);
    if (st != RPC_SUCCESS) {
        /* A record cut short leaves the stream out of step. */
        if (!c->done) {
            c->err = sendErr;
            fail_connection(t, c, st, sendErr.re_errno);
        } else {
            st = c->err.re_status; /* the connection's failure, found first */
        }
        c->failed = true;
        c->replyStarted = false;
        unlink_call(t, c);
        return st;
    }
    c->sent = true;
    if (!c->done)
        c->sentAt = __atomic_load_n(&t->received, __ATOMIC_RELAXED);

    bool gaveUp = false;
    while (!c->done && !gaveUp) {
        if (!t->reading)
            gaveUp = !read_replies(t, c, deadline);
        else if (!wait_within(&c->wake, t, deadline) && !c->done)
            gaveUp = true;
    }
    unlink_call(t, c);
    if (!c->done)
        return give_up(t, c);
    if (c->failed)
        return c->err.re_status;
    ReplyVerdict v;
    {
        Unlocked open(t);
        v = decode_rpc_reply(c->rec.data, c->recLen, c->xid, cl->cl_auth, xres, resp, &c->err,
                             &t->first->authLock);
    }
    if (v == ReplyVerdict::Broken) {
        fail_connection(t, c, RPC_CANTDECODERES, 0);
    } else {
        c->answered = true;
    }
    if (t->spareRec.cap == 0 && c->rec.cap <= KEPT_BUFFER)
        t->spareRec.swap(c->rec);
    return c->err.re_status;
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
bool ended_before_reply(const Call *c, enum clnt_stat st) {
    if (!c->failed || c->replyStarted)
        return false;
    if (st == RPC_CANTSEND)
        return c->err.re_errno == EPIPE || c->err.re_errno == ECONNRESET;
    return st == RPC_CANTRECV && c->err.re_errno == ECONNRESET;
}

enum clnt_stat exchange(CLIENT *cl, Transport *t, Call *c, rpcproc_t proc, xdrproc_t xargs,
                        void *argsp, xdrproc_t xres, void *resp, const Deadline &deadline,
                        bool &resent) {
    resent = false;
    c->xid = next_xid();
    for (int refreshes = MAX_REFRESHES;;) {
        enum clnt_stat st = send_and_receive(cl, t, c, proc, xargs, argsp, xres, resp, deadline);
        if (st != RPC_SUCCESS && !resent && ended_before_reply(c, st) && may_resend(t, proc)) {
            resent = true; /* the same call: its XID too */
            continue;
        }
        /* A refused credential may be a short one the server gave us and
         * no longer knows: the authenticator goes back to its full
         * credential and the call is sent again, as the library does.
         * Not after results that did not decode (nor does the library):
         * they were decoded into resp, and what the failed decode left
         * there (another arm of a union, say) is no place to decode the
         * next reply into. */
        struct rpc_msg msg;
        memset(&msg, 0, sizeof msg);
        if (st == RPC_SUCCESS || st == RPC_CANTDECODERES || !c->answered || refreshes == 0)
            return st;
        {
            MutexLock authHeld(&t->first->authLock);
            if (!AUTH_REFRESH(cl->cl_auth, &msg))
                return st;
        }
        refreshes--;
        c->xid = next_xid();
    }
}

} // namespace

namespace tcp_record {

enum clnt_stat transport_call(CLIENT *cl, rpcproc_t proc, xdrproc_t xargs, void *argsp,
                              xdrproc_t xres, void *resp, struct timeval timeout) {
    Transport *first = (Transport *)cl->cl_private;
    int overridden = __atomic_load_n(&first->timeoutMs, __ATOMIC_RELAXED);
    Deadline deadline(overridden >= 0 ? overridden : timeout_ms(timeout));
    int64_t requestEnd = thread_request_deadline(cl);
    if (requestEnd != 0 && requestEnd < deadline.at)
        deadline.at = requestEnd; /* this thread's request ends first */
    LastCall *last = last_call(true);
    if (last != nullptr) {
        last->client = cl;
        last->resent = false;
        last->sent = false;
    }
    Transport *t = take_connection(first, deadline);
    Call c; /* its record in its small space, unless it needs more */
    bool resent = false;
    enum clnt_stat st = exchange(cl, t, &c, proc, xargs, argsp, xres, resp, deadline, resent);
    if (last != nullptr) {
        last->resent = resent;
        last->sent = c.sent;
        last->err = c.err;
    }
    if (c.out.cap != 0) {
        MutexLock held(&t->lock);
        if (t->spareOut.cap == 0 && c.out.cap <= KEPT_BUFFER)
            t->spareOut.swap(c.out);
    }
    give_connection(t);
    return st;
}

bool ready_connection(Transport *t, int timeoutMs, unsigned *connection) {
    Deadline deadline(timeoutMs);
    struct rpc_err err;
    MutexLock held(&t->lock);
    enum clnt_stat st = usable_connection(t, deadline, &err);
    *connection = t->connectionId;
    return st == RPC_SUCCESS;
}

} // namespace tcp_record
