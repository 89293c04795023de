// NFSv4.1 as a cluster meets it: arrays that drop connections, restart on
// another port or run no portmapper, one array silent while another
// works, and state the plug-in made on an array always taken down again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "built_paths.h"
#include "e2e_fixture.h"
#include "export_dir.h"
#include "run_program.h"
#include "fast_clock.h"
#include "wait_shim.h"

namespace {

using veltra_host::LogLevel;

constexpr uint64_t kArrayId = 0x00000000A41A0001ULL;
const std::string kMount = "/vmfs/volumes/ds1";
const std::string kDisk = kMount + "/vm1/disk-flat.vmdk";
const std::string kNothing = "clients 0 sessions 0 opens 0";
constexpr uint64_t kDiskSize = 1 << 20;

class Cluster41Test : public PluginE2E {
  protected:
    ExportDir dir;
    ArrayProcess array;

    void SetUp() override {
        PluginE2E::SetUp();
        dir.writeSparseFile("vm1/disk-flat.vmdk", kDiskSize, {{0, "disk"}});
    }
    void startArray(const std::vector<std::string> &extra = {}) {
        ASSERT_TRUE(array.start("127.0.0.2", kArrayId, {{"/ds1", dir.path()}}, extra))
            << array.error();
    }
    void control(const std::string &line) { ASSERT_EQ(array.control(line), "ok") << line; }
    // What the array holds for its NFSv4.1 clients.
    std::string state() const {
        std::string answer = array.control("state");
        return answer.rfind("ok: ", 0) == 0 ? answer.substr(4) : answer;
    }
    // Every COMPOUND since the last clearRecords, "OP OP=STATUS | ...".
    std::string calls() const { return shapeOf(compoundsOf(array), true); }
};

// The array drops the session's connection after a reply (idle, as a
// middlebox would). Ending the session binds the new connection first, so
// DESTROY_SESSION is accepted and the client can go at the release.
TEST_F(Cluster41Test, ConnectionDroppedByTheArrayStillEndsSessionAndClient) {
    startArray();
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2"), &id), (VixError)VIX_OK) << dumpLines();
    control("fault nfs4 1 closeafter times=1");
    EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the close arrives
    array.clearRecords();
    EXPECT_VIX(VIX_OK, end(id));
    EXPECT_EQ(calls(), "BIND_CONN_TO_SESSION | DESTROY_SESSION");
    EXPECT_EQ(state(), "clients 1 sessions 0 opens 0");
    releaseAndInitAgain();
    EXPECT_EQ(calls(), "BIND_CONN_TO_SESSION | DESTROY_SESSION | DESTROY_CLIENTID");
    EXPECT_EQ(state(), kNothing);
    EXPECT_TRUE(warnings().empty()) << dumpLines();
}

// A session whose DESTROY_SESSION the array refuses says so.
TEST_F(Cluster41Test, RefusedDestroySessionIsReported) {
    allowReleaseWarning(kDestroyClientIdFailed);
    startArray();
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2"), &id), (VixError)VIX_OK) << dumpLines();
    control("fault nfs4 1 status 10008 op=destroy_session times=1");
    EXPECT_VIX(VIX_OK, end(id));
    EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: [NFSv4.1] DESTROY_SESSION for session [<P>] to "
                             "server 127.0.0.2 failed with RPC status 0, NFS status 10008\n"}))
        << dumpLines();
}

// The array comes back, its state forgotten, on the port it had or on
// another one: the old session serves its next request, re-established
// there (the port asked for again).
TEST_F(Cluster41Test, ArrayBackOnItsPortOrAnotherServesTheOldSession) {
    startArray();
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2"), &id), (VixError)VIX_OK) << dumpLines();

    // Same port, state forgotten: the session is re-established.
    control("fault nfs4 1 closeafter times=1");
    EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
    control("restart");
    veltra_host::clear_captured_lines();
    EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
    EXPECT_EQ(count(LogLevel::Log, "re-established"), 1u) << dumpLines();

    // Another port, as a rebooted server may come back: the refused
    // reconnection asks the portmapper again, and the session is
    // re-established there.
    ASSERT_EQ(array.control("restart port=0").rfind("ok: nfs=", 0), 0u);
    veltra_host::clear_captured_lines();
    array.clearRecords();
    EXPECT_VIX(VIX_OK, statx(id, kDisk).status) << dumpLines();
    EXPECT_EQ(count(LogLevel::Log, "re-established"), 1u) << dumpLines();
    EXPECT_EQ(array.calls(100000, 3).size(), 1u) << "the port was asked for again";
    EXPECT_VIX(VIX_OK, end(id));
}

// An NFSv4-only array without a portmapper, on 2049: a start succeeds at
// once, without the retries of an unreachable array.
TEST_F(Cluster41Test, ArrayWithoutPortmapperIsReachedOnItsOwnPort) {
    startArray({"--no-portmap", "--nfs-port", "2049"});
    VixDiskLibNasPluginSessionID id = 0;
    Stopwatch took;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2"), &id), (VixError)VIX_OK) << dumpLines();
    EXPECT_LT(took.seconds(), 2.0);
    EXPECT_TRUE(waits::recorded().empty());
    EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
    EXPECT_VIX(VIX_OK, end(id));
    releaseAndInitAgain();
    EXPECT_EQ(state(), kNothing);
    EXPECT_TRUE(warnings().empty()) << dumpLines();
}

// A portmapper that stops answering costs one session time-out per
// attempt at a client, not the RPC library's minute: an NFSv4.1 array on
// 2049 is then still reached, an NFSv3 start gives up after its ten
// attempts.
TEST_F(Cluster41Test, SilentPortmapperCostsOneSessionTimeOutPerAttempt) {
    startArray({"--nfs-port", "2049"});
    control("fault portmap 3 noreply");
    const VixDiskLibNasPluginSessionParams params = {300};
    VixDiskLibNasPluginSessionID id = 0;
    Stopwatch took;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2"), &id, &params), (VixError)VIX_OK) << dumpLines();
    EXPECT_GE(took.seconds(), 0.3);
    EXPECT_LT(took.seconds(), 2.0);
    EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
    EXPECT_VIX(VIX_OK, end(id));

    Stopwatch nfs3;
    VixDiskLibNasPluginSessionID id3 = 1;
    EXPECT_VIX(VIX_E_FAIL, start(nfs3Datastore("127.0.0.2", "/ds1", kMount), &id3, &params));
    EXPECT_LT(nfs3.seconds(), 10 * 0.3 + 2.0);
    EXPECT_GE(array.calls(100000, 3).size(), 11u) << "each attempt asked";
    control("reset");
}

// The host's shutdown waits for the arrays to forget the plug-in's
// clients at most 30 s in all: the clients of two silent arrays are given
// up together within one call time-out, while a healthy array's goes at
// once.
TEST_F(Cluster41Test, ReleaseDestroysEveryArraysClientsTogetherWithinItsBound) {
    allowReleaseWarning(kDestroyClientIdFailed);
    allowReleaseWarning("VeltraQZNasPlugin: failed to connect to socket, err <*>\n");
    startArray();
    ExportDir dir2, dir3;
    ArrayProcess silent2, silent3;
    ASSERT_TRUE(silent2.start("127.0.0.3", kArrayId + 1, {{"/ds1", dir2.path()}}));
    ASSERT_TRUE(silent3.start("127.0.0.4", kArrayId + 2, {{"/ds1", dir3.path()}}));
    for (const char *ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        VixDiskLibNasPluginSessionID id = 0;
        ASSERT_EQ(start(nfs41Datastore(ip), &id), (VixError)VIX_OK) << dumpLines();
        EXPECT_VIX(VIX_OK, end(id));
    }
    for (ArrayProcess *a : {&silent2, &silent3})
        ASSERT_EQ(a->control("fault nfs4 1 noreply op=destroy_clientid"), "ok");
    veltra_host::clear_captured_lines();
    Stopwatch took;
    releaseAndInitAgain();
    EXPECT_LT(took.seconds(), 28.0) << "one call time-out (25 s) for both";
    EXPECT_EQ(state(), kNothing) << "the healthy array's client went";
    EXPECT_EQ(count(LogLevel::Warning, "DESTROY_CLIENTID of client id"), 2u) << dumpLines();
}

// RECLAIM_COMPLETE refused once: the session it was sent on goes before
// the start tries another, so the array holds one session, and after the
// release nothing.
TEST_F(Cluster41Test, RefusedReclaimCompleteLeavesNoSessionBehind) {
    startArray();
    control("fault nfs4 1 status 10008 op=reclaim_complete times=1");
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2"), &id), (VixError)VIX_OK) << dumpLines();
    EXPECT_EQ(calls(), "EXCHANGE_ID | CREATE_SESSION | SEQUENCE RECLAIM_COMPLETE=10008 | "
                       "DESTROY_SESSION | CREATE_SESSION | SEQUENCE RECLAIM_COMPLETE");
    EXPECT_EQ(state(), "clients 1 sessions 1 opens 0");
    EXPECT_VIX(VIX_OK, end(id));
    releaseAndInitAgain();
    EXPECT_EQ(state(), kNothing);
}

// A clone with creation whose GETFH fails has opened its target all the
// same: the target is found again by its path and closed.
TEST_F(Cluster41Test, CloneWhoseGetfhFailsLeavesNothingOpen) {
    startArray();
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2"), &id), (VixError)VIX_OK) << dumpLines();
    control("fault nfs4 1 status 10006 op=getfh times=1");
    array.clearRecords();
    EXPECT_NE(clone(id, kDisk, kMount + "/vm1/clone-flat.vmdk"), (VixError)VIX_OK);
    EXPECT_EQ(calls(), "SEQUENCE PUTROOTFH LOOKUP LOOKUP LOOKUP SAVEFH PUTROOTFH LOOKUP LOOKUP OPEN "
                       "GETFH=10006 | SEQUENCE PUTROOTFH LOOKUP LOOKUP LOOKUP CLOSE");
    EXPECT_EQ(state(), "clients 1 sessions 1 opens 0");
    EXPECT_VIX(VIX_OK, end(id));
}

// A CREATE_SESSION that one array is slow to answer holds only that
// array's session creations: the client list and its records are never
// held across it, so a start to another array does not wait.
TEST_F(Cluster41Test, SlowSessionCreationOnOneArrayHoldsNoOther) {
    startArray();
    ExportDir dir2;
    ArrayProcess other;
    ASSERT_TRUE(other.start("127.0.0.3", kArrayId + 1, {{"/ds1", dir2.path()}}));
    VixDiskLibNasPluginSessionID first = 0, slowIds[2] = {0, 0}, otherId = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2"), &first), (VixError)VIX_OK) << dumpLines();
    control("fault nfs4 1 delay 3000 op=create_session times=1");
    // Two more starts to the slow array: one inside its CREATE_SESSION, the
    // other taking its reference on the same record meanwhile.
    std::atomic<VixError> slowResults[2] = {VIX_E_FAIL, VIX_E_FAIL};
    std::vector<std::thread> slow;
    for (int i = 0; i < 2; i++) {
        slow.emplace_back([&, i] {
            const Datastore ds = nfs41Datastore("127.0.0.2");
            VixDiskLibNasPluginDataStoreParams p = ds.params();
            slowResults[i] = nas().StartSession(&p, nullptr, &slowIds[i]);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    Stopwatch took;
    EXPECT_VIX(VIX_OK, start(nfs41Datastore("127.0.0.3"), &otherId));
    EXPECT_LT(took.seconds(), 1.5) << "the other array's start waited for the slow one";
    for (std::thread &t : slow)
        t.join();
    for (int i = 0; i < 2; i++)
        EXPECT_VIX(VIX_OK, slowResults[i].load());
    for (VixDiskLibNasPluginSessionID id : {first, slowIds[0], slowIds[1], otherId})
        EXPECT_VIX(VIX_OK, end(id));
    releaseAndInitAgain(); /* while the other array still runs */
}

// A request's re-establishment ends with the request: after a reply that
// contradicts its request, an array silent to DESTROY_SESSION and
// CREATE_SESSION costs the request its 60 s, not three call time-outs more
// (in fast time).
TEST_F(Cluster41Test, ReEstablishmentEndsWithTheRequestsDeadline) {
    startArray();
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2"), &id), (VixError)VIX_OK) << dumpLines();
    control("fault nfs4 1 malformed seqstale op=vaai_extension times=1");
    control("fault nfs4 1 noreply op=destroy_session");
    control("fault nfs4 1 noreply op=create_session");
    int64_t ms = 0;
    {
        FastClock fast(50);
        int64_t t0 = FastClock::nowMs();
        EXPECT_NE(statx(id, kDisk).status, (VixError)VIX_OK);
        ms = FastClock::nowMs() - t0;
    }
    // Its 60 s and the scheduling of a loaded machine, fast: well short of the
    // 100 s and more of three call time-outs after a contradiction.
    EXPECT_LE(ms, 90000) << "the request ran past its deadline";
    EXPECT_GE(ms, 25000) << "the silent array was not waited for at all";
    control("reset");
    EXPECT_VIX(VIX_OK, statx(id, kDisk).status) << "the session serves again";
}

// One array never answers COMPOUND (its registrations time out, in fast
// time on their own thread); meanwhile starts, primitives and
// re-establishments on a healthy array take their usual time and never
// wait for the client list.
TEST_F(Cluster41Test, SilentArrayHoldsUpNoOtherArray) {
    startArray();
    ExportDir dir2;
    ArrayProcess silent;
    ASSERT_TRUE(silent.start("127.0.0.3", kArrayId + 1, {{"/ds1", dir2.path()}},
                             {"--fault", "nfs4 1 noreply op=exchange_id"}))
        << silent.error();

    std::atomic<bool> silentDone{false};
    VixError silentResult = VIX_OK;
    std::thread registering([&] {
        FastClock fast(50); // 25 s call time-outs in half a second
        VixDiskLibNasPluginSessionID sid = 0;
        const Datastore silentDs = nfs41Datastore("127.0.0.3");
        VixDiskLibNasPluginDataStoreParams p = silentDs.params();
        silentResult = nas().StartSession(&p, nullptr, &sid);
        silentDone = true;
    });
    Stopwatch waited;
    while (silent.recordLines().empty() && waited.seconds() < 2.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    VixDiskLibNasPluginSessionID id = 0;
    Stopwatch took;
    EXPECT_VIX(VIX_OK, start(nfs41Datastore("127.0.0.2"), &id));
    EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
    control("fault nfs4 1 status 10052 op=sequence times=1"); // session lost
    EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
    control("restart"); // client forgotten: evicted and registered anew
    EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
    EXPECT_VIX(VIX_OK, end(id));
    EXPECT_LT(took.seconds(), 3.0) << "the healthy array waited for the silent one";
    EXPECT_FALSE(silentDone.load()) << "the silent registration was still under way";
    EXPECT_TRUE(waits::lockWaits().empty()) << "a lock was waited for";
    EXPECT_EQ(count(LogLevel::Log, "re-established"), 2u) << dumpLines();

    registering.join();
    EXPECT_VIX(VIX_E_FILE_ERROR, silentResult);
}

} // namespace

namespace {

// Two host processes against one array, each with sessions and threads of
// its own. A host is a process in mount and UTS namespaces of its own whose
// host name resolves, like Debian's default "127.0.1.1 hostname" line, to
// the same address as the other's.
class ClusterHostsTest : public Cluster41Test {
  protected:
    struct Host {
        std::string name; // empty: this machine's host name and hosts file
        int delayMs;      // before it starts
    };

    // Every process's exit status and output; each must be all VIX_OK.
    void runHosts(const std::vector<Host> &hosts) {
        // Beside this test's export, so that tests running at once each
        // have their own.
        const std::string hostsFile = dir.path() + ".hosts";
        FILE *f = fopen(hostsFile.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("127.0.0.1 localhost\n127.0.1.1", f);
        for (const Host &h : hosts)
            if (!h.name.empty())
                fprintf(f, " %s", h.name.c_str());
        fputs("\n", f);
        fclose(f);

        std::vector<ProgramRun> runs(hosts.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < hosts.size(); i++)
            threads.emplace_back([&, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(hosts[i].delayMs));
                std::vector<std::string> argv = {CLUSTER_HOST_PATH, builtPlugin(), "127.0.0.2",
                                                 "h" + std::to_string(i), "3", "6", "4",
                                                 std::to_string(kDiskSize)};
                if (!hosts[i].name.empty()) {
                    std::string command = "hostname " + hosts[i].name + " && mount --bind " +
                                          hostsFile + " /etc/hosts && exec \"$0\" \"$@\"";
                    argv.insert(argv.begin(),
                                {"/usr/bin/unshare", "--mount", "--uts", "/bin/sh", "-c", command});
                }
                runs[i] = runProgram(argv, 60000);
            });
        for (std::thread &t : threads)
            t.join();
        unlink(hostsFile.c_str());
        for (size_t i = 0; i < runs.size(); i++) {
            // Each process's clones are on the array with the source's data.
            for (int t = 0; t < 6; t++)
                for (int r = 0; r < 4; r++) {
                    const std::string clone = "vm1/clone-h" + std::to_string(i) + "-" +
                                              std::to_string(t) + "-" + std::to_string(r) +
                                              "-flat.vmdk";
                    EXPECT_TRUE(dir.exists(clone) && dir.readFile(clone).substr(0, 4) == "disk")
                        << clone;
                }
            EXPECT_EQ(runs[i].exitStatus, 0) << "host " << i << ":\n" << runs[i].out << runs[i].err;
            EXPECT_NE(runs[i].out.find("results ok=") , std::string::npos) << runs[i].out;
        }
    }

    // What the array saw: one EXCHANGE_ID per process, each owner its own,
    // no refused SEQUENCE or CREATE_SESSION, and nothing left.
    void expectOwnClientsAndNothingLeft(size_t processes) {
        std::vector<std::string> owners;
        size_t refused = 0;
        for (const Compound41 &c : compoundsOf(array))
            for (size_t i = 0; i < c.names.size(); i++) {
                const JsonValue &op = c.ops[i];
                if (c.names[i] == "EXCHANGE_ID")
                    owners.push_back(op["args"].dump());
                if ((c.names[i] == "SEQUENCE" || c.names[i] == "CREATE_SESSION") &&
                    !op["status"].isNull() && op["status"].asU64() != 0)
                    refused++;
            }
        EXPECT_EQ(owners.size(), processes);
        for (size_t i = 0; i < owners.size(); i++)
            for (size_t j = i + 1; j < owners.size(); j++)
                EXPECT_NE(owners[i], owners[j]);
        EXPECT_EQ(refused, 0u);
        EXPECT_EQ(state(), kNothing);
    }
};

TEST_F(ClusterHostsTest, TwoProcessesStartedTogetherAreTwoClients) {
    startArray();
    runHosts({{"", 0}, {"", 0}});
    expectOwnClientsAndNothingLeft(2);
}

TEST_F(ClusterHostsTest, TwoProcessesASecondApartAreTwoClients) {
    startArray();
    runHosts({{"", 0}, {"", 1000}});
    expectOwnClientsAndNothingLeft(2);
}

TEST_F(ClusterHostsTest, TwoHostsWhoseNamesResolveToOneAddressAreTwoClients) {
    startArray();
    runHosts({{"esx-a", 0}, {"esx-b", 0}});
    expectOwnClientsAndNothingLeft(2);
}

} // namespace
