/*
 * Opens and closes RPC clients over sockets that this code owns throughout.
 */
#include "tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

CLIENT *tcp_client(const std::string &addr, unsigned long prog, unsigned long vers, int *sock) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, addr.c_str(), &sin.sin_addr) != 1)
        return nullptr;
    *sock = socket(AF_INET, SOCK_STREAM, 0);
    if (*sock < 0)
        return nullptr;
    // The portmapper lookup yields 0 on failure, which skips the connect below.
    sin.sin_port = htons(pmap_getport(&sin, prog, vers, IPPROTO_TCP));
    CLIENT *clnt = nullptr;
    if (sin.sin_port != 0 && connect(*sock, (struct sockaddr *)&sin, sizeof sin) == 0)
        clnt = clnttcp_create(&sin, prog, vers, sock, 0, 0);
    if (clnt != nullptr) {
        // The client comes with a default credential, released before its replacement.
        auth_destroy(clnt->cl_auth);
        clnt->cl_auth = authunix_create_default();
        if (clnt->cl_auth != nullptr)
            return clnt;
        clnt_destroy(clnt);
    }
    // Destroying an RPC client does not close a socket passed in by the caller, so it is closed
    // here.
    close(*sock);
    *sock = -1;
    return nullptr;
}

void destroy_tcp_client(CLIENT *clnt, int sock) {
    if (clnt->cl_auth != nullptr)
        auth_destroy(clnt->cl_auth);
    clnt_destroy(clnt);
    close(sock);
}
