/* What the TCP transport's two halves share: a client's connection state
 * (Transport), its buffers and deadlines, and the connection and record
 * input and output (tcp_record.cpp) under the calls (tcp_transport.cpp).
 * Internal to rpc/. */
#ifndef TCP_RECORD_H
#define TCP_RECORD_H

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
#include <utility>

#include "mount.h"
#include "nfs41_prot.h"
#include "nfs_prot.h"
#include "port_lookup.h"
#include "rpc_reply.h"
#include "tcp_transport.h"

namespace tcp_record {

/* The largest reply accepted: an NFSv4.1 session allows replies of 1 MiB,
 * plus room for the RPC header. */
constexpr size_t MAX_REPLY_RECORD = (1u << 20) + 4096;
/* The largest call built. */
constexpr size_t MAX_CALL_RECORD = (1u << 20) + 4096;
/* Buffers beyond this size are given back after the call that needed them. */
constexpr size_t KEPT_BUFFER = 64 * 1024;
/* The smallest buffer made: calls and replies of NFS mostly fit, and a
 * buffer grows by doubling to what a larger one needs. */
constexpr size_t FIRST_BUFFER = 1024;
/* Call records up to this size are built in the call's own frame. */
constexpr size_t SMALL_CALL_RECORD = 1024;
/* The most bytes read ahead of the record at once. */
constexpr size_t READ_AHEAD = 8 * 1024;
/* Replies for other calls tolerated within one call (duplicates, say). */
constexpr int MAX_STRAY_REPLIES = 16;
/* Fragments of one reply record; replies come in one or a few. */
constexpr int MAX_FRAGMENTS = 4096;
constexpr uint32_t LAST_FRAGMENT = 0x80000000u;
/* The reply buffer grows only once full. It asks for what it holds once
 * more (at least READ_AHEAD), at most this much and at most what the
 * fragment still owes; a Buffer grows by doubling, so a mark that claims
 * more than comes holds at most about twice the bytes that came. */
constexpr size_t GROWTH_STEP = 64 * 1024;
/* A reply's first wait is a blocking receive bounded by this time-out of
 * the socket: it wakes with the bytes in hand, where a poll needs a
 * receive after it. The kernel keeps that time-out on its coarse timers,
 * which may end it some tens of milliseconds late, so it is taken only
 * while the call has more than twice as long left; what is left of a
 * longer wait, and a shorter wait whole, is polled to the millisecond. */
constexpr int RECEIVE_SLICE_MS = 250;
/* Credential refreshes per call after a refusal. */
constexpr int MAX_REFRESHES = 2;
/* Connections of one client at most (CLSET_CONNECTION_LIMIT). */
constexpr unsigned MAX_CLIENT_CONNECTIONS = TRANSPORT_MAX_CONNECTIONS;

int64_t now_ms();

struct Deadline {
    int64_t at;
    explicit Deadline(int64_t ms) : at(now_ms() + ms) {}
    int remaining() const {
        int64_t left = at - now_ms();
        return left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : (int)left;
    }
};

/* Waits for events on fd: 1 ready, 0 time is up, -1 error (errno). */
int wait_for(int fd, short events, const Deadline &deadline);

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
    void swap(Buffer &other) {
        std::swap(data, other.data);
        std::swap(cap, other.cap);
    }
};

struct Call;

/* A client's connection and the calls in flight on it. Several calls share
 * the connection: each sends its whole record while it holds the send slot,
 * and one of them at a time (the reader) reads the stream, handing every
 * reply to the call of its XID. A client may have further connections to
 * the same peer (tcp_connections.cpp), each a Transport of its own; the
 * first one (cl_private) holds what the client's connections share: the
 * authenticator's lock, the time-out, the last XID and the others. */
struct Transport {
    pthread_mutex_t lock;             /* guards the fields up to the stream's */
    pthread_cond_t changed;           /* broadcast when sending, reading, maintaining or
                                       * the connection changes */
    pthread_mutex_t authLock;         /* the client's authenticator: validating a verifier or a
                                       * refresh changes its state */
    Call *calls;                      /* calls on a connection, from sending to their end */
    bool sending;                     /* a call is writing its record */
    bool reading;                     /* a call reads the stream (the stream fields are its) */
    bool maintaining;                 /* a call checks the idle connection or reconnects */
    unsigned maintenanceRuns;         /* counts the maintenance runs ended */
    enum clnt_stat maintenanceStatus; /* how the last one ended */
    struct rpc_err maintenanceErr;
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
    Buffer spareOut;       /* a call record buffer kept for the next call */
    Buffer spareRec;       /* a reply buffer kept for the next reply */
    unsigned inFlight;     /* calls using this connection now (atomic) */

    /* The client's further connections, the first transport's. */
    Transport *first;                            /* itself on the first one */
    bool ownsSock;                               /* a further connection's socket is its own */
    unsigned connectionLimit;                    /* CLSET_CONNECTION_LIMIT (atomic), at least 1 */
    pthread_mutex_t moreLock;                    /* held by the call that makes one */
    Transport *more[MAX_CLIENT_CONNECTIONS - 1]; /* [0, moreCount) made */
    unsigned moreCount;                          /* atomic, released once more[] holds it */
    int64_t noMoreUntil; /* atomic: a connection failed, none tried until then */

    /* The stream, the reader's alone (reset only when nobody reads). A
     * reader that gives up within a record leaves it here for the next. */
    uint64_t received; /* bytes received on this connection (atomic) */
    Buffer in;         /* bytes received and not yet consumed: [inPos, inLen) */
    size_t inPos, inLen;
    Buffer rec; /* the reply record being reassembled */
    size_t recLen;
    char mark[4]; /* the fragment's record mark, markHave bytes of it */
    size_t markHave;
    size_t fragLeft; /* bytes of the fragment still to come */
    bool fragLast;
    int frags;      /* fragments of the record so far */
    bool waitFirst; /* nothing read ahead: wait before the first read */
    bool sliced;    /* the socket's receive time-out is RECEIVE_SLICE_MS */
};

enum clnt_stat fail(struct rpc_err *err, enum clnt_stat status, int errnum);
/* A new socket connected to peer within the deadline, sending from
 * interface ifindex (0: any); -1 with errno. */
int connect_to(const struct sockaddr_storage *peer, socklen_t peerLen, unsigned ifindex,
               const Deadline &deadline);
/* The stream is no longer in step with the calls: give the connection up
 * (keeping the descriptor's number, which the caller owns). Under the lock;
 * the stream itself is reset by the next reconnection. */
void drop_connection(Transport *t);
bool idle_connection_usable(Transport *t);
/* Gives sock's blocking receives the time-out RECEIVE_SLICE_MS; false when
 * it cannot (the reply's first wait is then a poll). */
bool set_receive_slice(int sock);
/* With nobody sending or reading: a new connection, the stream reset. */
enum clnt_stat reconnect(Transport *t, const Deadline &deadline, struct rpc_err *err);
enum clnt_stat send_all(Transport *t, const char *p, size_t n, const Deadline &deadline,
                        struct rpc_err *err);
enum class Received {
    Record, /* a whole record is in t->rec[0, t->recLen) */
    TimeUp, /* the deadline passed; the stream stays as it is */
    Failed, /* the connection cannot go on: *err tells why */
};
/* Reads on towards a whole record (the reader's). */
Received receive_record(Transport *t, const Deadline &deadline, struct rpc_err *err);
int timeout_ms(struct timeval tv);
/* Makes zeroed memory at t a transport for the connected socket sock
 * (first: the client's first one, or null for a client's first); addrLen
 * is at most sizeof(struct sockaddr_storage), which the client checked. */
void init_transport(Transport *t, int sock, const struct sockaddr *addr, socklen_t addrLen,
                    unsigned ifindex, rpcprog_t prog, rpcvers_t vers, Transport *first);
/* A transport of its own allocation (init_transport); null when memory is
 * short. */
Transport *new_transport(int sock, const struct sockaddr *addr, socklen_t addrLen, unsigned ifindex,
                         rpcprog_t prog, rpcvers_t vers, Transport *first);
/* Releases t's buffers and locks, and its socket when it is its own; the
 * memory at t stays. */
void end_transport(Transport *t);
/* Ends a transport of new_transport and frees it. */
void free_transport(Transport *t);
/* The connection a call of the client goes out on, counted in its
 * inFlight (give_connection ends that): the first one when no call uses
 * it; else one no call uses, made if need be while the limit allows; else
 * the one with fewest calls. */
Transport *take_connection(Transport *first, const Deadline &deadline);
void give_connection(Transport *t);
/* Ends the further connections of a client (no call in flight). */
void end_connections(Transport *first);

} // namespace tcp_record

#endif
