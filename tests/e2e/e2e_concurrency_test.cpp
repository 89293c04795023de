// Many host threads at once: primitives on several sessions, clones
// between two datastores in both directions at once, a clone that must
// wait for a busy target, and
// requests that give up on a session held for longer than their deadline.
#include "e2e_fixture.h"

#include <atomic>
#include <thread>

using veltra_host::LogLevel;

namespace {

constexpr uint64_t kArrayId = 0x00000000C33C0003ULL;

class ConcurrencyTest : public PluginE2E {
  protected:
    ExportDir ds1, ds2;
    ArrayProcess array;
    Datastore datastore1 = nfs3Datastore("127.0.0.2", "/ds1", "/vmfs/volumes/ds1");
    Datastore datastore2 = nfs3Datastore("127.0.0.2", "/ds2", "/vmfs/volumes/ds2");

    void SetUp() override {
        PluginE2E::SetUp();
        ds1.writeSparseFile("vm/a.vmdk", 1 << 20, {{0, "one"}});
        ds2.writeSparseFile("vm/b.vmdk", 1 << 20, {{0, "two"}});
        ASSERT_TRUE(
            array.start("127.0.0.2", kArrayId, {{"/ds1", ds1.path()}, {"/ds2", ds2.path()}}))
            << array.error();
    }
};

TEST_F(ConcurrencyTest, ThreadsRunPrimitivesOnSeveralSessionsAtOnce) {
    constexpr int kSessions = 4, kThreads = 8, kRounds = 25;
    VixDiskLibNasPluginSessionID ids[kSessions];
    for (auto &id : ids)
        ASSERT_EQ(start(datastore1, &id), (VixError)VIX_OK);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            VixDiskLibNasPluginSessionID id = ids[t % kSessions];
            for (int r = 0; r < kRounds; r++) {
                std::string target =
                    "/vmfs/volumes/ds1/vm/c" + std::to_string(t) + "_" + std::to_string(r);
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
    EXPECT_EQ(array.calls(kNfsProg, kVendorProc).size(), (size_t)kThreads * kRounds * 4);
    EXPECT_EQ(ds1.readFile("vm/c7_24"), ds1.readFile("vm/a.vmdk"));
}

// Each clone's source is a temporary session of its own (the host names a
// source datastore, not a session), so the two threads never hold the same
// pair of sessions: this shows clones from and to the same datastores
// running together, not the order in which a pair is locked.
TEST_F(ConcurrencyTest, ClonesBetweenTwoDatastoresInBothDirectionsComplete) {
    VixDiskLibNasPluginSessionID s1 = 0, s2 = 0;
    ASSERT_EQ(start(datastore1, &s1), (VixError)VIX_OK);
    ASSERT_EQ(start(datastore2, &s2), (VixError)VIX_OK);
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    std::thread toDs1([&] {
        for (int r = 0; r < kRounds; r++)
            failures +=
                clone(s1, "/vmfs/volumes/ds2/vm/b.vmdk",
                      "/vmfs/volumes/ds1/vm/from2_" + std::to_string(r), 0, &datastore2) != VIX_OK;
    });
    std::thread toDs2([&] {
        for (int r = 0; r < kRounds; r++)
            failures +=
                clone(s2, "/vmfs/volumes/ds1/vm/a.vmdk",
                      "/vmfs/volumes/ds2/vm/from1_" + std::to_string(r), 0, &datastore1) != VIX_OK;
    });
    toDs1.join();
    toDs2.join();
    EXPECT_EQ(failures.load(), 0) << dumpLines();
    EXPECT_EQ(ds1.readFile("vm/from2_14"), ds2.readFile("vm/b.vmdk"));
    EXPECT_EQ(ds2.readFile("vm/from1_14"), ds1.readFile("vm/a.vmdk"));
}

// A clone whose target session is busy waits for it on the request's one
// deadline (a timed wait, no polling in steps), and runs once it is free.
TEST_F(ConcurrencyTest, CloneWaitsForABusyTargetWithinItsDeadline) {
    VixDiskLibNasPluginSessionID target = 0;
    ASSERT_EQ(start(datastore1, &target), (VixError)VIX_OK);
    // The stat holds the target session for about 400 ms.
    ASSERT_EQ(array.control("fault nfs 48732 delay 400 times=1"), "ok");
    std::atomic<bool> statDone{false};
    std::thread stat([&] {
        EXPECT_VIX(VIX_OK, statx(target, "/vmfs/volumes/ds1/vm/a.vmdk").status);
        statDone = true;
    });
    // Give the stat time to take the lock and reach the array.
    for (int i = 0; i < 200 && array.calls(kNfsProg, kVendorProc).empty(); i++)
        usleep(5000);
    waits::clear();
    EXPECT_VIX(VIX_OK, clone(target, "/vmfs/volumes/ds2/vm/b.vmdk", "/vmfs/volumes/ds1/vm/waited",
                             0, &datastore2));
    bool finishedFirst = statDone;
    stat.join();
    EXPECT_TRUE(finishedFirst) << "the clone ran while the stat held the target";
    EXPECT_TRUE(waits::recorded().empty()) << "no sleeps between tries";
    std::vector<unsigned> waited = waits::lockWaits();
    ASSERT_EQ(waited.size(), 1u) << "one timed wait found the target held";
    EXPECT_GE(waited[0], 59u);
    EXPECT_LE(waited[0], 60u);
}

// A session held by a request that hangs on the array: every other request
// on it waits at most its deadline (60 s), then fails at once with a
// warning that names it, sending nothing; the session serves requests
// again once the slow one has ended. Over NFSv3 and NFSv4.1 alike.
TEST_F(ConcurrencyTest, ARequestGivesUpOnASessionBusyBeyondItsDeadline) {
    struct Case {
        const char *what;
        Datastore datastore;
        const char *slowFault;
        const char *tag;
        std::string mount; /* the session's remote mount point */
    } cases[] = {
        {"NFSv3", datastore1, "nfs 48732 delay 3000 times=1", "", "/ds1"},
        {"NFSv4.1", nfs41Datastore("127.0.0.2", "/ds1", "/vmfs/volumes/ds1"),
         "nfs4 1 delay 3000 op=vaai_extension times=1", "[NFSv4.1] ", "ds1"},
    };
    const std::string disk = "/vmfs/volumes/ds1/vm/a.vmdk";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VixDiskLibNasPluginSessionID id = 0;
        ASSERT_EQ(start(c.datastore, &id), (VixError)VIX_OK) << dumpLines();
        array.clearRecords();
        ASSERT_EQ(array.control(std::string("fault ") + c.slowFault), "ok");
        std::atomic<bool> slowDone{false};
        std::thread slow([&] {
            EXPECT_VIX(VIX_OK, statx(id, disk).status);
            slowDone = true;
        });
        /* It holds the session once the array has its request (the NFSv3
         * record shows it at once; an NFSv4.1 COMPOUND is recorded with its
         * reply, so half a second must do) and delays the reply. */
        for (int i = 0; i < 50 && array.calls(kNfsProg, kVendorProc).empty(); i++)
            usleep(10 * 1000);
        const size_t sent =
            array.calls(kNfsProg, kVendorProc).size() + array.calls(kNfsProg, 1).size();
        veltra_host::clear_captured_lines();
        waits::clear();
        waits::setLockWaitCapMs(100); /* the 60 s pass at once */
        const std::string name = statxOp(disk);
        EXPECT_VIX(VIX_E_FAIL, statx(id, disk).status);
        EXPECT_VIX(VIX_E_FAIL, reserve(id, disk));
        EXPECT_VIX(VIX_E_NOT_SUPPORTED, support(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX));
        EXPECT_FALSE(slowDone.load()) << "the slow request still holds the session";
        const std::string busy = " still busy after 60 s; nothing sent\n";
        EXPECT_TRUE(
            warningsAre({"VeltraQZNasPlugin: " + std::string(c.tag) + name +
                             ": session [<P>] to server 127.0.0.2 "
                             "for datastore " +
                             c.mount + busy,
                         "VeltraQZNasPlugin: " + std::string(c.tag) + reserveOp(disk) +
                             ": session [<P>] to server 127.0.0.2 for datastore " + c.mount + busy,
                         "VeltraQZNasPlugin: " + std::string(c.tag) +
                             "support check: session [<P>] to server 127.0.0.2 for datastore " +
                             c.mount + busy}))
            << dumpLines();
        EXPECT_TRUE(logsAre(
            {completionLine(name, VIX_E_FAIL), completionLine(reserveOp(disk), VIX_E_FAIL)}))
            << dumpLines();
        EXPECT_EQ(waits::lockWaits().size(), 3u * 5) << "five timed waits each";
        EXPECT_EQ(array.calls(kNfsProg, kVendorProc).size() + array.calls(kNfsProg, 1).size(), sent)
            << "nothing sent";
        slow.join();
        waits::clear();
        EXPECT_VIX(VIX_OK, statx(id, disk).status) << dumpLines();
        EXPECT_EQ(end(id), (VixError)VIX_OK);
    }
}

} // namespace
