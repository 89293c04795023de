/* RPC clients for the probe: TCP, connected and answered within a time-out
 * of the probe's own (a diagnosis, not the plug-in's retry rules). */
#ifndef VELTRA_HOST_PROBE_CLIENT_H
#define VELTRA_HOST_PROBE_CLIENT_H

#include <rpc/rpc.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

namespace veltra_host {

/* A numeric IPv4 or IPv6 address, with an optional %zone. */
struct ProbeAddress {
    sockaddr_storage addr{};
    socklen_t length = 0;
    std::string text;
    bool ipv6() const { return addr.ss_family == AF_INET6; }
};

bool resolve_probe_address(const std::string &ip, ProbeAddress *out, std::string *error);

class ProbeClient {
  public:
    /* Connects to port on the address within timeoutMs and makes a client
     * of (prog, vers) on the connection. On failure returns null with the
     * errno name and a sentence in *failure ("ECONNREFUSED", "nothing
     * listens on ..."). */
    static std::unique_ptr<ProbeClient> Connect(const ProbeAddress &address, uint16_t port,
                                                uint32_t prog, uint32_t vers, int timeoutMs,
                                                std::string *errnoName, std::string *failure);
    ~ProbeClient();
    ProbeClient(const ProbeClient &) = delete;
    ProbeClient &operator=(const ProbeClient &) = delete;

    /* One call, answered within the client's time-out. */
    clnt_stat Call(uint32_t proc, xdrproc_t argsProc, void *args, xdrproc_t resultsProc,
                   void *results);
    /* The details of the last failed call (version range of a mismatch). */
    rpc_err LastError() const;
    /* Releases what a successful call decoded into results. */
    void FreeResults(xdrproc_t resultsProc, void *results);

  private:
    ProbeClient(CLIENT *client, int fd, int timeoutMs)
        : client_(client), fd_(fd), timeoutMs_(timeoutMs) {}
    CLIENT *client_;
    int fd_;
    int timeoutMs_;
};

} // namespace veltra_host

#endif
