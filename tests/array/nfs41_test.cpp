// The simulator as a strict NFSv4.1 server, seen by a plain libtirpc client
// in the standard shapes: COMPOUND framing, client IDs, sessions and slots,
// the pseudo root, opens, the vendor operation, the lease, restarts, fault
// rules naming versions and operations, and the call record.
#include "sim_fixture.h"
#include "nfs41_client.h"

#include <rpc/pmap_clnt.h>
#include <string.h>

#include <chrono>
#include <thread>

// Drives the simulator over real RPC connections and checks the decoded replies, the exported
// files and the simulator's own call records. Most tests open a session, build COMPOUNDs whose
// SEQUENCE values come from the Session41, send them and compare the status of each performed
// operation. Fault rules, the lease and restarts are set through control commands and stay in
// force until changed, so the order of commands and requests matters. Sequence values are taken
// when a request is built, and requests must therefore be sent in the order they were built.
// attributeValues and vendorResult unpack the vendor operation's answers.
const char *const kSimAddr = "127.0.0.8";

namespace {

using Clock = std::chrono::steady_clock;

// Gives each test a server without clients or sessions and a version 4 connection to it. The long
// lease keeps sessions alive however slowly a test runs; the lease test shortens it itself, and
// the next SetUp puts it back. The base SetUp must run first, because the control commands and the
// port need the running simulator.
class Nfs41Test : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(sim->control("restart"), "ok");
        ASSERT_EQ(sim->control("lease 3600"), "ok");
        v4c = std::make_unique<TcpClient>(kSimAddr, sim->nfsPort(), kNfsProg, 4);
        ASSERT_TRUE(v4c->ok());
    }
    CLIENT *v4() const { return v4c->get(); }

    /* SEQUENCE on slot 0 with the session's next value, then the rest. */
    Compound &inSession(Compound &c, Session41 &s) { return c.sequence(s.id, s.nextSeq++); }

    // Made in SetUp because the port is known only once the simulator runs. Tests borrow the raw
    // CLIENT through v4() and must not destroy it.
    std::unique_ptr<TcpClient> v4c;
};

// The server stops at the first failure, so the length of the list shows how far a COMPOUND got.
// Comparing whole lists checks both the error and the place where it happened.
std::vector<int32_t> statuses(const Reply41 &r) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < r.count(); i++)
        out.push_back(r.statusAt(i));
    return out;
}

TEST_F(Nfs41Test, VersionFourIsServedAndRegisteredBesideVersionThree) {
    struct sockaddr_in a = ipv4Addr(kSimAddr);
    EXPECT_EQ(pmap_getport(&a, kNfsProg, 4, IPPROTO_TCP), sim->nfsPort());
    struct timeval tv = {5, 0};
    EXPECT_EQ(clnt_call(v4(), NFSPROC4_NULL, xdrVoid(), nullptr, xdrVoid(), nullptr, tv),
              RPC_SUCCESS);
    // Version 5 lies just above the served range. The server must refuse the call at the RPC level
    // and name 3 and 4 as the lowest and highest versions it serves.
    TcpClient v5(kSimAddr, sim->nfsPort(), kNfsProg, 5);
    ASSERT_TRUE(v5.ok());
    EXPECT_EQ(clnt_call(v5.get(), 0, xdrVoid(), nullptr, xdrVoid(), nullptr, tv),
              RPC_PROGVERSMISMATCH);
    // re_vers is filled in for a version mismatch, so these reads depend on the result checked
    // just above.
    EXPECT_EQ(v5.lastError().re_vers.low, 3u);
    EXPECT_EQ(v5.lastError().re_vers.high, 4u);
}

TEST_F(Nfs41Test, OnlyMinorVersionOneIsServed) {
    // Values on both sides of 1 are tried. No operation may be performed, hence the empty result
    // list, but the tag must still come back unchanged.
    for (uint32_t minor : {0u, 2u, 7u}) {
        SCOPED_TRACE(minor);
        Compound c("minor", minor);
        c.putRootFh().getFh();
        std::unique_ptr<Reply41> r = send(v4(), c);
        ASSERT_EQ(r->rpc, RPC_SUCCESS);
        EXPECT_EQ(r->status(), NFS4ERR_MINOR_VERS_MISMATCH);
        EXPECT_EQ(r->count(), 0u);
        EXPECT_EQ(r->tag(), "minor");
    }
}

TEST_F(Nfs41Test, TheFirstOperationDecidesWhetherASessionIsNeeded) {
    Session41 s = openSession(v4(), "first-op");
    // The lambdas that capture s take their sequence value only when the case runs, so the values
    // follow the order of the table. A case that sends SEQUENCE uses one up even if a later
    // operation fails. The misplaced SEQUENCE with value 99 must not touch the slot, or the cases
    // after it would be refused.
    struct Case {
        const char *what;
        std::function<void(Compound &)> build;
        std::vector<uint32_t> ops;
        std::vector<int32_t> statuses;
    } cases[] = {
        {"an operation that needs a session, alone",
         [](Compound &c) { c.putRootFh().getFh(); },
         {OP_PUTROOTFH},
         {NFS4ERR_OP_NOT_IN_SESSION}},
        {"EXCHANGE_ID without SEQUENCE must be alone",
         [](Compound &c) { c.exchangeId("x", 1).putRootFh(); },
         {OP_EXCHANGE_ID},
         {NFS4ERR_NOT_ONLY_OP}},
        {"SEQUENCE only first",
         [&](Compound &c) { c.sequence(s.id, s.nextSeq++).putRootFh().sequence(s.id, 99); },
         {OP_SEQUENCE, OP_PUTROOTFH, OP_SEQUENCE},
         {NFS4_OK, NFS4_OK, NFS4ERR_SEQUENCE_POS}},
        {"an operation this server does not do",
         [&](Compound &c) { c.sequence(s.id, s.nextSeq++).putRootFh().raw(OP_READLINK); },
         {OP_SEQUENCE, OP_PUTROOTFH, OP_READLINK},
         {NFS4_OK, NFS4_OK, NFS4ERR_NOTSUPP}},
        {"an operation outside the protocol",
         [&](Compound &c) { c.sequence(s.id, s.nextSeq++).putRootFh().raw(99).getFh(); },
         {OP_SEQUENCE, OP_PUTROOTFH, OP_ILLEGAL},
         {NFS4_OK, NFS4_OK, NFS4ERR_OP_ILLEGAL}},
        {"outside the protocol as the first",
         [](Compound &c) { c.raw(76).getFh(); },
         {OP_ILLEGAL},
         {NFS4ERR_OP_ILLEGAL}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Compound c;
        cs.build(c);
        std::unique_ptr<Reply41> r = sendRaw(kSimAddr, sim->nfsPort(), c);
        ASSERT_EQ(r->rpc, RPC_SUCCESS);
        // Operation numbers are compared as well as statuses, because a number outside the
        // protocol comes back as OP_ILLEGAL: the request's 99 and 76 don't appear in the reply.
        // READLINK is in the protocol, so it keeps its own number and gets NFS4ERR_NOTSUPP.
        std::vector<uint32_t> ops;
        for (size_t i = 0; i < r->count(); i++)
            ops.push_back(r->op(i));
        EXPECT_EQ(ops, cs.ops);
        EXPECT_EQ(statuses(*r), cs.statuses);
        EXPECT_EQ(r->status(), cs.statuses.back()) << "the status of the last one performed";
    }
}

TEST_F(Nfs41Test, ExchangeIdKeepsAConfirmedClientAndReplacesARestartedOne) {
    Compound ex1;
    ex1.exchangeId("owner-a", 1);
    std::unique_ptr<Reply41> r = send(v4(), ex1);
    ASSERT_EQ(statuses(*r), std::vector<int32_t>{NFS4_OK});
    // The 64-bit client ID has two halves: the upper 32 bits belong to the server instance and the
    // lower 32 to the client. The restart test relies on the same split.
    uint64_t first = clientIdOf(*r, 0);
    EXPECT_NE(first >> 32, 0u) << "the server's half";
    EXPECT_NE(first & 0xFFFFFFFFu, 0u) << "the client's half";
    EXPECT_EQ(eirFlagsOf(*r, 0) & EXCHGID4_FLAG_CONFIRMED_R, 0u);

    /* Asked again before it is confirmed: a new unconfirmed record. */
    Compound ex2;
    ex2.exchangeId("owner-a", 1);
    r = send(v4(), ex2);
    uint64_t unconfirmed = clientIdOf(*r, 0);
    uint32_t seq = eirSequenceOf(*r, 0);
    EXPECT_NE(unconfirmed, first);
    Compound stale;
    // The second EXCHANGE_ID replaced the unconfirmed record, so the first ID is already unknown
    // although it was never used.
    stale.createSession(first, seq);
    EXPECT_EQ(statuses(*send(v4(), stale)), std::vector<int32_t>{NFS4ERR_STALE_CLIENTID});

    Compound cs;
    cs.createSession(unconfirmed, seq);
    r = send(v4(), cs);
    ASSERT_EQ(statuses(*r), std::vector<int32_t>{NFS4_OK});
    // The session is put together by hand here. inSession then starts from Session41's initial
    // nextSeq, which has to be 1, the first value a new slot accepts.
    Session41 old;
    old.clientId = unconfirmed;
    old.id = sessionOf(*r, 0);

    /* Confirmed: the same owner and verifier find the same client. */
    Compound ex3;
    ex3.exchangeId("owner-a", 1);
    r = send(v4(), ex3);
    EXPECT_EQ(clientIdOf(*r, 0), unconfirmed);
    EXPECT_NE(eirFlagsOf(*r, 0) & EXCHGID4_FLAG_CONFIRMED_R, 0u);

    /* A new verifier (the client restarted): a new client, which replaces
     * the old one once its first session confirms it. */
    Compound ex4;
    ex4.exchangeId("owner-a", 2);
    r = send(v4(), ex4);
    uint64_t restarted = clientIdOf(*r, 0);
    uint32_t seq4 = eirSequenceOf(*r, 0);
    EXPECT_NE(restarted, unconfirmed);
    Compound stillThere;
    // The EXCHANGE_ID with the new verifier has no effect on the old session yet. Only the
    // CREATE_SESSION below confirms the new client and thereby removes the old one, so a server
    // that dropped the old state too early would fail here.
    inSession(stillThere, old).putRootFh();
    EXPECT_EQ(statuses(*send(v4(), stillThere)), (std::vector<int32_t>{NFS4_OK, NFS4_OK}));
    Compound confirm;
    confirm.createSession(restarted, seq4);
    EXPECT_EQ(statuses(*send(v4(), confirm)), std::vector<int32_t>{NFS4_OK});
    Compound gone;
    inSession(gone, old).putRootFh();
    EXPECT_EQ(statuses(*send(v4(), gone)), std::vector<int32_t>{NFS4ERR_BADSESSION});
    Compound oldId;
    // seq + 1 would have been the old client's next valid value, so the refusal can only come from
    // the client ID.
    oldId.createSession(unconfirmed, seq + 1);
    EXPECT_EQ(statuses(*send(v4(), oldId)), std::vector<int32_t>{NFS4ERR_STALE_CLIENTID});
}

TEST_F(Nfs41Test, CreateSessionChecksItsSequencePerClient) {
    Compound ex;
    ex.exchangeId("owner-cs", 9);
    std::unique_ptr<Reply41> r = send(v4(), ex);
    uint64_t id = clientIdOf(*r, 0);
    uint32_t n = eirSequenceOf(*r, 0);
    // Sends one CREATE_SESSION and returns its status, or -1 if the reply doesn't hold exactly one
    // result, so that a broken reply can't pass for a protocol status. The whole reply is handed
    // over only when the caller gives a place for it.
    auto create = [&](uint64_t client, uint32_t seq, std::unique_ptr<Reply41> *out = nullptr) {
        Compound c;
        c.createSession(client, seq, 128, 32);
        std::unique_ptr<Reply41> got = send(v4(), c);
        int32_t status = got->count() == 1 ? got->statusAt(0) : -1;
        if (out != nullptr)
            *out = std::move(got);
        return status;
    };
    // A misordered value uses up nothing: the next call with n is still accepted as the first.
    EXPECT_EQ(create(id, n + 1), NFS4ERR_SEQ_MISORDERED) << "the first must be eir_sequenceid";
    std::unique_ptr<Reply41> s1, s1again, s2;
    ASSERT_EQ(create(id, n, &s1), NFS4_OK);
    ASSERT_EQ(create(id, n, &s1again), NFS4_OK) << "a replay";
    // The same sequence value must return the session already made and not a second one. The
    // following value then creates a different session for the same client.
    EXPECT_EQ(sessionOf(*s1again, 0), sessionOf(*s1, 0)) << "the cached result";
    ASSERT_EQ(create(id, n + 1, &s2), NFS4_OK);
    EXPECT_NE(sessionOf(*s2, 0), sessionOf(*s1, 0));
    // n and n + 1 are used, so only n + 2 would be new here. The next check sends exactly n + 2
    // with some low bits of the client ID flipped, which leaves the unknown client as the only
    // reason to refuse.
    EXPECT_EQ(create(id, n + 5), NFS4ERR_SEQ_MISORDERED);
    EXPECT_EQ(create(id ^ 0x5555, n + 2), NFS4ERR_STALE_CLIENTID);
    const CREATE_SESSION4resok &ok =
        s1->at(0).nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4;
    EXPECT_EQ(ok.csr_sequence, n);
    EXPECT_EQ(ok.csr_fore_chan_attrs.ca_maxrequests, 32u) << "slots granted as asked";
    EXPECT_EQ(ok.csr_fore_chan_attrs.ca_maxoperations, 128u);
    EXPECT_EQ(ok.csr_flags, 0u) << "no back channel";
}

TEST_F(Nfs41Test, SequenceChecksEachSlotAndReplaysTheSameValue) {
    Session41 s = openSession(v4(), "owner-seq");
    // Each request asks for its reply to be cached, because the replay below is compared with the
    // first reply down to the file handle.
    auto sequence = [&](uint32_t seq, uint32_t slot = 0, uint32_t highest = 0) {
        Compound c;
        c.sequence(s.id, seq, slot, highest, true).putRootFh().getFh();
        return send(v4(), c);
    };
    std::unique_ptr<Reply41> first = sequence(1);
    ASSERT_EQ(statuses(*first), (std::vector<int32_t>{NFS4_OK, NFS4_OK, NFS4_OK}));
    const SEQUENCE4resok &ok = first->at(0).nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4;
    EXPECT_EQ(memcmp(ok.sr_sessionid, s.id.data(), s.id.size()), 0);
    EXPECT_EQ(ok.sr_sequenceid, 1u);
    // The session has 32 slots, and the highest slot ID is one less.
    EXPECT_EQ(ok.sr_highest_slotid, 31u);

    // Clearing the records leaves only the retry's, so calls[0] is certain to be the request whose
    // replay mark is checked.
    sim->clearRecords();
    std::unique_ptr<Reply41> replay = sequence(1);
    ASSERT_EQ(statuses(*replay), statuses(*first));
    EXPECT_EQ(handleOf(*replay, 2), handleOf(*first, 2));
    std::vector<JsonValue> calls = sim->calls(kNfsProg, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0]["args"]["replay"].asBool());

    // Slot 0 has used value 1 when these start. None of the refused requests may move it: 3 and 0
    // are misordered, and the 2 sent with a bad highest slot isn't consumed, so the last case can
    // still use 2. Slot 5 starts at 1 in between without disturbing slot 0.
    struct Case {
        const char *what;
        uint32_t seq, slot, highest;
        int32_t status;
    } cases[] = {
        {"skips a value", 3, 0, 0, NFS4ERR_SEQ_MISORDERED},
        {"goes back", 0, 0, 0, NFS4ERR_SEQ_MISORDERED},
        {"a slot beyond the table", 1, 32, 32, NFS4ERR_BADSLOT},
        {"a highest slot beyond the table", 2, 0, 32, NFS4ERR_BAD_HIGH_SLOT},
        {"another slot starts at 1", 1, 5, 5, NFS4_OK},
        {"the next value", 2, 0, 0, NFS4_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Reply41> r = sequence(c.seq, c.slot, c.highest);
        ASSERT_GE(r->count(), 1u);
        EXPECT_EQ(r->statusAt(0), c.status);
    }
    // One changed byte gives an ID of the right length that no session has, so the refusal must
    // come from the lookup of the session.
    SessionBytes unknown = s.id;
    unknown[15] ^= 0xFF;
    Compound c;
    c.sequence(unknown, 1).putRootFh();
    EXPECT_EQ(statuses(*send(v4(), c)), std::vector<int32_t>{NFS4ERR_BADSESSION});
}

TEST_F(Nfs41Test, ASessionHoldsAsManyOperationsAsItWasGranted) {
    Compound ex;
    ex.exchangeId("owner-ops", 3);
    std::unique_ptr<Reply41> r = send(v4(), ex);
    Compound cs;
    // The third argument limits the session to three operations per COMPOUND, with SEQUENCE
    // counted among them.
    cs.createSession(clientIdOf(*r, 0), eirSequenceOf(*r, 0), 3);
    r = send(v4(), cs);
    SessionBytes id = sessionOf(*r, 0);
    Compound four;
    // SEQUENCE, PUTROOTFH, LOOKUP and GETFH make four. The error is the only result, so it is
    // reported on SEQUENCE itself and nothing after it runs. Slot 0 stays unused, which is why the
    // next request may send 1 again.
    four.sequence(id, 1).putRootFh().lookup("ds1").getFh();
    EXPECT_EQ(statuses(*send(v4(), four)), std::vector<int32_t>{NFS4ERR_TOO_MANY_OPS});
    Compound three;
    three.sequence(id, 1).putRootFh().getFh();
    EXPECT_EQ(statuses(*send(v4(), three)), (std::vector<int32_t>{NFS4_OK, NFS4_OK, NFS4_OK}))
        << "the refused request consumed no sequence value";
}

TEST_F(Nfs41Test, ReclaimCompleteOnceAndTheClientGoesLast) {
    Session41 s = openSession(v4(), "owner-rc");
    // The two requests get consecutive sequence values as they are built, so rc1 has to be sent
    // first. Otherwise the slot would refuse rc2 before RECLAIM_COMPLETE was reached.
    Compound rc1, rc2;
    inSession(rc1, s).reclaimComplete();
    inSession(rc2, s).reclaimComplete();
    EXPECT_EQ(statuses(*send(v4(), rc1)), (std::vector<int32_t>{NFS4_OK, NFS4_OK}));
    EXPECT_EQ(statuses(*send(v4(), rc2)),
              (std::vector<int32_t>{NFS4_OK, NFS4ERR_COMPLETE_ALREADY}));

    Compound busy;
    busy.destroyClientId(s.clientId);
    // The client still has a session. The session must be destroyed before the client ID can be.
    EXPECT_EQ(statuses(*send(v4(), busy)), std::vector<int32_t>{NFS4ERR_CLIENTID_BUSY});
    Compound ds;
    ds.destroySession(s.id);
    EXPECT_EQ(statuses(*send(v4(), ds)), std::vector<int32_t>{NFS4_OK});
    // The same request is sent again without a SEQUENCE, so no reply cache covers it: it is
    // performed a second time and finds no session.
    EXPECT_EQ(statuses(*send(v4(), ds)), std::vector<int32_t>{NFS4ERR_BADSESSION});
    Compound dc;
    dc.destroyClientId(s.clientId);
    EXPECT_EQ(statuses(*send(v4(), dc)), std::vector<int32_t>{NFS4_OK});
    Compound cs;
    // csSequence is the value that the client's next CREATE_SESSION would carry, so the refusal
    // isn't about the sequence.
    cs.createSession(s.clientId, s.csSequence);
    EXPECT_EQ(statuses(*send(v4(), cs)), std::vector<int32_t>{NFS4ERR_STALE_CLIENTID});
}

TEST_F(Nfs41Test, ThePseudoRootLeadsToTheExportsFiles) {
    Session41 s = openSession(v4(), "owner-fh");
    Compound walk4;
    inSession(walk4, s).putRootFh().lookupPath("ds1/vm1/disk.vmdk").getFh();
    std::unique_ptr<Reply41> r = send(v4(), walk4);
    // SEQUENCE, PUTROOTFH, three LOOKUPs and GETFH make six results, which puts the handle at
    // index 5.
    ASSERT_EQ(r->count(), 6u);
    EXPECT_EQ(r->status(), NFS4_OK);
    std::string fh = handleOf(*r, 5);
    EXPECT_EQ(fh, walk(mnt("/ds1").handle, "vm1/disk.vmdk")) << "the handle NFSv3 gives";

    Compound again;
    // PUTROOTFH replaces the current handle between saving and restoring, so GETFH can return the
    // file's handle only if RESTOREFH really brought it back.
    inSession(again, s).putFh(fh).saveFh().putRootFh().restoreFh().getFh();
    r = send(v4(), again);
    EXPECT_EQ(r->status(), NFS4_OK);
    EXPECT_EQ(handleOf(*r, 5), fh);

    std::string badHandle = fh;
    // One bit changes and the length stays the same, so the server must notice the damage from the
    // handle's content and not from its size.
    badHandle[38] ^= 1;
    struct Case {
        const char *what;
        std::function<void(Compound &)> build;
        int32_t status;
    } cases[] = {
        {"an export that is not there", [](Compound &c) { c.putRootFh().lookup("ds9"); },
         NFS4ERR_NOENT},
        {"a missing file", [](Compound &c) { c.putRootFh().lookupPath("ds1/vm1/nothing"); },
         NFS4ERR_NOENT},
        {"through a file", [](Compound &c) { c.putRootFh().lookupPath("ds1/vm1/disk.vmdk/x"); },
         NFS4ERR_NOTDIR},
        {"through a symbolic link",
         [](Compound &c) { c.putRootFh().lookupPath("ds1/vm1/outside/passwd"); }, NFS4ERR_SYMLINK},
        {"dot dot", [](Compound &c) { c.putRootFh().lookup("ds1").lookup(".."); }, NFS4ERR_BADNAME},
        {"an empty name", [](Compound &c) { c.putRootFh().lookup("ds1").lookup(""); },
         NFS4ERR_INVAL},
        {"a name of 256 bytes",
         [](Compound &c) { c.putRootFh().lookup("ds1").lookup(std::string(256, 'n')); },
         NFS4ERR_NAMETOOLONG},
        {"a name that is not UTF-8",
         [](Compound &c) { c.putRootFh().lookup("ds1").lookup("\xff"); }, NFS4ERR_INVAL},
        {"no current file handle", [](Compound &c) { c.lookup("ds1"); }, NFS4ERR_NOFILEHANDLE},
        {"GETFH without one", [](Compound &c) { c.getFh(); }, NFS4ERR_NOFILEHANDLE},
        {"SAVEFH without one", [](Compound &c) { c.saveFh(); }, NFS4ERR_NOFILEHANDLE},
        {"a damaged handle", [&](Compound &c) { c.putFh(badHandle); }, NFS4ERR_BADHANDLE},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Compound c;
        inSession(c, s);
        cs.build(c);
        // The extra GETFH means that there is always an operation left after the one that fails.
        // Without it, a COMPOUND whose last operation failed would have as many results as
        // operations, and the check for an early stop would prove nothing.
        c.getFh();
        std::unique_ptr<Reply41> got = send(v4(), c);
        ASSERT_EQ(got->rpc, RPC_SUCCESS);
        ASSERT_GE(got->count(), 2u);
        EXPECT_EQ(got->statusAt(got->count() - 1), cs.status);
        EXPECT_EQ(got->status(), cs.status);
        EXPECT_LT(got->count(), c.size()) << "nothing after the failed operation";
    }
}

TEST_F(Nfs41Test, OpenCreatesAndCloseEndsTheOpenByItsStateid) {
    Session41 s = openSession(v4(), "owner-open");
    Compound create;
    inSession(create, s).putRootFh().lookupPath("ds1/vm1");
    create.open("new.vmdk", OPEN4_SHARE_ACCESS_WRITE, OPEN4_SHARE_DENY_BOTH, true, "o1").getFh();
    std::unique_ptr<Reply41> r = send(v4(), create);
    ASSERT_EQ(r->status(), NFS4_OK);
    EXPECT_TRUE(ds1->exists("vm1/new.vmdk"));
    // OPEN is the fifth operation, after SEQUENCE, PUTROOTFH and two LOOKUPs, so its result is at
    // index 4 and GETFH's at index 5. A new open starts with seqid 1.
    StateId opened = stateIdOf(*r, 4);
    EXPECT_EQ(opened.seqid, 1u);
    std::string fh = handleOf(*r, 5);

    // The cases run while the open by "o1" is still held, and the first one needs its DENY_BOTH
    // reservation. The last case changes that open, and the code after the loop depends on it, so
    // a case added after it would see seqid 2.
    struct Case {
        const char *what;
        std::function<void(Compound &)> build;
        int32_t status;
    } cases[] = {
        {"denied by the open's share reservation",
         [](Compound &c) {
             c.putRootFh().lookupPath("ds1/vm1").open("new.vmdk", OPEN4_SHARE_ACCESS_READ,
                                                      OPEN4_SHARE_DENY_NONE, false, "o2");
         },
         NFS4ERR_SHARE_DENIED},
        {"GUARDED4 creation of a file that exists",
         [](Compound &c) {
             c.putRootFh().lookupPath("ds1/vm1").open("disk.vmdk", OPEN4_SHARE_ACCESS_READ, 0, true,
                                                      "o3", true);
         },
         NFS4ERR_EXIST},
        {"a directory",
         [](Compound &c) {
             c.putRootFh().lookup("ds1").open("vm1", OPEN4_SHARE_ACCESS_READ, 0, false, "o4");
         },
         NFS4ERR_ISDIR},
        {"a missing file without creation",
         [](Compound &c) {
             c.putRootFh().lookupPath("ds1/vm1").open("none.vmdk", OPEN4_SHARE_ACCESS_READ, 0,
                                                      false, "o5");
         },
         NFS4ERR_NOENT},
        {"the current stateid before any open",
         [&](Compound &c) { c.putFh(fh).close(currentStateId()); }, NFS4ERR_BAD_STATEID},
        {"a stateid on another file",
         [&](Compound &c) { c.putRootFh().lookupPath("ds1/vm1/disk.vmdk").close(opened); },
         NFS4ERR_BAD_STATEID},
        {"an older seqid",
         [&](Compound &c) {
             // An owner isn't denied by its own reservation. Opening the file again returns the
             // same open with its seqid raised from 1 to 2, so the stateid saved with seqid 1 is
             // now an older one.
             c.putRootFh().lookupPath("ds1/vm1").open("new.vmdk", OPEN4_SHARE_ACCESS_WRITE,
                                                      OPEN4_SHARE_DENY_BOTH, false, "o1");
             c.close(opened);
         },
         NFS4ERR_OLD_STATEID},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Compound c;
        inSession(c, s);
        cs.build(c);
        EXPECT_EQ(send(v4(), c)->status(), cs.status);
    }

    /* The same owner opened it twice: the open's seqid is 2 now. */
    StateId upgraded = opened;
    upgraded.seqid = 2;
    Compound close;
    // The sequence value is fixed when the request is built. Sending this object twice therefore
    // repeats the value, and the second send is a retry for which a cached reply is requested
    // here.
    close.sequence(s.id, s.nextSeq++, 0, 0, true).putFh(fh).close(upgraded);
    r = send(v4(), close);
    ASSERT_EQ(r->status(), NFS4_OK);
    const stateid4 &closed = r->at(2).nfs_resop4_u.opclose.CLOSE4res_u.open_stateid;
    EXPECT_EQ(closed.seqid, NFS4_UINT32_MAX) << "the invalid special stateid";
    EXPECT_EQ(send(v4(), close)->status(), NFS4_OK) << "the same SEQUENCE value: the cached reply";
    Compound closeAgain;
    // A new sequence value means that this CLOSE is really performed, unlike the retry above, and
    // it finds the open gone.
    inSession(closeAgain, s).putFh(fh).close(upgraded);
    EXPECT_EQ(send(v4(), closeAgain)->status(), NFS4ERR_BAD_STATEID);

    /* OPEN and CLOSE of the current stateid in one request. */
    Compound both;
    inSession(both, s).putRootFh().lookupPath("ds1/vm1");
    // The current stateid stands for the one this request's OPEN has just produced, and GETFH in
    // between must not disturb it. The seven results are SEQUENCE, PUTROOTFH, two LOOKUPs, OPEN,
    // GETFH and CLOSE.
    both.open("other.vmdk", OPEN4_SHARE_ACCESS_WRITE, OPEN4_SHARE_DENY_BOTH, true, "o1")
        .getFh()
        .close(currentStateId());
    EXPECT_EQ(statuses(*send(v4(), both)), std::vector<int32_t>(7, NFS4_OK));
}

/* The values of an attribute set, by attribute number, as 64-bit words for
 * numbers and times' seconds (texts as their lengths). */
std::map<uint32_t, uint64_t> attributeValues(const fattr4 &a, std::vector<uint32_t> *order) {
    // The values are packed one after another without numbers or lengths of their own, so they can
    // be read only in ascending bit order and with the right type for each. One wrongly sized read
    // would shift everything behind it. `order` keeps the numbers as met, since the map would sort
    // them anyway.
    std::map<uint32_t, uint64_t> out;
    XDR xdrs;
    xdrmem_create(&xdrs, a.attr_vals.attrlist4_val, a.attr_vals.attrlist4_len, XDR_DECODE);
    for (u_int w = 0; w < a.attrmask.bitmap4_len; w++) {
        for (uint32_t b = 0; b < 32; b++) {
            if (!(a.attrmask.bitmap4_val[w] & (1u << b)))
                continue;
            // Each bitmap word covers 32 attributes: bit 1 of word 1 is attribute 33, the mode.
            uint32_t n = 32 * w + b;
            order->push_back(n);
            uint64_t v = 0;
            uint32_t v32 = 0;
            bool ok = true;
            switch (n) {
            case FATTR4_TYPE:
            case FATTR4_MODE:
            case FATTR4_NUMLINKS:
                ok = xdr_uint32_t(&xdrs, &v32);
                v = v32;
                break;
            case FATTR4_OWNER:
            case FATTR4_OWNER_GROUP: {
                char *text = nullptr;
                u_int len = 0;
                // With a null pointer xdr_bytes allocates the text itself, so it must be freed
                // here. Texts over 1024 bytes fail the read.
                ok = xdr_bytes(&xdrs, &text, &len, 1024);
                v = len;
                free(text);
                break;
            }
            case FATTR4_FSID:
                // An fsid is two 64-bit numbers, major and minor. Both must be consumed to stay in
                // step, and the second read overwrites the first, so the map holds the minor one.
                ok = xdr_uint64_t(&xdrs, &v) && xdr_uint64_t(&xdrs, &v);
                break;
            case FATTR4_TIME_ACCESS:
            case FATTR4_TIME_METADATA:
            case FATTR4_TIME_MODIFY:
                // The nanoseconds are read only to move past them; the map keeps the seconds.
                ok = xdr_uint64_t(&xdrs, &v) && xdr_uint32_t(&xdrs, &v32);
                break;
            default:
                // Attributes not named above are read as one 64-bit number, which fits the change,
                // size, file ID and space used that the vendor operation returns. An attribute of
                // another size needs a case of its own.
                ok = xdr_uint64_t(&xdrs, &v);
            }
            // When the values end early, the attribute is already in `order` but not in the map.
            // The test of shortened attributes looks for exactly that gap.
            if (!ok)
                return out;
            out[n] = v;
        }
    }
    xdr_destroy(&xdrs);
    return out;
}

// Only for replies whose last result is the vendor operation; after a clone followed by CLOSE, the
// last result is the CLOSE. The reference lives no longer than the reply.
const VAAI_EXTENSION4res &vendorResult(const Reply41 &r) {
    return r.at(r.count() - 1).nfs_resop4_u.opvaai_extension;
}

TEST_F(Nfs41Test, TheVendorOperationStatsReservesAndClones) {
    Session41 s = openSession(v4(), "owner-vaai");
    // The three flags of vaai are, in order, clone, statistics and reservation, and exactly one of
    // them must be set.
    auto estats = [&](const std::string &path) {
        Compound c;
        inSession(c, s).putRootFh().lookupPath(path).vaai(false, true, false);
        return send(v4(), c);
    };
    struct stat sparse = ds1->lstat("vm1/sparse.vmdk");
    std::unique_ptr<Reply41> r = estats("ds1/vm1/sparse.vmdk");
    ASSERT_EQ(r->status(), NFS4_OK);
    std::vector<uint32_t> order;
    std::map<uint32_t, uint64_t> v = attributeValues(vendorResult(*r).attributes, &order);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 4, 8, 20, 33, 35, 36, 37, 45, 47, 52, 53}))
        << "ascending";
    EXPECT_EQ(v[FATTR4_SIZE], (uint64_t)sparse.st_size);
    // st_blocks counts units of 512 bytes whatever the file system's block size is. The sparse
    // file's size and space used therefore differ, and the test would notice if one were reported
    // for the other.
    EXPECT_EQ(v[FATTR4_SPACE_USED], (uint64_t)sparse.st_blocks * 512);
    EXPECT_EQ(v[FATTR4_FILEID], (uint64_t)sparse.st_ino);
    EXPECT_EQ(vendorResult(*r).allocation_type, 2u) << "THIN";
    EXPECT_EQ(vendorResult(*estats("ds1/vm1/disk.vmdk")).allocation_type, 0u) << "EZT";

    Compound reserve;
    inSession(reserve, s).putRootFh().lookupPath("ds1/vm1/sparse.vmdk").vaai(false, false, true);
    r = send(v4(), reserve);
    ASSERT_EQ(r->status(), NFS4_OK);
    EXPECT_EQ(vendorResult(*r).allocation_type, 1u) << "LZT";
    // `sparse` was taken before the reservation, so this compares the space allocated now with the
    // file's size.
    EXPECT_GE((uint64_t)ds1->lstat("vm1/sparse.vmdk").st_blocks * 512, (uint64_t)sparse.st_size);

    /* The plug-in's clone with creation: 13 operations. */
    Compound clone;
    // The source goes into the saved handle and the target into the current one. That is why the
    // walk starts twice from the root, and why SAVEFH comes before the second PUTROOTFH.
    inSession(clone, s).putRootFh().lookupPath("ds1/vm1/disk.vmdk").saveFh();
    clone.putRootFh().lookupPath("ds1/vm1");
    clone.open("disk-clone.vmdk", OPEN4_SHARE_ACCESS_WRITE, OPEN4_SHARE_DENY_BOTH, true)
        .getFh()
        .vaai(true, false, false)
        .close(currentStateId());
    ASSERT_EQ(clone.size(), 13u);
    r = send(v4(), clone);
    EXPECT_EQ(statuses(*r), std::vector<int32_t>(13, NFS4_OK));
    EXPECT_EQ(ds1->readFile("vm1/disk-clone.vmdk"), ds1->readFile("vm1/disk.vmdk"));

    /* Onto an existing, longer file of the other export: its content goes. */
    ds2->writeFile("vm2/target.vmdk", std::string(400 << 10, 'z'));
    // The target holds 400 << 10, or 409600, bytes of 'z', so the contents are equal only if the
    // part beyond the source's length was cut off.
    Compound onto;
    inSession(onto, s).putRootFh().lookupPath("ds1/vm1/disk.vmdk").saveFh();
    onto.putRootFh().lookupPath("ds2/vm2/target.vmdk").vaai(true, false, false);
    EXPECT_EQ(send(v4(), onto)->status(), NFS4_OK);
    EXPECT_EQ(ds2->readFile("vm2/target.vmdk"), ds1->readFile("vm1/disk.vmdk"));

    /* The support check: the export's root. */
    EXPECT_EQ(estats("ds1")->status(), NFS4_OK);

    struct Case {
        const char *what;
        std::function<void(Compound &)> build;
        int32_t status;
    } cases[] = {
        {"no current file handle", [](Compound &c) { c.vaai(false, true, false); },
         NFS4ERR_NOFILEHANDLE},
        {"two flags", [](Compound &c) { c.putRootFh().lookup("ds1").vaai(true, true, false); },
         NFS4ERR_INVAL},
        {"no flag", [](Compound &c) { c.putRootFh().lookup("ds1").vaai(false, false, false); },
         NFS4ERR_INVAL},
        {"clone without a saved handle",
         [](Compound &c) {
             c.putRootFh().lookupPath("ds1/vm1/disk.vmdk").vaai(true, false, false);
         },
         NFS4ERR_NOFILEHANDLE},
        {"clone onto itself",
         [](Compound &c) {
             c.putRootFh().lookupPath("ds1/vm1/disk.vmdk").saveFh().vaai(true, false, false);
         },
         NFS4ERR_INVAL},
        {"clone of a directory",
         [](Compound &c) {
             c.putRootFh()
                 .lookupPath("ds1/vm1")
                 .saveFh()
                 .lookup("disk.vmdk")
                 .vaai(true, false, false);
         },
         NFS4ERR_ISDIR},
        {"reservation of a directory",
         [](Compound &c) { c.putRootFh().lookupPath("ds1/vm1").vaai(false, false, true); },
         NFS4ERR_ISDIR},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Compound c;
        inSession(c, s);
        cs.build(c);
        std::unique_ptr<Reply41> got = send(v4(), c);
        ASSERT_EQ(got->rpc, RPC_SUCCESS);
        // The last result being the vendor operation shows that the walk before it succeeded and
        // that the error is its own. Even a refused operation carries a full result, with an empty
        // attribute set and an allocation type of all ones, which none of the real types 0, 1 and
        // 2 can be confused with.
        EXPECT_EQ(got->op(got->count() - 1), OP_VAAI_EXTENSION);
        EXPECT_EQ(got->status(), cs.status);
        EXPECT_EQ(vendorResult(*got).attributes.attrmask.bitmap4_len, 0u);
        EXPECT_EQ(vendorResult(*got).allocation_type, 0xFFFFFFFFu);
    }
}

TEST_F(Nfs41Test, ASilentClientIsExpiredAfterTheLease) {
    ASSERT_EQ(sim->control("lease 1"), "ok");
    Session41 quiet = openSession(v4(), "owner-quiet");
    Session41 busy = openSession(v4(), "owner-busy");
    // Six rounds of 400 ms take 2.4 seconds, well past the lease of 1 second, while the gap
    // between two requests of the busy client stays below it. The quiet client sends nothing in
    // that time.
    for (int i = 0; i < 6; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        Compound renew;
        inSession(renew, busy).putRootFh();
        ASSERT_EQ(send(v4(), renew)->status(), NFS4_OK) << "renewed by its requests";
    }
    Compound c;
    inSession(c, quiet).putRootFh();
    EXPECT_EQ(statuses(*send(v4(), c)), std::vector<int32_t>{NFS4ERR_BADSESSION});
    Compound cs;
    // The sequence is the client's next valid one, so this shows that the client record has
    // expired and not just its session.
    cs.createSession(quiet.clientId, quiet.csSequence);
    EXPECT_EQ(statuses(*send(v4(), cs)), std::vector<int32_t>{NFS4ERR_STALE_CLIENTID});
}

TEST_F(Nfs41Test, ARestartForgetsEveryClientAndSession) {
    Session41 s = openSession(v4(), "owner-restart");
    ASSERT_EQ(sim->control("restart"), "ok");
    Compound c;
    inSession(c, s).putRootFh();
    EXPECT_EQ(statuses(*send(v4(), c)), std::vector<int32_t>{NFS4ERR_BADSESSION});
    Compound cs;
    cs.createSession(s.clientId, s.csSequence);
    EXPECT_EQ(statuses(*send(v4(), cs)), std::vector<int32_t>{NFS4ERR_STALE_CLIENTID});
    // The same owner can start again at once. The changed upper half of its client ID shows that
    // the server counts as a new instance.
    Session41 again = openSession(v4(), "owner-restart");
    EXPECT_NE(again.clientId >> 32, s.clientId >> 32) << "another server verifier";
}

TEST_F(Nfs41Test, FaultRulesNameTheVersionAndTheOperation) {
    /* The NFSv3 rule for procedure 1 (GETATTR) is not one for COMPOUND. */
    ASSERT_EQ(sim->control("fault nfs 1 status 70"), "ok");
    // GETATTR in NFSv3 and COMPOUND in NFSv4 are both procedure 1 of the same program. If the rule
    // didn't keep the versions apart, it could spoil the requests made here.
    Session41 s = openSession(v4(), "owner-faults");
    ASSERT_EQ(sim->control("reset"), "ok");

    // 10008 is NFS4ERR_DELAY. times= counts operations that are reached: the first COMPOUND has
    // two LOOKUPs but stops at the first, so it uses one of the two refusals and the second
    // COMPOUND uses the other.
    ASSERT_EQ(sim->control("fault nfs4 1 status 10008 op=lookup times=2"), "ok");
    Compound c1;
    inSession(c1, s).putRootFh().lookup("ds1").lookup("vm1").getFh();
    EXPECT_EQ(statuses(*send(v4(), c1)), (std::vector<int32_t>{NFS4_OK, NFS4_OK, NFS4ERR_DELAY}));
    Compound c2;
    inSession(c2, s).putRootFh().lookup("ds1").getFh();
    EXPECT_EQ(send(v4(), c2)->status(), NFS4ERR_DELAY);
    Compound c3;
    inSession(c3, s).putRootFh().lookup("ds1").getFh();
    EXPECT_EQ(send(v4(), c3)->status(), NFS4_OK) << "two times only";

    /* Whole-reply actions where an operation is reached. */
    ASSERT_EQ(sim->control("fault 100003:4 1 delay 300 op=getfh times=1"), "ok");
    // This request doesn't reach a GETFH, so it must neither wait nor use up the rule's single
    // time. The delay is still there for the next request.
    Compound quick;
    inSession(quick, s).putRootFh();
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(send(v4(), quick)->status(), NFS4_OK);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(300)) << "no GETFH, no delay";
    Compound slow;
    inSession(slow, s).putRootFh().getFh();
    t0 = Clock::now();
    EXPECT_EQ(send(v4(), slow)->status(), NFS4_OK);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));

    ASSERT_EQ(sim->control("fault nfs4 1 close op=vaai_extension times=1"), "ok");
    Compound cut;
    // The connection ends without a reply, but the server has already counted this SEQUENCE: the
    // request after it carries the next value and passes.
    inSession(cut, s).putRootFh().lookup("ds1").vaai(false, true, false);
    EXPECT_NE(send(v4(), cut)->rpc, RPC_SUCCESS);

    /* noext: the vendor operation is outside this server's protocol. */
    TcpClient fresh(kSimAddr, sim->nfsPort(), kNfsProg, 4);
    // The request goes over the new connection because the close rule ended the one behind v4().
    ASSERT_EQ(sim->control("noext"), "ok");
    Compound support;
    inSession(support, s).putRootFh().lookup("ds1").vaai(false, true, false);
    std::unique_ptr<Reply41> r = send(fresh.get(), support);
    // The vendor operation is the fourth, after SEQUENCE, PUTROOTFH and LOOKUP. Those still
    // succeed, and the operation comes back as OP_ILLEGAL, as an unknown number does.
    ASSERT_EQ(r->count(), 4u);
    EXPECT_EQ(r->op(3), OP_ILLEGAL);
    EXPECT_EQ(r->statusAt(3), NFS4ERR_OP_ILLEGAL);
    EXPECT_EQ(r->status(), NFS4ERR_OP_ILLEGAL);
    ASSERT_EQ(sim->control("reset"), "ok");

    /* Rules that do not parse. */
    for (const char *bad :
         {"fault nfs4:3 1 status 1", "fault nfs4 1 status 1 op=bogus",
          "fault nfs4 1 status 1 op=lookup op=getfh", "fault nfs4 1 malformed odd"})
        EXPECT_EQ(sim->control(bad).rfind("error: ", 0), 0u) << bad;
}

/* What the plug-in's session start is tested against: refusals of every
 * N-th call, a refused CREATE_SESSION that uses up its sequence as the
 * array's own refusal would, and a reply without any result. */
TEST_F(Nfs41Test, RefusalsOfEveryNthCallAndRefusedSessionCreations) {
    // The session is opened before the rule is set, so its own CREATE_SESSION isn't among the
    // calls that every=3 counts.
    Session41 s = openSession(v4(), "owner-every");
    ASSERT_EQ(sim->control("fault nfs4 1 status 10008 op=create_session every=3"), "ok");
    std::vector<int32_t> answers;
    uint32_t seq = s.csSequence;
    for (int i = 0; i < 7; i++) {
        Compound c;
        // The value goes up after every attempt, refused or not. If a refusal left the value
        // unused, the fourth call would be one ahead and fail with NFS4ERR_SEQ_MISORDERED instead
        // of succeeding.
        c.createSession(s.clientId, seq++);
        std::unique_ptr<Reply41> r = send(v4(), c);
        answers.push_back(r->count() == 1 ? r->statusAt(0) : -1);
    }
    EXPECT_EQ(answers, (std::vector<int32_t>{NFS4_OK, NFS4_OK, NFS4ERR_DELAY, NFS4_OK, NFS4_OK,
                                             NFS4ERR_DELAY, NFS4_OK}))
        << "each refused value used up: the next one is the next value";
    ASSERT_EQ(sim->control("reset"), "ok");

    /* A refused CREATE_SESSION answers its replay the same way. */
    ASSERT_EQ(sim->control("fault nfs4 1 status 10008 op=create_session times=1"), "ok");
    // Both rounds send the same value. The rule is spent after the first, so the second
    // NFS4ERR_DELAY can come only from the result the server kept for that value.
    for (int32_t expected : {NFS4ERR_DELAY, NFS4ERR_DELAY}) {
        Compound c;
        c.createSession(s.clientId, seq);
        EXPECT_EQ(send(v4(), c)->statusAt(0), expected);
    }
    /* every= and times= together: the third and sixth matching calls. */
    ASSERT_EQ(sim->control("fault nfs4 1 status 10008 op=putrootfh every=3 times=2"), "ok");
    // The ninth call would be due for a refusal by every=3, but times=2 ended the rule with the
    // sixth. SEQUENCE succeeds in each request, so the slot's values run on without gaps.
    std::vector<int32_t> roots;
    for (int i = 0; i < 9; i++) {
        Compound c;
        inSession(c, s).putRootFh();
        roots.push_back(send(v4(), c)->status());
    }
    EXPECT_EQ(roots, (std::vector<int32_t>{NFS4_OK, NFS4_OK, NFS4ERR_DELAY, NFS4_OK, NFS4_OK,
                                           NFS4ERR_DELAY, NFS4_OK, NFS4_OK, NFS4_OK}));

    /* No result at all, with the status the COMPOUND reached. */
    for (bool refused : {false, true}) {
        ASSERT_EQ(sim->control("fault nfs4 1 malformed noresults times=1"), "ok");
        if (refused) {
            // Two rules meet in one COMPOUND: this one decides the status, and the one above
            // removes the results. The status must survive although no result is left to explain
            // it.
            ASSERT_EQ(sim->control("fault nfs4 1 status 10008 op=putrootfh times=1"), "ok");
        }
        Compound c;
        inSession(c, s).putRootFh();
        std::unique_ptr<Reply41> r = send(v4(), c);
        ASSERT_EQ(r->rpc, RPC_SUCCESS);
        EXPECT_EQ(r->count(), 0u);
        EXPECT_EQ(r->status(), refused ? NFS4ERR_DELAY : NFS4_OK);
    }
    for (const char *bad : {"fault nfs4 1 status 1 every=1", "fault nfs4 1 status 1 every=x",
                            "fault nfs4 1 status 1 every=2 every=3"})
        EXPECT_EQ(sim->control(bad).rfind("error: ", 0), 0u) << bad;
}

TEST_F(Nfs41Test, PortmapperAndRpcbindRulesAreApart) {
    struct sockaddr_in a = ipv4Addr(kSimAddr);
    // Portmapper and rpcbind are versions of the same RPC program, and procedure 3 means something
    // else in each. A rule for rpcbind must leave the version 2 call alone, and the portmap rule
    // below must hit it.
    ASSERT_EQ(sim->control("fault rpcbind 3 close"), "ok");
    EXPECT_EQ(pmap_getport(&a, kNfsProg, 4, IPPROTO_TCP), sim->nfsPort())
        << "GETPORT is procedure 3 of portmapper version 2";
    ASSERT_EQ(sim->control("reset"), "ok");
    ASSERT_EQ(sim->control("fault portmap 3 rpc system_err times=1"), "ok");
    // pmap_getport returns 0 when the call fails.
    EXPECT_EQ(pmap_getport(&a, kNfsProg, 4, IPPROTO_TCP), 0);
}

TEST_F(Nfs41Test, MalformedRepliesForTheClientsLimits) {
    Session41 s = openSession(v4(), "owner-malformed");
    // These replies are checked as raw 32-bit words, since a length beyond the protocol's bound
    // wouldn't get through an XDR decoder. The offsets count from the COMPOUND's status: the
    // status is word 0, the tag's length word 1, its eight bytes words 2 and 3, and the result
    // count word 4. The results start at word 5, and the handle's length is at 5 + 11 + 2 + 2 =
    // 20. A handle may have at most 128 bytes, so 129 is one too many.
    struct Case {
        const char *kind;
        std::function<void(Compound &)> build;
        std::function<void(const std::string &results)> check; /* after the RPC header */
    } cases[] = {
        {"resultcount", [](Compound &c) { c.putRootFh(); },
         [](const std::string &res) {
             /* status, tag "sim-test" (4 + 8), then the count */
             EXPECT_EQ(wordAt(res, 4), 129u);
         }},
        {"longfh", [](Compound &c) { c.putRootFh().getFh(); },
         [](const std::string &res) {
             /* ... SEQUENCE (2 + 4 + 5 words), PUTROOTFH (2), GETFH: op, status, length */
             EXPECT_EQ(wordAt(res, 5 + 11 + 2 + 2), 129u);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_EQ(sim->control(std::string("fault nfs4 1 malformed ") + c.kind + " times=1"), "ok");
        Compound req;
        inSession(req, s);
        c.build(req);
        std::string reply;
        sendRaw(kSimAddr, sim->nfsPort(), req, &reply);
        // An accepted RPC reply with an empty verifier has a header of six words, or 24 bytes.
        // Cutting it off leaves the COMPOUND's own result at offset 0.
        ASSERT_GT(reply.size(), 24u);
        c.check(reply.substr(24));
    }

    ASSERT_EQ(sim->control("fault nfs4 1 malformed longowner times=1"), "ok");
    // The rule acts on EXCHANGE_ID, so the request uses an owner of its own and leaves the client
    // behind s alone.
    Compound ex;
    ex.exchangeId("owner-long", 1);
    std::unique_ptr<Reply41> r = send(v4(), ex);
    ASSERT_EQ(r->status(), NFS4_OK);
    // 1024 bytes is the longest owner ID that the protocol allows, so this reply can still be
    // decoded as usual.
    EXPECT_EQ(r->at(0)
                  .nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4.eir_server_owner
                  .so_major_id.so_major_id_len,
              1024u);

    for (const char *kind : {"badattr", "shortattrs"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(sim->control(std::string("fault nfs4 1 malformed ") + kind + " times=1"), "ok");
        Compound st;
        inSession(st, s).putRootFh().lookupPath("ds1/vm1/disk.vmdk").vaai(false, true, false);
        r = send(v4(), st);
        ASSERT_EQ(r->status(), NFS4_OK);
        std::vector<uint32_t> order;
        std::map<uint32_t, uint64_t> v = attributeValues(vendorResult(*r).attributes, &order);
        // The first kind adds an attribute that the normal answer doesn't have. The second cuts
        // the values short: 4 bytes of type, 8 of change and 4 of the 8-byte size make 16, so
        // attributeValues stops at the size and leaves it out of the map.
        if (std::string(kind) == "badattr") {
            EXPECT_NE(std::find(order.begin(), order.end(), FATTR4_QUOTA_AVAIL_HARD), order.end());
        } else {
            EXPECT_EQ(v.count(FATTR4_SIZE), 0u) << "the list ends inside the size";
            EXPECT_EQ(vendorResult(*r).attributes.attr_vals.attrlist4_len, 4u + 8 + 4);
        }
    }
}

TEST_F(Nfs41Test, TheCallRecordHasEachOperationWithItsStatus) {
    Session41 s = openSession(v4(), "owner-record");
    Compound clone;
    inSession(clone, s).putRootFh().lookupPath("ds1/vm1/disk.vmdk").saveFh();
    clone.putRootFh().lookupPath("ds1/vm1");
    clone.open("rec.vmdk", OPEN4_SHARE_ACCESS_WRITE, OPEN4_SHARE_DENY_BOTH, true)
        .getFh()
        .vaai(true, false, false, "ds1::(10.0.0.1, 1.2.0)")
        .close(currentStateId());
    ASSERT_EQ(send(v4(), clone)->status(), NFS4_OK);
    Compound failing;
    inSession(failing, s).putRootFh().lookupPath("ds1/vm1/nothing.vmdk").getFh();
    ASSERT_EQ(send(v4(), failing)->status(), NFS4ERR_NOENT);

    std::vector<JsonValue> calls = sim->calls(kNfsProg, 1);
    // openSession accounts for two calls, EXCHANGE_ID and CREATE_SESSION; the clone and the
    // failing walk are the other two. The indexes below rely on that order.
    ASSERT_EQ(calls.size(), 4u);
    for (const JsonValue &call : calls) {
        EXPECT_EQ(call["vers"].asU64(), 4u);
        EXPECT_EQ(call["args"]["tag"].asString(), "sim-test");
        EXPECT_EQ(call["args"]["minorversion"].asU64(), 1u);
    }
    const JsonValue &ex = calls[0]["args"]["ops"][0];
    EXPECT_EQ(ex["name"].asString(), "EXCHANGE_ID");
    EXPECT_EQ(ex["args"]["ownerid"].asString(), "owner-record");
    // The verifier is recorded as its 8 bytes in hexadecimal, so the 7 becomes sixteen digits.
    EXPECT_EQ(ex["args"]["verifier"].asString(), "0000000000000007");
    EXPECT_EQ(ex["status"].asU64(), 0u);
    const JsonValue &cs = calls[1]["args"]["ops"][0];
    EXPECT_EQ(cs["args"]["clientid"].asU64(), s.clientId);
    // openSession has already moved csSequence on to the next value, so the one it sent is one
    // lower.
    EXPECT_EQ(cs["args"]["sequence"].asU64(), s.csSequence - 1);

    const JsonValue &ops = calls[2]["args"]["ops"];
    // The indexes follow the request: the first walk and SAVEFH fill 1 to 5, the second walk 6 to
    // 8, then come OPEN at 9, GETFH at 10, the clone at 11 and CLOSE at 12.
    ASSERT_EQ(ops.items().size(), 13u);
    EXPECT_EQ(ops[0]["name"].asString(), "SEQUENCE");
    EXPECT_EQ(ops[0]["args"]["sessionid"].asString(), hexOfSession(s.id));
    EXPECT_EQ(ops[0]["args"]["sequenceid"].asU64(), 1u);
    EXPECT_EQ(ops[0]["args"]["slotid"].asU64(), 0u);
    EXPECT_EQ(ops[2]["args"]["name"].asString(), "ds1");
    EXPECT_EQ(ops[9]["name"].asString(), "OPEN");
    EXPECT_EQ(ops[9]["args"]["file"].asString(), "rec.vmdk");
    // Write access is 2 and denying both is 3, as the protocol numbers them.
    EXPECT_EQ(ops[9]["args"]["share_access"].asU64(), 2u);
    EXPECT_EQ(ops[9]["args"]["share_deny"].asU64(), 3u);
    EXPECT_EQ(ops[9]["args"]["createmode"].asU64(), (uint64_t)UNCHECKED4);
    EXPECT_EQ(ops[11]["name"].asString(), "VAAI_EXTENSION");
    EXPECT_TRUE(ops[11]["args"]["clone"].asBool());
    EXPECT_FALSE(ops[11]["args"]["estats"].asBool());
    EXPECT_EQ(ops[11]["args"]["versioninfo"].asString(), "ds1::(10.0.0.1, 1.2.0)");
    // The record shows what the client sent and not the open it stood for: the current stateid is
    // seqid 1 with twelve zero bytes, which are 24 digits in hexadecimal.
    EXPECT_EQ(ops[12]["args"]["stateid"]["seqid"].asU64(), 1u);
    EXPECT_EQ(ops[12]["args"]["stateid"]["other"].asString(), std::string(24, '0'));
    for (size_t i = 0; i < 13; i++)
        EXPECT_EQ(ops[i]["status"].asU64(), 0u) << i;

    const JsonValue &failed = calls[3]["args"]["ops"];
    // Operations that were not reached are recorded too, so all six of the request are listed. The
    // LOOKUP at index 4 has the error, and GETFH after it has a null status, which keeps it apart
    // from a success with status 0.
    ASSERT_EQ(failed.items().size(), 6u);
    EXPECT_EQ(failed[4]["status"].asU64(), (uint64_t)NFS4ERR_NOENT);
    EXPECT_TRUE(failed[5]["status"].isNull()) << "GETFH was not reached";
    EXPECT_EQ(calls[3]["args"]["status"].asU64(), (uint64_t)NFS4ERR_NOENT);
}

} // namespace
