/* The plug-in's own ONC RPC transport over TCP, behind the library's CLIENT
 * interface so that the generated stubs, clnt_freeres, clnt_sperror and
 * clnt_destroy work on it unchanged. What it guarantees whatever the array
 * sends:
 *  - a call ends within its time-out (connection, sending and receiving
 *    included), with RPC_TIMEDOUT when the time is up;
 *  - no SIGPIPE, and no change to the process's signal dispositions;
 *  - memory held by a call is bounded by the largest reply accepted, never
 *    by the number of replies, fragments or bytes received;
 *  - calls from several threads are in flight at once on the one
 *    connection, each reply going to the call of its XID; a reply nobody
 *    waits for (a duplicate, a late one) is a stray; with a connection
 *    limit above 1, calls side by side take further connections to the
 *    same peer first;
 *  - a transport failure (closed or reset connection, broken record) fails
 *    every call in flight on the connection and drops it, and the next call
 *    connects again to the same address and port (one call reconnects for
 *    all that wait). A call that times out while others are in flight
 *    leaves the connection to them; the last one drops it. A connection
 *    the array closed while idle is replaced before sending. A
 *    reconnection the array refuses asks its portmapper for the port again:
 *    a restarted service may listen elsewhere.
 * The descriptor stays the caller's: it keeps its number across
 * reconnections, clnt_destroy leaves it open, the caller closes it. */
#ifndef TCP_TRANSPORT_H
#define TCP_TRANSPORT_H

#include <rpc/rpc.h>
#include <stdint.h>
#include <sys/socket.h>

/* Total time-out of the plug-in's RPC calls and connection attempts. */
#define RPC_CALL_TIMEOUT_SECONDS 25

/* clnt_control requests of this transport beyond the library's (which it
 * also serves: CLSET_TIMEOUT replaces every call's own time-out, as the
 * library's clients do). */
/* unsigned: which connection the calls use now; a new number at every
 * reconnection, never 0. */
#define CLGET_CONNECTION_ID 0x5601
/* struct transport_ready: makes sure the next call finds a connection
 * (the idle one checked, a new one made within timeoutMs; one with calls
 * in flight is in use and usable) and tells which. FALSE when none could be
 * made. */
#define CLSET_READY_CONNECTION 0x5602
struct transport_ready {
    int timeoutMs;       /* in */
    unsigned connection; /* out */
};

/* unsigned: how many connections to the peer the client may use at once,
 * 1 (the default) to TRANSPORT_MAX_CONNECTIONS: a call made while every connection the client
 * has carries another goes out on a new one while the limit allows (all of
 * them are ended with the client). FALSE beyond the bounds. */
#define CLSET_CONNECTION_LIMIT 0x5605
#define TRANSPORT_MAX_CONNECTIONS 16
/* unsigned: the connections the client has made, the first included. */
#define CLGET_CONNECTIONS 0x5606

/* The monotonic clock in milliseconds. */
int64_t monotonic_ms(void);

/* int64_t: a deadline (monotonic_ms) that no call of the calling thread on
 * the client goes past, whatever time-out the call has: a request's
 * re-establishment and resend end with the request, and other threads'
 * requests on the client keep their own. 0: none. FALSE on setting when
 * the thread already bounds too many clients. */
#define CLSET_REQUEST_DEADLINE 0x5603
#define CLGET_REQUEST_DEADLINE 0x5604
/* The same for any client (nothing where the client has no such control). */
int64_t client_request_deadline(CLIENT *cl);
void set_client_request_deadline(CLIENT *cl, int64_t atMs);
/* Bounds the client's calls by atMs for a scope (an earlier deadline
 * already set stays), then puts back the one before. */
class RequestDeadlineScope {
  public:
    RequestDeadlineScope(CLIENT *cl, int64_t atMs) : cl_(cl), before_(client_request_deadline(cl)) {
        set_client_request_deadline(cl, before_ != 0 && before_ < atMs ? before_ : atMs);
    }
    ~RequestDeadlineScope() { set_client_request_deadline(cl_, before_); }
    RequestDeadlineScope(const RequestDeadlineScope &) = delete;
    RequestDeadlineScope &operator=(const RequestDeadlineScope &) = delete;

  private:
    CLIENT *cl_;
    int64_t before_;
};

/* Whether this thread's last call on cl went out twice (its connection
 * ended before the reply): the array may have run the first one. */
bool transport_last_call_resent(CLIENT *cl);
/* Whether this thread's last call on cl failed before its whole record
 * ever went out (no connection could be had, its time ran out first, its
 * arguments did not encode): the array cannot have run it. False when
 * unknown. */
bool transport_last_call_unsent(CLIENT *cl);

/* Connects sock to addr within timeoutMs milliseconds. On failure errno
 * tells why (ETIMEDOUT when the time ran out); the socket is left open. */
bool connect_within(int sock, const struct sockaddr *addr, socklen_t addrLen, int timeoutMs);

/* Makes the socket send from the interface with the given index. */
bool set_send_interface(int sock, unsigned int ifindex);

/* A client for program prog, version vers over the connected TCP socket
 * sock, whose peer is addr; ifindex (0: none) is the interface that
 * reconnections send from. Comes with the null authenticator, like the
 * library's clients. NULL when memory is short. The client gives the
 * socket a receive time-out (SO_RCVTIMEO, a fraction of a second), which
 * the caller must leave as it is while the client exists and which stays
 * after the client is destroyed. */
CLIENT *tcp_transport_create(int sock, const struct sockaddr *addr, socklen_t addrLen,
                             unsigned ifindex, rpcprog_t prog, rpcvers_t vers);

#endif
