// The slot table of the simulator's NFSv4.1 sessions (RFC 5661 2.10.6,
// 18.36, 18.46): as many slots as CREATE_SESSION granted, each with its own
// sequence value and reply cache, and the "slots N" fault that grants fewer
// or asks the client to use fewer.
#include "nfs41_fixture.h"

#include <string.h>

// Creates sessions with a chosen number of fore-channel slots and checks what the simulator's slot
// table grants, refuses and replays. sessionWithSlots does the EXCHANGE_ID and CREATE_SESSION
// exchange and reports the granted count. The tests then write slot numbers and sequence values by
// hand into single COMPOUNDs and read the SEQUENCE result through sequenceOk. Fault rules stay in
// the simulator between requests, so the tests that set them send "reset" afterwards.
const char *const kSimAddr = "127.0.0.13";

namespace {

using Slots = Nfs41Fixture;
using Statuses = std::vector<int32_t>;

/* EXCHANGE_ID, then CREATE_SESSION asking for `asked` fore-channel slots;
 * *granted gets ca_maxrequests of the answer. */
Session41 sessionWithSlots(CLIENT *clnt, const std::string &name, uint32_t asked,
                           uint32_t *granted) {
    Compound ex;
    ex.exchangeId(name, 1);
    std::unique_ptr<Reply41> r = send(clnt, ex);
    Session41 s;
    s.clientId = clientIdOf(*r, 0);
    Compound cs;
    cs.createSession(s.clientId, eirSequenceOf(*r, 0), 128, asked);
    r = send(clnt, cs);
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
    // returning a Session41 can't do. The test below therefore guards the read of csr_resok4, a
    // union arm that holds data only with NFS4_OK.
    EXPECT_EQ(statuses(*r), Statuses{NFS4_OK});
    if (r->count() == 1 && r->statusAt(0) == NFS4_OK) {
        s.id = sessionOf(*r, 0);
        *granted = r->at(0)
                       .nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4
                       .csr_fore_chan_attrs.ca_maxrequests;
    }
    return s;
}

// Valid only when the first result is a SEQUENCE with NFS4_OK, because the status selects the
// union arm. The reference points into r, so the reply must outlive it.
const SEQUENCE4resok &sequenceOk(const Reply41 &r) {
    return r.at(0).nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4;
}

TEST_F(Slots, GrantedSlotsAndTheSlotsFault) {
    // Slot numbers start at 0, so a target is one less than a count: "slots 3" on the whole
    // COMPOUND turns 32 asked into 3 granted and a target of 2. A rule on SEQUENCE lowers only the
    // target and leaves the table as granted.
    struct Case {
        const char *what;
        const char *rule; /* a fault rule before the session is made, or null */
        uint32_t asked;   /* ca_maxrequests */
        uint32_t granted;
        uint32_t target; /* sr_target_highest_slotid */
    } cases[] = {
        {"as many as asked", nullptr, 32, 32, 31},
        {"one slot", nullptr, 1, 1, 0},
        {"the array's own limit", nullptr, 1000, 64, 63},
        {"slots on CREATE_SESSION grants fewer", "nfs4 1 slots 4 op=create_session times=1", 32, 4,
         3},
        {"slots on CREATE_SESSION never grants more than asked", "nfs4 1 slots 8 op=create_session",
         2, 2, 1},
        {"slots on SEQUENCE asks for fewer, the table stays", "nfs4 1 slots 2 op=sequence", 32, 32,
         1},
        {"slots on SEQUENCE above the table: the session's highest", "nfs4 1 slots 16 op=sequence",
         4, 4, 3},
        {"slots on SEQUENCE of 1: slot 0 only", "nfs4 1 slots 1 op=sequence", 8, 8, 0},
        {"slots on the whole COMPOUND: both", "nfs4 1 slots 3", 32, 3, 2},
    };
    size_t i = 0;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        // Rules without times= would reach into the next case: "slots 8 op=create_session" would
        // cut the following request for 32 slots.
        ASSERT_EQ(sim->control("reset"), "ok");
        if (cs.rule != nullptr) {
            ASSERT_EQ(sim->control(std::string("fault ") + cs.rule), "ok");
        }
        uint32_t granted = 0;
        // Each case uses an owner name of its own, so it starts as a new client and not as one an
        // earlier case confirmed.
        Session41 s = sessionWithSlots(v4(), "granted-" + std::to_string(i++), cs.asked, &granted);
        EXPECT_EQ(granted, cs.granted);
        const uint32_t highest = granted - 1;
        /* The top slot serves (its first value is 1) and says what the
         * table holds and what the array would like used. */
        Compound top;
        top.sequence(s.id, 1, highest, highest).putRootFh();
        std::unique_ptr<Reply41> r = send(v4(), top);
        ASSERT_EQ(statuses(*r), (Statuses{NFS4_OK, NFS4_OK}));
        EXPECT_EQ(sequenceOk(*r).sr_slotid, highest);
        EXPECT_EQ(sequenceOk(*r).sr_highest_slotid, highest);
        EXPECT_EQ(sequenceOk(*r).sr_target_highest_slotid, cs.target);
        /* One above it is no slot of the session. */
        Compound above;
        // With 4 granted, slots 0 to 3 exist and 4 is the first number outside the table.
        above.sequence(s.id, 1, granted, granted).putRootFh();
        EXPECT_EQ(statuses(*send(v4(), above)), Statuses{NFS4ERR_BADSLOT});
        Compound aboveHighest;
        // Here the slot itself exists and only the highest slot is out of range, which has its own
        // error. With one slot granted, slot 0 has already used value 1, so this also shows that
        // the range check wins over a replay.
        aboveHighest.sequence(s.id, 1, 0, granted).putRootFh();
        EXPECT_EQ(statuses(*send(v4(), aboveHighest)), Statuses{NFS4ERR_BAD_HIGH_SLOT});
    }
    ASSERT_EQ(sim->control("reset"), "ok");
}

TEST_F(Slots, SlotsFaultArguments) {
    struct Case {
        const char *rule;
        bool ok;
    } cases[] = {
        {"fault nfs4 1 slots 1 op=sequence", true},
        {"fault nfs4 1 slots 64 op=create_session times=2", true},
        {"fault nfs4 1 slots 0 op=create_session", false},
        {"fault nfs4 1 slots op=create_session", false},
        {"fault nfs4 1 slots -1", false},
        {"fault nfs4 1 slots 2 3", false},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.rule);
        std::string answer = sim->control(cs.rule);
        if (cs.ok) {
            EXPECT_EQ(answer, "ok");
        } else {
            // rfind with position 0 matches only at the start of the answer, so the wording after
            // the prefix is free to change.
            EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
        }
    }
    ASSERT_EQ(sim->control("reset"), "ok");
}

TEST_F(Slots, EachSlotHasItsOwnSequenceAndReplyCache) {
    uint32_t granted = 0;
    Session41 s = sessionWithSlots(v4(), "independent", 4, &granted);
    ASSERT_EQ(granted, 4u);
    /* Two shapes of request, so that a replay shows whose reply it is:
     * slot 0 asks for the root's handle, slot 2 for ds1's. */
    enum class Ask { Root, Ds1 };
    // The steps share one session and depend on their order. Slot 2's retry asks for the root but
    // must get the four results cached for its earlier ds1 request.
    struct Step {
        const char *what;
        uint32_t slot, seq;
        Ask ask;
        Statuses statuses;
        bool replay;
    } steps[] = {
        {"slot 0 starts at 1", 0, 1, Ask::Root, {NFS4_OK, NFS4_OK, NFS4_OK}, false},
        {"slot 2 starts at 1 too", 2, 1, Ask::Ds1, {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK}, false},
        {"slot 0 goes on", 0, 2, Ask::Root, {NFS4_OK, NFS4_OK, NFS4_OK}, false},
        {"slot 2's retry is slot 2's reply",
         2,
         1,
         Ask::Root,
         {NFS4_OK, NFS4_OK, NFS4_OK, NFS4_OK},
         true},
        {"slot 0's retry is slot 0's latest", 0, 2, Ask::Ds1, {NFS4_OK, NFS4_OK, NFS4_OK}, true},
        {"slot 0's earlier value is gone", 0, 1, Ask::Root, {NFS4ERR_SEQ_MISORDERED}, false},
        {"slot 3 has not seen slot 0's values", 3, 2, Ask::Root, {NFS4ERR_SEQ_MISORDERED}, false},
        {"slot 3 starts at 1", 3, 1, Ask::Root, {NFS4_OK, NFS4_OK, NFS4_OK}, false},
        {"slot 2 goes on from its own value", 2, 2, Ask::Root, {NFS4_OK, NFS4_OK, NFS4_OK}, false},
        {"slot 1 is still fresh", 1, 2, Ask::Root, {NFS4ERR_SEQ_MISORDERED}, false},
    };
    std::string root, ds1;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        Compound c;
        // Slot 3 is the highest of the four granted. The last argument asks for the reply to be
        // cached, which the retry steps need.
        c.sequence(s.id, st.seq, st.slot, 3, true).putRootFh();
        if (st.ask == Ask::Ds1)
            c.lookup("ds1");
        c.getFh();
        sim->clearRecords();
        std::unique_ptr<Reply41> r = send(v4(), c);
        ASSERT_EQ(r->rpc, RPC_SUCCESS);
        EXPECT_EQ(statuses(*r), st.statuses);
        std::vector<JsonValue> calls = sim->calls(kNfsProg, 1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0]["args"]["replay"].asBool(), st.replay);
        if (st.statuses[0] != NFS4_OK)
            continue;
        EXPECT_EQ(sequenceOk(*r).sr_slotid, st.slot);
        EXPECT_EQ(sequenceOk(*r).sr_sequenceid, st.seq);
        std::string fh = handleOf(*r, r->count() - 1);
        // The reply's length, not the question, tells which handle to expect: four results mean
        // that a LOOKUP was performed. The first handle of each kind becomes the reference for
        // later steps.
        std::string &expected = r->count() == 4 ? ds1 : root;
        if (expected.empty())
            expected = fh;
        EXPECT_EQ(fh, expected);
    }
    // Equal handles would make the comparisons above unable to tell one slot's reply from
    // another's.
    EXPECT_NE(root, ds1);
}

} // namespace
