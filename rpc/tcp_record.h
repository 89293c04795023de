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

#include "mount.h"
#include "nfs41_prot.h"
#include "nfs_prot.h"
#include "port_lookup.h"
#include "rpc_reply.h"

namespace tcp_record {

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
    unsigned connectionId;     /* counts the connections made, from 1 */
    int64_t requestDeadlineMs; /* CLSET_REQUEST_DEADLINE: no call past it; 0: none */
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

enum clnt_stat fail(Transport *t, enum clnt_stat status, int err);
/* The stream is no longer in step with the calls: give the connection up
 * (keeping the descriptor's number, which the caller owns). */
void drop_connection(Transport *t);
enum clnt_stat transport_failure(Transport *t, enum clnt_stat status, int err);
bool idle_connection_usable(Transport *t);
enum clnt_stat reconnect(Transport *t, const Deadline &deadline);
enum clnt_stat send_all(Transport *t, const char *p, size_t n, const Deadline &deadline);
enum clnt_stat receive_record(Transport *t, const Deadline &deadline);
int timeout_ms(struct timeval tv);

} // namespace tcp_record

#endif
