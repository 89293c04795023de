// NFSv4.1 sessions that the array forgets: a lease that runs out while the
// host is idle, a restart of the array, a slot the plug-in lost track of.
// Every primitive re-establishes its session and gets the array's real
// answer; sessions of one client that find the loss together register one
// new client; a re-establishment that fails gives a defined failure and
// leaves the session able to recover later.
#include "e2e_fixture.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using veltra_host::LogLevel;

namespace {

const std::string kMount1 = "/vmfs/volumes/ds1";
const std::string kMount2 = "/vmfs/volumes/ds2";
const std::string kDisk = kMount1 + "/vm1/disk-flat.vmdk";
const std::string kDisk2 = kMount2 + "/vm2/other-flat.vmdk";
constexpr uint64_t kArrayId = 0x00000000A51A0001ULL;
constexpr off_t kDiskSize = 4 << 20;
constexpr int kBadSession = 10052, kSeqMisordered = 10063;
// Attempts at re-establishing a session within one request.
constexpr size_t kRecoveryAttempts = 10;

Datastore datastore41(const std::string &exportPath, const std::string &mount) {
    Datastore ds = nfs3Datastore("127.0.0.2", exportPath, mount);
    ds.fsType = "NFS41";
    return ds;
}

// The operations of one recorded COMPOUND that the array answered, with
// their statuses: "SEQUENCE=10052" or "LOOKUP" (success), joined by blanks.
std::string opsOf(const JsonValue &call) {
    std::string out;
    for (const JsonValue &op : call["args"]["ops"].items()) {
        if (op["status"].isNull())
            continue;
        out += (out.empty() ? "" : " ") + op["name"].asString();
        if (op["status"].asU64() != 0)
            out += "=" + std::to_string(op["status"].asU64());
    }
    return out;
}

// The calls after the array forgot the client: the refused request, the
// session creation under the forgotten client, the registration, the new
// session with its reclaim completion, the request again.
std::vector<std::string> reRegistration(const std::string &request) {
    return {"SEQUENCE=10052", "CREATE_SESSION=10022",      "EXCHANGE_ID",
            "CREATE_SESSION", "SEQUENCE RECLAIM_COMPLETE", request};
}

std::string lostLine(const std::string &remoteMount, int status) {
    return "VeltraQZNasPlugin: [NFSv4.1] session [<P>] to server 127.0.0.2 for datastore " +
           remoteMount + " lost with NFS status " + std::to_string(status) +
           "; re-establishing it\n";
}

class Recovery41Test : public PluginE2E {
  protected:
    ExportDir ds1, ds2;
    ArrayProcess array;
    Datastore datastore1 = datastore41("/ds1", kMount1);
    Datastore datastore2 = datastore41("/ds2", kMount2);
    VixDiskLibNasPluginSessionID session = 0;

    void SetUp() override {
        PluginE2E::SetUp();
        ds1.writeSparseFile("vm1/disk-flat.vmdk", kDiskSize, {{0, "disk"}});
        ds2.writeSparseFile("vm2/other-flat.vmdk", kDiskSize, {{0, "other"}});
    }

    void startArray(std::vector<std::string> extra = {}) {
        ASSERT_TRUE(
            array.start("127.0.0.2", kArrayId, {{"/ds1", ds1.path()}, {"/ds2", ds2.path()}}, extra))
            << array.error();
    }
    void startSession() {
        ASSERT_EQ(start(datastore1, &session), (VixError)VIX_OK) << dumpLines();
        veltra_host::clear_captured_lines();
        array.clearRecords();
    }
    void control(const std::string &line) { ASSERT_EQ(array.control(line), "ok") << line; }

    // Every recorded COMPOUND, one per entry (see opsOf).
    std::vector<std::string> compounds() const {
        std::vector<std::string> out;
        for (const JsonValue &call : array.calls(kNfsProg, 1))
            if (call["vers"].asU64() == 4)
                out.push_back(opsOf(call));
        return out;
    }
    // The csa_sequence of every recorded CREATE_SESSION, in order.
    std::vector<uint64_t> createSessionSequences() const {
        std::vector<uint64_t> out;
        for (const JsonValue &call : array.calls(kNfsProg, 1))
            for (const JsonValue &op : call["args"]["ops"].items())
                if (op["name"].asString() == "CREATE_SESSION")
                    out.push_back(op["args"]["sequence"].asU64());
        return out;
    }
    // The slot and sequence value of the one request the array received
    // since its record was cleared: a statx, every operation successful.
    using SlotValue = std::pair<uint64_t, uint64_t>;
    SlotValue onlyStatxSequence() const {
        EXPECT_EQ(compounds(), (std::vector<std::string>{
                                   "SEQUENCE PUTROOTFH LOOKUP LOOKUP LOOKUP VAAI_EXTENSION",
                               }));
        std::vector<JsonValue> calls = array.calls(kNfsProg, 1);
        if (calls.size() != 1)
            return {~0ull, ~0ull};
        const JsonValue &seq = calls[0]["args"]["ops"].items().at(0)["args"];
        return {seq["slotid"].asU64(), seq["sequenceid"].asU64()};
    }
    size_t countOps(const std::string &name) const {
        size_t n = 0;
        for (const JsonValue &call : array.calls(kNfsProg, 1))
            for (const JsonValue &op : call["args"]["ops"].items())
                n += op["name"].asString() == name;
        return n;
    }

    // The primitives, each with the array's real answer checked.
    struct Primitive {
        const char *name;
        std::function<void(Recovery41Test &)> run;
        std::string lastOps; // the request sent again, all of it successful
    };
    static std::vector<Primitive> primitives() {
        return {
            {"statx",
             [](Recovery41Test &t) {
                 StatX s = t.statx(t.session, kDisk);
                 EXPECT_VIX(VIX_OK, s.status);
                 EXPECT_EQ(s.totalBytes, (uint64_t)kDiskSize);
             },
             "SEQUENCE PUTROOTFH LOOKUP LOOKUP LOOKUP VAAI_EXTENSION"},
            {"reserve",
             [](Recovery41Test &t) {
                 EXPECT_VIX(VIX_OK, t.reserve(t.session, kDisk));
                 // The array allocated the whole file.
                 EXPECT_GE(t.ds1.lstat("vm1/disk-flat.vmdk").st_blocks * 512, (off_t)kDiskSize);
             },
             "SEQUENCE PUTROOTFH LOOKUP LOOKUP LOOKUP VAAI_EXTENSION"},
            {"clone",
             [](Recovery41Test &t) {
                 EXPECT_VIX(VIX_OK, t.clone(t.session, kDisk, kMount1 + "/vm1/clone-flat.vmdk"));
                 EXPECT_EQ(t.ds1.readFile("vm1/clone-flat.vmdk").substr(0, 4), "disk");
             },
             "SEQUENCE PUTROOTFH LOOKUP LOOKUP LOOKUP SAVEFH PUTROOTFH LOOKUP LOOKUP OPEN GETFH "
             "VAAI_EXTENSION CLOSE"},
            {"support",
             [](Recovery41Test &t) {
                 EXPECT_VIX(VIX_OK, t.support(t.session, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE));
             },
             "SEQUENCE PUTROOTFH LOOKUP VAAI_EXTENSION"},
        };
    }

    void expectReRegistered(const Primitive &p) {
        EXPECT_EQ(compounds(), reRegistration(p.lastOps)) << p.name;
        EXPECT_EQ(count(LogLevel::Warning, "lost with NFS status 10052; re-establishing it"), 1u)
            << dumpLines();
        EXPECT_EQ(count(LogLevel::Log, "VeltraQZNasPlugin: Evicting client info"), 1u);
        EXPECT_EQ(count(LogLevel::Log, "re-established under client id"), 1u);
        EXPECT_EQ(count(LogLevel::Log, "request sent again on session"), 1u);
    }
};

TEST_F(Recovery41Test, EveryPrimitiveRecoversAfterTheLeaseRanOut) {
    startArray({"--lease", "1"});
    startSession();
    for (const Primitive &p : primitives()) {
        SCOPED_TRACE(p.name);
        veltra_host::clear_captured_lines();
        array.clearRecords();
        // Silent for longer than the array's lease: it expires the client.
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        p.run(*this);
        expectReRegistered(p);
        // The new session serves the next request at once.
        array.clearRecords();
        p.run(*this);
        EXPECT_EQ(compounds(), (std::vector<std::string>{p.lastOps}));
    }
}

TEST_F(Recovery41Test, EveryPrimitiveRecoversAfterTheArrayRestarted) {
    startArray();
    startSession();
    for (const Primitive &p : primitives()) {
        SCOPED_TRACE(p.name);
        veltra_host::clear_captured_lines();
        array.clearRecords();
        control("restart");
        p.run(*this);
        expectReRegistered(p);
        EXPECT_TRUE(warningsAre({lostLine("ds1", kBadSession),
                                 "VeltraQZNasPlugin: CREATE_SESSION41 for server 127.0.0.2, for "
                                 "client with client id <N>, server verifier <N>, sequence <N>, "
                                 "failed with NFS status 10022\n"}))
            << dumpLines();
        EXPECT_EQ(count(LogLevel::Log, "EXCHANGE_ID for remoteIP 127.0.0.2 returned clientId"), 1u);
    }
}

TEST_F(Recovery41Test, LostSessionOfAKnownClientGetsANewSessionOnly) {
    allowReleaseWarning(kDestroyClientIdFailed);
    startArray();
    startSession();
    // The array refuses the session, but still knows the client.
    control("fault nfs4 1 status 10052 op=sequence times=1");
    StatX s = statx(session, kDisk);
    EXPECT_VIX(VIX_OK, s.status);
    EXPECT_EQ(compounds(), (std::vector<std::string>{
                               "SEQUENCE=10052",
                               "CREATE_SESSION",
                               "SEQUENCE PUTROOTFH LOOKUP LOOKUP LOOKUP VAAI_EXTENSION",
                           }));
    EXPECT_EQ(countOps("EXCHANGE_ID"), 0u);
    EXPECT_EQ(count(LogLevel::Log, "Evicting client info"), 0u);
}

// The array drops the connection before it runs the request: it goes once
// more on a new connection, with the same slot and sequence value.
TEST_F(Recovery41Test, RequestWhoseConnectionWasResetGoesAgainOnTheSameSlot) {
    startArray();
    startSession();
    control("fault nfs4 1 reset times=1");
    EXPECT_VIX(VIX_OK, statx(session, kDisk).status);
    EXPECT_VIX(VIX_OK, statx(session, kDisk).status);
    // The reset request never ran (recorded without operations); the same
    // call came again, and the next request took the next value of slot 0.
    std::vector<JsonValue> calls = array.calls(kNfsProg, 1);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0]["args"]["ops"].items().empty());
    EXPECT_EQ(calls[1]["xid"].asU64(), calls[0]["xid"].asU64()) << "sent again";
    EXPECT_NE(calls[1]["conn"].asU64(), calls[0]["conn"].asU64()) << "on a new connection";
    uint64_t resent = calls[1]["args"]["ops"].items().at(0)["args"]["sequenceid"].asU64();
    EXPECT_EQ(calls[2]["args"]["ops"].items().at(0)["args"]["sequenceid"].asU64(), resent + 1);
    EXPECT_EQ(compounds()[1], "SEQUENCE PUTROOTFH LOOKUP LOOKUP LOOKUP VAAI_EXTENSION");
    EXPECT_TRUE(warnings().empty()) << dumpLines();
}

// A session of one slot: the next request can go nowhere but on the slot
// whose request got no reply.
TEST_F(Recovery41Test, SlotLostWithAnUnansweredRequestGetsANewSession) {
    startArray();
    control("fault nfs4 1 slots 1 op=create_session");
    startSession();
    // The array drops the connection twice before it runs the request: the
    // plug-in has used a sequence value that the array never saw.
    control("fault nfs4 1 reset times=2");
    EXPECT_NE(statx(session, kDisk).status, (VixError)VIX_OK);
    array.clearRecords();
    veltra_host::clear_captured_lines();

    StatX s = statx(session, kDisk);
    EXPECT_VIX(VIX_OK, s.status);
    EXPECT_EQ(compounds(), (std::vector<std::string>{
                               "SEQUENCE=10063",
                               // the old session's connection was reset:
                               // the new one is bound before it goes
                               "BIND_CONN_TO_SESSION",
                               "DESTROY_SESSION",
                               "CREATE_SESSION",
                               "SEQUENCE PUTROOTFH LOOKUP LOOKUP LOOKUP VAAI_EXTENSION",
                           }));
    EXPECT_TRUE(warningsAre({lostLine("ds1", kSeqMisordered)})) << dumpLines();
}

// A session of many slots: the next request goes on another slot, with
// that slot's first value, and needs no new session.
TEST_F(Recovery41Test, RequestAfterAnUnansweredOneGoesOnAnotherSlot) {
    startArray();
    startSession();
    control("fault nfs4 1 reset times=2");
    EXPECT_NE(statx(session, kDisk).status, (VixError)VIX_OK);
    array.clearRecords();
    veltra_host::clear_captured_lines();

    EXPECT_VIX(VIX_OK, statx(session, kDisk).status);
    EXPECT_EQ(onlyStatxSequence(), (SlotValue{1, 1}));
    EXPECT_TRUE(warnings().empty()) << dumpLines();
}

// A request that never went out (the array's connection was gone and a
// new one refused) gives its sequence value back: the next request on the
// session's one slot takes that value, in order, and needs no new session.
TEST_F(Recovery41Test, RequestThatNeverWentOutGivesItsValueBack) {
    startArray();
    control("fault nfs4 1 slots 1 op=create_session");
    startSession();
    control("fault nfs4 1 closeafter times=1");
    EXPECT_VIX(VIX_OK, statx(session, kDisk).status);
    const SlotValue used = onlyStatxSequence();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the close arrives
    control("unregister nfs");
    array.clearRecords();
    EXPECT_NE(statx(session, kDisk).status, (VixError)VIX_OK);
    EXPECT_TRUE(array.calls(kNfsProg, 1).empty()) << "nothing reached the array";
    control("reset");
    veltra_host::clear_captured_lines();

    EXPECT_VIX(VIX_OK, statx(session, kDisk).status);
    EXPECT_EQ(onlyStatxSequence(), (SlotValue{0, used.second + 1}))
        << "the value the unsent request took";
    EXPECT_TRUE(warnings().empty()) << dumpLines();
}

TEST_F(Recovery41Test, TwoSessionsOfOneClientRegisterOneNewClient) {
    startArray();
    startSession();
    VixDiskLibNasPluginSessionID second = 0;
    ASSERT_EQ(start(datastore2, &second), (VixError)VIX_OK) << dumpLines();
    control("restart");
    array.clearRecords();
    veltra_host::clear_captured_lines();

    std::atomic<int> ready{0};
    StatX results[2];
    auto worker = [&](int i, VixDiskLibNasPluginSessionID id, const std::string &path) {
        ready++;
        while (ready.load() < 2)
            std::this_thread::yield();
        results[i] = statx(id, path);
    };
    std::thread a(worker, 0, session, kDisk), b(worker, 1, second, kDisk2);
    a.join();
    b.join();
    EXPECT_VIX(VIX_OK, results[0].status);
    EXPECT_VIX(VIX_OK, results[1].status);
    EXPECT_EQ(results[1].totalBytes, (uint64_t)kDiskSize);

    // One registration for both; each session got a new one under it.
    EXPECT_EQ(countOps("EXCHANGE_ID"), 1u) << dumpLines();
    EXPECT_EQ(count(LogLevel::Log, "Evicting client info"), 1u);
    EXPECT_EQ(count(LogLevel::Warning, "lost with NFS status 10052"), 2u);
    EXPECT_EQ(count(LogLevel::Log, "re-established under client id"), 2u);
    size_t created = 0;
    for (const JsonValue &call : array.calls(kNfsProg, 1))
        for (const JsonValue &op : call["args"]["ops"].items())
            created += op["name"].asString() == "CREATE_SESSION" && op["status"].asU64() == 0;
    EXPECT_EQ(created, 2u);
    // Both sessions work on afterwards, with no more session management.
    array.clearRecords();
    EXPECT_VIX(VIX_OK, statx(session, kDisk).status);
    EXPECT_VIX(VIX_OK, statx(second, kDisk2).status);
    EXPECT_EQ(compounds().size(), 2u);
    EXPECT_EQ(end(second), (VixError)VIX_OK);
}

// A reply that contradicts its request (the array ran it and used its
// sequence value, but says the SEQUENCE was refused, or answers for the
// value before) is not believed: the request fails with a line saying so,
// the session is replaced at once, and the next request is answered by the
// array itself, never from its reply cache with an earlier request's reply.
TEST_F(Recovery41Test, AContradictoryReplyIsNotBelievedAndEndsTheSession) {
    startArray();
    startSession();
    const std::string statOps = "SEQUENCE PUTROOTFH LOOKUP LOOKUP LOOKUP VAAI_EXTENSION";
    struct Case {
        const char *kind;
        const char *why;
    } cases[] = {
        {"seqrefused", "a refused SEQUENCE in a COMPOUND of another status, status 10052, 1 "
                       "results"},
        {"seqstale", "a SEQUENCE result for another sequence value, status 0, 6 results"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        ds1.writeSparseFile("vm1/disk-flat.vmdk", kDiskSize, {{0, "disk"}});
        array.clearRecords();
        veltra_host::clear_captured_lines();
        control(std::string("fault nfs4 1 malformed ") + c.kind + " op=vaai_extension times=1");
        EXPECT_VIX(VIX_E_FILE_ERROR, statx(session, kDisk).status);
        EXPECT_EQ(compounds(),
                  (std::vector<std::string>{statOps, "DESTROY_SESSION", "CREATE_SESSION"}));
        EXPECT_EQ(count(LogLevel::Warning,
                        std::string("for datastore ds1 contradicts its request (") + c.why +
                            "); the request fails and the session is re-established\n"),
                  1u)
            << dumpLines();
        EXPECT_EQ(count(LogLevel::Log, "re-established under client id"), 1u);

        // The reservation is the array's own answer: it allocated the file.
        array.clearRecords();
        EXPECT_VIX(VIX_OK, reserve(session, kDisk)) << dumpLines();
        std::vector<JsonValue> calls = array.calls(kNfsProg, 1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FALSE(calls[0]["args"]["replay"].asBool()) << "answered from the reply cache";
        EXPECT_GE(ds1.lstat("vm1/disk-flat.vmdk").st_blocks * 512, (off_t)kDiskSize);
    }
}

// A re-establishment that fails is tried again, i seconds after attempt i,
// while the request's deadline allows: two refused session creations do
// not fail the request.
TEST_F(Recovery41Test, AFailedReEstablishmentIsTriedAgainWithinTheRequestsDeadline) {
    startArray();
    startSession();
    control("restart");
    control("fault nfs4 1 status 10006 op=create_session times=2");
    waits::clear();

    EXPECT_VIX(VIX_OK, support(session, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE)) << dumpLines();
    EXPECT_EQ(compounds(), (std::vector<std::string>{"SEQUENCE=10052", "CREATE_SESSION=10006",
                                                     "CREATE_SESSION=10006", "CREATE_SESSION=10022",
                                                     "EXCHANGE_ID", "CREATE_SESSION",
                                                     "SEQUENCE RECLAIM_COMPLETE",
                                                     "SEQUENCE PUTROOTFH LOOKUP VAAI_EXTENSION"}));
    EXPECT_EQ(waits::recorded(), (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(count(LogLevel::Warning, "VeltraQZNasPlugin: [NFSv4.1] re-establishing session [0x"),
              2u)
        << dumpLines();
    EXPECT_EQ(count(LogLevel::Log, "re-established under client id"), 1u);
    EXPECT_EQ(count(LogLevel::Log, "request sent again"), 1u);
}

TEST_F(Recovery41Test, FailedRecoveryFailsTheRequestAndALaterOneSucceeds) {
    startArray();
    startSession();
    control("restart");
    // The array refuses every session creation until it is reset.
    control("fault nfs4 1 status 10006 op=create_session");
    waits::clear();

    // The primitive fails with the re-establishment's result once the
    // attempts its deadline allows are spent: ten, 45 s of waits in all.
    EXPECT_VIX(VIX_E_FILE_ERROR, statx(session, kDisk).status);
    std::vector<std::string> expected = {"SEQUENCE=10052"};
    expected.insert(expected.end(), kRecoveryAttempts, "CREATE_SESSION=10006");
    EXPECT_EQ(compounds(), expected);
    EXPECT_EQ(waits::recorded(), (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(count(LogLevel::Warning, "failed with status 0, NFS status 10006, RPC status 0 in "),
              (size_t)kRecoveryAttempts)
        << dumpLines();
    EXPECT_EQ(count(LogLevel::Log, "request sent again"), 0u);

    // A dead session is never "supported".
    control("reset");
    control("fault nfs4 1 status 10006 op=create_session times=10");
    array.clearRecords();
    EXPECT_VIX(VIX_E_NOT_SUPPORTED, support(session, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE));

    // The next request makes a session before it goes (the old one is
    // destroyed first, in case the array still holds it), rather than go
    // out on the lost one.
    control("reset");
    array.clearRecords();
    veltra_host::clear_captured_lines();
    StatX s = statx(session, kDisk);
    EXPECT_VIX(VIX_OK, s.status);
    EXPECT_EQ(s.totalBytes, (uint64_t)kDiskSize);
    std::vector<std::string> again =
        reRegistration("SEQUENCE PUTROOTFH LOOKUP LOOKUP LOOKUP VAAI_EXTENSION");
    again[0] = "DESTROY_SESSION=10052";
    EXPECT_EQ(compounds(), again);
    EXPECT_VIX(VIX_OK, support(session, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE));
}

// The sequence values of a re-established session (RFC 5661 18.36.4): a
// new session under the client that is still known carries the client's
// next csa_sequence; after the array forgot the client, the CREATE_SESSION
// under the old client ID also carries its next value (and is refused), and
// the one under the new client ID carries that EXCHANGE_ID's
// eir_sequenceid. The new session's slot starts at 1 either way.
TEST_F(Recovery41Test, ANewSessionCarriesTheSequenceValuesItsClientExpects) {
    struct Case {
        const char *name;
        const char *loss;
        bool reRegisters;
    };
    const Case cases[] = {
        {"known client", "fault nfs4 1 status 10052 op=sequence times=1", false},
        {"forgotten client", "restart", true},
    };
    allowReleaseWarning(kDestroyClientIdFailed);
    startArray();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        array.clearRecords();
        ASSERT_EQ(start(datastore1, &session), (VixError)VIX_OK) << dumpLines();
        std::vector<uint64_t> started = createSessionSequences();
        ASSERT_EQ(started.size(), 1u);
        array.clearRecords();
        veltra_host::clear_captured_lines();

        control(c.loss);
        EXPECT_VIX(VIX_OK, statx(session, kDisk).status) << dumpLines();
        std::vector<uint64_t> expected = {started[0] + 1};
        if (c.reRegisters) {
            const int64_t eirSequence = reportedSequenceId();
            ASSERT_GE(eirSequence, 0) << dumpLines();
            expected.push_back((uint64_t)eirSequence);
        }
        EXPECT_EQ(createSessionSequences(), expected) << dumpLines();
        // The first SEQUENCE after the last CREATE_SESSION is the new
        // session's first request.
        std::vector<JsonValue> calls = array.calls(kNfsProg, 1);
        size_t created = 0;
        for (size_t i = 0; i < calls.size(); i++)
            for (const JsonValue &op : calls[i]["args"]["ops"].items())
                if (op["name"].asString() == "CREATE_SESSION")
                    created = i;
        ASSERT_LT(created + 1, calls.size());
        const JsonValue &first = calls[created + 1]["args"]["ops"].items().at(0);
        EXPECT_EQ(first["name"].asString(), "SEQUENCE");
        EXPECT_EQ(first["args"]["sequenceid"].asU64(), 1u);

        EXPECT_EQ(end(session), (VixError)VIX_OK);
    }
}

} // namespace
