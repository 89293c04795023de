/* The reply path of the plug-in's RPC transport as a whole, over a real
 * stream socket: record marking (fragments, marks that lie, a stream that
 * ends inside a record), the reply header and verifier, the matching of
 * XIDs with its bound on stray replies, and the results, decoded by the
 * generated routines and released. A thread plays the array: it reads the
 * call, sends the input's bytes and closes its sending side.
 *
 * Input: one byte choosing the call (bits 0-1: LOOKUP, MNT, the vendor
 * procedure, RPCBIND GETADDR), then what the array sends after the call
 * arrives (record-marked replies; see transport_xid.h for their XIDs). */
#include "rpcb_stubs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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

bool read_exactly(int fd, uint8_t *p, size_t n) {
    while (n > 0) {
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0)
            return false;
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

/* The array's side: one call record in, the input's bytes out, then the
 * end of the stream. */
void play_array(int fd, std::vector<uint8_t> &bytes) {
    uint8_t mark[4], xid[4];
    if (read_exactly(fd, mark, 4) && (word_at(mark) & 0x7FFFFFFFu) >= 4 &&
        read_exactly(fd, xid, 4)) {
        std::vector<uint8_t> rest((word_at(mark) & 0x7FFFFFFFu) - 4);
        if (read_exactly(fd, rest.data(), rest.size())) {
            place_xids(bytes, word_at(xid));
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                done += (size_t)w;
            }
        }
    }
    shutdown(fd, SHUT_WR);
}

/* One thread plays the array for every input, handed each connection in
 * turn (a thread per input would cost more than the input). */
struct ArrayThread {
    std::mutex lock;
    std::condition_variable changed;
    int fd = -1;
    std::vector<uint8_t> bytes;
    bool busy = false;

    void serve() {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            changed.wait(g, [this] { return busy; });
            play_array(fd, bytes);
            busy = false;
            changed.notify_all();
        }
    }
    void start(int peerFd, const uint8_t *data, size_t size) {
        std::lock_guard<std::mutex> g(lock);
        fd = peerFd;
        bytes.assign(data, data + size);
        busy = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [this] { return !busy; });
    }
};

/* Started with the first input, kept for the process. */
ArrayThread &array_thread() {
    static ArrayThread *array = [] {
        ArrayThread *a = new ArrayThread;
        std::thread(&ArrayThread::serve, a).detach();
        return a;
    }();
    return *array;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    /* Where a reconnection would go: nothing listens there. */
    struct sockaddr_in nowhere;
    memset(&nowhere, 0, sizeof nowhere);
    nowhere.sin_family = AF_INET;
    nowhere.sin_port = htons(9);
    nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint32_t prog = (data[0] & 3) == 1 ? 100005 : (data[0] & 3) == 3 ? 100000 : 100003;
    CLIENT *clnt =
        tcp_transport_create(fds[0], (struct sockaddr *)&nowhere, sizeof nowhere, 0, prog, 3);
    if (clnt != nullptr) {
        /* The NFS and MOUNT clients of a session carry AUTH_UNIX. */
        AUTH *none = clnt->cl_auth;
        if (prog != 100000)
            clnt->cl_auth = session_auth();
        array_thread().start(fds[1], data + 1, size - 1);
        call(clnt, data[0]);
        array_thread().wait();
        clnt->cl_auth = none;
        auth_destroy(none);
        clnt_destroy(clnt);
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
