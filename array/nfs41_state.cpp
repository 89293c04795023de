#include "nfs41_state.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace {

uint32_t randomWord() {
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v)
        v = (uint32_t)time(nullptr) ^ (uint32_t)getpid() * 2654435761u;
    return v;
}

/* A granted channel: what the client asked for, within the server's limits. */
Channel41 grant(const Channel41 &asked) {
    Channel41 c;
    c.maxRequestSize = std::min(asked.maxRequestSize, kMaxMessage41);
    c.maxResponseSize = std::min(asked.maxResponseSize, kMaxMessage41);
    c.maxResponseSizeCached = std::min(asked.maxResponseSizeCached, kMaxMessage41);
    c.maxOperations = std::min(asked.maxOperations, kMaxOps41);
    c.maxRequests = std::min(asked.maxRequests, kMaxSlots41);
    return c;
}

} // namespace

Nfs41State::Nfs41State(uint32_t leaseSeconds) : lease_(leaseSeconds) {
    restart();
}

void Nfs41State::restart() {
    std::lock_guard<std::mutex> g(lock_);
    clients_.clear();
    sessions_.clear();
    opens_.clear();
    uint32_t previous = instance_;
    do {
        instance_ = randomWord() | 0x01000000u; /* never 0, never the previous one */
    } while (instance_ == previous);
    nextClient_ = (randomWord() & 0xFFFF) + 1;
}

void Nfs41State::setLease(uint32_t seconds) {
    std::lock_guard<std::mutex> g(lock_);
    lease_ = seconds;
}

uint32_t Nfs41State::lease() const {
    std::lock_guard<std::mutex> g(lock_);
    return lease_;
}

void Nfs41State::expire() {
    std::lock_guard<std::mutex> g(lock_);
    auto now = std::chrono::steady_clock::now();
    std::vector<uint64_t> gone;
    for (const auto &[id, c] : clients_) {
        if (now - c.renewed > std::chrono::seconds(lease_))
            gone.push_back(id);
    }
    for (uint64_t id : gone)
        dropClient(id);
}

Nfs41State::Client *Nfs41State::findClient(uint64_t id) {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : &it->second;
}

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

uint64_t Nfs41State::newClientId() {
    return (uint64_t)instance_ << 32 | nextClient_++;
}

StateOther41 Nfs41State::newOther() {
    StateOther41 o{};
    uint64_t n = ++nextOpen_;
    for (int i = 0; i < 4; i++)
        o[i] = (uint8_t)(instance_ >> (24 - 8 * i));
    for (int i = 0; i < 8; i++)
        o[4 + i] = (uint8_t)(n >> (56 - 8 * i));
    return o;
}

ExchangeOutcome Nfs41State::exchangeId(const std::string &owner, uint64_t verifier) {
    std::lock_guard<std::mutex> g(lock_);
    Client *confirmed = nullptr;
    std::vector<uint64_t> unconfirmed;
    for (auto &[id, c] : clients_) {
        if (c.owner != owner)
            continue;
        if (c.confirmed)
            confirmed = &c;
        else
            unconfirmed.push_back(id);
    }
    /* A client that comes again as it was: the same record. */
    if (confirmed != nullptr && confirmed->verifier == verifier) {
        renew(*confirmed);
        return {confirmed->id, confirmed->csSequence + 1, true};
    }
    /* Otherwise a new unconfirmed record, in place of an earlier
     * unconfirmed one; a confirmed record with another verifier (the
     * client restarted) goes when this one is confirmed. */
    for (uint64_t id : unconfirmed)
        dropClient(id);
    Client c;
    c.id = newClientId();
    c.owner = owner;
    c.verifier = verifier;
    uint32_t first = (randomWord() % 1000) + 1;
    c.csSequence = first - 1;
    c.csCached.status = NFS4ERR_SEQ_MISORDERED;
    renew(c);
    clients_[c.id] = c;
    return {c.id, first, false};
}

CreateSessionOutcome Nfs41State::createSession(uint64_t clientId, uint32_t sequence,
                                               const Channel41 &fore, const Channel41 &back) {
    std::lock_guard<std::mutex> g(lock_);
    CreateSessionOutcome out;
    Client *c = findClient(clientId);
    if (c == nullptr) {
        out.status = NFS4ERR_STALE_CLIENTID;
        return out;
    }
    if (sequence == c->csSequence)
        return c->csCached; /* a replay: the result it had */
    if (sequence != c->csSequence + 1) {
        out.status = NFS4ERR_SEQ_MISORDERED;
        return out;
    }
    renew(*c);
    c->csSequence = sequence;
    out.sequence = sequence;
    if (fore.maxRequests == 0 || fore.maxOperations == 0) {
        out.status = NFS4ERR_INVAL;
        c->csCached = out;
        return out;
    }
    if (!c->confirmed) {
        /* Confirmation: a confirmed record of the same owner is replaced. */
        std::vector<uint64_t> replaced;
        for (const auto &[id, other] : clients_) {
            if (id != clientId && other.confirmed && other.owner == c->owner)
                replaced.push_back(id);
        }
        for (uint64_t id : replaced)
            dropClient(id);
        c = findClient(clientId);
        c->confirmed = true;
    }
    SessionId41 sid;
    do {
        for (size_t i = 0; i < sid.size(); i += 4) {
            uint32_t w = randomWord();
            for (size_t k = 0; k < 4; k++)
                sid[i + k] = (uint8_t)(w >> (8 * k));
        }
    } while (sessions_.count(sid) != 0);
    Session s;
    s.clientId = clientId;
    s.fore = grant(fore);
    s.slots.resize(std::max<uint32_t>(s.fore.maxRequests, 1));
    sessions_[sid] = s;
    c->sessions.insert(sid);

    out.sessionId = sid;
    out.flags = 0;
    out.fore = s.fore;
    out.back = grant(back);
    c->csCached = out;
    return out;
}

void Nfs41State::failCreateSession(uint64_t clientId, uint32_t sequence, nfsstat4 status) {
    std::lock_guard<std::mutex> g(lock_);
    Client *c = findClient(clientId);
    if (c == nullptr || sequence != c->csSequence + 1)
        return;
    c->csSequence = sequence;
    c->csCached = CreateSessionOutcome{};
    c->csCached.status = status;
    c->csCached.sequence = sequence;
}

SequenceOutcome Nfs41State::sequence(const SessionId41 &id, uint32_t seqid, uint32_t slot,
                                     uint32_t highestSlot, uint32_t opCount) {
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
    Slot &sl = s.slots[slot];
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
    auto it = sessions_.find(id);
    if (it == sessions_.end() || slot >= it->second.slots.size())
        return;
    Slot &sl = it->second.slots[slot];
    sl.busy = false;
    sl.cached = true;
    sl.reply = reply;
    sl.record = record;
}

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

nfsstat4 Nfs41State::destroySession(const SessionId41 &id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return NFS4ERR_BADSESSION;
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
    if (!c->sessions.empty() || opens)
        return NFS4ERR_CLIENTID_BUSY;
    clients_.erase(clientId);
    return NFS4_OK;
}

OpenOutcome Nfs41State::open(uint64_t clientId, const std::string &owner, const OpenKey41 &file,
                             uint32_t access, uint32_t deny) {
    std::lock_guard<std::mutex> g(lock_);
    OpenOutcome out;
    if (findClient(clientId) == nullptr) {
        out.status = NFS4ERR_EXPIRED;
        return out;
    }
    Open *mine = nullptr;
    StateOther41 myOther{};
    for (auto &[other, o] : opens_) {
        if (o.file.dev != file.dev || o.file.ino != file.ino)
            continue;
        if (o.clientId == clientId && o.owner == owner) {
            mine = &o;
            myOther = other;
            continue;
        }
        if ((access & o.deny) != 0 || (deny & o.access) != 0) {
            out.status = NFS4ERR_SHARE_DENIED;
            return out;
        }
    }
    if (mine != nullptr) {
        /* The same owner opening the file again: one open, upgraded. */
        mine->access |= access;
        mine->deny |= deny;
        out.seqid = ++mine->seqid;
        out.other = myOther;
        return out;
    }
    Open o;
    o.clientId = clientId;
    o.owner = owner;
    o.file = file;
    o.access = access;
    o.deny = deny;
    o.seqid = 1;
    out.other = newOther();
    out.seqid = 1;
    opens_[out.other] = o;
    return out;
}

OpenOutcome Nfs41State::close(uint64_t clientId, uint32_t seqid, const StateOther41 &other,
                              const OpenKey41 &file) {
    std::lock_guard<std::mutex> g(lock_);
    OpenOutcome out;
    auto it = opens_.find(other);
    if (it == opens_.end() || it->second.clientId != clientId || it->second.file.dev != file.dev ||
        it->second.file.ino != file.ino) {
        out.status = NFS4ERR_BAD_STATEID;
        return out;
    }
    if (seqid != 0 && seqid != it->second.seqid) {
        out.status = seqid < it->second.seqid ? NFS4ERR_OLD_STATEID : NFS4ERR_BAD_STATEID;
        return out;
    }
    out.seqid = it->second.seqid + 1;
    out.other = other;
    opens_.erase(it);
    return out;
}
