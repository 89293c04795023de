/* The reply path of the plug-in's RPC transport as a whole, over a real
 * stream socket: record marking (fragments, marks that lie, a stream that
 * ends inside a record), the reply header and verifier, the matching of
 * XIDs with its bound on stray replies, consecutive calls on one
 * connection, the resend of a call whose connection ended before its reply
 * (and the reconnection, refused), and the results, decoded by the
 * generated routines and released. The array's bytes wait in a socket pair
 * before the call goes (no thread, no waits).
 *
 * Input: one byte choosing the call (bits 0-1: LOOKUP, MNT, the vendor
 * procedure, RPCBIND GETADDR; bit 2: the same call once more on the same
 * connection), then what the array sends (record-marked replies; see
 * transport_xid.h for their XIDs). */
#include "rpcb_stubs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mount.h"
#include "nfs_prot.h"
#include "pluginInt.h"
#include "replay_client.h"
#include "tcp_transport.h"
#include "transport_xid.h"

namespace {

uint32_t word_at(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void put_word(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* Gives each record's XID word (where a record's first fragment holds one)
 * its place relative to the call's XID; records are found as a receiver
 * finds them, mark by mark. */
void place_xids(std::vector<uint8_t> &bytes, uint32_t callXid) {
    size_t pos = 0;
    bool recordStart = true;
    while (bytes.size() - pos >= 4) {
        uint32_t mark = word_at(&bytes[pos]);
        pos += 4;
        size_t len = mark & 0x7FFFFFFFu;
        if (recordStart && len >= 4 && bytes.size() - pos >= 4)
            put_word(&bytes[pos], callXid + (word_at(&bytes[pos]) - kCallXid));
        if (len > bytes.size() - pos)
            return;
        pos += len;
        recordStart = (mark & 0x80000000u) != 0;
    }
}

/* The array's side, without a thread: when the transport sends a call on
 * the connection, the bytes that answer it are already waiting in the
 * socket pair once send returns (the call itself lands in the array's
 * unread side, which holds far more than a call). Each call gets the
 * input's records up to its own reply (XID word kCallXid + its number);
 * the last call gets the rest, and the end of the stream after it. */
struct ArraySide {
    int clientFd = -1, arrayFd = -1;
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    int calls = 0, callsPlanned = 1;
    bool answering = false; /* the next send on clientFd starts a call */
};
ArraySide gArray;

/* The end of the records for call number n: after the first record of
 * this call's XID word, or everything when there is none. */
size_t records_for_call(const std::vector<uint8_t> &bytes, size_t from, int n) {
    size_t pos = from;
    bool recordStart = true;
    while (bytes.size() - pos >= 4) {
        uint32_t mark = word_at(&bytes[pos]);
        size_t len = mark & 0x7FFFFFFFu;
        bool ours = recordStart && len >= 4 && bytes.size() - pos >= 8 &&
                    word_at(&bytes[pos + 4]) == kCallXid + (uint32_t)n;
        if (len > bytes.size() - pos - 4)
            return bytes.size();
        pos += 4 + len;
        recordStart = (mark & 0x80000000u) != 0;
        if (ours && recordStart)
            return pos;
    }
    return bytes.size();
}

void answer_call(uint32_t callXid) {
    ArraySide &a = gArray;
    int n = a.calls++;
    bool last = a.calls >= a.callsPlanned;
    size_t end = last ? a.bytes.size() : records_for_call(a.bytes, a.pos, n);
    std::vector<uint8_t> part(a.bytes.begin() + (long)a.pos, a.bytes.begin() + (long)end);
    a.pos = end;
    place_xids(part, callXid - (uint32_t)n);
    size_t done = 0;
    while (done < part.size()) {
        ssize_t w = (ssize_t)syscall(SYS_sendto, a.arrayFd, part.data() + done, part.size() - done,
                                     MSG_NOSIGNAL | MSG_DONTWAIT, nullptr, 0);
        if (w <= 0)
            break;
        done += (size_t)w;
    }
    if (last || end == a.bytes.size()) /* nothing more will come */
        shutdown(a.arrayFd, SHUT_WR);
}

void call(CLIENT *clnt, uint8_t which) {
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
}

} // namespace

/* The transport's send (the executable's own, which the code linked into
 * it binds to): a call starting on the target's connection is answered at
 * once. */
extern "C" ssize_t send(int fd, const void *buf, size_t n, int flags) {
    ssize_t w = (ssize_t)syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
    if (w >= 8 && fd == gArray.clientFd && gArray.answering && gArray.calls < gArray.callsPlanned) {
        gArray.answering = false;
        answer_call(word_at((const uint8_t *)buf + 4));
    }
    return w;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    int room = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    /* Where a reconnection would go: nothing listens there. */
    struct sockaddr_in nowhere;
    memset(&nowhere, 0, sizeof nowhere);
    nowhere.sin_family = AF_INET;
    nowhere.sin_port = htons(9);
    nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint32_t prog = (data[0] & 3) == 1 ? 100005 : (data[0] & 3) == 3 ? 100000 : 100003;
    gArray.clientFd = fds[0];
    gArray.arrayFd = fds[1];
    gArray.bytes.assign(data + 1, data + size);
    gArray.pos = 0;
    gArray.calls = 0;
    /* Bit 2: a second call on the same connection. */
    gArray.callsPlanned = (data[0] & 4) ? 2 : 1;
    CLIENT *clnt =
        tcp_transport_create(fds[0], (struct sockaddr *)&nowhere, sizeof nowhere, 0, prog, 3);
    if (clnt != nullptr) {
        /* The NFS and MOUNT clients of a session carry AUTH_UNIX. */
        AUTH *none = clnt->cl_auth;
        if (prog != 100000)
            clnt->cl_auth = session_auth();
        for (int i = 0; i < gArray.callsPlanned; i++) {
            gArray.answering = true;
            call(clnt, data[0]);
        }
        clnt->cl_auth = none;
        auth_destroy(none);
        clnt_destroy(clnt);
    }
    gArray.clientFd = gArray.arrayFd = -1;
    close(fds[0]);
    close(fds[1]);
    return 0;
}
