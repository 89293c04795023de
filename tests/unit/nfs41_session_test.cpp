// Opening an NFSv4.1 session on a scripted array: CREATE_SESSION, then
// RECLAIM_COMPLETE behind the new session's SEQUENCE. The client record is
// marked reclaim-complete only when the array really completed it; a
// SEQUENCE that was refused or contradicts its request decides, whatever a
// RECLAIM_COMPLETE result beside it claims, and the session that failed
// this way is destroyed.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "fixed_log.h"
#include "nfs41_client.h"
#include "scripted_compound.h"
#include "stage_stats.h"

namespace {

// Calls CreateSession41 once for each row of a table of array replies, then checks the returned
// status, the record's reclaim flag and the requests that were sent. A row scripts only the second
// reply; the first, to CREATE_SESSION, is left as the scripted client builds it. The nfsStatus of
// a row is what the call must return, and completed is what the record's flag must show. The
// RPC-level status stays 0 in all rows, because a refusal by the array is still an answer.
struct ReclaimCase {
    const char *name;
    Answer answer; /* of the SEQUENCE + RECLAIM_COMPLETE request */
    int32_t nfsStatus;
    bool completed;
};

std::vector<ReclaimCase> reclaim_cases() {
    // Returns a reference, so the rows below change the SEQUENCE result inside the reply itself.
    auto sequence = [](ScriptedReply &r) -> SEQUENCE4res & {
        return r.at(0).nfs_resop4_u.opsequence;
    };
    // Operation 0 is SEQUENCE and operation 1 is RECLAIM_COMPLETE. A plain refusal is passed on
    // with its own code, except that "already complete" counts as success. Replies that contradict
    // themselves or lack a result give NFS4ERR_SERVERFAULT.
    return {
        {"both succeed", [](const SentCompound &, ScriptedReply &) {}, NFS4_OK, true},
        {"completed already", answer_fail_at(1, NFS4ERR_COMPLETE_ALREADY), NFS4_OK, true},
        {"reclaim refused", answer_fail_at(1, NFS4ERR_WRONG_TYPE), NFS4ERR_WRONG_TYPE, false},
        {"sequence refused", answer_fail_at(0, NFS4ERR_BADSESSION), NFS4ERR_BADSESSION, false},
        {"refused before the first operation",
         [](const SentCompound &, ScriptedReply &r) {
             // With no results left, the status of the whole compound is the only source for the
             // returned code.
             r.results.clear();
             r.status = NFS4ERR_DELAY;
         },
         NFS4ERR_DELAY, false},
        {"a refused sequence beside a successful reclaim",
         [sequence](const SentCompound &, ScriptedReply &r) {
             // The reclaim result stays successful behind a refused SEQUENCE, so the expected code
             // is the one for a contradictory reply and not NFS4ERR_BADSESSION.
             sequence(r).sr_status = NFS4ERR_BADSESSION;
             r.status = NFS4ERR_BADSESSION;
         },
         NFS4ERR_SERVERFAULT, false},
        {"a sequence result for another value",
         [sequence](const SentCompound &, ScriptedReply &r) {
             // The request carries sequence 1, so a result that should repeat 1 now says 6.
             sequence(r).SEQUENCE4res_u.sr_resok4.sr_sequenceid += 5;
         },
         NFS4ERR_SERVERFAULT, false},
        {"success without the reclaim result",
         [](const SentCompound &, ScriptedReply &r) { r.results.resize(1); }, NFS4ERR_SERVERFAULT,
         false},
    };
}

class Nfs41SessionTest : public testing::Test {
  protected:
    void SetUp() override { start_fixed_log(); }
    void TearDown() override { stop_fixed_log(); }
};

TEST_F(Nfs41SessionTest, ReclaimCompleteCountsOnlyWhenTheArrayCompletedIt) {
    for (const ReclaimCase &c : reclaim_cases()) {
        SCOPED_TRACE(c.name);
        ScriptedCompoundClient array;
        // An empty answer leaves the default reply unchanged, which is a success.
        array.script.push_back([](const SentCompound &, ScriptedReply &) {}); /* CREATE_SESSION */
        array.script.push_back(c.answer);
        char fsType[] = "NFS41", remoteIP[] = "127.0.0.1", mount[] = "ds1",
             local[] = "/vmfs/volumes/ds1";
        exNasPluginSession session;
        init_scripted_session(&session, array.client(), fsType, remoteIP, mount, local);
        // Zeroed, so reclaim_completed starts as FALSE and can become TRUE only through the call
        // under test.
        clientInfo *record = (clientInfo *)calloc(1, sizeof *record);
        record->eir_clientid = {11, 12};
        record->csa_sequence = 5;
        pthread_mutex_init(&record->clientInfoLock, nullptr);
        pthread_mutex_init(&record->sessionCreateLock, nullptr);
        StageStats stats = {};
        init_stage_stats(&stats);

        clientInfo *ci = record;
        ret_code_t rc = CreateSession41(remoteIP, &ci, &session, &stats);

        EXPECT_EQ(rc.status, 0);
        EXPECT_EQ(rc.nfs_status, c.nfsStatus);
        EXPECT_EQ(record->reclaim_completed, c.completed ? TRUE : FALSE);
        // Stops the test here if a request is missing, because the next checks index the first two
        // calls.
        ASSERT_GE(array.calls.size(), 2u);
        EXPECT_EQ(array.ops(0), std::vector<int32_t>{OP_CREATE_SESSION});
        EXPECT_EQ(array.ops(1), (std::vector<int32_t>{OP_SEQUENCE, OP_RECLAIM_COMPLETE}));
        EXPECT_EQ(array.calls[1][0].sequenceid, 1u) << "the new session's first value";
        // A completed reclaim sends nothing further. After a failed one, a third request must
        // destroy the session; with any other number of calls an empty list is compared, which
        // fails without reading past the end.
        if (c.completed)
            EXPECT_EQ(array.calls.size(), 2u);
        else
            EXPECT_EQ(array.calls.size() == 3 ? array.ops(2) : std::vector<int32_t>{},
                      std::vector<int32_t>{OP_DESTROY_SESSION})
                << "a session that failed its reclaim does not stay on the array";
        // The record was never put on the client list, so the test frees it itself.
        FreeClientInfoObject(record);
    }
}

} // namespace
