/* The control channel: one-line commands over a Unix stream socket, each
 * answered with "ok" or "error: <reason>".
 *   fault PROG[:VERS] PROC ACTION [ARGS] [op=OP] [times=N]
 *                         add a fault rule (faults.h)
 *   noext                 no vendor extension: NFSv3 48732 answers
 *                         PROC_UNAVAIL, NFSv4.1 OP_VAAI_EXTENSION gets an
 *                         OP_ILLEGAL result
 *   restart [port=PORT]   NFSv4.1 forgets every client, session and open
 *                         (as after a reboot): new client IDs from now on;
 *                         with port= also every NFS connection is closed
 *                         and NFS listens on PORT (0: a new ephemeral
 *                         port), answered "ok: nfs=PORT"
 *   lease SECONDS         the NFSv4.1 lease (1 to 86400)
 *   grace SECONDS         the NFSv4.1 grace period after a restart (0 to
 *                         86400, 0: none); a running one ends SECONDS after
 *                         the last restart
 *   unregister PROG       portmapper/RPCBIND report PROG as unregistered and
 *                         its listening socket is closed (connections are
 *                         refused); existing connections stay
 *   faults                lists what is active: "ok: RULE; RULE; ..." or
 *                         "ok: none"
 *   reset                 normal service again
 *   flush                 writes out the call record kept so far, then
 *                         answers ok (a reader of the record sends it first)
 *   ping                  answers ok */
#ifndef VELTRA_ARRAY_CONTROL_H
#define VELTRA_ARRAY_CONTROL_H

#include <string>
#include <thread>

#include "simulator.h"

/* Runs one command; returns "ok" or "error: <reason>". A line that is not
 * a command name is taken as a fault rule (as --fault allows). */
std::string runCommand(Simulator &sim, const std::string &line, bool ruleWithoutKeyword);

/* Binds the control socket at path. Returns the listening fd or -1. */
int bindControl(const std::string &path);

/* Serves the control socket until the simulator stops; closes fd. */
std::thread startControl(Simulator &sim, int fd);

/* The client side (veltra-array --send): sends one command to the control
 * socket at path and prints the answer. Returns the exit status: 0 for an
 * "ok" answer, 1 for an "error: ..." answer, 2 when the socket cannot be
 * used or gives no answer within 5 s. */
int sendControlCommand(const std::string &path, const std::string &command);

#endif
