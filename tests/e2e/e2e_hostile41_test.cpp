// A short soak of NFSv4.1 primitives from many host threads, on one shared
// session and on sessions of their own, against an array that misbehaves
// all along: replies lost (the call times out), late, or contradicting
// their request (a refused SEQUENCE under a successful COMPOUND, a SEQUENCE
// result for the value before), and restarts every few requests that make
// it forget every client and session. Every result must be honest (a
// success is what the array did: the size it has, the space it allocated,
// the clone it made), every call must end within its bound, and every
// session must serve again once the array behaves.
#include "e2e_fixture.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fast_clock.h"

namespace {

const std::string kMount = "/vmfs/volumes/ds1";
const std::string kDisk = kMount + "/vm1/disk-flat.vmdk";
constexpr uint64_t kArrayId = 0x00000000C51C0005ULL;
constexpr off_t kDiskSize = 1 << 20;
constexpr int kShared = 4, kOwn = 4, kThreads = kShared + kOwn;
constexpr int kRounds = 6;
constexpr int kRestarts = 8;
// Virtual time inside the plug-in's calls: a lost reply's 25 s time-out
// passes in one real second.
constexpr int kFast = 25;
// The longest a call may take, in real time (the realtime clock: the fast
// clock speeds up the monotonic one only): its session's deadline (60 s)
// with the time-out of a call still in flight at it, in fast time.
constexpr auto kCallBound = std::chrono::seconds(62);

class Hostile41Test : public PluginE2E {
  protected:
    ExportDir dir;
    ArrayProcess array;

    void SetUp() override {
        PluginE2E::SetUp();
        dir.writeSparseFile("vm1/disk-flat.vmdk", kDiskSize, {{0, "hostile"}});
        ASSERT_TRUE(array.start("127.0.0.2", kArrayId, {{"/ds1", dir.path()}})) << array.error();
    }
    void control(const std::string &line) { ASSERT_EQ(array.control(line), "ok") << line; }
};

struct Tally {
    std::atomic<int> ok{0}, failed{0}, dishonest{0}, overBound{0};
    std::atomic<long> longestMs{0};
};

TEST_F(Hostile41Test, ManyThreadsOnSharedAndOwnSessionsGetHonestResults) {
    // A DESTROY_SESSION whose reply the array lost leaves the client busy.
    allowReleaseWarning(kDestroyClientIdFailed);
    VixDiskLibNasPluginSessionID shared = 0;
    std::vector<VixDiskLibNasPluginSessionID> own(kOwn, 0);
    ASSERT_EQ(start(nfs41Datastore("127.0.0.2", "/ds1", kMount), &shared), (VixError)VIX_OK)
        << dumpLines();
    for (VixDiskLibNasPluginSessionID &id : own)
        ASSERT_EQ(start(nfs41Datastore("127.0.0.2", "/ds1", kMount), &id), (VixError)VIX_OK)
            << dumpLines();
    // A size of its own for each request's file, so that an answer meant
    // for another request (another slot, another session) shows.
    auto sizeOf = [](int t, int r) { return kDiskSize + (off_t)(t * kRounds + r + 1) * 4096; };
    for (int t = 0; t < kThreads; t++)
        for (int r = 0; r < kRounds; r++)
            dir.writeSparseFile("vm1/r" + std::to_string(t) + "_" + std::to_string(r) +
                                    "-flat.vmdk",
                                sizeOf(t, r), {{0, "r"}});

    // The first matching rule applies; each every=N rule lets the other
    // calls go on to the next.
    control("fault nfs4 1 noreply op=vaai_extension every=23");
    control("fault nfs4 1 delay 300 op=vaai_extension every=11");
    control("fault nfs4 1 malformed seqrefused op=vaai_extension every=13");
    control("fault nfs4 1 malformed seqstale op=vaai_extension every=17");

    Tally tally;
    std::atomic<bool> running{true};
    auto call = [&](auto &&primitive) {
        auto t0 = std::chrono::system_clock::now();
        primitive();
        auto took = std::chrono::system_clock::now() - t0;
        if (took > kCallBound)
            tally.overBound++;
        long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        long seen = tally.longestMs;
        while (ms > seen && !tally.longestMs.compare_exchange_weak(seen, ms)) {
        }
    };
    auto honest = [&](bool success, bool truthful) {
        (success ? tally.ok : tally.failed)++;
        if (success && !truthful)
            tally.dishonest++;
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.emplace_back([&, t] {
            FastClock fast(kFast);
            VixDiskLibNasPluginSessionID id = t < kShared ? shared : own[t - kShared];
            for (int r = 0; r < kRounds; r++) {
                const std::string tag = std::to_string(t) + "_" + std::to_string(r);
                const std::string file = "vm1/r" + tag + "-flat.vmdk";
                call([&] {
                    StatX s = statx(id, kMount + "/" + file);
                    honest(s.status == VIX_OK, s.totalBytes == (uint64_t)sizeOf(t, r));
                });
                call([&] {
                    VixError e = reserve(id, kMount + "/" + file);
                    honest(e == VIX_OK, dir.lstat(file).st_blocks * 512 >= sizeOf(t, r));
                });
                call([&] {
                    const std::string target = "vm1/c" + tag + "-flat.vmdk";
                    VixError e = clone(id, kDisk, kMount + "/" + target);
                    honest(e == VIX_OK,
                           dir.exists(target) && dir.readFile(target).substr(0, 7) == "hostile");
                });
                // The array supports the extension: anything but VIX_OK
                // is a failure (counted), never a wrong answer.
                call([&] {
                    (support(id, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE) == VIX_OK ? tally.ok
                                                                                : tally.failed)++;
                });
            }
        });
    }
    // Restarts every few requests while the threads run.
    std::thread restarts([&] {
        for (int i = 0; i < kRestarts && running; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            (void)array.control("restart");
        }
    });
    for (std::thread &w : workers)
        w.join();
    running = false;
    restarts.join();

    EXPECT_EQ(tally.dishonest.load(), 0) << "a success the array did not give";
    EXPECT_EQ(tally.overBound.load(), 0);
    EXPECT_EQ(tally.ok + tally.failed, kThreads * kRounds * 4);
    EXPECT_GT(tally.ok.load(), 0);
    EXPECT_GT(count(veltra_host::LogLevel::Warning, "contradicts its request"), 0u);
    EXPECT_GT(count(veltra_host::LogLevel::Log, "re-established under client id"), 0u);

    // Once the array behaves, every session serves at once or after one
    // re-establishment, with the array's true answers.
    control("reset");
    std::vector<VixDiskLibNasPluginSessionID> all = own;
    all.push_back(shared);
    for (VixDiskLibNasPluginSessionID id : all) {
        StatX s = statx(id, kDisk);
        EXPECT_VIX(VIX_OK, s.status) << dumpLines();
        EXPECT_EQ(s.totalBytes, (uint64_t)kDiskSize);
        EXPECT_VIX(VIX_OK, support(id, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE));
    }
    std::cout << "[ soak     ] " << tally.ok << " successes, " << tally.failed << " failures, "
              << count(veltra_host::LogLevel::Log, "re-established under client id")
              << " sessions re-established, "
              << count(veltra_host::LogLevel::Warning, "contradicts its request")
              << " contradictory replies, longest call " << tally.longestMs << " ms\n";
}

} // namespace
