// Many host threads starting and ending NFSv4.1 sessions at once, to one
// array and to several: one registration per array, and every
// CREATE_SESSION under a client ID carries the value the array expects
// next (it refuses any other with NFS4ERR_SEQ_MISORDERED).
#include "e2e_fixture.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using veltra_host::LogLevel;

namespace {

constexpr uint64_t kArrayId = 0x00000000C41C0001ULL;

class Concurrency41Test : public PluginE2E {
  protected:
    ExportDir dir;
    std::vector<std::unique_ptr<ArrayProcess>> arrays;

    void startArrays(int n) {
        for (int i = 0; i < n; i++) {
            arrays.push_back(std::make_unique<ArrayProcess>());
            std::string addr = "127.0.0." + std::to_string(2 + i);
            ASSERT_TRUE(arrays.back()->start(addr, kArrayId + i, {{"/ds1", dir.path()}}))
                << arrays.back()->error();
        }
    }

    // Every thread starts a session to its array, ends it, and again.
    void churn(int threads, int rounds) {
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++) {
            workers.emplace_back([&, t] {
                const Datastore ds = nfs41Datastore(arrays[t % arrays.size()]->addr());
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

    // One EXCHANGE_ID, and CREATE_SESSIONs that all succeeded with the
    // consecutive values from the first one on.
    void expectOneClientWithConsecutiveSequences(const ArrayProcess &array, size_t sessions) {
        size_t exchanges = 0;
        std::vector<uint64_t> sequences;
        for (const JsonValue &call : array.calls(kNfsProg, 1)) {
            for (const JsonValue &op : call["args"]["ops"].items()) {
                const std::string &name = op["name"].asString();
                exchanges += name == "EXCHANGE_ID";
                if (name == "CREATE_SESSION") {
                    EXPECT_EQ(op["status"].asU64(), 0u) << op.dump();
                    sequences.push_back(op["args"]["sequence"].asU64());
                }
            }
        }
        EXPECT_EQ(exchanges, 1u) << array.addr();
        ASSERT_EQ(sequences.size(), sessions) << array.addr();
        std::sort(sequences.begin(), sequences.end());
        for (size_t i = 1; i < sequences.size(); i++)
            EXPECT_EQ(sequences[i], sequences[0] + i) << array.addr();
    }
};

TEST_F(Concurrency41Test, ThreadsStartAndEndSessionsToOneArray) {
    constexpr int kThreads = 16, kRounds = 8;
    startArrays(1);
    churn(kThreads, kRounds);
    expectOneClientWithConsecutiveSequences(*arrays[0], kThreads * kRounds);
    EXPECT_EQ(count(LogLevel::Log, "Evicting client info"), 0u) << dumpLines();
    EXPECT_TRUE(warnings().empty()) << dumpLines();
    EXPECT_EQ(count(LogLevel::Log, "session creation call"), (size_t)kThreads * kRounds);
}

TEST_F(Concurrency41Test, ThreadsStartAndEndSessionsToSeveralArrays) {
    constexpr int kArrays = 3, kThreads = 12, kRounds = 6;
    startArrays(kArrays);
    churn(kThreads, kRounds);
    for (const auto &array : arrays)
        expectOneClientWithConsecutiveSequences(*array, kThreads / kArrays * kRounds);
    EXPECT_TRUE(warnings().empty()) << dumpLines();

    // The release destroys the three clients, each on its array.
    for (const auto &array : arrays)
        array->clearRecords();
    nas().diskLibPlugin.Done();
    veltra_host::HostCallbacks cb = veltra_host::capture_callbacks(0);
    ASSERT_EQ(nas().diskLibPlugin.Init(cb.log, cb.warning, cb.panic), (VixError)VIX_OK);
    for (const auto &array : arrays) {
        std::vector<JsonValue> calls = array->calls(kNfsProg, 1);
        ASSERT_EQ(calls.size(), 1u) << array->addr();
        EXPECT_EQ(calls[0]["args"]["ops"][0]["name"].asString(), "DESTROY_CLIENTID");
        EXPECT_EQ(calls[0]["args"]["ops"][0]["status"].asU64(), 0u);
    }
}

} // namespace
