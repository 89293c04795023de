/* veltra-array: a storage array played by one process, for tests, benchmarks
 * and demos. See usage() for the command line. */
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "control.h"
#include "nfs41_state.h"
#include "rpc_codes.h"
#include "rpc_server.h"

namespace {

// The stop event's descriptor, copied from sim.stopFd because a signal handler receives only the
// signal number and must find everything else in globals. main assigns it before it installs the
// handlers; in the other order an early signal would write to -1 and be lost.
int gStopFd = -1;

// Turns SIGTERM or SIGINT into an event that ordinary threads can wait for. It does nothing but
// write(), one of the few calls allowed in a signal handler; taking a lock, allocating or using
// stdio here could deadlock the thread that was interrupted. The actual shutdown is done by main
// after its wait loop.
void onStopSignal(int) {
    // An eventfd takes an 8-byte integer and adds it to its counter, so the type must stay 64 bits
    // wide. A second signal just raises the counter further.
    uint64_t one = 1;
    // A handler has nobody to report a failure to, so the result is taken and dropped; this also
    // quiets compilers that warn about an ignored write() result.
    ssize_t n = write(gStopFd, &one, sizeof one);
    (void)n;
}

// Printed verbatim by --help with fputs, not as a printf format, so a percent sign as in
// fe80::1%veth0 needs no doubling. The raw string ends at the first closing parenthesis directly
// followed by a double quote, so the text must not contain that pair. Ranges given here, such as 1
// to 86400 for the lease, are checked separately in main and have to be changed in both places.
const char kUsage[] =
    R"(usage: veltra-array --addr ADDR --array-id ID --export PATH=DIR [--export ...]
                    [--record FILE] [--control SOCKPATH] [--fault RULE]...
                    [--lease SECONDS] [--grace SECONDS] [--nfs-port PORT]
                    [--no-portmap]
       veltra-array --send SOCKPATH COMMAND...
       veltra-array --help | --version

Plays a storage array with the offload extension of NFSv3 (procedure 48732)
and of NFSv4.1 (COMPOUND operation 48732).

  --addr ADDR        IPv4 or IPv6 address to serve on (127.0.0.2, ::1,
                     fe80::1%veth0). Port 111 carries the portmapper (v2, UDP
                     and TCP) and RPCBIND (v3, v4; UDP and TCP); MOUNT v3 and
                     NFS v3 and v4 listen on ephemeral TCP ports (NFS on
                     --nfs-port if given).
  --array-id ID      64-bit array identity, decimal or 0x-hex; written
                     little-endian into bytes 1..8 of every 39-byte handle.
  --export PATH=DIR  clients MNT PATH (e.g. /ds1), or a directory below it
                     (/ds1/vm1), and see the real directory DIR; NFSv4.1
                     clients find it in the pseudo root under the first
                     component of PATH (ds1). Symbolic links are never
                     followed.
  --record FILE      append one JSON line per call received (kept before it is
                     answered, written at least every 0.1 s, on "flush" and
                     at the end): time, conn, transport, xid, prog, vers,
                     proc, cred, args (null plus "error" when not decoded).
                     An NFSv4.1 COMPOUND is recorded once it has run: its
                     args hold tag, minorversion, status, replay and ops,
                     each with op, name, args and the status it answered
                     (null when not reached).
  --control PATH     Unix stream socket for run-time commands (one per line,
                     each answered "ok" or "error: <reason>"):
                       fault PROG[:VERS] PROC ACTION [ARGS] [op=OP] [every=N]
                             [times=N]
                       noext | unregister PROG | reset | flush | ping
                       restart [port=PORT]
                                NFSv4.1 forgets every client, session and
                                open (then BADSESSION, STALE_CLIENTID); a
                                grace period begins if one is set; the
                                listeners keep their ports and connections.
                                With port=, as a rebooted server: every NFS
                                connection is closed and NFS listens on PORT
                                (its own again, or another; 0: a new
                                ephemeral one), answered "ok: nfs=PORT" (on
                                an error NFS stays on its port)
                       lease SECONDS   the NFSv4.1 lease (1 to 86400)
                       grace SECONDS   the NFSv4.1 grace period after a
                                restart (0 to 86400; 0: none); a running one
                                then ends SECONDS after the last restart
                       faults   lists what is active: "ok: RULE; ...; noext;
                                unregistered PROG" or "ok: none"
                       state    what NFSv4.1 holds: "ok: clients N sessions N
                                opens N"
  --send PATH CMD    the control socket's client: sends CMD (the remaining
                     words) to a running simulator and prints its answer;
                     exit status 0 for "ok...", 1 for "error: ...", 2 when
                     the socket cannot be used
  --fault RULE       a fault rule from the start: "PROG PROC ACTION [ARGS]
                     [op=OP] [every=N] [times=N]" (or any control command, e.g.
                     "noext").
  --lease SECONDS    the NFSv4.1 lease (default 3600): a client that sends
                     nothing for that long is expired, with its sessions.
                     GETATTR's lease_time answers it.
  --grace SECONDS    the NFSv4.1 grace period after the start and after each
                     restart (default 0: none). In grace, until a client's
                     RECLAIM_COMPLETE, its OPENs other than CLAIM_PREVIOUS
                     answer NFS4ERR_GRACE; a CLAIM_PREVIOUS after it, or out
                     of grace, NFS4ERR_NO_GRACE.
  --nfs-port PORT    NFS (v3 and v4) listens on PORT (1 to 65535; 2049 as a
                     real server, which needs root or a private network
                     namespace), kept across restarts but restart port=.
  --no-portmap       nothing on port 111 (an NFSv4-only array without a
                     portmapper): NFS listens on --nfs-port, else on 2049;
                     MOUNT on an ephemeral port nobody can look up.
  --help             this text; --version its version.

Served (anything else answers PROC_UNAVAIL; unknown programs PROG_UNAVAIL,
other versions PROG_MISMATCH with the range served):
  portmapper v2      NULL, SET/UNSET (refused), GETPORT, DUMP
  RPCBIND v3, v4     NULL, SET/UNSET (refused), GETADDR, DUMP, GETTIME;
                     v4 also GETVERSADDR
                     GETPORT and GETADDR find a program whatever version is
                     asked (as rpcinfo expects; the call then learns the
                     versions from PROG_MISMATCH), GETVERSADDR and the DUMP
                     lists only the versions served
  MOUNT v3           NULL, MNT, DUMP (empty), UMNT, UMNTALL, EXPORT
  NFS v3             NULL, GETATTR, LOOKUP, ACCESS (read and lookup only),
                     READ, READDIRPLUS, FSSTAT, FSINFO, PATHCONF, and the
                     vendor procedure 48732 (clone, reserve space, estats)
  NFS v4             NULL, COMPOUND of minor version 1: EXCHANGE_ID (the
                     record rules of RFC 5661 18.35.4, SP4_NONE),
                     CREATE_SESSION (no back channel, no persistent cache),
                     SEQUENCE (8 slots, a reply cache each that keeps the
                     whole reply only for sa_cachethis; the session's size
                     limits; sr_status_flags CB_PATH_DOWN: there is no
                     back channel), BIND_CONN_TO_SESSION (fore
                     channel), RECLAIM_COMPLETE, DESTROY_SESSION (on a
                     connection bound to the session: one that sent its
                     CREATE_SESSION, a SEQUENCE of it or BIND_CONN_TO_SESSION),
                     DESTROY_CLIENTID, PUTROOTFH, PUTFH, GETFH, SAVEFH,
                     RESTOREFH, LOOKUP, GETATTR (the REQUIRED attributes and
                     fileid, mode, numlinks, owner, owner_group, space_used,
                     time_access, time_metadata, time_modify), OPEN
                     (CLAIM_NULL with UNCHECKED4 or GUARDED4, CLAIM_FH,
                     CLAIM_PREVIOUS in grace), CLOSE and the vendor
                     operation 48732; others answer NFS4ERR_NOTSUPP, numbers
                     outside the protocol an OP_ILLEGAL result
  So rpcinfo, showmount -e, nfs-ls and nfs-cat can look at the exports.

When every listener and the control socket are up, one line is printed:
  veltra-array ready addr=ADDR mount=PORT nfs=PORT
SIGTERM or SIGINT ends it (exit status 0).

Fault rules: PROG is a number (any version, or the one of PROG:VERS) or a
name with its versions: mount (v3), nfs (v3), nfs4 (v4), portmap (v2),
rpcbind (v3, v4). PROC is a number or "*". op=OP (an NFSv4.1 operation's
number or name, e.g. op=create_session) makes a rule apply where a COMPOUND
reaches that operation: status N is that operation's answer (the COMPOUND
ends there), any other action the whole reply's. The first matching rule
applies, to the next N calls (or operations) with times=N, else until reset;
with every=N only each N-th matching call (or operation) takes it, the others
go on to the later rules. The call is recorded in any case, and carried out (the
procedure runs) by every action but rpc, close, reset and noreply. MS is at
most 600000. Actions:
  status N         answer with NFS/MOUNT status N (MNT and every NFS v3
                   procedure but NULL; a COMPOUND: its first operation
                   answers N; other procedures answer normally); with
                   op=create_session it uses up the csa_sequence it came
                   with, as a refusal of the array's own would
  rpc KIND [verf]  prog_unavail prog_mismatch proc_unavail garbage_args
                   system_err rpc_mismatch auth_badcred auth_rejectedcred
                   auth_badverf auth_rejectedverf auth_tooweak; with verf the
                   (accepted) reply carries an AUTH_NULL verifier with a
                   400-byte body (only the first five kinds take verf)
  delay MS         wait MS milliseconds, then answer normally (a stop ends
                   the wait)
  close            close the connection without answering
  closeafter       answer, then close the connection (FIN)
  reset            reset the connection (SO_LINGER 0, close) without
                   answering
  resetafter       answer, then reset the connection once the reply left
  noreply          never answer this call (the connection stays open;
                   noreply times=1 drops one reply)
  dup              send the reply twice
  trickle MS       send the reply, record mark included, one byte every MS
                   milliseconds
  stray MS [verf]  never send the reply; instead, every MS milliseconds (0:
                   as fast as the socket takes them), the same reply under
                   XID call+1, call+2, ... (accepted, success); with verf each
                   carries an AUTH_NULL verifier with a 400-byte body
  endless MS       never send the reply; instead, every MS milliseconds, a
                   non-last record fragment of 4 zero bytes
                   A stray or endless stream ends after 200000 records or
                   600 s, when the client closes, or on stop; then the
                   connection is closed. A trickle ends within 600 s too.
  noattrs          LOOKUP answers NFS3_OK without obj_attributes and
                   dir_attributes (GETATTR, procedure 1, gives them)
  bigport N        portmapper GETPORT answers the 32-bit value N; RPCBIND
                   GETADDR (and GETVERSADDR) a universal address ending in
                   N>>8 and N&255 (0x10801: "...264.1"); whatever is
                   registered
  malformed KIND   truncate   results cut to half (the header when empty)
                   badlen     the first handle/string length claims 256 more
                              bytes than sent; replies without one get a TCP
                              record mark for half the reply, then a close
                              (UDP: the reply is cut to half)
                   hugecount  that length (or the first result word) is
                              0xFFFFFFF0
                   garbage    4k+3 random bytes after a valid reply header
                   longfh     MNT/LOOKUP handle of 68 bytes, GETFH of 129
                   shortfh    MNT/LOOKUP/GETFH handle one byte short
                   zerofh     MNT/LOOKUP answer OK with a handle of length 0
                   longmark   the record mark claims 64 bytes more than the
                              reply; the reply is sent, the connection stays
                              open and answers nothing more (calls on it are
                              still read and recorded)
                   shortmark  the record mark is 12 bytes short; the whole
                              reply is sent; the connection serves on
                   zerofrag   an empty non-last fragment, then the reply as
                              the last one (legal: the reply is good)
                   calltype   the reply's msg_type is CALL (0)
                   replystat  reply_stat is 2 (out of range)
                   acceptstat accept_stat is 9 (out of range)
                   bigverf    the verifier's body is 512 bytes (over the 400
                              maximum), all of it sent
                   resultcount  a COMPOUND reply's result count is 129
                   noresults  a COMPOUND reply holds its status and no result
                   longowner  EXCHANGE_ID's server owner and scope are 1024
                              bytes (the protocol's maximum)
                   badattr    the vendor operation's attributes include
                              quota_avail_hard (38)
                   shortattrs the vendor operation's attribute list ends in
                              the middle of the size
                   emptyattrs the vendor operation's attribute set is empty
                              (no bitmap word, no value)
                   nosizeattrs the vendor operation's attributes leave out
                              size (4) and space_used (45)
                   seqrefused a COMPOUND in a session runs (its reply kept
                              in the slot's cache) but is answered NFS4_OK
                              with one SEQUENCE result refused with
                              NFS4ERR_BADSESSION
                   seqstale   the SEQUENCE result names the sequence value
                              before the one sent
  alloctype N      48732 only: answer success with allocation type N
  maxops N         CREATE_SESSION grants at most N operations per request on
                   the fore channel (and refuses longer COMPOUNDs on that
                   session with NFS4ERR_TOO_MANY_OPS)
  slots N          N at least 1: CREATE_SESSION grants at most N fore-channel
                   slots (ca_maxrequests); SEQUENCE answers
                   sr_target_highest_slotid N-1 (at most the session's highest
                   slot; sr_highest_slotid stays the session's), asking the
                   client to use fewer slots; use op=create_session or
                   op=sequence for one of the two
  noext            NFSv3 48732 answers PROC_UNAVAIL, NFSv4.1 48732 gets an
                   OP_ILLEGAL result (a server without the extension)
  unregister PROG  reported as not registered (port 0, GETADDR ""), and its
                   listening socket is closed: connections are refused until
                   reset; connections already open are kept (PROG: one of
                   this array's programs; any other is refused)

On UDP the connection and record-mark shapes do not apply: closeafter,
resetafter, trickle, longmark, shortmark and zerofrag answer normally; close,
reset and endless send nothing; stray sends the reply once under XID call+1;
dup sends it twice.

Allocation type in 48732 replies: THIN (2) while the file has holes (allocated
bytes st_blocks*512 < size); otherwise LZT (1) when its space was allocated by
a space reservation (remembered in memory by inode, inherited by its clones),
else EZT (0). Clone writes a reflink where the file system allows, else a copy
that keeps holes. NFSv3: UNCHECKED replaces an existing target, GUARDED and
EXCLUSIVE answer NFS3ERR_EXIST for one. NFSv4.1: the saved file's content
replaces the current file's (created beforehand by OPEN, or looked up).
)";

// Ends the process with status 2, which main keeps for a wrong command line; failures to open the
// record or bind a socket give 1. Since it does not return, callers go on without an else branch,
// and parse helpers such as parseExport need no error result.
[[noreturn]] void usageError(const std::string &msg) {
    fprintf(stderr, "veltra-array: %s\n(see veltra-array --help)\n", msg.c_str());
    exit(2);
}

// Accepts the whole string or nothing: "0x1F" gives 31, "31" gives 31, and "010" gives 10 because
// a leading zero does not mean octal. id is written even when the answer is false, so it may be
// used only after true.
bool parseArrayId(const std::string &s, uint64_t &id) {
    // strtoull takes a minus sign and wraps the value, which would turn "-1" into 2^64-1.
    if (s.empty() || s[0] == '-')
        return false;
    // A bare "0x" is too short to count as hex; it is then read as decimal, stops at the x and is
    // refused.
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char *digits = s.c_str() + (hex ? 2 : 0);
    char *end = nullptr;
    errno = 0;
    id = strtoull(digits, &end, hex ? 16 : 10);
    // The first character must be a digit because strtoull would also skip blanks and take a sign,
    // for instance in "0x-1". Testing for a hex digit is enough in decimal too: "ff" passes it,
    // but the conversion stops at once and *end is not the terminator. errno catches values over
    // 64 bits.
    return isxdigit((unsigned char)digits[0]) && errno == 0 && *end == '\0';
}

/* Fills the simulator's address from ADDR (numeric, optional %zone). */
void parseAddress(Simulator &sim, const std::string &text) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // AI_NUMERICHOST keeps getaddrinfo from asking a name server: a host name is an error, not a
    // lookup that may block.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    // With one socket type fixed, a numeric address does not come back once for each of stream,
    // datagram and raw. The address found serves UDP as well.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(text.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr)
        usageError("bad --addr " + text + ": " + gai_strerror(rc));
    // The whole socket address is copied, since the list is freed below. For IPv6 that includes
    // the scope id taken from %zone, without which a link-local address cannot be bound. The port
    // is 0 because no service was passed.
    memcpy(&sim.addr, res->ai_addr, res->ai_addrlen);
    sim.addrLen = res->ai_addrlen;
    sim.family = res->ai_family;
    freeaddrinfo(res);
    // The text stays as typed, zone included, and is what the ready line prints.
    sim.addrText = text;
    char host[INET6_ADDRSTRLEN];
    // The address bytes lie at different offsets in the two socket address types, and inet_ntop
    // wants a pointer to the bytes alone.
    const void *raw = sim.family == AF_INET6
                          ? (const void *)&((struct sockaddr_in6 *)&sim.addr)->sin6_addr
                          : (const void *)&((struct sockaddr_in *)&sim.addr)->sin_addr;
    // Gives the normal spelling without the zone: "fe80::1%veth0" becomes "fe80::1". The buffer
    // size fits the longest IPv6 text with its terminator, so IPv4 fits too.
    inet_ntop(sim.family, raw, host, sizeof host);
    sim.uaddrHost = host;
}

/* A decimal number from low to high. */
bool parseNumber(const std::string &s, unsigned long low, unsigned long high, unsigned long &v) {
    char *end = nullptr;
    errno = 0;
    // v is overwritten before the checks, so it means something only when the function answers
    // true.
    v = strtoul(s.c_str(), &end, 10);
    // The digit test refuses blanks and signs that strtoul would accept, and *end refuses trailing
    // text such as "2049x". errno shows an overflow, which strtoul otherwise hides behind its
    // largest value. Both limits are themselves allowed.
    return !s.empty() && isdigit((unsigned char)s[0]) && *end == '\0' && errno == 0 && v >= low &&
           v <= high;
}

// Cuts PATH=DIR at the first equals sign, so DIR may contain another one but PATH may not:
// "/ds1/=/srv/a=b" gives path "/ds1" and directory "/srv/a=b". The Export returned carries an open
// descriptor in rootFd; a bad argument or a directory that cannot be opened ends the process
// instead.
Export parseExport(const std::string &text) {
    size_t eq = text.find('=');
    // Refuses a missing sign, an empty PATH and an empty DIR. Reading text[0] is fine by then,
    // because a string with an equals sign in it is not empty.
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size() || text[0] != '/')
        usageError("bad --export " + text + " (want /PATH=DIR)");
    Export e;
    e.path = text.substr(0, eq);
    // MOUNT matches by text and expects a slash right after the export path. With "/ds1/" kept, a
    // request for "/ds1/vm1" would be tested at its "v" and not found. A lone "/" stays, as the
    // size test stops there.
    while (e.path.size() > 1 && e.path.back() == '/')
        e.path.pop_back();
    e.dir = text.substr(eq + 1);
    // O_PATH gives a descriptor that only names the directory, as a starting point for lookups
    // below it, and needs no read permission on it. O_DIRECTORY makes anything else fail here at
    // the start. The descriptor stays with this directory even if DIR is renamed later.
    e.rootFd = open(e.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (e.rootFd < 0)
        usageError("export directory " + e.dir + ": " + strerror(errno));
    return e;
}

} // namespace

// Runs in fixed phases: read the options, build the shared state in sim, apply the start-up
// faults, install the signal handlers, bind every socket, start the services, print the ready
// line, wait, and stop in order. Each phase relies on the ones before it. Returns 0 after a stop
// by signal and 1 when the record or a socket cannot be set up; command line errors leave through
// usageError with 2.
int main(int argc, char **argv) {
    Simulator sim;
    std::vector<Export> exports;
    // Kept as text until the loop is over, since the handle table and the NFSv4.1 state they may
    // act on do not exist yet.
    std::vector<std::string> faults;
    std::string recordPath, controlPath;
    uint32_t lease = kDefaultLease41, grace = 0;
    ServiceOptions services;
    // Separate flags are needed because 0 is a valid array identity and cannot stand for "not
    // given".
    bool haveAddr = false, haveId = false;
    uint64_t arrayId = 0;

    // The options that take a value. A new one needs both an entry here and a branch below:
    // without the entry it is refused as unknown, and without the branch its value is swallowed
    // silently.
    static const char *const kValueOptions[] = {"--addr",   "--array-id", "--export",
                                                "--record", "--control",  "--fault",
                                                "--lease",  "--grace",    "--nfs-port"};
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Acts as soon as it is reached, so a bad option before it is still reported, while
        // options after it are not looked at.
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("veltra-array " VELTRA_VERSION "\n");
            return 0;
        }
        if (arg == "--no-portmap") {
            services.portmap = false;
            continue;
        }
        if (arg == "--send") {
            // Two more words must follow: in "veltra-array --send SOCK flush", i is 1 and argc 4,
            // so 3 is still in range.
            if (i + 2 >= argc)
                usageError("--send needs SOCKET and COMMAND");
            std::string command;
            // Takes all remaining words and joins them with single spaces, so a command may be
            // quoted as one argument or typed as several. Options after --send thus become part of
            // the command.
            for (int w = i + 2; w < argc; w++)
                command += (command.empty() ? "" : " ") + std::string(argv[w]);
            // The client's result becomes the exit status; no simulator is started in this mode.
            return sendControlCommand(argv[i + 1], command);
        }
        if (std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) ==
            std::end(kValueOptions))
            usageError("unknown option " + arg);
        if (i + 1 >= argc)
            usageError("missing value for " + arg);
        // The next word is taken as the value whatever it looks like, even if it starts with
        // dashes. Repeated --export and --fault options add up; for the others the last one wins.
        std::string val = argv[++i];
        if (arg == "--addr") {
            parseAddress(sim, val);
            haveAddr = true;
        } else if (arg == "--array-id") {
            if (!parseArrayId(val, arrayId))
                usageError("bad --array-id " + val);
            haveId = true;
        } else if (arg == "--export") {
            exports.push_back(parseExport(val));
        } else if (arg == "--record") {
            recordPath = val;
        } else if (arg == "--control") {
            controlPath = val;
        } else if (arg == "--fault") {
            faults.push_back(val);
        } else if (arg == "--lease") {
            char *end = nullptr;
            unsigned long v = strtoul(val.c_str(), &end, 10);
            // An empty value fails the digit test, because val[0] is then the terminator. On
            // overflow strtoul returns its largest value, which the upper limit refuses, so errno
            // is not needed here.
            if (!isdigit((unsigned char)val[0]) || *end != '\0' || v < 1 || v > 86400)
                usageError("bad --lease " + val + " (1 to 86400 seconds)");
            lease = (uint32_t)v;
        } else if (arg == "--grace") {
            unsigned long v = 0;
            if (!parseNumber(val, 0, 86400, v))
                usageError("bad --grace " + val + " (0 to 86400 seconds)");
            grace = (uint32_t)v;
        } else if (arg == "--nfs-port") {
            unsigned long v = 0;
            if (!parseNumber(val, 1, 65535, v))
                usageError("bad --nfs-port " + val + " (1 to 65535)");
            // The range check above makes the narrowing to 16 bits lossless.
            services.nfsPort = (uint16_t)v;
        }
    }
    // Checked after the loop so that the options can come in any order.
    if (!haveAddr || !haveId || exports.empty())
        usageError("--addr, --array-id and at least one --export are required");
    if (exports.size() > 255)
        usageError("at most 255 exports");
    // The exports move into the table, root descriptors included, so the local vector must not be
    // used from here on; its size is checked just before for that reason.
    sim.handles = std::make_unique<HandleTable>(arrayId, std::move(exports));
    sim.nfs41 = std::make_shared<Nfs41State>(lease, grace);
    if (!recordPath.empty() && !sim.record.open(recordPath)) {
        fprintf(stderr, "veltra-array: cannot open record %s: %s\n", recordPath.c_str(),
                strerror(errno));
        return 1;
    }
    // Rules go through the interpreter of control commands in the order given, which matters
    // because the first matching rule applies. They are in place before any socket is bound, so
    // even the first call meets them.
    for (const std::string &f : faults) {
        std::string r = runCommand(sim, f, true);
        // Only a plain "ok" passes. A command that answers with data, such as "faults" with "ok:
        // none", is refused here.
        if (r != "ok")
            usageError("--fault '" + f + "': " + r);
    }

    // Clients may close at any moment. By default a write to such a connection would kill the
    // process; with the signal ignored it fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    // The counter starts at 0, which polls as not readable. Once raised it stays readable until
    // somebody reads it, so a single signal can wake several waiting threads.
    sim.stopFd = eventfd(0, EFD_CLOEXEC);
    gStopFd = sim.stopFd;
    /* Whichever thread takes the signal raises the stop event. */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStopSignal;
    // System calls that can be restarted go on after the handler, so threads in the middle of a
    // read or write are not handed a stray EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    addStandardServices(sim, services);
    // All sockets are bound before any service starts. A port that is taken thus ends the process
    // while no thread is running and no call has been answered.
    for (auto &svc : sim.services) {
        if (!bindService(sim, *svc))
            return 1;
    }
    int controlFd = -1;
    // Without --control the assignment is skipped and controlFd stays -1, which the test before
    // startControl relies on.
    if (!controlPath.empty() && (controlFd = bindControl(controlPath)) < 0)
        return 1;

    for (auto &svc : sim.services)
        startService(sim, *svc);
    // Stays without a thread when there is no control socket; joinable() tells the two cases apart
    // at the end.
    std::thread control;
    if (controlFd >= 0)
        control = startControl(sim, controlFd);

    // Both lookups are dereferenced directly, so services named "mount" and "nfs" must exist
    // whatever the options, --no-portmap included.
    printf("veltra-array ready addr=%s mount=%u nfs=%u\n", sim.addrText.c_str(),
           (unsigned)findService(sim, "mount")->port, (unsigned)findService(sim, "nfs")->port);
    // Stdout is fully buffered when it is a pipe, so without the flush a test waiting for the
    // ready line would not see it.
    fflush(stdout);

    /* The record kept by the connections reaches the file at least every
     * tenth of a second, and all of it once the services have stopped. */
    while (!sim.waitStop(100))
        sim.record.flush();
    for (auto &svc : sim.services)
        stopService(*svc);
    sim.record.flush();
    // The control thread works on sim, so it must end before sim is destroyed. Destroying a
    // std::thread that is still joinable would also terminate the process.
    if (control.joinable())
        control.join();
    // Closing a Unix socket leaves its name in the file system, so it is removed here.
    if (!controlPath.empty())
        unlink(controlPath.c_str());
    // Closed last, when the services and the control thread that may wait on it have ended; its
    // number could otherwise be reused under them.
    close(sim.stopFd);
    return 0;
}
