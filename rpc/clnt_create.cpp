/* The one maker of ONC RPC clients: a TCP connection to one program on the
 * array, its port found through the portmapper (IPv4) or RPCBIND (IPv6). */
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

#include "pluginInt.h"
#include "port_query.h"
#include "tcp_transport.h"

#define RPCBIND_PROG 100000
#define RPCBIND_VERS 3
#define RPCBIND_PORT 111
#define UNIVERSAL_ADDR_SIZE 54

/* The portmapper's GETPORT as the library's pmap_getport sends it (UDP,
 * resent every 5 s for at most 60 s), its answer checked (port_query.h). */
static unsigned short pmap_getport_checked(struct sockaddr_in *address, unsigned long prog,
                                           unsigned long vers) {
    static const struct timeval resend = {5, 0};
    address->sin_port = htons(PMAPPORT);
    int sock = RPC_ANYSOCK;
    CLIENT *client = clntudp_bufcreate(address, PMAPPROG, PMAPVERS, resend, &sock, RPCSMALLMSGSIZE,
                                       RPCSMALLMSGSIZE);
    unsigned short port = 0;
    if (client != nullptr) {
        port = pmap_query_port(client, prog, vers);
        clnt_destroy(client); /* closes the socket it opened */
    }
    address->sin_port = 0;
    return port;
}

static unsigned short Rpcb_GetPort(struct sockaddr_in6 *addr, unsigned long prog,
                                   unsigned long vers) {
    addr->sin6_port = htons(RPCBIND_PORT);

    int sock = socket(AF_INET6, SOCK_STREAM, 0);
    if (sock < 0) {
        Warning("VeltraQZNasPlugin: failed to create socket.\n");
        return 0;
    }
    if (addr->sin6_scope_id != 0 && !set_send_interface(sock, addr->sin6_scope_id)) {
        Warning("VeltraQZNasPlugin: failed to set sockopt for interface index %d\n",
                (int)addr->sin6_scope_id);
        close(sock);
        return 0;
    }
    if (!connect_within(sock, (struct sockaddr *)addr, sizeof(struct sockaddr_in6),
                        RPC_CALL_TIMEOUT_SECONDS * 1000)) {
        Warning("VeltraQZNasPlugin: failed to connect to socket, err %s\n", strerror(errno));
        close(sock);
        return 0;
    }
    CLIENT *client = tcp_transport_create(sock, (struct sockaddr *)addr, sizeof *addr,
                                          addr->sin6_scope_id, RPCBIND_PROG, RPCBIND_VERS);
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
    snprintf(uaddr, sizeof uaddr, "%s.%u.%u", host, RPCBIND_PORT >> 8, RPCBIND_PORT & 0xFF);

    unsigned short port = rpcb_query_port(client, uaddr, prog, vers);
    clnt_destroy(client);
    close(sock);
    return port;
}

CLIENT *ClntCreate(const char *remoteIP, unsigned long prog, unsigned long vers, int *in_sock,
                   bool_t last_attempt) {
    /* "address%interface" names the interface to send from. */
    char zoneless[INET6_ADDRSTRLEN];
    const char *address = remoteIP;
    const char *ifname = nullptr;
    const char *zone = strchr(remoteIP, '%');
    if (zone != nullptr) {
        size_t len = (size_t)(zone - remoteIP);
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
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *result = nullptr;
    if (getaddrinfo(address, nullptr, &hints, &result) != 0 || result == nullptr) {
        Warning("VeltraQZNasPlugin: failed to get address information  %s\n", address);
        return nullptr;
    }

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

    if (result->ai_family == AF_INET) {
        struct sockaddr_in *sin = (struct sockaddr_in *)&server;
        unsigned short port = pmap_getport_checked(sin, prog, vers);
        sin->sin_port = htons(port);
        serverLen = sizeof(struct sockaddr_in);
    } else if (result->ai_family == AF_INET6) {
        struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)&server;
        sin6->sin6_scope_id = ifindex;
        unsigned short port = Rpcb_GetPort(sin6, prog, vers);
        sin6->sin6_port = htons(port);
        serverLen = sizeof(struct sockaddr_in6);
    } else {
        Warning("VeltraQZNasPlugin: invalid family %d\n", result->ai_family);
        goto fail;
    }

    PLUGIN_ASSERT(result->ai_protocol == IPPROTO_TCP);

    if (!connect_within(sock, (struct sockaddr *)&server, serverLen,
                        RPC_CALL_TIMEOUT_SECONDS * 1000)) {
        if (last_attempt)
            Warning("VeltraQZNasPlugin: failed to connect to socket, err %s\n", strerror(errno));
        goto fail;
    }

    client = tcp_transport_create(sock, (struct sockaddr *)&server, serverLen, ifindex, prog, vers);
    if (client == nullptr) {
        if (last_attempt)
            Warning("VeltraQZNasPlugin: failed to create RPC client, err %s\n", strerror(errno));
        goto fail;
    }

    freeaddrinfo(result);
    *in_sock = sock;
    return client;

fail:
    close(sock);
    freeaddrinfo(result);
    return nullptr;
}
