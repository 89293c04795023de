// The slot table of an NFSv4.1 session: how many slots a grant and the
// array's target allow, the lowest free slot first, waiting for one until
// the request's deadline, each slot's own sequence values and their
// give-back, a retired slot, and the highest slot in use that each
// request sends.
#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "compound41.h"
#include "sequence_slot.h"

namespace {

struct timespec from_now_ms(long ms) {
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += (ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec++;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

struct FreeTable {
    void operator()(SlotTable41 *t) const { free(t); }
};
using Table = std::unique_ptr<SlotTable41, FreeTable>;

/* A zero-filled table, as in a fresh session record. */
Table new_table() {
    return Table(static_cast<SlotTable41 *>(calloc(1, sizeof(SlotTable41))));
}

/* Takes slots without waiting until none is free: their numbers and the
 * highest slot in use that each was given. */
std::vector<SlotTaken41> take_all(SlotTable41 &table) {
    std::vector<SlotTaken41> taken;
    for (int i = 0; i <= SLOT_TABLE_MAX_SLOTS; i++) {
        SlotTaken41 t;
        if (!table.take(from_now_ms(-1), &t))
            break;
        taken.push_back(t);
    }
    return taken;
}

TEST(SlotTable41Test, TheGrantSizesTheTable) {
    struct Case {
        uint32_t granted;
        uint32_t slots;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {8, 8}, {32, 32}, {33, 32}, {1000, 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.granted);
        auto table = new_table();
        table->reset(1);
        table->setGranted(c.granted);
        EXPECT_EQ(table->granted(), c.slots);
        std::vector<SlotTaken41> taken = take_all(*table);
        ASSERT_EQ(taken.size(), c.slots);
        for (size_t i = 0; i < taken.size(); i++) {
            EXPECT_EQ(taken[i].slot, (int)i) << "the lowest free slot first";
            EXPECT_EQ(taken[i].highest, (uint32_t)i) << "the highest slot in use then";
        }
        EXPECT_EQ(table->inUse(), c.slots);
    }
    /* A table nothing was granted for yet (zero-filled) has one slot. */
    auto fresh = new_table();
    EXPECT_EQ(take_all(*fresh).size(), 1u);
}

TEST(SlotTable41Test, TheArraysTargetLowersAndRaisesTheSlotsInUse) {
    struct Case {
        const char *what;
        uint32_t target, highest; /* of a reply */
        uint32_t usable;
    } cases[] = {
        {"lowered to four", 3, 7, 4},
        {"lowered to one", 0, 7, 1},
        {"raised again", 5, 7, 6},
        {"never above the grant", 20, 31, 8},
        {"never above the highest slot the array accepts", 6, 2, 3},
        {"back to the grant", 7, 7, 8},
    };
    auto table = new_table();
    table->reset(1, 8);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        table->setTarget(c.target, c.highest);
        EXPECT_EQ(table->usable(), c.usable);
        std::vector<SlotTaken41> taken = take_all(*table);
        EXPECT_EQ(taken.size(), c.usable);
        for (SlotTaken41 &t : taken)
            table->release(&t);
    }
    /* Slots in use above a lowered target stay the requests' until they
     * end; no new request gets one above it. */
    std::vector<SlotTaken41> busy = take_all(*table);
    ASSERT_EQ(busy.size(), 8u);
    table->setTarget(1, 7);
    table->release(&busy[6]);
    SlotTaken41 none;
    EXPECT_FALSE(table->take(from_now_ms(-1), &none)) << "slot 6 is above the target";
    EXPECT_FALSE(none.held());
    table->release(&busy[1]);
    SlotTaken41 again;
    ASSERT_TRUE(table->take(from_now_ms(-1), &again));
    EXPECT_EQ(again.slot, 1);
    EXPECT_EQ(again.highest, 7u) << "slot 7 is still in use";
}

TEST(SlotTable41Test, ARequestWaitsForASlotUntilItsDeadline) {
    auto table = new_table();
    table->reset(1, 1);
    SlotTaken41 first;
    ASSERT_TRUE(table->take(from_now_ms(0), &first));

    /* Nobody frees it: the wait ends at the deadline, nothing held. */
    SlotTaken41 late;
    EXPECT_FALSE(table->take(from_now_ms(150), &late));
    EXPECT_FALSE(late.held());
    EXPECT_EQ(table->inUse(), 1u);

    /* Freed while the other waits: the waiter gets it. */
    std::atomic<bool> waiting{false};
    SlotTaken41 second;
    bool got = false;
    std::thread waiter([&] {
        waiting = true;
        got = table->take(from_now_ms(20000), &second);
    });
    while (!waiting)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    table->release(&first);
    EXPECT_FALSE(first.held());
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(second.slot, 0);
    table->release(&second);
    table->release(&second); /* nothing held: nothing freed twice */
    EXPECT_EQ(table->inUse(), 0u);
}

TEST(SlotTable41Test, EachSlotGivesBackOnlyItsOwnLatestValue) {
    struct Case {
        const char *what;
        uint32_t slot, value;
        bool givenBack;
        int next0, next1; /* slot 0's and slot 1's next values after it */
    } cases[] = {
        {"slot 1's latest value", 1, 1, true, 3, 1},
        {"slot 0's latest value", 0, 2, true, 2, 2},
        {"a value of slot 0 taken before the latest", 0, 1, false, 3, 2},
        {"slot 1's value given back on slot 0", 0, 1, false, 3, 2},
        {"no such slot", 40, 2, false, 3, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto table = new_table();
        table->reset(1, 2);
        EXPECT_EQ(table->takeValue(0), 1u);
        EXPECT_EQ(table->takeValue(0), 2u);
        EXPECT_EQ(table->takeValue(1), 1u) << "each slot has its own values";
        EXPECT_EQ(table->giveBack(c.slot, c.value), c.givenBack);
        EXPECT_EQ(table->next(0), c.next0);
        EXPECT_EQ(table->next(1), c.next1);
    }
}

/* The array may forget the slots above the highest it accepts: when it
 * lowers that highest and raises it again, those slots start at 1, a slot
 * held by a request meanwhile once that request frees it; the slots it
 * kept keep their values. */
TEST(SlotTable41Test, SlotsAboveTheArraysHighestStartAgainAtOne) {
    struct Case {
        const char *what;
        uint32_t highest; /* the array's, lowered from 3 */
        int heldSlot;     /* held by a request while it is lowered; -1: none */
        int next[4];      /* each slot's next value once it is raised again */
    } cases[] = {
        {"lowered to two slots", 1, -1, {4, 4, 1, 1}},
        {"lowered to one slot", 0, -1, {4, 1, 1, 1}},
        {"unchanged", 3, -1, {4, 4, 4, 4}},
        {"a request holds slot 3", 1, 3, {4, 4, 1, 1}},
        {"a request holds slot 1, which stays", 1, 1, {4, 4, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto table = new_table();
        table->reset(1, 4);
        for (uint32_t s = 0; s < 4; s++)
            for (int i = 0; i < 3; i++)
                table->takeValue(s);
        std::vector<SlotTaken41> held = take_all(*table);
        ASSERT_EQ(held.size(), 4u);
        for (SlotTaken41 &t : held)
            if (t.slot != c.heldSlot)
                table->release(&t);
        table->setTarget(c.highest, c.highest);
        if (c.heldSlot >= 0) {
            EXPECT_EQ(table->next((uint32_t)c.heldSlot), 4) << "kept while its request runs";
            table->release(&held[(size_t)c.heldSlot]);
        }
        table->setTarget(3, 3);
        for (uint32_t s = 0; s < 4; s++)
            EXPECT_EQ(table->next(s), c.next[s]) << "slot " << s;
        EXPECT_EQ(take_all(*table).size(), 4u) << "every slot in use again";
    }
}

/* A slot whose last request got no reply is handed out only while no
 * other slot serves; taken so, it serves as any other again. */
TEST(SlotTable41Test, AnInterruptedSlotIsHandedOutLast) {
    struct Case {
        const char *what;
        uint32_t granted;
        std::vector<uint32_t> interrupted;
        std::vector<int> taken; /* take_all's slots, in order */
    } cases[] = {
        {"one of three", 3, {0}, {1, 2}},
        {"the highest of two", 2, {1}, {0}},
        {"the only slot", 1, {0}, {0}},
        {"every slot: the lowest, then the one now serving", 2, {0, 1}, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto table = new_table();
        table->reset(1, c.granted);
        for (uint32_t s : c.interrupted)
            table->interrupt(s);
        std::vector<int> slots;
        for (const SlotTaken41 &t : take_all(*table))
            slots.push_back(t.slot);
        EXPECT_EQ(slots, c.taken);
        table->reset(1, c.granted);
        EXPECT_EQ(take_all(*table).size(), c.granted) << "a new session's table has none";
    }
}

TEST(SlotTable41Test, ARetiredSlotIsNotHandedOutAgain) {
    auto table = new_table();
    table->reset(1, 2);
    SlotTaken41 a;
    ASSERT_TRUE(table->take(from_now_ms(0), &a));
    table->retire((uint32_t)a.slot);
    table->release(&a);
    std::vector<SlotTaken41> taken = take_all(*table);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].slot, 1);
    table->release(&taken[0]);
    /* A new session's table serves every slot again. */
    table->reset(1, 2);
    EXPECT_EQ(take_all(*table).size(), 2u);
}

/* The SEQUENCE of each request: its own slot and value, and the highest
 * slot in use when it took its slot. */
TEST(SlotTable41Test, TheSequenceCarriesTheRequestsSlotAndTheHighestInUse) {
    exNasPluginSession *session = (exNasPluginSession *)calloc(1, sizeof *session);
    session->sessionid = {{1, 2}, 3};
    session->sequence_id.reset(1, 4);
    session->sequence_id = 6; /* every slot starts at 6 */
    struct Step {
        int release; /* slot freed before this request takes one; -1: none */
        int slot;
        uint32_t highest, value;
    } steps[] = {
        {-1, 0, 0, 6}, {-1, 1, 1, 6}, {-1, 2, 2, 6}, {1, 1, 2, 7}, {0, 0, 2, 7}, {2, 2, 2, 7},
    };
    std::vector<SlotTaken41> held(4);
    for (const Step &s : steps) {
        SCOPED_TRACE(s.slot);
        if (s.release >= 0)
            session->sequence_id.release(&held[(size_t)s.release]);
        SlotTaken41 t;
        ASSERT_TRUE(session->sequence_id.take(from_now_ms(0), &t));
        EXPECT_EQ(t.slot, s.slot);
        COMPOUND4args *a = alloc_compound_args();
        ASSERT_NE(a, nullptr);
        populate_compound_args(a);
        int index = 0;
        populate_sequence_args(session, a, &index, t);
        const SEQUENCE4args &seq = a->argarray.argarray_val[0].nfs_argop4_u.opsequence;
        EXPECT_EQ(seq.sa_slotid, (uint32_t)s.slot);
        EXPECT_EQ(seq.sa_highest_slotid, s.highest);
        EXPECT_EQ(seq.sa_sequenceid, s.value);
        finish_compound_args(a, index);
        cleanup_compound_args(a);
        held[(size_t)t.slot] = t;
    }
    free(session);
    release_compound_args_cache();
}

/* A request built on one slot gives its value back to that slot, whether
 * it was never sent or the array refused its SEQUENCE and ran nothing; a
 * reply the array ran leaves the value used; the other slots keep theirs.
 * A call that went out twice (its connection ended before the reply) may
 * have reached the array the first time: whatever the second copy's
 * answer, its value stays used. A slot the array does not have starts
 * anew, and the slots in use end below it. */
TEST(SlotTable41Test, AValueComesBackToTheSlotItWasTakenOn) {
    struct Case {
        const char *what;
        bool sent;
        int32_t sequenceStatus; /* of the reply, when sent */
        bool sentTwice;         /* the transport sent the call again */
        int nextAfter;          /* the request's slot's next value afterwards */
        uint32_t usableAfter;   /* slots in use at most afterwards */
    } cases[] = {
        {"never sent", false, 0, false, 5, 3},
        {"refused, nothing ran", true, NFS4ERR_DELAY, false, 5, 3},
        {"run by the array", true, NFS4_OK, false, 6, 3},
        {"sent twice, the first copy still running", true, NFS4ERR_DELAY, true, 6, 3},
        {"sent twice, refused otherwise", true, NFS4ERR_REQ_TOO_BIG, true, 6, 3},
        {"sent twice, run by the array", true, NFS4_OK, true, 6, 3},
        {"a slot the array does not have", true, NFS4ERR_BADSLOT, false, 1, 1},
        {"sent twice to a slot the array does not have", true, NFS4ERR_BADSLOT, true, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        exNasPluginSession *session = (exNasPluginSession *)calloc(1, sizeof *session);
        session->sessionid = {{1, 2}, 3};
        session->sequence_id.reset(5, 3);
        std::vector<SlotTaken41> held(3);
        for (SlotTaken41 &t : held)
            ASSERT_TRUE(session->sequence_id.take(from_now_ms(0), &t));
        COMPOUND4args *a = alloc_compound_args();
        ASSERT_NE(a, nullptr);
        populate_compound_args(a);
        int index = 0;
        populate_sequence_args(session, a, &index, held[1]);
        finish_compound_args(a, index);
        EXPECT_EQ(session->sequence_id.next(1), 6);
        if (!c.sent) {
            abandon_compound_args(session, a);
        } else {
            nfs_resop4 result;
            memset(&result, 0, sizeof result);
            result.resop = OP_SEQUENCE;
            SEQUENCE4res &seq = result.nfs_resop4_u.opsequence;
            seq.sr_status = (nfsstat4)c.sequenceStatus;
            if (c.sequenceStatus == NFS4_OK) {
                SEQUENCE4resok &ok = seq.SEQUENCE4res_u.sr_resok4;
                ok.sr_sessionid = session->sessionid;
                ok.sr_sequenceid = 5;
                ok.sr_slotid = 1;
                ok.sr_highest_slotid = ok.sr_target_highest_slotid = 2;
            }
            COMPOUND4res res;
            memset(&res, 0, sizeof res);
            res.status = (nfsstat4)c.sequenceStatus;
            res.resarray.resarray_len = 1;
            res.resarray.resarray_val[0] = &result;
            settle_sequence(session, a, res, c.sentTwice);
            cleanup_compound_args(a);
        }
        EXPECT_EQ(session->sequence_id.next(1), c.nextAfter);
        EXPECT_EQ(session->sequence_id.usable(), c.usableAfter);
        EXPECT_EQ(session->sequence_id.next(0), 5) << "another slot's value untouched";
        EXPECT_EQ(session->sequence_id.next(2), 5) << "another slot's value untouched";
        free(session);
    }
    release_compound_args_cache();
}

} // namespace
