/* The baseline of the NFSv4.1 session start: a minimal client on libtirpc
 * that sends the plug-in's COMPOUNDs and nothing else. A start makes the
 * plug-in's connection (portmapper look-up, TCP connection, AUTH_UNIX),
 * registers with EXCHANGE_ID when it holds no client ID, sends
 * CREATE_SESSION with the next csa_sequence and, for the first session of
 * its client ID only, SEQUENCE and RECLAIM_COMPLETE. It registers under a
 * client owner of its own, so that it never shares a client with the
 * plug-in or another minimal client. */
#ifndef VELTRA_BENCH_DIRECT_CLIENT41_H
#define VELTRA_BENCH_DIRECT_CLIENT41_H

#include <stdint.h>

#include <string>

#include <rpc/rpc.h>

#include "bare_rpc.h"

struct nfs_argop4;
struct COMPOUND4res;

class DirectClient41 {
  public:
    /* owner: the client owner sent in EXCHANGE_ID; releaseSeconds: the
     * implementation date, as the plug-in sends it. */
    DirectClient41(std::string owner, int64_t releaseSeconds);
    ~DirectClient41() { end(); }
    DirectClient41(const DirectClient41 &) = delete;
    DirectClient41 &operator=(const DirectClient41 &) = delete;

    bool start(const std::string &addr, std::string *error);
    /* DESTROY_SESSION, then the connection closed. */
    void end();
    /* DESTROY_CLIENTID over a connection of its own, as the plug-in's
     * release does: the next start registers anew. */
    bool forgetClient(const std::string &addr, std::string *error);

    /* One COMPOUND on the session: ops[0] becomes its SEQUENCE (slot 0,
     * the slot's next value), ops[1..count) are the caller's. The reply's
     * status, -1 when the call failed; *res is released with releaseReply
     * either way. */
    int32_t sequenced(nfs_argop4 *ops, unsigned count, COMPOUND4res *res);
    static void releaseReply(COMPOUND4res *res);
    /* From now until the session's end, sequenced() sends records built by
     * hand on the connection's socket (see BareRpc), not library calls. */
    bool useBareRecords();

  private:
    std::string owner_;
    int64_t releaseSeconds_;
    uint64_t verifier_;
    CLIENT *clnt_ = nullptr;
    int sock_ = -1;
    bool registered_ = false;
    uint64_t clientId_ = 0;
    uint32_t nextSequence_ = 0; /* csa_sequence of the next CREATE_SESSION */
    bool reclaimed_ = false;
    char sessionId_[16] = {};
    uint32_t slotSequence_ = 1; /* sa_sequenceid of the session's next request */
    BareRpc bare_;
};

#endif
