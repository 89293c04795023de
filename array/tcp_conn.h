/* One TCP connection's calls, served side by side as a real server does:
 * the connection's thread reads the records and accepts each call in the
 * order it arrived (its record line, its fault rule), then hands it to a
 * small pool of workers of the connection. A worker runs the call and
 * writes its reply whole under the connection's write lock, so replies go
 * out in the order the calls finish. A fault that ends the connection ends
 * it as soon as its call is handled: the replies of other calls not yet
 * written are dropped, and their delays cut short. A reply written slowly
 * (trickle) holds the replies after it, as records on one stream must. */
#ifndef VELTRA_ARRAY_TCP_CONN_H
#define VELTRA_ARRAY_TCP_CONN_H

#include <stddef.h>
#include <stdint.h>

#include "call_record.h"
#include "simulator.h"

/* Calls of one connection read and not yet answered, at most; beyond
 * that the reader waits, and with it (through TCP) the client's sends. */
constexpr size_t MAX_CALLS_IN_FLIGHT = 64;

/* Serves calls until the peer leaves or a fault ends the connection (then
 * every call still running has finished); true when it is to end with a
 * reset. */
bool serveConnection(Simulator &sim, Service &svc, int fd, uint64_t conn,
                     CallRecord::Buffer *record);

#endif
