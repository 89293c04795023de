// The hold of requests on one session record: the session's end waits for
// the requests that have entered and for those still waiting to enter
// behind a sole holder, so that the record outlives every one of them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "request_gate.h"
#include "tunables.h"

namespace {

LockDeadline seconds_from_now(int seconds) {
    LockDeadline deadline;
    clock_gettime(CLOCK_REALTIME, &deadline.at);
    deadline.at.tv_sec += seconds;
    return deadline;
}

TEST(SessionGateTest, TheEndWaitsForARequestWaitingToEnter) {
    struct Case {
        const char *what;
        bool holderIsARequest; /* the sole holder entered as a request first */
    } cases[] = {
        {"the sole holder is a request", true},
        {"the sole holder's turn alone", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        /* Zero-filled on the heap, freed as soon as the end returns, as a
         * session record is. */
        SessionGate *gate = static_cast<SessionGate *>(calloc(1, sizeof(SessionGate)));
        ASSERT_NE(gate, nullptr);
        const LockDeadline deadline = seconds_from_now(20);
        if (c.holderIsARequest) {
            ASSERT_EQ(gate->enter(deadline), 0);
            gate->stepOut();
        }
        ASSERT_TRUE(gate->takeTurn(deadline));
        ASSERT_TRUE(gate->drain(deadline));

        /* The waiter can leave only once the turn comes back, so the end
         * may return only after that; a waiter still in the gate when the
         * end returns touches freed memory (the sanitizer builds see it). */
        std::atomic<bool> waiterDone{false}, endDone{false}, turnBack{false};
        std::atomic<bool> endBeforeTurnBack{false};
        int waiterResult = -1;
        std::thread waiter([&] {
            waiterResult = gate->enter(deadline);
            waiterDone = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); /* it waits for the turn */
        std::thread end([&] {
            gate->end();
            endBeforeTurnBack = !turnBack.load();
            endDone = true;
            free(gate);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(waiterDone.load() || endDone.load())
            << "the end went ahead of the request waiting to enter";
        turnBack = true;
        gate->comeBack();
        if (c.holderIsARequest)
            gate->leave(); /* else the gate may be gone already */
        waiter.join();
        end.join();
        EXPECT_EQ(waiterResult, RETRY_LIMIT) << "an ending session refuses the waiter";
        EXPECT_FALSE(endBeforeTurnBack.load()) << "the end returned while the waiter was held";
    }
}

/* A request that would re-establish the session waits for the turn of
 * another only until its own deadline; a free turn it gets at once. */
TEST(SessionGateTest, ATurnIsWaitedForOnlyUntilTheRequestsDeadline) {
    SessionGate *gate = static_cast<SessionGate *>(calloc(1, sizeof(SessionGate)));
    ASSERT_NE(gate, nullptr);
    ASSERT_EQ(gate->enter(seconds_from_now(20)), 0);
    gate->stepOut();
    ASSERT_TRUE(gate->takeTurn(seconds_from_now(20)));
    bool late = true;
    std::thread other([&] {
        LockDeadline soon;
        clock_gettime(CLOCK_REALTIME, &soon.at);
        soon.at.tv_nsec += 200 * 1000000L;
        if (soon.at.tv_nsec >= 1000000000L) {
            soon.at.tv_sec++;
            soon.at.tv_nsec -= 1000000000L;
        }
        late = gate->takeTurn(soon);
    });
    other.join(); /* the turn is still held: it gives up by its deadline */
    EXPECT_FALSE(late);
    gate->comeBack();
    gate->stepOut();
    bool free = false;
    std::thread next([&] {
        free = gate->takeTurn(seconds_from_now(20));
        if (free)
            gate->comeBack();
    });
    next.join();
    EXPECT_TRUE(free);
    gate->leave();
    gate->end();
    std::free(gate);
}

} // namespace
