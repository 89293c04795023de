/* ONC RPC over TCP (record marking) and UDP, shared by every program:
 * call header decoding, dispatch to the program tables, fault injection,
 * the call record and the reply framing. One thread per service accepts
 * connections and answers UDP datagrams; one thread per TCP connection
 * reads calls and hands them to workers of the connection, which run them
 * side by side (tcp_conn.h). */
#ifndef VELTRA_ARRAY_RPC_SERVER_H
#define VELTRA_ARRAY_RPC_SERVER_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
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

/* What to do with one received message, and how the reply goes on the wire
 * (the shapes other than plain are TCP only, but for copies). */
struct ReplyAction {
    enum Kind { Send, Close, Reset, None } kind = None;
    std::string bytes; /* the reply message (without record mark) */

    /* The record mark: exact; half the reply (in whole words); 64 bytes
     * more; 12 bytes less; or exact after an empty non-last fragment. */
    enum class Mark { Exact, Half, Long, Short, ZeroFragFirst } mark = Mark::Exact;
    /* After the reply: serve on; close; reset; or read and record calls
     * but answer none of them. */
    enum class After { Serve, Close, Reset, Mute } after = After::Serve;
    unsigned copies = 1;
    /* The framed reply one byte every trickleMs milliseconds. */
    std::optional<unsigned> trickleMs;
    /* Instead of the reply: replies to other XIDs (bytes with the XID
     * changed), or non-last fragments, one every streamMs milliseconds. */
    enum class Stream { None, Stray, Endless } stream = Stream::None;
    unsigned streamMs = 0;
};

/* Handles one RPC message (a TCP record or a UDP datagram); the call goes
 * into the record through the connection's buffer (a shared one when
 * null). The two halves below, run one after the other. */
ReplyAction handleMessage(Simulator &sim, Service &svc, const uint8_t *msg, size_t len, bool tcp,
                          uint64_t conn, CallRecord::Buffer *record = nullptr);

/* A call that was read and is still to run. */
struct CallJob;
void freeCallJob(CallJob *job);
struct CallJobFree {
    void operator()(CallJob *job) const { freeCallJob(job); }
};
using CallJobPtr = std::unique_ptr<CallJob, CallJobFree>;

/* The first half, on the thread that reads the connection, so that it
 * happens in the order the calls arrived: the call header, the program,
 * procedure and arguments, the record of a call recorded on arrival, and
 * the call's fault rule. A message that needs nothing run gets its final
 * act and no job: not a call (act None), RPC version mismatch, and the
 * rules close, reset, noreply and rpc. */
CallJobPtr acceptCall(Simulator &sim, Service &svc, const uint8_t *msg, size_t len, bool tcp,
                      uint64_t conn, CallRecord::Buffer *record, ReplyAction &act);

/* The second half, on any thread: a delay (through wait; one cut short
 * ends the call as if its connection had closed), the procedure (or the
 * refusal the first half found), the reply and its shape. A call recorded once it
 * has run is recorded when the job is destroyed. */
ReplyAction runJob(CallJob &job, const CallWait &wait);

#endif
