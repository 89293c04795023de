// The simulator's ports and command line for NFSv4.1: a fixed NFS port
// (--nfs-port, 2049 inside this test's namespace) kept across restarts, a
// restart that moves it (restart port=), an array without a portmapper
// (--no-portmap), a grace period from the start
// (--grace), the refusal of bad values, and --help and the man page listing
// the flags and control commands.
#include "nfs41_fixture.h"

#include <rpc/pmap_clnt.h>

#include <fstream>
#include <sstream>

#include "built_paths.h"
#include "run_program.h"

// Starts array processes with different flags at loopback addresses of their own and checks from
// the client's side where they listen and what they answer. The tests open NFSv4.1 sessions over
// TCP, ask the portmapper for the NFS port, send control commands such as restart, and then put
// the same questions again. What was connected or opened before a restart is compared with what
// can be opened after it, so the order of connecting, restarting and probing matters. The last two
// tests run the program to its end and look at its exit status and text.
const char *const kSimAddr = "127.0.0.12"; /* SimTest's; this binary starts its own */

namespace {

using Strings = std::vector<std::string>;

/* EXCHANGE_ID and CREATE_SESSION on addr:port. */
bool sessionOn(const std::string &addr, uint16_t port, const std::string &name) {
    TcpClient c(addr, port, kNfsProg, 4);
    // A failed connection is an answer here and not a test failure, so the caller states what it
    // expects. PUTROOTFH behind a SEQUENCE then shows that the new session serves operations,
    // beyond the handshake that made it.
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
    // The export directory is shared, but each case has its own process and address, so a listener
    // of one case cannot be taken for that of another.
    for (const Case &cs : cases) {
        std::string what;
        for (const std::string &a : cs.args)
            what += a + " ";
        SCOPED_TRACE(what);
        ArrayProcess array;
        ASSERT_TRUE(array.start(cs.addr, 1, {{"/ds1", dir.path()}}, cs.args)) << array.error();
        uint16_t port = array.nfsPort();
        // With 0 in the table the port is not known beforehand, so the test can only ask that one
        // was reported. --no-portmap alone expects 2049, as a client then has no portmapper to
        // look up another port.
        if (cs.nfsPort != 0)
            EXPECT_EQ(port, cs.nfsPort);
        else
            EXPECT_NE(port, 0);
        // A plain TCP connect shows whether port 111 has a listener, which also covers the cases
        // without a portmapper, where pmap_getport would have nobody to ask.
        RawConnection portmapper(cs.addr, 111);
        EXPECT_EQ(portmapper.ok(), cs.portmapper) << "something on port 111";
        if (cs.portmapper) {
            struct sockaddr_in a = ipv4Addr(cs.addr);
            // pmap_getport returns 0 when it finds no registration, so a missing one fails the
            // comparison with the real port.
            EXPECT_EQ(pmap_getport(&a, kNfsProg, 4, IPPROTO_TCP), port);
        }
        EXPECT_TRUE(sessionOn(cs.addr, port, "before"));
        EXPECT_EQ(array.control("restart"), "ok");
        // The port read before the restart is used again and not asked anew, so an array that came
        // back on another ephemeral port fails here.
        EXPECT_TRUE(sessionOn(cs.addr, port, "after")) << "the same port after a restart";
        EXPECT_EQ(array.stop(), 0);
    }
}

TEST(Ports, ARestartOnAPortClosesEveryConnectionAndListensThere) {
    struct Case {
        const char *what;
        const char *addr;
        Strings args;
        const char *port; /* the restart's port= word; nullptr: the NFS port it has */
        bool portmapper;
    } cases[] = {
        {"on its own port", "127.0.0.30", {"--nfs-port", "3060"}, nullptr, true},
        {"on another port", "127.0.0.31", {"--nfs-port", "3061"}, "3062", true},
        {"on a new ephemeral port", "127.0.0.32", {}, "0", true},
        {"without a portmapper", "127.0.0.33", {"--no-portmap"}, "3063", false},
    };
    ExportDir dir;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        ArrayProcess array;
        ASSERT_TRUE(array.start(cs.addr, 1, {{"/ds1", dir.path()}}, cs.args)) << array.error();
        const uint16_t old = array.nfsPort();
        // Both must exist before the restart: the connection shows later that it was closed, the
        // session that it was forgotten.
        TcpClient before(cs.addr, old, kNfsProg, 4);
        Session41 s = openSession(before.get(), "restart-port");
        // nullptr still sends a number, the present port: the array started on 3060 gets "restart
        // port=3060" and must listen again where it already was.
        std::string word = cs.port != nullptr ? cs.port : std::to_string(old);
        std::string answer = array.control("restart port=" + word);
        // rfind from position 0 tests the prefix only. Its 8 characters are then cut off, so "ok:
        // nfs=3062" gives 3062. The ASSERT has to come first, because stoul throws on text without
        // a number.
        ASSERT_EQ(answer.rfind("ok: nfs=", 0), 0u) << answer;
        const uint16_t now = (uint16_t)std::stoul(answer.substr(8));
        if (cs.port == nullptr) {
            EXPECT_EQ(now, old);
        } else if (word == "0") {
            EXPECT_NE(now, old);
        } else {
            EXPECT_EQ(std::to_string(now), word);
        }

        Compound q;
        inSession(q, s).putRootFh();
        EXPECT_NE(send(before.get(), q)->rpc, RPC_SUCCESS) << "its connection was closed";
        if (now != old) {
            EXPECT_FALSE(RawConnection(cs.addr, old).ok()) << "nothing on the old port";
        }
        if (cs.portmapper) {
            struct sockaddr_in a = ipv4Addr(cs.addr);
            EXPECT_EQ(pmap_getport(&a, kNfsProg, 4, IPPROTO_TCP), now);
        }
        TcpClient after(cs.addr, now, kNfsProg, 4);
        // The old session on a new connection tells a forgotten session from a closed connection.
        // The compound stops at the failing SEQUENCE, so there is one status and none for
        // PUTROOTFH.
        Compound again;
        inSession(again, s).putRootFh();
        EXPECT_EQ(statuses(*send(after.get(), again)), std::vector<int32_t>{NFS4ERR_BADSESSION})
            << "forgotten";
        EXPECT_TRUE(sessionOn(cs.addr, now, "after"));
        EXPECT_EQ(array.stop(), 0);
    }
}

TEST(Ports, ARestartOnAPortItCannotHaveStaysOnItsOwn) {
    ExportDir dir;
    ArrayProcess array;
    ASSERT_TRUE(array.start("127.0.0.34", 1, {{"/ds1", dir.path()}}, {"--nfs-port", "3064"}))
        << array.error();
    // A missing number, a word, 65536 as the first value too large for a port, two ports, and a
    // number without port= all get the same usage line.
    for (const char *bad : {"restart port=", "restart port=x", "restart port=65536",
                            "restart port=1 port=2", "restart 3065"})
        EXPECT_EQ(array.control(bad), "error: usage: restart [port=PORT]") << bad;
    // Well formed, but taken: this array runs with its portmapper, which holds port 111 at the
    // same address, so the error is that of listening and not the usage line.
    EXPECT_EQ(array.control("restart port=111"),
              "error: cannot listen on port 111: Address already in use")
        << "the portmapper's";
    EXPECT_TRUE(sessionOn("127.0.0.34", 3064, "still")) << "on its own port";
    EXPECT_EQ(array.stop(), 0);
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
    // Each call builds a new compound on the same session, captured by reference, so the two OPENs
    // differ only in when they are sent.
    auto open = [&] {
        Compound q;
        inSession(q, s).putRootFh().lookupPath("ds1/vm1").open("f", OPEN4_SHARE_ACCESS_READ,
                                                               OPEN4_SHARE_DENY_NONE, false);
        return send(c.get(), q)->status();
    };
    // The 600 seconds do not run out within the test, so the change from NFS4ERR_GRACE to NFS4_OK
    // comes from the RECLAIM_COMPLETE in between.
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
        // These arguments are complete by themselves, so a refusal is due to the words appended
        // from the case. --no-portmap takes no value, which is why the 1 after it is read as an
        // option of its own.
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
    // The man page is searched as roff source and not as rendered text, so the patterns below
    // contain its escaped hyphens and font changes.
    man << in.rdbuf();
    struct Case {
        const char *help, *man;
    } cases[] = {
        {"restart [port=PORT]", "\\fBrestart port=\\fR\\fIPORT\\fR"},
        {"--nfs-port PORT", "\\-\\-nfs\\-port"},
        {"--no-portmap", "\\-\\-no\\-portmap"},
        {"--grace SECONDS", "\\-\\-grace"},
        {"grace SECONDS", "\\fBgrace\\fR \\fISECONDS\\fR"},
        {"BIND_CONN_TO_SESSION", "BIND_CONN_TO_SESSION"},
        {"GETATTR", "GETATTR"},
        {"CLAIM_FH", "CLAIM_FH"},
        {"sa_cachethis", "sa_cachethis"},
        {"slots N", "\\fBslots\\fR \\fIN\\fR"},
        {"stall MS", "\\fBstall\\fR \\fIMS\\fR"},
        {"64 calls", "64 calls"},
    };
    for (const Case &cs : cases) {
        EXPECT_NE(help.out.find(cs.help), std::string::npos) << cs.help;
        EXPECT_NE(man.str().find(cs.man), std::string::npos) << cs.man;
    }
}

} // namespace
