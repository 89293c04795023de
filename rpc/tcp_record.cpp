/* ONC RPC over TCP, the connection and the records (RFC 5531 record
 * marking): connecting within a deadline, sending a whole record, and
 * reading one reply record, every wait bounded by the call's deadline (a
 * poll, or a receive with the socket's time-out) and every send with
 * MSG_NOSIGNAL. */
#include "tcp_record.h"

#include "lock_guard.h"
#include "tcp_transport.h"

namespace tcp_record {

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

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

enum clnt_stat fail(struct rpc_err *err, enum clnt_stat status, int errnum) {
    memset(err, 0, sizeof *err);
    err->re_status = status;
    err->re_errno = errnum;
    return status;
}

void drop_connection(Transport *t) {
    if (t->connected)
        shutdown(t->sock, SHUT_RDWR);
    t->connected = false;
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

bool set_receive_slice(int sock) {
    struct timeval slice = {0, RECEIVE_SLICE_MS * 1000};
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) == 0;
}

int connect_to(const struct sockaddr_storage *peer, socklen_t peerLen, unsigned ifindex,
               const Deadline &deadline) {
    int sock = socket(peer->ss_family, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    if ((ifindex != 0 && !set_send_interface(sock, ifindex)) ||
        !connect_within(sock, (const struct sockaddr *)peer, peerLen, deadline.remaining())) {
        int err = errno;
        close(sock);
        errno = err;
        return -1;
    }
    return sock;
}

namespace {

int connect_peer(Transport *t, const Deadline &deadline) {
    return connect_to(&t->peer, t->peerLen, t->ifindex, deadline);
}

void reset_stream(Transport *t) {
    __atomic_store_n(&t->received, 0, __ATOMIC_RELAXED);
    t->inPos = t->inLen = 0;
    t->recLen = 0;
    t->markHave = 0;
    t->fragLeft = 0;
    t->fragLast = false;
    t->frags = 0;
}

} // namespace

/* A new connection to the same address and port, under the same number.
 * Refused there, the service may have come back on another port: the
 * array's portmapper is asked again (not for the port mappers themselves). */
enum clnt_stat reconnect(Transport *t, const Deadline &deadline, struct rpc_err *err) {
    {
        MutexLock held(&t->lock);
        drop_connection(t);
    }
    reset_stream(t);
    int sock = connect_peer(t, deadline);
    if (sock < 0 && errno == ECONNREFUSED && t->prog != PMAPPROG) {
        struct sockaddr_storage asked = t->peer;
        /* sin_port and sin6_port lie at the same place. */
        unsigned short was = ntohs(((struct sockaddr_in *)&t->peer)->sin_port);
        unsigned short port =
            find_program_port(&asked, t->prog, t->vers, deadline.remaining(), false);
        if (port != 0 && port != was) {
            {
                MutexLock held(&t->lock); /* a further connection copies it */
                t->peer = asked;
            }
            sock = connect_peer(t, deadline);
        } else {
            errno = ECONNREFUSED;
        }
    }
    if (sock < 0) {
        int e = errno;
        return fail(err, e == ETIMEDOUT ? RPC_TIMEDOUT : RPC_CANTSEND, e);
    }
    bool sliced = set_receive_slice(sock); /* dup2 keeps the socket's options */
    if (dup2(sock, t->sock) < 0) {
        int e = errno;
        close(sock);
        return fail(err, RPC_CANTSEND, e);
    }
    close(sock);
    MutexLock held(&t->lock);
    t->connected = true;
    t->sliced = sliced;
    unsigned next = t->connectionId + 1 == 0 ? 1 : t->connectionId + 1;
    __atomic_store_n(&t->connectionId, next, __ATOMIC_RELAXED);
    return RPC_SUCCESS;
}

enum clnt_stat send_all(Transport *t, const char *p, size_t n, const Deadline &deadline,
                        struct rpc_err *err) {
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
                return fail(err, RPC_TIMEDOUT, 0);
            if (ready < 0)
                return fail(err, RPC_CANTSEND, errno);
            continue;
        }
        return fail(err, RPC_CANTSEND, w < 0 ? errno : EPIPE);
    }
    return RPC_SUCCESS;
}

namespace {

/* Some of the n bytes wanted at dst, from what was read ahead or from the
 * socket (large reads straight to their place, small ones read ahead).
 * 0 when none can come, *why telling why. */
size_t take(Transport *t, char *dst, size_t n, const Deadline &deadline, struct rpc_err *err,
            Received *why) {
    for (;;) {
        size_t have = t->inLen - t->inPos;
        if (have > 0) {
            size_t got = have < n ? have : n;
            memcpy(dst, t->in.data + t->inPos, got);
            t->inPos += got;
            return got;
        }
        int ready = 1;
        /* Right after a call went out nothing is there yet: wait first,
         * in the receive itself while the slice fits in the time left. */
        int flags = MSG_DONTWAIT;
        if (t->waitFirst) {
            t->waitFirst = false;
            if (t->sliced && deadline.remaining() > 2 * RECEIVE_SLICE_MS)
                flags = 0;
            else
                ready = wait_for(t->sock, POLLIN, deadline);
        }
        if (ready > 0 && deadline.remaining() == 0)
            ready = 0;
        if (ready > 0) {
            /* The read-ahead starts small and doubles, up to READ_AHEAD,
             * whenever a read fills it (the last read's bytes, all taken,
             * are [0, inLen)): replies one by one need little, a stream
             * of them few reads. Pieces at least its size go straight to
             * their place. */
            size_t ahead = t->in.cap;
            if (ahead == 0)
                ahead = FIRST_BUFFER;
            else if (t->inLen == ahead && ahead < READ_AHEAD)
                ahead *= 2;
            bool direct = n >= ahead;
            if (!direct && !t->in.reserve(ahead)) {
                fail(err, RPC_SYSTEMERROR, ENOMEM);
                *why = Received::Failed;
                return 0;
            }
            ssize_t r =
                recv(t->sock, direct ? dst : t->in.data, direct ? n : t->in.cap, flags);
            if (r > 0) {
                __atomic_add_fetch(&t->received, (uint64_t)r, __ATOMIC_RELAXED);
                if (direct)
                    return (size_t)r;
                t->inPos = 0;
                t->inLen = (size_t)r;
                continue;
            }
            if (r == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                fail(err, RPC_CANTRECV, r == 0 ? ECONNRESET : errno);
                *why = Received::Failed;
                return 0;
            }
            if (errno == EINTR)
                continue;
            /* Nothing there, or nothing within the slice: the rest of
             * the time is polled. */
            ready = wait_for(t->sock, POLLIN, deadline);
            if (ready > 0)
                continue;
        }
        if (ready < 0) {
            fail(err, RPC_CANTRECV, errno);
            *why = Received::Failed;
        } else {
            *why = Received::TimeUp;
        }
        return 0;
    }
}

} // namespace

/* One whole record, its fragments joined, at most MAX_REPLY_RECORD bytes.
 * The buffer grows with the bytes that arrive, not with what a mark claims.
 * Every byte taken is counted in the stream at once, so that the record
 * goes on from where it stopped whoever reads next. */
Received receive_record(Transport *t, const Deadline &deadline, struct rpc_err *err) {
    Received why = Received::Failed;
    for (;;) {
        if (t->markHave < 4) {
            if (t->markHave == 0 && deadline.remaining() == 0)
                return Received::TimeUp;
            if (t->frags >= MAX_FRAGMENTS) {
                /* Fragments without end: the reply is not coming. */
                fail(err, RPC_TIMEDOUT, 0);
                return Received::Failed;
            }
            size_t got = take(t, t->mark + t->markHave, 4 - t->markHave, deadline, err, &why);
            if (got == 0)
                return why;
            t->markHave += got;
            if (t->markHave < 4)
                continue;
            uint32_t mark;
            memcpy(&mark, t->mark, 4);
            mark = ntohl(mark);
            t->fragLeft = mark & ~LAST_FRAGMENT;
            t->fragLast = (mark & LAST_FRAGMENT) != 0;
            t->frags++;
            if (t->fragLeft > MAX_REPLY_RECORD - t->recLen) {
                fail(err, RPC_CANTRECV, EMSGSIZE);
                return Received::Failed;
            }
        }
        if (t->fragLeft > 0) {
            if (t->rec.cap == t->recLen) {
                size_t step = t->recLen < READ_AHEAD ? READ_AHEAD : t->recLen;
                if (step > GROWTH_STEP)
                    step = GROWTH_STEP;
                if (!t->rec.reserve(t->recLen + (t->fragLeft < step ? t->fragLeft : step))) {
                    fail(err, RPC_SYSTEMERROR, ENOMEM);
                    return Received::Failed;
                }
            }
            size_t chunk = t->rec.cap - t->recLen;
            if (chunk > t->fragLeft)
                chunk = t->fragLeft;
            size_t got = take(t, t->rec.data + t->recLen, chunk, deadline, err, &why);
            if (got == 0)
                return why;
            t->recLen += got;
            t->fragLeft -= got;
            continue;
        }
        t->markHave = 0;
        if (t->fragLast) {
            t->frags = 0;
            return Received::Record;
        }
    }
}

int timeout_ms(struct timeval tv) {
    if (tv.tv_sec < 0 || tv.tv_usec < 0)
        return 0;
    int64_t ms = (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms;
}

} // namespace tcp_record

using tcp_record::Deadline;
using tcp_record::now_ms;
using tcp_record::wait_for;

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
