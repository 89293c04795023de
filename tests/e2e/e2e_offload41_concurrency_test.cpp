// Many host threads issuing NFSv4.1 primitives at once, on one shared
// session and on sessions of their own: every request of a session takes
// the next value of its slot 0, which the array checks (it refuses any
// other as misordered), and every primitive succeeds.
#include "e2e_fixture.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

namespace {

const std::string kMount = "/vmfs/volumes/ds1";
constexpr uint64_t kArrayId = 0x00000000C41C0002ULL;
constexpr int kThreads = 8;
constexpr int kRounds = 12;

class Offload41ConcurrencyTest : public PluginE2E {
  protected:
    ExportDir dir;
    ArrayProcess array;

    void SetUp() override {
        PluginE2E::SetUp();
        dir.writeSparseFile("vm1/disk-flat.vmdk", 1 << 20, {{0, "concurrent"}});
        for (int t = 0; t < kThreads; t++)
            dir.mkdirs("vm" + std::to_string(100 + t));
        ASSERT_TRUE(array.start("127.0.0.2", kArrayId, {{"/ds1", dir.path()}})) << array.error();
    }

    // Thread t runs kRounds rounds of support, statx, reserve, a clone in
    // its folder and a clone into another folder, on session(t).
    void hammer(const std::function<VixDiskLibNasPluginSessionID(int)> &session) {
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; t++) {
            workers.emplace_back([&, t] {
                VixDiskLibNasPluginSessionID id = session(t);
                const std::string disk = kMount + "/vm1/disk-flat.vmdk";
                for (int r = 0; r < kRounds; r++) {
                    std::string name = "t" + std::to_string(t) + "r" + std::to_string(r) + ".vmdk";
                    std::string own = kMount + "/vm1/" + name;
                    std::string other = kMount + "/vm" + std::to_string(100 + t) + "/" + name;
                    failures += support(id, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE) != VIX_OK;
                    failures += statx(id, disk).status != VIX_OK;
                    failures += reserve(id, disk) != VIX_OK;
                    failures += clone(id, disk, own) != VIX_OK;
                    failures += clone(id, disk, other) != VIX_OK;
                }
            });
        }
        for (std::thread &w : workers)
            w.join();
        EXPECT_EQ(failures.load(), 0) << dumpLines();
    }

    // Per session: the SEQUENCE values in the order the array received
    // them, and how many of them it refused.
    // Every request accepted, each session's requests all there, and on
    // each of its slots the values one after the other.
    void expectEverySessionInOrder(size_t sessions, size_t requestsEach) {
        std::map<std::string, std::map<uint64_t, std::vector<uint64_t>>> values;
        size_t refused = 0;
        for (const Compound41 &c : compoundsOf(array)) {
            if (c.names.size() < 2 || c.names[0] != "SEQUENCE" || c.names[1] == "RECLAIM_COMPLETE")
                continue;
            const JsonValue &seq = c.ops[0];
            values[seq["args"]["sessionid"].asString()][seq["args"]["slotid"].asU64()].push_back(
                seq["args"]["sequenceid"].asU64());
            refused += seq["status"].asU64() != 0;
        }
        EXPECT_EQ(refused, 0u);
        EXPECT_EQ(values.size(), sessions);
        for (const auto &[id, slots] : values) {
            SCOPED_TRACE(id);
            size_t requests = 0;
            for (const auto &[slot, seen] : slots) {
                SCOPED_TRACE("slot " + std::to_string(slot));
                requests += seen.size();
                for (size_t i = 1; i < seen.size(); i++)
                    ASSERT_EQ(seen[i], seen[i - 1] + 1) << "request " << i;
            }
            EXPECT_EQ(requests, requestsEach);
        }
    }
};

// Each round: support, statx, reserve, the clone with creation, and the
// clone into another folder (its fallback adds a request).
constexpr size_t kRequestsPerRound = 6;

TEST_F(Offload41ConcurrencyTest, OneSessionSharedByEveryThread) {
    VixDiskLibNasPluginSessionID shared = 0;
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2", "/ds1", kMount), &shared), (VixError)VIX_OK)
        << dumpLines();
    array.clearRecords();
    hammer([shared](int) { return shared; });
    expectEverySessionInOrder(1, kThreads * kRounds * kRequestsPerRound);
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(
            dir.readFile("vm" + std::to_string(100 + t) + "/t" + std::to_string(t) + "r0.vmdk"),
            dir.readFile("vm1/disk-flat.vmdk"));
}

TEST_F(Offload41ConcurrencyTest, ASessionPerThread) {
    std::vector<VixDiskLibNasPluginSessionID> ids(kThreads, 0);
    for (VixDiskLibNasPluginSessionID &id : ids)
        ASSERT_EQ(start(nfs41Datastore("127.0.0.2", "/ds1", kMount), &id), (VixError)VIX_OK)
            << dumpLines();
    array.clearRecords();
    hammer([&ids](int t) { return ids[t]; });
    expectEverySessionInOrder(kThreads, kRounds * kRequestsPerRound);
}

} // namespace
