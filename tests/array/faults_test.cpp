// Misbehaviour on request (statuses, RPC errors, broken replies, silence,
// unregistered programs) and a simulator that survives bad input.
#include "sim_fixture.h"

#include <rpc/pmap_clnt.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Drives the array simulator through its control channel and checks what RPC clients and raw
// sockets then see. A typical test arms a rule with control(), sends a call that uses it up or
// leaves it active, and calls again to show that normal service is back. Rules with times=1 expire
// by themselves; the others last until "reset", so a test must reset before it expects normal
// answers. Typed clients check what the RPC library makes of a reply, while RawConnection shows
// the reply words themselves. The simulator's call record serves as a second witness, and the last
// test starts a process of its own.
const char *const kSimAddr = "127.0.0.4";

using FaultsTest = SimTest;

// The number after the program name is a procedure, not a version: "nfs 3" is LOOKUP and "mount 1"
// is MNT. The rules also show that a program can be given by number (100003 is NFS) and the
// procedure as a wildcard.
TEST_F(FaultsTest, ForcedStatusesAndRpcErrors) {
    std::string root = mnt("/ds1").handle;
    struct Case {
        const char *rule;
        enum clnt_stat rpc; /* of a LOOKUP of vm1 */
        nfsstat3 status;    /* when rpc is RPC_SUCCESS */
    } cases[] = {
        {"fault nfs 3 status 70", RPC_SUCCESS, NFS3ERR_STALE},
        {"fault nfs * status 10006", RPC_SUCCESS, NFS3ERR_SERVERFAULT},
        {"fault 100003 3 rpc proc_unavail", RPC_PROCUNAVAIL, NFS3_OK},
        {"fault nfs 3 rpc prog_unavail", RPC_PROGUNAVAIL, NFS3_OK},
        {"fault nfs 3 rpc garbage_args", RPC_CANTDECODEARGS, NFS3_OK},
        {"fault nfs 3 rpc system_err", RPC_SYSTEMERROR, NFS3_OK},
        {"fault nfs 3 rpc prog_mismatch", RPC_PROGVERSMISMATCH, NFS3_OK},
        {"fault nfs 3 rpc rpc_mismatch", RPC_VERSMISMATCH, NFS3_OK},
        {"fault nfs 3 rpc auth_tooweak", RPC_AUTHERROR, NFS3_OK},
        {"fault nfs 3 rpc auth_badcred", RPC_AUTHERROR, NFS3_OK},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(sim->control(std::string(c.rule) + " times=1"), "ok") << c.rule;
        // Both lookups of a case share this connection, so the second one also shows that an
        // RPC-level error leaves the connection usable.
        TcpClient client(kSimAddr, sim->nfsPort(), kNfsProg, 3);
        LookupResult r = lookup(root, "vm1", &client);
        EXPECT_EQ(r.rpc, c.rpc) << c.rule;
        // An NFS status exists only when the RPC layer delivered a result; for the other cases the
        // table's NFS3_OK is just a filler.
        if (c.rpc == RPC_SUCCESS) {
            EXPECT_EQ(r.status, c.status) << c.rule;
        }
        /* times=1: the next call is served normally. */
        EXPECT_EQ(lookup(root, "vm1", &client).status, NFS3_OK) << c.rule;
    }
    // Status 13 is MNT3ERR_ACCES. Without times= the rule has to outlast its first use, hence two
    // refused mounts before the reset.
    ASSERT_EQ(sim->control("fault mount 1 status 13"), "ok");
    EXPECT_EQ(mnt("/ds1").status, (uint32_t)MNT3ERR_ACCES);
    EXPECT_EQ(mnt("/ds1").status, (uint32_t)MNT3ERR_ACCES) << "without times=: until reset";
    ASSERT_EQ(sim->control("reset"), "ok");
    EXPECT_EQ(mnt("/ds1").status, (uint32_t)MNT3_OK);
}

TEST_F(FaultsTest, VendorFaultsAndMissingExtension) {
    std::string root = mnt("/ds1").handle;
    std::string disk = walk(root, "vm1/disk.vmdk");
    // 4294967295 is 0xFFFFFFFF, the largest 32-bit value, so a signed or narrower conversion on
    // the way would show. The call itself still succeeds; only the reported allocation type is
    // forced.
    ASSERT_EQ(sim->control("fault nfs 48732 alloctype 4294967295"), "ok");
    VendorResult forced = vendor(VendorOp::Estats, disk, "vm1/disk.vmdk", disk);
    EXPECT_EQ(forced.status, NFS3_OK);
    EXPECT_EQ(forced.allocType, 0xFFFFFFFFu);
    ASSERT_EQ(sim->control("reset"), "ok");

    // Status 28 is NFS3ERR_NOSPC, here injected into Reserve although the rule before it was
    // exercised with Estats: both operations travel through procedure 48732.
    ASSERT_EQ(sim->control("fault nfs 48732 status 28 times=1"), "ok");
    EXPECT_EQ(vendor(VendorOp::Reserve, disk, "disk.vmdk", disk).status, NFS3ERR_NOSPC);

    // The switch takes away the vendor procedure alone, so the client gets an RPC-level
    // PROC_UNAVAIL while LOOKUP, in the same program, goes on working.
    ASSERT_EQ(sim->control("noext"), "ok");
    EXPECT_EQ(vendor(VendorOp::Estats, root, ".", root).rpc, RPC_PROCUNAVAIL);
    EXPECT_EQ(lookup(root, "vm1").status, NFS3_OK) << "the rest of NFS still works";
    ASSERT_EQ(sim->control("reset"), "ok");
    // This is the fourth vendor call after the forced Estats, the Reserve and the refused Estats.
    // The count below also relies on "reset" clearing the rules but not the call record.
    EXPECT_EQ(vendor(VendorOp::Estats, root, ".", root).status, NFS3_OK);
    /* Calls answered with a fault are recorded too. */
    EXPECT_EQ(sim->calls(kNfsProg, kVendorProc).size(), 4u);
}

TEST_F(FaultsTest, MalformedRepliesFailToDecodeOnTheClient) {
    std::string root = mnt("/ds1").handle;
    struct Case {
        const char *kind;
        enum clnt_stat rpc;
    } cases[] = {
        {"truncate", RPC_CANTDECODERES},  {"badlen", RPC_CANTDECODERES},
        {"hugecount", RPC_CANTDECODERES}, {"garbage", RPC_CANTDECODERES},
        {"longfh", RPC_CANTDECODERES},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(sim->control(std::string("fault nfs 3 malformed ") + c.kind + " times=1"), "ok");
        // A new client per kind keeps the leftover bytes of one broken reply out of the stream in
        // which the next reply is read.
        TcpClient client(kSimAddr, sim->nfsPort(), kNfsProg, 3);
        EXPECT_EQ(lookup(root, "vm1", &client).rpc, c.rpc) << c.kind;
    }
    /* A shorter handle than the root's is still a valid encoding. */
    ASSERT_EQ(sim->control("fault nfs 3 malformed shortfh times=1"), "ok");
    LookupResult shortFh = lookup(root, "vm1");
    EXPECT_EQ(shortFh.rpc, RPC_SUCCESS);
    // One byte less than the 39 of an intact handle. XDR accepts any length up to 64, so the
    // decoder can't notice and the caller gets a wrong handle with RPC_SUCCESS.
    EXPECT_EQ(shortFh.handle.size(), 38u);
    /* MNT with a handle over 64 bytes. */
    ASSERT_EQ(sim->control("fault mount 1 malformed longfh times=1"), "ok");
    EXPECT_EQ(mnt("/ds1").rpc, RPC_CANTDECODERES);
    /* A reply without a length field: a record mark shorter than the reply. */
    ASSERT_EQ(sim->control("fault nfs 48732 malformed badlen times=1"), "ok");
    // Only the absence of success is required, because the error depends on where the client's
    // decoder runs out of bytes.
    EXPECT_NE(vendor(VendorOp::Estats, root, ".", root).rpc, RPC_SUCCESS);
}

TEST_F(FaultsTest, SilenceDelayAndClose) {
    std::string root = mnt("/ds1").handle;
    ASSERT_EQ(sim->control("fault nfs 3 noreply times=1"), "ok");
    // A separate client waits for the missing reply, which keeps the timeout off the connection
    // used by the plain lookup() calls below.
    TcpClient quiet(kSimAddr, sim->nfsPort(), kNfsProg, 3, true, 1500);
    EXPECT_EQ(lookup(root, "vm1", &quiet).rpc, RPC_TIMEDOUT);
    /* The swallowed call holds nothing up: the same connection answers the
     * next call, and other connections are served. */
    ASSERT_EQ(sim->control("fault nfs 0 noreply times=1"), "ok");
    RawConnection raw(kSimAddr, sim->nfsPort());
    // XID 21 uses up the rule and gets no answer. The lookup after it goes over another
    // connection, and XID 22 then follows on this one.
    ASSERT_TRUE(raw.sendRecord(rawCall(21, kNfsProg, 3, 0, "")));
    EXPECT_EQ(lookup(root, "vm1").status, NFS3_OK);
    ASSERT_TRUE(raw.sendRecord(rawCall(22, kNfsProg, 3, 0, "")));
    std::string reply;
    ASSERT_TRUE(raw.readRecord(reply, 5000));
    // The first word of a reply is the XID. Reading 22 here proves that the record answers the
    // second call and isn't a late reply to 21.
    EXPECT_EQ(wordAt(reply, 0), 22u);

    ASSERT_EQ(sim->control("fault nfs 3 delay 50 times=1"), "ok");
    EXPECT_EQ(lookup(root, "vm1").status, NFS3_OK);

    ASSERT_EQ(sim->control("fault nfs 3 close times=1"), "ok");
    enum clnt_stat closed = lookup(root, "vm1").rpc;
    // The client may notice the closed connection while sending or while waiting for the reply, so
    // both errors are accepted.
    EXPECT_TRUE(closed == RPC_CANTRECV || closed == RPC_CANTSEND) << clnt_sperrno(closed);
    // Unanswered calls count too: the LOOKUPs are the silent one, the one after it, the delayed
    // one and the one cut off by the close. The two NULL calls are XIDs 21 and 22.
    EXPECT_EQ(sim->calls(kNfsProg, 3).size(), 4u);
    EXPECT_EQ(sim->calls(kNfsProg, 0).size(), 2u);
}

TEST_F(FaultsTest, UnregisteredProgramIsGoneUntilReset) {
    struct sockaddr_in a = ipv4Addr(kSimAddr);
    // The port is read while the program is still registered; the checks after "unregister" and
    // after "reset" both need the old number.
    uint16_t mountPort = sim->mountPort();
    ASSERT_EQ(sim->control("unregister mount"), "ok");
    // pmap_getport returns 0 for a program that isn't registered. The NFS port must stay the same,
    // as only mount was removed.
    EXPECT_EQ(pmap_getport(&a, kMountProg, 3, IPPROTO_TCP), 0);
    EXPECT_EQ(pmap_getport(&a, kNfsProg, 3, IPPROTO_TCP), sim->nfsPort());
    RawConnection refused(kSimAddr, mountPort);
    EXPECT_FALSE(refused.ok()) << "connections refused";
    ASSERT_EQ(sim->control("reset"), "ok");
    EXPECT_EQ(pmap_getport(&a, kMountProg, 3, IPPROTO_TCP), mountPort);
    // A registration alone wouldn't prove that anything listens again, so a new connection to the
    // old port has to carry a real MNT.
    TcpClient again(kSimAddr, mountPort, kMountProg, 3);
    EXPECT_EQ(mnt("/ds1", &again).status, (uint32_t)MNT3_OK);
}

TEST_F(FaultsTest, ControlChannelRejectsBadCommands) {
    for (const char *bad :
         {"fault", "fault nfs 3 status", "fault nfs x status 1", "fault nfs 3 rpc nonsense",
          "fault nfs 3 malformed odd", "fault nfs 3 status 1 times=0", "unregister", "bogus"}) {
        // rfind with position 0 can match only at the start, so this is a prefix test that leaves
        // the wording of the error open.
        EXPECT_EQ(sim->control(bad).rfind("error: ", 0), 0u) << bad;
    }
    EXPECT_EQ(sim->control("ping"), "ok");
}

TEST_F(FaultsTest, SurvivesGarbageAndAnswersBadCalls) {
    uint16_t nfsPort = sim->nfsPort();
    {
        /* A record mark beyond the size cap: the connection is closed. */
        RawConnection huge(kSimAddr, nfsPort);
        // As a record mark this is the last-fragment bit plus a length of 2147483647, of which
        // just eight bytes follow.
        ASSERT_TRUE(huge.sendBytes(std::string("\xff\xff\xff\xff", 4) + "junkjunk"));
        EXPECT_TRUE(huge.closedByPeer(5000));
    }
    {
        /* Random bytes in a well-formed record: ignored; then RPC version 3
         * gets RPC_MISMATCH, an unknown program PROG_UNAVAIL, an unknown
         * procedure PROC_UNAVAIL, on the same connection. */
        RawConnection raw(kSimAddr, nfsPort);
        std::string junk(37, '\0');
        // The pattern is fixed, so a failure repeats. Its second word, where a message type
        // belongs, begins with 4 * 151 + 7 = 611, that is 0x63 as a byte, so it can't pass for a
        // CALL, which is 0.
        for (size_t i = 0; i < junk.size(); i++)
            junk[i] = (char)(i * 151 + 7);
        ASSERT_TRUE(raw.sendRecord(junk));
        // The position of the status varies because a denied reply has no verifier: word 3 is the
        // reject reason and word 4 the lowest RPC version, 2. In an accepted reply the verifier
        // takes words 3 and 4, and accept_stat is word 5.
        struct Case {
            std::string call;
            uint32_t word2, word3; /* reply_stat, then reject or verf flavor */
            size_t statAt;
            uint32_t stat;
        } cases[] = {
            {rawCall(11, kNfsProg, 3, 0, "", 3), 1, 0, 4, 2}, /* denied, RPC_MISMATCH 2..2 */
            {rawCall(12, 200000, 1, 0, ""), 0, 0, 5, 1},      /* PROG_UNAVAIL */
            {rawCall(13, kNfsProg, 3, 999, ""), 0, 0, 5, 3},  /* PROC_UNAVAIL */
            {rawCall(14, kNfsProg, 5, 0, ""), 0, 0, 5, 2},    /* PROG_MISMATCH */
        };
        for (const Case &c : cases) {
            ASSERT_TRUE(raw.sendRecord(c.call));
            std::string reply;
            ASSERT_TRUE(raw.readRecord(reply, 5000)) << wordAt(c.call, 0);
            // The first reply must carry XID 11, which also shows that the junk record before it
            // got no answer.
            EXPECT_EQ(wordAt(reply, 0), wordAt(c.call, 0)) << "replies in order";
            EXPECT_EQ(wordAt(reply, 1), 1u);
            EXPECT_EQ(wordAt(reply, 2), c.word2);
            EXPECT_EQ(wordAt(reply, c.statAt), c.stat) << wordAt(c.call, 0);
        }
    }
    {
        /* Garbage over UDP to the portmapper. */
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        SockAddr pm = makeAddr(kSimAddr, 111);
        // Three bytes are too short even for an XID. The return value only shows that the datagram
        // was sent; survival is checked by the mount below.
        EXPECT_EQ(sendto(fd, "\x01\x02\x03", 3, 0, (struct sockaddr *)&pm.ss, pm.len), 3);
        close(fd);
    }
    /* Still serving, and the calls above are on record. */
    EXPECT_EQ(mnt("/ds1").status, (uint32_t)MNT3_OK);
    std::vector<JsonValue> calls = sim->records();
    ASSERT_GE(calls.size(), 5u);
    // Index 0 belongs to XID 11, so neither the oversized mark nor the junk left a call record.
    // These indexes hold only while the test makes no recorded call before the four bad ones.
    EXPECT_EQ(calls[0]["error"].asString(), "rpc_mismatch");
    EXPECT_EQ(calls[1]["error"].asString(), "prog_unavail");
    EXPECT_EQ(calls[2]["error"].asString(), "proc_unavail");
    EXPECT_EQ(calls[3]["error"].asString(), "prog_mismatch");
}

TEST_F(FaultsTest, SurvivesMutatedCalls) {
    std::string root = mnt("/ds1").handle;
    std::string lookupArgs, vendorArgs, getaddrArgs;
    putOpaque(lookupArgs, root);
    putOpaque(lookupArgs, "vm1");
    putOpaque(vendorArgs, root);
    putOpaque(vendorArgs, ".");
    // Seven zero words: the create mode and the six "is it set" switches of an sattr3 (mode, uid,
    // gid, size, atime, mtime).
    for (uint32_t w : {0u, 0u, 0u, 0u, 0u, 0u, 0u})
        putWord(vendorArgs, w); /* UNCHECKED, nothing set */
    putOpaque(vendorArgs, root);
    for (uint32_t w : {0u, 1u, 0u})
        putWord(vendorArgs, w);
    putOpaque(vendorArgs, "/ds1::(127.0.0.1, 1.2.0)");
    for (uint32_t w : {100003u, 3u})
        putWord(getaddrArgs, w);
    for (const char *s : {"tcp", "127.0.0.4.0.111", "o"})
        putOpaque(getaddrArgs, s);
    std::string mntArgs;
    putOpaque(mntArgs, "/ds1");
    // The templates start out as complete calls, so a few changed bytes can still get past the RPC
    // header and reach the argument decoders.
    struct Template {
        uint16_t port;
        std::string msg;
    } templates[] = {
        {sim->mountPort(), rawCall(1, kMountProg, 3, 1, mntArgs)},
        {sim->nfsPort(), rawCall(2, kNfsProg, 3, 3, lookupArgs)},
        {sim->nfsPort(), rawCall(3, kNfsProg, 3, kVendorProc, vendorArgs)},
        {111, rawCall(4, 100000, 3, 3, getaddrArgs)},
    };
    /* A fixed sequence of byte flips and cuts, one connection each. */
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed start, so a failing run can be repeated. The
    // low bits of such a generator have short periods, which is why they are shifted out before
    // callers take remainders.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int i = 0; i < 400; i++) {
        const Template &t = templates[next() % std::size(templates)];
        std::string m = t.msg;
        // Zero to five bytes are overwritten, so some calls go out unchanged. The cut below
        // happens about once in five and leaves 0 to size - 1 bytes, so an empty record is
        // possible.
        for (uint32_t flips = next() % 6; flips > 0; flips--)
            m[next() % m.size()] = (char)next();
        if (next() % 5 == 0)
            m.resize(next() % m.size());
        RawConnection c(kSimAddr, t.port);
        // Replies aren't read, so a crash shows up as a refused connection in a later round; the
        // message to blame may be an earlier one than the number printed.
        ASSERT_TRUE(c.ok()) << "connection " << i;
        ASSERT_TRUE(c.sendRecord(m));
    }
    EXPECT_EQ(mnt("/ds1").status, (uint32_t)MNT3_OK);
    EXPECT_EQ(lookup(root, "vm1").status, NFS3_OK);
    EXPECT_EQ(sim->malformedRecordLines(), 0u) << "every record line is valid JSON";
}

// Runs its own process on another loopback address, so that its portmapper port doesn't collide
// with a fixture's simulator.
TEST(FaultsLifecycle, StartsWithRulesAndStopsCleanly) {
    ExportDir dir;
    // The control socket is placed inside the temporary export directory, where dir.exists() can
    // watch it appear and vanish.
    std::string control = dir.at("own-control.sock");
    ArrayProcess array;
    ASSERT_TRUE(array.start(
        "127.0.0.14", 99, {{"/x", dir.path()}},
        {"--fault", "noext", "--fault", "mount 1 status 2 times=1", "--control", control}))
        << array.error();
    TcpClient m("127.0.0.14", array.mountPort(), kMountProg, 3);
    mountres3 res;
    // The XDR decoder allocates where it finds null pointers, and xdr_free releases what it finds,
    // so the result has to start out zeroed.
    memset(&res, 0, sizeof res);
    char *path = (char *)"/x";
    ASSERT_EQ(mountproc3_mnt_3(&path, &res, m.get()), RPC_SUCCESS);
    // "/x" is exported, so status 2 can only come from the --fault rule.
    EXPECT_EQ(res.fhs_status, MNT3ERR_NOENT) << "rule from the command line";
    xdr_free((xdrproc_t)xdr_mountres3, (char *)&res);
    // Seen before the stop, so that its absence afterwards means removal and not a socket that was
    // never created.
    EXPECT_TRUE(dir.exists("own-control.sock"));
    EXPECT_EQ(array.stop(), 0);
    EXPECT_FALSE(dir.exists("own-control.sock")) << "control socket removed on SIGTERM";
}
