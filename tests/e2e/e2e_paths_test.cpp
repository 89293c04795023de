// How the host's paths map onto a session, the same for both NFS versions:
// a path must lie under the session's mount point (followed by "/" or its
// end); any other is refused with VIX_E_INVALID_ARG before anything is
// sent, a clone with the mismatch warning, each with its completion line.
#include "e2e_fixture.h"

namespace {

const std::string kMount1 = "/vmfs/volumes/ds1";
constexpr uint64_t kArrayId = 0x00000000A11A0007ULL;

// One row of the parameter table. The datastore comes from a function, so it is built when SetUp
// calls it and not during static initialisation.
struct Version {
    const char *name;
    Datastore (*datastore)();
};

const Version kVersions[] = {
    {"NFSv3", [] { return nfs3Datastore("127.0.0.2", "/ds1", kMount1); }},
    {"NFSv41", [] { return nfs41Datastore("127.0.0.2", "/ds1", kMount1); }},
};

// GoogleTest finds this by argument-dependent look-up and prints the name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const Version &v, std::ostream *os) {
    *os << v.name;
}

class PathMappingTest : public PluginE2E, public ::testing::WithParamInterface<Version> {
  protected:
    ExportDir ds1;
    ArrayProcess array;
    VixDiskLibNasPluginSessionID session = 0;

    void SetUp() override {
        PluginE2E::SetUp();
        ds1.writeSparseFile("vm1/disk.vmdk", 1 << 20, {{0, "paths"}});
        ds1.mkdirs("vm2");
        ASSERT_TRUE(array.start("127.0.0.2", kArrayId, {{"/ds1", ds1.path()}})) << array.error();
        ASSERT_EQ(start(GetParam().datastore(), &session), (VixError)VIX_OK) << dumpLines();
        // Starting the session leaves log lines and calls of its own. Both are dropped here, so
        // what the test sees later comes from the refused calls alone.
        veltra_host::clear_captured_lines();
        array.clearRecords();
    }
};

TEST_P(PathMappingTest, PathsOutsideTheMountPointAreRefusedBeforeAnythingIsSent) {
    // The first case begins with the full text of the mount point but goes on with "0" where a "/"
    // is needed, so a plain prefix test would let it through. "/vmfs/volumes/ds" is one character
    // too short.
    const char *const cases[] = {"/vmfs/volumes/ds10/vm1/disk.vmdk", // a longer sibling
                                 "/vmfs/volumes/ds2/vm1/disk.vmdk", "/vmfs/volumes/ds",
                                 "/vmfs/volumes/other/vm1/disk-flat.vmdk"};
    const std::string disk = kMount1 + "/vm1/disk.vmdk", target = kMount1 + "/vm2/x.vmdk";
    auto mismatch = [](const std::string &src, const std::string &dst) {
        return "VeltraQZNasPlugin: clone/session parameters mismatch [source fileName " + src +
               ", source session mount " + kMount1 + ", target filename " + dst +
               ", target session mount " + kMount1 + "]\n";
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        const std::string path = c;
        veltra_host::clear_captured_lines();
        EXPECT_VIX(VIX_E_INVALID_ARG, statx(session, path).status);
        EXPECT_VIX(VIX_E_INVALID_ARG, reserve(session, path));
        // The bad path is tried once as source and once as target, with a valid path on the other
        // side, so each refusal has a single cause.
        EXPECT_VIX(VIX_E_INVALID_ARG, clone(session, path, target));
        EXPECT_VIX(VIX_E_INVALID_ARG, clone(session, disk, path));
        EXPECT_TRUE(warningsAre({mismatch(path, target), mismatch(disk, path)})) << dumpLines();
        EXPECT_TRUE(logsAre({completionLine(statxOp(path), VIX_E_INVALID_ARG),
                             completionLine(reserveOp(path), VIX_E_INVALID_ARG),
                             completionLine(cloneOp(path, target), VIX_E_INVALID_ARG),
                             completionLine(cloneOp(disk, path), VIX_E_INVALID_ARG)}))
            << dumpLines();
    }
    // Nothing clears the records inside the loop, so this one check covers the four calls of each
    // case.
    EXPECT_TRUE(array.records().empty()) << dumpCalls(array.records());
}

INSTANTIATE_TEST_SUITE_P(BothVersions, PathMappingTest, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<Version> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, which a new version's name must respect.
                             return std::string(info.param.name);
                         });

} // namespace
