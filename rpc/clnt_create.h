/* The one maker of the plug-in's ONC RPC clients over TCP: the port from
 * the portmapper (IPv4) or RPCBIND (IPv6), then the connection. */
#ifndef CLNT_CREATE_H
#define CLNT_CREATE_H

#include <rpc/rpc.h>

CLIENT *ClntCreate(const char *remoteIP, unsigned long prog, unsigned long vers, int *in_sock,
                   bool_t last_attempt);
/* The same with the port look-up and the connection each within
 * timeoutMs rather than a call's 25 s (the session's time-out, or what is
 * left of a deadline). */
CLIENT *ClntCreateWithin(const char *remoteIP, unsigned long prog, unsigned long vers, int *in_sock,
                         bool_t last_attempt, int timeoutMs);

#endif
