// The NFSv4.1 offload requests against a scripted server: the operations
// each request holds, the decisions taken on each kind of reply, the lines
// written, the session's sequence values, and the requests given up before
// anything is sent.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../proto/heap_in_use.h"
#include "alloc_failure.h"
#include "fixed_log.h"
#include "request41.h"
#include "scripted_compound.h"

namespace {

const std::string kPrefix = "VeltraQZNasPlugin: ";
// Starts with the level letter because lines() compares it with what fixed_log_all() returns,
// where the letter is already in front.
const std::string kSessionLine = "L VeltraQZNasPlugin: info for session ";

// Each test drives real request functions over a session whose client is the scripted array. An
// entry pushed to array.script answers one request, in order, and a request that finds no entry
// succeeds; array.calls keeps what was sent. Tests therefore script only the replies that differ
// from plain success.
class Nfs41OffloadTest : public testing::Test {
  protected:
    void SetUp() override {
        start_fixed_log();
        free(get_IP_cached()); /* resolved once, outside the heap counts */
        // An argument record kept from an earlier test would let a request run without allocating,
        // which would upset the tests that count heap bytes or make allocations fail.
        release_compound_args_cache();
        init_scripted_session(&session, array.client(), fsType, remoteIP, mountPoint,
                              localMountPoint);
        // The caller owns the returned text, so it is copied into hostIP and freed at once;
        // version() needs it later.
        char *ip = get_IP_cached();
        hostIP = ip;
        free(ip);
    }
    // Allocations are let through again first, whatever the test left switched on, so that the
    // rest of the clean-up and the next test have a working heap.
    void TearDown() override {
        allow_allocations();
        release_compound_args_cache();
        stop_fixed_log();
    }

    /* Every line in order, with its level's letter, the milliseconds made
     * "N" and the session-parameter line cut to its start. */
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (std::string l : fixed_log_all()) {
            // Timings are written as "name=12" and "in 12ms", so these two patterns blank them and
            // leave the status numbers, written as "status 2" or "failed with 2", to be compared
            // exactly.
            l = std::regex_replace(l, std::regex("=[0-9]+"), "=N");
            l = std::regex_replace(l, std::regex("in [0-9]+ms"), "in Nms");
            if (l.rfind(kSessionLine, 0) == 0)
                l = "<session parameters>";
            out.push_back(l);
        }
        return out;
    }
    std::string version() const { return "ds1::(" + hostIP + ", 1.2.0)"; }

    ScriptedCompoundClient array;
    exNasPluginSession session;
    char fsType[6] = "NFS41";
    char remoteIP[10] = "192.0.2.9";
    char mountPoint[4] = "ds1";
    char localMountPoint[20] = "/vmfs/volumes/ds1";
    std::string hostIP;
};

// W and L build an expected line as lines() gives it: level letter, blank, plug-in prefix, text.
// L("x") is "L VeltraQZNasPlugin: x".
std::string W(const std::string &text) {
    return "W " + kPrefix + text;
}
std::string L(const std::string &text) {
    return "L " + kPrefix + text;
}

// Reads a result in the order status, NFS status, RPC status. In these tests a request given up
// locally has status -1, one without a reply has the RPC code as its status, and one the server
// refused has status 0 with the NFS code. A failure is reported at the lines in here, so callers
// with a table add a SCOPED_TRACE to tell the case.
void expect_result(ret_code_t r, int32_t status, int32_t nfs, int32_t rpc) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.nfs_status, nfs);
    EXPECT_EQ(r.rpc_status, rpc);
}

// Positions count from 0 and are what answer_fail_at() and the "op @ n" log texts refer to. For
// vm1/disk.vmdk on ds1 the three LOOKUPs are at 2, 3 and 4 (export, folder, file) and the vendor
// operation is at 5.
const std::vector<int32_t> kStatOps = {OP_SEQUENCE, OP_PUTROOTFH, OP_LOOKUP,
                                       OP_LOOKUP,   OP_LOOKUP,    OP_VAAI_EXTENSION};
// The source is walked at 1 to 4 and put aside by SAVEFH at 5, since the walk to the target
// replaces the current handle. The second walk stops at the target's folder (8), because the OPEN
// at 9 creates the file by name in it. GETFH at 10 fetches the handle, the vendor operation is at
// 11 and CLOSE at 12.
const std::vector<int32_t> kCloneWithCreateOps = {
    OP_SEQUENCE, OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_LOOKUP,         OP_SAVEFH, OP_PUTROOTFH,
    OP_LOOKUP,   OP_LOOKUP,    OP_OPEN,   OP_GETFH,  OP_VAAI_EXTENSION, OP_CLOSE};
// Here the target must exist: its own LOOKUP is at 9, the vendor operation follows at 10, and
// nothing is opened or closed.
const std::vector<int32_t> kCloneNoCreateOps = {
    OP_SEQUENCE,  OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_LOOKUP,        OP_SAVEFH,
    OP_PUTROOTFH, OP_LOOKUP,    OP_LOOKUP, OP_LOOKUP, OP_VAAI_EXTENSION};

TEST_F(Nfs41OffloadTest, ExtendedStatWalksFromTheRootAndReadsTheVendorResult) {
    // Size, space used and type are three different values, so an output filled from the wrong
    // field shows below.
    array.script.push_back(answer_estats(1 << 20, 4096, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_THIN));
    uint64_t size = 0, used = 0;
    VixDiskLibNasPluginAllocType type = VIXDISKLIB_NASPLUGIN_FILE_ALLOC_UNKNOWN;
    expect_result(veltra_lookup_41("vm1/disk.vmdk", &session, &size, &used, &type), 0, 0, 0);
    ASSERT_EQ(array.calls.size(), 1u);
    EXPECT_EQ(array.ops(0), kStatOps);
    EXPECT_EQ(array.lookups(0), (std::vector<std::string>{"ds1", "vm1", "disk.vmdk"}));
    // SEQUENCE comes first in a session's COMPOUND and carries the slot's value. The session
    // starts at 1, so this request sends 1 and leaves 2 for the next one.
    const SentOp &seq = array.calls[0][0];
    EXPECT_EQ(seq.sequenceid, 1u);
    EXPECT_EQ(seq.sessionid.sessionid, 0x0102030405060708ULL);
    const SentOp &vaai = array.calls[0].back();
    // One vendor operation serves clone, statistics and reservation; the three flags say which,
    // and exactly one may be set.
    EXPECT_TRUE(!vaai.clone && vaai.estats && !vaai.reserve);
    EXPECT_EQ(vaai.text, version());
    EXPECT_EQ(size, 1u << 20);
    EXPECT_EQ(used, 4096u);
    EXPECT_EQ(type, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_THIN);
    EXPECT_EQ(session.sequence_id, 2);
    EXPECT_EQ(lines(), std::vector<std::string>{L("[NFSv4.1] lookup for file vm1/disk.vmdk "
                                                  "completed in Nms: prepare_compound=N "
                                                  "estats_compound=N\n")});
}

// Each case spoils the reply in one way and checks the result, the log and the three outputs. The
// outputs matter as much as the status: a caller must not take a value for real that the reply did
// not hold.
TEST_F(Nfs41OffloadTest, ExtendedStatFailures) {
    const std::string done =
        L("[NFSv4.1] lookup for file vm1/disk.vmdk completed in Nms: prepare_compound=N "
          "estats_compound=N\n");
    const std::string ctx = "[NFSv4.1] [veltra_lookup_41 on -> vm1/disk.vmdk] ";
    struct Case {
        const char *what;
        Answer answer;
        ret_code_t result;
        std::vector<std::string> lines;
        // True when the vendor result was reached and its type stored. The type is then LZT even
        // in the case whose attribute set is emptied, so it does not depend on that set. Unless
        // size or used below say otherwise, true also means both became 10 and false that both
        // kept 77.
        bool typeWritten;
        uint64_t size = 0, used = 0; /* when not 0: the outputs afterwards */
    } cases[] = {
        {"missing file",
         answer_fail_at(4, NFS4ERR_NOENT),
         {0, NFS4ERR_NOENT, 0},
         {W(ctx + "LOOKUP op @ 4 failed with 2\n"), "<session parameters>", done},
         false},
        {"an attribute outside the table",
         [](const SentCompound &rq, ScriptedReply &r) {
             // Starts from a good reply and adds one attribute to its mask. Attribute 61 lies in
             // the second 32-bit word, at bit 61 - 32 = 29. Size (4) and space used (45) come
             // before it, so both are stored as 10 by the time 61 is refused.
             answer_estats(10, 10, 1)(rq, r);
             r.results.back().nfs_resop4_u.opvaai_extension.attributes.attrmask.bitmap4_val[1] |=
                 1u << (61 - 32);
         },
         {0, NFS4ERR_INVAL, 0},
         {L("Invalid value @ bit # 61"), done},
         true},
        {"no reply", answer_rpc(RPC_TIMEDOUT), {RPC_TIMEDOUT, 0, 0}, {done}, false},
        {"success claimed without the vendor result",
         [](const SentCompound &, ScriptedReply &r) { r.results.pop_back(); },
         {0, NFS4ERR_SERVERFAULT, 0},
         {W(ctx + "reply of 5 results does not answer the 6 operations sent\n"), done},
         false},
        {"another operation's result in the vendor's place",
         [](const SentCompound &, ScriptedReply &r) { r.results.back().resop = OP_GETFH; },
         {0, NFS4ERR_SERVERFAULT, 0},
         {W(ctx + "reply of 6 results does not answer the 6 operations sent\n"), done},
         false},
        /* A vendor result that does not hold what was asked is no answer,
         * never a file of 0 bytes. */
        {"an empty attribute set",
         [](const SentCompound &rq, ScriptedReply &r) {
             // Both the mask and the values are cut to length 0, so the reply is well formed but
             // answers nothing. Each missing attribute gets its own line and both outputs keep 77.
             answer_estats(10, 10, 1)(rq, r);
             VAAI_EXTENSION4res &v = r.results.back().nfs_resop4_u.opvaai_extension;
             v.attributes.attrmask.bitmap4_len = 0;
             v.attributes.attr_vals.attrlist4_len = 0;
         },
         {0, NFS4ERR_SERVERFAULT, 0},
         {W(ctx + "vendor result lacks attribute size (4)\n"),
          W(ctx + "vendor result lacks attribute space_used (45)\n"), done},
         true,
         77,
         77},
        {"a set without the space used",
         [](const SentCompound &rq, ScriptedReply &r) {
             // With one mask word left, attributes 0 to 31 can be named: size (4) stays, space
             // used (45) falls away with the second word. The 8 value bytes are the 64-bit size,
             // hence size 10 and used still 77.
             answer_estats(10, 10, 1)(rq, r);
             VAAI_EXTENSION4res &v = r.results.back().nfs_resop4_u.opvaai_extension;
             v.attributes.attrmask.bitmap4_len = 1;
             v.attributes.attr_vals.attrlist4_len = 8;
         },
         {0, NFS4ERR_SERVERFAULT, 0},
         {W(ctx + "vendor result lacks attribute space_used (45)\n"), done},
         true,
         10,
         77},
        {"a set of the type only",
         [](const SentCompound &rq, ScriptedReply &r) {
             // The mask names one attribute that was not asked for, with its 4-byte value in XDR's
             // big-endian order. A set that is not empty must still be refused when neither size
             // nor space used is in it.
             answer_estats(10, 10, 1)(rq, r);
             VAAI_EXTENSION4res &v = r.results.back().nfs_resop4_u.opvaai_extension;
             v.attributes.attrmask.bitmap4_len = 1;
             v.attributes.attrmask.bitmap4_val[0] = 1u << FATTR4_TYPE;
             v.attributes.attr_vals.attrlist4_len = 4;
             memcpy(v.attributes.attr_vals.attrlist4_val, "\0\0\0\1", 4);
         },
         {0, NFS4ERR_SERVERFAULT, 0},
         {W(ctx + "vendor result lacks attribute size (4)\n"),
          W(ctx + "vendor result lacks attribute space_used (45)\n"), done},
         true,
         77,
         77},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_fixed_log();
        array.script.push_back(c.answer);
        // 77 occurs in none of the replies, and neither does 0 stand in for it: an output still at
        // 77 was not touched, while one set to 0 would show as an error.
        uint64_t size = 77, used = 77;
        VixDiskLibNasPluginAllocType type = VIXDISKLIB_NASPLUGIN_FILE_ALLOC_UNKNOWN;
        ret_code_t r = veltra_lookup_41("vm1/disk.vmdk", &session, &size, &used, &type);
        expect_result(r, c.result.status, c.result.nfs_status, c.result.rpc_status);
        EXPECT_EQ(lines(), c.lines);
        /* Values before the failing attribute stay stored. */
        EXPECT_EQ(size, c.size != 0 ? c.size : c.typeWritten ? 10u : 77u);
        EXPECT_EQ(used, c.used != 0 ? c.used : c.typeWritten ? 10u : 77u);
        EXPECT_EQ(type, c.typeWritten ? VIXDISKLIB_NASPLUGIN_FILE_ALLOC_LZT
                                      : VIXDISKLIB_NASPLUGIN_FILE_ALLOC_UNKNOWN);
    }
    // Failing on the server, in the reply's content or by time-out makes no difference to the
    // slot: the eight cases take the value from 1 to 9.
    EXPECT_EQ(session.sequence_id, 1 + (int)std::size(cases)) << "one value per request sent";
}

// A reservation walks the same path as a statistics request and differs in the vendor flag alone.
// Three requests are sent, answered with success, with silence and with a refusal, and the value
// goes from 1 to 4.
TEST_F(Nfs41OffloadTest, SpaceReservation) {
    const std::string done = L("[NFSv4.1] reserve space for file vm1/disk.vmdk completed in Nms: "
                               "prepare_compound=N reserve_space_compound=N\n");
    expect_result(veltra_reserve_space_41("vm1/disk.vmdk", &session), 0, 0, 0);
    ASSERT_EQ(array.calls.size(), 1u);
    EXPECT_EQ(array.ops(0), kStatOps);
    const SentOp &vaai = array.calls[0].back();
    EXPECT_TRUE(!vaai.clone && !vaai.estats && vaai.reserve);
    EXPECT_EQ(vaai.text, version());
    EXPECT_EQ(lines(), std::vector<std::string>{done});

    clear_fixed_log();
    array.script.push_back(answer_rpc(RPC_TIMEDOUT));
    expect_result(veltra_reserve_space_41("vm1/disk.vmdk", &session), RPC_TIMEDOUT, 0, 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           W("reserve space on vm1/disk.vmdk returned RPC status 5\n"), done}));

    clear_fixed_log();
    // Position 5 is the vendor operation, behind the three LOOKUPs, so the file was found and the
    // reservation itself was refused.
    array.script.push_back(answer_fail_at(5, NFS4ERR_NOSPC));
    expect_result(veltra_reserve_space_41("vm1/disk.vmdk", &session), 0, NFS4ERR_NOSPC, 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           W("[NFSv4.1] [veltra_reserve_space_41 on -> vm1/disk.vmdk] VAAI op @ 5 "
                             "failed with 28\n"),
                           "<session parameters>", done}));
    EXPECT_EQ(session.sequence_id, 4);
}

// CLOSE works from the handle and needs no path walk, which makes it three operations long. The
// path given is used for the log lines only.
TEST_F(Nfs41OffloadTest, CloseSendsTheHandleAndTheStateidAsGiven) {
    // Each field has a value of its own, so that two fields swapped on the way to the request
    // would be noticed.
    stateid4 state = {5, {0x11, 0x22}, 0x33};
    nfs_fh4 fh;
    memset(&fh, 0, sizeof fh);
    fh.nfs_fh4_len = 3;
    memcpy(fh.nfs_fh4_val, "\x01\x02\x03", 3);
    expect_result(veltra_close_file_41(&session, &state, &fh, "vm1/c.vmdk"), 0, 0, 0);
    ASSERT_EQ(array.calls.size(), 1u);
    EXPECT_EQ(array.ops(0), (std::vector<int32_t>{OP_SEQUENCE, OP_PUTFH, OP_CLOSE}));
    // The expected handle is built with its length, since handle bytes are binary and their end is
    // not marked by a zero.
    EXPECT_EQ(array.calls[0][1].handle, std::string("\x01\x02\x03", 3));
    const CLOSE4args &close = array.calls[0][2].close;
    EXPECT_EQ(close.seqid, 0u);
    EXPECT_EQ(close.open_stateid.seqid, 5u);
    EXPECT_EQ(close.open_stateid.clientid.server_verifier, 0x11u);
    EXPECT_EQ(close.open_stateid.clientid.clientid, 0x22u);
    EXPECT_EQ(close.open_stateid.StateIdentifier, 0x33u);
    EXPECT_EQ(lines(), std::vector<std::string>{L("[NFSv4.1] closing of file vm1/c.vmdk completed "
                                                  "in Nms: close_file=N\n")});

    clear_fixed_log();
    array.script.push_back(answer_rpc(RPC_CANTRECV));
    // Unlike a statistics request or a reservation, a close without a reply has the RPC code in
    // the third field as well as in the first.
    expect_result(veltra_close_file_41(&session, &state, &fh, "vm1/c.vmdk"), RPC_CANTRECV, 0,
                  RPC_CANTRECV);
    EXPECT_EQ(lines(),
              std::vector<std::string>{W("File close on vm1/c.vmdk handling failed with "
                                         "RPC status 4 completed in Nms: close_file=N\n")});

    clear_fixed_log();
    // Position 2 is the CLOSE itself. Its failure is logged first as the outcome of the whole
    // call, then with the position and the session's parameters.
    array.script.push_back(answer_fail_at(2, NFS4ERR_BAD_STATEID));
    expect_result(veltra_close_file_41(&session, &state, &fh, "vm1/c.vmdk"), 0, NFS4ERR_BAD_STATEID,
                  0);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           W("[NFSv4.1] closing of file vm1/c.vmdk failed with NFS status 10025 in "
                             "Nms: close_file=N\n"),
                           W("[NFSv4.1] [veltra_close_file_41 on -> vm1/c.vmdk] close op @ 2 "
                             "failed with 10025\n"),
                           "<session parameters>"}));

    /* Without a stateid or a handle: nothing, not even a sequence value. */
    clear_fixed_log();
    // Having nothing to close counts as success, so callers need not test for it. The count of 3
    // is that of the three requests above.
    int before = session.sequence_id;
    expect_result(veltra_close_file_41(&session, nullptr, &fh, "x"), 0, 0, 0);
    expect_result(veltra_close_file_41(&session, &state, nullptr, "x"), 0, 0, 0);
    EXPECT_EQ(array.calls.size(), 3u);
    EXPECT_EQ(session.sequence_id, before);
    EXPECT_TRUE(lines().empty());
}

TEST_F(Nfs41OffloadTest, CloneWithinOneFolderCreatesTheTargetInTheSameRequest) {
    expect_result(veltra_clonefile_41("vm1/disk.vmdk", "vm1/disk-clone.vmdk", &session, "ds1"), 0,
                  0, 0);
    ASSERT_EQ(array.calls.size(), 1u);
    EXPECT_EQ(array.ops(0), kCloneWithCreateOps);
    EXPECT_EQ(array.calls[0].size(), 13u);
    EXPECT_EQ(array.lookups(0),
              (std::vector<std::string>{"ds1", "vm1", "disk.vmdk", "ds1", "vm1"}));
    // Position 9 is the OPEN. It names the file alone, because the LOOKUPs before it have made the
    // target's folder the current handle.
    const SentOp &open = array.calls[0][9];
    EXPECT_EQ(open.text, "disk-clone.vmdk");
    EXPECT_EQ(open.open.seqid, 0u);
    // Access 2 is write and deny 3 is both read and write: while the copy is made, no other open
    // of the target is to be let in.
    EXPECT_EQ(open.open.share_access, 2u);
    EXPECT_EQ(open.open.share_deny, 3u);
    // In NFSv4.1 the session on the SEQUENCE identifies the client, so the open owner is sent
    // empty.
    EXPECT_EQ(open.open.owner.clientid.clientid, 0u);
    EXPECT_EQ(open.open.owner.owner.owner_len, 0u);
    EXPECT_EQ(wire_value(open.open.openhow.opentype), OPEN4_CREATE);
    // UNCHECKED4 lets the OPEN succeed on a target that exists already, so cloning over a file
    // takes the same request. No attributes are sent with the creation.
    EXPECT_EQ(wire_value(open.open.openhow.openflag4_u.how.mode), UNCHECKED4);
    EXPECT_EQ(open.open.openhow.openflag4_u.how.createhow4_u.createattrs.attrmask.bitmap4_len, 0u);
    EXPECT_EQ(open.open.openhow.openflag4_u.how.createhow4_u.createattrs.attr_vals.attrlist4_len,
              0u);
    EXPECT_EQ(wire_value(open.open.claim.claim), CLAIM_NULL);
    const SentOp &vaai = array.calls[0][11];
    EXPECT_TRUE(vaai.clone && !vaai.estats && !vaai.reserve);
    EXPECT_EQ(vaai.text, version());
    const CLOSE4args &close = array.calls[0][12].close;
    EXPECT_EQ(close.seqid, 0u);
    // The CLOSE is built before the OPEN has been answered, so it can't hold that open's stateid.
    // Sequence 1 with all other fields 0 is NFSv4.1's way to say "the stateid this COMPOUND got
    // last".
    EXPECT_EQ(close.open_stateid.seqid, 1u) << "the current stateid";
    // The OR of the three fields is 0 only when each of them is 0.
    EXPECT_EQ(close.open_stateid.clientid.server_verifier | close.open_stateid.clientid.clientid |
                  close.open_stateid.StateIdentifier,
              0u);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           L("[NFSv4.1] successful clone from vm1/disk.vmdk to vm1/disk-clone.vmdk "
                             "completed in Nms: prepare_compond=N "
                             "veltra_clonefile_with_create=N\n")});
    EXPECT_EQ(session.sequence_id, 2);
}

// Creation in the same request is chosen when source and target share the export and the target
// lies in the source's folder or below it; otherwise the target is first expected to exist. The
// number of operations tells the variant: 13 or more with creation, 11 without.
TEST_F(Nfs41OffloadTest, TheVariantFollowsTheExportAndTheFolder) {
    struct Case {
        const char *src, *dst, *dstExport;
        // The second case has 14: one more LOOKUP for "sub", with the doubled and leading slashes
        // adding none. The last case guards against comparing folders as text, since "vm10" begins
        // with "vm1" but is another folder.
        size_t ops;
    } cases[] = {
        {"vm1/disk.vmdk", "vm1/disk-clone.vmdk", "ds1", 13},
        {"/vm1//disk.vmdk", "vm1/sub/disk-clone.vmdk", "ds1", 14},
        {"vm1/disk.vmdk", "vm2/disk.vmdk", "ds1", 11},
        {"vm1/disk.vmdk", "vm1/disk.vmdk", "ds2", 11}, /* same folder name, other export */
        {"vm1/disk.vmdk", "vm10/disk.vmdk", "ds1", 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dstExport + ":" + c.dst);
        // Emptied so that index 0 below is this case's request and not the first one of the table.
        array.calls.clear();
        expect_result(veltra_clonefile_41(c.src, c.dst, &session, c.dstExport), 0, 0, 0);
        ASSERT_EQ(array.calls.size(), 1u);
        EXPECT_EQ(array.calls[0].size(), c.ops);
        if (c.ops == 11) {
            EXPECT_EQ(array.ops(0), kCloneNoCreateOps);
            std::vector<std::string> names = array.lookups(0);
            // The source takes names 0 to 2 (ds1, vm1, disk.vmdk), so the name at 3 is the export
            // the target's walk starts from.
            EXPECT_EQ(names.at(3), c.dstExport);
            EXPECT_TRUE(array.calls[0].back().clone);
            EXPECT_EQ(array.calls[0].back().text, version()) << "names the source export";
        }
    }
}

TEST_F(Nfs41OffloadTest, AMissingTargetFallsBackOnceToCreation) {
    const std::string ctx = "[NFSv4.1] [veltra_clonefile_no_create_41 from vm1/disk.vmdk -> "
                            "vm2/disk.vmdk] ";
    // Position 9 is the LOOKUP of the target file. NFS4ERR_NOENT exactly there means that the
    // folder exists and the file does not, the one case that creating the file can mend.
    array.script.push_back(answer_fail_at(9, NFS4ERR_NOENT));
    expect_result(veltra_clonefile_41("vm1/disk.vmdk", "vm2/disk.vmdk", &session, "ds1"), 0, 0, 0);
    ASSERT_EQ(array.calls.size(), 2u);
    EXPECT_EQ(array.ops(0), kCloneNoCreateOps);
    EXPECT_EQ(array.ops(1), kCloneWithCreateOps);
    EXPECT_EQ(array.calls[1][9].text, "disk.vmdk");
    // The fallback is a request of its own with the next sequence value; the first one was run by
    // the server up to its failing LOOKUP and has used up value 1.
    EXPECT_EQ(array.calls[0][0].sequenceid, 1u);
    EXPECT_EQ(array.calls[1][0].sequenceid, 2u);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  W("[NFSv4.1] clone from vm1/disk.vmdk to vm2/disk.vmdk failed with NFS status 2 "
                    "in Nms: prepare_compond=N clone_file_no_create_compond=N\n"),
                  W(ctx + "LOOKUP op @ 9 failed with 2\n"), "<session parameters>",
                  W("[NFSv4.1] Calling clone with create for clone from vm1/disk.vmdk to "
                    "vm2/disk.vmdk\n"),
                  L("[NFSv4.1] successful clone from vm1/disk.vmdk to vm2/disk.vmdk completed in "
                    "Nms: prepare_compond=N veltra_clonefile_with_create=N\n")}));

    /* No second fallback, and none below a missing folder or on another
     * failure of the target's LOOKUP. */
    struct Case {
        const char *what;
        // Answers are used in order. In the first case the second answer meets the request with
        // creation, where position 8 is the LOOKUP of the folder vm2.
        std::vector<Answer> answers;
        size_t calls;
        // Three cases end in NFS4ERR_NOENT, as the fallback's trigger does, but at other positions
        // or in the second request: status and position together decide. In the case of
        // NFS4ERR_ACCESS the position is right and the status is not.
        int32_t nfs;
    } cases[] = {
        {"the creation fails too",
         {answer_fail_at(9, NFS4ERR_NOENT), answer_fail_at(8, NFS4ERR_NOENT)},
         2,
         NFS4ERR_NOENT},
        {"the folder is missing", {answer_fail_at(8, NFS4ERR_NOENT)}, 1, NFS4ERR_NOENT},
        {"the target's LOOKUP fails otherwise",
         {answer_fail_at(9, NFS4ERR_ACCESS)},
         1,
         NFS4ERR_ACCESS},
        {"the vendor operation fails", {answer_fail_at(10, NFS4ERR_NOENT)}, 1, NFS4ERR_NOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        array.calls.clear();
        for (const Answer &a : c.answers)
            array.script.push_back(a);
        expect_result(veltra_clonefile_41("vm1/disk.vmdk", "vm2/disk.vmdk", &session, "ds1"), 0,
                      c.nfs, 0);
        EXPECT_EQ(array.calls.size(), c.calls);
        // An answer left over would mean that a request expected by the case was not sent, and it
        // would wrongly answer the next case.
        EXPECT_TRUE(array.script.empty());
    }
}

TEST_F(Nfs41OffloadTest, ACloneWithoutCreationThatGetsNoReply) {
    array.script.push_back(answer_rpc(RPC_TIMEDOUT));
    // The two variants report silence differently: without creation the code stands in the status
    // alone, with creation (below) also in the RPC field. Neither falls back, as nothing is known
    // about the target.
    expect_result(veltra_clonefile_41("vm1/disk.vmdk", "vm2/disk.vmdk", &session, "ds1"),
                  RPC_TIMEDOUT, 0, 0);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           W("VAAI clone compound from vm1/disk.vmdk to vm2/disk.vmdk failed with "
                             "RPC status 5 in Nms: prepare_compond=N "
                             "clone_file_no_create_compond=N\n")});
    /* With creation, no line at all. */
    clear_fixed_log();
    array.script.push_back(answer_rpc(RPC_TIMEDOUT));
    expect_result(veltra_clonefile_41("vm1/disk.vmdk", "vm1/c.vmdk", &session, "ds1"), RPC_TIMEDOUT,
                  0, RPC_TIMEDOUT);
    EXPECT_TRUE(lines().empty());
}

TEST_F(Nfs41OffloadTest, ATargetLeftOpenByAFailedCloneIsClosedSeparately) {
    // Values unlike the "current stateid" (1 and zeros) of the request's own CLOSE, so the
    // separate CLOSE can be seen to use what the OPEN returned.
    const stateid4 openState = {3, {0xA, 0xB}, 0xC};
    // Fills the results at 9 (OPEN) and 10 (GETFH) with a stateid and a handle, which are what the
    // client has to remember for closing the file later.
    auto opened = [openState](ScriptedReply &r) {
        r.at(9).nfs_resop4_u.opopen.OPEN4res_u.resok4.stateid = openState;
        nfs_fh4 &fh = r.at(10).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
        fh.nfs_fh4_len = 4;
        memcpy(fh.nfs_fh4_val, "\xde\xad\xbe\xef", 4);
    };
    // How the target is to be closed: not at all because the OPEN failed, by the handle from
    // GETFH, or by walking its path when the stateid is known but the handle is not.
    enum Close { None, ByHandle, ByPath };
    struct Case {
        const char *what;
        size_t failAt;
        int32_t status;
        Close close;
    } cases[] = {
        {"the vendor operation fails", 11, NFS4ERR_NOTSUPP, ByHandle},
        {"the CLOSE in the request fails", 12, NFS4ERR_BAD_STATEID, ByHandle},
        {"the OPEN fails", 9, NFS4ERR_ACCESS, None},
        // Opened, but without a handle to close it by: found by its path.
        {"the GETFH fails", 10, NFS4ERR_SERVERFAULT, ByPath},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        array.calls.clear();
        clear_fixed_log();
        int before = session.sequence_id;
        // The reply is filled before it is made to fail, so the results ahead of the failing one
        // carry the open's data. With failure at 10 the stateid at 9 remains and the handle is
        // lost.
        array.script.push_back([&](const SentCompound &, ScriptedReply &r) {
            opened(r);
            r.failAt(c.failAt, c.status);
        });
        expect_result(veltra_clonefile_41("vm1/disk.vmdk", "vm1/c.vmdk", &session, "ds1"), 0,
                      c.status, 0);
        ASSERT_EQ(array.calls.size(), c.close != None ? 2u : 1u);
        // The separate CLOSE takes a sequence value too: two requests move the counter by 2, one
        // by 1.
        EXPECT_EQ(session.sequence_id, before + (int)array.calls.size());
        std::vector<std::string> got = lines();
        ASSERT_FALSE(got.empty());
        std::string failed = W("[NFSv4.1] clone from vm1/disk.vmdk to vm1/c.vmdk failed with NFS "
                               "status " +
                               std::to_string(c.status) +
                               " in Nms: prepare_compond=N veltra_clonefile_with_create=N\n");
        if (c.close == None) {
            EXPECT_EQ(got.at(0), failed);
            continue;
        }
        size_t closeAt;
        if (c.close == ByHandle) {
            EXPECT_EQ(array.ops(1), (std::vector<int32_t>{OP_SEQUENCE, OP_PUTFH, OP_CLOSE}));
            EXPECT_EQ(array.calls[1][1].handle, "\xde\xad\xbe\xef");
            // CLOSE follows SEQUENCE and PUTFH here. In the walk by path it comes after three
            // LOOKUPs and is therefore at 5.
            closeAt = 2;
        } else {
            EXPECT_EQ(array.ops(1), (std::vector<int32_t>{OP_SEQUENCE, OP_PUTROOTFH, OP_LOOKUP,
                                                          OP_LOOKUP, OP_LOOKUP, OP_CLOSE}));
            EXPECT_EQ(array.calls[1][2].text, "ds1");
            EXPECT_EQ(array.calls[1][3].text, "vm1");
            EXPECT_EQ(array.calls[1][4].text, "c.vmdk");
            closeAt = 5;
        }
        // The stateid must be sent in full now. "Current stateid" has a meaning only inside the
        // COMPOUND that did the OPEN, and this is another one.
        const stateid4 &sent = array.calls[1][closeAt].close.open_stateid;
        EXPECT_EQ(sent.seqid, 3u);
        EXPECT_EQ(sent.clientid.server_verifier, 0xAu);
        EXPECT_EQ(sent.clientid.clientid, 0xBu);
        EXPECT_EQ(sent.StateIdentifier, 0xCu);
        const char *op = c.failAt == 11   ? "VAAI op @ 11"
                         : c.failAt == 12 ? "close op @ 12"
                                          : "GETFH op @ 10";
        // The line of the close comes first: the target is closed before the clone's failure is
        // reported. The result given to the caller stays that of the clone, although the close
        // succeeded.
        EXPECT_EQ(got, (std::vector<std::string>{
                           L("[NFSv4.1] closing of file vm1/c.vmdk completed in Nms: "
                             "close_file=N\n"),
                           failed,
                           W("[NFSv4.1] [veltra_clonefile_with_create_41 from vm1/disk.vmdk -> "
                             "vm1/c.vmdk] " +
                             std::string(op) + " failed with " + std::to_string(c.status) + "\n"),
                           "<session parameters>"}));
    }
}

TEST_F(Nfs41OffloadTest, ADryRunLooksUpTheSourceAndTheTargetsFolderOnly) {
    // The target ends in a slash and still counts as the name "clone.vmdk" in the folder vm2/sub.
    // That last name is not looked up, so a target that does not exist yet does not fail the dry
    // run.
    expect_result(
        veltra_clonefile_dry_run_41("vm1/disk.vmdk", "vm2/sub/clone.vmdk/", &session, "ds2"), 0, 0,
        0);
    ASSERT_EQ(array.calls.size(), 1u);
    EXPECT_EQ(array.ops(0),
              (std::vector<int32_t>{OP_SEQUENCE, OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_LOOKUP,
                                    OP_PUTROOTFH, OP_LOOKUP, OP_LOOKUP, OP_LOOKUP}))
        << "no OPEN, no vendor operation";
    EXPECT_EQ(array.lookups(0),
              (std::vector<std::string>{"ds1", "vm1", "disk.vmdk", "ds2", "vm2", "sub"}));
    EXPECT_EQ(lines(), std::vector<std::string>{
                           L("[NFSv4.1] dry run of clone from vm1/disk.vmdk to vm2/sub/clone.vmdk/ "
                             "completed in Nms: prepare_compound=N clone_dry_run_compound=N\n")});

    clear_fixed_log();
    // Position 4 is the source file. The target c.vmdk has no folder of its own, so its walk
    // consists of the export alone.
    array.script.push_back(answer_fail_at(4, NFS4ERR_NOENT));
    expect_result(veltra_clonefile_dry_run_41("vm1/disk.vmdk", "c.vmdk", &session, "ds1"), 0,
                  NFS4ERR_NOENT, 0);
    EXPECT_EQ(array.lookups(1), (std::vector<std::string>{"ds1", "vm1", "disk.vmdk", "ds1"}))
        << "a target right below the export";
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  W("[NFSv4.1] dry run of clone from vm1/disk.vmdk to c.vmdk failed with NFS "
                    "status 2 in Nms: prepare_compound=N clone_dry_run_compound=N\n"),
                  W("[NFSv4.1] [veltra_clonefile_dry_run_41 from vm1/disk.vmdk -> c.vmdk] LOOKUP "
                    "op @ 4 failed with 2\n"),
                  "<session parameters>"}));

    clear_fixed_log();
    array.script.push_back(answer_rpc(RPC_TIMEDOUT));
    expect_result(veltra_clonefile_dry_run_41("vm1/disk.vmdk", "vm1/c.vmdk", &session, "ds1"),
                  RPC_TIMEDOUT, 0, 0);
    EXPECT_EQ(lines().size(), 1u);
    // An empty source path names no file, so the call gives up locally; the three requests counted
    // next are the ones before it.
    expect_result(veltra_clonefile_dry_run_41("", "vm1/c.vmdk", &session, "ds1"), -1, 0, 0);
    EXPECT_EQ(array.calls.size(), 3u);
}

TEST_F(Nfs41OffloadTest, SupportCheckDecisions) {
    const std::string done = L("[NFSv4.1] support check on server 192.0.2.9 backing datastore ds1 "
                               "completed in Nms: prepare_compound=N vaai_support_compound=N\n");
    const std::string notSupported = W("The Veltra version on the server 192.0.2.9 backing "
                                       "datastore ds1 does not support VAAI \n");
    const std::string ctx =
        "[NFSv4.1] [veltra_vaai_support_41 on -> server 192.0.2.9 backing datastore ds1] ";
    // A server that does not know an operation answers with OP_ILLEGAL in place of the operation's
    // number. Both the status and the result's kind have to be changed to imitate that.
    auto illegal = [](const SentCompound &, ScriptedReply &r) {
        r.failAt(3, NFS4ERR_OP_ILLEGAL);
        r.at(3).resop = OP_ILLEGAL;
    };
    // Result 10044 (NFS4ERR_OP_ILLEGAL) is the verdict "not supported". It is also given when the
    // vendor result is absent from a successful reply and when the export's LOOKUP asks for other
    // security. A refused SEQUENCE, a vendor operation failing for another reason and a missing
    // reply keep their own codes, without that verdict. A missing export gives 0 and a warning.
    struct Case {
        const char *what;
        Answer answer;
        ret_code_t result;
        std::vector<std::string> lines;
    } cases[] = {
        {"supported", nullptr, {0, 0, 0}, {done}},
        {"the vendor operation is illegal", illegal, {0, 10044, 0}, {notSupported, done}},
        {"the vendor operation fails",
         answer_fail_at(3, NFS4ERR_NOTSUPP),
         {0, 10004, 0},
         {W("Request to check for VAAI support on server 192.0.2.9 backing datastore ds1 failed "
            "with NFS status 10004 \n"),
          done}},
        {"success without the vendor result",
         [](const SentCompound &, ScriptedReply &r) { r.results.pop_back(); },
         {0, 10044, 0},
         {notSupported, done}},
        {"the export's LOOKUP needs other security",
         answer_fail_at(2, NFS4ERR_WRONGSEC),
         {0, 10044, 0},
         {W(ctx + "LOOKUP op @ 2 failed with 10016\n"), "<session parameters>", notSupported,
          done}},
        {"the SEQUENCE is refused: no check was made",
         answer_fail_at(0, NFS4ERR_DELAY),
         {0, 10008, 0},
         {W(ctx + "SEQUENCE op @ 0 failed with 10008\n"), "<session parameters>", done}},
        {"the export is missing",
         answer_fail_at(2, NFS4ERR_NOENT),
         {0, 0, 0},
         {W(ctx + "LOOKUP op @ 2 failed with 2\n"), "<session parameters>", done}},
        {"no reply",
         answer_rpc(RPC_TIMEDOUT),
         {RPC_TIMEDOUT, 0, 0},
         {W("Request to check for VAAI support on server 192.0.2.9 backing datastore ds1 failed "
            "with RPC status 5. \n"),
          done}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        array.calls.clear();
        clear_fixed_log();
        // A null answer adds nothing to the script, which leaves the request to succeed by
        // default.
        if (c.answer)
            array.script.push_back(c.answer);
        ret_code_t r = veltra_vaai_support_41(&session);
        expect_result(r, c.result.status, c.result.nfs_status, c.result.rpc_status);
        EXPECT_EQ(lines(), c.lines);
        ASSERT_EQ(array.calls.size(), 1u);
        EXPECT_EQ(array.ops(0),
                  (std::vector<int32_t>{OP_SEQUENCE, OP_PUTROOTFH, OP_LOOKUP, OP_VAAI_EXTENSION}));
        EXPECT_EQ(array.lookups(0), std::vector<std::string>{"ds1"});
        // The check asks for statistics on the export's root: the flag that changes nothing on the
        // server.
        EXPECT_TRUE(array.calls[0][3].estats && !array.calls[0][3].clone &&
                    !array.calls[0][3].reserve);
    }
}

TEST_F(Nfs41OffloadTest, RequestsGivenUpBeforeSendingKeepTheSequenceValue) {
    // 130 folder names, d0 to d129. With SEQUENCE, PUTROOTFH, the export's LOOKUP and the vendor
    // operation, a stat of this path needs 134 operations, above the 128 a request can hold.
    std::string deep;
    for (int i = 0; i < 130; i++)
        deep += "d" + std::to_string(i) + "/";
    // As a clone target it needs still more: 6 operations up to SAVEFH, then PUTROOTFH, the
    // export, 130 folders, the file and the vendor operation, 140 in all.
    std::string deepDisk = deep + "disk.vmdk";
    struct Case {
        const char *what;
        std::function<ret_code_t()> call;
        size_t lines; /* the refusal's own line, if any */
    } cases[] = {
        {"a clone from the export's root",
         [&] { return veltra_clonefile_41("", "vm1/c.vmdk", &session, "ds1"); }, 0},
        {"a clone onto the export's root",
         [&] { return veltra_clonefile_41("vm1/a.vmdk", "//", &session, "ds1"); }, 0},
        {"a reservation of the export's root",
         [&] { return veltra_reserve_space_41("/", &session); }, 0},
        {"a clone with creation onto no disk name",
         [&] { return veltra_clonefile_41("vm1/a.vmdk", "vm1/notes.txt", &session, "ds1"); }, 0},
        {"a stat past 128 operations",
         [&] {
             uint64_t s = 0, u = 0;
             VixDiskLibNasPluginAllocType t;
             return veltra_lookup_41(deep.c_str(), &session, &s, &u, &t);
         },
         1},
        {"a clone past 128 operations",
         [&] { return veltra_clonefile_41("vm1/a.vmdk", deepDisk.c_str(), &session, "ds1"); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_fixed_log();
        // Taken before the call and compared after the argument cache has been released, because a
        // record kept for reuse would look like a leak.
        size_t heap = heapInUse();
        expect_result(c.call(), -1, 0, 0);
        release_compound_args_cache();
        EXPECT_EQ(heapInUse(), heap);
        EXPECT_TRUE(array.calls.empty());
        // The value must stay at 1: the server expects the next one in order, so a number used up
        // without being sent would leave a gap on the slot.
        EXPECT_EQ(session.sequence_id, 1);
        EXPECT_EQ(lines().size(), c.lines);
    }
    /* The next request goes out with the value none of them used. */
    EXPECT_EQ(veltra_vaai_support_41(&session).nfs_status, 0);
    // The loop asserted that nothing had been sent, so this is the first request the array sees.
    ASSERT_EQ(array.calls.size(), 1u);
    EXPECT_EQ(array.calls[0][0].sequenceid, 1u);
}

// What CREATE_SESSION granted bounds every request: one that needs more
// operations fails at once, sends nothing, keeps the sequence value and
// says why; one that fits goes out.
TEST_F(Nfs41OffloadTest, ARequestBeyondTheGrantedOperationsIsNotSent) {
    // The first number is the limit on operations per request, here 5: one below a statistics
    // request for a file in a folder and one above the support check.
    session.granted = {5, 1, 65536, 65536};
    uint64_t size = 0, used = 0;
    VixDiskLibNasPluginAllocType type;
    const std::string tail = " on server 192.0.2.9 datastore ds1 needs ";
    struct Case {
        const char *what;
        std::function<ret_code_t()> call;
        const char *name;
        // Operations the request needs in full, SEQUENCE included: 6 for a walk of three names
        // with the vendor operation, 13 and 11 for the two clone variants.
        int ops;
    } cases[] = {
        {"statx", [&] { return veltra_lookup_41("vm1/disk.vmdk", &session, &size, &used, &type); },
         "veltra_lookup_41", 6},
        {"reservation", [&] { return veltra_reserve_space_41("vm1/disk.vmdk", &session); },
         "veltra_reserve_space_41", 6},
        {"clone with creation",
         [&] { return veltra_clonefile_41("vm1/a.vmdk", "vm1/b.vmdk", &session, "ds1"); },
         "veltra_clonefile_with_create_41", 13},
        {"clone onto an existing target",
         [&] { return veltra_clonefile_41("vm1/a.vmdk", "vm2/b.vmdk", &session, "ds1"); },
         "veltra_clonefile_no_create_41", 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_fixed_log();
        // Status -1 says that nothing was sent; the NFS code beside it tells this refusal from the
        // other local ones, which leave it 0.
        expect_result(c.call(), -1, NFS4ERR_TOO_MANY_OPS, 0);
        EXPECT_TRUE(array.calls.empty());
        EXPECT_EQ(session.sequence_id, 1);
        std::vector<std::string> got = lines();
        ASSERT_EQ(got.size(), 1u);
        // The line holds the session's id in its middle, which is not compared: the text before it
        // is checked as a prefix (rfind at position 0) and the text after it by searching.
        EXPECT_EQ(got[0].rfind(W(std::string("[NFSv4.1] ") + c.name + tail + std::to_string(c.ops) +
                                 " operations in one request; session ["),
                               0),
                  0u)
            << got[0];
        EXPECT_NE(got[0].find("] was granted 5 (ca_maxoperations): nothing sent\n"),
                  std::string::npos)
            << got[0];
    }
    /* The support check's four operations fit. */
    clear_fixed_log();
    expect_result(veltra_vaai_support_41(&session), 0, 0, 0);
    ASSERT_EQ(array.calls.size(), 1u);
    EXPECT_EQ(array.calls[0][0].sequenceid, 1u);
}

// A SEQUENCE refused for a reason other than a lost session (which the
// session's re-establishment handles) left the slot where it was.
TEST_F(Nfs41OffloadTest, OnlyASequenceTheServerRefusedGivesItsValueBack) {
    // Two reservations are sent for each case, and the sequence value of the second shows what
    // became of the first one's.
    struct Case {
        const char *what;
        Answer answer;
        bool consumed;
    } cases[] = {
        {"the array is busy", answer_fail_at(0, NFS4ERR_DELAY), false},
        {"the request did not decode", answer_fail_at(0, NFS4ERR_BADXDR), false},
        /* The server holds this value already (a retry it cannot answer,
         * a false retry): the next request takes the next one. */
        {"a retry without a cached reply", answer_fail_at(0, NFS4ERR_RETRY_UNCACHED_REP), true},
        {"a false retry", answer_fail_at(0, NFS4ERR_SEQ_FALSE_RETRY), true},
        {"a later operation fails", answer_fail_at(4, NFS4ERR_NOENT), true},
        {"no reply", answer_rpc(RPC_TIMEDOUT), true},
        {"success", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        array.calls.clear();
        // Starting at 40, a consumed value makes the second request carry 41 and leaves 42. A
        // value given back is sent again, so the second request carries 40 and leaves 41.
        session.sequence_id = 40;
        if (c.answer)
            array.script.push_back(c.answer);
        veltra_reserve_space_41("vm1/disk.vmdk", &session);
        veltra_reserve_space_41("vm1/disk.vmdk", &session);
        ASSERT_EQ(array.calls.size(), 2u);
        EXPECT_EQ(array.calls[0][0].sequenceid, 40u);
        EXPECT_EQ(array.calls[1][0].sequenceid, c.consumed ? 41u : 40u);
        EXPECT_EQ(session.sequence_id, c.consumed ? 42 : 41);
    }
    /* A clone that falls back: each of its requests settles its own value. */
    array.calls.clear();
    session.sequence_id = 1;
    // The first request, sent with 1, fails at the target's LOOKUP and has used its value. The
    // fallback goes out with 2, is refused at its SEQUENCE and gives 2 back, so the counter ends
    // at 2 and not at 3.
    array.script.push_back(answer_fail_at(9, NFS4ERR_NOENT));
    array.script.push_back(answer_fail_at(0, NFS4ERR_DELAY));
    veltra_clonefile_41("vm1/disk.vmdk", "vm2/disk.vmdk", &session, "ds1");
    ASSERT_EQ(array.calls.size(), 2u);
    EXPECT_EQ(array.calls[1][0].sequenceid, 2u);
    EXPECT_EQ(session.sequence_id, 2);
}

// An array with a reply cache per sequence value (as RFC 5661's slots
// have): a request that comes again with a value it has answered gets that
// answer again, whatever the request asks now.
struct ReplyCache {
    // Replies by session and sequence value. What the request asks is not part of the key, which
    // is the point: a value used twice brings back the old reply even for another kind of request.
    std::map<std::pair<uint64_t, uint32_t>, ScriptedReply> replies;
    int replays = 0;

    // Both halves of the session id are folded into one number, so that a new session that counts
    // from the start again does not meet the old one's replies. The request must hold at least one
    // operation; answer() checks that before it calls this.
    static std::pair<uint64_t, uint32_t> keyOf(const SentCompound &rq) {
        return {rq.at(0).sessionid.sessionid ^ rq.at(0).sessionid.clientid.clientid,
                rq.at(0).sequenceid};
    }
    /* The array's answer; spoil turns the reply sent into a lie, after the
     * array ran the request and kept its true reply. */
    Answer answer(std::function<void(ScriptedReply &)> spoil = nullptr) {
        // The answer points back at this cache and at nothing else of the case. Entries that
        // outlive the cache must not be run, which is why the test clears the script before each
        // new case.
        return [this, spoil](const SentCompound &rq, ScriptedReply &reply) {
            // Requests that make or destroy a session do not start with SEQUENCE and have no slot,
            // so they are neither stored nor replayed.
            if (rq.empty() || rq[0].op != OP_SEQUENCE)
                return;
            auto key = keyOf(rq);
            auto it = replies.find(key);
            if (it != replies.end()) {
                replays++;
                reply = it->second;
                return;
            }
            // The statistics are filled in before the reply is stored, so a replay would hand a
            // reservation a complete and believable statx reply.
            if (rq.back().op == OP_VAAI_EXTENSION && rq.back().estats)
                answer_estats(4096, 4096, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_EZT)(rq, reply);
            // Stored before it is spoiled: the array did the work and remembers the true reply,
            // while the client sees the false one.
            replies[key] = reply;
            if (spoil)
                spoil(reply);
        };
    }
};

// A reply that contradicts its request is not believed: the request fails
// with NFS4ERR_SERVERFAULT and a line that says what was wrong, the old
// session is destroyed and a new one made before the next request, and no
// sequence value the array may have used is sent again, so its reply cache
// never answers a reservation with an earlier statx's reply.
TEST_F(Nfs41OffloadTest, AContradictoryReplyEndsTheSlotsUse) {
    struct Case {
        const char *what;
        std::function<void(ScriptedReply &)> spoil;
        const char *why;
    } cases[] = {
        {"a refused SEQUENCE in a COMPOUND that claims success",
         [](ScriptedReply &r) {
             // One result is left and its first four bytes, the status at the head of the result,
             // are set to a refusal. The COMPOUND's own status still says success, and both can't
             // be true.
             r.results.resize(1);
             int32_t lost = NFS4ERR_BADSESSION;
             memcpy(&r.results[0].nfs_resop4_u, &lost, sizeof lost);
         },
         "a refused SEQUENCE in a COMPOUND of another status, status 10052, 1 results"},
        {"the reply of the value before",
         [](ScriptedReply &r) {
             // The request went out with 5 and the reply now speaks of 4, as a late answer to the
             // request before would.
             r.at(0).nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4.sr_sequenceid--;
         },
         "a SEQUENCE result for another sequence value, status 0, 6 results"},
        {"another session's reply",
         [](ScriptedReply &r) {
             // Flipping the lowest bit is enough to make it another session's id.
             r.at(0).nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4.sr_sessionid.sessionid ^= 1;
         },
         "a SEQUENCE result for another session, status 0, 6 results"},
        {"another slot's reply",
         [](ScriptedReply &r) {
             r.at(0).nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4.sr_slotid = 3;
             r.at(0).nfs_resop4_u.opsequence.SEQUENCE4res_u.sr_resok4.sr_highest_slotid = 7;
         },
         "a SEQUENCE result for another slot, status 0, 6 results"},
        {"results after a refused SEQUENCE",
         [](ScriptedReply &r) {
             // Here the two statuses agree, but a COMPOUND ends at its first failing operation, so
             // the five results after the refused SEQUENCE can't belong to it.
             int32_t busy = NFS4ERR_DELAY;
             memcpy(&r.results[0].nfs_resop4_u, &busy, sizeof busy);
             r.status = NFS4ERR_DELAY;
         },
         "results after a refused SEQUENCE, status 10008, 6 results"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        array.calls.clear();
        array.script.clear();
        clear_fixed_log();
        // The case before has replaced the session, so id, sequence value and the mark for a new
        // session are put back to a known start.
        session.sessionid = {{7, 8}, 0x0102030405060708ULL};
        session.sequence_id = 5;
        session.needsNewSession = false;
        ReplyCache cache;
        // The first reply is spoiled and the eight after it are honest, enough for making the new
        // session and for the reservation that follows.
        array.script.push_back(cache.answer(c.spoil));
        for (int i = 0; i < 8; i++)
            array.script.push_back(cache.answer());

        uint64_t size = 77, used = 77;
        VixDiskLibNasPluginAllocType type = VIXDISKLIB_NASPLUGIN_FILE_ALLOC_UNKNOWN;
        expect_result(veltra_lookup_41("vm1/disk.vmdk", &session, &size, &used, &type), 0,
                      NFS4ERR_SERVERFAULT, 0);
        EXPECT_EQ(size, 77u) << "nothing of the reply believed";
        std::vector<std::string> got = lines();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].rfind(W("[NFSv4.1] reply on session ["), 0), 0u) << got[0];
        EXPECT_NE(got[0].find(std::string("] to server 192.0.2.9 for datastore ds1 contradicts "
                                          "its request (") +
                              c.why + "); the request fails and the session is re-established\n"),
                  std::string::npos)
            << got[0];
        // The mark is set when a session has to be replaced before its next use; it is clear again
        // because the failing call has already made the new one.
        EXPECT_FALSE(session.needsNewSession) << "re-established at once";
        /* The old session goes first. */
        ASSERT_GE(array.calls.size(), 2u);
        EXPECT_EQ(array.ops(1), std::vector<int32_t>{OP_DESTROY_SESSION});

        // The number of requests that re-establishing takes is not fixed here, so the reservation
        // is counted from this point on.
        size_t before = array.calls.size();
        expect_result(veltra_reserve_space_41("vm1/disk.vmdk", &session), 0, 0, 0);
        ASSERT_EQ(array.calls.size(), before + 1);
        // Session id and sequence value are checked as a pair. A new session may count through 5
        // again, and the old id may not come back with 5.
        const SentOp &seq = array.calls.back()[0];
        EXPECT_FALSE(seq.sessionid.sessionid == 0x0102030405060708ULL && seq.sequenceid == 5u)
            << "the value the array used is not sent again";
        EXPECT_TRUE(array.calls.back().back().reserve);
        EXPECT_EQ(cache.replays, 0) << "a cached reply answered another request";
    }
}

// The waits between attempts at re-establishing a session, recorded and
// skipped: the request's deadline, on the realtime clock, decides how many
// are made.
std::vector<unsigned> gSlept;

} // namespace

// Defined in the test program, this takes the place of the C library's sleep() for the code linked
// with it. It stands outside the unnamed namespace because it needs external linkage for that.
// Returning 0 means that the full time was slept, so the caller does not wait for a rest.
extern "C" unsigned int sleep(unsigned int seconds) {
    gSlept.push_back(seconds);
    return 0;
}

namespace {

// Splits the number into whole seconds and a fraction and carries an overflow of the nanoseconds.
// For 2.5 at a clock of 100.7 s the nanoseconds add up to 1.2e9: tv_sec becomes 100 + 2 + 1 = 103
// and tv_nsec 200000000. A whole negative number such as -1 has no fraction and gives a time in
// the past.
struct timespec seconds_from_now(double seconds) {
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    long ns = at.tv_nsec + (long)((seconds - (long)seconds) * 1e9);
    at.tv_sec += (time_t)seconds + ns / 1000000000;
    at.tv_nsec = ns % 1000000000;
    return at;
}

// Re-establishing a lost session and sending the request again share the
// request's deadline: attempt i is followed by a wait of i seconds only
// when the deadline is still further away, and a request whose session
// came back too late is not sent again.
TEST_F(Nfs41OffloadTest, ReEstablishmentAndTheResendEndWithTheRequestsDeadline) {
    // Makes an array on which the session stays lost: vendor requests are told NFS4ERR_BADSESSION
    // and each CREATE_SESSION is counted and refused. Other requests of the recovery succeed. The
    // counter belongs to the case, which outlasts the requests it sends.
    auto lostThenRefused = [](size_t *creations) {
        return [creations](const SentCompound &rq, ScriptedReply &r) {
            if (rq[0].op == OP_SEQUENCE && rq.back().op == OP_VAAI_EXTENSION)
                r.failAt(0, NFS4ERR_BADSESSION);
            if (rq[0].op == OP_CREATE_SESSION) {
                ++*creations;
                r.failAt(0, NFS4ERR_SERVERFAULT);
            }
        };
    };
    struct Case {
        const char *what;
        double deadline; /* seconds from now */
        // Since the waits are skipped, the clock hardly moves and each wait is held against almost
        // the full deadline. With 2.5 s the waits of 1 and 2 fit and the one of 3 does not, so
        // three attempts are made. With 60 s all nine waits fit and the tenth attempt is the last.
        std::vector<unsigned> slept;
    } cases[] = {
        {"room for two waits", 2.5, {1, 2}},
        {"room for one", 1.5, {1}},
        {"room for none: one attempt", 0.5, {}},
        {"the whole minute: the attempts run out first", 60, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        array.calls.clear();
        array.script.clear();
        gSlept.clear();
        size_t creations = 0;
        // More entries than any case uses. If they ran out, the default success would bring the
        // session back and end the attempts early.
        for (int i = 0; i < 40; i++)
            array.script.push_back(lostThenRefused(&creations));
        const LockDeadline deadline{seconds_from_now(c.deadline)};
        // Handed over by address, so the deadline has to exist while the request runs; the next
        // case replaces it with its own.
        set_thread_request_deadline(&deadline);
        session.needsNewSession = false; /* each case on a session that serves */
        expect_result(veltra_reserve_space_41("vm1/disk.vmdk", &session), 0, NFS4ERR_SERVERFAULT,
                      0);
        EXPECT_EQ(gSlept, c.slept);
        // There is no wait after the last attempt, hence one attempt more than waits.
        EXPECT_EQ(creations, c.slept.size() + 1);
        EXPECT_TRUE(session.needsNewSession) << "the next request makes a session first";
    }
    session.needsNewSession = false;

    /* The session comes back, but after the deadline: not sent again. */
    array.calls.clear();
    array.script.clear();
    clear_fixed_log();
    gSlept.clear();
    array.script.push_back(answer_fail_at(0, NFS4ERR_BADSESSION));
    // A deadline already passed still allows one attempt, which succeeds here because only the
    // first reply is scripted. What is held back is the second sending, and the caller sees
    // RPC_TIMEDOUT although the array did reply.
    const LockDeadline passed{seconds_from_now(-1)};
    set_thread_request_deadline(&passed);
    expect_result(veltra_reserve_space_41("vm1/disk.vmdk", &session), RPC_TIMEDOUT, 0, 0);
    size_t reserves = 0;
    // Adds 1 for each request that ends in a vendor operation, which leaves out those that
    // replaced the session. One means the first sending only.
    for (size_t i = 0; i < array.calls.size(); i++)
        reserves += array.calls[i].back().op == OP_VAAI_EXTENSION;
    EXPECT_EQ(reserves, 1u);
    size_t notSent = 0;
    for (const std::string &l : lines())
        notSent += l.find("] to server 192.0.2.9 for datastore ds1 not sent again: its deadline "
                          "has passed\n") != std::string::npos;
    EXPECT_EQ(notSent, 1u);
    // The thread must not keep the address of a variable that ends with this test, as later tests
    // run on the same thread.
    set_thread_request_deadline(nullptr);
}

TEST_F(Nfs41OffloadTest, MemoryRunningOutGivesUpTheRequest) {
    /* Each allocation of a clone with creation in turn: the request is
     * refused with a Panic line, nothing is sent, nothing is left on the
     * heap, and the value is not consumed. */
    for (int budget = 0;; budget++) {
        SCOPED_TRACE(budget);
        clear_fixed_log();
        array.calls.clear();
        // Without this, the record kept from the round before would spare an allocation, and the
        // budget would no longer reach each one in turn.
        release_compound_args_cache();
        size_t heap = heapInUse();
        // Lets this many allocations through and refuses those after it: 0 hits the first one, 1
        // the second, and so on.
        fail_allocations_after(budget);
        array.onCall = allow_allocations; /* only the building may fail */
        ret_code_t r = veltra_clonefile_41("vm1/a.vmdk", "vm1/b.vmdk", &session, "ds1");
        int refused = refused_allocations();
        allow_allocations();
        release_compound_args_cache();
        // No refusal means that the budget covered everything the request needs, so each
        // allocation before has had its round and the loop can end.
        if (refused == 0) {
            expect_result(r, 0, 0, 0);
            EXPECT_EQ(session.sequence_id, 2);
            // Swapping with an empty vector gives its memory back, which clear() need not do; the
            // recorded request would otherwise count as a leak.
            std::vector<SentCompound>().swap(array.calls);
            EXPECT_EQ(heapInUse(), heap);
            break;
        }
        // Measured before the log is read, since reading it builds strings on the heap.
        EXPECT_EQ(heapInUse(), heap);
        expect_result(r, -1, 0, 0);
        EXPECT_TRUE(array.calls.empty());
        EXPECT_EQ(session.sequence_id, 1);
        EXPECT_FALSE(fixed_log_lines(FixedLogLevel::Panic).empty());
        // Ends the loop, which has no limit of its own, in case refusals go on however large the
        // budget is.
        ASSERT_LT(budget, 30);
    }
}

/* A session request's reply is decoded into its own record: every result
 * of a vendor request, its 16.5 KB one too, lies in the record's space. */
TEST_F(Nfs41OffloadTest, AReplysResultsLieInItsRequestsRecord) {
    // Goes through a request by hand in the order it needs: begin, the operations, ready, send,
    // and then the reply. The populate calls share rq.index, through which each one puts its
    // operation after the one before.
    Request41 rq(&session);
    ASSERT_TRUE(rq.begin("results test"));
    populate_putrootfh_args(rq.args(), &rq.index);
    populate_lookup_args(rq.args(), "vm1", &rq.index);
    populate_vaai_args(rq.args(), "ds1", &rq.index, FALSE, TRUE, FALSE);
    ASSERT_TRUE(rq.ready());
    ASSERT_EQ(rq.send(nullptr, "sent"), RPC_SUCCESS);
    const COMPOUND4res &res = rq.reply();
    // Three operations were added here; the fourth result is that of the SEQUENCE at the front.
    ASSERT_EQ(res.resarray.resarray_len, 4u);
    ASSERT_NE(res.space, nullptr);
    for (u_int i = 0; i < res.resarray.resarray_len; i++) {
        // Each result is a pointer, and it must fall between the start of the record's space and
        // the end of the part in use. One outside would have been allocated separately.
        const unsigned char *r = (const unsigned char *)res.resarray.resarray_val[i];
        EXPECT_TRUE(r >= res.space && r < res.space + res.space_used) << "result " << i;
    }
    EXPECT_EQ(wire_value(res.resarray.resarray_val[3]->resop), OP_VAAI_EXTENSION);
}

TEST_F(Nfs41OffloadTest, TheArgumentRecordNotAllocatedIsTheOperationsPanic) {
    struct Case {
        // The name expected in the Panic line. The two clone cases differ in the target's folder
        // alone, which selects the variant and with it the name.
        const char *name;
        std::function<ret_code_t()> call;
    } cases[] = {
        {"veltra_lookup_41",
         [&] {
             uint64_t s, u;
             VixDiskLibNasPluginAllocType t;
             return veltra_lookup_41("vm1/a.vmdk", &session, &s, &u, &t);
         }},
        {"veltra_reserve_space_41",
         [&] { return veltra_reserve_space_41("vm1/a.vmdk", &session); }},
        {"veltra_clonefile_with_create_41",
         [&] { return veltra_clonefile_41("vm1/a.vmdk", "vm1/b.vmdk", &session, "ds1"); }},
        {"veltra_clonefile_no_create_41",
         [&] { return veltra_clonefile_41("vm1/a.vmdk", "vm2/b.vmdk", &session, "ds1"); }},
        {"veltra_vaai_support_41", [&] { return veltra_vaai_support_41(&session); }},
        {"veltra_close_file_41",
         [&] {
             stateid4 s{};
             nfs_fh4 fh{};
             return veltra_close_file_41(&session, &s, &fh, "x");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_fixed_log();
        // A record still in the cache would be used again, and the calloc() that is to fail would
        // not be made.
        release_compound_args_cache();
        fail_callocs(true);
        ret_code_t r = c.call();
        // Switched off right after the call, before the checks run, so that the refusal meets the
        // request alone.
        fail_callocs(false);
        expect_result(r, -1, 0, 0);
        EXPECT_EQ(lines(),
                  std::vector<std::string>{"P " + kPrefix + "OoM in populate_compound_args in " +
                                           c.name + "\n"});
        EXPECT_TRUE(array.calls.empty());
        EXPECT_EQ(session.sequence_id, 1);
    }
}

} // namespace
