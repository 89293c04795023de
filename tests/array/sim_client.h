/* Client side for the simulator tests: libtirpc clients over sockets the
 * test opens itself, and raw RPC messages for what libtirpc will not send. */
#ifndef VELTRA_TEST_SIM_CLIENT_H
#define VELTRA_TEST_SIM_CLIENT_H

#include "rpcb_stubs.h"

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <memory>
#include <string>

/* Numeric address + port, IPv4 or IPv6. */
struct SockAddr {
    struct sockaddr_storage ss {};
    socklen_t len = 0;
};
SockAddr makeAddr(const std::string &addr, uint16_t port);
/* An IPv4 address for the library's portmapper query (port 0). */
struct sockaddr_in ipv4Addr(const std::string &addr);
/* xdr_void as the generic routine type. */
inline xdrproc_t xdrVoid() {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

/* A TCP client on a connected socket of our own: destroyed before the
 * socket is closed. */
class TcpClient {
  public:
    /* Connects to addr:port for prog/vers with AUTH_UNIX credentials (or
     * AUTH_NONE) and the given total timeout per call. */
    TcpClient(const std::string &addr, uint16_t port, uint32_t prog, uint32_t vers,
              bool authUnix = true, int timeoutMs = 10000);
    ~TcpClient();
    TcpClient(const TcpClient &) = delete;
    TcpClient &operator=(const TcpClient &) = delete;

    bool ok() const { return clnt_ != nullptr; }
    CLIENT *get() const { return clnt_; }
    /* The RPC error of the last call (for RPC_PROGVERSMISMATCH, AUTHERROR). */
    struct rpc_err lastError() const;

  private:
    CLIENT *clnt_ = nullptr;
    int fd_ = -1;
};

/* Raw RPC over TCP: one record out, one record in. */
class RawConnection {
  public:
    RawConnection(const std::string &addr, uint16_t port);
    ~RawConnection();
    bool ok() const { return fd_ >= 0; }
    bool sendBytes(const std::string &bytes) const;
    /* Sends bytes as one last fragment. */
    bool sendRecord(const std::string &msg) const;
    /* One reply record within timeoutMs; false on timeout or close. */
    bool readRecord(std::string &msg, int timeoutMs) const;
    /* True when the peer closes the connection within timeoutMs. */
    bool closedByPeer(int timeoutMs) const;

    /* Exactly n bytes, each within timeoutMs of the one before. */
    bool readBytes(std::string &out, size_t n, int timeoutMs) const;
    /* One fragment as sent: its record mark word and payload. */
    bool readFragment(uint32_t &mark, std::string &payload, int timeoutMs) const;
    /* Whatever arrives until nothing has come for quietMs, the peer ends
     * the connection, or max bytes are in. */
    std::string readUntilQuiet(int quietMs, size_t max) const;
    /* Bytes received and not yet read. */
    size_t pending() const;
    /* Reads until the stream ends: 0 for an orderly close (FIN), the errno
     * of a failed read (ECONNRESET for a reset), or ETIMEDOUT when it has
     * not ended within timeoutMs. bytes (optional) counts what came before. */
    int endOfStream(int timeoutMs, size_t *bytes = nullptr) const;

  private:
    int fd_ = -1;
};

/* A call message: header with AUTH_NONE, then args (already XDR). */
std::string rawCall(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                    const std::string &args, uint32_t rpcvers = 2);
void putWord(std::string &out, uint32_t v);
/* XDR opaque/string: length, bytes, padding. */
void putOpaque(std::string &out, const std::string &bytes);
uint32_t wordAt(const std::string &msg, size_t index);
/* Lower-case hex of bytes, as the call record writes handles. */
std::string hexBytes(const std::string &bytes);

#endif
