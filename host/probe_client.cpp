/*
 * Turns a numeric address into a socket address, opens a TCP connection with a bounded wait and
 * runs RPC calls over it. The address is resolved first, without a name lookup; Connect then adds
 * the port to its own copy, connects and wraps the descriptor in an RPC client. The resulting
 * object owns both the client and the descriptor, and applies the same time-out to its calls.
 */
#include "probe_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltra_host {

namespace {

// Codes not listed come back as "ERRNO"; the failure sentence beside it still carries the strerror
// text.
const char *errno_name(int err) {
    switch (err) {
    case ECONNREFUSED:
        return "ECONNREFUSED";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    case ENETUNREACH:
        return "ENETUNREACH";
    case EHOSTUNREACH:
        return "EHOSTUNREACH";
    case EADDRNOTAVAIL:
        return "EADDRNOTAVAIL";
    case ECONNRESET:
        return "ECONNRESET";
    case EINVAL:
        return "EINVAL";
    default:
        return "ERRNO";
    }
}

/* connect() that gives up after timeoutMs; 0 or an errno. */
int connect_within(int fd, const ProbeAddress &address, int timeoutMs) {
    // The original flags are kept so that blocking mode can be restored after the wait.
    // Non-blocking mode makes connect return at once, leaving the length of the wait to poll and
    // not to the kernel.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&address.addr), address.length);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = poll(&p, 1, timeoutMs);
        } while (n < 0 && errno == EINTR);
        if (n == 0)
            return ETIMEDOUT;
        socklen_t len = sizeof err;
        // A socket also becomes writable when its connect has failed, so poll alone proves
        // nothing. SO_ERROR replaces the EINPROGRESS in err with 0 or the real cause.
        if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
    }
    // Restored only on success; after a failure the caller closes the descriptor anyway.
    if (err == 0 && fcntl(fd, F_SETFL, flags) != 0)
        err = errno;
    return err;
}

} // namespace

bool resolve_probe_address(const std::string &ip, ProbeAddress *out, std::string *error) {
    // A colon marks IPv6, since no dotted quad contains one. On failure *out is left as it was and
    // only *error is set.
    if (ip.find(':') == std::string::npos) {
        /* dotted quad only: getaddrinfo would also take "10.1" or "10" */
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        if (inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) != 1) {
            *error = "'" + ip +
                     "' is not a numeric IPv4 address (four numbers 0 to 255) "
                     "or IPv6 address";
            return false;
        }
        memcpy(&out->addr, &v4, sizeof v4);
        out->length = sizeof v4;
        out->text = ip;
        return true;
    }
    addrinfo hints{};
    // Rules out a name lookup, so this cannot wait on a name server. getaddrinfo is used here
    // because it also resolves a %zone suffix into the scope ID.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(ip.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        *error = "'" + ip + "' is not a numeric IPv6 address (" + gai_strerror(rc) + ")";
        return false;
    }
    // The result must be copied before freeaddrinfo releases it.
    memcpy(&out->addr, found->ai_addr, found->ai_addrlen);
    out->length = found->ai_addrlen;
    out->text = ip;
    freeaddrinfo(found);
    return true;
}

std::unique_ptr<ProbeClient> ProbeClient::Connect(const ProbeAddress &address, uint16_t port,
                                                  uint32_t prog, uint32_t vers, int timeoutMs,
                                                  std::string *errnoName, std::string *failure) {
    // Works on a copy so that the port does not end up in the caller's address, which can serve
    // again for another port.
    ProbeAddress target = address;
    if (target.ipv6())
        reinterpret_cast<sockaddr_in6 *>(&target.addr)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in *>(&target.addr)->sin_port = htons(port);
    const std::string where = address.text + " port " + std::to_string(port);

    // Until the ProbeClient exists the descriptor belongs to this function, so each later failure
    // path closes it.
    int fd = socket(target.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *errnoName = errno_name(errno);
        *failure = std::string("no socket: ") + strerror(errno);
        return nullptr;
    }
    int err = connect_within(fd, target, timeoutMs);
    if (err != 0) {
        close(fd);
        *errnoName = errno_name(err);
        if (err == ECONNREFUSED)
            *failure = "nothing listens on " + where;
        else if (err == ETIMEDOUT)
            *failure = "no connection to " + where + " within " + std::to_string(timeoutMs) + " ms";
        else
            *failure = "cannot connect to " + where + ": " + strerror(err);
        return nullptr;
    }
    netbuf remote{target.length, target.length, &target.addr};
    // Takes the socket already connected above, so the bounded connect is the one that counts; the
    // two zeros choose default buffer sizes.
    CLIENT *client = clnt_vc_create(fd, &remote, prog, vers, 0, 0);
    if (client == nullptr) {
        close(fd);
        *errnoName = "RPC_SYSTEMERROR";
        *failure = "no RPC client on " + where + ": " + clnt_spcreateerror("");
        return nullptr;
    }
    // Calls carry the process's own user and group IDs as AUTH_UNIX.
    client->cl_auth = authunix_create_default();
    return std::unique_ptr<ProbeClient>(new ProbeClient(client, fd, timeoutMs));
}

ProbeClient::~ProbeClient() {
    // The credential is reached through the client, so it goes before clnt_destroy frees that. The
    // descriptor was opened by Connect, not by the RPC library, and is closed last.
    if (client_->cl_auth != nullptr)
        auth_destroy(client_->cl_auth);
    clnt_destroy(client_);
    close(fd_);
}

clnt_stat ProbeClient::Call(uint32_t proc, xdrproc_t argsProc, void *args, xdrproc_t resultsProc,
                            void *results) {
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
    timeval timeout{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
    return clnt_call(client_, proc, argsProc, static_cast<caddr_t>(args), resultsProc,
                     static_cast<caddr_t>(results), timeout);
}

rpc_err ProbeClient::LastError() const {
    rpc_err err{};
    // Reads the client's latest error, so ask before making another call on it.
    clnt_geterr(client_, &err);
    return err;
}

void ProbeClient::FreeResults(xdrproc_t resultsProc, void *results) {
    clnt_freeres(client_, resultsProc, static_cast<caddr_t>(results));
}

} // namespace veltra_host
