/*
 * Answers RPC calls on a single TCP connection from its own thread, with a reply that is fixed
 * except for the xid. start opens the listening socket and launches serve, and connect then makes
 * the client whose connection serve accepts. The thread publishes its socket in connFd_, through
 * which stop can wake it. stop shuts the sockets down, joins the thread and only then closes them.
 */
#include "canned_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "cpu_plan.h"

namespace {

constexpr size_t kBufferSize = 64 << 10;

void put32(uint8_t *p, uint32_t v) {
    v = htonl(v);
    memcpy(p, &v, 4);
}

uint32_t get32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

bool sendAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

} // namespace

bool CannedServer::start(const char *addr, const std::vector<int> &cpus, std::string *error) {
    addr_ = addr;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sin.sin_addr);
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof sin;
    // The port in sin is zero, so the kernel picks one at bind, and getsockname reads it back for
    // connect to use.
    if (listenFd_ < 0 || bind(listenFd_, (struct sockaddr *)&sin, sizeof sin) != 0 ||
        listen(listenFd_, 1) != 0 || getsockname(listenFd_, (struct sockaddr *)&sin, &len) != 0) {
        *error = std::string("canned server on ") + addr + ": " + strerror(errno);
        return false;
    }
    port_ = ntohs(sin.sin_port);
    running_ = true;
    // cpus is copied into the thread, which may outlive the caller's vector.
    thread_ = std::thread([this, cpus] { serve(cpus); });
    handle_ = thread_.native_handle();
    return true;
}

void CannedServer::serve(std::vector<int> cpus) {
    pin_this_thread(cpus);
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    connFd_ = fd;
    /* Record mark, xid, REPLY, MSG_ACCEPTED, AUTH_NONE verifier, SUCCESS. */
    uint8_t reply[28];
    // 24 counts the six words after the mark; with the mark the reply is 28 bytes.
    put32(reply, 0x80000000u | 24);
    put32(reply + 8, 1);
    put32(reply + 12, 0);
    put32(reply + 16, 0);
    put32(reply + 20, 0);
    put32(reply + 24, 0);
    std::vector<uint8_t> buf(kBufferSize);
    size_t have = 0;
    for (;;) {
        ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n <= 0)
            break;
        have += (size_t)n;
        /* Every whole single-fragment record in the buffer gets its reply. */
        size_t at = 0;
        bool ok = true;
        // Eight bytes hold the mark and the xid, the only parts of a call that are read.
        while (ok && have - at >= 8) {
            uint32_t mark = get32(buf.data() + at);
            size_t size = mark & 0x7FFFFFFFu;
            // A record larger than the buffer could never become whole, so it ends the connection.
            if (!(mark & 0x80000000u) || size + 4 > buf.size()) {
                ok = false; /* not what libtirpc sends for a NULL call */
                break;
            }
            if (have - at < size + 4)
                break;
            // The xid is copied as raw bytes, already in network order.
            memcpy(reply + 4, buf.data() + at + 4, 4);
            ok = sendAll(fd, reply, sizeof reply);
            at += size + 4;
        }
        if (!ok)
            break;
        // Moves an unfinished record to the front for the next recv to complete: with 100 bytes
        // held and 88 answered, 12 remain.
        memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
    }
}

void CannedServer::stop() {
    // Makes a second stop harmless, such as the destructor's after an explicit one.
    if (!running_)
        return;
    running_ = false;
    // Shutting down wakes a thread blocked in accept or recv, while the descriptor stays reserved
    // until the join.
    shutdown(listenFd_, SHUT_RDWR);
    int fd = connFd_.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
    thread_.join();
    if (connFd_ >= 0)
        close(connFd_);
    connFd_ = -1;
    close(listenFd_);
    listenFd_ = -1;
}

CLIENT *CannedServer::connect(std::string *error) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port_);
    inet_pton(AF_INET, addr_.c_str(), &sin.sin_addr);
    int sock = RPC_ANYSOCK; /* the client makes the socket and closes it */
    CLIENT *clnt = clnttcp_create(&sin, 100003, 3, &sock, 0, 0);
    if (clnt == nullptr) {
        *error = "canned server client: " + std::string(clnt_spcreateerror(addr_.c_str()));
        return nullptr;
    }
    // The new client carries an AUTH_NONE handle, released here before it is replaced.
    // clnt_destroy does not free the replacement, so the caller destroys cl_auth first.
    auth_destroy(clnt->cl_auth);
    clnt->cl_auth = authunix_create_default();
    return clnt;
}

// Call this before stop, because the thread handle is no longer valid once the thread is joined.
double CannedServer::cpuUs() const {
    clockid_t clock;
    struct timespec ts;
    if (pthread_getcpuclockid(handle_, &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return 0;
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}
