// Which replies show an NFSv4.1 session lost, so that the request is sent
// again on a re-established session: only a refused SEQUENCE (or a reply
// without any result) with one of the loss statuses; the array then ran
// nothing of the request.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include "session_recovery41.h"

namespace {

struct Reply {
    const char *what;
    int32_t compoundStatus;
    std::vector<std::pair<nfs_opnum4, int32_t>> results; // operation, its status
    int32_t expected;
};

// A COMPOUND reply with the given results, each a record whose status is
// the first field (as every result record's is).
class BuiltReply {
  public:
    BuiltReply(int32_t status, const std::vector<std::pair<nfs_opnum4, int32_t>> &results) {
        memset(&res_, 0, sizeof res_);
        res_.status = (nfsstat4)status;
        for (const auto &[op, opStatus] : results) {
            auto r = std::make_unique<nfs_resop4>();
            memset(r.get(), 0, sizeof *r);
            r->resop = op;
            memcpy(&r->nfs_resop4_u, &opStatus, sizeof opStatus);
            res_.resarray.resarray_val[res_.resarray.resarray_len++] = r.get();
            owned_.push_back(std::move(r));
        }
    }
    const COMPOUND4res &res() const { return res_; }

  private:
    COMPOUND4res res_;
    std::vector<std::unique_ptr<nfs_resop4>> owned_;
};

std::unique_ptr<COMPOUND4args> request(nfs_opnum4 first, u_int ops) {
    auto args = std::make_unique<COMPOUND4args>();
    memset(args.get(), 0, sizeof *args);
    args->minorversion = 1;
    args->argarray.argarray_len = ops;
    args->argarray.argarray_val[0].argop = first;
    for (u_int i = 1; i < ops; i++)
        args->argarray.argarray_val[i].argop = OP_PUTROOTFH;
    return args;
}

TEST(SessionRecovery41Test, LossIsARefusedSequenceWithALossStatus) {
    const Reply cases[] = {
        {"bad session", NFS4ERR_BADSESSION, {{OP_SEQUENCE, NFS4ERR_BADSESSION}}, 10052},
        {"dead session", NFS4ERR_DEADSESSION, {{OP_SEQUENCE, NFS4ERR_DEADSESSION}}, 10078},
        {"stale client", NFS4ERR_STALE_CLIENTID, {{OP_SEQUENCE, NFS4ERR_STALE_CLIENTID}}, 10022},
        {"expired", NFS4ERR_EXPIRED, {{OP_SEQUENCE, NFS4ERR_EXPIRED}}, 10011},
        {"misordered slot", NFS4ERR_SEQ_MISORDERED, {{OP_SEQUENCE, NFS4ERR_SEQ_MISORDERED}}, 10063},
        {"a status without any result", NFS4ERR_BADSESSION, {}, 10052},
        {"success", NFS4_OK, {{OP_SEQUENCE, NFS4_OK}, {OP_PUTROOTFH, NFS4_OK}}, NFS4_OK},
        {"a refused SEQUENCE that is no loss",
         NFS4ERR_DELAY,
         {{OP_SEQUENCE, NFS4ERR_DELAY}},
         NFS4_OK},
        // The session answered: whatever a later operation says, the array
        // may have run the operations before it.
        {"a loss status after a good SEQUENCE",
         NFS4ERR_EXPIRED,
         {{OP_SEQUENCE, NFS4_OK}, {OP_PUTROOTFH, NFS4ERR_EXPIRED}},
         NFS4_OK},
        {"a first result that is not the SEQUENCE",
         NFS4ERR_BADSESSION,
         {{OP_PUTROOTFH, NFS4ERR_BADSESSION}},
         NFS4_OK},
        {"a SEQUENCE status other than the reply's",
         NFS4ERR_BADSESSION,
         {{OP_SEQUENCE, NFS4ERR_DELAY}},
         NFS4_OK},
    };
    auto args = request(OP_SEQUENCE, 2);
    for (const Reply &c : cases) {
        SCOPED_TRACE(c.what);
        BuiltReply reply(c.compoundStatus, c.results);
        EXPECT_EQ(session_loss_status_41(*args, reply.res()), c.expected);
    }
}

TEST(SessionRecovery41Test, RequestsWithoutASequenceAreNeverLost) {
    BuiltReply reply(NFS4ERR_STALE_CLIENTID, {{OP_DESTROY_CLIENTID, NFS4ERR_STALE_CLIENTID}});
    EXPECT_EQ(session_loss_status_41(*request(OP_DESTROY_CLIENTID, 1), reply.res()), NFS4_OK);
    EXPECT_EQ(session_loss_status_41(*request(OP_SEQUENCE, 0), reply.res()), NFS4_OK);
}

} // namespace
