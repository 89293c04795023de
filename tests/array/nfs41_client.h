/* A plain NFSv4.1 client for the simulator tests: COMPOUND requests in the
 * standard shapes of nfs41_prot.x, built operation by operation, sent with
 * libtirpc, and their replies. */
#ifndef VELTRA_TEST_NFS41_CLIENT_H
#define VELTRA_TEST_NFS41_CLIENT_H

#include "sim_client.h" /* the RPC headers in the order this library needs */

#include <stdint.h>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "nfs41_prot.h"

using SessionBytes = std::array<uint8_t, NFS4_SESSIONID_SIZE>;

struct StateId {
    uint32_t seqid = 0;
    std::string other = std::string(NFS4_OTHER_SIZE, '\0');
};

/* The current stateid of RFC 8881 16.2.3.1.2: seqid 1, other all zero. */
inline StateId currentStateId() {
    StateId s;
    s.seqid = 1;
    return s;
}

class Compound {
  public:
    explicit Compound(const std::string &tag = "sim-test", uint32_t minorversion = 1);
    Compound(const Compound &) = delete;
    Compound &operator=(const Compound &) = delete;

    /* cacheThis: sa_cachethis, the whole reply kept for a retry. */
    Compound &sequence(const SessionBytes &session, uint32_t seqid, uint32_t slot = 0,
                       uint32_t highestSlot = 0, bool cacheThis = false);
    Compound &exchangeId(const std::string &owner, uint64_t verifier, uint32_t flags = 0);
    Compound &createSession(uint64_t clientId, uint32_t sequence, uint32_t maxOperations = 128,
                            uint32_t maxRequests = 32);
    Compound &reclaimComplete(bool oneFs = false);
    Compound &destroySession(const SessionBytes &session);
    /* dir: channel_dir_from_client4 (CDFC4_FORE, ...). */
    Compound &bindConnToSession(const SessionBytes &session, uint32_t dir);
    /* GETATTR of these attribute numbers. */
    Compound &getAttr(const std::vector<uint32_t> &attrs);
    Compound &destroyClientId(uint64_t clientId);
    Compound &putRootFh();
    Compound &putFh(const std::string &handle);
    Compound &getFh();
    Compound &saveFh();
    Compound &restoreFh();
    Compound &lookup(const std::string &name);
    /* One LOOKUP per component of a path ("ds1/vm1/disk.vmdk"). */
    Compound &lookupPath(const std::string &path);
    /* OPEN with CLAIM_NULL; create: UNCHECKED4 (or guarded: GUARDED4). */
    Compound &open(const std::string &name, uint32_t access, uint32_t deny, bool create,
                   const std::string &owner = "", bool guarded = false);
    /* OPEN with any other claim type: CLAIM_FH, CLAIM_PREVIOUS (delegation
     * none), CLAIM_DELEG_PREV_FH, CLAIM_DELEG_CUR_FH (an all-zero
     * stateid), CLAIM_DELEGATE_CUR and CLAIM_DELEGATE_PREV (of file). */
    Compound &openClaim(uint32_t claim, uint32_t access, uint32_t deny, const std::string &owner,
                        bool create = false, const std::string &file = "x");
    Compound &close(const StateId &stateid, uint32_t seqid = 0);
    Compound &vaai(bool clone, bool estats, bool reserveSpace,
                   const std::string &versioninfo = "ds1::(127.0.0.1, 1.2.0)");
    /* An operation without arguments, or one outside the protocol. */
    Compound &raw(uint32_t op);

    size_t size() const { return ops_.size(); }
    /* The last operation added, to change an argument the builders fix. */
    nfs_argop4 &last() { return ops_.back(); }
    /* The XDR encoding of the request (for raw sends). */
    std::string encode() const;
    COMPOUND4args *args();

  private:
    nfs_argop4 &add(uint32_t op);
    char *keep(const std::string &bytes);

    std::deque<std::string> texts_;
    std::deque<nfs_impl_id4> implIds_;
    std::deque<callback_sec_parms4> secParms_;
    std::vector<nfs_argop4> ops_;
    COMPOUND4args args_{};
};

/* A decoded reply, released with it. */
struct Reply41 {
    enum clnt_stat rpc = RPC_FAILED;
    COMPOUND4res res{};

    Reply41() = default;
    ~Reply41();
    Reply41(const Reply41 &) = delete;
    Reply41 &operator=(const Reply41 &) = delete;

    nfsstat4 status() const { return res.status; }
    size_t count() const { return res.resarray.resarray_len; }
    const nfs_resop4 &at(size_t i) const { return res.resarray.resarray_val[i]; }
    uint32_t op(size_t i) const { return (uint32_t)at(i).resop; }
    /* The status every result begins with. */
    int32_t statusAt(size_t i) const;
    std::string tag() const;
};

std::unique_ptr<Reply41> send(CLIENT *clnt, Compound &c);
/* The request as raw bytes on a connection of its own (for operations
 * outside the protocol, which libtirpc will not encode); the reply decoded
 * from after its 24-byte accepted header. *replyBytes gets that reply. */
std::unique_ptr<Reply41> sendRaw(const std::string &addr, uint16_t port, const Compound &c,
                                 std::string *replyBytes = nullptr);
/* A raw COMPOUND reply (accepted header of 24 bytes, then the results). */
std::unique_ptr<Reply41> decodeReply41(const std::string &reply);

/* What EXCHANGE_ID and CREATE_SESSION give a client. */
struct Session41 {
    uint64_t clientId = 0;
    uint32_t csSequence = 0; /* the next CREATE_SESSION's */
    SessionBytes id{};
    uint32_t nextSeq = 1; /* slot 0 */
};

uint64_t clientIdOf(const Reply41 &r, size_t i);
uint32_t eirSequenceOf(const Reply41 &r, size_t i);
uint32_t eirFlagsOf(const Reply41 &r, size_t i);
SessionBytes sessionOf(const Reply41 &r, size_t i);
std::string handleOf(const Reply41 &r, size_t i);
StateId stateIdOf(const Reply41 &r, size_t i);

/* EXCHANGE_ID then CREATE_SESSION for owner; failures as test failures. */
Session41 openSession(CLIENT *clnt, const std::string &owner, uint64_t verifier = 7);

std::string hexOfSession(const SessionBytes &s);

#endif
