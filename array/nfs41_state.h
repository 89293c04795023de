/* The NFSv4.1 server's state, apart from the file-system work: client
 * records (EXCHANGE_ID, confirmed by the first CREATE_SESSION), sessions
 * with their slot tables, reply caches and bound connections, open state,
 * the lease after which a silent client is expired, and the grace period
 * after a restart. One lock guards it all; every method takes it for one
 * step and never across file-system work. The methods live in
 * nfs41_state.cpp (restart, lease, sessions and slots), nfs41_clients.cpp
 * (client records) and nfs41_opens.cpp (opens and grace).
 *
 * Client IDs: the high 32 bits are this server instance's verifier (new at
 * start and at every restart), the low 32 bits a counter. */
#ifndef VELTRA_ARRAY_NFS41_STATE_H
#define VELTRA_ARRAY_NFS41_STATE_H

#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nfs41_prot.h"

using SessionId41 = std::array<uint8_t, NFS4_SESSIONID_SIZE>;
using StateOther41 = std::array<uint8_t, NFS4_OTHER_SIZE>;

constexpr uint32_t kMaxSlots41 = 64; /* slots granted per session at most */
constexpr uint32_t kMaxOps41 = 128; /* operations per COMPOUND at most */
constexpr uint32_t kMaxMessage41 = 1 << 20;
constexpr uint32_t kDefaultLease41 = 3600; /* seconds */

/* What EXCHANGE_ID hands back. */
struct ExchangeOutcome {
    nfsstat4 status = NFS4_OK;
    uint64_t clientId = 0;
    uint32_t sequenceId = 0;
    bool confirmed = false;
};

/* The channel a session was granted. */
struct Channel41 {
    uint32_t maxRequestSize = 0;
    uint32_t maxResponseSize = 0;
    uint32_t maxResponseSizeCached = 0;
    uint32_t maxOperations = 0;
    uint32_t maxRequests = 0;
};

/* A CREATE_SESSION's arguments, with who sent it on which connection. */
struct SessionRequest41 {
    uint64_t clientId = 0;
    uint32_t sequence = 0;
    uint32_t flags = 0;
    Channel41 fore, back;
    std::string principal;
    uint64_t conn = 0;
};

/* The smallest fore channel that holds a SEQUENCE: the request (RPC call
 * header with AUTH_NONE, COMPOUND header with an empty tag, SEQUENCE) and
 * the reply (accepted RPC header, COMPOUND header, SEQUENCE result). */
constexpr uint32_t kMinSequenceRequest41 = 40 + 12 + 36;
constexpr uint32_t kMinSequenceReply41 = 24 + 12 + 44;

/* The result of a CREATE_SESSION, kept for its replay. */
struct CreateSessionOutcome {
    nfsstat4 status = NFS4_OK;
    SessionId41 sessionId{};
    uint32_t sequence = 0;
    uint32_t flags = 0;
    Channel41 fore, back;
};

/* A SEQUENCE: how it went and what the reply tells the client. */
struct SequenceOutcome {
    nfsstat4 status = NFS4_OK;
    bool replay = false;
    std::string cachedReply;  /* replay: the whole COMPOUND reply */
    std::string cachedRecord; /* replay: the statuses of the original */
    uint64_t clientId = 0;
    uint32_t highestSlot = 0;
    uint32_t maxOperations = 0;
    uint32_t statusFlags = 0; /* sr_status_flags */
    Channel41 fore;           /* the session's limits */
};

/* BIND_CONN_TO_SESSION's answer. */
struct BindOutcome {
    nfsstat4 status = NFS4_OK;
    uint32_t dir = 0; /* channel_dir_from_server4 */
};

/* An open file: which file and by whom. */
struct OpenKey41 {
    dev_t dev = 0;
    ino_t ino = 0;
};

struct OpenOutcome {
    nfsstat4 status = NFS4_OK;
    uint32_t seqid = 0;
    StateOther41 other{};
};

/* A random word (getrandom, else time and pid). */
uint32_t randomWord41();

class Nfs41State {
  public:
    explicit Nfs41State(uint32_t leaseSeconds = kDefaultLease41, uint32_t graceSeconds = 0);

    /* Forgets every client, session and open; new client IDs from now on;
     * the grace period (if one is set) begins. */
    void restart();
    void setLease(uint32_t seconds);
    uint32_t lease() const;
    /* What the server holds: "clients N sessions N opens N". */
    std::string describe() const;
    /* The grace period after a start or restart (0: none). A running one
     * ends that many seconds after the last restart (at once for 0). */
    void setGrace(uint32_t seconds);
    /* Drops the clients whose lease has run out (with their sessions). */
    void expire();

    /* The case table of RFC 5661 18.35.4; update: EXCHGID4_FLAG_UPD_CONFIRMED_REC_A. */
    ExchangeOutcome exchangeId(const std::string &owner, uint64_t verifier,
                               const std::string &principal, bool update);
    /* No persistent reply cache and no back channel are granted; the
     * connection is bound to the new session's fore channel. */
    CreateSessionOutcome createSession(const SessionRequest41 &req);
    /* A CREATE_SESSION answered with status instead (a fault rule): when
     * it came with the sequence expected next, that sequence is used up
     * and its replay answers the same status. */
    void failCreateSession(uint64_t clientId, uint32_t sequence, nfsstat4 status);
    /* A new request on a slot marks it busy until finishSequence; one of
     * more operations or more bytes than the session allows is refused
     * first. The connection it came on is bound to the session (SP4_NONE). */
    SequenceOutcome sequence(const SessionId41 &id, uint32_t seqid, uint32_t slot,
                             uint32_t highestSlot, uint32_t opCount, uint64_t conn,
                             size_t requestSize);
    /* The reply that a retry of the slot's request gets. */
    void finishSequence(const SessionId41 &id, uint32_t slot, const std::string &reply,
                        const std::string &record);
    /* dir: channel_dir_from_client4. */
    BindOutcome bindConnection(const SessionId41 &id, uint64_t conn, uint32_t dir);
    /* A connection that closed is bound to nothing any more. */
    void dropConnection(uint64_t conn);
    nfsstat4 reclaimComplete(uint64_t clientId);
    /* On a connection bound to the session only (RFC 5661 18.37.3). */
    nfsstat4 destroySession(const SessionId41 &id, uint64_t conn);
    nfsstat4 destroyClientId(uint64_t clientId);

    /* reclaim: CLAIM_PREVIOUS, allowed only in grace before the client's
     * RECLAIM_COMPLETE (else NFS4ERR_NO_GRACE); any other claim gets
     * NFS4ERR_GRACE there. */
    OpenOutcome open(uint64_t clientId, const std::string &owner, const OpenKey41 &file,
                     uint32_t access, uint32_t deny, bool reclaim);
    /* The open of stateid (seqid 0: any), which must be on file. */
    OpenOutcome close(uint64_t clientId, uint32_t seqid, const StateOther41 &other,
                      const OpenKey41 &file);

  private:
    struct Slot {
        uint32_t seqid = 0;
        bool busy = false;
        bool cached = false;
        std::string reply;
        std::string record;
    };
    struct Session {
        uint64_t clientId = 0;
        Channel41 fore;
        std::vector<Slot> slots;
        std::set<uint64_t> conns; /* bound to the fore channel */
    };
    struct Client {
        uint64_t id = 0;
        std::string owner;
        std::string principal;
        uint64_t verifier = 0;
        bool confirmed = false;
        uint32_t csSequence = 0; /* the last CREATE_SESSION sequence */
        CreateSessionOutcome csCached;
        bool reclaimComplete = false;
        std::chrono::steady_clock::time_point renewed;
        std::set<SessionId41> sessions;
    };
    struct Open {
        uint64_t clientId = 0;
        std::string owner;
        OpenKey41 file;
        uint32_t access = 0;
        uint32_t deny = 0;
        uint32_t seqid = 0;
    };

    Client *findClient(uint64_t id);
    /* The confirmed and the unconfirmed record of an owner (or null). */
    void findOwner(const std::string &owner, Client *&confirmed, Client *&unconfirmed);
    bool hasState(uint64_t id) const;
    Client &addUnconfirmed(const std::string &owner, uint64_t verifier,
                           const std::string &principal);
    bool inGraceLocked() const;
    void dropClient(uint64_t id);
    void renew(Client &c);
    uint64_t newClientId();
    StateOther41 newOther();

    mutable std::mutex lock_;
    uint32_t lease_;
    uint32_t grace_;
    std::chrono::steady_clock::time_point restarted_;
    uint32_t instance_ = 0;
    uint32_t nextClient_ = 0;
    uint64_t nextOpen_ = 0;
    std::map<uint64_t, Client> clients_;
    std::map<SessionId41, Session> sessions_;
    std::map<StateOther41, Open> opens_;
};

#endif
