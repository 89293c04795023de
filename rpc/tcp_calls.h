/* The calls of a transport's client (tcp_transport.cpp), for the rest of
 * its operations (tcp_transport_client.cpp). The transport's own. */
#ifndef TCP_CALLS_H
#define TCP_CALLS_H

#include <rpc/rpc.h>

namespace tcp_record {

struct Transport;

/* clnt_call: sends the call and waits for its reply, with every other call
 * of the client in flight beside it. */
enum clnt_stat transport_call(CLIENT *cl, rpcproc_t proc, xdrproc_t xargs, void *argsp,
                              xdrproc_t xres, void *resp, struct timeval timeout);
/* CLSET_READY_CONNECTION: a usable connection within timeoutMs (with calls
 * in flight, theirs), and which. */
bool ready_connection(Transport *t, int timeoutMs, unsigned *connection);

} // namespace tcp_record

#endif
