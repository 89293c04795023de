// Many host threads at once, over NFSv3 and NFSv4.1 alike: primitives on
// several sessions, clones between two datastores in both directions at
// once, a clone that must wait for a busy target, requests that give up on
// a session held for longer than their deadline, and sessions started and
// ended together towards one array and towards several. What only one
// version has is checked for that version: over NFSv4.1 one registration
// per array, and every CREATE_SESSION under a client ID carries the value
// the array expects next (it refuses any other with NFS4ERR_SEQ_MISORDERED).
#include "e2e_fixture.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using veltra_host::LogLevel;

namespace {

constexpr uint64_t kArrayId = 0x00000000C33C0003ULL;

// What differs between the versions for these tests.
struct Version {
    const char *name;
    bool nfs41;
    Datastore (*datastore)(const std::string &ip, const std::string &exportPath,
                           const std::string &mount);
    /* The simulator's fault rule that delays one vendor call: "fault
     * <faultCall> delay <ms><faultOp> times=1". */
    const char *faultCall;
    const char *faultOp;
    const char *tag; /* of the session-busy warnings */
    bool exportOnly; /* the session's remote mount point is the export's name alone */
};

const Version kVersions[] = {
    {"NFSv3", false, nfs3Datastore, "nfs 48732", "", "", false},
    {"NFSv41", true, nfs41Datastore, "nfs4 1", " op=vaai_extension", "[NFSv4.1] ", true},
};

void PrintTo(const Version &v, std::ostream *os) {
    *os << v.name;
}

class ConcurrencyTest : public PluginE2E, public ::testing::WithParamInterface<Version> {
  protected:
    ExportDir ds1, ds2;
    std::vector<std::unique_ptr<ArrayProcess>> arrays;
    Datastore datastore1 = datastore("127.0.0.2", "/ds1");
    Datastore datastore2 = datastore("127.0.0.2", "/ds2");

    static Datastore datastore(const std::string &ip, const std::string &exportPath) {
        return GetParam().datastore(ip, exportPath, "/vmfs/volumes" + exportPath);
    }

    void SetUp() override {
        PluginE2E::SetUp();
        ds1.writeSparseFile("vm/a.vmdk", 1 << 20, {{0, "one"}});
        ds2.writeSparseFile("vm/b.vmdk", 1 << 20, {{0, "two"}});
        startArrays(1);
    }

    // Arrays at 127.0.0.2, .3, ..., each exporting /ds1 and /ds2.
    void startArrays(int n) {
        for (int i = (int)arrays.size(); i < n; i++) {
            arrays.push_back(std::make_unique<ArrayProcess>());
            std::string addr = "127.0.0." + std::to_string(2 + i);
            ASSERT_TRUE(arrays.back()->start(addr, kArrayId + i,
                                             {{"/ds1", ds1.path()}, {"/ds2", ds2.path()}}))
                << arrays.back()->error();
        }
    }
    ArrayProcess &array() { return *arrays[0]; }

    // The vendor requests the array received: NFSv3 procedures, or NFSv4.1
    // operations within the COMPOUNDs.
    size_t vendorRequests() {
        if (!GetParam().nfs41)
            return array().calls(kNfsProg, kVendorProc).size();
        size_t n = 0;
        for (const Compound41 &c : compoundsOf(array()))
            n += std::count(c.names.begin(), c.names.end(), "VAAI_EXTENSION");
        return n;
    }
    // Every call of the NFS program (the NFSv4.1 COMPOUNDs included).
    size_t nfsCalls() {
        return array().calls(kNfsProg, kVendorProc).size() + array().calls(kNfsProg, 1).size();
    }

    void delayOneVendorCall(int ms) {
        std::string rule = std::string("fault ") + GetParam().faultCall + " delay " +
                           std::to_string(ms) + GetParam().faultOp + " times=1";
        ASSERT_EQ(array().control(rule), "ok") << rule;
    }

    // Until the request delayed by delayOneVendorCall holds its session:
    // the NFSv3 record shows the call at once; an NFSv4.1 COMPOUND is
    // recorded with its reply, so half a second must do.
    void waitForTheDelayedRequest(int attempts) {
        if (GetParam().nfs41) {
            usleep(500 * 1000);
            return;
        }
        for (int i = 0; i < attempts && array().calls(kNfsProg, kVendorProc).empty(); i++)
            usleep(5000);
    }

    // Every thread starts a session to its array, ends it, and again.
    void churn(int threads, int rounds) {
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++) {
            workers.emplace_back([&, t] {
                const Datastore ds = datastore(arrays[t % arrays.size()]->addr(), "/ds1");
                VixDiskLibNasPluginDataStoreParams p = ds.params();
                for (int r = 0; r < rounds; r++) {
                    VixDiskLibNasPluginSessionID id = 0;
                    if (nas().StartSession(&p, nullptr, &id) != VIX_OK) {
                        failures++;
                        continue;
                    }
                    failures += nas().EndSession(id) != VIX_OK;
                }
            });
        }
        for (std::thread &w : workers)
            w.join();
        EXPECT_EQ(failures.load(), 0) << dumpLines();
    }

    // What the starts sent to one array: over NFSv3 a MOUNT of the export
    // per session; over NFSv4.1 one EXCHANGE_ID, and CREATE_SESSIONs that
    // all succeeded with the consecutive values from the first one on.
    void expectStartsRecorded(const ArrayProcess &a, size_t sessions) {
        if (!GetParam().nfs41) {
            EXPECT_EQ(a.calls(kMountProg, kMnt).size(), sessions) << a.addr();
            return;
        }
        size_t exchanges = 0;
        std::vector<uint64_t> sequences;
        for (const JsonValue &call : a.calls(kNfsProg, 1)) {
            for (const JsonValue &op : call["args"]["ops"].items()) {
                const std::string &name = op["name"].asString();
                exchanges += name == "EXCHANGE_ID";
                if (name == "CREATE_SESSION") {
                    EXPECT_EQ(op["status"].asU64(), 0u) << op.dump();
                    sequences.push_back(op["args"]["sequence"].asU64());
                }
            }
        }
        EXPECT_EQ(exchanges, 1u) << a.addr();
        ASSERT_EQ(sequences.size(), sessions) << a.addr();
        std::sort(sequences.begin(), sequences.end());
        for (size_t i = 1; i < sequences.size(); i++)
            EXPECT_EQ(sequences[i], sequences[0] + i) << a.addr();
    }
};

TEST_P(ConcurrencyTest, ThreadsRunPrimitivesOnSeveralSessionsAtOnce) {
    constexpr int kSessions = 4, kThreads = 8, kRounds = 25;
    VixDiskLibNasPluginSessionID ids[kSessions];
    for (auto &id : ids)
        ASSERT_EQ(start(datastore1, &id), (VixError)VIX_OK) << dumpLines();
    array().clearRecords();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            VixDiskLibNasPluginSessionID id = ids[t % kSessions];
            for (int r = 0; r < kRounds; r++) {
                std::string target = "/vmfs/volumes/ds1/vm/c" + std::to_string(t) + "_" +
                                     std::to_string(r) + ".vmdk";
                failures += statx(id, "/vmfs/volumes/ds1/vm/a.vmdk").status != VIX_OK;
                failures += reserve(id, "/vmfs/volumes/ds1/vm/a.vmdk") != VIX_OK;
                failures += clone(id, "/vmfs/volumes/ds1/vm/a.vmdk", target) != VIX_OK;
                failures += support(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX) != VIX_OK;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0) << dumpLines();
    EXPECT_EQ(count(LogLevel::Log, "Exec primitive call"), (size_t)kThreads * kRounds * 3);
    EXPECT_EQ(vendorRequests(), (size_t)kThreads * kRounds * 4);
    EXPECT_EQ(ds1.readFile("vm/c7_24.vmdk"), ds1.readFile("vm/a.vmdk"));
}

// (A clone's target is a .vmdk file: the NFSv4.1 clone takes no other.)
// Each clone's source is a temporary session of its own (the host names a
// source datastore, not a session), so the two threads never hold the same
// pair of sessions: this shows clones from and to the same datastores
// running together, not the order in which a pair is locked.
TEST_P(ConcurrencyTest, ClonesBetweenTwoDatastoresInBothDirectionsComplete) {
    VixDiskLibNasPluginSessionID s1 = 0, s2 = 0;
    ASSERT_EQ(start(datastore1, &s1), (VixError)VIX_OK) << dumpLines();
    ASSERT_EQ(start(datastore2, &s2), (VixError)VIX_OK) << dumpLines();
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    std::thread toDs1([&] {
        for (int r = 0; r < kRounds; r++)
            failures += clone(s1, "/vmfs/volumes/ds2/vm/b.vmdk",
                              "/vmfs/volumes/ds1/vm/from2_" + std::to_string(r) + ".vmdk", 0,
                              &datastore2) != VIX_OK;
    });
    std::thread toDs2([&] {
        for (int r = 0; r < kRounds; r++)
            failures += clone(s2, "/vmfs/volumes/ds1/vm/a.vmdk",
                              "/vmfs/volumes/ds2/vm/from1_" + std::to_string(r) + ".vmdk", 0,
                              &datastore1) != VIX_OK;
    });
    toDs1.join();
    toDs2.join();
    EXPECT_EQ(failures.load(), 0) << dumpLines();
    EXPECT_EQ(ds1.readFile("vm/from2_14.vmdk"), ds2.readFile("vm/b.vmdk"));
    EXPECT_EQ(ds2.readFile("vm/from1_14.vmdk"), ds1.readFile("vm/a.vmdk"));
}

// A clone onto a target session that another request is using runs
// beside it: no wait for the session, no sleep between tries.
TEST_P(ConcurrencyTest, CloneRunsBesideARequestOnItsTarget) {
    VixDiskLibNasPluginSessionID target = 0;
    ASSERT_EQ(start(datastore1, &target), (VixError)VIX_OK) << dumpLines();
    array().clearRecords();
    delayOneVendorCall(3000);
    std::atomic<bool> statDone{false};
    std::thread stat([&] {
        EXPECT_VIX(VIX_OK, statx(target, "/vmfs/volumes/ds1/vm/a.vmdk").status);
        statDone = true;
    });
    waitForTheDelayedRequest(200);
    waits::clear();
    EXPECT_VIX(VIX_OK, clone(target, "/vmfs/volumes/ds2/vm/b.vmdk",
                             "/vmfs/volumes/ds1/vm/beside.vmdk", 0, &datastore2));
    bool statStillRunning = !statDone;
    stat.join();
    EXPECT_TRUE(statStillRunning) << "the clone waited for the stat on its target";
    EXPECT_TRUE(waits::recorded().empty()) << "no sleeps between tries";
    EXPECT_TRUE(waits::lockWaits().empty()) << "no wait for the target session";
    EXPECT_EQ(ds1.readFile("vm/beside.vmdk"), ds2.readFile("vm/b.vmdk"));
}

// A request that hangs on the array holds up no other request on its
// session: they are sent and answered meanwhile, with no wait and no
// warning. (An NFSv4.1 session whose every slot is held is the shared
// session tests' case.)
TEST_P(ConcurrencyTest, ASlowRequestHoldsUpNoOtherOnItsSession) {
    const std::string disk = "/vmfs/volumes/ds1/vm/a.vmdk";
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(start(datastore1, &id), (VixError)VIX_OK) << dumpLines();
    array().clearRecords();
    delayOneVendorCall(3000);
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
        EXPECT_VIX(VIX_OK, statx(id, disk).status);
        slowDone = true;
    });
    waitForTheDelayedRequest(100);
    const size_t sent = nfsCalls();
    veltra_host::clear_captured_lines();
    waits::clear();
    StatX s = statx(id, disk);
    EXPECT_VIX(VIX_OK, s.status) << dumpLines();
    EXPECT_EQ(s.totalBytes, (uint64_t)ds1.lstat("vm/a.vmdk").st_size);
    EXPECT_VIX(VIX_OK, reserve(id, disk)) << dumpLines();
    EXPECT_VIX(VIX_OK, support(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX)) << dumpLines();
    EXPECT_FALSE(slowDone.load()) << "the slow request had ended: nothing was shown";
    EXPECT_TRUE(warnings().empty()) << dumpLines();
    EXPECT_TRUE(waits::lockWaits().empty()) << "no wait for the session";
    EXPECT_GT(nfsCalls(), sent) << "the requests went out meanwhile";
    slow.join();
    EXPECT_EQ(end(id), (VixError)VIX_OK);
}

TEST_P(ConcurrencyTest, ThreadsStartAndEndSessionsToOneArray) {
    constexpr int kThreads = 16, kRounds = 8;
    churn(kThreads, kRounds);
    expectStartsRecorded(array(), kThreads * kRounds);
    EXPECT_EQ(count(LogLevel::Log, "Evicting client info"), 0u) << dumpLines();
    EXPECT_TRUE(warnings().empty()) << dumpLines();
    EXPECT_EQ(count(LogLevel::Log, "session creation call"), (size_t)kThreads * kRounds);
}

TEST_P(ConcurrencyTest, ThreadsStartAndEndSessionsToSeveralArrays) {
    constexpr int kArrays = 3, kThreads = 12, kRounds = 6;
    startArrays(kArrays);
    churn(kThreads, kRounds);
    for (const auto &a : arrays)
        expectStartsRecorded(*a, kThreads / kArrays * kRounds);
    EXPECT_TRUE(warnings().empty()) << dumpLines();

    // The release destroys the NFSv4.1 clients, each on its array; NFSv3
    // keeps no state on an array to destroy.
    for (const auto &a : arrays)
        a->clearRecords();
    nas().diskLibPlugin.Done();
    veltra_host::HostCallbacks cb = veltra_host::capture_callbacks(0);
    ASSERT_EQ(nas().diskLibPlugin.Init(cb.log, cb.warning, cb.panic), (VixError)VIX_OK);
    for (const auto &a : arrays) {
        std::vector<JsonValue> calls = a->calls(kNfsProg, 1);
        if (!GetParam().nfs41) {
            EXPECT_TRUE(calls.empty()) << a->addr();
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << a->addr();
        EXPECT_EQ(calls[0]["args"]["ops"][0]["name"].asString(), "DESTROY_CLIENTID");
        EXPECT_EQ(calls[0]["args"]["ops"][0]["status"].asU64(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(BothVersions, ConcurrencyTest, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<Version> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
