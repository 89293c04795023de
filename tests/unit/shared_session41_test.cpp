// Requests on one NFSv4.1 session from many threads at once, against the
// scripted server: each on a slot of its own, all in flight together; a
// session lost under requests on several slots is re-established once for
// all of them and each is sent again on the new session; the session's
// end waits for the requests in flight.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fixed_log.h"
#include "host_identity.h"
#include "scripted_compound.h"

namespace {

constexpr uint32_t kSlots = 4;
const sessionid4 kOldSession = {{7, 8}, 0x0102030405060708ULL};
const sessionid4 kNewSession = {{9, 9}, 0x0909090909090909ULL};

const Answer kStat = answer_estats(1 << 20, 4096, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_THIN);

bool same(const sessionid4 &a, const sessionid4 &b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

/* Holds the first `count` vendor requests at the array until that many
 * are in flight together (or a bound of real time has passed): requests
 * that went out one after the other never all arrive. */
class Rendezvous {
  public:
    explicit Rendezvous(int count) : count_(count) {}
    void arrive() {
        std::unique_lock<std::mutex> held(lock_);
        if (arrived_ >= count_)
            return;
        arrived_++;
        inFlight_++;
        most_ = std::max(most_, inFlight_);
        changed_.notify_all();
        changed_.wait_for(held, std::chrono::seconds(5), [this] { return arrived_ >= count_; });
        inFlight_--;
    }
    int most() {
        std::lock_guard<std::mutex> held(lock_);
        return most_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_, arrived_ = 0, inFlight_ = 0, most_ = 0;
};

/* Holds the vendor requests at the array until answer(): the test knows
 * when the first one is there (reached) and lets them all go at once. */
class HeldAtArray {
  public:
    void hold() {
        std::unique_lock<std::mutex> held(lock_);
        atArray_ = true;
        changed_.notify_all();
        changed_.wait_for(held, std::chrono::seconds(10), [this] { return answer_; });
    }
    void reached() {
        std::unique_lock<std::mutex> held(lock_);
        changed_.wait_for(held, std::chrono::seconds(10), [this] { return atArray_; });
    }
    void answer() {
        {
            std::lock_guard<std::mutex> held(lock_);
            answer_ = true;
        }
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool atArray_ = false, answer_ = false;
};

class SharedSession41Test : public testing::Test {
  protected:
    void SetUp() override {
        start_fixed_log();
        free(get_IP_cached());
        init_scripted_session(&session, array.client(), fsType, remoteIP, mountPoint,
                              localMountPoint);
        session.sessionid = kOldSession;
        session.sequence_id.setGranted(kSlots);
    }
    void TearDown() override {
        release_compound_args_cache();
        stop_fixed_log();
    }

    /* One host request: the session held (as the dispatcher holds it) and
     * the request's deadline set for the thread. */
    ret_code_t statx(long deadlineMs = 60000) {
        LockDeadline deadline;
        clock_gettime(CLOCK_REALTIME, &deadline.at);
        deadline.at.tv_sec += deadlineMs / 1000;
        deadline.at.tv_nsec += (deadlineMs % 1000) * 1000000L;
        if (deadline.at.tv_nsec >= 1000000000L) {
            deadline.at.tv_sec++;
            deadline.at.tv_nsec -= 1000000000L;
        }
        if (session.sessionLock.enter(deadline) == RETRY_LIMIT)
            return {RPC_TIMEDOUT, 0, 0};
        set_thread_request_deadline(&deadline);
        uint64_t size = 0, used = 0;
        VixDiskLibNasPluginAllocType type = VIXDISKLIB_NASPLUGIN_FILE_ALLOC_UNKNOWN;
        ret_code_t r = veltra_lookup_41("vm1/disk.vmdk", &session, &size, &used, &type);
        set_thread_request_deadline(nullptr);
        session.sessionLock.leave();
        return r;
    }

    std::vector<ret_code_t> statxFromThreads(int threads) {
        std::vector<ret_code_t> results((size_t)threads, ret_code_t{-2, 0, 0});
        std::vector<std::thread> running;
        for (int t = 0; t < threads; t++)
            running.emplace_back([this, &results, t] { results[(size_t)t] = statx(); });
        for (std::thread &t : running)
            t.join();
        return results;
    }

    /* The vendor requests the array received, by the session they named. */
    std::vector<const SentCompound *> vendorCalls(const sessionid4 &on) const {
        std::vector<const SentCompound *> found;
        for (const SentCompound &c : array.calls)
            if (c.size() > 1 && c[0].op == OP_SEQUENCE && c.back().op == OP_VAAI_EXTENSION &&
                same(c[0].sessionid, on))
                found.push_back(&c);
        return found;
    }
    size_t creations() const {
        size_t n = 0;
        for (const SentCompound &c : array.calls)
            n += c[0].op == OP_CREATE_SESSION;
        return n;
    }

    std::string sessionText() {
        char text[32];
        snprintf(text, sizeof text, "%p", (void *)&session);
        return text;
    }

    ScriptedCompoundClient array;
    exNasPluginSession session;
    char fsType[6] = "NFS41";
    char remoteIP[10] = "192.0.2.9";
    char mountPoint[4] = "ds1";
    char localMountPoint[20] = "/vmfs/volumes/ds1";
};

TEST_F(SharedSession41Test, RequestsRunSideBySideEachOnASlotOfItsOwn) {
    Rendezvous together((int)kSlots);
    array.onCall = [&together] { together.arrive(); };
    for (uint32_t i = 0; i < kSlots; i++)
        array.script.push_back(kStat);
    std::vector<ret_code_t> results = statxFromThreads((int)kSlots);
    for (const ret_code_t &r : results)
        EXPECT_TRUE(ret_code_ok(r)) << r.status << " " << r.nfs_status;
    EXPECT_EQ(together.most(), (int)kSlots) << "all requests at the array at once";
    std::set<uint32_t> slots, highest;
    for (const SentCompound *c : vendorCalls(kOldSession)) {
        slots.insert((*c)[0].slotid);
        EXPECT_EQ((*c)[0].sequenceid, 1u) << "each slot's first value";
    }
    EXPECT_EQ(slots, (std::set<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(session.sequence_id.inUse(), 0u) << "every slot freed";
    EXPECT_EQ(session.sessionLock.requests(), 0);
}

TEST_F(SharedSession41Test, ASessionLostUnderRequestsOnSeveralSlotsIsReEstablishedOnce) {
    constexpr int kThreads = 8; /* their lines fit the fixed log */
    Rendezvous together((int)kSlots);
    array.onCall = [&together] { together.arrive(); };
    /* The old session is gone for every request on it; the new one serves. */
    Answer answer = [](const SentCompound &rq, ScriptedReply &r) {
        if (rq[0].op == OP_SEQUENCE && same(rq[0].sessionid, kOldSession))
            r.failAt(0, NFS4ERR_BADSESSION);
        else if (rq.back().op == OP_VAAI_EXTENSION)
            kStat(rq, r);
        if (rq[0].op == OP_SEQUENCE && r.results.size() > 1) {
            /* Both slots of the new grant wanted in use. */
            SEQUENCE4resok &seq = r.at(0).nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4;
            seq.sr_highest_slotid = seq.sr_target_highest_slotid = 1;
        }
        if (rq[0].op == OP_CREATE_SESSION) {
            CREATE_SESSION4resok &ok =
                r.at(0).nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4;
            ok.csr_sessionid = kNewSession;
            ok.csr_fore_chan_attrs.ca_maxrequests = 2;
        }
    };
    for (int i = 0; i < 200; i++)
        array.script.push_back(answer);

    std::vector<ret_code_t> results = statxFromThreads(kThreads);
    for (const ret_code_t &r : results)
        EXPECT_TRUE(ret_code_ok(r)) << r.status << " " << r.nfs_status << " " << r.rpc_status;
    EXPECT_EQ(together.most(), (int)kSlots) << "the loss was found on several slots at once";
    EXPECT_EQ(creations(), 1u) << "one re-establishment for all";
    EXPECT_GE(vendorCalls(kOldSession).size(), (size_t)kSlots);
    EXPECT_EQ(vendorCalls(kNewSession).size(), (size_t)kThreads) << "each request served once";
    std::set<uint32_t> newSlots;
    for (const SentCompound *c : vendorCalls(kNewSession))
        newSlots.insert((*c)[0].slotid);
    ASSERT_FALSE(newSlots.empty());
    EXPECT_LE(*newSlots.rbegin(), 1u) << "the new table, sized by the new grant";
    EXPECT_EQ(session.sequence_id.granted(), 2u);
    EXPECT_TRUE(same(session.sessionid, kNewSession));
    size_t reestablished = 0;
    for (const std::string &l : fixed_log_all())
        reestablished += l.find("re-established under client id") != std::string::npos;
    EXPECT_EQ(reestablished, 1u);
}

// A session whose slots a contradicting reply left unknown is made anew
// before the next request: once, by the first of the requests that find
// it so; the others go on the new session.
TEST_F(SharedSession41Test, ASessionToBeMadeAnewIsMadeOnceForTheRequestsThatFindIt) {
    constexpr int kThreads = 6;
    Answer answer = [](const SentCompound &rq, ScriptedReply &r) {
        if (rq[0].op == OP_CREATE_SESSION)
            r.at(0).nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4.csr_sessionid =
                kNewSession;
        else if (rq.back().op == OP_VAAI_EXTENSION)
            kStat(rq, r);
    };
    for (int i = 0; i < 100; i++)
        array.script.push_back(answer);
    session.needsNewSession = true;
    std::vector<ret_code_t> results = statxFromThreads(kThreads);
    for (const ret_code_t &r : results)
        EXPECT_TRUE(ret_code_ok(r)) << r.status << " " << r.nfs_status << " " << r.rpc_status;
    EXPECT_EQ(creations(), 1u) << "one new session for all";
    EXPECT_TRUE(vendorCalls(kOldSession).empty()) << "nothing went out on the old session";
    EXPECT_EQ(vendorCalls(kNewSession).size(), (size_t)kThreads);
    EXPECT_FALSE(session.needsNewSession);
}

// A request that finds every slot taken until its deadline fails as a call
// that timed out, after the line that the session is still busy, and
// sends nothing.
TEST_F(SharedSession41Test, ARequestWithoutAFreeSlotByItsDeadlineSendsNothing) {
    session.sequence_id.setGranted(1);
    HeldAtArray vendor;
    array.onCall = [&] { vendor.hold(); };
    array.script.push_back(kStat);
    ret_code_t first = {-2, 0, 0};
    std::thread slow([&] { first = statx(); });
    vendor.reached();
    clear_fixed_log();
    ret_code_t late = statx(200);
    EXPECT_EQ(late.status, RPC_TIMEDOUT);
    EXPECT_EQ(late.nfs_status, 0);
    EXPECT_EQ(fixed_log_all(), std::vector<std::string>{
                                   "W VeltraQZNasPlugin: [NFSv4.1] veltra_lookup_41: session [" +
                                   std::string(sessionText()) +
                                   "] to server 192.0.2.9 for datastore ds1 still busy after "
                                   "60 s; nothing sent\n"});
    vendor.answer();
    slow.join();
    EXPECT_TRUE(ret_code_ok(first));
    EXPECT_EQ(array.calls.size(), 1u) << "nothing sent by the late request";
    EXPECT_EQ(session.sequence_id.inUse(), 0u);
}

// With one usable slot, a request waiting for it does not hold up the
// re-establishment that a contradicting reply on that slot calls for: the
// slot's request makes the session anew, and the waiting one then goes
// out on the new session's slot, well within its deadline.
TEST_F(SharedSession41Test, ARequestWaitingForASlotDoesNotHoldUpARenewal) {
    struct Case {
        const char *what;
        uint32_t granted, target; /* the old session's grant; the array's target */
    } cases[] = {
        {"one slot granted", 1, 0},
        {"two granted, one wanted", 2, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        array.calls.clear();
        array.script.clear();
        session.sessionid = kOldSession;
        session.sequence_id.reset(1, c.granted);
        if (c.target != 0)
            session.sequence_id.setTarget(c.target - 1, c.granted - 1);
        std::atomic<int> callsSeen{0};
        array.onCall = [&] {
            if (callsSeen++ != 0)
                return;
            /* The first request stays at the array until the second waits
             * for its slot (or a bound of real time has passed). */
            for (int i = 0; i < 500 && session.sessionLock.requests() < 2; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        };
        Answer answer = [](const SentCompound &rq, ScriptedReply &r) {
            if (rq[0].op == OP_CREATE_SESSION) {
                CREATE_SESSION4resok &ok =
                    r.at(0).nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4;
                ok.csr_sessionid = kNewSession;
                ok.csr_fore_chan_attrs.ca_maxrequests = 1;
            } else if (rq.back().op == OP_VAAI_EXTENSION) {
                kStat(rq, r);
                if (same(rq[0].sessionid, kOldSession)) /* an answer to another value */
                    r.at(0).nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4.sr_sequenceid += 100;
            }
        };
        for (int i = 0; i < 20; i++)
            array.script.push_back(answer);

        ret_code_t first = {-2, 0, 0};
        std::thread slotHolder([&] { first = statx(5000); });
        while (callsSeen.load() < 1) /* the slot holder's call is at the array */
            std::this_thread::yield();
        ret_code_t waiting = statx(5000);
        slotHolder.join();

        EXPECT_EQ(first.nfs_status, NFS4ERR_SERVERFAULT)
            << "the contradicted request fails: " << first.status << " " << first.rpc_status;
        EXPECT_TRUE(ret_code_ok(waiting))
            << waiting.status << " " << waiting.nfs_status << " " << waiting.rpc_status;
        EXPECT_EQ(creations(), 1u) << "one new session";
        EXPECT_EQ(vendorCalls(kOldSession).size(), 1u);
        EXPECT_EQ(vendorCalls(kNewSession).size(), 1u) << "the waiting request on the new session";
        EXPECT_TRUE(same(session.sessionid, kNewSession));
        EXPECT_EQ(session.sequence_id.inUse(), 0u);
        EXPECT_EQ(session.sessionLock.requests(), 0);
        EXPECT_EQ(session.sessionLock.using_now(), 0);
    }
}

// A request that got no reply leaves its slot's state at the array
// unknown (its value may never have arrived): the next request goes on
// another slot, with that slot's own next value; only a table without
// another slot uses the slot again, with its next value, as before.
TEST_F(SharedSession41Test, ASlotWhoseRequestGotNoReplyIsUsedLast) {
    struct Case {
        const char *what;
        uint32_t granted;
        enum clnt_stat lost; /* how the first request ended */
        uint32_t nextSlot, nextValue;
    } cases[] = {
        {"timed out, another slot free", 4, RPC_TIMEDOUT, 1, 1},
        {"connection reset, another slot free", 4, RPC_CANTRECV, 1, 1},
        {"timed out, the only slot", 1, RPC_TIMEDOUT, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        array.calls.clear();
        array.script.clear();
        session.sequence_id.reset(1, c.granted);
        array.script.push_back(answer_rpc(c.lost));
        array.script.push_back(kStat);
        array.script.push_back(kStat);
        ret_code_t lost = statx();
        EXPECT_EQ(lost.status, (int)c.lost);
        ret_code_t next = statx();
        EXPECT_TRUE(ret_code_ok(next)) << next.status << " " << next.nfs_status;
        std::vector<const SentCompound *> sent = vendorCalls(kOldSession);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ((*sent[0])[0].slotid, 0u);
        EXPECT_EQ((*sent[0])[0].sequenceid, 1u);
        EXPECT_EQ((*sent[1])[0].slotid, c.nextSlot);
        EXPECT_EQ((*sent[1])[0].sequenceid, c.nextValue);
        /* A new session's table serves the slot first again. */
        session.sequence_id.reset(1, c.granted);
        EXPECT_TRUE(ret_code_ok(statx()));
        EXPECT_EQ(array.calls.back()[0].slotid, 0u);
    }
}

TEST_F(SharedSession41Test, TheEndWaitsForTheRequestsInFlight) {
    HeldAtArray vendor;
    array.onCall = [&] { vendor.hold(); };
    array.script.push_back(kStat);
    ret_code_t result = {-2, 0, 0};
    std::thread request([&] { result = statx(); });
    vendor.reached();
    std::atomic<bool> ended{false};
    std::thread end([&] {
        session.sessionLock.end();
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ended.load()) << "the end went ahead of the request in flight";
    vendor.answer();
    request.join();
    end.join();
    EXPECT_TRUE(ended.load());
    EXPECT_TRUE(ret_code_ok(result));
    /* Ended: a later request is refused without waiting. */
    EXPECT_EQ(session.sessionLock.enter(lock_deadline_from_now()), RETRY_LIMIT);
}

} // namespace
