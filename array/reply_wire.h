/* Replies on a TCP connection in the shape a fault asks for: true or lying
 * record marks, a byte at a time, twice, or replaced by a bounded stream of
 * stray replies or endless fragments. Every send and every pause gives way
 * to the simulator's stop, so a connection thread never holds it up. */
#ifndef VELTRA_ARRAY_REPLY_WIRE_H
#define VELTRA_ARRAY_REPLY_WIRE_H

#include "rpc_server.h"

/* Bounds of a stream of stray replies or fragments (whichever comes first,
 * or the peer closing, or the simulator stopping); a trickle is bounded by
 * the same time. */
constexpr unsigned MAX_STREAM_SENDS = 200000;
constexpr unsigned MAX_STREAM_MS = 600000;

/* The reply of act with its record mark(s) in the shape act.mark asks for. */
std::string framed(const ReplyAction &act);

/* Sends the reply of act. False when the connection is to end now: the
 * peer left, a send made no progress for 10 s, the simulator stops, or a
 * stream ran out (the client is left inside a record or waiting). */
bool writeReply(const Simulator &sim, int fd, const ReplyAction &act);

/* Whether act goes out as its framed bytes (act.copies times), with no
 * trickle and no stream in its place: such replies may share a send. */
bool plainReply(const ReplyAction &act);

/* Sends bytes already framed (plain replies one after the other); false as
 * for writeReply. */
bool sendFramed(const Simulator &sim, int fd, const std::string &bytes);

/* Ends a connection and closes fd: with a FIN, or with a reset (SO_LINGER
 * {1, 0}) once what was sent has left the send queue. */
void endConnection(const Simulator &sim, int fd, bool reset);

#endif
