// NFSv4.1 session start and end through the host's entry points against
// the simulator: client registration and reuse, session creation, the
// retries of the start flow under the array's refusals, and the teardown
// of sessions and clients.
#include "e2e_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "auth_shim.h"
#include "fast_clock.h"

using veltra_host::LogLevel;

namespace {

const std::string kMount = "/vmfs/volumes/ds1";
constexpr uint64_t kArrayId = 0x00000000A41A0001ULL;

constexpr int kDelay = 10008, kClidInUse = 10017, kStaleClientId = 10022, kSeqMisordered = 10063,
              kClientIdBusy = 10074;

// "fault nfs4 1 status 10008 op=create_session times=1"
std::string opStatus(const char *op, int status, int times = 1) {
    return "fault nfs4 1 status " + std::to_string(status) + " op=" + op +
           " times=" + std::to_string(times);
}

int64_t statusOf(const JsonValue &op) {
    return (int64_t)op["status"].asU64();
}

class Session41Test : public PluginE2E {
  protected:
    ExportDir dir;
    ArrayProcess array;

    void startArray(const std::string &addr = "127.0.0.2") {
        dir.writeFile("vm1/disk.vmdk", "data");
        ASSERT_TRUE(array.start(addr, kArrayId, {{"/ds1", dir.path()}})) << array.error();
    }

    std::vector<Compound41> compounds() const { return compoundsOf(array); }

    // Starts sessions towards ds at once, one per thread; each must start,
    // and each is ended.
    void startAtOnceAndEnd(const Datastore &ds, int starts) {
        std::vector<VixDiskLibNasPluginSessionID> ids(starts, 0);
        std::vector<std::atomic<VixError>> results(starts);
        std::vector<std::thread> threads;
        for (int i = 0; i < starts; i++)
            threads.emplace_back([&, i] {
                VixDiskLibNasPluginDataStoreParams p = ds.params();
                results[i] = nas().StartSession(&p, nullptr, &ids[i]);
            });
        for (std::thread &t : threads)
            t.join();
        for (int i = 0; i < starts; i++) {
            EXPECT_VIX(VIX_OK, results[i].load()) << dumpLines();
            EXPECT_VIX(VIX_OK, end(ids[i]));
        }
    }

    static std::string shape(const std::vector<Compound41> &calls) { return shapeOf(calls); }

    // The csa_sequence of every CREATE_SESSION, with the status it got.
    static std::vector<std::pair<uint64_t, int64_t>>
    createSessions(const std::vector<Compound41> &calls) {
        std::vector<std::pair<uint64_t, int64_t>> out;
        for (const Compound41 &c : calls)
            for (const JsonValue &op : c.ops)
                if (op["name"].asString() == "CREATE_SESSION")
                    out.push_back({op["args"]["sequence"].asU64(), statusOf(op)});
        return out;
    }

    // Ends the plug-in's last use and starts a new one: what the release
    // sent and wrote can be asserted before the test ends.
};

const std::string kFirstStartStages =
    stages({"find_existing_clnt", "create_clnt", "create_clnt_41", "create_session_entry",
            "create_session_lock_wait", "create_session41", "decrement_check_client_cleanup",
            "insert_session_enter", "insert_session_lock_wait", "insert_session"});
const std::string kKnownClientStages =
    stages({"find_existing_clnt", "create_clnt", "create_session_entry", "create_session_lock_wait",
            "create_session41", "decrement_check_client_cleanup", "insert_session_enter",
            "insert_session_lock_wait", "insert_session"});

std::string exchangeLine(const std::string &ip) {
    return "VeltraQZNasPlugin: EXCHANGE_ID for remoteIP " + ip +
           " returned clientId <N>,\tserver verifier <N>,\tso_major_id "
           "veltra-array-00000000a41a0001,\t so_major_id_len 29, \tserver_scope_val "
           "veltra-array-00000000a41a0001,\tsequence id <N>\n";
}

std::string createSessionLine(const std::string &ip, uint64_t sequence) {
    return "VeltraQZNasPlugin: CREATE_SESSION41 [<P>] for server " + ip +
           ", for client with client id <N>, so_major_id_val=veltra-array-00000000a41a0001, "
           "eir_server_scope_val=veltra-array-00000000a41a0001, server verifier <N>, sequence " +
           std::to_string(sequence) + " in attempt 0\n";
}

std::string evictLine() {
    return "VeltraQZNasPlugin: Evicting client info [<P>] with eir_clientid.clientid=<N>, "
           "so_major_id_val=veltra-array-00000000a41a0001, "
           "eir_server_scope_val=veltra-array-00000000a41a0001 in attempt 0 \n";
}

std::string freeingLine(const std::string &ip) {
    return "VeltraQZNasPlugin: Freeing info for IP " + ip + "\n";
}

TEST_F(Session41Test, FirstStartRegistersConfirmsAndCompletesReclaim) {
    startArray();
    const Datastore ds = nfs41Datastore("127.0.0.2", "/ds1/vms");
    VixDiskLibNasPluginSessionID id = 0;
    EXPECT_VIX(VIX_OK, start(ds, &id));
    ASSERT_NE(id, 0u);

    std::vector<Compound41> calls = compounds();
    EXPECT_EQ(shape(calls), "EXCHANGE_ID | CREATE_SESSION | SEQUENCE RECLAIM_COMPLETE");
    ASSERT_EQ(calls.size(), 3u);
    for (const Compound41 &c : calls)
        EXPECT_EQ(c.transport, "tcp");
    const JsonValue &exchange = calls[0].ops[0]["args"];
    EXPECT_EQ(exchange["flags"].asU64(), 0u);
    EXPECT_EQ(exchange["state_protect"].asU64(), 0u);
    ASSERT_EQ(exchange["impl_id"].items().size(), 1u);
    EXPECT_EQ(exchange["impl_id"].items()[0]["domain"].asString(), "veltraqz.example");
    EXPECT_EQ(exchange["impl_id"].items()[0]["name"].asString(), "NAS_plugin");
    EXPECT_EQ(exchange["impl_id"].items()[0]["nseconds"].asU64(), 0u);
    EXPECT_FALSE(exchange["ownerid"].asString().empty()) << "the host's address";

    const JsonValue &create = calls[1].ops[0]["args"];
    ASSERT_GT(reportedSequenceId(), 0);
    EXPECT_EQ((int64_t)create["sequence"].asU64(), reportedSequenceId());
    EXPECT_EQ(create["flags"].asU64(), 0u);
    EXPECT_EQ(create["cb_program"].asU64(), 4u);
    EXPECT_EQ(create["sec_parms"].dump(), "[0]");
    for (const char *channel : {"fore", "back"}) {
        const JsonValue &a = create[channel];
        EXPECT_EQ(a["headerpadsize"].asU64(), 0u);
        EXPECT_EQ(a["maxrequestsize"].asU64(), 1048576u);
        EXPECT_EQ(a["maxresponsesize"].asU64(), 1048576u);
        EXPECT_EQ(a["maxresponsesize_cached"].asU64(), 4096u);
        EXPECT_EQ(a["maxoperations"].asU64(), 128u);
        EXPECT_EQ(a["maxrequests"].asU64(), 32u);
        EXPECT_EQ(a["rdma_ird"].asU64(), 0u);
    }
    const JsonValue &seq = calls[2].ops[0]["args"];
    EXPECT_EQ(seq["sequenceid"].asU64(), 1u);
    EXPECT_EQ(seq["slotid"].asU64(), 0u);
    EXPECT_EQ(seq["highest_slotid"].asU64(), 0u);
    EXPECT_FALSE(seq["cachethis"].asBool());
    EXPECT_FALSE(calls[2].ops[1]["args"]["one_fs"].asBool());
    for (const Compound41 &c : calls)
        for (const JsonValue &op : c.ops)
            EXPECT_EQ(statusOf(op), 0) << op.dump();

    EXPECT_TRUE(logsAre({exchangeLine("127.0.0.2"),
                         createSessionLine("127.0.0.2", create["sequence"].asU64()),
                         sessionLine(ds, kFirstStartStages, VIX_OK)}))
        << dumpLines();
    EXPECT_TRUE(warnings().empty()) << dumpLines();

    // Ending it sends DESTROY_SESSION alone, on the session's connection.
    array.clearRecords();
    EXPECT_VIX(VIX_OK, end(id));
    calls = compounds();
    EXPECT_EQ(shape(calls), "DESTROY_SESSION");

    // The last release destroys the client, which nothing holds any more.
    array.clearRecords();
    veltra_host::clear_captured_lines();
    releaseAndInitAgain();
    EXPECT_EQ(shape(compounds()), "DESTROY_CLIENTID");
    EXPECT_EQ(statusOf(compounds()[0].ops[0]), 0);
    EXPECT_EQ(waits::recorded(), std::vector<unsigned>{0});
    EXPECT_TRUE(warnings().empty()) << dumpLines();
    EXPECT_TRUE(
        logsAre({"VeltraQZNasPlugin: Evicting client info [<P>] at shutdown with "
                 "eir_clientid.clientid=<N>, so_major_id_val=veltra-array-00000000a41a0001, "
                 "eir_server_scope_val=veltra-array-00000000a41a0001 \n",
                 freeingLine("127.0.0.2"), "VeltraQZNasPlugin: Initializing plugin version 1.2.0"}))
        << dumpLines();
}

// A server owner and scope of the protocol's longest length (1,024 bytes)
// are legal: the start registers and opens its session at once, and the
// lines show both texts whole.
TEST_F(Session41Test, OwnerAndScopeOfTheProtocolsMaximumAreAccepted) {
    startArray();
    ASSERT_EQ(array.control("fault nfs4 1 malformed longowner times=1"), "ok");
    const Datastore ds = nfs41Datastore("127.0.0.2", "/ds1");
    VixDiskLibNasPluginSessionID id = 0;
    EXPECT_VIX(VIX_OK, start(ds, &id)) << dumpLines();
    EXPECT_EQ(shape(compounds()), "EXCHANGE_ID | CREATE_SESSION | SEQUENCE RECLAIM_COMPLETE");
    std::string longest = "veltra-array-00000000a41a0001";
    longest.resize(1024, 'M');
    EXPECT_TRUE(logsAre({"VeltraQZNasPlugin: EXCHANGE_ID for remoteIP 127.0.0.2 returned clientId "
                         "<N>,\tserver verifier <N>,\tso_major_id " +
                             longest + ",\t so_major_id_len 1024, \tserver_scope_val " + longest +
                             ",\tsequence id <N>\n",
                         "VeltraQZNasPlugin: CREATE_SESSION41 [<P>] for server 127.0.0.2, for "
                         "client with client id <N>, so_major_id_val=" +
                             longest + ", eir_server_scope_val=" + longest +
                             ", server verifier <N>, sequence <N> in attempt 0\n",
                         sessionLine(ds, kFirstStartStages, VIX_OK)}))
        << dumpLines();
    EXPECT_TRUE(warnings().empty()) << dumpLines();
    EXPECT_EQ(waits::recorded(), std::vector<unsigned>{});
    EXPECT_VIX(VIX_OK, end(id));
}

TEST_F(Session41Test, LaterStartsReuseTheClientWithTheNextSequence) {
    startArray();
    const Datastore ds = nfs41Datastore("127.0.0.2");
    VixDiskLibNasPluginSessionID first = 0, second = 0, third = 0;
    ASSERT_EQ(start(ds, &first), (VixError)VIX_OK);
    uint64_t n = createSessions(compounds()).at(0).first;

    array.clearRecords();
    veltra_host::clear_captured_lines();
    EXPECT_VIX(VIX_OK, start(ds, &second));
    EXPECT_EQ(shape(compounds()), "CREATE_SESSION") << "no EXCHANGE_ID, no RECLAIM_COMPLETE";
    EXPECT_TRUE(logsAre(
        {createSessionLine("127.0.0.2", n + 1), sessionLine(ds, kKnownClientStages, VIX_OK)}))
        << dumpLines();

    // A second address of the same array: a new registration, which the
    // array answers with the same client, so the record and its next
    // sequence are shared.
    const Datastore other = nfs41Datastore("127.0.0.02");
    array.clearRecords();
    veltra_host::clear_captured_lines();
    EXPECT_VIX(VIX_OK, start(other, &third));
    EXPECT_EQ(shape(compounds()), "EXCHANGE_ID | CREATE_SESSION");
    EXPECT_EQ(createSessions(compounds()), (std::vector<std::pair<uint64_t, int64_t>>{{n + 2, 0}}));
    EXPECT_EQ(reportedSequenceId(), (int64_t)n + 2);

    VixDiskLibNasPluginSessionID fourth = 0;
    array.clearRecords();
    EXPECT_VIX(VIX_OK, start(ds, &fourth));
    EXPECT_EQ(createSessions(compounds()), (std::vector<std::pair<uint64_t, int64_t>>{{n + 3, 0}}));

    for (VixDiskLibNasPluginSessionID id : {first, second, third, fourth})
        EXPECT_VIX(VIX_OK, end(id));
    array.clearRecords();
    veltra_host::clear_captured_lines();
    releaseAndInitAgain();
    EXPECT_EQ(shape(compounds()), "DESTROY_CLIENTID") << "one client for both addresses";
    EXPECT_EQ(count(LogLevel::Log, "Freeing info for IP"), 2u) << dumpLines();
    EXPECT_TRUE(warnings().empty()) << dumpLines();
}

TEST_F(Session41Test, StartsOverIpv6) {
    startArray("::1");
    const Datastore ds = nfs41Datastore("::1");
    VixDiskLibNasPluginSessionID id = 0;
    EXPECT_VIX(VIX_OK, start(ds, &id));
    EXPECT_EQ(shape(compounds()), "EXCHANGE_ID | CREATE_SESSION | SEQUENCE RECLAIM_COMPLETE");
    std::vector<JsonValue> getaddr = array.calls(kRpcbProg, 3);
    ASSERT_EQ(getaddr.size(), 1u) << "the port from RPCBIND GETADDR";
    EXPECT_EQ(getaddr[0]["vers"].asU64(), 3u);
    EXPECT_EQ(getaddr[0]["args"]["prog"].asU64(), kNfsProg);
    EXPECT_EQ(getaddr[0]["args"]["vers"].asU64(), 4u);
    EXPECT_VIX(VIX_OK, end(id));
}

// The release ends every client on its array; a session left open keeps
// its client busy there, which the release gives up on after its retry.
TEST_F(Session41Test, ReleaseDestroysEveryClientAndNamesTheSessionsLeftOpen) {
    allowReleaseWarning(kDestroyClientIdFailed);
    startArray();
    ExportDir dir2;
    ArrayProcess array2;
    ASSERT_TRUE(array2.start("127.0.0.3", kArrayId + 1, {{"/ds1", dir2.path()}})) << array2.error();
    VixDiskLibNasPluginSessionID kept = 0, ended = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2"), &kept), (VixError)VIX_OK);
    ASSERT_EQ(start(nfs41Datastore("127.0.0.3"), &ended), (VixError)VIX_OK);
    EXPECT_VIX(VIX_OK, end(ended));

    array.clearRecords();
    array2.clearRecords();
    veltra_host::clear_captured_lines();
    waits::clear();
    char active[64];
    snprintf(active, sizeof active, "VeltraQZNasPlugin: Session %p is active. \n", (void *)kept);
    releaseAndInitAgain();
    std::vector<std::string> l = logs();
    ASSERT_GE(l.size(), 2u) << dumpLines();
    EXPECT_EQ(l[0], active);
    EXPECT_EQ(l[1], "VeltraQZNasPlugin: Some sessions are still active.");
    EXPECT_EQ(count(LogLevel::Log, "at shutdown"), 2u) << dumpLines();

    std::vector<Compound41> busy = compounds();
    ASSERT_EQ(shape(busy), "DESTROY_CLIENTID | DESTROY_CLIENTID") << "tried again once";
    EXPECT_EQ(statusOf(busy[0].ops[0]), kClientIdBusy);
    EXPECT_EQ(statusOf(busy[1].ops[0]), kClientIdBusy);
    std::vector<Compound41> done = compoundsOf(array2);
    ASSERT_EQ(shape(done), "DESTROY_CLIENTID");
    EXPECT_EQ(statusOf(done[0].ops[0]), 0);
    std::vector<unsigned> slept = waits::recorded();
    std::sort(slept.begin(), slept.end());
    EXPECT_EQ(slept, (std::vector<unsigned>{0, 0, 1}));
    EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: [NFSv4.1] DESTROY_CLIENTID of client id <N>, "
                             "server verifier <N> on server 127.0.0.2 failed with status 0, NFS "
                             "status 10074\n"}))
        << "a client the array keeps is reported\n"
        << dumpLines();
    // The session still works for the host, which ends it later.
    array.clearRecords();
    EXPECT_VIX(VIX_OK, end(kept));
    EXPECT_EQ(shape(compounds()), "DESTROY_SESSION");
}

TEST_F(Session41Test, BusyClientAtDestroyIsTriedOnceMoreASecondLater) {
    allowReleaseWarning(kDestroyClientIdFailed);
    startArray();
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2"), &id), (VixError)VIX_OK);
    EXPECT_VIX(VIX_OK, end(id));
    ASSERT_EQ(array.control(opStatus("destroy_clientid", kClientIdBusy, 2)), "ok");
    array.clearRecords();
    waits::clear();
    veltra_host::clear_captured_lines();
    releaseAndInitAgain();
    EXPECT_EQ(shape(compounds()), "DESTROY_CLIENTID | DESTROY_CLIENTID");
    EXPECT_EQ(waits::recorded(), (std::vector<unsigned>{0, 1}));
    EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: [NFSv4.1] DESTROY_CLIENTID of client id <N>, "
                             "server verifier <N> on server 127.0.0.2 failed with status 0, NFS "
                             "status 10074\n"}))
        << dumpLines();
}

// CREATE_SESSION of a client the plug-in knows answers NFS4ERR_DELAY: one
// minute later only the session creation is repeated, under the same
// client record.
TEST_F(Session41Test, DelayedSessionCreationIsRepeatedAMinuteLater) {
    startArray();
    const Datastore ds = nfs41Datastore("127.0.0.2");
    VixDiskLibNasPluginSessionID first = 0, second = 0;
    ASSERT_EQ(start(ds, &first), (VixError)VIX_OK);
    uint64_t n = createSessions(compounds()).at(0).first;
    ASSERT_EQ(array.control(opStatus("create_session", kDelay)), "ok");
    array.clearRecords();
    waits::clear();
    veltra_host::clear_captured_lines();

    EXPECT_VIX(VIX_OK, start(ds, &second));
    EXPECT_EQ(shape(compounds()), "CREATE_SESSION | CREATE_SESSION");
    EXPECT_EQ(createSessions(compounds()),
              (std::vector<std::pair<uint64_t, int64_t>>{{n + 1, kDelay}, {n + 2, 0}}));
    EXPECT_EQ(waits::recorded(), std::vector<unsigned>{60});
    EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: CREATE_SESSION41 for server 127.0.0.2, for "
                             "client with client id <N>, server verifier <N>, sequence " +
                             std::to_string(n + 1) + ", failed with NFS status 10008\n"}))
        << dumpLines();
    EXPECT_EQ(count(LogLevel::Log, "Evicting"), 0u);
}

// The confirming CREATE_SESSION of a new client answers NFS4ERR_DELAY: it
// is tried again at once, in the same pass, without waiting.
TEST_F(Session41Test, DelayedConfirmationIsRetriedAtOnce) {
    startArray();
    ASSERT_EQ(array.control(opStatus("create_session", kDelay)), "ok");
    VixDiskLibNasPluginSessionID id = 0;
    EXPECT_VIX(VIX_OK, start(nfs41Datastore("127.0.0.2"), &id));
    EXPECT_EQ(shape(compounds()),
              "EXCHANGE_ID | CREATE_SESSION | CREATE_SESSION | SEQUENCE RECLAIM_COMPLETE");
    std::vector<std::pair<uint64_t, int64_t>> creates = createSessions(compounds());
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].second, kDelay);
    EXPECT_EQ(creates[1], std::make_pair(creates[0].first + 1, (int64_t)0));
    EXPECT_TRUE(waits::recorded().empty());
}

// A client ID the array no longer accepts: the record is evicted, with a
// DESTROY_CLIENTID unless the array said it does not know the client, and
// the second pass registers anew although the address is known.
TEST_F(Session41Test, RefusedClientIdIsEvictedAndRegisteredAgain) {
    struct Case {
        int status;
        bool destroyed;
    };
    for (const Case c :
         {Case{kStaleClientId, false}, Case{kClidInUse, true}, Case{kSeqMisordered, true}}) {
        SCOPED_TRACE(c.status);
        if (!array.running())
            startArray();
        const Datastore ds = nfs41Datastore("127.0.0.2");
        VixDiskLibNasPluginSessionID first = 0, second = 0;
        ASSERT_EQ(start(ds, &first), (VixError)VIX_OK);
        EXPECT_VIX(VIX_OK, end(first));
        ASSERT_EQ(array.control(opStatus("create_session", c.status)), "ok");
        array.clearRecords();
        veltra_host::clear_captured_lines();
        waits::clear();

        EXPECT_VIX(VIX_OK, start(ds, &second));
        EXPECT_EQ(shape(compounds()),
                  std::string("CREATE_SESSION | ") + (c.destroyed ? "DESTROY_CLIENTID | " : "") +
                      "EXCHANGE_ID | CREATE_SESSION | SEQUENCE RECLAIM_COMPLETE");
        std::vector<std::string> evictionLines = {evictLine(), freeingLine("127.0.0.2")};
        size_t evicted = 0;
        for (const std::string &l : logs())
            evicted += lineMatches(l, evictionLines[0]) || lineMatches(l, evictionLines[1]);
        EXPECT_EQ(evicted, 2u) << dumpLines();
        EXPECT_EQ(waits::recorded(),
                  c.destroyed ? std::vector<unsigned>{0} : std::vector<unsigned>{});
        EXPECT_VIX(VIX_OK, end(second));
        releaseAndInitAgain();
    }
}

TEST_F(Session41Test, ClientIdRefusedInBothPassesFailsTheStart) {
    startArray();
    const Datastore ds = nfs41Datastore("127.0.0.2");
    VixDiskLibNasPluginSessionID first = 0, second = 0;
    ASSERT_EQ(start(ds, &first), (VixError)VIX_OK);
    EXPECT_VIX(VIX_OK, end(first));
    ASSERT_EQ(array.control(opStatus("create_session", kStaleClientId, 10)), "ok");
    array.clearRecords();
    veltra_host::clear_captured_lines();
    EXPECT_VIX(VIX_E_FILE_ERROR, start(ds, &second));
    // First pass: the known record's session refused, evicted. Second: a
    // new registration whose confirmation and its retry are refused.
    EXPECT_EQ(shape(compounds()), "CREATE_SESSION | EXCHANGE_ID | CREATE_SESSION | CREATE_SESSION");
    EXPECT_EQ(count(LogLevel::Log, "Evicting client info"), 2u) << dumpLines();
    EXPECT_TRUE(logsAre(
        {createSessionLine("127.0.0.2", createSessions(compounds())[0].first), evictLine(),
         freeingLine("127.0.0.2"), exchangeLine("127.0.0.2"),
         "<*>CREATE_SESSION41 [<P>] <*> in attempt 0\n",
         "<*>CREATE_SESSION41 [<P>] <*> in attempt 0\n", evictLine(), freeingLine("127.0.0.2"),
         sessionLine(ds,
                     stages({"find_existing_clnt", "create_clnt", "create_session_entry",
                             "create_session_lock_wait", "create_session41",
                             "decrement_check_client_cleanup", "find_existing_clnt", "create_clnt",
                             "create_clnt_41", "create_session_entry", "create_session_lock_wait",
                             "create_session41", "create_session_entry", "create_session_lock_wait",
                             "create_session41", "decrement_check_client_cleanup"}),
                     VIX_E_FILE_ERROR)}))
        << dumpLines();
}

// The array restarted and forgot its clients: the known record's session
// creation learns it, the record goes without a DESTROY_CLIENTID, and a new
// client is registered.
TEST_F(Session41Test, ArrayRestartBetweenTwoStarts) {
    startArray();
    const Datastore ds = nfs41Datastore("127.0.0.2");
    VixDiskLibNasPluginSessionID first = 0, second = 0;
    ASSERT_EQ(start(ds, &first), (VixError)VIX_OK);
    uint64_t oldClient = compounds().at(1).ops[0]["args"]["clientid"].asU64();
    EXPECT_VIX(VIX_OK, end(first));
    ASSERT_EQ(array.control("restart"), "ok");
    array.clearRecords();

    EXPECT_VIX(VIX_OK, start(ds, &second));
    std::vector<Compound41> calls = compounds();
    EXPECT_EQ(shape(calls),
              "CREATE_SESSION | EXCHANGE_ID | CREATE_SESSION | SEQUENCE RECLAIM_COMPLETE");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(statusOf(calls[0].ops[0]), kStaleClientId);
    EXPECT_EQ(calls[0].ops[0]["args"]["clientid"].asU64(), oldClient);
    EXPECT_NE(calls[2].ops[0]["args"]["clientid"].asU64(), oldClient);
    EXPECT_EQ(count(LogLevel::Log, "Evicting client info"), 1u);
    EXPECT_TRUE(warnings().size() == 1u) << dumpLines(); // the refused CREATE_SESSION
}

TEST_F(Session41Test, SessionCreationThatTimesOutFailsAtOnce) {
    startArray();
    const Datastore ds = nfs41Datastore("127.0.0.2");
    VixDiskLibNasPluginSessionID first = 0, second = 0, third = 0;
    ASSERT_EQ(start(ds, &first), (VixError)VIX_OK);
    uint64_t n = createSessions(compounds()).at(0).first;
    ASSERT_EQ(array.control("fault nfs4 1 noreply op=create_session times=1"), "ok");
    array.clearRecords();
    veltra_host::clear_captured_lines();
    {
        FastClock fast(50);
        EXPECT_VIX(VIX_E_FAIL, start(ds, &second));
    }
    EXPECT_TRUE(
        warningsAre({"VeltraQZNasPlugin: CREATE_SESSION41 for server 127.0.0.2, for "
                     "following client with client id <N>, so_major_id_val=veltra-array-"
                     "00000000a41a0001, eir_server_scope_val=veltra-array-00000000a41a0001, "
                     "server verifier <N>, sequence " +
                     std::to_string(n + 1) + ", failed with RPC status 5\n"}))
        << dumpLines();
    EXPECT_TRUE(waits::recorded().empty()) << "no second pass";
    // The value of the lost call is sent again.
    array.clearRecords();
    EXPECT_VIX(VIX_OK, start(ds, &third));
    EXPECT_EQ(createSessions(compounds()), (std::vector<std::pair<uint64_t, int64_t>>{{n + 1, 0}}));
}

// A start whose session creation fails, over RPC or with a status that no
// second pass cures, gives back its reference on the client record: the
// release frees the record without a warning of references left, and a
// record the array has forgotten is evicted and released (a reference kept
// would keep it, a leak the sanitizer build reports).
TEST_F(Session41Test, FailedSessionCreationGivesBackItsReference) {
    constexpr int kServerFault = 10006;
    struct Case {
        const char *what;
        std::string fault;
        VixError result;
        bool evict; /* the array forgets the client afterwards */
    };
    const Case cases[] = {
        {"no reply", "fault nfs4 1 noreply op=create_session times=1", VIX_E_FAIL, false},
        {"no reply, then evicted", "fault nfs4 1 noreply op=create_session times=1", VIX_E_FAIL,
         true},
        {"refused in both passes", opStatus("create_session", kServerFault, 2), VIX_E_FILE_ERROR,
         false},
        {"refused in both passes, then evicted", opStatus("create_session", kServerFault, 2),
         VIX_E_FILE_ERROR, true},
    };
    startArray();
    const Datastore ds = nfs41Datastore("127.0.0.2");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VixDiskLibNasPluginSessionID first = 0, failed = 0, later = 0;
        ASSERT_EQ(start(ds, &first), (VixError)VIX_OK);
        EXPECT_VIX(VIX_OK, end(first));
        ASSERT_EQ(array.control(c.fault), "ok");
        {
            FastClock fast(50);
            EXPECT_VIX(c.result, start(ds, &failed));
        }
        if (c.evict) {
            ASSERT_EQ(array.control(opStatus("create_session", kStaleClientId)), "ok");
            veltra_host::clear_captured_lines();
            ASSERT_EQ(start(ds, &later), (VixError)VIX_OK);
            EXPECT_EQ(count(LogLevel::Log, "Evicting client info"), 1u) << dumpLines();
            EXPECT_VIX(VIX_OK, end(later));
        }
        array.clearRecords();
        releaseAndInitAgain(); /* fails on "... with non-zero refCount=N" */
        EXPECT_EQ(shape(compounds()), "DESTROY_CLIENTID") << "one record, destroyed once";
    }
}

TEST_F(Session41Test, UnreachableArrayFailsAfterTwoPassesOfRetries) {
    // Nothing listens on 127.0.0.9 in this namespace.
    const Datastore ds = nfs41Datastore("127.0.0.9");
    VixDiskLibNasPluginSessionID id = 1;
    EXPECT_VIX(VIX_E_FILE_ERROR, start(ds, &id));
    EXPECT_EQ(id, 0u);
    std::vector<unsigned> expected;
    for (int pass = 0; pass < 2; pass++) {
        for (int attempt = 0; attempt < 5; attempt++)
            for (unsigned i = 0; i < 10; i++)
                expected.push_back(i);
        expected.push_back(60);
    }
    std::vector<unsigned> slept = waits::recorded();
    EXPECT_EQ(slept, expected);
    unsigned total = 0;
    for (unsigned s : slept)
        total += s;
    EXPECT_EQ(total, 570u);
    EXPECT_EQ(count(LogLevel::Warning, "Could not create client"), 10u) << dumpLines();
    EXPECT_EQ(count(LogLevel::Log, "Could not acquire gClientInfoListLock lock in "
                                   "CreateClientAndConfirmSession when creating session for "
                                   "server 127.0.0.9 mount /ds1 in attempt 5!\n"),
              2u)
        << dumpLines();
}

// One start registers with an array that is slow to answer EXCHANGE_ID;
// meanwhile a start to another array neither waits for it nor fails: the
// client list is not held across an exchange with an array.
TEST_F(Session41Test, SlowRegistrationWithOneArrayDoesNotHoldAnother) {
    allowReleaseWarning(kDestroyClientIdFailed);
    allowReleaseWarning("VeltraQZNasPlugin: failed to connect to socket, err <*>\n");
    startArray();
    ExportDir dir2;
    ArrayProcess slow;
    ASSERT_TRUE(slow.start("127.0.0.3", kArrayId + 1, {{"/ds1", dir2.path()}})) << slow.error();
    ASSERT_EQ(slow.control("fault nfs4 1 delay 3000 op=exchange_id times=1"), "ok");

    VixDiskLibNasPluginSessionID slowId = 0, id = 0, second = 0;
    std::atomic<VixError> slowResult{VIX_E_FAIL};
    std::thread holder([&] {
        const Datastore slowDs = nfs41Datastore("127.0.0.3");
        VixDiskLibNasPluginDataStoreParams p = slowDs.params();
        slowResult = nas().StartSession(&p, nullptr, &slowId);
    });
    // The holder is inside its registration once the simulator has its call.
    Stopwatch waited;
    while (slow.recordLines().empty() && waited.seconds() < 2.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const Datastore ds = nfs41Datastore("127.0.0.2");
    Stopwatch quick;
    EXPECT_VIX(VIX_OK, start(ds, &id));
    EXPECT_VIX(VIX_OK, start(ds, &second)) << "found by address while the other registers";
    EXPECT_LT(quick.seconds(), 2.0) << "waited for the other array's registration";
    EXPECT_NE(slowResult.load(), (VixError)VIX_OK) << "the slow one is still registering";
    holder.join();
    EXPECT_VIX(VIX_OK, slowResult.load());
    for (VixDiskLibNasPluginSessionID s : {slowId, id, second})
        EXPECT_VIX(VIX_OK, end(s));

    EXPECT_TRUE(waits::recorded().empty());
    EXPECT_TRUE(waits::lockWaits().empty()) << "no start waited for the client list";
    EXPECT_EQ(shape(compounds()), "EXCHANGE_ID | CREATE_SESSION | SEQUENCE RECLAIM_COMPLETE | "
                                  "CREATE_SESSION | DESTROY_SESSION | DESTROY_SESSION");
    EXPECT_TRUE(warnings().empty()) << dumpLines();
}

// Starts towards one address that find its registration under way wait for
// it and then use its client: one EXCHANGE_ID for all of them.
TEST_F(Session41Test, StartsThatMeetARegistrationUnderWayWaitForItsClient) {
    startArray();
    ASSERT_EQ(array.control("fault nfs4 1 delay 1000 op=exchange_id times=1"), "ok");
    const Datastore ds = nfs41Datastore("127.0.0.2");
    constexpr int kStarts = 4;
    startAtOnceAndEnd(ds, kStarts);
    size_t exchanges = 0, creates = 0;
    for (const Compound41 &c : compounds()) {
        exchanges += c.names[0] == "EXCHANGE_ID";
        creates += c.names[0] == "CREATE_SESSION";
    }
    EXPECT_EQ(exchanges, 1u);
    EXPECT_EQ(creates, (size_t)kStarts);
    std::vector<std::pair<uint64_t, int64_t>> sessions = createSessions(compounds());
    for (size_t i = 0; i < sessions.size(); i++) {
        EXPECT_EQ(sessions[i].first, sessions[0].first + i) << "consecutive csa_sequence";
        EXPECT_EQ(sessions[i].second, 0);
    }
    EXPECT_TRUE(warnings().empty()) << dumpLines();
}

// The array restarted and forgot its clients while several starts were on
// their way: each learns it from its session creation under the old client
// ID and registers again, but those that meet the first one's registration
// under way wait for it and take its client: one EXCHANGE_ID for all, and
// their sessions under the new client ID with consecutive csa_sequence.
TEST_F(Session41Test, StartsThatRegisterAgainTogetherShareOneNewClient) {
    startArray();
    const Datastore ds = nfs41Datastore("127.0.0.2");
    VixDiskLibNasPluginSessionID first = 0;
    ASSERT_EQ(start(ds, &first), (VixError)VIX_OK);
    const uint64_t oldClient = compounds().at(1).ops[0]["args"]["clientid"].asU64();
    EXPECT_VIX(VIX_OK, end(first));
    ASSERT_EQ(array.control("restart"), "ok");
    ASSERT_EQ(array.control("fault nfs4 1 delay 1000 op=exchange_id times=1"), "ok");
    array.clearRecords();
    veltra_host::clear_captured_lines();

    constexpr int kStarts = 4;
    startAtOnceAndEnd(ds, kStarts);
    size_t exchanges = 0;
    std::vector<uint64_t> newSessions;
    for (const Compound41 &c : compounds()) {
        const JsonValue &op = c.ops[0];
        exchanges += c.names[0] == "EXCHANGE_ID";
        if (c.names[0] != "CREATE_SESSION")
            continue;
        if (op["args"]["clientid"].asU64() == oldClient) {
            EXPECT_EQ(statusOf(op), kStaleClientId);
        } else {
            EXPECT_EQ(statusOf(op), 0);
            newSessions.push_back(op["args"]["sequence"].asU64());
        }
    }
    EXPECT_EQ(exchanges, 1u) << shape(compounds());
    ASSERT_EQ(newSessions.size(), (size_t)kStarts) << shape(compounds());
    for (size_t i = 1; i < newSessions.size(); i++)
        EXPECT_EQ(newSessions[i], newSessions[0] + i) << "consecutive csa_sequence";
}

// Without AUTH_UNIX credentials every RPC client made for the start is
// taken down again with its socket: nothing is sent, nothing stays open.
TEST_F(Session41Test, MissingCredentialsLeaveNoClientAndNoSocket) {
    startArray();
    const Datastore ds = nfs41Datastore("127.0.0.2");
    Descriptors before = openDescriptors();
    auth_shim::failNext(10);
    VixDiskLibNasPluginSessionID id = 1;
    EXPECT_VIX(VIX_E_FILE_ERROR, start(ds, &id));
    EXPECT_EQ(auth_shim::refused(), 10);
    EXPECT_EQ(newDescriptors(before), "");
    EXPECT_TRUE(compounds().empty());
    EXPECT_EQ(count(LogLevel::Warning, "VeltraQZNasPlugin: Could not set Auth flavor to Unix \n"),
              10u);
    EXPECT_EQ(waits::recorded(), (std::vector<unsigned>{60, 60}));

    // The same for the NFSv3 start: its NFS client, then its MOUNT client.
    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip);
        before = openDescriptors();
        veltra_host::clear_captured_lines();
        auth_shim::failNext(1, skip);
        EXPECT_VIX(VIX_E_FAIL, start(nfs3Datastore("127.0.0.2", "/ds1", kMount), &id));
        EXPECT_EQ(auth_shim::refused(), 1);
        EXPECT_EQ(newDescriptors(before), "");
        EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: Could not set Auth flavor to Unix \n"}))
            << dumpLines();
    }
}

TEST_F(Session41Test, MissingCredentialForDestroyClientIdSendsNothingAndClosesTheSocket) {
    allowReleaseWarning(kDestroyClientIdFailed);
    startArray();
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2"), &id), (VixError)VIX_OK);
    EXPECT_VIX(VIX_OK, end(id));
    array.clearRecords();
    Descriptors before = openDescriptors();
    auth_shim::failNext(1);
    veltra_host::clear_captured_lines();
    releaseAndInitAgain();
    EXPECT_EQ(auth_shim::refused(), 1);
    EXPECT_TRUE(compounds().empty()) << "no DESTROY_CLIENTID without a credential";
    EXPECT_EQ(waits::recorded(), std::vector<unsigned>{0}) << "and no second attempt";
    EXPECT_EQ(newDescriptors(before), "");
    EXPECT_EQ(count(LogLevel::Log, "Freeing info for IP 127.0.0.2"), 1u) << dumpLines();
}

// A reply that holds no operation result is a failure with the
// COMPOUND's status, or NFS4ERR_SERVERFAULT when that says success; it is
// never read as the result it lacks.
TEST_F(Session41Test, ReplyWithoutAnyResultIsAFailure) {
    allowReleaseWarning(kDestroyClientIdFailed);
    startArray();
    const Datastore ds = nfs41Datastore("127.0.0.2");
    constexpr int kServerFault = 10006;
    const std::string noResults = "fault nfs4 1 malformed noresults times=1";

    // Registration: the failed attempt is followed by the next one.
    for (int compoundStatus : {0, kDelay}) {
        SCOPED_TRACE(compoundStatus);
        ASSERT_EQ(array.control(noResults), "ok");
        if (compoundStatus != 0) {
            ASSERT_EQ(array.control(opStatus("exchange_id", compoundStatus)), "ok");
        }
        array.clearRecords();
        veltra_host::clear_captured_lines();
        VixDiskLibNasPluginSessionID id = 0;
        EXPECT_VIX(VIX_OK, start(ds, &id));
        EXPECT_EQ(shape(compounds()),
                  "EXCHANGE_ID | EXCHANGE_ID | CREATE_SESSION | SEQUENCE RECLAIM_COMPLETE");
        EXPECT_TRUE(
            warningsAre({"VeltraQZNasPlugin: EXCHANGE_ID for remoteIP 127.0.0.2 failed "
                         "with NFS status " +
                         std::to_string(compoundStatus ? compoundStatus : kServerFault) + "\n"}))
            << dumpLines();
        EXPECT_VIX(VIX_OK, end(id));
        releaseAndInitAgain();
    }

    // DESTROY_CLIENTID: not taken for a busy client, so not sent again.
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(start(ds, &id), (VixError)VIX_OK);
    EXPECT_VIX(VIX_OK, end(id));
    ASSERT_EQ(array.control(noResults), "ok");
    array.clearRecords();
    waits::clear();
    releaseAndInitAgain();
    EXPECT_EQ(shape(compounds()), "DESTROY_CLIENTID");
    EXPECT_EQ(waits::recorded(), std::vector<unsigned>{0});

    // Session creation of a known client: the second pass creates it (the
    // array keeps the session of the first, which it did create).
    VixDiskLibNasPluginSessionID first = 0, second = 0;
    ASSERT_EQ(start(ds, &first), (VixError)VIX_OK);
    ASSERT_EQ(array.control(noResults), "ok");
    array.clearRecords();
    veltra_host::clear_captured_lines();
    EXPECT_VIX(VIX_OK, start(ds, &second));
    EXPECT_EQ(shape(compounds()), "CREATE_SESSION | CREATE_SESSION");
    EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: CREATE_SESSION41 for server 127.0.0.2, for "
                             "client with client id <N>, server verifier <N>, sequence <N>, "
                             "failed with NFS status 10006\n"}))
        << dumpLines();
    EXPECT_VIX(VIX_OK, end(first));
    EXPECT_VIX(VIX_OK, end(second));
}

} // namespace
