// The offload primitives over NFSv3 end to end: what each one sends, what
// it returns, and how the array's failures reach the host.
#include "e2e_fixture.h"

#include <sys/stat.h>

using veltra_host::LogLevel;

namespace {

const std::string kMount1 = "/vmfs/volumes/ds1";
const std::string kMount2 = "/vmfs/volumes/ds2";
constexpr uint64_t kArrayA = 0x00000000A11A0001ULL;
constexpr uint64_t kArrayB = 0x00000000B22B0002ULL;
// 8 MiB (8388608 bytes), far more than the 64 KiB written into vm1/disk.vmdk, so that file starts
// out mostly as a hole.
constexpr off_t kDiskSize = 8 << 20;

// The last line of each NFSv3 operation, whole: its outcome, the path, the
// time it took and its stages.
std::string statxFailed(const std::string &status) {
    // <N> stands where the line has a measured time. The stages end with the one that failed, here
    // the extended stat, so this text fits only a failure after a successful look-up.
    return "VeltraQZNasPlugin: statx op failed with " + status +
           " for vm1/disk.vmdk, execution time = <N>ms: " + stages({"lookup_src", "estats"}) + "\n";
}
std::string reserveFailed(const std::string &status) {
    return "VeltraQZNasPlugin: Space Reservation op failed with " + status +
           " for vm1/disk.vmdk, execution time = <N>ms: " +
           stages({"lookup_src", "reserve_space"}) + "\n";
}
// Takes both statuses in one string, such as "RPC=0 NFS=17", because a clone's failure line prints
// the pair, while statx and reserve name just the one that failed.
std::string cloneFailed(const std::string &statuses) {
    return "VeltraQZNasPlugin: Clone op vaai call failed with (" + statuses +
           "), execution time = <N>ms: " + stages({"lookup_src", "lookup_tgt", "clone_file"}) +
           "\n";
}
std::string cloned(const std::string &src, const std::string &dst) {
    return "VeltraQZNasPlugin: successful clone from " + src + " to " + dst +
           " completed in <N>ms: " + stages({"lookup_src", "lookup_tgt", "clone_file"}) + "\n";
}
// NFS status 2 is "no such file". The path is relative to the export and is given whole, even when
// the missing part is a directory in the middle of it.
std::string missingFile(const std::string &path) {
    return "VeltraQZNasPlugin:Lookup for file " + path + " failed with NFS status 2\n";
}

class PrimitiveTest : public PluginE2E {
  protected:
    // Members are destroyed in reverse order, so the array object goes before the directories it
    // serves. Keep the directories declared first.
    ExportDir ds1, ds2;
    ArrayProcess array;
    VixDiskLibNasPluginSessionID session = 0;
    Datastore datastore1 = nfs3Datastore("127.0.0.2", "/ds1", kMount1);
    Datastore datastore2 = nfs3Datastore("127.0.0.2", "/ds2", kMount2);

    void SetUp() override {
        PluginE2E::SetUp();
        // The two files differ in allocation: disk.vmdk has 64 KiB of data and then a hole,
        // full.vmdk has 64 KiB and no hole. The allocation type test depends on that difference.
        ds1.writeSparseFile("vm1/disk.vmdk", kDiskSize, {{0, std::string(65536, 'a')}});
        ds1.writeFile("vm1/full.vmdk", std::string(65536, 'f'));
        ds1.mkdirs("vm2");
        ds2.writeSparseFile("vm3/base.vmdk", kDiskSize, {{4096, "base"}});
        // One array serves both exports, so a clone from ds2 to ds1 stays within one array. The
        // refusal between arrays needs a second process and has its own test.
        ASSERT_TRUE(array.start("127.0.0.2", kArrayA, {{"/ds1", ds1.path()}, {"/ds2", ds2.path()}}))
            << array.error();
        // Only ds1 gets a session here. A clone from ds2 therefore has to open one for its source.
        ASSERT_EQ(start(datastore1, &session), (VixError)VIX_OK) << dumpLines();
        // The start's own lines and calls are removed, so the exact counts in the tests (two
        // look-ups, one vendor call, one mount) begin at zero.
        veltra_host::clear_captured_lines();
        array.clearRecords();
    }

    std::vector<JsonValue> lookups() const { return array.calls(kNfsProg, kLookup); }
    std::vector<JsonValue> vendorCalls() const { return array.calls(kNfsProg, kVendorProc); }
    bool sentNothing() const { return array.records().empty(); }
};

TEST_F(PrimitiveTest, StatxWalksThePathAndReportsSizeSpaceAndType) {
    // The doubled and trailing slashes are deliberate: empty components must be skipped in the
    // walk, while the text sent to the array keeps them.
    StatX st = statx(session, kMount1 + "//vm1//disk.vmdk/");
    EXPECT_VIX(VIX_OK, st.status);
    struct stat sb = ds1.lstat("vm1/disk.vmdk");
    EXPECT_EQ(st.totalBytes, (uint64_t)kDiskSize);
    // st_blocks counts units of 512 bytes, whatever block size the file system uses.
    EXPECT_EQ(st.allocedBytes, (uint64_t)sb.st_blocks * 512);
    EXPECT_EQ(st.uniqueBytes, st.allocedBytes);
    EXPECT_EQ(st.allocType, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_THIN);

    // Exactly one LOOKUP per component, from the root down.
    std::vector<JsonValue> walk = lookups();
    ASSERT_EQ(walk.size(), 2u) << dumpCalls(walk);
    EXPECT_EQ(walk[0]["args"]["name"].asString(), "vm1");
    EXPECT_EQ(walk[1]["args"]["name"].asString(), "disk.vmdk");
    // The record shows a handle as hex text, two digits a byte: 39 * 2 = 78.
    EXPECT_EQ(walk[0]["args"]["dir"].asString().size(), 78u) << "39-byte handles";

    std::vector<JsonValue> vendor = vendorCalls();
    ASSERT_EQ(vendor.size(), 1u);
    const JsonValue &args = vendor[0]["args"];
    EXPECT_TRUE(args["estats"].asBool());
    EXPECT_FALSE(args["clone"].asBool());
    EXPECT_FALSE(args["reserve_space"].asBool());
    // The relative path, unchanged: what follows the mount point and one "/".
    EXPECT_EQ(args["name"].asString(), "/vm1//disk.vmdk/");
    // An extended stat acts on the file already found, so the file's own handle fills both fields.
    // CloneCreatesTheTargetFromTheSourceAttributes relies on this to learn the source handle.
    EXPECT_EQ(args["dir"].asString(), args["src"].asString());
    EXPECT_EQ(args["how_mode"].asU64(), 0u);
    // A stat sets no attributes, so the mode is absent, not zero. A clone sends one.
    EXPECT_TRUE(args["sattr"]["mode"].isNull());
    const std::string version = args["versioninfo"].asString();
    // rfind with position 0 can match only at the start, which makes this a "starts with" test.
    // The next check compares the last 8 characters, the length of ", 1.2.0)".
    EXPECT_EQ(version.rfind("/ds1::(", 0), 0u) << version;
    EXPECT_EQ(version.substr(version.size() - 8), ", 1.2.0)") << version;

    EXPECT_TRUE(logsAre({"VeltraQZNasPlugin: successful statx for /vm1//disk.vmdk/ completed in "
                         "<N>ms: " +
                             stages({"lookup_src", "estats"}) + "\n",
                         completionLine(statxOp(kMount1 + "//vm1//disk.vmdk/"), VIX_OK)}));
    EXPECT_TRUE(warnings().empty()) << dumpLines();
}

TEST_F(PrimitiveTest, AllocationTypeFromTheArrayAndTheFullyAllocatedCorrection) {
    // One forced answer: the file asked about, the raw type the array is told to return, and the
    // type the host must see.
    struct Case {
        const char *file;
        uint32_t fromArray;
        int expected;
    };
    // The raw type alone does not decide. Type 1 gives EZT for full.vmdk, where no space is
    // missing, but LZT for disk.vmdk, which has holes. Type 2 stays THIN even for the full file,
    // so the correction must not touch thin files.
    const Case cases[] = {
        {"vm1/full.vmdk", 1, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_EZT}, // lazy but all allocated
        {"vm1/full.vmdk", 0, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_EZT},
        {"vm1/full.vmdk", 2, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_THIN},
        {"vm1/full.vmdk", 0xFFFFFFFF, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_UNKNOWN},
        {"vm1/disk.vmdk", 1, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_LZT}, // holes: stays lazy
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.fromArray));
        ASSERT_EQ(array.control("fault nfs 48732 alloctype " + std::to_string(c.fromArray)), "ok");
        StatX st = statx(session, kMount1 + "/" + c.file);
        EXPECT_VIX(VIX_OK, st.status);
        EXPECT_EQ(st.allocType, c.expected);
        // The fault has no count and would stay in force, so it is lifted before the next case
        // sets its own.
        ASSERT_EQ(array.control("reset"), "ok");
    }
}

TEST_F(PrimitiveTest, ReserveAllocatesTheWholeFile) {
    EXPECT_VIX(VIX_OK, reserve(session, kMount1 + "/vm1/disk.vmdk"));
    // Looks at the exported directory directly, so the check rests on the disk blocks themselves
    // and not on what the array or the plugin reports.
    struct stat sb = ds1.lstat("vm1/disk.vmdk");
    EXPECT_GE((off_t)sb.st_blocks * 512, kDiskSize);

    std::vector<JsonValue> vendor = vendorCalls();
    ASSERT_EQ(vendor.size(), 1u);
    const JsonValue &args = vendor[0]["args"];
    EXPECT_TRUE(args["reserve_space"].asBool());
    EXPECT_FALSE(args["estats"].asBool());
    // A reservation sends just the last component as the name, where statx sends the whole
    // relative path.
    EXPECT_EQ(args["name"].asString(), "disk.vmdk");
    EXPECT_EQ(args["dir"].asString(), args["src"].asString()) << "the file's own handle";
    EXPECT_TRUE(logsAre({"VeltraQZNasPlugin: successful space resv for vm1/disk.vmdk completed in "
                         "<N>ms: " +
                             stages({"lookup_src", "reserve_space"}) + "\n",
                         completionLine(reserveOp(kMount1 + "/vm1/disk.vmdk"), VIX_OK)}));

    // Now fully allocated by a reservation: reported as eagerly zeroed.
    StatX st = statx(session, kMount1 + "/vm1/disk.vmdk");
    // The same file is reported as thin before a reservation, as the statx test shows, so this
    // result comes from the reserve call above.
    EXPECT_EQ(st.allocType, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_EZT);
    EXPECT_EQ(st.totalBytes, st.allocedBytes);
}

TEST_F(PrimitiveTest, CloneCreatesTheTargetFromTheSourceAttributes) {
    // The source handle, as the array sends it back in an extended stat.
    ASSERT_EQ(statx(session, kMount1 + "/vm1/disk.vmdk").status, (VixError)VIX_OK);
    // Taken from the vendor call of the statx just made, whose src field holds the file's handle.
    // The records are cleared afterwards, or the look-ups of that statx would be counted with the
    // clone's.
    const std::string srcHandle = vendorCalls().at(0)["args"]["src"].asString();
    array.clearRecords();
    veltra_host::clear_captured_lines();

    EXPECT_VIX(VIX_OK, clone(session, kMount1 + "/vm1/disk.vmdk", kMount1 + "/vm2/disk.vmdk"));
    EXPECT_EQ(ds1.readFile("vm2/disk.vmdk"), ds1.readFile("vm1/disk.vmdk"));

    std::vector<JsonValue> walk = lookups();
    // Two components for the source, then two for the target: vm1, disk.vmdk, vm2, disk.vmdk.
    // Entries 2 and 3 are therefore the target's walk.
    ASSERT_EQ(walk.size(), 4u) << dumpCalls(walk);
    EXPECT_EQ(walk[2]["args"]["name"].asString(), "vm2");
    EXPECT_EQ(walk[3]["args"]["name"].asString(), "disk.vmdk");
    std::vector<JsonValue> vendor = vendorCalls();
    ASSERT_EQ(vendor.size(), 1u);
    const JsonValue &args = vendor[0]["args"];
    struct stat src = ds1.lstat("vm1/disk.vmdk");
    // A precondition of the uid and gid checks below: with equal ids, a plugin that exchanged the
    // two fields would still pass.
    ASSERT_NE(src.st_uid, src.st_gid) << "an owner equal to the group cannot show a swap";
    EXPECT_TRUE(args["clone"].asBool());
    EXPECT_FALSE(args["estats"].asBool());
    // The target has no handle yet, so the clone names it by its parent directory and its last
    // component. The parent's handle is the one the fourth look-up was sent with.
    EXPECT_EQ(args["dir"].asString(), walk[3]["args"]["dir"].asString()) << "vm2's handle";
    EXPECT_EQ(args["name"].asString(), "disk.vmdk");
    EXPECT_EQ(args["src"].asString(), srcHandle);
    EXPECT_EQ(args["how_mode"].asU64(), 0u);
    // The mode is octal 0666. Owner, group and size must match the source file, while both times
    // are sent as zero.
    EXPECT_EQ(args["sattr"]["mode"].asU64(), 0666u);
    EXPECT_EQ(args["sattr"]["uid"].asU64(), (uint64_t)src.st_uid);
    EXPECT_EQ(args["sattr"]["gid"].asU64(), (uint64_t)src.st_gid);
    EXPECT_EQ(args["sattr"]["size"].asU64(), (uint64_t)kDiskSize);
    EXPECT_EQ(args["sattr"]["atime"].asU64(), 0u);
    EXPECT_EQ(args["sattr"]["mtime"].asU64(), 0u);

    // The target normally does not exist yet: its look-up says so.
    EXPECT_EQ(warnings(), std::vector<std::string>{"VeltraQZNasPlugin:Lookup for file "
                                                   "vm2/disk.vmdk failed with NFS status 2\n"});
    EXPECT_TRUE(logsAre(
        {cloned("vm1/disk.vmdk", "vm2/disk.vmdk"),
         completionLine(cloneOp(kMount1 + "/vm1/disk.vmdk", kMount1 + "/vm2/disk.vmdk"), VIX_OK)}));
}

TEST_F(PrimitiveTest, CloneFromASecondDatastoreUsesATemporarySession) {
    // The 0 is the flags argument. The last argument gives the source's datastore, which is what
    // makes the plugin open a second session for this clone.
    EXPECT_VIX(VIX_OK, clone(session, kMount2 + "/vm3/base.vmdk", kMount1 + "/vm2/copy.vmdk", 0,
                             &datastore2));
    EXPECT_EQ(ds1.readFile("vm2/copy.vmdk"), ds2.readFile("vm3/base.vmdk"));
    // The mount of the fixture's session was cleared in SetUp, so the single mount left belongs to
    // the temporary session.
    std::vector<JsonValue> mnts = array.calls(kMountProg, kMnt);
    ASSERT_EQ(mnts.size(), 1u);
    EXPECT_EQ(mnts[0]["args"]["path"].asString(), "/ds2");
    // The version text names the source's export.
    EXPECT_EQ(vendorCalls().at(0)["args"]["versioninfo"].asString().rfind("/ds2::(", 0), 0u);
    EXPECT_TRUE(logsAre(
        {sessionLine(datastore2,
                     stages({"create_clnt", "ping_server", "create_mount_clnt", "mount",
                             "insert_session_enter", "insert_session_lock_wait", "insert_session"}),
                     VIX_OK),
         cloned("vm3/base.vmdk", "vm2/copy.vmdk"),
         completionLine(cloneOp(kMount2 + "/vm3/base.vmdk", kMount1 + "/vm2/copy.vmdk"), VIX_OK)}));

    // A temporary session that cannot start is the clone's result, without
    // a completion line.
    veltra_host::clear_captured_lines();
    // Uses ds2's mount point with an export the array does not have. The source path thus still
    // lies under its mount point, and the failure comes from the mount request.
    Datastore missing = nfs3Datastore("127.0.0.2", "/nope", kMount2);
    // Status 2 from a mount gives VIX_E_OBJECT_NOT_FOUND, while status 2 from a file look-up gives
    // VIX_E_FILE_NOT_FOUND, as the third clone below shows.
    EXPECT_VIX(VIX_E_OBJECT_NOT_FOUND, clone(session, kMount2 + "/vm3/base.vmdk",
                                             kMount1 + "/vm2/copy2.vmdk", 0, &missing));
    EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: could not mount /nope on host 127.0.0.2; status: "
                             "(RPC=0 NFS=2).\n"}));
    // The stages stop at "mount": a session that failed there never reaches the insert steps seen
    // in the successful line above.
    EXPECT_TRUE(logsAre(
        {sessionLine(missing, stages({"create_clnt", "ping_server", "create_mount_clnt", "mount"}),
                     VIX_E_OBJECT_NOT_FOUND)}));

    // A clone that fails after its temporary session started still ends
    // that session (the fixture sees none left registered).
    veltra_host::clear_captured_lines();
    EXPECT_VIX(VIX_E_FILE_NOT_FOUND, clone(session, kMount2 + "/vm3/none.vmdk",
                                           kMount1 + "/vm2/copy3.vmdk", 0, &datastore2));
    // One look-up warning only: once the source is missing, the clone ends before it looks for the
    // target.
    EXPECT_TRUE(
        warningsAre({missingFile("vm3/none.vmdk"),
                     "VeltraQZNasPlugin:Source file for clone vm3/none.vmdk does not exist"}));
    EXPECT_FALSE(ds1.exists("vm2/copy3.vmdk"));
}

TEST_F(PrimitiveTest, TemporarySourceSessionTakesTheTargetSessionsTimeout) {
    // The timeout is in milliseconds. 1500 is not a whole number of seconds, so a conversion that
    // drops the remainder shows up as a wait of 1 s.
    VixDiskLibNasPluginSessionParams oneAndAHalf = {1500};
    VixDiskLibNasPluginSessionID target = 0;
    ASSERT_EQ(start(datastore1, &target, &oneAndAHalf), (VixError)VIX_OK);
    // The source session's NULL call is never answered: the start gives up
    // after the target session's 1.5 s, milliseconds included.
    ASSERT_EQ(array.control("fault nfs 0 noreply"), "ok");
    veltra_host::clear_captured_lines();
    Stopwatch watch;
    EXPECT_VIX(VIX_E_HOST_CONNECTION_LOST, clone(target, kMount2 + "/vm3/base.vmdk",
                                                 kMount1 + "/vm2/copy.vmdk", 0, &datastore2));
    // The bound lies a little under 1.5 s to allow for timer tolerance, yet well above the 1 s
    // that a timeout cut to whole seconds would give.
    EXPECT_GE(watch.seconds(), 1.45);
    EXPECT_LT(watch.seconds(), 5.0) << "well before a second attempt or a 25 s call";
    EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: could not connect to the remote host 127.0.0.2; "
                             "\n   prog 100003 version 3 proc 0; status 5  : RPC: Timed out.\n"}));
    EXPECT_TRUE(vendorCalls().empty());
}

TEST_F(PrimitiveTest, DryRunChecksWithoutCloning) {
    EXPECT_VIX(VIX_OK, clone(session, kMount1 + "/vm1/disk.vmdk", kMount1 + "/vm2/dry.vmdk",
                             VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN));
    // Four look-ups, two for each path, show that the dry run still checks source and target. Only
    // the vendor call is left out.
    EXPECT_EQ(lookups().size(), 4u);
    EXPECT_TRUE(vendorCalls().empty());
    EXPECT_FALSE(ds1.exists("vm2/dry.vmdk"));
}

TEST_F(PrimitiveTest, CloneIsRefusedWhenSourceOrTargetDirectoryIsMissing) {
    EXPECT_VIX(VIX_E_FILE_NOT_FOUND,
               clone(session, kMount1 + "/vm1/none.vmdk", kMount1 + "/vm2/x.vmdk"));
    // vm1 is found and none.vmdk is not, which makes two. A walk of the target would add more.
    EXPECT_EQ(lookups().size(), 2u) << "no look-up of the target";
    // The source warning has no line end of its own.
    EXPECT_TRUE(
        warningsAre({missingFile("vm1/none.vmdk"),
                     "VeltraQZNasPlugin:Source file for clone vm1/none.vmdk does not exist"}));
    EXPECT_TRUE(logsAre({completionLine(
        cloneOp(kMount1 + "/vm1/none.vmdk", kMount1 + "/vm2/x.vmdk"), VIX_E_FILE_NOT_FOUND)}));

    array.clearRecords();
    veltra_host::clear_captured_lines();
    EXPECT_VIX(VIX_E_FILE_NOT_FOUND,
               clone(session, kMount1 + "/vm1/disk.vmdk", kMount1 + "/nodir/x.vmdk"));
    // A target whose last component is missing is the normal case, but a missing directory must
    // stop the clone. The warning has the same form for both, so the result and the absent vendor
    // call are what tell them apart.
    EXPECT_TRUE(vendorCalls().empty()) << "a target directory that is not there";
    EXPECT_FALSE(ds1.exists("x.vmdk"));
    EXPECT_TRUE(warningsAre({missingFile("nodir/x.vmdk")}));

    array.clearRecords();
    veltra_host::clear_captured_lines();
    ASSERT_EQ(array.control("fault nfs 3 status 13 times=1"), "ok"); // the source's first step
    // Status 13 comes back as an access error, although the warning still says the source does not
    // exist. There is no look-up warning, because the walk reports an NFS status only when it is
    // 2.
    EXPECT_VIX(VIX_E_FILE_ACCESS_ERROR,
               clone(session, kMount1 + "/vm1/disk.vmdk", kMount1 + "/vm2/y.vmdk"));
    EXPECT_TRUE(vendorCalls().empty());
    EXPECT_TRUE(
        warningsAre({"VeltraQZNasPlugin:Source file for clone vm1/disk.vmdk does not exist"}));
}

TEST_F(PrimitiveTest, PathsWithoutANameAreRefusedBeforeAnythingIsSent) {
    // These paths lie under the mount point, so they pass that check and fail later with
    // VIX_E_FAIL, not VIX_E_INVALID_ARG. After the mount point nothing but slashes is left, so
    // there is no name to create or reserve.
    EXPECT_VIX(VIX_E_FAIL, clone(session, kMount1 + "/vm1/disk.vmdk", kMount1));
    EXPECT_VIX(VIX_E_FAIL, clone(session, kMount1 + "/vm1/disk.vmdk", kMount1 + "///"));
    EXPECT_VIX(VIX_E_FAIL, reserve(session, kMount1 + "/"));
    EXPECT_TRUE(sentNothing()) << dumpCalls(array.records());
}

// Paths outside the mount point: e2e_paths_test.cpp, for both versions.

TEST_F(PrimitiveTest, InvalidPrimitiveIsNotSupported) {
    EXPECT_VIX(VIX_E_NOT_SUPPORTED, execInvalid(session));
    // The completion line carries this fixed text in the place where other primitives print their
    // operation and paths.
    EXPECT_TRUE(logsAre({completionLine("-Invalid op-", VIX_E_NOT_SUPPORTED)}));
    EXPECT_TRUE(sentNothing());
}

TEST_F(PrimitiveTest, SupportAsksTheArrayEveryTime) {
    struct Case {
        const char *fault; // null: normal service
        VixError expected;
        const char *warning; // expected warning text, null for none
    };
    // Each failure gives the same result, so only the warning tells them apart. A missing
    // extension and status 10 count as a plain "no" and stay silent, while status 5 and an RPC
    // error are reported.
    const Case cases[] = {
        {nullptr, VIX_OK, nullptr},
        {"noext", VIX_E_NOT_SUPPORTED, nullptr},
        {"fault nfs 48732 status 10", VIX_E_NOT_SUPPORTED, nullptr},
        {"fault nfs 48732 status 5", VIX_E_NOT_SUPPORTED,
         "VeltraQZNasPlugin: Request to check for VAAI support on server 127.0.0.2 backing "
         "datastore /ds1 failed with NFS status 5 \n"},
        {"fault nfs 48732 rpc auth_tooweak", VIX_E_NOT_SUPPORTED,
         "VeltraQZNasPlugin: Request to check for VAAI support on server 127.0.0.2 backing "
         "datastore /ds1 failed with RPC status 7. \n"},
    };
    // The session is the same throughout while the array's answer changes, so a remembered first
    // answer would fail the second case, and also the counts below.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "normal");
        if (c.fault != nullptr) {
            ASSERT_EQ(array.control(c.fault), "ok");
        }
        veltra_host::clear_captured_lines();
        array.clearRecords();
        EXPECT_VIX(c.expected, support(session, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE));
        if (c.warning) {
            EXPECT_EQ(warnings(), std::vector<std::string>{c.warning});
        } else {
            EXPECT_TRUE(warnings().empty()) << dumpLines();
        }
        // The question is put to the export's root: one look-up of "." and then an extended stat
        // named ".". Both are expected in the failing cases too.
        std::vector<JsonValue> walk = lookups();
        ASSERT_EQ(walk.size(), 1u);
        EXPECT_EQ(walk[0]["args"]["name"].asString(), ".");
        std::vector<JsonValue> vendor = vendorCalls();
        ASSERT_EQ(vendor.size(), 1u);
        EXPECT_EQ(vendor[0]["args"]["name"].asString(), ".");
        EXPECT_TRUE(vendor[0]["args"]["estats"].asBool());
        ASSERT_EQ(array.control("reset"), "ok");
    }
    // An invalid primitive is turned down by the plugin itself, so no request may reach the array.
    array.clearRecords();
    EXPECT_VIX(VIX_E_NOT_SUPPORTED, support(session, VIXDISKLIB_NASPLUGIN_PRIM_INVALID));
    EXPECT_TRUE(sentNothing());
}

TEST_F(PrimitiveTest, ArrayFailuresReachTheHostAsItsErrorCodes) {
    enum Prim { STATX, RESERVE, CLONE };
    // One fault and its full effect. The logs member has a default, so a row that expects no extra
    // log line can leave it out.
    struct Case {
        const char *fault;
        Prim prim;
        VixError expected;
        // Every warning, whole and in order; a clone's target look-up, which
        // reports the missing target first, is added by the loop.
        std::vector<std::string> warnings;
        // Log lines before the completion line.
        std::vector<std::string> logs = {};
    };
    const std::string lookupFailed =
        "VeltraQZNasPlugin: Failed to lookup FD for vm1/disk.vmdk Error <N> (RPC=<N> NFS=0). \n";
    // A fault on 48732 hits the vendor call, after the look-ups succeeded; one on 3 hits LOOKUP,
    // and times=1 limits it to the walk's first step. NFS statuses are printed as signed 32-bit
    // numbers in the clone line: 4294967280 - 4294967296 = -16. A handle one byte short is decoded
    // and then refused by its length, while one that is too long already fails in decoding, hence
    // RPC status 2.
    const Case cases[] = {
        {"fault nfs 48732 status 28", STATX, VIX_E_DISK_FULL, {statxFailed("NFS status 28")}},
        {"fault nfs 48732 status 13",
         RESERVE,
         VIX_E_FILE_ACCESS_ERROR,
         {reserveFailed("NFS status 13")}},
        {"fault nfs 48732 status 17",
         CLONE,
         VIX_E_FILE_ALREADY_EXISTS,
         {cloneFailed("RPC=0 NFS=17")}},
        {"fault nfs 48732 status 30", CLONE, VIX_E_FILE_READ_ONLY, {cloneFailed("RPC=0 NFS=30")}},
        {"fault nfs 48732 status 10008",
         STATX,
         VIX_E_FILE_ERROR,
         {statxFailed("NFS status 10008")}},
        {"fault nfs 48732 status 4294967280",
         CLONE,
         VIX_E_FILE_ERROR,
         {cloneFailed("RPC=0 NFS=-16")}},
        // A look-up refused with another status than "no such file" is not
        // reported by the walk, nor by the operation.
        {"fault nfs 3 status 4294967295 times=1", RESERVE, VIX_E_FILE_ERROR, {}},
        {"fault nfs 3 status 70 times=1", STATX, VIX_E_FILE_ERROR, {}},
        {"fault nfs 48732 rpc auth_tooweak",
         STATX,
         VIX_E_AUTHENTICATION_FAIL,
         {statxFailed("RPC status 7")}},
        {"fault nfs 48732 rpc proc_unavail",
         RESERVE,
         VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT,
         {reserveFailed("RPC status 10")}},
        {"fault nfs 48732 rpc garbage_args",
         CLONE,
         VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT,
         {cloneFailed("RPC=11 NFS=0")}},
        {"fault nfs 3 rpc system_err times=1",
         RESERVE,
         VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT,
         {"VeltraQZNasPlugin:Lookup for file vm1/disk.vmdk failed with RPC status 12\n"},
         {lookupFailed}},
        {"fault nfs 48732 close", STATX, VIX_E_FAIL, {statxFailed("RPC status 4")}},
        {"fault nfs 48732 malformed truncate", STATX, VIX_E_FAIL, {statxFailed("RPC status 2")}},
        // The status is whatever was decoded before the reply broke.
        {"fault nfs 48732 malformed hugecount", CLONE, VIX_E_FAIL, {cloneFailed("RPC=2 NFS=<N>")}},
        {"fault nfs 48732 malformed garbage", RESERVE, VIX_E_FAIL, {reserveFailed("RPC status 2")}},
        {"fault nfs 3 malformed shortfh times=1",
         STATX,
         VIX_E_FAIL,
         {"VeltraQZNasPlugin:Lookup for file vm1/disk.vmdk returned a handle of 38 bytes, "
          "expected 39\n"}},
        {"fault nfs 3 malformed longfh times=1",
         RESERVE,
         VIX_E_FAIL,
         {"VeltraQZNasPlugin:Lookup for file vm1/disk.vmdk failed with RPC status 2\n"},
         {"VeltraQZNasPlugin:Failed building fh of size <N>", lookupFailed}},
    };
    const std::string disk = kMount1 + "/vm1/disk.vmdk";
    // Gives each clone case a new target (vm2/f0.vmdk, vm2/f1.vmdk and so on), so the look-up
    // always finds it missing and the warning added below is always due.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // Must be taken before the session starts, so that the comparison after its end also
        // covers the descriptors the session opened.
        Descriptors before = openDescriptors();
        // A fresh session each time: some faults break the connection.
        VixDiskLibNasPluginSessionID id = 0;
        ASSERT_EQ(start(datastore1, &id), (VixError)VIX_OK);
        // Set after the start, so that the fault meets the primitive under test and not the
        // requests that open the session.
        ASSERT_EQ(array.control(c.fault), "ok");
        veltra_host::clear_captured_lines();
        VixError got;
        std::vector<std::string> expectedWarnings = c.warnings;
        std::vector<std::string> expectedLogs = c.logs;
        if (c.prim == STATX) {
            got = statx(id, disk).status;
            expectedLogs.push_back(completionLine(statxOp(disk), c.expected));
        } else if (c.prim == RESERVE) {
            got = reserve(id, disk);
            expectedLogs.push_back(completionLine(reserveOp(disk), c.expected));
        } else {
            std::string target = "vm2/f" + std::to_string(n++) + ".vmdk";
            got = clone(id, disk, kMount1 + "/" + target);
            // The target is looked up before the vendor call, so its warning comes first. This
            // fits the clone rows above because their faults hit the vendor call; a clone row with
            // a failing source look-up would never get as far as the target.
            expectedWarnings.insert(expectedWarnings.begin(), missingFile(target));
            expectedLogs.push_back(
                completionLine(cloneOp(disk, kMount1 + "/" + target), c.expected));
        }
        EXPECT_VIX(c.expected, got);
        EXPECT_TRUE(warningsAre(expectedWarnings));
        EXPECT_TRUE(logsAre(expectedLogs));
        // The fault must be gone before the follow-up statx, which would otherwise fail for the
        // same reason as the case itself.
        ASSERT_EQ(array.control("reset"), "ok");
        // The failure stayed with its request: the session's next one works.
        EXPECT_VIX(VIX_OK, statx(id, disk).status) << dumpLines();
        EXPECT_VIX(VIX_OK, end(id));
        // Compared only after the session's end: descriptors that a live session holds are no
        // leak.
        std::string left = newDescriptors(before);
        EXPECT_TRUE(left.empty()) << "left open:\n" << left;
    }
    // The first session still works after all that.
    EXPECT_VIX(VIX_OK, statx(session, kMount1 + "/vm1/disk.vmdk").status);
}

TEST_F(PrimitiveTest, FailedStatxLeavesTheAllocationTypeAlone) {
    ASSERT_EQ(array.control("fault nfs 48732 status 5"), "ok");
    // The request is built by hand because the test needs a result structure that already holds
    // values before the call.
    VixDiskLibNasPluginStatXResult result = {};
    result.allocType = VIXDISKLIB_NASPLUGIN_FILE_ALLOC_THIN;
    result.totalBytes = 1;
    VixDiskLibNasPluginStatXParams params = {};
    params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
    // The primitive reports through this pointer, and the status is read back from the same
    // structure below.
    params.common.result = &result.common;
    // The parameters keep only a raw pointer to the text, so the string has to be a named variable
    // that outlives the call.
    std::string path = kMount1 + "/vm1/disk.vmdk";
    params.fileName = path.c_str();
    nas().ExecPrimitive(session, &params.common);
    EXPECT_VIX(VIX_E_FILE_ERROR, result.common.status);
    EXPECT_EQ(result.allocType, VIXDISKLIB_NASPLUGIN_FILE_ALLOC_THIN);
}

TEST_F(PrimitiveTest, CloneBetweenTwoArraysIsRefused) {
    ExportDir ds3;
    ds3.writeFile("vm4/other.vmdk", "other");
    ArrayProcess arrayB;
    // The second array differs in both address and id, so this test does not show which of the two
    // the plugin compares.
    ASSERT_TRUE(arrayB.start("127.0.0.3", kArrayB, {{"/ds3", ds3.path()}})) << arrayB.error();
    Datastore datastore3 = nfs3Datastore("127.0.0.3", "/ds3", "/vmfs/volumes/ds3");

    EXPECT_VIX(VIX_E_FAIL, clone(session, "/vmfs/volumes/ds3/vm4/other.vmdk",
                                 kMount1 + "/vm2/other.vmdk", 0, &datastore3));
    // The missing target is reported first, so the refusal comes after the look-ups and before any
    // vendor call. Both arrays are checked below, since the call could have gone to either.
    EXPECT_TRUE(warningsAre({missingFile("vm2/other.vmdk"),
                             "VeltraQZNasPlugin: InterQZ clone detected, exit early \n"}));
    EXPECT_TRUE(vendorCalls().empty());
    EXPECT_TRUE(arrayB.calls(kNfsProg, kVendorProc).empty());
    EXPECT_FALSE(ds1.exists("vm2/other.vmdk"));
}

} // namespace
