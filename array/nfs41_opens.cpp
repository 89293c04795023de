/* Opens of the NFSv4.1 state: share reservations, the open stateids,
 * and the grace period's rule on which opens are allowed. */
#include "nfs41_state.h"

// Bytes 0 to 3 carry instance_ and bytes 4 to 11 the open counter, high byte first: a counter of
// 258 ends in the bytes 1, 2. The caller holds lock_, which keeps two opens from drawing the same
// counter.
StateOther41 Nfs41State::newOther() {
    StateOther41 o{};
    uint64_t n = ++nextOpen_;
    for (int i = 0; i < 4; i++)
        o[i] = (uint8_t)(instance_ >> (24 - 8 * i));
    for (int i = 0; i < 8; i++)
        o[4 + i] = (uint8_t)(n >> (56 - 8 * i));
    return o;
}

OpenOutcome Nfs41State::open(uint64_t clientId, const std::string &owner, const OpenKey41 &file,
                             uint32_t access, uint32_t deny, bool reclaim) {
    std::lock_guard<std::mutex> g(lock_);
    OpenOutcome out;
    Client *client = findClient(clientId);
    if (client == nullptr) {
        out.status = NFS4ERR_EXPIRED;
        return out;
    }
    /* Grace (RFC 5661 8.4.2, 18.51.3): reclaims only until the client's
     * RECLAIM_COMPLETE, new state only after it. */
    bool reclaiming = inGraceLocked() && !client->reclaimComplete;
    // Both mismatches end here: with grace running and no RECLAIM_COMPLETE yet, a plain open gets
    // NFS4ERR_GRACE; in the other case a reclaim gets NFS4ERR_NO_GRACE.
    if (reclaim != reclaiming) {
        out.status = reclaim ? NFS4ERR_NO_GRACE : NFS4ERR_GRACE;
        return out;
    }
    Open *mine = nullptr;
    StateOther41 myOther{};
    // The scan goes on after it finds the owner's own open, since a later entry of another owner
    // can still refuse the upgrade.
    for (auto &[other, o] : opens_) {
        if (o.file.dev != file.dev || o.file.ino != file.ino)
            continue;
        if (o.clientId == clientId && o.owner == owner) {
            mine = &o;
            myOther = other;
            continue;
        }
        // Access 3 against another open's deny 2 has bit 2 in common, so it is refused; the test
        // runs in both directions.
        if ((access & o.deny) != 0 || (deny & o.access) != 0) {
            out.status = NFS4ERR_SHARE_DENIED;
            return out;
        }
    }
    if (mine != nullptr) {
        /* The same owner opening the file again: one open, upgraded. */
        mine->access |= access;
        mine->deny |= deny;
        // The stateid keeps its other part and only the seqid moves on, so a close with the
        // earlier seqid gets NFS4ERR_OLD_STATEID.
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
    // A seqid of 0 skips this check. With 3 stored, 2 is old and 4 is bad.
    if (seqid != 0 && seqid != it->second.seqid) {
        out.status = seqid < it->second.seqid ? NFS4ERR_OLD_STATEID : NFS4ERR_BAD_STATEID;
        return out;
    }
    out.seqid = it->second.seqid + 1;
    out.other = other;
    opens_.erase(it);
    return out;
}
