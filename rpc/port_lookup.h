/* Where a program listens on the array: asked of the portmapper (IPv4) or
 * RPCBIND (IPv6) of server's address, within timeoutMs. NFSv4 falls back
 * to its own port 2049 when the array has no portmapper or nothing
 * registered for it. Used when a client is made and again when a
 * reconnection is refused (the service may have come back elsewhere). */
#ifndef PORT_LOOKUP_H
#define PORT_LOOKUP_H

#include <sys/socket.h>

/* Sets the port of server (whose scope ID names the interface for IPv6)
 * and returns it, in host order; 0 when none was found. nfs4Fallback:
 * 2049 for NFSv4 when the array names none (a new client; a reconnection
 * takes only a port the array's portmapper answered). */
unsigned short find_program_port(struct sockaddr_storage *server, unsigned long prog,
                                 unsigned long vers, int timeoutMs, bool nfs4Fallback);

#endif
