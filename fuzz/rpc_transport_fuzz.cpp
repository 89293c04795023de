/* The reply path of the plug-in's RPC transport as a whole: record marking
 * (fragments, marks that lie, a stream that ends inside a record), the
 * reply header and verifier, the matching of XIDs with its bound on stray
 * replies, several calls in flight on one connection (replies handed from
 * the reading call to the others, a record begun by one reader and
 * finished by the next, a reply read ahead with the one before it),
 * consecutive calls on one connection, the resend of a call whose
 * connection ended before its reply and the reconnection (made or
 * refused), and the results, decoded by the generated routines and
 * released.
 *
 * The connection is the array's side of the process itself: the socket
 * calls on the client's descriptor (send, recv, poll, shutdown, its
 * receive time-out, and the connect of a reconnection) are answered here
 * from the input, without a socket pair per input and without waiting: a
 * call that would wait for bytes that no call still to be sent can bring
 * finds its time up at once. A reconnection takes a descriptor kept for
 * it, making no socket (and no system call: its flags and its move under
 * the client's number are answered here too). Calls in flight together
 * are fibers of the fuzzing thread (call_fibers.h), which switch where a
 * call waits and where the array's side lets the others go first.
 *
 * Input: one byte choosing the run, then what the array sends (record-
 * marked replies; see transport_xid.h for their XIDs):
 *   bits 0-1  the call: LOOKUP, MNT, the vendor procedure, RPCBIND GETADDR
 *   bit 2     a second round of calls on the same client
 *   bits 3-4  calls made beside it, in flight together (0 to 3)
 *   bit 5     a reconnection is accepted (otherwise the network refuses it)
 *   bit 6     the reads trickle: near each boundary of the stream (a
 *             fragment's mark, where the array's bytes stop) they return
 *             1 to 5 bytes, between boundaries up to the next one's pieces
 *   bit 7     the array goes silent after its last byte instead of closing */
#include "rpcb_stubs.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "mount.h"
#include "nfs_prot.h"
#include "pluginInt.h"
#include "call_fibers.h"
#include "replay_client.h"
#include "tcp_transport.h"
#include "transport_xid.h"

namespace {

/* Trickled reads: pieces of 1 to TRICKLE bytes within NEAR bytes of a
 * boundary, which splits a mark and the XID after it, a fragment's end and
 * the step from one record to the next in every way the reader tells
 * apart; the bytes between go in one read. */
constexpr size_t TRICKLE = 5;
constexpr size_t NEAR = 8;
/* Where a reconnection goes: the array's own side answers it. */
constexpr uint16_t RECONNECT_PORT = 9;

uint32_t word_at(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void put_word(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* The array's side of the connection. Each call record sent gets the
 * input's records up to the first one for its number (XID word kCallXid +
 * the number of calls sent before it), or the rest of the input, then the
 * end of the stream unless the array goes silent. XID words name the XIDs
 * of the calls sent so far by their numbers, later ones as if the XIDs
 * went on from the first call's.
 * It runs on the fuzzing thread alone: calls in flight together are its
 * fibers, which switch only where they wait or yield, never inside the
 * array's side. The lock is only there for the wait of a read on a call
 * still to be sent (changed wakes it). */
struct ArraySide {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    int fd = -1; /* the client's descriptor number */
    const uint8_t *bytes = nullptr;
    size_t len = 0, pos = 0;   /* the input not yet sent */
    std::vector<uint8_t> wire; /* sent to the client, not yet read */
    size_t wirePos = 0;
    std::vector<size_t> cuts; /* wire offsets of the boundaries, ascending */
    size_t nextCut = 0;       /* the first cut past wirePos */
    uint32_t pieces = 0;      /* trickled pieces so far: their sizes cycle */
    bool ended = false;       /* the array closed its side */
    bool shut = false;        /* the client shut the connection */
    bool silent = false;      /* no end of stream after the last byte */
    bool trickle = false;
    bool acceptReconnect = false;
    std::vector<uint32_t> xids; /* of the call records sent, by number */
    uint32_t order = 0;         /* from the input: which sends let the others go first */
    int unsent = 0;             /* calls under way that have not sent their record */
};
ArraySide gArray;

/* The end of the records for call number n: after the first record of
 * this call's XID word, or everything when there is none. */
size_t records_for_call(const uint8_t *bytes, size_t len, size_t from, int n) {
    size_t pos = from;
    bool recordStart = true;
    while (len - pos >= 4) {
        uint32_t mark = word_at(bytes + pos);
        size_t fragment = mark & 0x7FFFFFFFu;
        bool ours = recordStart && fragment >= 4 && len - pos >= 8 &&
                    word_at(bytes + pos + 4) == kCallXid + (uint32_t)n;
        if (fragment > len - pos - 4)
            return len;
        pos += 4 + fragment;
        recordStart = (mark & 0x80000000u) != 0;
        if (ours && recordStart)
            return pos;
    }
    return len;
}

uint32_t xid_for_word(const ArraySide &a, uint32_t w) {
    uint32_t n = w - kCallXid;
    if (n < a.xids.size())
        return a.xids[n];
    return a.xids[0] + n;
}

void add_cut(ArraySide &a, size_t at) {
    if (a.cuts.empty() || a.cuts.back() < at)
        a.cuts.push_back(at);
}

/* Gives each record's XID word in the wire from at on its call's XID, and
 * lists the boundaries there; records are found as a receiver finds them,
 * mark by mark. */
void place_xids(ArraySide &a, size_t at) {
    uint8_t *bytes = a.wire.data() + at;
    size_t len = a.wire.size() - at;
    size_t pos = 0;
    bool recordStart = true;
    add_cut(a, at);
    while (len - pos >= 4) {
        add_cut(a, at + pos);
        uint32_t mark = word_at(bytes + pos);
        pos += 4;
        size_t fragment = mark & 0x7FFFFFFFu;
        if (recordStart && fragment >= 4 && len - pos >= 4)
            put_word(bytes + pos, xid_for_word(a, word_at(bytes + pos)));
        if (fragment > len - pos)
            break;
        pos += fragment;
        recordStart = (mark & 0x80000000u) != 0;
    }
    add_cut(a, at + len);
}

/* A call record came; its answer goes on the wire. */
void answer_call(ArraySide &a, uint32_t xid) {
    int n = (int)a.xids.size();
    a.xids.push_back(xid);
    size_t end = records_for_call(a.bytes, a.len, a.pos, n);
    size_t at = a.wire.size();
    a.wire.insert(a.wire.end(), a.bytes + a.pos, a.bytes + end);
    a.pos = end;
    place_xids(a, at);
    if (a.pos == a.len && !a.silent)
        a.ended = true;
}

size_t wire_left(const ArraySide &a) {
    return a.wire.size() - a.wirePos;
}

/* How much of got bytes a trickled read returns at the wire's position. */
size_t trickled(ArraySide &a, size_t got) {
    while (a.nextCut < a.cuts.size() && a.cuts[a.nextCut] <= a.wirePos)
        a.nextCut++;
    size_t prev = a.nextCut > 0 ? a.cuts[a.nextCut - 1] : 0;
    size_t next = a.nextCut < a.cuts.size() ? a.cuts[a.nextCut] : a.wire.size();
    size_t most;
    if (a.wirePos - prev < NEAR || next - a.wirePos <= NEAR)
        most = 1 + a.pieces++ % TRICKLE;
    else
        most = next - NEAR - a.wirePos;
    return got < most ? got : most;
}

bool readable(const ArraySide &a) {
    return wire_left(a) > 0 || a.ended || a.shut;
}

/* The calls of one run. */
struct Run {
    CLIENT *clnt;
    uint8_t which;
};

/* Whether each fiber's call record went out (index 0 also outside the
 * fibers). */
bool gSent[MAX_FIBERS];

bool &sent_here() {
    int f = current_fiber();
    return gSent[f < 0 ? 0 : f];
}

/* The calls of a round are counted as unsent before any of them starts,
 * so that no read finds its time up only because another call has not
 * begun; each call takes itself off the count when its record goes out,
 * or when it ends without sending one. */
void begin_call() {
    sent_here() = false;
}

void end_call() {
    if (!sent_here())
        gArray.unsent--;
    sent_here() = true;
    pthread_cond_broadcast(&gArray.changed);
}

void call(CLIENT *clnt, uint8_t which) {
    begin_call();
    nfs_fh3 fh = array_root_fh();
    char name[] = "disk.vmdk";
    switch (which & 3) {
    case 0: {
        lookup3args args;
        args.what.dir = fh;
        args.what.name = name;
        lookup3res res;
        memset(&res, 0, sizeof res);
        nfsproc3_lookup_3(&args, &res, clnt);
        clnt_freeres(clnt, XDRPROC(xdr_lookup3res), (caddr_t)&res);
        break;
    }
    case 1: {
        char exportPath[] = "/ds1";
        dirpath path = exportPath;
        mountres3 res;
        memset(&res, 0, sizeof res);
        mountproc3_mnt_3(&path, &res, clnt);
        clnt_freeres(clnt, XDRPROC(xdr_mountres3), (caddr_t)&res);
        break;
    }
    case 2: {
        char version[] = "/ds1::(127.0.0.1, 1.2.0)";
        vaaiextension3v2args args;
        memset(&args, 0, sizeof args);
        args.file.where.dir = fh;
        args.file.where.name = name;
        args.src_file = fh;
        args.estats = TRUE;
        args.versioninfo = version;
        vaaiextension3v2res res;
        memset(&res, 0, sizeof res);
        nfsproc3_vaaiextension_3(&args, &res, clnt);
        clnt_freeres(clnt, XDRPROC(xdr_vaaiextension3v2res), (caddr_t)&res);
        break;
    }
    case 3: {
        char netid[] = "tcp6", addr[] = "fd00::1.0.111", owner[] = "veltraQZNasPlugin";
        rpcb parms = {100003, 3, netid, addr, owner};
        char *answer = nullptr;
        rpcbproc_getaddr_3(&parms, &answer, clnt);
        clnt_freeres(clnt, XDRPROC(xdr_rpcb_uaddr), (caddr_t)&answer);
        break;
    }
    }
    end_call();
}

void call_of_fiber(int, void *arg) {
    const Run *run = (const Run *)arg;
    call(run->clnt, run->which);
}

/* One round: the first call alone, or with the calls beside it as fibers. */
void round_of_calls(const Run &run, int beside) {
    gArray.unsent += beside + 1;
    if (beside == 0)
        call(run.clnt, run.which);
    else
        run_as_fibers(beside + 1, call_of_fiber, (void *)&run);
}

bool is_ours(int fd) {
    return fd >= 0 && fd == __atomic_load_n(&gArray.fd, __ATOMIC_RELAXED);
}

/* How long a read waits for a call still to be sent: never reached while
 * the other calls run, it keeps a lost wake-up from holding an input. */
constexpr long GUARD_NS = 200 * 1000 * 1000;

/* Where a call would wait for bytes: it lets the calls beside it go first,
 * as a thread of its own would often find them under way; then, with
 * nothing to read, it waits for a call still to be sent, the only way
 * bytes can come. */
void let_others_go(ArraySide &a, bool wait) {
    fiber_yield();
    if (!wait || readable(a) || a.unsent == 0)
        return;
    pthread_mutex_lock(&a.lock);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += GUARD_NS;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000;
    }
    while (!readable(a) && a.unsent > 0)
        if (pthread_cond_clockwait(&a.changed, &a.lock, CLOCK_MONOTONIC, &until) == ETIMEDOUT)
            break;
    pthread_mutex_unlock(&a.lock);
}

} // namespace

/* The socket calls of the transport (the executable's own, which the code
 * linked into it binds to): on the client's descriptor they are the
 * array's side; any other descriptor gets the system's. */
extern "C" ssize_t send(int fd, const void *buf, size_t n, int flags) {
    if (!is_ours(fd))
        return (ssize_t)syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
    ArraySide &a = gArray;
    /* Some sends let the other calls go first, which then find the
     * connection busy sending (the input chooses which). */
    if (current_fiber() >= 0) {
        bool yield = (a.order & 1) != 0;
        a.order = a.order >> 1 | a.order << 31;
        if (yield)
            fiber_yield();
    }
    ssize_t w = (ssize_t)n;
    if (a.shut) {
        errno = EPIPE;
        w = -1;
    } else if (n >= 8) {
        /* The transport sends a call record in one piece. */
        answer_call(a, word_at((const uint8_t *)buf + 4));
        if (!sent_here()) {
            sent_here() = true;
            a.unsent--;
        }
        pthread_cond_broadcast(&a.changed);
    }
    return w;
}

extern "C" ssize_t recv(int fd, void *buf, size_t n, int flags) {
    if (!is_ours(fd))
        return (ssize_t)syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
    ArraySide &a = gArray;
    /* A blocking receive waits as a poll does; nothing there after it,
     * its time-out has run out. */
    if ((flags & MSG_DONTWAIT) == 0)
        let_others_go(a, true);
    ssize_t r;
    size_t left = wire_left(a);
    if (a.shut || (left == 0 && a.ended)) {
        r = 0;
    } else if (left == 0) {
        errno = EAGAIN;
        r = -1;
    } else {
        size_t got = n < left ? n : left;
        if (a.trickle)
            got = trickled(a, got);
        memcpy(buf, a.wire.data() + a.wirePos, got);
        a.wirePos += got;
        r = (ssize_t)got;
    }
    return r;
}

extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout) {
    if (n != 1 || !is_ours(fds[0].fd)) {
        struct timespec ts = {timeout / 1000, (timeout % 1000) * 1000000L};
        return (int)syscall(SYS_ppoll, fds, n, timeout < 0 ? nullptr : &ts, nullptr, 0);
    }
    ArraySide &a = gArray;
    let_others_go(a, timeout != 0 && (fds[0].events & POLLIN));
    short revents = 0;
    if ((fds[0].events & POLLIN) && readable(a))
        revents |= POLLIN;
    if ((fds[0].events & POLLRDHUP) && (a.ended || a.shut))
        revents |= POLLRDHUP;
    if (fds[0].events & POLLOUT)
        revents |= a.shut ? POLLHUP : POLLOUT;
    fds[0].revents = revents;
    return revents != 0 ? 1 : 0;
}

/* A reconnection's new socket: a descriptor kept for it, which the
 * transport puts under the client's number and then closes (a close that
 * keeps it). No socket is made or connected. */
int gSpareFd = -1;

extern "C" int socket(int domain, int type, int protocol) {
    if (domain == AF_INET && (type & SOCK_STREAM) && gSpareFd >= 0 &&
        __atomic_load_n(&gArray.fd, __ATOMIC_RELAXED) >= 0)
        return gSpareFd;
    return (int)syscall(SYS_socket, domain, type, protocol);
}

/* The kept descriptor's flags, as the transport sets them for the
 * connection's attempt. */
int gSpareFlags = O_RDWR;

extern "C" int fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    long arg = va_arg(args, long);
    va_end(args);
    if (fd < 0 || fd != gSpareFd || (cmd != F_GETFL && cmd != F_SETFL))
        return (int)syscall(SYS_fcntl, fd, cmd, arg);
    if (cmd == F_GETFL)
        return gSpareFlags;
    gSpareFlags = (int)arg;
    return 0;
}

/* The reconnection's descriptor put under the client's number: every
 * socket call on that number is the array's side already. */
extern "C" int dup2(int from, int to) {
    if (from >= 0 && from == gSpareFd && is_ours(to))
        return to;
    if (from == to)
        return (int)syscall(SYS_fcntl, from, F_GETFD) < 0 ? -1 : to;
    return (int)syscall(SYS_dup3, from, to, 0);
}

extern "C" int close(int fd) {
    if (fd >= 0 && fd == gSpareFd)
        return 0;
    return (int)syscall(SYS_close, fd);
}

/* The receive time-out the transport gives its connections: a blocking
 * receive here waits as a poll does, and with nothing there after it its
 * slice has run out (the transport polls for the rest of its time). */
extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
    if ((is_ours(fd) || (fd >= 0 && fd == gSpareFd)) && level == SOL_SOCKET && name == SO_RCVTIMEO)
        return 0;
    return (int)syscall(SYS_setsockopt, fd, level, name, value, len);
}

extern "C" int shutdown(int fd, int how) {
    if (!is_ours(fd))
        return (int)syscall(SYS_shutdown, fd, how);
    gArray.shut = true;
    pthread_cond_broadcast(&gArray.changed);
    return 0;
}

/* A reconnection to the array: a new connection of the array's side (the
 * transport puts it under the client's descriptor number), or a network
 * that refuses it. */
extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    const struct sockaddr_in *in = (const struct sockaddr_in *)addr;
    if (len < sizeof *in || in->sin_family != AF_INET || in->sin_port != htons(RECONNECT_PORT) ||
        gArray.fd < 0)
        return (int)syscall(SYS_connect, fd, addr, len);
    bool accept = gArray.acceptReconnect;
    if (accept) {
        gArray.wire.clear();
        gArray.wirePos = 0;
        gArray.cuts.clear();
        gArray.nextCut = 0;
        gArray.shut = false;
        gArray.ended = gArray.pos == gArray.len && !gArray.silent;
    }
    if (!accept) {
        errno = ENETUNREACH;
        return -1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    /* The client's descriptor: one number for the process, which the
     * reconnections take over. */
    static int clientFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (gSpareFd < 0)
        gSpareFd = (int)syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (clientFd < 0)
        return 0;
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(RECONNECT_PORT);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t which = data[0];
    uint32_t prog = (which & 3) == 1 ? 100005 : (which & 3) == 3 ? 100000 : 100003;
    gSpareFlags = O_RDWR;
    ArraySide &a = gArray;
    a.bytes = data + 1;
    a.len = size - 1;
    a.pos = 0;
    a.wire.clear();
    a.wirePos = 0;
    a.cuts.clear();
    a.nextCut = 0;
    a.pieces = 0;
    a.ended = a.shut = false;
    a.silent = (which & 0x80) != 0;
    a.trickle = (which & 0x40) != 0;
    a.acceptReconnect = (which & 0x20) != 0;
    a.xids.clear();
    a.unsent = 0;
    /* From the run byte and the length, which mutations of the replies
     * mostly keep: an order found keeps its coverage. */
    a.order = ((uint32_t)size * 2654435761u) ^ ((uint32_t)which * 0x01010101u);
    __atomic_store_n(&a.fd, clientFd, __ATOMIC_RELAXED);
    CLIENT *clnt =
        tcp_transport_create(clientFd, (struct sockaddr *)&peer, sizeof peer, 0, prog, 3);
    if (clnt != nullptr) {
        /* The NFS and MOUNT clients of a session carry AUTH_UNIX. */
        AUTH *none = clnt->cl_auth;
        if (prog != 100000)
            clnt->cl_auth = session_auth(); /* at its full credential */
        int beside = (which >> 3) & 3;
        Run run = {clnt, which};
        int rounds = (which & 4) ? 2 : 1;
        for (int i = 0; i < rounds; i++)
            round_of_calls(run, beside);
        clnt->cl_auth = none;
        auth_destroy(none);
        clnt_destroy(clnt);
    }
    __atomic_store_n(&a.fd, -1, __ATOMIC_RELAXED);
    return 0;
}
