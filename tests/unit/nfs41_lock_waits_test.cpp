// The NFSv4.1 client state's waits for a lock that another thread holds
// past the operation's deadline: CREATE_SESSION for its client record's
// lock, a session start and a re-establishment for the client list. Each
// gives up without sending anything. Time is virtual (wait_shim): a timed
// wait gives up after a short real wait and counts its deadline as passed.
// The holder lets go after kHoldMs, far beyond that, so a wait without a
// deadline gets the lock then and goes on to send what it must not.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "../e2e/wait_shim.h"
#include "fixed_log.h"
#include "held_mutex.h"
#include "nfs41_client.h"
#include "scripted_compound.h"
#include "recovery41.h"
#include "stage_stats.h"

namespace {

constexpr std::chrono::milliseconds kHoldMs(1500);
constexpr int kCapMs = 50;

bool logged(FixedLogLevel level, const std::string &part) {
    for (const std::string &l : fixed_log_lines(level))
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

class Nfs41LockWaitsTest : public testing::Test {
  protected:
    void SetUp() override {
        start_fixed_log();
        waits::clear();
        waits::setLockWaitCapMs(kCapMs);
        init_scripted_session(&session, array.client(), fsType, remoteIP, mountPoint,
                              localMountPoint);
        record = (clientInfo *)calloc(1, sizeof *record);
        record->eir_clientid = {11, 12};
        record->csa_sequence = 5;
        pthread_mutex_init(&record->clientInfoLock, nullptr);
        pthread_mutex_init(&record->sessionCreateLock, nullptr);
    }
    void TearDown() override {
        FreeClientInfoObject(record);
        waits::clear();
        stop_fixed_log();
    }

    /* The first timed wait waited towards the whole deadline; the others,
     * sharing it, only tried the mutex. */
    static void expectOneDeadlineWaitedFor(size_t waitsExpected) {
        std::vector<unsigned> w = waits::lockWaits();
        ASSERT_EQ(w.size(), waitsExpected) << "timed waits for the held lock";
        EXPECT_GE(w[0], (unsigned)LOCK_TIMEOUT_SECONDS - 1);
        for (size_t i = 1; i < w.size(); i++)
            EXPECT_EQ(w[i], 0u) << "wait " << i << " shares the passed deadline";
    }

    ScriptedCompoundClient array;
    exNasPluginSession session;
    clientInfo *record = nullptr;
    char fsType[6] = "NFS41";
    char remoteIP[10] = "127.0.0.1";
    char mountPoint[4] = "ds1";
    char localMountPoint[20] = "/vmfs/volumes/ds1";
};

TEST_F(Nfs41LockWaitsTest, CreateSessionGivesUpOnARecordLockedPastTheDeadline) {
    /* Another session creation under the record, past the deadline. */
    HeldMutex held(&record->sessionCreateLock, kHoldMs);
    StageStats stats = {};
    init_stage_stats(&stats);
    clientInfo *ci = record;
    ret_code_t rc = CreateSession41(remoteIP, &ci, &session, &stats);
    held.release();

    EXPECT_EQ(rc.status, -1);
    EXPECT_EQ(rc.nfs_status, 0) << "the record is not stale";
    EXPECT_TRUE(array.calls.empty()) << "no CREATE_SESSION without the record's lock";
    EXPECT_EQ(record->csa_sequence, 5u) << "no sequence value used";
    EXPECT_TRUE(logged(FixedLogLevel::Warning, "could not acquire lock on clientinfo object"));
    expectOneDeadlineWaitedFor(RETRY_LIMIT);
}

/* Re-establishing a session, the wait for the record ends with the
 * request's deadline, not a full lock time-out of its own. */
TEST_F(Nfs41LockWaitsTest, CreateSessionOfAReEstablishmentWaitsOnlyUntilTheRequestsDeadline) {
    HeldMutex held(&record->sessionCreateLock, kHoldMs);
    StageStats stats = {};
    init_stage_stats(&stats);
    clientInfo *ci = record;
    LockDeadline request;
    clock_gettime(CLOCK_REALTIME, &request.at);
    request.at.tv_sec += 10;
    ret_code_t rc = CreateSession41(remoteIP, &ci, &session, &stats, &request);
    held.release();

    EXPECT_EQ(rc.status, -1);
    EXPECT_TRUE(array.calls.empty()) << "no CREATE_SESSION without the record's lock";
    std::vector<unsigned> w = waits::lockWaits();
    ASSERT_EQ(w.size(), (size_t)RETRY_LIMIT);
    EXPECT_GE(w[0], 9u);
    EXPECT_LE(w[0], 10u) << "the request's deadline, not one of its own";
}

/* A start finds the client list held: every attempt of the start waits
 * within one deadline and the start asks to be tried again later. */
TEST_F(Nfs41LockWaitsTest, SessionStartGivesUpOnAClientListLockedPastTheDeadline) {
    HeldMutex held(&gClientInfoListLock, kHoldMs);
    VixDiskLibNasPluginDataStoreParams ds = {};
    ds.remoteIP = remoteIP;
    ds.remoteMountPoint = mountPoint;
    ds.fsType = fsType;
    StageStats stats = {};
    init_stage_stats(&stats);
    clientInfo *ci = nullptr;
    Bool created = FALSE;
    ret_code_t rc =
        CreateClientAndConfirmSession(&ds, nullptr, &ci, &session, &stats, FALSE, &created);
    held.release();

    EXPECT_EQ(rc.status, 0);
    EXPECT_EQ(rc.nfs_status, NFS4ERR_DELAY);
    EXPECT_EQ(ci, nullptr);
    EXPECT_FALSE(created);
    EXPECT_EQ(gClientInfoHead, nullptr);
    EXPECT_TRUE(logged(FixedLogLevel::Log, "Could not acquire gClientInfoListLock lock in "
                                           "CreateClientAndConfirmSession"));
    expectOneDeadlineWaitedFor(RETRY_LIMIT);
}

/* Re-establishing a lost session finds the client list held: it registers
 * nothing (no EXCHANGE_ID) and reports the wait as NFS4ERR_DELAY. */
TEST_F(Nfs41LockWaitsTest, ReEstablishmentGivesUpOnAClientListLockedPastTheDeadline) {
    HeldMutex held(&gClientInfoListLock, kHoldMs);
    ret_code_t rc = RecoverSession41(&session, false, lock_deadline_from_now());
    held.release();

    EXPECT_EQ(rc.status, 0);
    EXPECT_EQ(rc.nfs_status, NFS4ERR_DELAY);
    EXPECT_TRUE(array.calls.empty()) << "nothing sent without the client list";
    EXPECT_EQ(gClientInfoHead, nullptr);
    EXPECT_TRUE(logged(FixedLogLevel::Log, "Could not acquire gClientInfoListLock lock when "
                                           "re-establishing session"));
    expectOneDeadlineWaitedFor(RETRY_LIMIT);
}

} // namespace
