// The connection to a hostile array: whatever the array sends (closed and
// reset connections, lost, late, trickled, duplicated and stray replies,
// endless fragments, lying record marks, broken headers), the request ends
// within its time-out with a defined result, the process survives, memory
// and descriptors stay flat, and the next request on the session works.
#include "e2e_fixture.h"

#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "fast_clock.h"
#include "send_guard.h"

using veltra_host::LogLevel;

namespace {

const std::string kMount = "/vmfs/volumes/ds1";
const std::string kDisk = kMount + "/vm1/disk-flat.vmdk";
constexpr uint64_t kArray = 0x00000000A11A0001ULL;
constexpr off_t kDiskSize = 4 << 20;
constexpr uint32_t kGetattr = 1;

// Virtual time runs this much faster inside the plug-in's calls: its 25 s
// deadlines pass in one real second while the simulator keeps real time.
constexpr int kFast = 25;
constexpr int64_t kCallTimeoutMs = 25000;
// How far past its deadline a call may end, in virtual milliseconds; a
// session start around the bounded call gets more.
constexpr int64_t kSlackMs = 5000;
constexpr int64_t kStartSlackMs = 12500;

enum : int {
    kCantDecodeRes = 2,
    kCantRecv = 4,
    kTimedOut = 5,
    kProgUnavail = 8,
    kFailed = 16,
};

size_t openDescriptors() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return 0;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

// Bytes of heap in use: the sanitizers' own count where a sanitizer runs
// (it replaces malloc), else the C library's.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

long heapBytes() {
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return (long)__sanitizer_get_current_allocated_bytes();
    return (long)mallinfo2().uordblks;
}

class HostileTest : public PluginE2E {
  protected:
    ExportDir ds1;
    ArrayProcess array;
    VixDiskLibNasPluginSessionID session = 0;
    Datastore datastore = nfs3Datastore("127.0.0.2", "/ds1", kMount);

    void SetUp() override {
        PluginE2E::SetUp();
        ds1.writeSparseFile("vm1/disk-flat.vmdk", kDiskSize, {{0, std::string(8192, 'd')}});
        ASSERT_TRUE(array.start("127.0.0.2", kArray, {{"/ds1", ds1.path()}})) << array.error();
        ASSERT_EQ(start(datastore, &session), (VixError)VIX_OK) << dumpLines();
        veltra_host::clear_captured_lines();
        array.clearRecords();
    }

    void fault(const std::string &rule) { ASSERT_EQ(array.control("fault " + rule), "ok") << rule; }

    // A statx in fast time; its virtual duration in *ms.
    StatX timedStatx(int64_t *ms) {
        FastClock fast(kFast);
        int64_t t0 = FastClock::nowMs();
        StatX st = statx(session, kDisk);
        *ms = FastClock::nowMs() - t0;
        return st;
    }

    void expectWorkingStatx() {
        StatX st = statx(session, kDisk);
        EXPECT_VIX(VIX_OK, st.status) << dumpLines();
        EXPECT_EQ(st.totalBytes, (uint64_t)kDiskSize);
    }
};

// One spoiled reply to the first LOOKUP of a statx: the statx fails with the
// RPC status the spoiling deserves (0: it succeeds), within the time-out;
// the next statx on the same session succeeds.
TEST_F(HostileTest, OneSpoiledReplyStaysWithItsRequest) {
    struct Case {
        const char *action;
        int rpcStatus;
        bool waitsOutTheTimeout;
    };
    const Case cases[] = {
        {"noreply", kTimedOut, true},            // lost
        {"delay 2000", kTimedOut, true},         // late: 50 s in the plug-in's time
        {"trickle 40", kTimedOut, true},         // a byte per virtual second
        {"stray 80", kTimedOut, true},           // wrong XIDs every 2 virtual seconds
        {"stray 80 verf", kTimedOut, true},      // ... each with a 400-byte verifier
        {"stray 0", kTimedOut, false},           // a flood of them: given up at once
        {"endless 80", kTimedOut, true},         // non-last fragments forever
        {"malformed longmark", kTimedOut, true}, // claims more than it sends
        {"malformed shortmark", kCantDecodeRes, false},
        {"malformed badlen", kCantDecodeRes, false},
        {"malformed calltype", kCantDecodeRes, false},
        {"malformed replystat", kCantDecodeRes, false},
        {"malformed bigverf", kCantDecodeRes, false},
        {"malformed acceptstat", kFailed, false},
        {"rpc prog_unavail verf", kProgUnavail, false},
        // Closed before any answer: the LOOKUP may run twice, so it goes
        // once more on a new connection.
        {"close", 0, false},
        {"reset", 0, false},
        {"close times=2", kCantRecv, false},
        {"reset times=2", kCantRecv, false},
        {"malformed zerofrag", 0, false}, // legal framing
        {"dup", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        veltra_host::clear_captured_lines();
        const std::string action = c.action;
        fault("nfs 3 " + action + (action.find("times=") == std::string::npos ? " times=1" : ""));
        int64_t ms = 0;
        StatX st = timedStatx(&ms);
        if (c.rpcStatus == 0) {
            EXPECT_VIX(VIX_OK, st.status) << dumpLines();
        } else {
            EXPECT_VIX(c.rpcStatus == kProgUnavail ? VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT
                                                   : VIX_E_FAIL,
                       st.status);
            char line[256];
            snprintf(line, sizeof line,
                     "VeltraQZNasPlugin:Lookup for file vm1/disk-flat.vmdk failed with RPC "
                     "status %d\n",
                     c.rpcStatus);
            EXPECT_EQ(warnings(), std::vector<std::string>{line}) << dumpLines();
        }
        EXPECT_LE(ms, kCallTimeoutMs + kSlackMs);
        if (c.waitsOutTheTimeout)
            EXPECT_GE(ms, kCallTimeoutMs);
        else
            EXPECT_LT(ms, kCallTimeoutMs);
        expectWorkingStatx();
        ASSERT_EQ(array.control("reset"), "ok");
    }
}

// The vendor call and the session start's calls (NULL with the session's
// time-out, MNT, RPCBIND GETADDR) are bounded the same way.
TEST_F(HostileTest, EveryCallOfTheSessionIsBounded) {
    fault("nfs 48732 trickle 40 times=1");
    int64_t ms = 0;
    EXPECT_VIX(VIX_E_FAIL, timedStatx(&ms).status);
    EXPECT_GE(ms, kCallTimeoutMs);
    EXPECT_LE(ms, kCallTimeoutMs + kSlackMs);
    EXPECT_EQ(count(LogLevel::Warning, "VeltraQZNasPlugin: statx op failed with RPC status 5 for "
                                       "vm1/disk-flat.vmdk, execution time = "),
              1u)
        << dumpLines();
    expectWorkingStatx();

    // The reachability NULL ends with the session's own 3 s.
    fault("nfs 0 endless 80 times=1");
    VixDiskLibNasPluginSessionParams params = {3000};
    VixDiskLibNasPluginSessionID id = 0;
    {
        FastClock fast(kFast);
        int64_t t0 = FastClock::nowMs();
        EXPECT_VIX(VIX_E_HOST_CONNECTION_LOST, start(datastore, &id, &params));
        ms = FastClock::nowMs() - t0;
    }
    EXPECT_GE(ms, 3000);
    EXPECT_LE(ms, 3000 + kStartSlackMs);

    // MNT: the start fails with the timed-out call's status.
    veltra_host::clear_captured_lines();
    fault("mount 1 stray 80 verf times=1");
    {
        FastClock fast(kFast);
        int64_t t0 = FastClock::nowMs();
        EXPECT_VIX(VIX_E_FAIL, start(datastore, &id));
        ms = FastClock::nowMs() - t0;
    }
    EXPECT_LE(ms, kCallTimeoutMs + kStartSlackMs);
    EXPECT_EQ(count(LogLevel::Warning, "VeltraQZNasPlugin: could not mount /ds1 on host 127.0.0.2; "
                                       "status: (RPC=5 NFS=-1).\n"),
              1u)
        << dumpLines();
    EXPECT_VIX(VIX_OK, start(datastore, &id));
}

TEST_F(HostileTest, RpcbindLookupIsBoundedAndRetried) {
    ArrayProcess array6;
    ASSERT_TRUE(array6.start("::1", kArray, {{"/ds1", ds1.path()}})) << array6.error();
    ASSERT_EQ(array6.control("fault rpcbind 3 trickle 40 times=1"), "ok");
    waits::clear();
    VixDiskLibNasPluginSessionID id = 0;
    int64_t ms = 0;
    {
        FastClock fast(kFast);
        int64_t t0 = FastClock::nowMs();
        EXPECT_VIX(VIX_OK, start(nfs3Datastore("::1", "/ds1", kMount), &id));
        ms = FastClock::nowMs() - t0;
    }
    // One GETADDR timed out (port 0, that attempt failed), the second one
    // answered.
    EXPECT_LE(ms, kCallTimeoutMs + kStartSlackMs);
    EXPECT_EQ(count(LogLevel::Warning, "VeltraQZNasPlugin: RPCBIND getaddr failed,  prog 100003, "
                                       "vers 3, netid tcp6,  addr ::1.0.111, owner "
                                       "veltraQZNasPlugin, status : RPC: Timed out"),
              1u)
        << dumpLines();
    EXPECT_EQ(waits::recorded(), std::vector<unsigned>{0});
    EXPECT_VIX(VIX_OK, statx(id, kDisk).status);
}

// The array closes or resets the connection after answering (an idle
// time-out, a fail-over): the next requests succeed over a new connection,
// and the process, with SIGPIPE at its default, is not killed.
TEST_F(HostileTest, ClosedConnectionNeitherKillsTheHostNorBreaksTheSession) {
    struct sigaction dfl = {}, before = {}, after = {};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &before), 0);
    for (const char *action : {"closeafter", "resetafter"}) {
        SCOPED_TRACE(action);
        fault(std::string("nfs 48732 ") + action + " times=1");
        EXPECT_VIX(VIX_OK, support(session, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE));
        usleep(200 * 1000); // let the close arrive
        expectWorkingStatx();
        expectWorkingStatx();
        EXPECT_VIX(VIX_OK, reserve(session, kDisk));
    }
    ASSERT_EQ(sigaction(SIGPIPE, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL) << "the plug-in leaves signal dispositions alone";
    EXPECT_EQ(send_guard::unguardedStreamSends(), 0u) << "a send that could raise SIGPIPE";
    EXPECT_TRUE(warnings().empty()) << dumpLines();
}

// Hundreds of requests spoiled by floods of stray replies with verifiers,
// refusals with verifiers, endless fragments and dropped connections: the
// host's resident memory and its descriptors stay where they were.
TEST_F(HostileTest, MemoryAndDescriptorsStayFlatUnderFloods) {
    // A reset twice: the LOOKUP's second try too.
    const char *floods[] = {"stray 0 verf times=1", "rpc prog_unavail verf times=1",
                            "endless 0 times=1", "reset times=2"};
    auto spoil = [&](int rounds) {
        for (int i = 0; i < rounds; i++) {
            fault(std::string("nfs 3 ") + floods[i % 4]);
            EXPECT_NE(statx(session, kDisk).status, (VixError)VIX_OK);
            veltra_host::clear_captured_lines(); // the capture's own memory
            array.clearRecords();
        }
    };
    spoil(40); // warm-up: allocator pools, the library's per-thread state
    size_t fds = openDescriptors();
    long heap = heapBytes();
    spoil(400);
    EXPECT_EQ(openDescriptors(), fds);
    // A verifier kept per stray reply would be 6 KiB per request here.
    EXPECT_LT(heapBytes() - heap, 16 * 1024) << "heap bytes grown over 400 spoiled requests";
    expectWorkingStatx();
}

// LOOKUP replies without attributes: the plug-in asks GETATTR for them and
// fails with GETATTR's result when that fails; it never makes them up.
TEST_F(HostileTest, MissingAttributesAreFetchedNotMadeUp) {
    fault("nfs 3 noattrs");
    StatX st = statx(session, kDisk);
    EXPECT_VIX(VIX_OK, st.status) << dumpLines();
    EXPECT_EQ(st.totalBytes, (uint64_t)kDiskSize);
    std::vector<JsonValue> getattrs = array.calls(kNfsProg, kGetattr);
    ASSERT_EQ(getattrs.size(), 1u) << "only for the file itself";

    // The clone's target gets the source's owner and size.
    array.clearRecords();
    EXPECT_VIX(VIX_OK, clone(session, kDisk, kMount + "/vm1/copy-flat.vmdk"));
    std::vector<JsonValue> vendor = array.calls(kNfsProg, kVendorProc);
    ASSERT_EQ(vendor.size(), 1u);
    struct stat sb = ds1.lstat("vm1/disk-flat.vmdk");
    EXPECT_EQ(vendor[0]["args"]["sattr"]["uid"].asU64(), (uint64_t)sb.st_uid) << vendor[0].dump();
    EXPECT_EQ(vendor[0]["args"]["sattr"]["gid"].asU64(), (uint64_t)sb.st_gid);
    EXPECT_EQ(vendor[0]["args"]["sattr"]["size"].asU64(), (uint64_t)kDiskSize);

    veltra_host::clear_captured_lines();
    fault("nfs 1 status 13 times=1");
    EXPECT_VIX(VIX_E_FILE_ACCESS_ERROR, statx(session, kDisk).status);
    EXPECT_EQ(count(LogLevel::Warning, "VeltraQZNasPlugin:Getattr for file vm1/disk-flat.vmdk "
                                       "failed with NFS status 13\n"),
              1u)
        << dumpLines();
}

TEST_F(HostileTest, EmptyRootHandleFailsTheStart) {
    fault("mount 1 malformed zerofh times=1");
    VixDiskLibNasPluginSessionID id = 0;
    EXPECT_VIX(VIX_E_FAIL, start(datastore, &id));
    EXPECT_EQ(
        warnings(),
        std::vector<std::string>{"VeltraQZNasPlugin: could not mount /ds1 on host 127.0.0.2; the "
                                 "server returned an empty file handle.\n"})
        << dumpLines();
    EXPECT_EQ(id, 0u);
}

// A portmapper port above 65535 whose low 16 bits are the real NFS port:
// the library cut it to that port; it names no port, so the attempt fails
// and the next one (answered truly) connects.
TEST_F(HostileTest, PortAbove65535IsNotRegistered) {
    char rule[64];
    snprintf(rule, sizeof rule, "portmap 3 bigport %u times=1", 0x10000u | array.nfsPort());
    fault(rule);
    waits::clear();
    VixDiskLibNasPluginSessionID id = 0;
    EXPECT_VIX(VIX_OK, start(datastore, &id));
    EXPECT_EQ(waits::recorded(), std::vector<unsigned>{0}) << "one failed attempt";
    EXPECT_EQ(array.calls(kRpcbProg, 3).size(), 3u) << "NFS twice, MOUNT once";
}

} // namespace
