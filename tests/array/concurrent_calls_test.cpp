// Many calls of one TCP connection at once, as a client that matches
// replies by XID sends them: a slow call holds up none of the others,
// every call is answered once under its own XID, fault rules count the
// calls in the order they arrived, a fault that ends the connection ends it
// with calls in flight, and the number of calls in flight is bounded.
#include "sim_fixture.h"

#include <errno.h>

#include <map>
#include <set>
#include <vector>

const char *const kSimAddr = "127.0.0.14";

namespace {

constexpr uint32_t kLast = 0x80000000u;
constexpr int kWaitMs = 10000; /* a reply that is not held arrives within this */
/* Longer than any wait of these tests: a call held this long must not be
 * what they see. */
constexpr unsigned kHeldMs = 60000;

/* The calls, each as one record, in one send. */
std::string burstOf(const std::vector<std::string> &calls) {
    std::string out;
    for (const std::string &c : calls) {
        putWord(out, kLast | (uint32_t)c.size());
        out += c;
    }
    return out;
}

std::string nullCall(uint32_t xid, uint32_t vers = 3) {
    return rawCall(xid, kNfsProg, vers, 0, "");
}

/* The XIDs of the replies, in the order they came; stops at the first
 * that does not come within kWaitMs. */
std::vector<uint32_t> replyXids(const RawConnection &c, size_t n,
                                std::map<uint32_t, std::string> *replies = nullptr) {
    std::vector<uint32_t> xids;
    for (size_t i = 0; i < n; i++) {
        std::string r;
        if (!c.readRecord(r, kWaitMs) || r.size() < 24)
            break;
        xids.push_back(wordAt(r, 0));
        if (replies != nullptr)
            (*replies)[wordAt(r, 0)] = r;
    }
    return xids;
}

using ConcurrentCalls = SimTest;

TEST_F(ConcurrentCalls, AHeldCallHoldsUpNoOtherOfItsConnection) {
    /* An empty sessionless COMPOUND: answered NFS4_OK with no result. */
    const std::string emptyCompound = [] {
        std::string a;
        putOpaque(a, "");
        putWord(a, 1); /* minorversion */
        putWord(a, 0); /* no operation */
        return a;
    }();
    struct Case {
        const char *what;
        std::string rule;  /* the fault on the held call */
        uint32_t calls;    /* NULL calls of NFSv3, xid 1 to calls */
        uint32_t held;     /* the xid that waits */
        uint32_t compound; /* that xid is an NFSv4.1 COMPOUND instead (0: none) */
    } cases[] = {
        {"the first call held", "nfs 0 delay " + std::to_string(kHeldMs) + " times=1", 16, 1, 0},
        {"the eighth call held", "nfs 0 delay " + std::to_string(kHeldMs) + " every=8 times=1", 16,
         8, 0},
        {"a COMPOUND among NULL calls", "nfs4 1 delay " + std::to_string(kHeldMs) + " times=1", 12,
         5, 5},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        ASSERT_EQ(sim->control("fault " + cs.rule), "ok");
        sim->clearRecords();
        RawConnection c(kSimAddr, sim->nfsPort());
        ASSERT_TRUE(c.ok());
        std::vector<std::string> calls;
        for (uint32_t xid = 1; xid <= cs.calls; xid++)
            calls.push_back(xid == cs.compound ? rawCall(xid, kNfsProg, 4, 1, emptyCompound)
                                               : nullCall(xid));
        ASSERT_TRUE(c.sendBytes(burstOf(calls)));
        std::map<uint32_t, std::string> replies;
        std::vector<uint32_t> xids = replyXids(c, cs.calls - 1, &replies);
        std::set<uint32_t> want;
        for (uint32_t xid = 1; xid <= cs.calls; xid++) {
            if (xid != cs.held)
                want.insert(xid);
        }
        EXPECT_EQ(std::set<uint32_t>(xids.begin(), xids.end()), want)
            << "every other call answered while one is held";
        EXPECT_EQ(xids.size(), want.size()) << "each once";
        for (const auto &[xid, r] : replies) {
            EXPECT_EQ(r.size(), 24u) << "a NULL reply under xid " << xid;
            EXPECT_EQ(wordAt(r, 5), 0u) << "SUCCESS";
        }
        /* Every call is in the record once, each line whole; a COMPOUND
         * is recorded once it has run, so the held one not yet. */
        std::multiset<uint64_t> recorded;
        for (const JsonValue &call : sim->calls(kNfsProg, 0))
            recorded.insert(call["xid"].asU64());
        for (const JsonValue &call : sim->calls(kNfsProg, 1))
            recorded.insert(call["xid"].asU64());
        const size_t inRecord = cs.calls - (cs.compound != 0 ? 1 : 0);
        EXPECT_EQ(recorded.size(), inRecord);
        EXPECT_EQ(std::set<uint64_t>(recorded.begin(), recorded.end()).size(), inRecord);
    }
    ASSERT_EQ(sim->control("reset"), "ok");
}

TEST_F(ConcurrentCalls, RulesCountTheCallsInTheOrderTheyArrived) {
    struct Case {
        const char *rule;
        uint32_t calls;
        std::set<uint32_t> refused; /* xids answered SYSTEM_ERR */
    } cases[] = {
        {"nfs 0 rpc system_err every=4 times=3", 32, {4, 8, 12}},
        {"nfs 0 rpc system_err times=5", 20, {1, 2, 3, 4, 5}},
        {"nfs 0 rpc system_err every=7", 30, {7, 14, 21, 28}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.rule);
        ASSERT_EQ(sim->control("reset"), "ok");
        ASSERT_EQ(sim->control(std::string("fault ") + cs.rule), "ok");
        RawConnection c(kSimAddr, sim->nfsPort());
        ASSERT_TRUE(c.ok());
        std::vector<std::string> calls;
        for (uint32_t xid = 1; xid <= cs.calls; xid++)
            calls.push_back(nullCall(xid));
        ASSERT_TRUE(c.sendBytes(burstOf(calls)));
        std::map<uint32_t, std::string> replies;
        std::vector<uint32_t> xids = replyXids(c, cs.calls, &replies);
        ASSERT_EQ(xids.size(), cs.calls);
        std::set<uint32_t> refused;
        for (const auto &[xid, r] : replies) {
            if (wordAt(r, 5) == 5) /* SYSTEM_ERR */
                refused.insert(xid);
            else
                EXPECT_EQ(wordAt(r, 5), 0u) << xid;
        }
        EXPECT_EQ(refused, cs.refused);
    }
    ASSERT_EQ(sim->control("reset"), "ok");
}

TEST_F(ConcurrentCalls, AFaultThatEndsTheConnectionEndsItWithCallsInFlight) {
    const std::string held = "nfs 0 delay " + std::to_string(kHeldMs) + " times=1";
    struct Case {
        const char *what;
        std::string ender;            /* the rule of the second call */
        std::vector<uint32_t> before; /* replies before the end */
        int end;                      /* endOfStream: 0 for a FIN */
    } cases[] = {
        {"close", "nfs 0 close times=1", {}, 0},
        {"reset", "nfs 0 reset times=1", {}, ECONNRESET},
        {"closeafter", "nfs 0 closeafter times=1", {2}, 0},
        {"resetafter", "nfs 0 resetafter times=1", {2}, ECONNRESET},
        {"a stray stream", "nfs 0 stray 0 times=1", {}, 0},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        ASSERT_EQ(sim->control("reset"), "ok");
        ASSERT_EQ(sim->control("fault " + held), "ok");
        ASSERT_EQ(sim->control("fault " + cs.ender), "ok");
        RawConnection c(kSimAddr, sim->nfsPort());
        ASSERT_TRUE(c.ok());
        /* 1 is held, 2 ends the connection. */
        ASSERT_TRUE(c.sendBytes(burstOf({nullCall(1), nullCall(2)})));
        if (cs.ender.find("stray") != std::string::npos) {
            /* Stray replies until the stream's end; the held reply never. */
            std::string r;
            ASSERT_TRUE(c.readRecord(r, kWaitMs));
            EXPECT_EQ(wordAt(r, 0), 3u) << "under the next XID";
            continue; /* the stream runs until the connection goes */
        }
        EXPECT_EQ(replyXids(c, cs.before.size()), cs.before);
        size_t bytes = 0;
        EXPECT_EQ(c.endOfStream(kWaitMs, &bytes), cs.end) << "ended while call 1 is still held";
        EXPECT_EQ(bytes, 0u) << "the held call's reply dropped";
    }
    ASSERT_EQ(sim->control("reset"), "ok");
}

TEST_F(ConcurrentCalls, NoReplyAndMuteKeepTheirMeaning) {
    struct Case {
        const char *rule;
        std::vector<uint32_t> answered; /* of calls 1 to 4 */
    } cases[] = {
        {"nfs 0 noreply times=1", {2, 3, 4}},
        {"nfs 0 noreply every=2 times=1", {1, 3, 4}},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.rule);
        ASSERT_EQ(sim->control("reset"), "ok");
        ASSERT_EQ(sim->control(std::string("fault ") + cs.rule), "ok");
        RawConnection c(kSimAddr, sim->nfsPort());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.sendBytes(burstOf({nullCall(1), nullCall(2), nullCall(3), nullCall(4)})));
        std::vector<uint32_t> xids = replyXids(c, cs.answered.size());
        EXPECT_EQ(std::set<uint32_t>(xids.begin(), xids.end()),
                  std::set<uint32_t>(cs.answered.begin(), cs.answered.end()));
        /* The connection serves on. */
        ASSERT_TRUE(c.sendRecord(nullCall(9)));
        EXPECT_EQ(replyXids(c, 1), std::vector<uint32_t>{9});
    }
    ASSERT_EQ(sim->control("reset"), "ok");
}

/* With every slot of the connection held, the next call is not even read
 * until one of them has been answered. */
TEST_F(ConcurrentCalls, CallsInFlightAreBounded) {
    constexpr uint32_t kBound = 64;
    ASSERT_EQ(sim->control("fault nfs 0 delay 1500 times=" + std::to_string(kBound)), "ok");
    RawConnection c(kSimAddr, sim->nfsPort());
    ASSERT_TRUE(c.ok());
    std::vector<std::string> calls;
    for (uint32_t xid = 1; xid <= kBound + 2; xid++)
        calls.push_back(nullCall(xid));
    ASSERT_TRUE(c.sendBytes(burstOf(calls)));
    std::vector<uint32_t> xids = replyXids(c, kBound + 2);
    ASSERT_EQ(xids.size(), kBound + 2);
    EXPECT_EQ(std::set<uint32_t>(xids.begin(), xids.end()).size(), kBound + 2u);
    /* The two beyond the bound come after a held one. */
    EXPECT_LE(xids.front(), kBound);
    ASSERT_EQ(sim->control("reset"), "ok");
}

} // namespace
