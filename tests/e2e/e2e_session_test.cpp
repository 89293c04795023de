// Session start and end over NFSv3: what goes over the wire, the results
// and the log lines, for good and bad arrays and addresses.
#include "e2e_fixture.h"

#include <stdlib.h>

#include <regex>

using veltra_host::LogLevel;

namespace {

// Tests here run the plug-in's session start against an array process on an address inside the
// test's own network namespace, then compare up to three records of it: the returned error and
// session id, the captured log and warning lines, and the calls the array received. Faults are set
// with text commands to the array before the start and removed with "reset" between cases.
// Captured lines, recorded waits and array records carry over from one start to the next, so a
// test that makes several starts clears what it is about to check. Connection failures are retried
// ten times, and the recorded waits show how often and how far apart.
const std::string kMount = "/vmfs/volumes/ds1";
constexpr uint64_t kArrayId = 0x1122334455667788ULL;

// The array is not started in a SetUp, because tests need different addresses and some need no
// array at all.
class SessionTest : public PluginE2E {
  protected:
    ExportDir dir;
    // Declared after dir, so it is destroyed first and the exported directory outlives the array
    // that serves it.
    ArrayProcess array;

    // Exports the temporary directory as /ds1. A failed ASSERT in a helper returns only from the
    // helper, so the test body still goes on and its later checks fail too. The four bytes of
    // "data" are the size the IPv6 test reads back.
    void startArray(const std::string &addr) {
        dir.writeFile("vm1/disk.vmdk", "data");
        ASSERT_TRUE(array.start(addr, kArrayId, {{"/ds1", dir.path()}})) << array.error();
    }
};

// The full warning for a NULL call (procedure 0 of NFS, program 100003) that ran out of time.
// Status 5 is the RPC library's timed-out code, and the line break in the middle is part of the
// message.
const std::string kNullTimedOut = "VeltraQZNasPlugin: could not connect to the remote host "
                                  "127.0.0.2; \n   prog 100003 version 3 proc 0; status 5  : "
                                  "RPC: Timed out.\n";
// The stages a start has passed when the MNT call fails. The insert_session stages of a successful
// start are absent, since no session was made to insert.
const std::string kStartStages =
    stages({"create_clnt", "ping_server", "create_mount_clnt", "mount"});

// The matcher behind the whole-line checks: it must refuse a line that is
// one blank short, longer or shorter.
TEST(LinePattern, MatchesWholeLinesOnly) {
    // <N> needs at least one digit and <*> takes any text, even none, so the line with nothing
    // after "0ms: " still matches.
    const std::string pattern = "statx op failed, execution time = <N>ms: <*>\n";
    EXPECT_TRUE(lineMatches("statx op failed, execution time = 12ms: lookup_src=1\n", pattern));
    EXPECT_TRUE(lineMatches("statx op failed, execution time = 0ms: \n", pattern));
    EXPECT_FALSE(lineMatches("statx op failed, execution time =12ms: lookup_src=1\n", pattern));
    EXPECT_FALSE(lineMatches("statx op failed, execution time = ms: lookup_src=1\n", pattern));
    // The final newline belongs to the line: without it there is no match, even though <*> would
    // accept everything before it.
    EXPECT_FALSE(lineMatches("statx op failed, execution time = 12ms: lookup_src=1", pattern));
    EXPECT_FALSE(lineMatches("x statx op failed, execution time = 12ms: \n", pattern));
    EXPECT_FALSE(lineMatches("statx op failed, execution time = 12ms: \n\n", pattern + "x"));
    EXPECT_TRUE(lineMatches("session 0x55d0a1 ret -1 \n", "session <P> ret <N> \n"));
    // glibc prints a null pointer as (nil), so <P> has to accept that as well as hex digits with
    // their 0x prefix.
    EXPECT_TRUE(lineMatches("session (nil) ret 3 \n", "session <P> ret <N> \n"));
    EXPECT_FALSE(lineMatches("session 55d0a1 ret 3 \n", "session <P> ret <N> \n"));
    EXPECT_FALSE(lineMatches("session 0x55d0a1 ret 3\n", "session <P> ret <N> \n"));
}

TEST_F(SessionTest, StartMountsTheExportAndEndSendsNothing) {
    startArray("127.0.0.2");
    VixDiskLibNasPluginSessionID id = 0;
    EXPECT_VIX(VIX_OK, start(nfs3Datastore("127.0.0.2", "/ds1", kMount), &id));
    ASSERT_NE(id, 0u);

    // One completion line with every stage in order.
    std::vector<std::string> lines = logs();
    // Times vary from run to run, so only the digits are left open. regex_match has to cover the
    // whole string, which also pins the trailing blank and newline.
    std::regex completion(
        "VeltraQZNasPlugin: session creation call for session 0x[0-9a-f]+ \\[remote IP "
        "127\\.0\\.0\\.2, remote mount /ds1, NFS version NFS\\] completed in [0-9]+ms: "
        "create_clnt=[0-9]+ ping_server=[0-9]+ create_mount_clnt=[0-9]+ mount=[0-9]+ "
        "insert_session_enter=[0-9]+ insert_session_lock_wait=[0-9]+ insert_session=[0-9]+ "
        "with ret 0 \n");
    // Other log lines are allowed here; what matters is that exactly one of them is the completion
    // line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string &l) { return std::regex_match(l, completion); }),
              1)
        << dumpLines();
    EXPECT_TRUE(warnings().empty()) << dumpLines();

    // The ports come from the portmapper over UDP; NULL and MNT carry AUTH_UNIX.
    std::vector<JsonValue> getports = array.calls(kRpcbProg, 3);
    // Procedure 3 of the portmapper is GETPORT. One look-up finds NFS and the next finds the mount
    // service; the count is asserted because the lines below index both entries.
    ASSERT_EQ(getports.size(), 2u) << dumpCalls(getports);
    EXPECT_EQ(getports[0]["transport"].asString(), "udp");
    EXPECT_EQ(getports[0]["args"]["prog"].asU64(), kNfsProg);
    EXPECT_EQ(getports[0]["args"]["vers"].asU64(), 3u);
    // Protocol 6 is TCP: the question travels over UDP, but the port asked for is a TCP one.
    EXPECT_EQ(getports[0]["args"]["prot"].asU64(), 6u);
    EXPECT_EQ(getports[1]["args"]["prog"].asU64(), kMountProg);
    std::vector<JsonValue> nulls = array.calls(kNfsProg, 0);
    ASSERT_EQ(nulls.size(), 1u);
    EXPECT_EQ(nulls[0]["cred"].asU64(), 1u);
    std::vector<JsonValue> mnts = array.calls(kMountProg, kMnt);
    ASSERT_EQ(mnts.size(), 1u);
    EXPECT_EQ(mnts[0]["args"]["path"].asString(), "/ds1");
    EXPECT_EQ(mnts[0]["vers"].asU64(), 3u);
    EXPECT_EQ(mnts[0]["cred"].asU64(), 1u);

    // Emptied after the start, so that whatever is recorded from here on was sent by the session's
    // end.
    array.clearRecords();
    EXPECT_VIX(VIX_OK, end(id));
    EXPECT_TRUE(array.records().empty()) << "no UMNT, nothing at all";
    // 0 is what a failed start against an array leaves in the identifier, so ending it has to be
    // refused rather than looked up.
    EXPECT_VIX(VIX_E_INVALID_ARG, nas().EndSession(0));
}

TEST_F(SessionTest, RecordsTheHostCannotUseAreRefusedBeforeAnythingIsSent) {
    startArray("127.0.0.2");
    struct Case {
        const char *what;
        Datastore ds;
        VixError expected;
        const char *warning; // expected warning, or null for none
    };
    Datastore good = nfs3Datastore("127.0.0.2", "/ds1", kMount);
    // Each copy differs from the good record in one field, so a refusal can come only from that
    // field.
    Datastore nfs4 = good, lower = good, noIP = good, noFsType = good, noMount = good;
    nfs4.fsType = "NFS4";
    lower.fsType = "nfs";
    noIP.nullRemoteIP = true;
    noFsType.nullFsType = true;
    noMount.nullLocalMountPoint = true;
    // A version name other than "NFS" is refused with a warning, and the comparison is
    // case-sensitive, as "nfs" shows. Missing fields are refused silently, and a missing address
    // gives a different error from a missing type or mount point.
    const Case cases[] = {
        {"NFS4", nfs4, VIX_E_NOT_SUPPORTED,
         "VeltraQZNasPlugin: This NFS version is not supported for session request 127.0.0.2 "
         "/ds1 /vmfs/volumes/ds1 NFS4 3 \n"},
        {"nfs", lower, VIX_E_NOT_SUPPORTED,
         "VeltraQZNasPlugin: This NFS version is not supported for session request 127.0.0.2 "
         "/ds1 /vmfs/volumes/ds1 nfs 3 \n"},
        {"no address", noIP, VIX_E_NOT_SUPPORTED, nullptr},
        {"no fsType", noFsType, VIX_E_INVALID_ARG, nullptr},
        {"no local mount point", noMount, VIX_E_INVALID_ARG, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        veltra_host::clear_captured_lines();
        // A value no check would expect by chance. These early refusals leave it alone, whereas a
        // start that fails later sets the identifier to 0.
        VixDiskLibNasPluginSessionID id = 12345;
        VixDiskLibNasPluginDataStoreParams p = c.ds.params();
        EXPECT_VIX(c.expected, nas().StartSession(&p, nullptr, &id));
        EXPECT_EQ(id, 12345u) << "the identifier is not touched";
        if (c.warning != nullptr) {
            EXPECT_EQ(warnings(), std::vector<std::string>{c.warning});
        } else {
            EXPECT_TRUE(warnings().empty()) << dumpLines();
        }
        // A refused record gets no completion line either, unlike a start that fails while talking
        // to the array.
        EXPECT_TRUE(logs().empty()) << dumpLines();
    }
    // The records are not cleared inside the loop, so this one check covers all the cases.
    EXPECT_TRUE(array.records().empty());
}

TEST_F(SessionTest, MountFailuresAreReportedByTheirStatus) {
    startArray("127.0.0.2");
    const Datastore ds1 = nfs3Datastore("127.0.0.2", "/ds1", kMount);
    struct Case {
        const char *fault;
        VixError expected;
        const char *warning;
    };
    // RPC=0 means the array answered and NFS holds its mount status: 4294967295 is 0xFFFFFFFF,
    // which prints as -1 when read as a signed 32-bit number. The RPC failures also show NFS=-1,
    // so only the RPC number tells them apart: 7 is an authentication error, 10 an unavailable
    // procedure, 4 a failed receive. Each of these leads to its own result code.
    const Case cases[] = {
        {"fault mount 1 status 13", VIX_E_OBJECT_NOT_FOUND,
         "VeltraQZNasPlugin: could not mount /ds1 on host 127.0.0.2; status: (RPC=0 NFS=13).\n"},
        {"fault mount 1 status 4294967295", VIX_E_OBJECT_NOT_FOUND,
         "VeltraQZNasPlugin: could not mount /ds1 on host 127.0.0.2; status: (RPC=0 NFS=-1).\n"},
        {"fault mount 1 rpc auth_tooweak", VIX_E_AUTHENTICATION_FAIL,
         "VeltraQZNasPlugin: could not mount /ds1 on host 127.0.0.2; status: (RPC=7 NFS=-1).\n"},
        {"fault mount 1 rpc proc_unavail", VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT,
         "VeltraQZNasPlugin: could not mount /ds1 on host 127.0.0.2; status: (RPC=10 NFS=-1).\n"},
        {"fault mount 1 close", VIX_E_FAIL,
         "VeltraQZNasPlugin: could not mount /ds1 on host 127.0.0.2; status: (RPC=4 NFS=-1).\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(array.control(c.fault), "ok");
        veltra_host::clear_captured_lines();
        VixDiskLibNasPluginSessionID id = 1;
        EXPECT_VIX(c.expected, start(ds1, &id));
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(warnings(), std::vector<std::string>{c.warning});
        EXPECT_TRUE(logsAre({sessionLine(ds1, kStartStages, c.expected)}));
        // Without the reset, this case's fault would still be set when the next case starts.
        ASSERT_EQ(array.control("reset"), "ok");
    }
}

TEST_F(SessionTest, MountThatNeverAnswersTimesOutAfterTwentyFiveSeconds) {
    startArray("127.0.0.2");
    ASSERT_EQ(array.control("fault mount 1 noreply"), "ok");
    VixDiskLibNasPluginSessionID id = 1;
    time_t before = time(nullptr);
    EXPECT_VIX(VIX_E_FAIL, start(nfs3Datastore("127.0.0.2", "/ds1", kMount), &id));
    time_t spent = time(nullptr) - before;
    // The bounds leave slack around 25 s on a clock that counts whole seconds. A second attempt
    // would bring the total to 50 s, so the upper bound also proves that a timed-out MNT is not
    // retried.
    EXPECT_GE(spent, 24);
    EXPECT_LE(spent, 40);
    EXPECT_EQ(warnings(),
              std::vector<std::string>{"VeltraQZNasPlugin: could not mount /ds1 on host "
                                       "127.0.0.2; status: (RPC=5 NFS=-1).\n"});
}

TEST_F(SessionTest, ServerWithoutNfsVersion3FailsTheReachabilityCheck) {
    startArray("127.0.0.2");
    ASSERT_EQ(array.control("fault nfs 0 rpc prog_mismatch"), "ok");
    const Datastore ds1 = nfs3Datastore("127.0.0.2", "/ds1", kMount);
    VixDiskLibNasPluginSessionID id = 1;
    EXPECT_VIX(VIX_E_HOST_CONNECTION_LOST, start(ds1, &id));
    // The status, then the RPC library's own account of it.
    EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: could not connect to the remote host 127.0.0.2; "
                             "\n   prog 100003 version 3 proc 0; status 9  : RPC: "
                             "Program/version mismatch<*>.\n"}));
    EXPECT_TRUE(logsAre(
        {sessionLine(ds1, stages({"create_clnt", "ping_server"}), VIX_E_HOST_CONNECTION_LOST)}));
    // The NULL call is a gate: when it fails, the start stops before asking for the mount.
    EXPECT_TRUE(array.calls(kMountProg, kMnt).empty());
}

TEST_F(SessionTest, UnreachableServerIsTriedTenTimesWithGrowingWaits) {
    // Nothing listens on 127.0.0.9 in this namespace.
    const Datastore unreachable = nfs3Datastore("127.0.0.9", "/ds1", kMount);
    VixDiskLibNasPluginSessionID id = 1;
    EXPECT_VIX(VIX_E_FAIL, start(unreachable, &id));
    EXPECT_EQ(id, 0u);
    // One entry for each attempt: attempt i, counted from 0, goes with a wait of i seconds, 45 s
    // in all.
    EXPECT_EQ(waits::recorded(), (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Only the last attempt reports its connection failure.
    EXPECT_EQ(warnings(), std::vector<std::string>{"VeltraQZNasPlugin: failed to connect to "
                                                   "socket, err Connection refused\n"})
        << dumpLines();
    EXPECT_TRUE(logsAre({sessionLine(unreachable, stages({"create_clnt"}), VIX_E_FAIL)}));
}

TEST_F(SessionTest, UnregisteredMountServiceIsTriedTenTimesWithDoubledWaits) {
    startArray("127.0.0.2");
    ASSERT_EQ(array.control("unregister mount"), "ok");
    const Datastore ds1 = nfs3Datastore("127.0.0.2", "/ds1", kMount);
    VixDiskLibNasPluginSessionID id = 1;
    EXPECT_VIX(VIX_E_FAIL, start(ds1, &id));
    // Here attempt i goes with 2 * i seconds, so the tenth gives 18 and the sum is 90 s. The NFS
    // connection made before it succeeded at once and adds no entry.
    EXPECT_EQ(waits::recorded(), (std::vector<unsigned>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18}));
    // Port 0 from the portmapper: the last attempt's refused connection.
    EXPECT_TRUE(warningsAre({"VeltraQZNasPlugin: failed to connect to socket, err Connection "
                             "refused\n",
                             "VeltraQZNasPlugin:could not create RPC mount client for the remote "
                             "host 127.0.0.2.\n"}));
    EXPECT_TRUE(logsAre({sessionLine(
        ds1, stages({"create_clnt", "ping_server", "create_mount_clnt"}), VIX_E_FAIL)}));
}

TEST_F(SessionTest, Ipv6ServerIsFoundThroughRpcbind) {
    startArray("::1");
    VixDiskLibNasPluginSessionID id = 0;
    EXPECT_VIX(VIX_OK, start(nfs3Datastore("::1", "/ds1", kMount), &id));
    EXPECT_TRUE(warnings().empty()) << dumpLines();

    // Procedure 3 is GETADDR in rpcbind version 3. It is used for IPv6 because the older GETPORT
    // answer carries only a port, without any address family.
    std::vector<JsonValue> getaddrs = array.calls(kRpcbProg, 3);
    ASSERT_EQ(getaddrs.size(), 2u) << dumpCalls(getaddrs);
    const uint64_t programs[] = {kNfsProg, kMountProg};
    for (size_t i = 0; i < 2; i++) {
        const JsonValue &call = getaddrs[i];
        EXPECT_EQ(call["transport"].asString(), "tcp");
        EXPECT_EQ(call["vers"].asU64(), 3u);
        EXPECT_EQ(call["args"]["prog"].asU64(), programs[i]);
        EXPECT_EQ(call["args"]["vers"].asU64(), 3u);
        EXPECT_EQ(call["args"]["netid"].asString(), "tcp6");
        // A universal address: the host, then the port's high and low bytes. 0 * 256 + 111 gives
        // 111, the port of rpcbind itself.
        EXPECT_EQ(call["args"]["addr"].asString(), "::1.0.111");
        EXPECT_EQ(call["args"]["owner"].asString(), "veltraQZNasPlugin");
    }
    StatX st = statx(id, kMount + "/vm1/disk.vmdk");
    EXPECT_VIX(VIX_OK, st.status);
    EXPECT_EQ(st.totalBytes, 4u);
}

TEST_F(SessionTest, BrokenRpcbindAnswersLeaveNoPortToConnectTo) {
    startArray("::1");
    struct Case {
        const char *fault;
        const char *error; // the RPC library's account of the failed call
    };
    const Case cases[] = {
        {"fault rpcbind 3 malformed hugecount", ": RPC: Can't decode result"},
        // GETADDR may run twice: a close without an answer is sent once
        // more, so every attempt meets it twice.
        {"fault rpcbind 3 close", ": RPC: Unable to receive<*>"},
        {"fault rpcbind 3 rpc system_err", ": RPC: Remote system error"},
    };
    const Datastore ds1 = nfs3Datastore("::1", "/ds1", kMount);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // Ten attempts that each meet the closed connection twice use up 20 faults; with fewer, a
        // late attempt would get a good answer and connect. What the other cases leave over goes
        // with the reset.
        ASSERT_EQ(array.control(std::string(c.fault) + " times=20"), "ok");
        veltra_host::clear_captured_lines();
        VixDiskLibNasPluginSessionID id = 1;
        EXPECT_VIX(VIX_E_FAIL, start(ds1, &id));
        // Every attempt reports its look-up; port 0 then refuses the
        // connection, which only the last attempt reports.
        std::vector<std::string> expected(
            10, std::string("VeltraQZNasPlugin: RPCBIND getaddr failed,  prog 100003, vers 3, "
                            "netid tcp6,  addr ::1.0.111, owner veltraQZNasPlugin, status ") +
                    c.error + "\n");
        // The eleventh and last line: the final attempt reports its failed look-up first and then
        // the refused connection.
        expected.push_back("VeltraQZNasPlugin: failed to connect to socket, err Connection "
                           "refused\n");
        EXPECT_TRUE(warningsAre(expected));
        EXPECT_TRUE(logsAre({sessionLine(ds1, stages({"create_clnt"}), VIX_E_FAIL)}));
        ASSERT_EQ(array.control("reset"), "ok");
    }
}

TEST_F(SessionTest, Ipv6AddressWithAnInterfaceZoneSendsFromThatInterface) {
    // A veth pair inside this namespace: the array answers on fe80::2 of
    // vmk1p; the plug-in reaches it through vmk1.
    ASSERT_EQ(system("ip link add vmk1 type veth peer name vmk1p && ip link set vmk1 up && "
                     "ip link set vmk1p up && ip addr add fe80::1/64 dev vmk1 nodad && "
                     "ip addr add fe80::2/64 dev vmk1p nodad"),
              0);
    // Link-local addresses mean nothing without an interface, and each side names its own end of
    // the pair: vmk1p for the array, vmk1 for the plug-in.
    startArray("fe80::2%vmk1p");
    VixDiskLibNasPluginSessionID id = 0;
    EXPECT_VIX(VIX_OK, start(nfs3Datastore("fe80::2%vmk1", "/ds1", kMount), &id)) << dumpLines();
    EXPECT_TRUE(warnings().empty()) << dumpLines();
    EXPECT_VIX(VIX_OK, statx(id, kMount + "/vm1/disk.vmdk").status);
    std::vector<JsonValue> getaddrs = array.calls(kRpcbProg, 3);
    ASSERT_FALSE(getaddrs.empty());
    // The zone is dropped from the address that is sent, since an interface name has a meaning
    // only on the local host.
    EXPECT_EQ(getaddrs[0]["args"]["addr"].asString(), "fe80::2.0.111");
}

TEST_F(SessionTest, AddressesThatCannotBeUsedAreRefusedOnEveryAttempt) {
    struct Case {
        std::string address;
        std::string warning;
    };
    // INET6_ADDRSTRLEN is 46 and counts the terminating null, so 46 characters before the "%" are
    // one too many for a buffer of that size.
    const std::string longAddress(46, 'a');
    const Case cases[] = {
        {"fe80::2%nosuch0", "VeltraQZNasPlugin: failed to get index for interface nosuch0\n"},
        {longAddress + "%lo", "VeltraQZNasPlugin: invalid IPv6 address  " + longAddress + "%lo\n"},
        {"localhost", "VeltraQZNasPlugin: failed to get address information  localhost\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        veltra_host::clear_captured_lines();
        waits::clear();
        VixDiskLibNasPluginSessionID id = 1;
        EXPECT_VIX(VIX_E_FAIL, start(nfs3Datastore(c.address, "/ds1", kMount), &id));
        // Unlike a refused connection, which only the last attempt reports, an unusable address is
        // reported by all ten attempts.
        EXPECT_EQ(warnings(), std::vector<std::string>(10, c.warning));
        EXPECT_EQ(waits::recorded().size(), 10u);
    }
}

TEST_F(SessionTest, SessionTimeoutComesFromTheSessionParameters) {
    startArray("127.0.0.2");
    // A NULL call slower than the session's 300 ms fails the start.
    ASSERT_EQ(array.control("fault nfs 0 delay 1500"), "ok");
    VixDiskLibNasPluginSessionParams fast = {300};
    VixDiskLibNasPluginSessionID id = 1;
    EXPECT_VIX(VIX_E_HOST_CONNECTION_LOST,
               start(nfs3Datastore("127.0.0.2", "/ds1", kMount), &id, &fast));
    EXPECT_TRUE(warningsAre({kNullTimedOut}));
    // 3 s is enough for the same delay.
    VixDiskLibNasPluginSessionParams slow = {3000};
    // The 1500 ms delay is still set, so the same array now passes because 1500 is below 3000.
    EXPECT_VIX(VIX_OK, start(nfs3Datastore("127.0.0.2", "/ds1", kMount), &id, &slow));

    // Seconds and milliseconds both count: a NULL call that is never
    // answered gives up after 1.5 s, neither after 1 s nor after 10.
    ASSERT_EQ(array.control("reset"), "ok");
    ASSERT_EQ(array.control("fault nfs 0 noreply"), "ok");
    VixDiskLibNasPluginSessionParams oneAndAHalf = {1500};
    veltra_host::clear_captured_lines();
    Stopwatch watch;
    EXPECT_VIX(VIX_E_HOST_CONNECTION_LOST,
               start(nfs3Datastore("127.0.0.2", "/ds1", kMount), &id, &oneAndAHalf));
    // The 0.05 s below the 1.5 s timeout allows for timer rounding, yet still rules out a timeout
    // cut to whole seconds.
    EXPECT_GE(watch.seconds(), 1.45);
    EXPECT_LT(watch.seconds(), 5.0) << "well before a second attempt or a 25 s call";
    EXPECT_TRUE(warningsAre({kNullTimedOut}));
}

TEST_F(SessionTest, LastReleaseListsSessionsStillOpenNewestFirst) {
    startArray("127.0.0.2");
    VixDiskLibNasPluginSessionID first = 0, second = 0;
    ASSERT_EQ(start(nfs3Datastore("127.0.0.2", "/ds1", kMount), &first), (VixError)VIX_OK);
    ASSERT_EQ(start(nfs3Datastore("127.0.0.2", "/ds1", kMount), &second), (VixError)VIX_OK);
    veltra_host::clear_captured_lines();
    nas().diskLibPlugin.Done();
    char line1[128], line2[128];
    // The log prints the session identifier as a pointer, so the expected text is built with %p
    // from the same value.
    snprintf(line1, sizeof line1, "VeltraQZNasPlugin: Session %p is active. \n", (void *)second);
    snprintf(line2, sizeof line2, "VeltraQZNasPlugin: Session %p is active. \n", (void *)first);
    EXPECT_EQ(logs(), (std::vector<std::string>{line1, line2,
                                                "VeltraQZNasPlugin: Some sessions are still "
                                                "active."}));
    // The sessions stay registered; after a new initialisation they end.
    veltra_host::HostCallbacks cb = veltra_host::capture_callbacks(0);
    // Done has released the plug-in, so it needs its callbacks again before the two sessions can
    // be ended.
    ASSERT_EQ(nas().diskLibPlugin.Init(cb.log, cb.warning, cb.panic), (VixError)VIX_OK);
    EXPECT_VIX(VIX_OK, end(first));
    EXPECT_VIX(VIX_OK, end(second));
}

} // namespace
