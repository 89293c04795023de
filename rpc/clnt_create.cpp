/* The one maker of ONC RPC clients: a TCP connection to one program on the
 * array, its port found through the portmapper (IPv4) or RPCBIND (IPv6),
 * every step within the caller's time. */
#include "rpcb_stubs.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clnt_create.h"
#include "nas_log.h"
#include "ret_code.h"
#include "tunables.h"
#include "nfs41_prot.h"
#include "port_lookup.h"
#include "port_query.h"
#include "tcp_transport.h"

// Room for the longest IPv6 text with its zero byte (INET6_ADDRSTRLEN, 46) and the longest port
// suffix, ".255.255" (8): 46 + 8 = 54.
#define UNIVERSAL_ADDR_SIZE 54
/* Where NFSv4 servers listen; many run no portmapper at all. */
#define NFS4_PORT 2049

/* The portmapper's GETPORT as the library's pmap_getport sends it (UDP,
 * resent every 5 s), within timeoutMs rather than the library's 60 s, its
 * answer checked (port_query.h). The socket is connected, so that a host
 * without a portmapper refuses at once instead of staying silent. */
static unsigned short pmap_getport_checked(struct sockaddr_in *address, unsigned long prog,
                                           unsigned long vers, int timeoutMs) {
    static const struct timeval resend = {PMAP_RESEND_SECONDS, 0};
    address->sin_port = htons(PMAPPORT);
    // RPC_ANYSOCK makes the library open a socket of its own, which is why clnt_destroy closes it
    // and no close follows here.
    int sock = RPC_ANYSOCK;
    CLIENT *client = clntudp_bufcreate(address, PMAPPROG, PMAPVERS, resend, &sock, RPCSMALLMSGSIZE,
                                       RPCSMALLMSGSIZE);
    unsigned short port = 0;
    if (client != nullptr) {
        int connectIt = 1;
        clnt_control(client, CLSET_CONNECT, (char *)&connectIt);
        port = pmap_query_port(client, prog, vers, timeoutMs);
        clnt_destroy(client); /* closes the socket it opened */
    }
    // The caller's address was borrowed to reach the portmapper; clearing the port keeps 111 from
    // being taken for the program's port.
    address->sin_port = 0;
    return port;
}

// Asks RPCBIND over a short-lived TCP connection of its own and returns the port in host order, or
// 0 on any failure. It leaves the RPCBIND port in addr, so the caller must overwrite it, as
// find_program_port does.
static unsigned short Rpcb_GetPort(struct sockaddr_in6 *addr, unsigned long prog,
                                   unsigned long vers, int timeoutMs) {
    addr->sin6_port = htons(PMAPPORT);

    int sock = socket(AF_INET6, SOCK_STREAM, 0);
    if (sock < 0) {
        Warning("VeltraQZNasPlugin: failed to create socket.\n");
        return 0;
    }
    // The interface has to be set before connecting, so that the connection already starts from
    // there. A scope ID of 0 means that none was named.
    if (addr->sin6_scope_id != 0 && !set_send_interface(sock, addr->sin6_scope_id)) {
        Warning("VeltraQZNasPlugin: failed to set sockopt for interface index %d\n",
                (int)addr->sin6_scope_id);
        close(sock);
        return 0;
    }
    int64_t started = monotonic_ms();
    if (!connect_within(sock, (struct sockaddr *)addr, sizeof(struct sockaddr_in6), timeoutMs)) {
        // The message comes before close, which could change errno.
        Warning("VeltraQZNasPlugin: failed to connect to socket, err %s\n", strerror(errno));
        close(sock);
        return 0;
    }
    CLIENT *client = tcp_transport_create(sock, (struct sockaddr *)addr, sizeof *addr,
                                          addr->sin6_scope_id, RPCBPROG, RPCBVERS);
    if (client == nullptr) {
        Warning("VeltraQZNasPlugin: failed to create RPC client %s\n", strerror(errno));
        close(sock);
        return 0;
    }

    char host[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &addr->sin6_addr, host, sizeof host) == nullptr) {
        Warning("VeltraQZNasPlugin: failed in inet_ntop \n");
        clnt_destroy(client);
        close(sock);
        return 0;
    }
    char uaddr[UNIVERSAL_ADDR_SIZE];
    // The query carries the address in universal form, with RPCBIND's own port 111 split into two
    // bytes: "::1" becomes "::1.0.111".
    snprintf(uaddr, sizeof uaddr, "%s.%u.%u", host, PMAPPORT >> 8, PMAPPORT & 0xFF);

    // The query gets only what the connection left over. With 25000 ms allowed and 1300 ms spent,
    // 23700 ms remain, that is 23 s and 700000 µs; an overrun gives zero, not a negative time.
    int left = timeoutMs - (int)(monotonic_ms() - started);
    struct timeval total = {left > 0 ? left / 1000 : 0, left > 0 ? (left % 1000) * 1000 : 0};
    clnt_control(client, CLSET_TIMEOUT, (char *)&total);
    unsigned short port = rpcb_query_port(client, uaddr, prog, vers);
    clnt_destroy(client);
    close(sock);
    return port;
}

// Writes the port into server even when it is 0, so an old port does not survive a failed look-up.
// An address of another family is left as it is and gives 0.
unsigned short find_program_port(struct sockaddr_storage *server, unsigned long prog,
                                 unsigned long vers, int timeoutMs, bool nfs4Fallback) {
    unsigned short port = 0;
    if (server->ss_family == AF_INET) {
        struct sockaddr_in *sin = (struct sockaddr_in *)server;
        port = pmap_getport_checked(sin, prog, vers, timeoutMs);
        // Both program and version must match, so other programs still get 0 when the look-up
        // fails.
        if (port == 0 && nfs4Fallback && prog == NFS4_PROGRAM && vers == NFS_V4)
            port = NFS4_PORT;
        sin->sin_port = htons(port);
    } else if (server->ss_family == AF_INET6) {
        struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)server;
        port = Rpcb_GetPort(sin6, prog, vers, timeoutMs);
        if (port == 0 && nfs4Fallback && prog == NFS4_PROGRAM && vers == NFS_V4)
            port = NFS4_PORT;
        sin6->sin6_port = htons(port);
    }
    return port;
}

CLIENT *ClntCreate(const char *remoteIP, unsigned long prog, unsigned long vers, int *in_sock,
                   bool_t last_attempt) {
    return ClntCreateWithin(remoteIP, prog, vers, in_sock, last_attempt,
                            RPC_CALL_TIMEOUT_SECONDS * 1000);
}

// Makes the socket, finds the port, connects and wraps the connection in a client. The look-up and
// the connection each get the full timeoutMs, so 5000 can take about 10 s in all. On success the
// caller receives the client and, through in_sock, its socket; on failure the result is null and
// in_sock is not written.
CLIENT *ClntCreateWithin(const char *remoteIP, unsigned long prog, unsigned long vers, int *in_sock,
                         bool_t last_attempt, int timeoutMs) {
    /* "address%interface" names the interface to send from. */
    char zoneless[INET6_ADDRSTRLEN];
    const char *address = remoteIP;
    const char *ifname = nullptr;
    const char *zone = strchr(remoteIP, '%');
    // For "fe80::1%eth0", address becomes "fe80::1" and ifname "eth0". Without a '%', remoteIP is
    // used as it stands.
    if (zone != nullptr) {
        size_t len = (size_t)(zone - remoteIP);
        // One byte is kept for the terminating zero: 45 characters fit in the 46 bytes, 46 do not.
        if (len >= sizeof zoneless) {
            Warning("VeltraQZNasPlugin: invalid IPv6 address  %s\n", remoteIP);
            return nullptr;
        }
        memcpy(zoneless, remoteIP, len);
        zoneless[len] = '\0';
        address = zoneless;
        ifname = zone + 1;
    }

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Only numeric addresses are accepted, so no name service is asked, whose delay timeoutMs
    // would not cover.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *result = nullptr;
    if (getaddrinfo(address, nullptr, &hints, &result) != 0 || result == nullptr) {
        Warning("VeltraQZNasPlugin: failed to get address information  %s\n", address);
        return nullptr;
    }

    // These variables are declared ahead of the first goto because C++ forbids a jump over an
    // initialised declaration into its scope.
    CLIENT *client = nullptr;
    struct sockaddr_storage server;
    socklen_t serverLen = 0;
    unsigned int ifindex = 0;
    memset(&server, 0, sizeof server);
    memcpy(&server, result->ai_addr, result->ai_addrlen);

    int sock = socket(result->ai_family, result->ai_socktype, 0);
    if (sock < 0) {
        Warning("VeltraQZNasPlugin: failed to create socket.\n");
        freeaddrinfo(result);
        return nullptr;
    }

    if (ifname != nullptr) {
        ifindex = if_nametoindex(ifname);
        if (ifindex == 0) {
            Warning("VeltraQZNasPlugin: failed to get index for interface %s\n", ifname);
            goto fail;
        }
        if (!set_send_interface(sock, ifindex)) {
            Warning("VeltraQZNasPlugin: failed to set sockopt for interface %s, index %d\n", ifname,
                    (int)ifindex);
            goto fail;
        }
    }

    /* The portmapper (or RPCBIND) answers, or NFSv4's own port 2049 when
     * it has nothing for NFSv4 or does not answer. */
    if (result->ai_family == AF_INET) {
        serverLen = sizeof(struct sockaddr_in);
        // The port is stored in server, where connect_within reads it, so the return value is not
        // needed.
        find_program_port(&server, prog, vers, timeoutMs, true);
    } else if (result->ai_family == AF_INET6) {
        ((struct sockaddr_in6 *)&server)->sin6_scope_id = ifindex;
        serverLen = sizeof(struct sockaddr_in6);
        // The scope ID must be in place before this call: Rpcb_GetPort reads it to send its query
        // through the same interface.
        find_program_port(&server, prog, vers, timeoutMs, true);
    } else {
        Warning("VeltraQZNasPlugin: invalid family %d\n", result->ai_family);
        goto fail;
    }

    PLUGIN_ASSERT(result->ai_protocol == IPPROTO_TCP);

    {
        if (!connect_within(sock, (struct sockaddr *)&server, serverLen, timeoutMs)) {
            // Only the last attempt logs this, so a caller that tries repeatedly does not repeat
            // the message.
            if (last_attempt)
                Warning("VeltraQZNasPlugin: failed to connect to socket, err %s\n",
                        strerror(errno));
            goto fail;
        }
    }

    client = tcp_transport_create(sock, (struct sockaddr *)&server, serverLen, ifindex, prog, vers);
    if (client == nullptr) {
        if (last_attempt)
            Warning("VeltraQZNasPlugin: failed to create RPC client, err %s\n", strerror(errno));
        goto fail;
    }

    // The address list is no longer needed, but the socket stays open because the client works on
    // it.
    freeaddrinfo(result);
    *in_sock = sock;
    return client;

// Every jump here comes after the socket was opened and the address list obtained, and before a
// client exists, so exactly these two are released.
fail:
    close(sock);
    freeaddrinfo(result);
    return nullptr;
}
