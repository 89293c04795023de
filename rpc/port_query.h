/* The questions the plug-in asks an array's port 111, and how it reads the
 * answers: the portmapper's GETPORT (IPv4) and RPCBIND's GETADDR (IPv6),
 * over a client the caller made. Kept apart from the connection set-up so
 * that the reading of what an array answers can be driven on its own. */
#ifndef PORT_QUERY_H
#define PORT_QUERY_H

#include <rpc/rpc.h>

/* GETPORT of (prog, vers, TCP) within timeoutMs, the answer read as the
 * 32-bit number it is on the wire: a value above 65535 names no port, so
 * the program counts as not registered. 0 when the call fails or nothing
 * is registered. */
unsigned short pmap_query_port(CLIENT *client, unsigned long prog, unsigned long vers,
                               int timeoutMs);

/* GETADDR (RPCBIND version 4 when vers is 4, else 3) of (prog, vers,
 * "tcp6"), naming ourselves by the universal address uaddr: the port of
 * the universal address answered. 0 when the call fails (with a warning)
 * or the answer names no port. */
unsigned short rpcb_query_port(CLIENT *client, char *uaddr, unsigned long prog, unsigned long vers);

/* Port from a universal address "h1.h2.h3.h4.p1.p2" or "x:y::z.p1.p2": the
 * last number is the low byte, the one before it the high byte. The text
 * is cut at its last dot on the way. 0 when it holds no dot. */
unsigned short port_from_universal_address(char *uaddr);

#endif
