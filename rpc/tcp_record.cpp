/* ONC RPC over TCP, the connection and the records (RFC 5531 record
 * marking): connecting within a deadline, sending a whole record, and
 * reading one reply record, every wait a poll bounded by the call's
 * deadline and every send with MSG_NOSIGNAL. */
#include "tcp_record.h"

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
        unsigned short port =
            find_program_port(&asked, t->prog, t->vers, deadline.remaining(), false);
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
