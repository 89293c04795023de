/* The minimal clients' connections: a TCP client of one program on the
 * array, its port from the portmapper, with AUTH_UNIX credentials, on a
 * socket of its own. */
#ifndef VELTRA_BENCH_TCP_CLIENT_H
#define VELTRA_BENCH_TCP_CLIENT_H

#include <string>

#include <rpc/rpc.h>

/* Null on any failure (then no socket is left open). */
CLIENT *tcp_client(const std::string &addr, unsigned long prog, unsigned long vers, int *sock);
/* The credential, the client, then the socket. */
void destroy_tcp_client(CLIENT *clnt, int sock);

#endif
