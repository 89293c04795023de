/* ONC RPC over TCP (record marking) and UDP, shared by every program:
 * call header decoding, dispatch to the program tables, fault injection,
 * the call record and the reply framing. One thread per service accepts
 * connections and answers UDP datagrams; one thread per TCP connection
 * reads calls and answers them in order. */
#ifndef VELTRA_ARRAY_RPC_SERVER_H
#define VELTRA_ARRAY_RPC_SERVER_H

#include <stdint.h>

#include <string>

#include "simulator.h"

/* Largest call record accepted on TCP; a larger one closes the connection. */
constexpr size_t MAX_RECORD = 1 << 20;
/* Connections served at once per service; more are closed at accept. */
constexpr size_t MAX_CONNECTIONS = 128;

/* Binds the service's sockets on the simulator's address (its port, or an
 * ephemeral one that is then kept). False with a message on stderr. */
bool bindService(Simulator &sim, Service &svc);

/* Starts the service thread. */
void startService(Simulator &sim, Service &svc);

/* Joins the service thread (and through it every connection thread) after
 * the stop event was raised; closes the sockets. */
void stopService(Service &svc);

/* What to do with one received message. */
struct ReplyAction {
    enum Kind { Send, Close, None } kind = None;
    std::string bytes;      /* the reply message (without record mark) */
    bool lyingMark = false; /* TCP: record mark claims less than is sent, then close */
};

/* Handles one RPC message (a TCP record or a UDP datagram). */
ReplyAction handleMessage(Simulator &sim, Service &svc, const uint8_t *msg, size_t len, bool tcp,
                          uint64_t conn);

#endif
