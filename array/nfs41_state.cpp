/*
 * Keeps the server's clients, sessions and opens in memory, guarded by the one mutex lock_. The
 * entry points take the lock; helpers such as findClient(), dropClient() and renew() do not, and
 * need it held already. A request passes sequence(), which checks its slot and marks it busy, and
 * finishSequence() later stores the reply for a retry. New requests and connection binds renew the
 * client, and expire() drops those silent for longer than the lease.
 */
#include "nfs41_state.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

// When getrandom() gives no full word, time and process id stand in; mixing in the id lets two
// processes started in the same second differ.
uint32_t randomWord41() {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v)
        v = (uint32_t)time(nullptr) ^ (uint32_t)getpid() * 2654435761u;
    return v;
}

Nfs41State::Nfs41State(uint32_t leaseSeconds, uint32_t graceSeconds)
    : lease_(leaseSeconds), grace_(graceSeconds) {
    restart();
}

// Forgets all clients, sessions and opens, as a rebooted server would, and starts a new grace
// period. The new instance_ goes into client ids and stateids, so old ones do not match.
void Nfs41State::restart() {
    std::lock_guard<std::mutex> g(lock_);
    clients_.clear();
    sessions_.clear();
    opens_.clear();
    uint32_t previous = instance_;
    do {
        instance_ = randomWord41() | 0x01000000u; /* never 0, never the previous one */
    } while (instance_ == previous);
    // Starts the client counter at a random value from 1 to 65536.
    nextClient_ = (randomWord41() & 0xFFFF) + 1;
    restarted_ = std::chrono::steady_clock::now();
}

void Nfs41State::setLease(uint32_t seconds) {
    std::lock_guard<std::mutex> g(lock_);
    lease_ = seconds;
}

uint32_t Nfs41State::lease() const {
    std::lock_guard<std::mutex> g(lock_);
    return lease_;
}

// Acts at once, since the end of grace is computed on each check: a longer period can reopen a
// grace that was over.
void Nfs41State::setGrace(uint32_t seconds) {
    std::lock_guard<std::mutex> g(lock_);
    grace_ = seconds;
}

// The caller holds lock_. With grace_ at 0 the answer is always false.
bool Nfs41State::inGraceLocked() const {
    return std::chrono::steady_clock::now() - restarted_ < std::chrono::seconds(grace_);
}

void Nfs41State::expire() {
    std::lock_guard<std::mutex> g(lock_);
    auto now = std::chrono::steady_clock::now();
    // Ids are collected first because dropClient() erases from clients_, which would break the
    // loop over it.
    std::vector<uint64_t> gone;
    for (const auto &[id, c] : clients_) {
        if (now - c.renewed > std::chrono::seconds(lease_))
            gone.push_back(id);
    }
    for (uint64_t id : gone)
        dropClient(id);
}

// The pointer is good only while lock_ is held and the entry is not erased.
Nfs41State::Client *Nfs41State::findClient(uint64_t id) {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : &it->second;
}

// Sessions and opens refer to the client by id, so they are removed with it; an open left behind
// would go on denying others its file.
void Nfs41State::dropClient(uint64_t id) {
    Client *c = findClient(id);
    if (c == nullptr)
        return;
    for (const SessionId41 &s : c->sessions)
        sessions_.erase(s);
    for (auto it = opens_.begin(); it != opens_.end();)
        it = it->second.clientId == id ? opens_.erase(it) : std::next(it);
    clients_.erase(id);
}

void Nfs41State::renew(Client &c) {
    c.renewed = std::chrono::steady_clock::now();
}

// Instance 0x01000002 with counter 5 gives 0x0100000200000005.
uint64_t Nfs41State::newClientId() {
    return (uint64_t)instance_ << 32 | nextClient_++;
}

SequenceOutcome Nfs41State::sequence(const SessionId41 &id, uint32_t seqid, uint32_t slot,
                                     uint32_t highestSlot, uint32_t opCount, uint64_t conn,
                                     size_t requestSize) {
    std::lock_guard<std::mutex> g(lock_);
    SequenceOutcome out;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        out.status = NFS4ERR_BADSESSION;
        return out;
    }
    Session &s = it->second;
    out.clientId = s.clientId;
    out.highestSlot = (uint32_t)s.slots.size() - 1;
    out.maxOperations = s.fore.maxOperations;
    out.fore = s.fore;
    /* No back channel is ever granted: the client has no callback path
     * on any session. (CB_PATH_DOWN_SESSION would ask for a connection
     * bound to this session's back channel, for a callback that this
     * server never sends.) */
    out.statusFlags = SEQ4_STATUS_CB_PATH_DOWN;
    // The checks from here to the request size come before any change, so a refused request leaves
    // slot and connections as they were.
    if (slot >= s.slots.size()) {
        out.status = NFS4ERR_BADSLOT;
        return out;
    }
    if (highestSlot >= s.slots.size()) {
        out.status = NFS4ERR_BAD_HIGH_SLOT;
        return out;
    }
    if (opCount > s.fore.maxOperations) {
        out.status = NFS4ERR_TOO_MANY_OPS;
        return out;
    }
    if (requestSize > s.fore.maxRequestSize) {
        out.status = NFS4ERR_REQ_TOO_BIG; /* the slot as it was */
        return out;
    }
    /* SP4_NONE: a SEQUENCE binds the connection it came on (RFC 5661
     * 2.10.3.1), also a retry's. */
    s.conns.insert(conn);
    Slot &sl = s.slots[slot];
    if (sl.busy && seqid != sl.seqid) {
        /* A new request before the slot's reply went out: the client
         * cannot know the slot's value yet (RFC 5661 2.10.6.2). */
        out.status = NFS4ERR_SEQ_MISORDERED;
        return out;
    }
    // With 7 stored, 7 is a retry, 8 a new request, and 6 or 9 misordered. A retry is answered
    // from the slot and does not renew the lease.
    if (seqid == sl.seqid && seqid != 0) {
        if (sl.busy)
            out.status = NFS4ERR_DELAY;
        else if (!sl.cached)
            out.status = NFS4ERR_RETRY_UNCACHED_REP;
        else {
            out.replay = true;
            out.cachedReply = sl.reply;
            out.cachedRecord = sl.record;
        }
        return out;
    }
    if (seqid != sl.seqid + 1) {
        out.status = NFS4ERR_SEQ_MISORDERED;
        return out;
    }
    // From here the former reply can no longer be replayed, and the slot stays busy until
    // finishSequence(). Without that call a retry would get NFS4ERR_DELAY and the next request
    // NFS4ERR_SEQ_MISORDERED.
    sl.seqid = seqid;
    sl.busy = true;
    sl.cached = false;
    if (Client *c = findClient(s.clientId))
        renew(*c);
    return out;
}

void Nfs41State::finishSequence(const SessionId41 &id, uint32_t slot, const std::string &reply,
                                const std::string &record) {
    std::lock_guard<std::mutex> g(lock_);
    // The session may be gone by now, for instance when the COMPOUND itself destroyed it; there is
    // then no slot to fill.
    auto it = sessions_.find(id);
    if (it == sessions_.end() || slot >= it->second.slots.size())
        return;
    Slot &sl = it->second.slots[slot];
    sl.busy = false;
    sl.cached = true;
    sl.reply = reply;
    sl.record = record;
}

BindOutcome Nfs41State::bindConnection(const SessionId41 &id, uint64_t conn, uint32_t dir) {
    std::lock_guard<std::mutex> g(lock_);
    BindOutcome out;
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        out.status = NFS4ERR_BADSESSION;
        return out;
    }
    /* The fore channel only: a connection for the back channel, which
     * this server never uses, is refused, whether or not the client would
     * take the fore channel instead. */
    if (dir != CDFC4_FORE && dir != CDFC4_FORE_OR_BOTH) {
        out.status = NFS4ERR_INVAL;
        return out;
    }
    it->second.conns.insert(conn);
    if (Client *c = findClient(it->second.clientId))
        renew(*c);
    out.dir = CDFS4_FORE;
    return out;
}

// Sessions outlive their connections, so the client can come back on a new one.
void Nfs41State::dropConnection(uint64_t conn) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto &[id, s] : sessions_)
        s.conns.erase(conn);
}

// Setting the flag ends reclaims for this client and lets its plain opens through, even while
// grace still runs.
nfsstat4 Nfs41State::reclaimComplete(uint64_t clientId) {
    std::lock_guard<std::mutex> g(lock_);
    Client *c = findClient(clientId);
    if (c == nullptr)
        return NFS4ERR_STALE_CLIENTID;
    if (c->reclaimComplete)
        return NFS4ERR_COMPLETE_ALREADY;
    c->reclaimComplete = true;
    return NFS4_OK;
}

nfsstat4 Nfs41State::destroySession(const SessionId41 &id, uint64_t conn) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return NFS4ERR_BADSESSION;
    // Only a connection bound to the session, by SEQUENCE or an explicit bind, may end it.
    if (it->second.conns.count(conn) == 0)
        return NFS4ERR_CONN_NOT_BOUND_TO_SESSION;
    // The client's own list is updated first, as it would dangle after the erase.
    if (Client *c = findClient(it->second.clientId))
        c->sessions.erase(id);
    sessions_.erase(it);
    return NFS4_OK;
}

nfsstat4 Nfs41State::destroyClientId(uint64_t clientId) {
    std::lock_guard<std::mutex> g(lock_);
    Client *c = findClient(clientId);
    if (c == nullptr)
        return NFS4ERR_STALE_CLIENTID;
    bool opens = std::any_of(opens_.begin(), opens_.end(),
                             [&](const auto &o) { return o.second.clientId == clientId; });
    // Unlike dropClient(), this removes nothing on the client's behalf: sessions and opens must be
    // gone first.
    if (!c->sessions.empty() || opens)
        return NFS4ERR_CLIENTID_BUSY;
    clients_.erase(clientId);
    return NFS4_OK;
}

std::string Nfs41State::describe() const {
    std::lock_guard<std::mutex> g(lock_);
    return "clients " + std::to_string(clients_.size()) + " sessions " +
           std::to_string(sessions_.size()) + " opens " + std::to_string(opens_.size());
}
