/*
 * Builds and takes apart ONC RPC traffic over TCP, for calls through the RPC library and for
 * hand-made bytes. TcpClient wraps a connected socket in a library client handle, while
 * RawConnection sends and reads record-marked data itself, so callers can see marks, closes and
 * leftovers. Both connect through connectTo, which relies on makeAddr. rawCall, putWord and
 * putOpaque assemble big-endian messages, and wordAt reads replies back. The timeouts of the raw
 * reads bound each wait for data, not the whole read.
 */
#include "sim_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

// Takes numeric addresses only, so no name lookup happens. connectTo treats a zero len as failure.
SockAddr makeAddr(const std::string &addr, uint16_t port) {
    SockAddr a;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(addr.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
        return a;
    memcpy(&a.ss, res->ai_addr, res->ai_addrlen);
    a.len = res->ai_addrlen;
    freeaddrinfo(res);
    // getaddrinfo was given no service, so the port is filled in here, in the field of the
    // address's family.
    if (a.ss.ss_family == AF_INET6)
        ((struct sockaddr_in6 *)&a.ss)->sin6_port = htons(port);
    else
        ((struct sockaddr_in *)&a.ss)->sin_port = htons(port);
    return a;
}

struct sockaddr_in ipv4Addr(const std::string &addr) {
    struct sockaddr_in a;
    SockAddr s = makeAddr(addr, 0);
    memcpy(&a, &s.ss, sizeof a);
    return a;
}

namespace {

int connectTo(const std::string &addr, uint16_t port) {
    SockAddr a = makeAddr(addr, port);
    if (a.len == 0)
        return -1;
    int fd = socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&a.ss, a.len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Each failed step returns early.
TcpClient::TcpClient(const std::string &addr, uint16_t port, uint32_t prog, uint32_t vers,
                     bool authUnix, int timeoutMs) {
    fd_ = connectTo(addr, port);
    if (fd_ < 0)
        return;
    SockAddr a = makeAddr(addr, port);
    // Given an open descriptor, the library uses it as it is and leaves closing it to the
    // destructor.
    clnt_ = clnttcp_create((struct sockaddr_in *)&a.ss, prog, vers, &fd_, 0, 0);
    if (clnt_ == nullptr)
        return;
    if (authUnix) {
        auth_destroy(clnt_->cl_auth);
        clnt_->cl_auth = authunix_create_default();
    }
    // 2500 ms becomes 2 s and 500000 us.
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    clnt_control(clnt_, CLSET_TIMEOUT, (char *)&tv);
}

TcpClient::~TcpClient() {
    if (clnt_ != nullptr) {
        // clnt_destroy does not free the auth handle, and the pointer to it lives in the client,
        // so it goes first.
        auth_destroy(clnt_->cl_auth);
        clnt_destroy(clnt_);
    }
    if (fd_ >= 0)
        close(fd_);
}

// Without a client the result is all zeros, which reads as RPC_SUCCESS.
struct rpc_err TcpClient::lastError() const {
    struct rpc_err e;
    memset(&e, 0, sizeof e);
    if (clnt_ != nullptr)
        clnt_geterr(clnt_, &e);
    return e;
}

RawConnection::RawConnection(const std::string &addr, uint16_t port) : fd_(connectTo(addr, port)) {}

RawConnection::~RawConnection() {
    if (fd_ >= 0)
        close(fd_);
}

bool RawConnection::sendBytes(const std::string &bytes) const {
    // MSG_NOSIGNAL turns a send to a closed peer into false instead of a SIGPIPE that ends the
    // process.
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

bool RawConnection::sendRecord(const std::string &msg) const {
    std::string out;
    // The top bit marks the last fragment and the rest is the length: 40 bytes give 0x80000028.
    putWord(out, 0x80000000u | (uint32_t)msg.size());
    return sendBytes(out + msg);
}

namespace {
// Loops because TCP may deliver the bytes in pieces. Zero bytes succeed without touching the
// socket.
bool readFull(int fd, char *p, size_t n, int timeoutMs) {
    while (n > 0) {
        struct pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, timeoutMs) <= 0)
            return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}
} // namespace

bool RawConnection::readRecord(std::string &msg, int timeoutMs) const {
    char mark[4];
    if (!readFull(fd_, mark, 4, timeoutMs))
        return false;
    // Masks off the last-fragment bit, so one fragment is taken as the whole record.
    uint32_t len = ntohl(*(uint32_t *)mark) & 0x7FFFFFFFu;
    if (len > (1u << 20))
        return false;
    msg.assign(len, '\0');
    return readFull(fd_, msg.data(), len, timeoutMs);
}

// Discards data still arriving before the close. A reset counts as closed too.
bool RawConnection::closedByPeer(int timeoutMs) const {
    char buf[256];
    for (;;) {
        struct pollfd pf = {fd_, POLLIN, 0};
        if (poll(&pf, 1, timeoutMs) <= 0)
            return false;
        ssize_t r = recv(fd_, buf, sizeof buf, 0);
        if (r <= 0)
            return true;
    }
}

bool RawConnection::readBytes(std::string &out, size_t n, int timeoutMs) const {
    out.assign(n, '\0');
    return readFull(fd_, out.data(), n, timeoutMs);
}

// Leaves the top bit in mark, so the caller can tell the last fragment from earlier ones.
bool RawConnection::readFragment(uint32_t &mark, std::string &payload, int timeoutMs) const {
    std::string word;
    if (!readBytes(word, 4, timeoutMs))
        return false;
    mark = wordAt(word, 0);
    size_t len = mark & 0x7FFFFFFFu;
    return len <= (1u << 20) && readBytes(payload, len, timeoutMs);
}

std::string RawConnection::readUntilQuiet(int quietMs, size_t max) const {
    std::string out;
    char buf[65536];
    while (out.size() < max) {
        struct pollfd pf = {fd_, POLLIN, 0};
        if (poll(&pf, 1, quietMs) <= 0)
            break;
        // Never asks for more than max allows; the excess stays in the socket.
        ssize_t r = recv(fd_, buf, std::min(sizeof buf, max - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf, (size_t)r);
    }
    return out;
}

size_t RawConnection::pending() const {
    int n = 0;
    return ioctl(fd_, FIONREAD, &n) == 0 ? (size_t)n : 0;
}

// Returns 0 for an orderly close, errno for a failed recv such as a reset, and ETIMEDOUT after
// silence.
int RawConnection::endOfStream(int timeoutMs, size_t *bytes) const {
    char buf[4096];
    size_t seen = 0;
    int result = ETIMEDOUT;
    for (;;) {
        struct pollfd pf = {fd_, POLLIN, 0};
        if (poll(&pf, 1, timeoutMs) <= 0)
            break;
        ssize_t r = recv(fd_, buf, sizeof buf, 0);
        if (r > 0) {
            seen += (size_t)r;
            continue;
        }
        result = r == 0 ? 0 : errno;
        break;
    }
    if (bytes != nullptr)
        *bytes = seen;
    return result;
}

void putWord(std::string &out, uint32_t v) {
    uint32_t be = htonl(v);
    out.append((const char *)&be, 4);
}

void putOpaque(std::string &out, const std::string &bytes) {
    putWord(out, (uint32_t)bytes.size());
    out += bytes;
    // XDR pads to four bytes, uncounted in the length: 39 bytes get one zero, 200 get none.
    out.append((4 - bytes.size() % 4) % 4, '\0');
}

// The index counts words, so index 1 needs 8 bytes.
uint32_t wordAt(const std::string &msg, size_t index) {
    if (msg.size() < (index + 1) * 4)
        return 0xDEADBEEFu;
    uint32_t be;
    memcpy(&be, msg.data() + index * 4, 4);
    return ntohl(be);
}

std::string hexBytes(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string rawCall(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                    const std::string &args, uint32_t rpcvers) {
    std::string m;
    // After xid, 0 means CALL; the last four zeros are an empty AUTH_NONE credential and verifier.
    for (uint32_t w : {xid, 0u, rpcvers, prog, vers, proc, 0u, 0u, 0u, 0u})
        putWord(m, w);
    return m + args;
}
