// The offload primitives over NFSv4.1 end to end: the COMPOUND each one
// sends (the simulator's record of its operations and their statuses),
// what it returns, the lines it writes, the variants of the clone and
// their fallback, the support check, the array's failures, the requests
// given up before sending, and the version checks between datastores.
#include "e2e_fixture.h"

#include <sys/stat.h>

#include <algorithm>

#include "fast_clock.h"

using veltra_host::LogLevel;

namespace {

// The path below a mount point is what the request walks: the array is asked for the export's name
// and then for each folder and file after it, so the walk does not contain /vmfs/volumes.
const std::string kMount1 = "/vmfs/volumes/ds1";
const std::string kMount2 = "/vmfs/volumes/ds2";
// On the array this becomes the three LOOKUPs ds1, vm1 and disk-flat.vmdk. The lines written by
// the plug-in give it without the mount point, as vm1/disk-flat.vmdk.
const std::string kDisk = kMount1 + "/vm1/disk-flat.vmdk";
constexpr uint64_t kArrayA = 0x00000000A11A0001ULL;
// 8 MiB, of which SetUp writes only the first 64 KiB. The gap is what makes the disk thin before a
// reservation and fully allocated after it.
constexpr off_t kDiskSize = 8 << 20;
constexpr int kFast = 100;

// Status numbers of NFSv4.1 as the lines and the record give them.
constexpr int kNoEnt = 2, kNotSupp = 10004, kDelay = 10008, kOpIllegal = 10044;

// Shared by the extended stat and the reservation, which differ only in the flags of the last
// operation. Tests read operations by index (2 to 4 the walk, 5 the vendor operation), so a change
// of order here must be followed there.
const std::vector<std::string> kStatOps = {"SEQUENCE", "PUTROOTFH", "LOOKUP",
                                           "LOOKUP",   "LOOKUP",    "VAAI_EXTENSION"};
// Indexes 2 to 4 walk to the source, SAVEFH keeps its handle, and 6 to 8 walk to the target's
// folder. OPEN at 9 creates the target, GETFH at 10 returns the handle a later separate close
// needs, and the vendor operation at 11 runs before the CLOSE at 12.
const std::vector<std::string> kCloneWithCreateOps = {
    "SEQUENCE", "PUTROOTFH", "LOOKUP", "LOOKUP", "LOOKUP",         "SAVEFH", "PUTROOTFH",
    "LOOKUP",   "LOOKUP",    "OPEN",   "GETFH",  "VAAI_EXTENSION", "CLOSE"};
// The target is looked up rather than opened, which separates two failures: index 8 is the
// target's folder, index 9 the target itself. Only a missing target leads to the variant with
// creation.
const std::vector<std::string> kCloneNoCreateOps = {
    "SEQUENCE",  "PUTROOTFH", "LOOKUP", "LOOKUP", "LOOKUP",        "SAVEFH",
    "PUTROOTFH", "LOOKUP",    "LOOKUP", "LOOKUP", "VAAI_EXTENSION"};
// Sent when a compound stopped after its OPEN and before its CLOSE. A new request has no current
// filehandle, so PUTFH must set the one returned by GETFH.
const std::vector<std::string> kCloseOps = {"SEQUENCE", "PUTFH", "CLOSE"};
// The walk ends at the export, with no file named, so four operations are enough where a stat of a
// file one folder down takes six.
const std::vector<std::string> kSupportOps = {"SEQUENCE", "PUTROOTFH", "LOOKUP", "VAAI_EXTENSION"};

// This line is expected after failed stats too: "completed" tells that the request ended, and the
// result stands in the completion line that follows it.
std::string statxDone(const std::string &path) {
    return "VeltraQZNasPlugin: [NFSv4.1] lookup for file " + path +
           " completed in <N>ms: " + stages({"prepare_compound", "estats_compound"}) + "\n";
}
std::string reserveDone(const std::string &path) {
    return "VeltraQZNasPlugin: [NFSv4.1] reserve space for file " + path +
           " completed in <N>ms: " + stages({"prepare_compound", "reserve_space_compound"}) + "\n";
}
// Stage names are compared as they are logged. The clone lines have prepare_compond where the
// stat, reserve and support lines have prepare_compound, so the spellings must not be made uniform
// here alone.
std::string clonedWithCreate(const std::string &src, const std::string &dst) {
    return "VeltraQZNasPlugin: [NFSv4.1] successful clone from " + src + " to " + dst +
           " completed in <N>ms: " + stages({"prepare_compond", "veltra_clonefile_with_create"}) +
           "\n";
}
// The stage tells which variant failed: clone_file_no_create_compond or
// veltra_clonefile_with_create. The status is that of the operation that stopped the compound, for
// example 2 for a LOOKUP that found nothing.
std::string cloneFailed(const std::string &src, const std::string &dst, int status,
                        const char *stage) {
    return "VeltraQZNasPlugin: [NFSv4.1] clone from " + src + " to " + dst +
           " failed with NFS status " + std::to_string(status) +
           " in <N>ms: " + stages({"prepare_compond", stage}) + "\n";
}
std::string supportDone() {
    return "VeltraQZNasPlugin: [NFSv4.1] support check on server 127.0.0.2 backing datastore ds1 "
           "completed in <N>ms: " +
           stages({"prepare_compound", "vaai_support_compound"}) + "\n";
}
// The position counts from 0 and is the same index as in the array's record, so a LOOKUP reported
// at 9 is ops[9]. The operation's name can differ from the record's: VAAI here is VAAI_EXTENSION
// there.
std::string opFailed(const std::string &context, const char *op, int position, int status) {
    return "VeltraQZNasPlugin: [NFSv4.1] [" + context + "] " + op + " op @ " +
           std::to_string(position) + " failed with " + std::to_string(status) + "\n";
}
// The remote mount point is given without its leading slash, and localMPLen is computed from the
// mount point, 17 for /vmfs/volumes/ds1. Pointers and numbers that change from run to run are
// placeholders.
std::string sessionParams(const std::string &remoteMount, const std::string &localMount) {
    return "VeltraQZNasPlugin: info for session <P>: sequence id=<N>, fsType=NFS41, "
           "remoteIP=127.0.0.2, remoteMountPoint=" +
           remoteMount + ", localMountPoint=" + localMount +
           ", localMPLen=" + std::to_string(localMount.size()) +
           ", session->sessionid.clientid.clientid=<N>, "
           "session->sessionid.clientid.server_verifier=<N>, sessid=<N>\n";
}
// Wherever these tests compare the whole log, this line is expected together with an opFailed
// warning, and at Log level, so it belongs in logsAre and not in warningsAre. It is built from
// kMount1 at start-up, so it must stay below that definition.
const std::string kSessionParams = sessionParams("ds1", kMount1);
// The space before the line break is part of the expected text.
const std::string kNotSupported = "VeltraQZNasPlugin: The Veltra version on the server 127.0.0.2 "
                                  "backing datastore ds1 does not support VAAI \n";

// Operation 0 must be the SEQUENCE, which holds for whatever offloads() returns. A compound
// without operations makes at() throw instead of reading past the end.
uint64_t sequenceOf(const Compound41 &c) {
    return c.ops.at(0)["args"]["sequenceid"].asU64();
}
// A compound stops at its first failing operation, and those after it have no status in the
// record. They give -1, which no real status can equal because those are read as unsigned numbers.
int64_t statusOf(const JsonValue &op) {
    return op["status"].isNull() ? -1 : (int64_t)op["status"].asU64();
}

// Each test starts with one open NFSv4.1 session on ds1, an array serving both exports, and empty
// lines and records. The exact counts in the tests depend on that, and a test that checks in
// several steps clears both again in between.
class Offload41Test : public PluginE2E {
  protected:
    ExportDir ds1, ds2;
    ArrayProcess array;
    VixDiskLibNasPluginSessionID session = 0;
    Datastore datastore1 = nfs41Datastore("127.0.0.2", "/ds1", kMount1);
    Datastore datastore2 = nfs41Datastore("127.0.0.2", "/ds2", kMount2);
    // The only data in the source, at offset 0. Tests compare it after a reservation to see that
    // allocating the rest left it alone.
    const std::string disk = std::string(65536, 'a');

    void SetUp() override {
        PluginE2E::SetUp();
        ds1.writeSparseFile("vm1/disk-flat.vmdk", kDiskSize, {{0, disk}});
        ds1.mkdirs("vm2");
        // The content differs from the ds1 disk, so a clone that read the wrong export would not
        // compare equal.
        ds2.writeSparseFile("vm3/base-flat.vmdk", kDiskSize, {{4096, "base"}});
        ASSERT_TRUE(array.start("127.0.0.2", kArrayA, {{"/ds1", ds1.path()}, {"/ds2", ds2.path()}}))
            << array.error();
        ASSERT_EQ(start(datastore1, &session), (VixError)VIX_OK) << dumpLines();
        // Must come after start(): opening the session writes lines and sends requests of its own,
        // which would otherwise be counted as the test's.
        veltra_host::clear_captured_lines();
        array.clearRecords();
    }

    // The assertion leaves only this helper, not the calling test, which goes on after a rule was
    // refused. A rule with times=1 is used up by the first request it matches, so the next one is
    // served normally.
    void fault(const std::string &rule) { ASSERT_EQ(array.control("fault " + rule), "ok") << rule; }
    std::vector<Compound41> compounds() const { return compoundsOf(array); }

    // The offload requests only (session management left out).
    std::vector<Compound41> offloads() const {
        std::vector<Compound41> out;
        // CREATE_SESSION and DESTROY_SESSION arrive as compounds of their own without a SEQUENCE
        // in front, so the first name drops them. The size is tested before names[1] is read. The
        // order of arrival is kept, which the sequence checks need.
        for (const Compound41 &c : compounds())
            if (!c.names.empty() && c.names[0] == "SEQUENCE" && c.names.size() > 1 &&
                c.names[1] != "RECLAIM_COMPLETE")
                out.push_back(c);
        return out;
    }
};

TEST_F(Offload41Test, StatxReserveStatxAreOneCompoundEach) {
    StatX before = statx(session, kDisk);
    EXPECT_VIX(VIX_OK, before.status) << dumpLines();
    EXPECT_EQ(before.totalBytes, (uint64_t)kDiskSize);
    // st_blocks counts units of 512 bytes whatever the block size of the file system is.
    EXPECT_EQ(before.allocedBytes, (uint64_t)ds1.lstat("vm1/disk-flat.vmdk").st_blocks * 512);
    EXPECT_LT(before.allocedBytes, before.totalBytes);
    EXPECT_EQ(before.uniqueBytes, before.allocedBytes);
    EXPECT_EQ(before.allocType, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_THIN);

    EXPECT_VIX(VIX_OK, reserve(session, kDisk)) << dumpLines();
    // At least the size, not exactly: the file system may count blocks of its own for the file.
    EXPECT_GE((uint64_t)ds1.lstat("vm1/disk-flat.vmdk").st_blocks * 512, (uint64_t)kDiskSize);
    StatX after = statx(session, kDisk);
    EXPECT_VIX(VIX_OK, after.status);
    EXPECT_EQ(after.totalBytes, (uint64_t)kDiskSize);
    EXPECT_EQ(after.allocType, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_EZT) << "reserved, all allocated";
    EXPECT_EQ(ds1.readFile("vm1/disk-flat.vmdk").substr(0, disk.size()), disk);

    std::vector<Compound41> sent = offloads();
    ASSERT_EQ(sent.size(), 3u);
    // One row per request, with the columns clone, estats and reserve_space. The middle row is the
    // reservation, the two around it are the stats.
    const bool flags[3][3] = {{false, true, false}, {false, false, true}, {false, true, false}};
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].names, kStatOps);
        EXPECT_EQ(sent[i].ops[2]["args"]["name"].asString(), "ds1");
        EXPECT_EQ(sent[i].ops[3]["args"]["name"].asString(), "vm1");
        EXPECT_EQ(sent[i].ops[4]["args"]["name"].asString(), "disk-flat.vmdk");
        const JsonValue &vaai = sent[i].ops[5]["args"];
        EXPECT_EQ(vaai["clone"].asBool(), flags[i][0]);
        EXPECT_EQ(vaai["estats"].asBool(), flags[i][1]);
        EXPECT_EQ(vaai["reserve_space"].asBool(), flags[i][2]);
        // The vendor operation names the export it is about; the part marked <*> may be anything.
        EXPECT_TRUE(lineMatches(vaai["versioninfo"].asString(), "ds1::(<*>, 1.2.0)"));
        for (const JsonValue &op : sent[i].ops)
            EXPECT_EQ(statusOf(op), 0);
        // If the first request took 7, the next two must take 8 and 9.
        EXPECT_EQ(sequenceOf(sent[i]), sequenceOf(sent[0]) + i) << "one value per request";
        EXPECT_EQ(sent[i].ops[0]["args"]["slotid"].asU64(), 0u);
    }
    EXPECT_TRUE(warnings().empty()) << dumpLines();
    // Each primitive writes its own line with the stages first and the completion line after it.
    // The comparison is in that order.
    EXPECT_TRUE(
        logsAre({statxDone("vm1/disk-flat.vmdk"), completionLine(statxOp(kDisk), VIX_OK),
                 reserveDone("vm1/disk-flat.vmdk"), completionLine(reserveOp(kDisk), VIX_OK),
                 statxDone("vm1/disk-flat.vmdk"), completionLine(statxOp(kDisk), VIX_OK)}));
}

// Source and target share a folder, so the plug-in goes straight to the variant with creation and
// no lookup of the target comes first. One request therefore does the whole clone.
TEST_F(Offload41Test, CloneWithinOneFolderOpensClonesAndClosesInOneRequest) {
    const std::string dst = kMount1 + "/vm1/disk-copy-flat.vmdk";
    EXPECT_VIX(VIX_OK, clone(session, kDisk, dst)) << dumpLines();
    EXPECT_EQ(ds1.readFile("vm1/disk-copy-flat.vmdk"), ds1.readFile("vm1/disk-flat.vmdk"));

    std::vector<Compound41> sent = offloads();
    ASSERT_EQ(sent.size(), 1u);
    const Compound41 &c = sent[0];
    EXPECT_EQ(c.names, kCloneWithCreateOps);
    EXPECT_EQ(c.names.size(), 13u);
    std::vector<std::string> names;
    // Indexes 2 to 4 are the walk to the source, 7 and 8 the walk to the target's folder. The
    // target's own name is in no LOOKUP; it travels in the OPEN.
    for (size_t i : {2, 3, 4, 7, 8})
        names.push_back(c.ops[i]["args"]["name"].asString());
    EXPECT_EQ(names, (std::vector<std::string>{"ds1", "vm1", "disk-flat.vmdk", "ds1", "vm1"}));
    const JsonValue &open = c.ops[9]["args"];
    EXPECT_EQ(open["file"].asString(), "disk-copy-flat.vmdk") << dumpCalls({c.ops[9]});
    // In NFSv4.1 access 2 is write and deny 3 is both read and write, so the target is opened for
    // writing with other opens kept out until the CLOSE.
    EXPECT_EQ(open["share_access"].asU64(), 2u);
    EXPECT_EQ(open["share_deny"].asU64(), 3u);
    // NFSv4.1 knows the client from the session in the SEQUENCE, so this number and the owner's
    // clientid carry nothing and stay 0.
    EXPECT_EQ(open["seqid"].asU64(), 0u);
    EXPECT_EQ(open["owner"]["clientid"].asU64(), 0u);
    EXPECT_EQ(open["owner"]["owner"].asString(), "");
    EXPECT_EQ(open["opentype"].asU64(), 1u) << "OPEN4_CREATE";
    EXPECT_EQ(open["createmode"].asU64(), 0u) << "UNCHECKED4";
    EXPECT_TRUE(open["createattrs"]["mask"].items().empty());
    EXPECT_EQ(open["createattrs"]["vals"].asString(), "");
    EXPECT_EQ(open["claim"].asU64(), 0u) << "CLAIM_NULL";
    EXPECT_TRUE(c.ops[11]["args"]["clone"].asBool());
    const JsonValue &close = c.ops[12]["args"];
    EXPECT_EQ(close["seqid"].asU64(), 0u);
    // When the request is built, the stateid that OPEN will return is not known yet. This special
    // value stands for the one set earlier in the same compound, which lets OPEN and CLOSE travel
    // together.
    EXPECT_EQ(close["stateid"]["seqid"].asU64(), 1u) << "the current stateid";
    for (const JsonValue &op : c.ops)
        EXPECT_EQ(statusOf(op), 0) << op["name"].asString();
    EXPECT_TRUE(warnings().empty()) << dumpLines();
    EXPECT_TRUE(logsAre({clonedWithCreate("vm1/disk-flat.vmdk", "vm1/disk-copy-flat.vmdk"),
                         completionLine(cloneOp(kDisk, dst), VIX_OK)}));
}

// With a target in another folder the plug-in first tries the variant without creation. The array
// answers 2 for the LOOKUP at index 9, and a second request creates the file. The caller sees only
// VIX_OK; the first failure shows in the warnings alone.
TEST_F(Offload41Test, CloneIntoAnotherFolderFallsBackToCreationWhenTheTargetIsMissing) {
    const std::string dst = kMount1 + "/vm2/disk-flat.vmdk";
    EXPECT_VIX(VIX_OK, clone(session, kDisk, dst)) << dumpLines();
    EXPECT_EQ(ds1.readFile("vm2/disk-flat.vmdk"), ds1.readFile("vm1/disk-flat.vmdk"));

    std::vector<Compound41> sent = offloads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].names, kCloneNoCreateOps);
    EXPECT_EQ(sent[0].names.size(), 11u);
    EXPECT_EQ(statusOf(sent[0].ops[9]), kNoEnt) << "the target's own LOOKUP";
    EXPECT_EQ(statusOf(sent[0].ops[10]), -1) << "not reached";
    EXPECT_EQ(sent[1].names, kCloneWithCreateOps);
    EXPECT_EQ(sent[1].ops[9]["args"]["file"].asString(), "disk-flat.vmdk");
    EXPECT_EQ(sequenceOf(sent[1]), sequenceOf(sent[0]) + 1);

    const std::string ctx =
        "veltra_clonefile_no_create_41 from vm1/disk-flat.vmdk -> vm2/disk-flat.vmdk";
    EXPECT_TRUE(warningsAre({cloneFailed("vm1/disk-flat.vmdk", "vm2/disk-flat.vmdk", kNoEnt,
                                         "clone_file_no_create_compond"),
                             opFailed(ctx, "LOOKUP", 9, kNoEnt),
                             "VeltraQZNasPlugin: [NFSv4.1] Calling clone with create for clone "
                             "from vm1/disk-flat.vmdk to vm2/disk-flat.vmdk\n"}));
    EXPECT_TRUE(
        logsAre({kSessionParams, clonedWithCreate("vm1/disk-flat.vmdk", "vm2/disk-flat.vmdk"),
                 completionLine(cloneOp(kDisk, dst), VIX_OK)}));

    // Onto the target that now exists: the one request without creation.
    veltra_host::clear_captured_lines();
    array.clearRecords();
    // The source shrinks from 8 MiB to 7 bytes, so an equal target proves that its old content was
    // replaced whole, with no tail left over.
    ds1.writeFile("vm1/disk-flat.vmdk", "changed");
    EXPECT_VIX(VIX_OK, clone(session, kDisk, dst)) << dumpLines();
    EXPECT_EQ(ds1.readFile("vm2/disk-flat.vmdk"), "changed");
    sent = offloads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].names, kCloneNoCreateOps);
    EXPECT_TRUE(warnings().empty()) << dumpLines();
    EXPECT_TRUE(logsAre({"VeltraQZNasPlugin: [NFSv4.1] successful clone from vm1/disk-flat.vmdk "
                         "to vm2/disk-flat.vmdk completed in <N>ms: " +
                             stages({"prepare_compond", "clone_file_no_create_compond"}) + "\n",
                         completionLine(cloneOp(kDisk, dst), VIX_OK)}));

    // Below a missing folder there is no fallback.
    veltra_host::clear_captured_lines();
    array.clearRecords();
    const std::string lost = kMount1 + "/nofolder/disk-flat.vmdk";
    EXPECT_VIX(VIX_E_FILE_NOT_FOUND, clone(session, kDisk, lost));
    sent = offloads();
    ASSERT_EQ(sent.size(), 1u);
    // The folder itself is missing, at index 8 and not 9. The variant with creation walks through
    // the same folder and could not succeed either.
    EXPECT_EQ(statusOf(sent[0].ops[8]), kNoEnt);
    EXPECT_EQ(count(LogLevel::Warning, "Calling clone with create"), 0u);
}

TEST_F(Offload41Test, CloneFromASecondDatastoreGoesOverATemporarySession) {
    const std::string src = kMount2 + "/vm3/base-flat.vmdk";
    const std::string dst = kMount1 + "/vm1/from-ds2-flat.vmdk";
    EXPECT_VIX(VIX_OK, clone(session, src, dst, 0, &datastore2)) << dumpLines();
    // Both exports are on one array, so a single compound can walk into ds2 for the source, save
    // that handle, start again from the root and walk into ds1 for the target.
    EXPECT_EQ(ds1.readFile("vm1/from-ds2-flat.vmdk"), ds2.readFile("vm3/base-flat.vmdk"));

    // The temporary session is created, clones (no creation first: another
    // export), and is destroyed; the target session sends nothing.
    std::vector<Compound41> all = compounds();
    std::vector<Compound41> sent = offloads();
    ASSERT_EQ(sent.size(), 2u) << dumpCalls(array.records());
    EXPECT_EQ(sent[0].names, kCloneNoCreateOps);
    EXPECT_EQ(sent[0].ops[2]["args"]["name"].asString(), "ds2");
    EXPECT_EQ(sent[0].ops[7]["args"]["name"].asString(), "ds1");
    // The version information names the source's export, not the target's.
    EXPECT_TRUE(
        lineMatches(sent[0].ops[10]["args"]["versioninfo"].asString(), "ds2::(<*>, 1.2.0)"));
    EXPECT_EQ(sent[1].names, kCloneWithCreateOps);
    std::string sessionId = sent[0].ops[0]["args"]["sessionid"].asString();
    // The fallback reuses the temporary session instead of opening another one, so all of the
    // clone's traffic lies between one CREATE_SESSION and one DESTROY_SESSION.
    EXPECT_EQ(sent[1].ops[0]["args"]["sessionid"].asString(), sessionId);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().names, std::vector<std::string>{"CREATE_SESSION"});
    EXPECT_EQ(all.back().names, std::vector<std::string>{"DESTROY_SESSION"});
    EXPECT_EQ(all.back().ops[0]["args"]["sessionid"].asString(), sessionId);
    EXPECT_EQ(count(LogLevel::Log, completionLine(cloneOp(src, dst), VIX_OK).substr(0, 40)), 1u);
    EXPECT_EQ(count(LogLevel::Log, "successful clone from vm3/base-flat.vmdk to "
                                   "vm1/from-ds2-flat.vmdk"),
              1u);
}

// A dry run checks and clones nothing: an existing target keeps its data.
TEST_F(Offload41Test, ADryRunWritesNothing) {
    // Three cases follow: an existing target in another folder, a new target in the source's
    // folder, and a missing source. The first must keep its data, the second must not appear, and
    // the third must be reported although nothing would have been cloned.
    ds1.writeFile("vm2/kept-flat.vmdk", "keep me");
    const std::string kept = kMount1 + "/vm2/kept-flat.vmdk";
    const std::string fresh = kMount1 + "/vm1/fresh-flat.vmdk";
    EXPECT_VIX(VIX_OK, clone(session, kDisk, kept, VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN))
        << dumpLines();
    EXPECT_VIX(VIX_OK, clone(session, kDisk, fresh, VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN));
    EXPECT_EQ(ds1.readFile("vm2/kept-flat.vmdk"), "keep me");
    EXPECT_FALSE(ds1.exists("vm1/fresh-flat.vmdk"));
    EXPECT_VIX(VIX_E_FILE_NOT_FOUND, clone(session, kMount1 + "/vm1/missing-flat.vmdk", fresh,
                                           VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN));
    std::vector<Compound41> sent = offloads();
    ASSERT_EQ(sent.size(), 3u);
    for (const Compound41 &c : sent) {
        EXPECT_EQ(std::count(c.names.begin(), c.names.end(), "VAAI_EXTENSION"), 0);
        EXPECT_EQ(std::count(c.names.begin(), c.names.end(), "OPEN"), 0);
    }
    // The count is 1 for SEQUENCE, 4 for PUTROOTFH and three LOOKUPs to the source, and 3 for
    // PUTROOTFH and two LOOKUPs to the folder. The target's own name is not looked up, so its
    // existence does not change the result.
    EXPECT_EQ(sent[0].names.size(), 8u) << "SEQUENCE, two walks to the source and the folder";
    // Index 4 is the last LOOKUP of the walk to the source, the one for missing-flat.vmdk.
    EXPECT_EQ(statusOf(sent[2].ops[4]), kNoEnt);
    EXPECT_EQ(count(LogLevel::Log, "dry run of clone from vm1/disk-flat.vmdk to "
                                   "vm2/kept-flat.vmdk completed"),
              1u);
}

TEST_F(Offload41Test, DatastoresOfDifferentVersionsAreRefused) {
    Datastore nfs3ds2 = nfs3Datastore("127.0.0.2", "/ds2", kMount2);
    const std::string src41 = kMount2 + "/vm3/base-flat.vmdk";
    const std::string dst = kMount1 + "/vm1/x-flat.vmdk";
    // An NFSv3 source for this NFSv4.1 target.
    EXPECT_VIX(VIX_E_INVALID_ARG, clone(session, src41, dst, 0, &nfs3ds2));
    EXPECT_EQ(count(LogLevel::Warning,
                    "VeltraQZNasPlugin: src/target datastore NFS version mismatch [source version "
                    "NFS, target version NFS41]\n"),
              1u)
        << dumpLines();
    // An NFSv4.1 source for an NFSv3 target.
    VixDiskLibNasPluginSessionID v3 = 0;
    // The same export is opened over NFSv3 this time, as the target. Lines and records are cleared
    // after the start, so what follows belongs to the refused clone alone.
    ASSERT_EQ(start(nfs3ds2, &v3), (VixError)VIX_OK) << dumpLines();
    veltra_host::clear_captured_lines();
    array.clearRecords();
    EXPECT_VIX(VIX_E_INVALID_ARG, clone(v3, kDisk, kMount2 + "/vm3/y-flat.vmdk", 0, &datastore1));
    EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: src/target datastore NFS version mismatch "
                             "[source version NFS41, target version NFS]\n"}));
    EXPECT_TRUE(offloads().empty()) << "the temporary session sends no request";
    std::vector<Compound41> all = compounds();
    // The temporary NFSv4.1 session for the source is opened before the versions are compared, so
    // a refusal must also destroy it. The two compounds show that it is not left behind on the
    // array.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].names, std::vector<std::string>{"CREATE_SESSION"});
    EXPECT_EQ(all[1].names, std::vector<std::string>{"DESTROY_SESSION"});
    EXPECT_FALSE(ds2.exists("vm3/y-flat.vmdk"));
    EXPECT_FALSE(ds1.exists("vm1/x-flat.vmdk"));
}

TEST_F(Offload41Test, AVendorFailureAfterTheOpenClosesTheTargetSeparately) {
    // The operation is failed rather than the whole request, so the OPEN and GETFH in front of it
    // take effect. The array then holds an open file that the CLOSE at index 12 never reaches.
    fault("nfs4 1 status 10004 op=vaai_extension times=1");
    const std::string dst = kMount1 + "/vm1/failed-flat.vmdk";
    EXPECT_VIX(VIX_E_FILE_ERROR, clone(session, kDisk, dst));

    std::vector<Compound41> sent = offloads();
    ASSERT_EQ(sent.size(), 2u) << dumpCalls(array.records());
    EXPECT_EQ(sent[0].names, kCloneWithCreateOps);
    EXPECT_EQ(statusOf(sent[0].ops[9]), 0);
    EXPECT_EQ(statusOf(sent[0].ops[10]), 0);
    EXPECT_EQ(statusOf(sent[0].ops[11]), kNotSupp);
    EXPECT_EQ(statusOf(sent[0].ops[12]), -1) << "the CLOSE in the request was not reached";
    // The separate close: the handle of the created file and the OPEN's
    // own stateid, which the array accepts.
    EXPECT_EQ(sent[1].names, kCloseOps);
    EXPECT_EQ(statusOf(sent[1].ops[1]), 0);
    EXPECT_EQ(statusOf(sent[1].ops[2]), 0);
    EXPECT_NE(sent[1].ops[2]["args"]["stateid"]["seqid"].asU64(), 0u);
    // The stateid's other part is 12 bytes, written as 24 hex digits. All zeros would mean the
    // current stateid, which does not exist in a new compound, so the real one from the OPEN's
    // reply is required.
    EXPECT_NE(sent[1].ops[2]["args"]["stateid"]["other"].asString(), std::string(24, '0'))
        << "not the current stateid";
    EXPECT_EQ(sequenceOf(sent[1]), sequenceOf(sent[0]) + 1);
    EXPECT_TRUE(ds1.exists("vm1/failed-flat.vmdk")) << "created, closed, left in place";

    // The separate close succeeds, yet the clone still returns the vendor operation's failure:
    // closing must not replace the first error.
    EXPECT_TRUE(logsAre({"VeltraQZNasPlugin: [NFSv4.1] closing of file vm1/failed-flat.vmdk "
                         "completed in <N>ms: close_file=<N>\n",
                         kSessionParams, completionLine(cloneOp(kDisk, dst), VIX_E_FILE_ERROR)}));
    EXPECT_TRUE(warningsAre(
        {cloneFailed("vm1/disk-flat.vmdk", "vm1/failed-flat.vmdk", kNotSupp,
                     "veltra_clonefile_with_create"),
         opFailed("veltra_clonefile_with_create_41 from vm1/disk-flat.vmdk -> vm1/failed-flat.vmdk",
                  "VAAI", 11, kNotSupp)}));

    // The session goes on: the same clone succeeds onto the left file.
    EXPECT_VIX(VIX_OK, clone(session, kDisk, dst)) << dumpLines();
    // The OPEN creates in UNCHECKED4 mode, so a file that already exists is accepted and then
    // overwritten by the clone.
    EXPECT_EQ(ds1.readFile("vm1/failed-flat.vmdk"), ds1.readFile("vm1/disk-flat.vmdk"));
}

TEST_F(Offload41Test, SupportCheck) {
    struct Case {
        const char *what;
        const char *command; /* control command before the check, or none */
        VixError result;
        std::vector<std::string> warnings;
        int vaaiStatus; /* -1: not reached */
    };
    const std::string ctx = "veltra_vaai_support_41 on -> server 127.0.0.2 backing datastore ds1";
    // The three failures all return VIX_E_NOT_SUPPORTED, so only the warning tells them apart: an
    // operation the array does not know (10044), a known one that failed (10004), or a request
    // refused at its SEQUENCE (10008).
    const Case cases[] = {
        {"supported", nullptr, VIX_OK, {}, 0},
        {"no vendor operation", "noext", VIX_E_NOT_SUPPORTED, {kNotSupported}, kOpIllegal},
        {"the vendor operation fails",
         "fault nfs4 1 status 10004 op=vaai_extension times=1",
         VIX_E_NOT_SUPPORTED,
         {"VeltraQZNasPlugin: Request to check for VAAI support on server 127.0.0.2 backing "
          "datastore ds1 failed with NFS status 10004 \n"},
         kNotSupp},
        // Its SEQUENCE refused: no check was made, no support said.
        {"the array is busy",
         "fault nfs4 1 status 10008 op=sequence times=1",
         VIX_E_NOT_SUPPORTED,
         {opFailed(ctx, "SEQUENCE", 0, kDelay)},
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        veltra_host::clear_captured_lines();
        array.clearRecords();
        if (c.command != nullptr) {
            ASSERT_EQ(array.control(c.command), "ok");
        }
        EXPECT_VIX(c.result, support(session, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE));
        EXPECT_TRUE(warningsAre(c.warnings));
        std::vector<std::string> logs = {supportDone()};
        // A check that never reached the vendor operation reports a failed operation, and the
        // session's parameters are logged before the line with the stages.
        if (c.vaaiStatus == -1)
            logs.insert(logs.begin(), kSessionParams);
        EXPECT_TRUE(logsAre(logs));
        std::vector<Compound41> sent = offloads();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].names, kSupportOps);
        EXPECT_TRUE(sent[0].ops[3]["args"]["estats"].asBool());
        EXPECT_EQ(statusOf(sent[0].ops[3]), c.vaaiStatus);
        // Removes noext and any rule not used up, so that the stat below meets a normal array. The
        // records stay, which is why two requests are counted afterwards.
        ASSERT_EQ(array.control("reset"), "ok");
        // Whatever happened, the next request on the session is in order;
        // after a refused SEQUENCE it takes the value that one gave back.
        EXPECT_VIX(VIX_OK, statx(session, kDisk).status) << dumpLines();
        sent = offloads();
        ASSERT_EQ(sent.size(), 2u) << "no session re-established";
        // A refused SEQUENCE does not advance the slot. If the check went out as 5 and was
        // refused, the stat sends 5 again; in the other cases the SEQUENCE was accepted and the
        // stat sends 6.
        EXPECT_EQ(sequenceOf(sent[1]), sequenceOf(sent[0]) + (c.vaaiStatus == -1 ? 0 : 1));
    }
    // A primitive the plug-in does not offload: the array is not asked.
    array.clearRecords();
    EXPECT_VIX(VIX_E_NOT_SUPPORTED, support(session, VIXDISKLIB_NASPLUGIN_PRIM_INVALID));
    EXPECT_TRUE(offloads().empty());
}

TEST_F(Offload41Test, FailuresOfTheArray) {
    // A missing file: the LOOKUP of its name fails.
    const std::string missing = kMount1 + "/vm1/missing-flat.vmdk";
    StatX st = statx(session, missing);
    EXPECT_VIX(VIX_E_FILE_NOT_FOUND, st.status);
    EXPECT_TRUE(warningsAre(
        {opFailed("veltra_lookup_41 on -> vm1/missing-flat.vmdk", "LOOKUP", 4, kNoEnt)}));
    EXPECT_TRUE(logsAre({kSessionParams, statxDone("vm1/missing-flat.vmdk"),
                         completionLine(statxOp(missing), VIX_E_FILE_NOT_FOUND)}));

    // An attribute outside what the plug-in can step over: {0, 22, 0}, the
    // attribute's number in the line.
    veltra_host::clear_captured_lines();
    fault("nfs4 1 malformed badattr op=vaai_extension times=1");
    st = statx(session, kDisk);
    EXPECT_VIX(VIX_E_FILE_ERROR, st.status);
    EXPECT_TRUE(warnings().empty()) << dumpLines();
    EXPECT_TRUE(
        logsAre({"VeltraQZNasPlugin: Invalid value @ bit # 38", statxDone("vm1/disk-flat.vmdk"),
                 completionLine(statxOp(kDisk), VIX_E_FILE_ERROR)}));

    // A reservation whose reply comes too late: an RPC time-out after 25 s
    // (virtual), then the session serves the next request.
    veltra_host::clear_captured_lines();
    fault("nfs4 1 delay 1500 times=1");
    VixError r;
    int64_t ms;
    {
        // The faster clock lasts only for this block, and both readings are taken inside it, so
        // the difference is in virtual time. The usleep further down then waits in real time.
        FastClock fast(kFast);
        int64_t t0 = FastClock::nowMs();
        r = reserve(session, kDisk);
        ms = FastClock::nowMs() - t0;
    }
    EXPECT_VIX(VIX_E_FAIL, r);
    EXPECT_GE(ms, 25000);
    EXPECT_LT(ms, 60000);
    // Status 5 is RPC_TIMEDOUT. A request without a reply gives VIX_E_FAIL, unlike
    // VIX_E_FILE_ERROR, which the malformed attribute above gives.
    EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: reserve space on vm1/disk-flat.vmdk returned RPC "
                             "status 5\n"}));
    EXPECT_TRUE(
        logsAre({reserveDone("vm1/disk-flat.vmdk"), completionLine(reserveOp(kDisk), VIX_E_FAIL)}));
    // Longer than the 1500 ms delay, so the late reply is already there when the next request goes
    // out. Without the wait the stat could finish before the reply came, and nothing would show
    // that it is not taken for the stat's own.
    usleep(1600 * 1000); /* the late reply arrives and is dropped */
    EXPECT_VIX(VIX_OK, statx(session, kDisk).status) << dumpLines();
}

// A vendor result that leaves out the size or the space used does not
// answer the extended stat: a failure that says what was missing, never a
// file of 0 bytes; the session serves the next request.
TEST_F(Offload41Test, AVendorResultWithoutTheFiguresIsAFailure) {
    const std::string ctx = "veltra_lookup_41 on -> vm1/disk-flat.vmdk";
    // 4 and 45 are the numbers of these attributes in NFSv4. Both lines are expected for each kind
    // of reply: the check goes on after the first missing attribute and names the second as well.
    const std::string noSize =
        "VeltraQZNasPlugin: [NFSv4.1] [" + ctx + "] vendor result lacks attribute size (4)\n";
    const std::string noUsed = "VeltraQZNasPlugin: [NFSv4.1] [" + ctx +
                               "] vendor result lacks attribute space_used (45)\n";
    for (const char *kind : {"emptyattrs", "nosizeattrs"}) {
        SCOPED_TRACE(kind);
        veltra_host::clear_captured_lines();
        fault(std::string("nfs4 1 malformed ") + kind + " op=vaai_extension times=1");
        StatX st = statx(session, kDisk);
        EXPECT_VIX(VIX_E_FILE_ERROR, st.status);
        EXPECT_TRUE(warningsAre({noSize, noUsed}));
        EXPECT_TRUE(logsAre(
            {statxDone("vm1/disk-flat.vmdk"), completionLine(statxOp(kDisk), VIX_E_FILE_ERROR)}));
        st = statx(session, kDisk);
        EXPECT_VIX(VIX_OK, st.status) << dumpLines();
        EXPECT_EQ(st.totalBytes, (uint64_t)kDiskSize);
    }
}

// An array that grants fewer operations per request than a primitive
// needs: the primitive fails at once, nothing sent, with a line naming the
// limit; what fits is sent as usual, and the session stays in order.
TEST_F(Offload41Test, RequestsLongerThanTheSessionWasGrantedAreNotSent) {
    // The stat needs 6 operations and the support check 4. A grant of 2 stops both, 5 lets only
    // the check through, and 6 is the exact limit at which the stat is sent.
    struct Case {
        uint32_t granted;
        VixError statx, support;
    } cases[] = {
        {2, VIX_E_FAIL, VIX_E_NOT_SUPPORTED},
        {5, VIX_E_FAIL, VIX_OK},
        {6, VIX_OK, VIX_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.granted);
        // Set before start(), because the limit is granted in the reply to CREATE_SESSION. The
        // rule is used up by that one session, and the fixture's own session keeps its grant.
        fault("nfs4 1 maxops " + std::to_string(c.granted) + " op=create_session times=1");
        VixDiskLibNasPluginSessionID limited = 0;
        ASSERT_EQ(start(datastore1, &limited), (VixError)VIX_OK) << dumpLines();
        array.clearRecords();
        veltra_host::clear_captured_lines();
        auto refused = [&](const char *operation, int ops) {
            return "VeltraQZNasPlugin: [NFSv4.1] " + std::string(operation) +
                   " on server 127.0.0.2 datastore ds1 needs " + std::to_string(ops) +
                   " operations in one request; session [<P>] was granted " +
                   std::to_string(c.granted) + " (ca_maxoperations): nothing sent\n";
        };
        EXPECT_VIX(c.statx, statx(limited, kDisk).status);
        EXPECT_VIX(c.support, support(limited, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE));
        std::vector<std::string> expected;
        size_t sent = 0;
        // The lines are collected in the order of the two calls above, stat first, since
        // warningsAre is given one list for both.
        if (c.statx != VIX_OK)
            expected.push_back(refused("veltra_lookup_41", 6));
        else
            sent++;
        if (c.support != VIX_OK)
            expected.push_back(refused("veltra_vaai_support_41", 4));
        else
            sent++;
        EXPECT_TRUE(warningsAre(expected)) << dumpLines();
        // With a grant of 5 only the support check is recorded, as value 1; with 6 the stat takes
        // 1 and the check 2.
        EXPECT_EQ(offloads().size(), sent);
        // What was sent went out in order: the refused ones used no value.
        for (size_t i = 0; i < offloads().size(); i++)
            EXPECT_EQ(sequenceOf(offloads()[i]), i + 1);
        EXPECT_VIX(VIX_OK, end(limited));
    }
}

// Requests given up before anything is sent keep the session's sequence
// value: the next request on the session is not refused as misordered.
TEST_F(Offload41Test, RequestsGivenUpBeforeSendingLeaveTheSessionInOrder) {
    // A stat of the file below needs 135 operations: SEQUENCE, PUTROOTFH, the LOOKUP of ds1, 130
    // folders, the file and the vendor operation.
    std::string deep = kMount1;
    for (int i = 0; i < 130; i++)
        deep += "/d" + std::to_string(i);
    struct Case {
        const char *what;
        std::function<VixError()> call;
        VixError result;
    };
    // The lambdas hold references to the fixture and to deep, and are called only in the loop
    // below. Cases run in order on the same session, so a value lost by one would show in the stat
    // after it.
    const Case cases[] = {
        {"a clone with creation onto a name that is no virtual disk",
         [&] { return clone(session, kDisk, kMount1 + "/vm1/notes.txt"); }, VIX_E_FAIL},
        {"a clone onto the datastore's root", [&] { return clone(session, kDisk, kMount1); },
         VIX_E_FAIL},
        {"a clone from the datastore's root",
         [&] { return clone(session, kMount1 + "/", kMount1 + "/vm1/c-flat.vmdk"); }, VIX_E_FAIL},
        {"a reservation of the datastore's root", [&] { return reserve(session, kMount1); },
         VIX_E_FAIL},
        {"a stat past 128 operations", [&] { return statx(session, deep + "/d-flat.vmdk").status; },
         VIX_E_FAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The records are not cleared between cases; the count grows by one with each stat. It is
        // taken anew here so that the comparison covers the refused call alone.
        size_t sent = offloads().size();
        EXPECT_VIX(c.result, c.call());
        EXPECT_EQ(offloads().size(), sent) << "nothing sent";
        StatX st = statx(session, kDisk);
        EXPECT_VIX(VIX_OK, st.status) << dumpLines();
    }
    // The statx requests, one after each refusal, went out with
    // consecutive values, none refused.
    std::vector<Compound41> sent = offloads();
    ASSERT_EQ(sent.size(), std::size(cases));
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(sent[i].names, kStatOps);
        // A refused request that had used up a value would leave a gap here, and the array would
        // answer the next SEQUENCE with a status other than 0.
        EXPECT_EQ(sequenceOf(sent[i]), sequenceOf(sent[0]) + i);
        EXPECT_EQ(statusOf(sent[i].ops[0]), 0);
    }
}

// Paths outside the session: e2e_paths_test.cpp, for both versions.

// The same primitives with the array on IPv6, on ::1 and on a link-local
// address through a named interface.
class Offload41Ipv6Test : public PluginE2E {
  protected:
    ExportDir ds1;
    ArrayProcess array;

    // The array listens on one address and the datastore names another spelling of it, because a
    // link-local address carries the interface of whoever uses it. The folder vm2 must exist
    // beforehand: the second clone creates a file, not a folder.
    void run(const std::string &arrayAddr, const std::string &datastoreAddr) {
        ds1.writeSparseFile("vm1/disk-flat.vmdk", kDiskSize, {{0, "six"}});
        ASSERT_TRUE(array.start(arrayAddr, kArrayA, {{"/ds1", ds1.path()}})) << array.error();
        VixDiskLibNasPluginSessionID id = 0;
        ASSERT_EQ(start(nfs41Datastore(datastoreAddr, "/ds1", kMount1), &id), (VixError)VIX_OK)
            << dumpLines();
        EXPECT_VIX(VIX_OK, support(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX)) << dumpLines();
        EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
        EXPECT_VIX(VIX_OK, reserve(id, kDisk));
        EXPECT_VIX(VIX_OK, clone(id, kDisk, kMount1 + "/vm1/six-flat.vmdk"));
        EXPECT_VIX(VIX_OK, clone(id, kDisk, kMount1 + "/vm2/six-flat.vmdk"));
        EXPECT_EQ(ds1.readFile("vm2/six-flat.vmdk"), ds1.readFile("vm1/disk-flat.vmdk"));
        // All three come from the clone into vm2: the failed variant without creation, its LOOKUP,
        // and the notice of the fallback. The other primitives must add none.
        EXPECT_EQ(warnings().size(), 3u) << dumpLines();
        EXPECT_EQ(count(LogLevel::Warning, "Calling clone with create"), 1u) << "the fallback";
        EXPECT_FALSE(array.calls(kRpcbProg, 3).empty()) << "the port from RPCBIND GETADDR";
        EXPECT_VIX(VIX_OK, end(id));
    }
};

TEST_F(Offload41Ipv6Test, Loopback) {
    ds1.mkdirs("vm2");
    run("::1", "::1");
}

TEST_F(Offload41Ipv6Test, InterfaceZone) {
    ds1.mkdirs("vm2");
    // Makes two joined interfaces, one end for each side. nodad skips the check for duplicate
    // addresses, during which a new address cannot be bound yet. The commands need the right to
    // change the network, and the name vmk1 must be free; otherwise the test stops here.
    ASSERT_EQ(system("ip link add vmk1 type veth peer name vmk1p && ip link set vmk1 up && "
                     "ip link set vmk1p up && ip addr add fe80::1/64 dev vmk1 nodad && "
                     "ip addr add fe80::2/64 dev vmk1p nodad"),
              0);
    // fe80::2 belongs to vmk1p, where the array listens. The plug-in reaches the same address
    // through the other end, so its datastore names the zone vmk1.
    run("fe80::2%vmk1p", "fe80::2%vmk1");
}

} // namespace
