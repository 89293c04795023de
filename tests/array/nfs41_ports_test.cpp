// The simulator's ports and command line for NFSv4.1: a fixed NFS port
// (--nfs-port, 2049 inside this test's namespace) kept across restarts, an
// array without a portmapper (--no-portmap), a grace period from the start
// (--grace), the refusal of bad values, and --help and the man page listing
// the flags and control commands.
#include "nfs41_fixture.h"

#include <rpc/pmap_clnt.h>

#include <fstream>
#include <sstream>

#include "built_paths.h"
#include "run_program.h"

const char *const kSimAddr = "127.0.0.12"; /* SimTest's; this binary starts its own */

namespace {

using Strings = std::vector<std::string>;

/* EXCHANGE_ID and CREATE_SESSION on addr:port. */
bool sessionOn(const std::string &addr, uint16_t port, const std::string &name) {
    TcpClient c(addr, port, kNfsProg, 4);
    if (!c.ok())
        return false;
    Session41 s = openSession(c.get(), name);
    Compound q;
    inSession(q, s).putRootFh();
    return send(c.get(), q)->status() == NFS4_OK;
}

TEST(Ports, TheNfsPortIsFixedWhenAskedAndKeptAcrossRestarts) {
    struct Case {
        const char *addr;
        Strings args;
        uint16_t nfsPort; /* 0: an ephemeral one */
        bool portmapper;
    } cases[] = {
        {"127.0.0.20", {}, 0, true},
        {"127.0.0.21", {"--nfs-port", "2049"}, 2049, true},
        {"127.0.0.22", {"--nfs-port", "3049"}, 3049, true},
        {"127.0.0.23", {"--no-portmap"}, 2049, false},
        {"127.0.0.24", {"--no-portmap", "--nfs-port", "3050"}, 3050, false},
    };
    ExportDir dir;
    for (const Case &cs : cases) {
        std::string what;
        for (const std::string &a : cs.args)
            what += a + " ";
        SCOPED_TRACE(what);
        ArrayProcess array;
        ASSERT_TRUE(array.start(cs.addr, 1, {{"/ds1", dir.path()}}, cs.args)) << array.error();
        uint16_t port = array.nfsPort();
        if (cs.nfsPort != 0)
            EXPECT_EQ(port, cs.nfsPort);
        else
            EXPECT_NE(port, 0);
        RawConnection portmapper(cs.addr, 111);
        EXPECT_EQ(portmapper.ok(), cs.portmapper) << "something on port 111";
        if (cs.portmapper) {
            struct sockaddr_in a = ipv4Addr(cs.addr);
            EXPECT_EQ(pmap_getport(&a, kNfsProg, 4, IPPROTO_TCP), port);
        }
        EXPECT_TRUE(sessionOn(cs.addr, port, "before"));
        EXPECT_EQ(array.control("restart"), "ok");
        EXPECT_TRUE(sessionOn(cs.addr, port, "after")) << "the same port after a restart";
        EXPECT_EQ(array.stop(), 0);
    }
}

TEST(Ports, AGracePeriodFromTheStart) {
    ExportDir dir;
    dir.mkdirs("vm1");
    dir.writeFile("vm1/f", "x");
    ArrayProcess array;
    ASSERT_TRUE(array.start("127.0.0.25", 1, {{"/ds1", dir.path()}}, {"--grace", "600"}))
        << array.error();
    TcpClient c("127.0.0.25", array.nfsPort(), kNfsProg, 4);
    Session41 s = openSession(c.get(), "grace-start");
    auto open = [&] {
        Compound q;
        inSession(q, s).putRootFh().lookupPath("ds1/vm1").open("f", OPEN4_SHARE_ACCESS_READ,
                                                               OPEN4_SHARE_DENY_NONE, false);
        return send(c.get(), q)->status();
    };
    EXPECT_EQ(open(), NFS4ERR_GRACE);
    Compound rc;
    inSession(rc, s).reclaimComplete();
    EXPECT_EQ(send(c.get(), rc)->status(), NFS4_OK);
    EXPECT_EQ(open(), NFS4_OK);
    EXPECT_EQ(array.stop(), 0);
}

TEST(Ports, BadValuesAreRefused) {
    ExportDir dir;
    struct Case {
        Strings args;
        const char *message;
    } cases[] = {
        {{"--nfs-port", "0"}, "bad --nfs-port 0 (1 to 65535)"},
        {{"--nfs-port", "65536"}, "bad --nfs-port 65536 (1 to 65535)"},
        {{"--nfs-port", "x"}, "bad --nfs-port x (1 to 65535)"},
        {{"--grace", "86401"}, "bad --grace 86401 (0 to 86400 seconds)"},
        {{"--grace", "-1"}, "bad --grace -1 (0 to 86400 seconds)"},
        {{"--no-portmap", "1"}, "unknown option 1"},
    };
    for (const Case &cs : cases) {
        Strings argv = {builtArray(), "--addr",   "127.0.0.26",        "--array-id",
                        "1",          "--export", "/ds1=" + dir.path()};
        argv.insert(argv.end(), cs.args.begin(), cs.args.end());
        ProgramRun run = runProgram(argv, 10000);
        EXPECT_EQ(run.exitStatus, 2) << cs.message;
        EXPECT_NE(run.err.find(cs.message), std::string::npos) << run.err;
    }
}

TEST(Ports, HelpAndManPageListTheFlagsAndCommands) {
    ProgramRun help = runProgram({builtArray(), "--help"}, 10000);
    ASSERT_EQ(help.exitStatus, 0);
    std::ifstream in(VELTRA_ARRAY_MAN_PAGE);
    ASSERT_TRUE(in.good()) << VELTRA_ARRAY_MAN_PAGE;
    std::stringstream man;
    man << in.rdbuf();
    struct Case {
        const char *help, *man;
    } cases[] = {
        {"--nfs-port PORT", "\\-\\-nfs\\-port"},
        {"--no-portmap", "\\-\\-no\\-portmap"},
        {"--grace SECONDS", "\\-\\-grace"},
        {"grace SECONDS", "\\fBgrace\\fR \\fISECONDS\\fR"},
        {"BIND_CONN_TO_SESSION", "BIND_CONN_TO_SESSION"},
        {"GETATTR", "GETATTR"},
        {"CLAIM_FH", "CLAIM_FH"},
        {"sa_cachethis", "sa_cachethis"},
    };
    for (const Case &cs : cases) {
        EXPECT_NE(help.out.find(cs.help), std::string::npos) << cs.help;
        EXPECT_NE(man.str().find(cs.man), std::string::npos) << cs.man;
    }
}

} // namespace
