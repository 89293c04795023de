// One session shared by many host threads: requests run side by side (an
// NFSv4.1 session on several slots, each slot's values in order), every
// result right in both NFS versions; a session the array loses while
// requests are in flight on several slots is re-established once for all
// of them, and every request ends; the session's end waits for the
// requests still in flight.
#include "e2e_fixture.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

using veltra_host::LogLevel;

namespace {

const std::string kMount = "/vmfs/volumes/ds1";
const std::string kDisk = kMount + "/vm1/disk-flat.vmdk";
constexpr uint64_t kArrayId = 0x00000000C51C0004ULL;
constexpr int kThreads = 16;
/* The connections one session may have to its array at once. */
constexpr size_t kSessionConnectionLimit = 16;

struct Version {
    const char *name;
    bool v41;
    const char *slowVendorFault; /* one vendor request answered late */
};
const Version kVersions[] = {
    {"NFSv3", false, "fault nfs 48732 delay 800 times=1"},
    {"NFSv4.1", true, "fault nfs4 1 delay 4000 op=vaai_extension times=1"},
};

class SharedSessionTest : public PluginE2E {
  protected:
    ExportDir dir;
    ArrayProcess array;

    void SetUp() override {
        PluginE2E::SetUp();
        dir.writeSparseFile("vm1/disk-flat.vmdk", 1 << 20, {{0, "shared"}});
        for (int t = 0; t < kThreads; t++)
            dir.mkdirs("vm" + std::to_string(100 + t));
        ASSERT_TRUE(array.start("127.0.0.2", kArrayId, {{"/ds1", dir.path()}})) << array.error();
    }

    Datastore datastore(const Version &v) const {
        return v.v41 ? nfs41Datastore("127.0.0.2", "/ds1", kMount)
                     : nfs3Datastore("127.0.0.2", "/ds1", kMount);
    }

    // Thread t runs `rounds` rounds of statx, reserve and (withClones) a
    // clone into its own folder on session id; each failure counted.
    // Every thread runs rounds rounds; with after, it goes on until after
    // is set and then runs rounds more (at most kMaxRounds in all), so that
    // requests are in flight when the event comes however slow the build;
    // done, when given, counts the requests that have ended.
    static constexpr int kMaxRounds = 400;
    int hammer(VixDiskLibNasPluginSessionID id, int rounds, const std::string &tag,
               bool withClones = true, const std::atomic<bool> *after = nullptr,
               std::atomic<int> *done = nullptr) {
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; t++) {
            workers.emplace_back([&, t] {
                int left = after == nullptr ? rounds : kMaxRounds;
                bool seen = false;
                for (int r = 0; r < kMaxRounds && left > 0; r++, left--) {
                    if (after != nullptr && !seen && after->load()) {
                        seen = true;
                        left = std::min(left, rounds);
                    }
                    StatX s = statx(id, kDisk);
                    failures += s.status != VIX_OK || s.totalBytes != (1u << 20);
                    failures += reserve(id, kDisk) != VIX_OK;
                    if (done != nullptr)
                        *done += 2;
                    if (withClones)
                        failures += clone(id, kDisk,
                                          kMount + "/vm" + std::to_string(100 + t) + "/" + tag +
                                              std::to_string(r) + ".vmdk") != VIX_OK;
                }
            });
        }
        for (std::thread &w : workers)
            w.join();
        return failures.load();
    }

    // NFSv3 vendor calls the array has received since its records were
    // cleared.
    size_t vendorCallsSeen(const Version &) const {
        return array.calls(kNfsProg, kVendorProc).size();
    }

    // The SEQUENCEs of offload requests in the order the array received
    // them, by session and slot; refused ones counted apart.
    struct Sequences {
        std::map<std::pair<std::string, uint64_t>, std::vector<uint64_t>> bySlot;
        std::set<uint64_t> refusedSlots;
        size_t refused = 0;
    };
    Sequences sequences() const {
        Sequences s;
        for (const Compound41 &c : compoundsOf(array)) {
            if (c.names.size() < 2 || c.names[0] != "SEQUENCE" || c.names[1] == "RECLAIM_COMPLETE")
                continue;
            const JsonValue &seq = c.ops[0];
            if (seq["status"].asU64() != 0) {
                s.refused++;
                s.refusedSlots.insert(seq["args"]["slotid"].asU64());
                continue;
            }
            s.bySlot[{seq["args"]["sessionid"].asString(), seq["args"]["slotid"].asU64()}]
                .push_back(seq["args"]["sequenceid"].asU64());
        }
        return s;
    }
    size_t countOps(const std::string &name, bool succeeded) const {
        size_t n = 0;
        for (const Compound41 &c : compoundsOf(array))
            for (size_t i = 0; i < c.names.size(); i++)
                n += c.names[i] == name && (!succeeded || c.ops[i]["status"].asU64() == 0);
        return n;
    }
};

TEST_F(SharedSessionTest, SixteenThreadsShareOneSessionWithRightResults) {
    constexpr int kRounds = 4;
    for (const Version &v : kVersions) {
        SCOPED_TRACE(v.name);
        VixDiskLibNasPluginSessionID id = 0;
        ASSERT_EQ(start(datastore(v), &id), (VixError)VIX_OK) << dumpLines();
        array.clearRecords();
        veltra_host::clear_captured_lines();
        const std::string tag = std::string(v.v41 ? "v41" : "v3") + "r";
        EXPECT_EQ(hammer(id, kRounds, tag), 0) << dumpLines();
        EXPECT_EQ(count(LogLevel::Log, "Exec primitive call"), (size_t)kThreads * kRounds * 3);
        /* (A clone to a new name first finds its target missing: a warning.) */
        EXPECT_EQ(count(LogLevel::Warning, "still busy"), 0u) << dumpLines();
        EXPECT_EQ(count(LogLevel::Warning, "lost with NFS status"), 0u) << dumpLines();
        for (int t = 0; t < kThreads; t++)
            EXPECT_EQ(dir.readFile("vm" + std::to_string(100 + t) + "/" + tag + "3.vmdk"),
                      dir.readFile("vm1/disk-flat.vmdk"));
        if (v.v41) {
            Sequences s = sequences();
            EXPECT_EQ(s.refused, 0u) << "no value out of order on any slot";
            EXPECT_GT(s.bySlot.size(), 1u) << "requests held several slots at once";
            size_t requests = 0;
            for (const auto &[key, values] : s.bySlot) {
                SCOPED_TRACE(key.second);
                requests += values.size();
                for (size_t i = 1; i < values.size(); i++)
                    ASSERT_EQ(values[i], values[i - 1] + 1) << "request " << i << " on the slot";
            }
            EXPECT_GE(requests, (size_t)kThreads * kRounds * 3);
        }
        EXPECT_EQ(end(id), (VixError)VIX_OK);
    }
}

// The connections of one session's NFS calls, from the array's record.
std::set<uint64_t> nfsConnections(const ArrayProcess &array) {
    std::set<uint64_t> conns;
    for (const JsonValue &r : array.records())
        if (r["prog"].asU64() == kNfsProg)
            conns.insert(r["conn"].asU64());
    return conns;
}

// Requests side by side on one session each have a connection of their
// own to the array (no more than the session's limit); requests one after
// another all use the session's first connection, and the session ends
// cleanly with further connections bound to it (NFSv4.1: by their
// SEQUENCEs).
TEST_F(SharedSessionTest, RequestsSideBySideHaveConnectionsOfTheirOwn) {
    for (const Version &v : kVersions) {
        SCOPED_TRACE(v.name);
        array.clearRecords();
        VixDiskLibNasPluginSessionID id = 0;
        ASSERT_EQ(start(datastore(v), &id), (VixError)VIX_OK) << dumpLines();
        std::set<uint64_t> first = nfsConnections(array);
        ASSERT_EQ(first.size(), 1u) << "the session starts on one connection";
        array.clearRecords();
        EXPECT_EQ(hammer(id, 3, std::string(v.v41 ? "v41" : "v3") + "c"), 0) << dumpLines();
        std::set<uint64_t> sideBySide = nfsConnections(array);
        EXPECT_GT(sideBySide.size(), 1u);
        EXPECT_LE(sideBySide.size(), kSessionConnectionLimit);
        EXPECT_EQ(sideBySide.count(*first.begin()), 1u);
        array.clearRecords();
        for (int i = 0; i < 4; i++)
            EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
        EXPECT_EQ(nfsConnections(array), first) << "one request at a time: the first connection";
        veltra_host::clear_captured_lines();
        EXPECT_EQ(end(id), (VixError)VIX_OK);
        EXPECT_EQ(count(LogLevel::Warning, ""), 0u) << dumpLines();
    }
}

// What the array grants and what it asks for with each reply bound the
// slots that requests take.
TEST_F(SharedSessionTest, TheArraysGrantAndTargetBoundTheSlotsInUse) {
    struct Case {
        const char *what;
        const char *fault; /* set before the session starts */
        uint64_t highestSlot;
    } cases[] = {
        {"two slots granted", "fault nfs4 1 slots 2 op=create_session", 1},
        {"three slots asked for by every reply", "fault nfs4 1 slots 3 op=sequence", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(array.control("reset"), "ok");
        ASSERT_EQ(array.control(c.fault), "ok");
        VixDiskLibNasPluginSessionID id = 0;
        ASSERT_EQ(start(nfs41Datastore("127.0.0.2", "/ds1", kMount), &id), (VixError)VIX_OK)
            << dumpLines();
        /* One reply tells the session what the array asks for. */
        EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
        array.clearRecords();
        EXPECT_EQ(hammer(id, 3, std::string("slots") + std::to_string(c.highestSlot), false), 0)
            << dumpLines();
        Sequences s = sequences();
        EXPECT_EQ(s.refused, 0u);
        std::set<uint64_t> slots;
        for (const auto &[key, values] : s.bySlot)
            slots.insert(key.second);
        ASSERT_FALSE(slots.empty());
        EXPECT_EQ(*slots.rbegin(), c.highestSlot) << "every slot allowed, none beyond";
        EXPECT_EQ(end(id), (VixError)VIX_OK);
    }
}

TEST_F(SharedSessionTest, ASessionLostUnderRequestsOnSeveralSlotsIsReEstablishedOnce) {
    allowReleaseWarning(kDestroyClientIdFailed);
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2", "/ds1", kMount), &id), (VixError)VIX_OK)
        << dumpLines();
    array.clearRecords();
    veltra_host::clear_captured_lines();

    std::atomic<bool> lost{false};
    std::atomic<int> done{0};
    std::thread restarter([&] {
        /* Once requests are flowing on the session, the array restarts
         * (counted here, not read from the array's record: reading that
         * under a sanitizer can take longer than all the requests). */
        for (int i = 0; i < 5000 && done.load() < 24; i++)
            usleep(1000);
        EXPECT_EQ(array.control("restart"), "ok");
        lost = true;
    });
    /* (No clones: a restart in the middle of one, between its OPEN and its
     * CLOSE, would fail it through no fault of the plug-in.) */
    int failures = hammer(id, 4, "lost", false, &lost, &done);
    restarter.join();
    ASSERT_TRUE(lost.load());
    EXPECT_EQ(failures, 0) << dumpLines();

    Sequences s = sequences();
    EXPECT_GE(s.refusedSlots.size(), 2u) << "the loss was found on several slots";
    EXPECT_EQ(countOps("CREATE_SESSION", true), 1u) << "one new session for all";
    EXPECT_EQ(countOps("EXCHANGE_ID", true), 1u) << "one new client for all";
    EXPECT_EQ(count(LogLevel::Log, "re-established under client id"), 1u) << dumpLines();
    EXPECT_EQ(count(LogLevel::Warning, "; re-establishing it\n"), s.refused) << dumpLines();
    EXPECT_EQ(end(id), (VixError)VIX_OK);
}

// A session whose one slot a request holds while the array sits on it:
// the other requests wait for the slot until their deadline (60 s, passed
// at once here), then fail at once with a line that names them, sending
// nothing; the session serves again once the slow one has ended.
TEST_F(SharedSessionTest, ARequestGivesUpWhenEverySlotStaysTakenBeyondItsDeadline) {
    ASSERT_EQ(array.control("fault nfs4 1 slots 1 op=create_session"), "ok");
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2", "/ds1", kMount), &id), (VixError)VIX_OK)
        << dumpLines();
    ASSERT_EQ(array.control("fault nfs4 1 delay 3000 op=vaai_extension times=1"), "ok");
    array.clearRecords();
    std::atomic<bool> slowDone{false};
    std::thread slow([&] {
        EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
        slowDone = true;
    });
    /* An NFSv4.1 COMPOUND is recorded with its reply: half a second must
     * do for the slow one to hold the slot at the array. */
    usleep(500 * 1000);
    veltra_host::clear_captured_lines();
    waits::clear();
    waits::setLockWaitCapMs(100); /* the 60 s pass at once */
    EXPECT_VIX(VIX_E_FAIL, statx(id, kDisk).status);
    EXPECT_VIX(VIX_E_FAIL, reserve(id, kDisk));
    EXPECT_VIX(VIX_E_NOT_SUPPORTED, support(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX));
    EXPECT_FALSE(slowDone.load()) << "the slow request still holds the slot";
    const std::string busy = ": session [<P>] to server 127.0.0.2 for datastore ds1 still busy "
                             "after 60 s; nothing sent\n";
    EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: [NFSv4.1] veltra_lookup_41" + busy,
                             "VeltraQZNasPlugin: [NFSv4.1] veltra_reserve_space_41" + busy,
                             "VeltraQZNasPlugin: [NFSv4.1] veltra_vaai_support_41" + busy}))
        << dumpLines();
    EXPECT_TRUE(logsAre(
        {completionLine(statxOp(kDisk), VIX_E_FAIL), completionLine(reserveOp(kDisk), VIX_E_FAIL)}))
        << dumpLines();
    std::vector<unsigned> waited = waits::conditionWaits();
    ASSERT_GE(waited.size(), 3u) << "each waited for the slot";
    EXPECT_GE(waited[0], 59u);
    EXPECT_LE(waited[0], 60u);
    slow.join();
    EXPECT_EQ(compoundsOf(array).size(), 1u) << "only the slow request was sent";
    waits::clear();
    EXPECT_VIX(VIX_OK, statx(id, kDisk).status) << dumpLines();
    EXPECT_EQ(end(id), (VixError)VIX_OK);
}

TEST_F(SharedSessionTest, TheEndOfASessionWaitsForItsRequestsInFlight) {
    for (const Version &v : kVersions) {
        SCOPED_TRACE(v.name);
        VixDiskLibNasPluginSessionID id = 0;
        ASSERT_EQ(start(datastore(v), &id), (VixError)VIX_OK) << dumpLines();
        ASSERT_EQ(array.control(v.slowVendorFault), "ok");
        array.clearRecords();
        std::atomic<bool> done{false};
        StatX result{};
        std::thread request([&] {
            result = statx(id, kDisk);
            done = true;
        });
        /* Until the request is at the array (its answer comes late): an
         * NFSv3 call is recorded as it arrives; an NFSv4.1 COMPOUND only
         * with its reply, so a second must do (of the four it waits). */
        if (v.v41) {
            usleep(1000 * 1000);
        } else {
            for (int i = 0; i < 2000 && vendorCallsSeen(v) == 0; i++)
                usleep(5000);
            ASSERT_EQ(vendorCallsSeen(v), 1u);
        }
        ASSERT_FALSE(done.load());
        EXPECT_EQ(end(id), (VixError)VIX_OK);
        bool doneFirst = done.load();
        request.join();
        EXPECT_TRUE(doneFirst) << "the session ended under its request";
        EXPECT_VIX(VIX_OK, result.status);
        EXPECT_EQ(result.totalBytes, 1u << 20);
    }
}

} // namespace
