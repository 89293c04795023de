/* Client records of the NFSv4.1 state: EXCHANGE_ID by the case table of
 * RFC 5661 18.35.4 and CREATE_SESSION by the phases of 18.36.4. */
#include <algorithm>

#include "nfs41_state.h"

namespace {

constexpr uint32_t kCreateSessionFlags = CREATE_SESSION4_FLAG_PERSIST |
                                         CREATE_SESSION4_FLAG_CONN_BACK_CHAN |
                                         CREATE_SESSION4_FLAG_CONN_RDMA;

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

/* Why a CREATE_SESSION that is neither a replay nor misordered fails. */
nfsstat4 checkSessionRequest(const SessionRequest41 &req, const std::string &principal) {
    if (req.principal != principal)
        return NFS4ERR_CLID_INUSE; /* another principal, or a clashing client ID */
    if ((req.flags & ~kCreateSessionFlags) != 0)
        return NFS4ERR_INVAL;
    /* A channel that could never carry a SEQUENCE: no slot, no operation,
     * or too few bytes for its request or reply (RFC 5661 18.36.3). */
    if (req.fore.maxRequests == 0 || req.fore.maxOperations == 0 ||
        req.fore.maxRequestSize < kMinSequenceRequest41 ||
        req.fore.maxResponseSize < kMinSequenceReply41)
        return NFS4ERR_TOOSMALL;
    return NFS4_OK;
}

} // namespace

void Nfs41State::findOwner(const std::string &owner, Client *&confirmed, Client *&unconfirmed) {
    confirmed = unconfirmed = nullptr;
    for (auto &[id, c] : clients_) {
        if (c.owner == owner)
            (c.confirmed ? confirmed : unconfirmed) = &c;
    }
}

bool Nfs41State::hasState(uint64_t id) const {
    auto it = clients_.find(id);
    if (it != clients_.end() && !it->second.sessions.empty())
        return true;
    return std::any_of(opens_.begin(), opens_.end(),
                       [&](const auto &o) { return o.second.clientId == id; });
}

Nfs41State::Client &Nfs41State::addUnconfirmed(const std::string &owner, uint64_t verifier,
                                               const std::string &principal) {
    Client c;
    c.id = newClientId();
    c.owner = owner;
    c.principal = principal;
    c.verifier = verifier;
    uint32_t first = (randomWord41() % 1000) + 1;
    c.csSequence = first - 1;
    c.csCached.status = NFS4ERR_SEQ_MISORDERED;
    renew(c);
    return clients_[c.id] = c;
}

ExchangeOutcome Nfs41State::exchangeId(const std::string &owner, uint64_t verifier,
                                       const std::string &principal, bool update) {
    std::lock_guard<std::mutex> g(lock_);
    ExchangeOutcome out;
    Client *confirmed, *unconfirmed;
    findOwner(owner, confirmed, unconfirmed);
    if (update) {
        /* Cases 6 to 9: an update leaves every record as it is. */
        if (confirmed == nullptr)
            out.status = NFS4ERR_NOENT;
        else if (confirmed->verifier != verifier)
            out.status = NFS4ERR_NOT_SAME;
        else if (confirmed->principal != principal)
            out.status = NFS4ERR_PERM;
        else {
            renew(*confirmed);
            out = {NFS4_OK, confirmed->id, confirmed->csSequence + 1, true};
        }
        return out;
    }
    if (confirmed != nullptr && confirmed->principal != principal) {
        /* Case 3, a collision: the other client keeps a record that has
         * state (its lease is running: expire() came first); one without
         * state goes, as if the owner were new. */
        if (hasState(confirmed->id)) {
            out.status = NFS4ERR_CLID_INUSE;
            return out;
        }
        dropClient(confirmed->id);
        findOwner(owner, confirmed, unconfirmed);
    }
    /* Case 4 (and 5 asked again): an unconfirmed record is replaced. */
    if (unconfirmed != nullptr) {
        dropClient(unconfirmed->id);
        findOwner(owner, confirmed, unconfirmed);
    }
    if (confirmed != nullptr && confirmed->verifier == verifier) {
        /* Case 2: the client again, as it was. */
        renew(*confirmed);
        return {NFS4_OK, confirmed->id, confirmed->csSequence + 1, true};
    }
    /* Cases 1 and 5: a new unconfirmed record; a confirmed one with another
     * verifier (the client restarted) goes when this one is confirmed. */
    Client &c = addUnconfirmed(owner, verifier, principal);
    return {NFS4_OK, c.id, c.csSequence + 1, false};
}

CreateSessionOutcome Nfs41State::createSession(const SessionRequest41 &req) {
    std::lock_guard<std::mutex> g(lock_);
    CreateSessionOutcome out;
    Client *c = findClient(req.clientId);
    if (c == nullptr) {
        out.status = NFS4ERR_STALE_CLIENTID;
        return out;
    }
    if (req.sequence == c->csSequence)
        return c->csCached; /* a replay: the result it had */
    if (req.sequence != c->csSequence + 1) {
        out.status = NFS4ERR_SEQ_MISORDERED;
        return out;
    }
    renew(*c);
    c->csSequence = req.sequence;
    out.sequence = req.sequence;
    if ((out.status = checkSessionRequest(req, c->principal)) != NFS4_OK) {
        c->csCached = out;
        return out;
    }
    if (!c->confirmed) {
        /* Confirmation: a confirmed record of the same owner is replaced. */
        std::vector<uint64_t> replaced;
        for (const auto &[id, other] : clients_) {
            if (id != req.clientId && other.confirmed && other.owner == c->owner)
                replaced.push_back(id);
        }
        for (uint64_t id : replaced)
            dropClient(id);
        c = findClient(req.clientId);
        c->confirmed = true;
    }
    SessionId41 sid;
    do {
        for (size_t i = 0; i < sid.size(); i += 4) {
            uint32_t w = randomWord41();
            for (size_t k = 0; k < 4; k++)
                sid[i + k] = (uint8_t)(w >> (8 * k));
        }
    } while (sessions_.count(sid) != 0);
    Session s;
    s.clientId = req.clientId;
    s.fore = grant(req.fore);
    s.slots.resize(std::max<uint32_t>(s.fore.maxRequests, 1));
    s.conns.insert(req.conn);
    sessions_[sid] = s;
    c->sessions.insert(sid);

    out.sessionId = sid;
    out.flags = 0; /* no persistent cache, no back channel, no RDMA */
    out.fore = s.fore;
    out.back = grant(req.back);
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
