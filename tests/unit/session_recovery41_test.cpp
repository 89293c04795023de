// Which replies show an NFSv4.1 session lost, so that the request is sent
// again on a re-established session: only a refused SEQUENCE (or a reply
// without any result) with one of the loss statuses; the array then ran
// nothing of the request.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "recovery41.h"
#include "vaai_utils.h"

namespace {

// One row of the loss table. The expected value is the loss status itself, or NFS4_OK when the
// reply must not lead to a new session.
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
    // Each result gets its own heap record, because the reply holds pointers: growing owned_ moves
    // the unique_ptrs but not the records they own. An empty list leaves a reply of length 0. The
    // caller must keep the list within the reply's fixed array, as no bound is checked here.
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
    // Keeps the records alive that res_ points to, so a reference from res() is good only as long
    // as this object.
    std::vector<std::unique_ptr<nfs_resop4>> owned_;
};

// Builds a zeroed minor version 1 request, so a SEQUENCE in it starts with slot 0, value 0 and a
// zero session ID. The first operation is written even when ops is 0: the array then has length 0
// but still names first in its unused element.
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

// The rows pin down one order of decision. With no results the COMPOUND's status counts; otherwise
// the first result must be the SEQUENCE, and its own status counts. For example, BADSESSION on the
// COMPOUND with DELAY on the SEQUENCE gives NFS4_OK, while NFS4_OK on the COMPOUND with BADSESSION
// on the SEQUENCE gives 10052. The loss values are written as plain numbers, so a wrong constant
// would show too.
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
        // The SEQUENCE's refusal is the verdict on the session, whatever
        // the COMPOUND's status claims.
        {"a refused SEQUENCE in a COMPOUND that claims success",
         NFS4_OK,
         {{OP_SEQUENCE, NFS4ERR_BADSESSION}},
         10052},
        {"a refused SEQUENCE followed by results",
         NFS4ERR_BADSESSION,
         {{OP_SEQUENCE, NFS4ERR_BADSESSION}, {OP_PUTROOTFH, NFS4_OK}},
         10052},
    };
    auto args = request(OP_SEQUENCE, 2);
    for (const Reply &c : cases) {
        SCOPED_TRACE(c.what);
        BuiltReply reply(c.compoundStatus, c.results);
        EXPECT_EQ(session_loss_status_41(*args, reply.res()), c.expected);
    }
}

// What a reply says of the request's SEQUENCE, before anything else of it
// is believed.
TEST(SessionRecovery41Test, TheSequenceResultIsCheckedAgainstTheRequest) {
    // Goes into both the request and the good results, so a row that changes one part of the ID in
    // the reply makes a mismatch in that part alone.
    const sessionid4 sent = {{7, 8}, 0x0102030405060708ULL};
    struct Case {
        const char *what;
        int32_t compoundStatus;
        std::vector<std::pair<nfs_opnum4, int32_t>> results;
        // Applied after the result has been filled to match the request, so each row changes just
        // what it is about; null leaves the match.
        std::function<void(SEQUENCE4resok &)> spoil; // the SEQUENCE result, when it succeeded
        SequenceVerdict verdict;
        // The SEQUENCE's own status where it has a result, even if the verdict is Contradicted;
        // the COMPOUND's where there are no results.
        int32_t status;
        // True in the rows where a refused SEQUENCE is the sole result and the COMPOUND carries
        // the same status. A failure without results is Refused too, but not proven.
        bool proven;
    } cases[] = {
        {"the request's own result",
         NFS4_OK,
         {{OP_SEQUENCE, 0}, {OP_PUTROOTFH, 0}},
         nullptr,
         SequenceVerdict::Accepted,
         NFS4_OK,
         false},
        {"a failure after the SEQUENCE",
         NFS4ERR_NOENT,
         {{OP_SEQUENCE, 0}, {OP_PUTROOTFH, NFS4ERR_NOENT}},
         nullptr,
         SequenceVerdict::Accepted,
         NFS4_OK,
         false},
        {"another session",
         NFS4_OK,
         {{OP_SEQUENCE, 0}, {OP_PUTROOTFH, 0}},
         [](SEQUENCE4resok &ok) { ok.sr_sessionid.sessionid++; },
         SequenceVerdict::Contradicted,
         NFS4_OK,
         false},
        {"another client's session",
         NFS4_OK,
         {{OP_SEQUENCE, 0}, {OP_PUTROOTFH, 0}},
         [](SEQUENCE4resok &ok) { ok.sr_sessionid.clientid.clientid++; },
         SequenceVerdict::Contradicted,
         NFS4_OK,
         false},
        {"the value before (a cached reply)",
         NFS4_OK,
         {{OP_SEQUENCE, 0}, {OP_PUTROOTFH, 0}},
         [](SEQUENCE4resok &ok) { ok.sr_sequenceid--; },
         SequenceVerdict::Contradicted,
         NFS4_OK,
         false},
        {"another slot",
         NFS4_OK,
         {{OP_SEQUENCE, 0}, {OP_PUTROOTFH, 0}},
         [](SEQUENCE4resok &ok) { ok.sr_slotid = 1; },
         SequenceVerdict::Contradicted,
         NFS4_OK,
         false},
        {"a highest slot lowered to the slot used",
         NFS4_OK,
         {{OP_SEQUENCE, 0}, {OP_PUTROOTFH, 0}},
         [](SEQUENCE4resok &ok) {
             // Replaces the 7 set by the loop with the lowest value that still covers slot 0: a
             // highest slot equal to the slot used is accepted.
             ok.sr_slotid = 0;
             ok.sr_highest_slotid = 0;
         },
         SequenceVerdict::Accepted,
         NFS4_OK,
         false},
        {"a refusal alone",
         NFS4ERR_DELAY,
         {{OP_SEQUENCE, NFS4ERR_DELAY}},
         nullptr,
         SequenceVerdict::Refused,
         NFS4ERR_DELAY,
         true},
        {"a lost session alone",
         NFS4ERR_BADSESSION,
         {{OP_SEQUENCE, NFS4ERR_BADSESSION}},
         nullptr,
         SequenceVerdict::Refused,
         NFS4ERR_BADSESSION,
         true},
        {"a refusal in a COMPOUND that claims success",
         NFS4_OK,
         {{OP_SEQUENCE, NFS4ERR_BADSESSION}},
         nullptr,
         SequenceVerdict::Contradicted,
         NFS4ERR_BADSESSION,
         false},
        {"a refusal followed by results",
         NFS4ERR_DELAY,
         {{OP_SEQUENCE, NFS4ERR_DELAY}, {OP_PUTROOTFH, 0}},
         nullptr,
         SequenceVerdict::Contradicted,
         NFS4ERR_DELAY,
         false},
        {"a first result of another operation",
         NFS4_OK,
         {{OP_PUTROOTFH, 0}},
         nullptr,
         SequenceVerdict::Contradicted,
         NFS4_OK,
         false},
        {"success without any result",
         NFS4_OK,
         {},
         nullptr,
         SequenceVerdict::Contradicted,
         NFS4_OK,
         false},
        // Nothing ran, but nothing proves the slot untouched either.
        {"a failure without any result",
         NFS4ERR_DELAY,
         {},
         nullptr,
         SequenceVerdict::Refused,
         NFS4ERR_DELAY,
         false},
    };
    auto args = request(OP_SEQUENCE, 2);
    // A reference into the request, so the slot change after the loop is seen by the later checks
    // as well.
    SEQUENCE4args &seq = args->argarray.argarray_val[0].nfs_argop4_u.opsequence;
    seq.sa_sessionid = sent;
    // Any value with a predecessor would do; the cached-reply row sends back 40. The slot stays 0
    // from the zeroed request.
    seq.sa_sequenceid = 41;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BuiltReply reply(c.compoundStatus, c.results);
        COMPOUND4res &res = const_cast<COMPOUND4res &>(reply.res());
        // The success fields exist just when the SEQUENCE succeeded; in a refusal the union holds
        // the status, so there is nothing to fill or spoil.
        if (!c.results.empty() && c.results[0].first == OP_SEQUENCE && c.results[0].second == 0) {
            SEQUENCE4resok &ok =
                res.resarray.resarray_val[0]->nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4;
            ok.sr_sessionid = sent;
            ok.sr_sequenceid = 41;
            // Well above slot 0, so the row that answers with slot 1 stays under this limit and is
            // contradicted for naming another slot than the request.
            ok.sr_highest_slotid = 7;
            if (c.spoil)
                c.spoil(ok);
        }
        SequenceCheck check = check_sequence_result(*args, res);
        EXPECT_EQ((int)check.verdict, (int)c.verdict);
        EXPECT_EQ(check.status, c.status);
        EXPECT_EQ(check.proven, c.proven);
        // A reason is given exactly when the reply contradicts the request, not for a plain
        // refusal.
        EXPECT_EQ(check.why != nullptr, c.verdict == SequenceVerdict::Contradicted);
    }
    /* A slot beyond the highest the server says it has cannot be the one
     * it used. */
    seq.sa_slotid = 2;
    BuiltReply high(NFS4_OK, {{OP_SEQUENCE, 0}, {OP_PUTROOTFH, 0}});
    SEQUENCE4resok &ok = const_cast<COMPOUND4res &>(high.res())
                             .resarray.resarray_val[0]
                             ->nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4;
    ok.sr_sessionid = sent;
    ok.sr_sequenceid = 41;
    // Slot, value and session all match the request here, which leaves the highest slot of 1 as
    // the one thing wrong with the reply.
    ok.sr_slotid = 2;
    ok.sr_highest_slotid = 1;
    EXPECT_EQ((int)check_sequence_result(*args, high.res()).verdict,
              (int)SequenceVerdict::Contradicted);
    // The same reply with the limit raised to the slot itself: 2 covers slot 2, so the verdict
    // turns to Accepted.
    ok.sr_highest_slotid = 2;
    EXPECT_EQ((int)check_sequence_result(*args, high.res()).verdict,
              (int)SequenceVerdict::Accepted);

    /* A request without a SEQUENCE is not judged by it. */
    BuiltReply other(NFS4_OK, {{OP_DESTROY_CLIENTID, 0}});
    // The temporary request lives until the end of the full expression, long enough for the check
    // to read it.
    EXPECT_EQ((int)check_sequence_result(*request(OP_DESTROY_CLIENTID, 1), other.res()).verdict,
              (int)SequenceVerdict::Accepted);
}

// NFS4ERR_STALE_CLIENTID counts as a loss on a SEQUENCE, but here the request has none, so there
// is no session whose loss the reply could show.
TEST(SessionRecovery41Test, RequestsWithoutASequenceAreNeverLost) {
    BuiltReply reply(NFS4ERR_STALE_CLIENTID, {{OP_DESTROY_CLIENTID, NFS4ERR_STALE_CLIENTID}});
    EXPECT_EQ(session_loss_status_41(*request(OP_DESTROY_CLIENTID, 1), reply.res()), NFS4_OK);
    // A request of length 0 whose unused first element still says OP_SEQUENCE; it must not be
    // taken for a lost session either.
    EXPECT_EQ(session_loss_status_41(*request(OP_SEQUENCE, 0), reply.res()), NFS4_OK);
}

} // namespace
