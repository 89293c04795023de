/*
 * Sends ONC RPC calls over an already connected TCP socket, reusing one request buffer and one
 * reply buffer. attach must succeed before call: it marshals the credential once and sizes the
 * buffers. call then lays header, credential and arguments into out_, sends them, and has
 * readRecord gather the reply into in_ for checking and decoding. Both buffers and the xid belong
 * to the object without a lock, so calls on it must follow one another.
 */
#include "bare_rpc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t kRecordBytes = 1 << 16; /* the largest call the clients send is ~1 KiB */
constexpr size_t kMaxReply = 4 << 20;
constexpr uint32_t kLastFragment = 0x80000000u;

// send may take only part of the bytes, so the loop continues from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE.
bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool readAll(int fd, char *p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

void put32(char *p, uint32_t v) {
    v = htonl(v);
    memcpy(p, &v, 4);
}

uint32_t get32(const char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

} // namespace

bool BareRpc::attach(int sock, CLIENT *clnt, uint32_t prog, uint32_t vers) {
    // Room for a credential and a verifier, each a flavour word, a length word and at most
    // MAX_AUTH_BYTES of body.
    char buffer[2 * (MAX_AUTH_BYTES + 8)];
    XDR xdr;
    xdrmem_create(&xdr, buffer, sizeof buffer, XDR_ENCODE);
    if (!AUTH_MARSHALL(clnt->cl_auth, &xdr))
        return false;
    auth_.assign(buffer, buffer + xdr_getpos(&xdr));
    xdr_destroy(&xdr);
    sock_ = sock;
    prog_ = prog;
    vers_ = vers;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    xid_ = (uint32_t)now.tv_nsec ^ ((uint32_t)getpid() << 16) ^ 0x5a5a0000u;
    // out_ needs its full size because call writes through its pointer and takes the encoding
    // limit from size(); readRecord sets the size of in_ itself.
    out_.resize(kRecordBytes);
    in_.reserve(kRecordBytes);
    return true;
}

bool BareRpc::readRecord() {
    in_.clear();
    for (;;) {
        char mark[4];
        if (!readAll(sock_, mark, 4))
            return false;
        uint32_t m = get32(mark);
        size_t len = m & ~kLastFragment, at = in_.size();
        // Checked before the resize and over all fragments together: 3 MiB followed by 2 MiB is
        // refused without allocating the second part.
        if (at + len > kMaxReply)
            return false;
        in_.resize(at + len);
        if (!readAll(sock_, in_.data() + at, len))
            return false;
        if (m & kLastFragment)
            return true;
    }
}

bool BareRpc::call(uint32_t proc, xdrproc_t encodeArgs, const void *args, xdrproc_t decodeRes,
                   void *res) {
    if (sock_ < 0)
        return false;
    uint32_t xid = ++xid_;
    /* mark | xid CALL rpcvers prog vers proc | credential verifier | arguments */
    char *p = out_.data();
    put32(p + 4, xid);
    put32(p + 8, 0); /* CALL */
    put32(p + 12, 2);
    put32(p + 16, prog_);
    put32(p + 20, vers_);
    put32(p + 24, proc);
    size_t head = 28;
    memcpy(p + head, auth_.data(), auth_.size());
    head += auth_.size();
    XDR xdr;
    xdrmem_create(&xdr, p + head, (u_int)(out_.size() - head), XDR_ENCODE);
    bool encoded = encodeArgs(&xdr, const_cast<void *>(args), 0);
    size_t total = head + xdr_getpos(&xdr);
    xdr_destroy(&xdr);
    if (!encoded)
        return false;
    // The mark comes last because the length is known only after encoding, and it leaves out its
    // own four bytes: a total of 100 gives 0x80000060.
    put32(p, kLastFragment | (uint32_t)(total - 4));
    if (!writeAll(sock_, p, total) || !readRecord())
        return false;

    /* xid REPLY MSG_ACCEPTED | verifier flavour, length, body | SUCCESS */
    const char *r = in_.data();
    size_t n = in_.size();
    if (n < 24 || get32(r) != xid || get32(r + 4) != 1 || get32(r + 8) != 0)
        return false;
    size_t verfLen = get32(r + 16);
    // The verifier body is padded to four bytes: a length of 5 takes 8, which puts the accept
    // status at offset 28.
    size_t at = 20 + ((verfLen + 3) & ~(size_t)3);
    if (verfLen > MAX_AUTH_BYTES || at + 4 > n || get32(r + at) != 0)
        return false;
    at += 4;
    xdrmem_create(&xdr, const_cast<char *>(r + at), (u_int)(n - at), XDR_DECODE);
    bool decoded = decodeRes(&xdr, res, 0);
    xdr_destroy(&xdr);
    return decoded;
}
