// The call record: kept per connection, written out merged in the order
// the calls arrived, when asked, every tenth of a second, when a buffer
// grows large and when the simulator stops.
#include "sim_fixture.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

const char *const kSimAddr = "127.0.0.4";

namespace {

std::vector<uint64_t> xidsOf(const std::vector<JsonValue> &calls) {
    std::vector<uint64_t> xids;
    for (const JsonValue &c : calls)
        xids.push_back(c["xid"].asU64());
    return xids;
}

size_t linesIn(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return (size_t)std::count(all.begin(), all.end(), '\n');
}

/* One NULL call on raw, answered. */
void nullCall(const RawConnection &raw, uint32_t xid) {
    ASSERT_TRUE(raw.sendRecord(rawCall(xid, kNfsProg, 3, 0, "")));
    std::string reply;
    ASSERT_TRUE(raw.readRecord(reply, 5000));
    ASSERT_EQ(wordAt(reply, 0), xid);
}

} // namespace

using RecordTest = SimTest;

TEST_F(RecordTest, ConnectionsMergeInArrivalOrderWithUnansweredCalls) {
    RawConnection a(kSimAddr, sim->nfsPort());
    RawConnection b(kSimAddr, sim->nfsPort());
    ASSERT_TRUE(a.ok() && b.ok());
    for (uint32_t xid : {1, 2, 3, 4, 5, 6})
        nullCall(xid % 2 ? a : b, xid);
    /* Recorded although never answered; the connection is still open. */
    ASSERT_EQ(sim->control("fault nfs 0 noreply times=1"), "ok");
    ASSERT_TRUE(b.sendRecord(rawCall(7, kNfsProg, 3, 0, "")));
    for (int i = 0; i < 500 && sim->calls(kNfsProg, 0).size() < 7; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    nullCall(a, 8);

    std::vector<JsonValue> calls = sim->calls(kNfsProg, 0);
    EXPECT_EQ(xidsOf(calls), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_NE(calls[0]["conn"].asU64(), calls[1]["conn"].asU64());
    EXPECT_EQ(calls[0]["conn"].asU64(), calls[2]["conn"].asU64());
    EXPECT_EQ(calls[6]["conn"].asU64(), calls[1]["conn"].asU64());

    /* Cleared means cleared: a call kept but not yet written when the
     * record is cleared does not come back later. */
    nullCall(a, 100);
    sim->clearRecords();
    nullCall(a, 9);
    EXPECT_EQ(xidsOf(sim->calls(kNfsProg, 0)), (std::vector<uint64_t>{9}));
}

TEST_F(RecordTest, LongRunOnOneConnectionKeepsEveryCallInOrder) {
    /* Well past what one connection keeps before it writes out itself. */
    constexpr uint32_t kCalls = 3000;
    RawConnection raw(kSimAddr, sim->nfsPort());
    ASSERT_TRUE(raw.ok());
    std::string name(200, 'n');
    for (uint32_t xid = 1; xid <= kCalls; xid++) {
        std::string args;
        putOpaque(args, std::string(39, '\0'));
        putOpaque(args, name);
        ASSERT_TRUE(raw.sendRecord(rawCall(xid, kNfsProg, 3, 3, args)));
        std::string reply;
        ASSERT_TRUE(raw.readRecord(reply, 5000)) << xid;
    }
    std::vector<uint64_t> xids = xidsOf(sim->calls(kNfsProg, 3));
    ASSERT_EQ(xids.size(), (size_t)kCalls);
    for (uint32_t i = 0; i < kCalls; i++)
        ASSERT_EQ(xids[i], i + 1u);
    EXPECT_EQ(sim->malformedRecordLines(), 0u);
}

TEST(RecordUnasked, WrittenWithinASecondAndAllOfItAtTheStop) {
    ExportDir dir;
    dir.mkdirs("vm1");
    std::string tmp = makeTempDir("veltra-record-");
    std::string path = tmp + "/own.jsonl";
    ArrayProcess array;
    /* A record path of its own, which the test reads without asking. */
    ASSERT_TRUE(array.start("127.0.0.14", kArrayId, {{"/ds1", dir.path()}}, {"--record", path}))
        << array.error();
    {
        RawConnection raw("127.0.0.14", array.nfsPort());
        nullCall(raw, 1);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (linesIn(path) < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(linesIn(path), 1u) << "within a second without a flush";
        for (uint32_t xid = 2; xid <= 50; xid++)
            nullCall(raw, xid);
        /* Stopped while the connection is open: its calls are written. */
        EXPECT_EQ(array.stop(), 0);
    }
    EXPECT_EQ(linesIn(path), 50u);
    removeTree(tmp);
}
