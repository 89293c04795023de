// The simulator's NFSv4.1 sessions as RFC 5661 has them, one table per
// rule: connections bound to a session (2.10.3.1, 18.34, 18.37), the reply
// cache and sa_cachethis (2.10.6.1.3), the session's size limits (2.10.6.4),
// CREATE_SESSION's checks (18.36), the EXCHANGE_ID case table (18.35.4)
// and sr_status_flags (18.46.3).
#include "nfs41_fixture.h"

#include <string.h>

#include <functional>

// Checks session and client ID rules by sending hand-built COMPOUNDs and comparing the status of
// each operation with tables. A case typically opens sessions or client owners of its own, sends
// the request under test, and then probes with a further SEQUENCE or CREATE_SESSION to see what
// survived. Two counters run through the steps: the session's slot sequence value, and the
// CREATE_SESSION value that starts from EXCHANGE_ID's reply. The connection is part of the input
// too: v4() carries AUTH_SYS and connect(false) AUTH_NONE, which makes them different principals,
// and sessions are bound to connections.
const char *const kSimAddr = "127.0.0.10";

namespace {

using Rules = Nfs41Fixture;
using Statuses = std::vector<int32_t>;

// Gives each table row a client owner of its own, such as "bound-0" and "bound-1", so that records
// left by one row cannot change the answer to the next.
std::string owner(const char *base, size_t i) {
    return std::string(base) + "-" + std::to_string(i);
}

/* The status of SEQUENCE on s with its next value. */
int32_t sequenceStatus(CLIENT *clnt, Session41 &s) {
    Compound c;
    // The value advances whatever the answer is. Callers that go on using the session after
    // NFS4_OK therefore stay in step with the server's slot.
    c.sequence(s.id, s.nextSeq++);
    std::unique_ptr<Reply41> r = send(clnt, c);
    // -1 stands for a reply without any result, which is no NFS status and so fails a comparison
    // with one.
    return r->count() >= 1 ? r->statusAt(0) : -1;
}

TEST_F(Rules, DestroySessionOnlyOnAConnectionBoundToTheSession) {
    using Prelude = std::function<void(CLIENT *, Session41 &, Session41 &)>;
    // Builds the preludes that differ only in direction and session. The inner lambda copies dir
    // and ofOther, since it runs long after bind has returned. The reply is not checked here:
    // whether the binding took hold shows in the answer to DESTROY_SESSION.
    auto bind = [](uint32_t dir, bool ofOther) -> Prelude {
        return [=](CLIENT *c, Session41 &s, Session41 &other) {
            Compound b;
            b.bindConnToSession(ofOther ? other.id : s.id, dir);
            send(c, b);
        };
    };
    struct Case {
        const char *what;
        Prelude prelude; /* on the new connection, before DESTROY_SESSION */
        int32_t status;
    } cases[] = {
        {"a new connection that sent nothing", [](CLIENT *, Session41 &, Session41 &) {},
         NFS4ERR_CONN_NOT_BOUND_TO_SESSION},
        {"bound by a SEQUENCE of the session (SP4_NONE)",
         [](CLIENT *c, Session41 &s, Session41 &) { EXPECT_EQ(sequenceStatus(c, s), NFS4_OK); },
         NFS4_OK},
        {"a SEQUENCE of another session binds it to that one only",
         [](CLIENT *c, Session41 &, Session41 &o) { EXPECT_EQ(sequenceStatus(c, o), NFS4_OK); },
         NFS4ERR_CONN_NOT_BOUND_TO_SESSION},
        {"BIND_CONN_TO_SESSION for the fore channel", bind(CDFC4_FORE, false), NFS4_OK},
        {"BIND_CONN_TO_SESSION for fore or both", bind(CDFC4_FORE_OR_BOTH, false), NFS4_OK},
        {"BIND_CONN_TO_SESSION for the back channel, refused", bind(CDFC4_BACK, false),
         NFS4ERR_CONN_NOT_BOUND_TO_SESSION},
        {"BIND_CONN_TO_SESSION of another session", bind(CDFC4_FORE, true),
         NFS4ERR_CONN_NOT_BOUND_TO_SESSION},
    };
    size_t i = 0;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        // Both sessions are made on v4(), which binds that connection to them. They share the
        // row's number, as i moves on only with the second owner.
        Session41 s = openSession(v4(), owner("bound", i));
        Session41 other = openSession(v4(), owner("bound-other", i++));
        // Binding belongs to a connection, so every row needs a new one. Reusing it would let a
        // SEQUENCE or a binding from an earlier row count.
        std::unique_ptr<TcpClient> second = connect();
        ASSERT_TRUE(second->ok());
        cs.prelude(second->get(), s, other);
        Compound d;
        d.destroySession(s.id);
        EXPECT_EQ(statuses(*send(second->get(), d)), Statuses{cs.status});
        if (cs.status != NFS4_OK) {
            /* Refused: the session serves on, and the connection that
             * created it may end it. */
            EXPECT_EQ(sequenceStatus(v4(), s), NFS4_OK);
            Compound again;
            again.destroySession(s.id);
            EXPECT_EQ(statuses(*send(v4(), again)), Statuses{NFS4_OK});
        }
        // Both paths end here with the session gone, destroyed either by the second connection or
        // by v4() after the refusal.
        EXPECT_EQ(sequenceStatus(v4(), s), NFS4ERR_BADSESSION);
    }
}

TEST_F(Rules, BindConnToSessionIsAloneAndForTheForeChannel) {
    Session41 s = openSession(v4(), "bind-answers");
    // Inverting the first byte gives an ID of the right length that differs from the session just
    // opened.
    SessionBytes unknown = s.id;
    unknown[0] ^= 0xFF;
    struct Case {
        const char *what;
        std::function<void(Compound &)> build;
        // The length counts as much as the values, because a COMPOUND stops at its first failure.
        // BIND_CONN_TO_SESSION followed by PUTROOTFH gives one status, NFS4ERR_NOT_ONLY_OP, so
        // PUTROOTFH never ran; after a SEQUENCE there are two, with the refusal second.
        Statuses statuses;
        uint32_t dir; /* bctsr_dir when it succeeds */
    } cases[] = {
        {"fore",
         [&](Compound &c) { c.bindConnToSession(s.id, CDFC4_FORE); },
         {NFS4_OK},
         CDFS4_FORE},
        {"fore or both: the fore channel",
         [&](Compound &c) { c.bindConnToSession(s.id, CDFC4_FORE_OR_BOTH); },
         {NFS4_OK},
         CDFS4_FORE},
        {"back: there is no back channel",
         [&](Compound &c) { c.bindConnToSession(s.id, CDFC4_BACK); },
         {NFS4ERR_INVAL},
         0},
        {"back or both",
         [&](Compound &c) { c.bindConnToSession(s.id, CDFC4_BACK_OR_BOTH); },
         {NFS4ERR_INVAL},
         0},
        {"an unknown session",
         [&](Compound &c) { c.bindConnToSession(unknown, CDFC4_FORE); },
         {NFS4ERR_BADSESSION},
         0},
        {"not alone",
         [&](Compound &c) { c.bindConnToSession(s.id, CDFC4_FORE).putRootFh(); },
         {NFS4ERR_NOT_ONLY_OP},
         0},
        {"after SEQUENCE",
         [&](Compound &c) { inSession(c, s).bindConnToSession(s.id, CDFC4_FORE); },
         {NFS4_OK, NFS4ERR_NOT_ONLY_OP},
         0},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        // The session is shared by the rows but the connection is not, so a binding made by one
        // row cannot help the next.
        std::unique_ptr<TcpClient> conn = connect();
        Compound c;
        cs.build(c);
        std::unique_ptr<Reply41> r = send(conn->get(), c);
        ASSERT_EQ(r->rpc, RPC_SUCCESS);
        EXPECT_EQ(statuses(*r), cs.statuses);
        // The resok4 arm of the result union holds data only after NFS4_OK, so the refused rows
        // must not read it.
        if (cs.statuses == Statuses{NFS4_OK}) {
            const BIND_CONN_TO_SESSION4resok &ok =
                r->at(0)
                    .nfs_resop4_u.opbind_conn_to_session.BIND_CONN_TO_SESSION4res_u.bctsr_resok4;
            EXPECT_EQ(memcmp(ok.bctsr_sessid, s.id.data(), s.id.size()), 0);
            // Fore-or-both is answered with CDFS4_FORE: the client offers both channels and is
            // told that it got the fore channel alone.
            EXPECT_EQ((uint32_t)ok.bctsr_dir, cs.dir);
            EXPECT_FALSE(ok.bctsr_use_conn_in_rdma_mode);
            /* Binding again changes nothing and succeeds. */
            EXPECT_EQ(statuses(*send(conn->get(), c)), Statuses{NFS4_OK});
        }
    }
}

TEST_F(Rules, DestroySessionIsLastOrAlone) {
    struct Case {
        const char *what;
        // All these compounds go out on v4(), which created both sessions, so the binding rule is
        // met in every row and the position of DESTROY_SESSION alone decides.
        std::function<void(Compound &, Session41 &, Session41 &)> build;
        Statuses statuses;
        bool destroyed;
    } cases[] = {
        {"alone",
         [](Compound &c, Session41 &s, Session41 &) { c.destroySession(s.id); },
         {NFS4_OK},
         true},
        {"without SEQUENCE and not alone",
         [](Compound &c, Session41 &s, Session41 &) { c.destroySession(s.id).putRootFh(); },
         {NFS4ERR_NOT_ONLY_OP},
         false},
        {"after a SEQUENCE of the same session, not last",
         [](Compound &c, Session41 &s, Session41 &) {
             inSession(c, s).destroySession(s.id).putRootFh();
         },
         {NFS4_OK, NFS4ERR_NOT_ONLY_OP},
         false},
        {"after a SEQUENCE of the same session, last",
         [](Compound &c, Session41 &s, Session41 &) {
             inSession(c, s).putRootFh().destroySession(s.id);
         },
         {NFS4_OK, NFS4_OK, NFS4_OK},
         true},
        {"after a SEQUENCE of another session, anywhere",
         [](Compound &c, Session41 &s, Session41 &o) {
             inSession(c, o).destroySession(s.id).putRootFh();
         },
         {NFS4_OK, NFS4_OK, NFS4_OK},
         true},
    };
    size_t i = 0;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Session41 s = openSession(v4(), owner("last", i));
        Session41 other = openSession(v4(), owner("last-other", i++));
        Compound c;
        cs.build(c, s, other);
        EXPECT_EQ(statuses(*send(v4(), c)), cs.statuses);
        // The statuses tell what was answered, this SEQUENCE what was done: NFS4_OK proves that a
        // refused DESTROY_SESSION left the session alive, NFS4ERR_BADSESSION that a successful one
        // removed it.
        EXPECT_EQ(sequenceStatus(v4(), s), cs.destroyed ? NFS4ERR_BADSESSION : NFS4_OK);
    }
}

TEST_F(Rules, TheReplyCacheKeepsWhatCachethisAsksFor) {
    struct Case {
        const char *what;
        bool cacheThis;
        std::function<void(Compound &)> rest;
        // The statuses of the original request and of its retry. Without sa_cachethis a retry
        // repeats SEQUENCE and puts NFS4ERR_RETRY_UNCACHED_REP in place of the second operation,
        // so three statuses become two. SEQUENCE alone has no second operation to replace, and one
        // answered NFS4ERR_NOTSUPP is repeated as it was.
        Statuses first, retry;
    } cases[] = {
        {"cached: the whole reply again",
         true,
         [](Compound &c) { c.putRootFh().getFh(); },
         {NFS4_OK, NFS4_OK, NFS4_OK},
         {NFS4_OK, NFS4_OK, NFS4_OK}},
        {"cached, a failure too",
         true,
         [](Compound &c) { c.putRootFh().lookup("nothing"); },
         {NFS4_OK, NFS4_OK, NFS4ERR_NOENT},
         {NFS4_OK, NFS4_OK, NFS4ERR_NOENT}},
        {"not cached: SEQUENCE, then RETRY_UNCACHED_REP",
         false,
         [](Compound &c) { c.putRootFh().getFh(); },
         {NFS4_OK, NFS4_OK, NFS4_OK},
         {NFS4_OK, NFS4ERR_RETRY_UNCACHED_REP}},
        {"not cached, the second operation failed",
         false,
         [](Compound &c) { c.lookup("nothing"); },
         {NFS4_OK, NFS4ERR_NOFILEHANDLE},
         {NFS4_OK, NFS4ERR_RETRY_UNCACHED_REP}},
        {"not cached, SEQUENCE alone", false, [](Compound &) {}, {NFS4_OK}, {NFS4_OK}},
        {"not cached, an operation not served keeps its answer",
         false,
         [](Compound &c) { c.raw(OP_READLINK); },
         {NFS4_OK, NFS4ERR_NOTSUPP},
         {NFS4_OK, NFS4ERR_NOTSUPP}},
    };
    // One session serves all rows: each row takes the next sequence value, which makes its first
    // send a new request and not a retry of the row before.
    Session41 s = openSession(v4(), "cache");
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Compound c;
        c.sequence(s.id, s.nextSeq++, 0, 0, cs.cacheThis);
        cs.rest(c);
        EXPECT_EQ(statuses(*send(v4(), c)), cs.first);
        // Drops the record of the first send, so that the single call expected below is the retry.
        sim->clearRecords();
        // The same compound goes out unchanged, with the same session and sequence value, and that
        // is what makes it a retry.
        std::unique_ptr<Reply41> retry = send(v4(), c);
        EXPECT_EQ(statuses(*retry), cs.retry);
        // The status of the whole COMPOUND has to follow its last result also when the reply is
        // put together from the cache.
        EXPECT_EQ(retry->status(), cs.retry.back());
        std::vector<JsonValue> calls = sim->calls(kNfsProg, 1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0]["args"]["replay"].asBool()) << "answered from the cache";
        // The simulator's record lists the operations answered and not those sent: an uncached
        // SEQUENCE, PUTROOTFH, GETFH is recorded with two on its retry.
        EXPECT_EQ(calls[0]["args"]["ops"].items().size(), cs.retry.size());
    }
}

/* A session whose fore channel has these sizes. */
Session41 sessionSized(CLIENT *clnt, const std::string &name, uint32_t request, uint32_t response,
                       uint32_t cached) {
    Compound ex;
    ex.exchangeId(name, 1);
    std::unique_ptr<Reply41> r = send(clnt, ex);
    Session41 s;
    s.clientId = clientIdOf(*r, 0);
    Compound cs;
    cs.createSession(s.clientId, eirSequenceOf(*r, 0));
    // The sizes are written into the arguments already queued in the compound, so this has to
    // happen before send.
    channel_attrs4 &fore = cs.last().nfs_argop4_u.opcreate_session.csa_fore_chan_attrs;
    fore.ca_maxrequestsize = request;
    fore.ca_maxresponsesize = response;
    fore.ca_maxresponsesize_cached = cached;
    r = send(clnt, cs);
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a session.
    EXPECT_EQ(statuses(*r), Statuses{NFS4_OK});
    s.id = sessionOf(*r, 0);
    return s;
}

TEST_F(Rules, RepliesAndRequestsStayWithinTheSessionsSizes) {
    /* The reply of SEQUENCE, PUTROOTFH, GETFH with the tag "sim-test": 44
     * bytes of RPC and COMPOUND header, 44 of SEQUENCE, 8 of PUTROOTFH, 52
     * of GETFH (148 in all; 96 before GETFH). */
    constexpr uint32_t kM = 1 << 20;
    // 120 lies between 96 and 148: SEQUENCE and PUTROOTFH still fit, GETFH does not, so the error
    // stands third. 148 is the exact size and passes, so the limit is inclusive. For an uncached
    // reply only maxresponsesize counts, which is why 120 as the cached size does no harm there.
    // The request limit of 88 is checked before any operation runs, leaving the error as the only
    // status.
    struct Case {
        const char *what;
        uint32_t request, response, cached;
        bool cacheThis;
        Statuses statuses;
    } cases[] = {
        {"all within", kM, kM, 4096, true, {NFS4_OK, NFS4_OK, NFS4_OK}},
        {"a cached reply over maxresponsesize_cached",
         kM,
         kM,
         120,
         true,
         {NFS4_OK, NFS4_OK, NFS4ERR_REP_TOO_BIG_TO_CACHE}},
        {"exactly maxresponsesize_cached", kM, kM, 148, true, {NFS4_OK, NFS4_OK, NFS4_OK}},
        {"an uncached one may be larger", kM, kM, 120, false, {NFS4_OK, NFS4_OK, NFS4_OK}},
        {"a reply over maxresponsesize",
         kM,
         120,
         120,
         false,
         {NFS4_OK, NFS4_OK, NFS4ERR_REP_TOO_BIG}},
        {"a request over maxrequestsize", 88, kM, 4096, false, {NFS4ERR_REQ_TOO_BIG}},
    };
    size_t i = 0;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Session41 s = sessionSized(v4(), owner("sizes", i++), cs.request, cs.response, cs.cached);
        Compound c;
        // 1 is the first value of a new session's slot. It is written out and not taken from a
        // counter, so sending c a second time below is a retry.
        c.sequence(s.id, 1, 0, 0, cs.cacheThis).putRootFh().getFh();
        EXPECT_EQ(statuses(*send(v4(), c)), cs.statuses);
        if (cs.cacheThis) { /* a reply cut short is cached as it went */
            EXPECT_EQ(statuses(*send(v4(), c)), cs.statuses);
        }
        // The refusal came before SEQUENCE took effect, so value 1 is still unused. AUTH_NONE and
        // a compound of SEQUENCE alone make the request small enough for this session.
        if (cs.statuses[0] == NFS4ERR_REQ_TOO_BIG) {
            /* The slot as it was: the same value is new, and fits alone. */
            std::unique_ptr<TcpClient> bare = connect(false);
            Compound alone("");
            alone.sequence(s.id, 1);
            EXPECT_EQ(statuses(*send(bare->get(), alone)), Statuses{NFS4_OK});
        }
    }
}

TEST_F(Rules, CreateSessionChecksFlagsSizesAndThePrincipal) {
    // The smallest reply size, 80, is the 88 bytes counted in the test above for headers and
    // SEQUENCE, less the 8 bytes of the tag "sim-test". Rows come in pairs around the limits: 87
    // is refused and 88 accepted for requests, 79 and 80 for replies. The flags defined for
    // CREATE_SESSION are 1, 2 and 4, so 0x8 is the first unknown one.
    struct Case {
        const char *what;
        std::function<void(CREATE_SESSION4args &)> tweak;
        bool samePrincipal;
        int32_t status;
    } cases[] = {
        {"as asked", [](CREATE_SESSION4args &) {}, true, NFS4_OK},
        {"a persistent cache and a back channel asked for, neither granted",
         [](CREATE_SESSION4args &a) {
             a.csa_flags = CREATE_SESSION4_FLAG_PERSIST | CREATE_SESSION4_FLAG_CONN_BACK_CHAN;
         },
         true, NFS4_OK},
        {"RDMA asked for, not granted",
         [](CREATE_SESSION4args &a) { a.csa_flags = CREATE_SESSION4_FLAG_CONN_RDMA; }, true,
         NFS4_OK},
        {"an unknown flag", [](CREATE_SESSION4args &a) { a.csa_flags = 0x8; }, true, NFS4ERR_INVAL},
        {"requests too small for a SEQUENCE",
         [](CREATE_SESSION4args &a) { a.csa_fore_chan_attrs.ca_maxrequestsize = 87; }, true,
         NFS4ERR_TOOSMALL},
        {"requests just large enough",
         [](CREATE_SESSION4args &a) { a.csa_fore_chan_attrs.ca_maxrequestsize = 88; }, true,
         NFS4_OK},
        {"replies too small for a SEQUENCE",
         [](CREATE_SESSION4args &a) { a.csa_fore_chan_attrs.ca_maxresponsesize = 79; }, true,
         NFS4ERR_TOOSMALL},
        {"replies just large enough",
         [](CREATE_SESSION4args &a) { a.csa_fore_chan_attrs.ca_maxresponsesize = 80; }, true,
         NFS4_OK},
        {"no slot", [](CREATE_SESSION4args &a) { a.csa_fore_chan_attrs.ca_maxrequests = 0; }, true,
         NFS4ERR_TOOSMALL},
        {"no operation", [](CREATE_SESSION4args &a) { a.csa_fore_chan_attrs.ca_maxoperations = 0; },
         true, NFS4ERR_TOOSMALL},
        {"another principal than the client ID's", [](CREATE_SESSION4args &) {}, false,
         NFS4ERR_CLID_INUSE},
    };
    std::unique_ptr<TcpClient> other = connect(false); /* AUTH_NONE */
    size_t i = 0;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        Compound ex;
        // A new owner for each row gives an unconfirmed client ID and a sequence value not used
        // yet, so neither can be the cause of a refusal.
        ex.exchangeId(owner("cs-checks", i++), 1);
        std::unique_ptr<Reply41> r = send(v4(), ex);
        uint64_t id = clientIdOf(*r, 0);
        uint32_t seq = eirSequenceOf(*r, 0);
        Compound c;
        c.createSession(id, seq);
        cs.tweak(c.last().nfs_argop4_u.opcreate_session);
        // The connection decides the principal: the client ID was made over v4(), so sending on
        // the AUTH_NONE connection presents it as somebody else's.
        r = send(cs.samePrincipal ? v4() : other->get(), c);
        ASSERT_EQ(r->count(), 1u);
        EXPECT_EQ(r->statusAt(0), cs.status);
        if (cs.status == NFS4_OK) {
            // Flags that cannot be granted are not an error: the request succeeds, and the cleared
            // bits in the reply tell the client that it got neither persistence, back channel nor
            // RDMA.
            EXPECT_EQ(
                r->at(0).nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4.csr_flags,
                0u);
        } else {
            /* Nothing changed but the sequence: the client's own principal
             * with plain channels confirms it with the next value. */
            Compound next;
            // The refused request used up seq, so the next one is seq + 1.
            next.createSession(id, seq + 1);
            EXPECT_EQ(statuses(*send(v4(), next)), Statuses{NFS4_OK});
        }
    }
}

TEST_F(Rules, SequenceTellsThatNoCallbackPathExists) {
    for (uint32_t flags : {0u, (uint32_t)CREATE_SESSION4_FLAG_CONN_BACK_CHAN}) {
        SCOPED_TRACE(flags);
        Compound ex;
        ex.exchangeId("status-flags-" + std::to_string(flags), 1);
        std::unique_ptr<Reply41> r = send(v4(), ex);
        Session41 s;
        Compound cs;
        // CREATE_SESSION is put together by hand here so that csa_flags can be set before it is
        // sent.
        cs.createSession(clientIdOf(*r, 0), eirSequenceOf(*r, 0));
        cs.last().nfs_argop4_u.opcreate_session.csa_flags = flags;
        r = send(v4(), cs);
        ASSERT_EQ(statuses(*r), Statuses{NFS4_OK});
        s.id = sessionOf(*r, 0);
        Compound c;
        inSession(c, s).putRootFh();
        r = send(v4(), c);
        ASSERT_EQ(statuses(*r), (Statuses{NFS4_OK, NFS4_OK}));
        // Compared as a whole and not as one bit, so any further status flag would fail too. The
        // answer is the same whether or not the client asked for a back channel.
        EXPECT_EQ(r->at(0).nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4.sr_status_flags,
                  (uint32_t)SEQ4_STATUS_CB_PATH_DOWN);
    }
}

/* ---- EXCHANGE_ID, RFC 5661 18.35.4 ---- */

struct Exchange {
    int32_t status = -1;
    uint64_t clientId = 0;
    uint32_t sequence = 0;
    bool confirmed = false;
};

Exchange exchange(CLIENT *clnt, const std::string &name, uint64_t verifier, bool update) {
    Compound c;
    c.exchangeId(name, verifier, update ? EXCHGID4_FLAG_UPD_CONFIRMED_REC_A : 0);
    std::unique_ptr<Reply41> r = send(clnt, c);
    Exchange e;
    if (r->count() != 1)
        return e;
    e.status = r->statusAt(0);
    if (e.status == NFS4_OK) {
        e.clientId = clientIdOf(*r, 0);
        e.sequence = eirSequenceOf(*r, 0);
        // CONFIRMED_R is the server's word that the record already was confirmed by a
        // CREATE_SESSION, not something the request asked for.
        e.confirmed = (eirFlagsOf(*r, 0) & EXCHGID4_FLAG_CONFIRMED_R) != 0;
    }
    return e;
}

// Sends one CREATE_SESSION with plain channels and returns its status, or -1 without exactly one
// result. It serves both to make a session and to probe whether a client ID is still known; out is
// filled only on success, so a failed call leaves the caller's session as it was.
int32_t createStatus(CLIENT *clnt, uint64_t clientId, uint32_t sequence, Session41 *out = nullptr) {
    Compound c;
    c.createSession(clientId, sequence);
    std::unique_ptr<Reply41> r = send(clnt, c);
    if (r->count() != 1)
        return -1;
    if (out != nullptr && r->statusAt(0) == NFS4_OK) {
        out->clientId = clientId;
        out->id = sessionOf(*r, 0);
    }
    return r->statusAt(0);
}

TEST_F(Rules, ExchangeIdFollowsTheCaseTable) {
    /* The records an owner has before the request, made by principal A
     * (this fixture's AUTH_SYS connection) with verifier 1. */
    enum class Before { Nothing, Unconfirmed, Confirmed, ConfirmedWithoutState };
    // How the returned client ID relates to the earlier one. None is for refused requests, which
    // return no ID to compare.
    enum class Id { None, Same, New };
    struct Case {
        const char *what;
        Before before;
        bool principalA; /* else B: AUTH_NONE */
        uint64_t verifier;
        bool update;
        int32_t status;
        Id id;
        bool confirmed;
        /* Whether the earlier record's client ID still serves afterwards. */
        bool earlierLives;
    } cases[] = {
        {"1 a new owner", Before::Nothing, true, 1, false, NFS4_OK, Id::New, false, false},
        {"2 the same client again", Before::Confirmed, true, 1, false, NFS4_OK, Id::Same, true,
         true},
        {"3 another principal while the record has state", Before::Confirmed, false, 1, false,
         NFS4ERR_CLID_INUSE, Id::None, false, true},
        {"3 another principal, no state left: as a new owner", Before::ConfirmedWithoutState, false,
         2, false, NFS4_OK, Id::New, false, false},
        {"4 an unconfirmed record is replaced", Before::Unconfirmed, false, 2, false, NFS4_OK,
         Id::New, false, false},
        {"5 a restarted client: a new record beside the confirmed one", Before::Confirmed, true, 2,
         false, NFS4_OK, Id::New, false, true},
        {"6 an update of the confirmed record", Before::Confirmed, true, 1, true, NFS4_OK, Id::Same,
         true, true},
        {"7 an update without a confirmed record", Before::Unconfirmed, true, 1, true,
         NFS4ERR_NOENT, Id::None, false, true},
        {"8 an update with another verifier", Before::Confirmed, true, 2, true, NFS4ERR_NOT_SAME,
         Id::None, false, true},
        {"9 an update by another principal", Before::Confirmed, false, 1, true, NFS4ERR_PERM,
         Id::None, false, true},
    };
    std::unique_ptr<TcpClient> b = connect(false);
    size_t i = 0;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        std::string name = owner("exchange", i++);
        Exchange earlier;
        Session41 session;
        // The value the next CREATE_SESSION under the earlier client ID must carry. It starts as
        // the one from EXCHANGE_ID and goes up by one when the session below is made, so the final
        // probe is in order for confirmed and unconfirmed records alike.
        uint32_t nextCs = 0;
        if (cs.before != Before::Nothing) {
            earlier = exchange(v4(), name, 1, false);
            ASSERT_EQ(earlier.status, NFS4_OK);
            nextCs = earlier.sequence;
        }
        if (cs.before == Before::Confirmed || cs.before == Before::ConfirmedWithoutState) {
            ASSERT_EQ(createStatus(v4(), earlier.clientId, nextCs++, &session), NFS4_OK);
        }
        // Destroying the only session leaves a confirmed record without state, which another
        // principal may then replace; with the session in place the same request gets
        // NFS4ERR_CLID_INUSE.
        if (cs.before == Before::ConfirmedWithoutState) {
            Compound d;
            d.destroySession(session.id);
            ASSERT_EQ(statuses(*send(v4(), d)), Statuses{NFS4_OK});
        }
        Exchange got = exchange(cs.principalA ? v4() : b->get(), name, cs.verifier, cs.update);
        EXPECT_EQ(got.status, cs.status);
        if (cs.id == Id::Same) {
            EXPECT_EQ(got.clientId, earlier.clientId);
        } else if (cs.id == Id::New) {
            // For a new owner there is no earlier record and earlier.clientId is still 0, so this
            // asks only for an ID other than 0.
            EXPECT_NE(got.clientId, earlier.clientId);
        }
        EXPECT_EQ(got.confirmed, cs.confirmed);
        // This probe comes last because it changes the record: under an unconfirmed client ID that
        // still lives, a successful CREATE_SESSION confirms it.
        if (cs.before != Before::Nothing) {
            /* The earlier client ID: another CREATE_SESSION under it. */
            EXPECT_EQ(createStatus(v4(), earlier.clientId, nextCs),
                      cs.earlierLives ? NFS4_OK : NFS4ERR_STALE_CLIENTID);
        }
    }
}

TEST_F(Rules, ARestartedClientReplacesItsRecordOnceConfirmed) {
    Exchange first = exchange(v4(), "restarted", 1, false);
    Session41 old;
    ASSERT_EQ(createStatus(v4(), first.clientId, first.sequence, &old), NFS4_OK);
    // The same owner with another verifier is a client that lost its state. It gets a second
    // client ID, and both records exist until the new one is confirmed.
    Exchange again = exchange(v4(), "restarted", 2, false);
    ASSERT_EQ(again.status, NFS4_OK);
    EXPECT_NE(again.clientId, first.clientId);
    EXPECT_EQ(sequenceStatus(v4(), old), NFS4_OK) << "until the new record is confirmed";
    Session41 fresh;
    ASSERT_EQ(createStatus(v4(), again.clientId, again.sequence, &fresh), NFS4_OK);
    // Confirming the new record ends the old one with its session. The session goes first with
    // NFS4ERR_BADSESSION, then its client ID is shown to be stale; first.sequence + 1 is the value
    // that would have been in order there.
    EXPECT_EQ(sequenceStatus(v4(), old), NFS4ERR_BADSESSION);
    EXPECT_EQ(createStatus(v4(), first.clientId, first.sequence + 1), NFS4ERR_STALE_CLIENTID);
    // Repeating the request with verifier 2 now finds the confirmed record, so it returns the same
    // client ID with the confirmed flag and makes no third one.
    Exchange now = exchange(v4(), "restarted", 2, false);
    EXPECT_EQ(now.clientId, again.clientId);
    EXPECT_TRUE(now.confirmed);
}

} // namespace
