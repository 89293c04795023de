/* A client's connections: the first one, on the caller's socket, and the
 * further ones the transport makes to the same peer when every connection
 * it has carries a call. Calls on one connection hand their replies to
 * each other, a thread wake-up each; a call alone on its connection waits
 * for its reply in the socket itself. So a call takes a connection no
 * other call uses while there is one, or can be made (up to the client's
 * limit), and shares the least used one only beyond that. Sequential
 * calls all use the first connection. */
#include "lock_guard.h"
#include "tcp_record.h"

namespace tcp_record {

namespace {

/* The longest a call waits for a further connection of its own (an array
 * answers a connection in well under a millisecond); beyond it the call
 * shares one that works. */
constexpr int64_t MORE_CONNECT_MS = 250;
/* After a further connection could not be made, none is tried for this
 * long: the peer refuses more, and each try would cost a call its time. */
constexpr int64_t MORE_PAUSE_MS = 10000;

/* Locks mutex by latest (monotonic_ms); false when that passes first.
 * (pthread_mutex_timedlock, on the clock it counts in, rather than the
 * monotonic clocklock, which the thread checker does not follow.) */
bool lock_until(pthread_mutex_t *mutex, int64_t latest) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    int64_t left = latest - now_ms();
    int64_t ns = (left > 0 ? left : 0) * 1000000 + until.tv_nsec;
    until.tv_sec += (time_t)(ns / 1000000000);
    until.tv_nsec = (long)(ns % 1000000000);
    return pthread_mutex_timedlock(mutex, &until) == 0;
}

/* Takes t if no call uses it. */
bool claim_idle(Transport *t) {
    unsigned none = 0;
    return __atomic_compare_exchange_n(&t->inFlight, &none, 1, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_RELAXED);
}

unsigned calls_on(Transport *t) {
    return __atomic_load_n(&t->inFlight, __ATOMIC_RELAXED);
}

/* One more connection to the first one's peer, taken for the call; null
 * when it cannot be made within its time. Under first->moreLock, with
 * made further connections. */
Transport *add_connection(Transport *first, unsigned made, const Deadline &deadline) {
    struct sockaddr_storage peer;
    socklen_t peerLen;
    {
        MutexLock held(&first->lock); /* a reconnection may move the port */
        peer = first->peer;
        peerLen = first->peerLen;
    }
    Deadline by(std::min<int64_t>(deadline.remaining(), MORE_CONNECT_MS));
    int sock = connect_to(&peer, peerLen, first->ifindex, by);
    Transport *t = sock < 0 ? nullptr
                            : new_transport(sock, (struct sockaddr *)&peer, peerLen, first->ifindex,
                                            first->prog, first->vers, first);
    if (t == nullptr) {
        if (sock >= 0)
            close(sock);
        __atomic_store_n(&first->noMoreUntil, now_ms() + MORE_PAUSE_MS, __ATOMIC_RELAXED);
        return nullptr;
    }
    t->inFlight = 1;
    first->more[made] = t;
    __atomic_store_n(&first->moreCount, made + 1, __ATOMIC_RELEASE);
    return t;
}

} // namespace

void init_transport(Transport *t, int sock, const struct sockaddr *addr, socklen_t addrLen,
                    unsigned ifindex, rpcprog_t prog, rpcvers_t vers, Transport *first) {
    pthread_mutex_init(&t->lock, nullptr);
    pthread_mutex_init(&t->authLock, nullptr);
    pthread_mutex_init(&t->moreLock, nullptr);
    pthread_cond_init(&t->changed, nullptr);
    t->sock = sock;
    t->connected = true;
    memcpy(&t->peer, addr, addrLen);
    t->peerLen = addrLen;
    t->ifindex = ifindex;
    t->prog = prog;
    t->vers = vers;
    t->connectionId = 1;
    t->timeoutMs = -1;
    t->first = first != nullptr ? first : t;
    t->ownsSock = first != nullptr;
    t->connectionLimit = 1;
    t->sliced = set_receive_slice(sock);
}

Transport *new_transport(int sock, const struct sockaddr *addr, socklen_t addrLen, unsigned ifindex,
                         rpcprog_t prog, rpcvers_t vers, Transport *first) {
    Transport *t = (Transport *)calloc(1, sizeof *t);
    if (t != nullptr)
        init_transport(t, sock, addr, addrLen, ifindex, prog, vers, first);
    return t;
}

void end_transport(Transport *t) {
    if (t->ownsSock)
        close(t->sock);
    t->spareOut.release();
    t->spareRec.release();
    t->in.release();
    t->rec.release();
    pthread_mutex_destroy(&t->lock);
    pthread_mutex_destroy(&t->authLock);
    pthread_mutex_destroy(&t->moreLock);
    pthread_cond_destroy(&t->changed);
}

void free_transport(Transport *t) {
    end_transport(t);
    free(t);
}

Transport *take_connection(Transport *first, const Deadline &deadline) {
    if (claim_idle(first))
        return first;
    unsigned limit = __atomic_load_n(&first->connectionLimit, __ATOMIC_RELAXED);
    for (;;) {
        unsigned made = __atomic_load_n(&first->moreCount, __ATOMIC_ACQUIRE);
        for (unsigned i = 0; i < made; i++)
            if (claim_idle(first->more[i]))
                return first->more[i];
        if (made + 1 >= limit || now_ms() < __atomic_load_n(&first->noMoreUntil, __ATOMIC_RELAXED))
            break; /* at the limit, or refused of late */
        /* One call makes a connection at a time (each within
         * MORE_CONNECT_MS): calls that come together each get their own
         * in turn, and after a failure they all share at once. A call
         * waits for its turn only while a whole attempt still fits its
         * deadline, so that a failed attempt is the peer's doing, never
         * the call's own time running out. */
        const int64_t latest = deadline.at - MORE_CONNECT_MS;
        if (now_ms() > latest)
            break;
        if (!lock_until(&first->moreLock, latest))
            break;
        bool others = __atomic_load_n(&first->moreCount, __ATOMIC_RELAXED) != made;
        Transport *added = nullptr;
        if (!others && now_ms() >= __atomic_load_n(&first->noMoreUntil, __ATOMIC_RELAXED))
            added = add_connection(first, made, deadline);
        pthread_mutex_unlock(&first->moreLock);
        if (added != nullptr)
            return added;
        if (!others)
            break;
        /* Another call made one meanwhile: look again. */
    }
    unsigned made = __atomic_load_n(&first->moreCount, __ATOMIC_ACQUIRE);
    Transport *least = first;
    for (unsigned i = 0; i < made; i++)
        if (calls_on(first->more[i]) < calls_on(least))
            least = first->more[i];
    __atomic_add_fetch(&least->inFlight, 1, __ATOMIC_ACQ_REL);
    return least;
}

void give_connection(Transport *t) {
    __atomic_sub_fetch(&t->inFlight, 1, __ATOMIC_ACQ_REL);
}

void end_connections(Transport *first) {
    unsigned made = __atomic_load_n(&first->moreCount, __ATOMIC_ACQUIRE);
    for (unsigned i = 0; i < made; i++)
        free_transport(first->more[i]);
    __atomic_store_n(&first->moreCount, 0, __ATOMIC_RELEASE);
}

} // namespace tcp_record
