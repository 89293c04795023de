// Standard NFS tools against the simulator, as a QA engineer would use them
// to look at an array: rpcinfo (portmapper and RPCBIND), showmount (MOUNT
// EXPORT), and libnfs's nfs-ls and nfs-cat (MOUNT of an export or a
// directory below it, FSINFO, GETATTR, ACCESS, LOOKUP, READDIRPLUS, READ).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "array_process.h"
#include "export_dir.h"
#include "run_program.h"

namespace {

constexpr int kToolLimitMs = 20000;

/* The tool's path in the usual directories, or "" (scripts/install-deps.sh
 * installs them with the test packages). */
std::string tool(const std::string &name) {
    for (const char *dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

std::string patternText(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; i++)
        text[i] = (char)('a' + (i * 7 + i / 4096) % 26);
    return text;
}

class NfsToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *name : {"rpcinfo", "showmount", "nfs-ls", "nfs-cat"})
            ASSERT_FALSE(tool(name).empty())
                << name << " is not installed (scripts/install-deps.sh installs it)";
        ds1_.writeFile("vm1/disk.vmdk", big_);
        ds1_.writeFile("vm1/notes.txt", "hello from the array\n");
        for (int i = 0; i < 300; i++)
            ds1_.writeFile("many/file-" + std::to_string(1000 + i), "x");
        ds1_.symlink("/etc", "vm1/outside");
        ASSERT_TRUE(array_.start("127.0.0.2", 0xA11A0001, {{"/ds1", ds1_.path()}}))
            << array_.error();
    }

    ProgramRun run(const std::string &name, const std::vector<std::string> &args) {
        std::vector<std::string> argv = {tool(name)};
        argv.insert(argv.end(), args.begin(), args.end());
        ProgramRun r = runProgram(argv, kToolLimitMs);
        EXPECT_FALSE(r.timedOut) << name;
        return r;
    }

    const std::string big_ = patternText(200 * 1024 + 17);
    ExportDir ds1_;
    ArrayProcess array_;
};

TEST_F(NfsToolsTest, RpcinfoFindsEveryServedProgramAndNoOther) {
    ProgramRun list = run("rpcinfo", {"-p", "127.0.0.2"});
    ASSERT_EQ(list.exitStatus, 0) << list.err;
    const std::string mountLine = "100005    3   tcp  " + std::to_string(array_.mountPort());
    EXPECT_NE(list.out.find(mountLine), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("100003    3   tcp  " + std::to_string(array_.nfsPort())),
              std::string::npos)
        << list.out;
    EXPECT_EQ(list.out.find("100005    1"), std::string::npos) << "MOUNT v1 is not served:\n"
                                                               << list.out;

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> outHolds;
    };
    const Case cases[] = {
        /* no version: GETADDR/GETPORT for any version, then NULL calls over
         * the versions the program's PROG_MISMATCH names */
        {{"-t", "127.0.0.2", "nfs"}, {"program 100003 version 3 ready and waiting"}},
        {{"-t", "127.0.0.2", "mountd"}, {"program 100005 version 3 ready and waiting"}},
        {{"-T", "udp", "127.0.0.2", "100000"},
         {"program 100000 version 2 ready and waiting",
          "program 100000 version 4 ready and waiting"}},
        {{"-T", "tcp", "127.0.0.2", "100003", "3"}, {"program 100003 version 3 ready and waiting"}},
        {{"-T", "tcp", "127.0.0.2", "100003", "4"}, {"program 100003 version 4 ready and waiting"}},
    };
    for (const Case &c : cases) {
        ProgramRun r = run("rpcinfo", c.args);
        EXPECT_EQ(r.exitStatus, 0) << c.args[1] << " " << r.out << r.err;
        for (const std::string &text : c.outHolds)
            EXPECT_NE(r.out.find(text), std::string::npos) << r.out << r.err;
    }
    /* a version not served: refused by the program, named as such */
    ProgramRun v5 = run("rpcinfo", {"-T", "tcp", "127.0.0.2", "100003", "5"});
    EXPECT_NE(v5.exitStatus, 0) << v5.out;
    EXPECT_NE((v5.out + v5.err).find("version mismatch"), std::string::npos) << v5.out << v5.err;
}

TEST_F(NfsToolsTest, ShowmountListsTheExports) {
    ProgramRun r = run("showmount", {"-e", "127.0.0.2"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("/ds1 (everyone)"), std::string::npos) << r.out;
}

TEST_F(NfsToolsTest, NfsLsAndNfsCatSeeTheExportsFiles) {
    ProgramRun root = run("nfs-ls", {"nfs://127.0.0.2/ds1"});
    ASSERT_EQ(root.exitStatus, 0) << root.err;
    EXPECT_NE(root.out.find(" vm1\n"), std::string::npos) << root.out;
    EXPECT_NE(root.out.find(" many\n"), std::string::npos) << root.out;

    /* a directory below the export, mounted by its own path */
    ProgramRun vm1 = run("nfs-ls", {"nfs://127.0.0.2/ds1/vm1"});
    ASSERT_EQ(vm1.exitStatus, 0) << vm1.err;
    EXPECT_NE(vm1.out.find(std::to_string(big_.size()) + " disk.vmdk"), std::string::npos)
        << vm1.out;
    EXPECT_NE(vm1.out.find(" notes.txt"), std::string::npos) << vm1.out;

    /* more entries than one READDIRPLUS answer holds: every one, once */
    ProgramRun many = run("nfs-ls", {"nfs://127.0.0.2/ds1/many"});
    ASSERT_EQ(many.exitStatus, 0) << many.err;
    for (int i = 0; i < 300; i++) {
        std::string name = " file-" + std::to_string(1000 + i) + "\n";
        size_t at = many.out.find(name);
        EXPECT_NE(at, std::string::npos) << name;
        EXPECT_EQ(many.out.find(name, at + 1), std::string::npos) << "twice: " << name;
    }

    ProgramRun notes = run("nfs-cat", {"nfs://127.0.0.2/ds1/vm1/notes.txt"});
    EXPECT_EQ(notes.exitStatus, 0) << notes.err;
    EXPECT_EQ(notes.out, "hello from the array\n");
    /* larger than one READ: the whole file, byte for byte */
    ProgramRun disk = run("nfs-cat", {"nfs://127.0.0.2/ds1/vm1/disk.vmdk"});
    EXPECT_EQ(disk.exitStatus, 0) << disk.err;
    EXPECT_TRUE(disk.out == big_) << "read " << disk.out.size() << " bytes of " << big_.size();

    /* nothing outside the export: the link is not followed, a path that is
     * not below an export is not mounted */
    ProgramRun outside = run("nfs-cat", {"nfs://127.0.0.2/ds1/vm1/outside/hostname"});
    EXPECT_NE(outside.exitStatus, 0) << outside.out;
    ProgramRun other = run("nfs-ls", {"nfs://127.0.0.2/etc"});
    EXPECT_NE(other.exitStatus, 0) << other.out;
}

} // namespace
