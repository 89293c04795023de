/* Timed waits of the client state: one deadline for all attempts, a free
 * mutex taken even after the deadline, a held one refused at once then. */
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <chrono>

#include "held_mutex.h"
#include "lock_guard.h"
#include "pluginInt.h"

namespace {

int64_t realtime_ms() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

LockDeadline deadline_in_ms(int64_t ms) {
    int64_t at = realtime_ms() + ms;
    LockDeadline d;
    d.at.tv_sec = at / 1000;
    d.at.tv_nsec = (at % 1000) * 1000000;
    return d;
}

TEST(LockGuardTest, DeadlineIsSixtySecondsAheadOnTheRealtimeClock) {
    int64_t before = realtime_ms();
    LockDeadline d = lock_deadline_from_now();
    int64_t at = (int64_t)d.at.tv_sec * 1000 + d.at.tv_nsec / 1000000;
    EXPECT_GE(at, before + LOCK_TIMEOUT_SECONDS * 1000);
    EXPECT_LE(at, realtime_ms() + LOCK_TIMEOUT_SECONDS * 1000);
}

TEST(LockGuardTest, PassedDeadlineStillTakesAFreeMutex) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    {
        MutexLock guard;
        EXPECT_EQ(guard.waitWithRetries(&mutex, deadline_in_ms(-5000)), 0);
        EXPECT_TRUE(guard.held());
        EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY);
    }
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0) << "the guard released it";
    pthread_mutex_unlock(&mutex);
}

/* A mutex held elsewhere past the deadline: every attempt fails, the first
 * one waiting until the deadline, the others at once. */
TEST(LockGuardTest, HeldMutexFailsAllAttemptsWithinOneDeadline) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    HeldMutex held(&mutex);

    MutexLock guard;
    int64_t start = realtime_ms();
    EXPECT_EQ(guard.waitWithRetries(&mutex, deadline_in_ms(300)), RETRY_LIMIT);
    int64_t took = realtime_ms() - start;
    EXPECT_FALSE(guard.held());
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 300 * RETRY_LIMIT) << "the attempts share one deadline";
}

TEST(LockGuardTest, MutexReleasedBeforeTheDeadlineIsTakenInTheFirstWait) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    HeldMutex held(&mutex, std::chrono::milliseconds(50));
    MutexLock guard;
    EXPECT_EQ(guard.waitWithRetries(&mutex, deadline_in_ms(10000)), 0);
    EXPECT_TRUE(guard.held());
    guard.unlock();
    EXPECT_FALSE(guard.held());
}

} // namespace
