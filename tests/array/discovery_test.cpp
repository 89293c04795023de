// Finding the array's services: portmapper GETPORT over UDP, RPCBIND GETADDR
// over TCP (IPv4 and IPv6), and MOUNT of exports and directories below them.
#include "sim_fixture.h"

#include <arpa/inet.h>
#include <rpc/pmap_clnt.h>
#include <string.h>

// Looks services up in a running array as a client would and compares the ports found with those
// the array process itself reports. It then mounts paths to see which ones yield a handle. Several
// tests finish by reading the array's own record of calls, which shows what arrived on the wire
// and that no lookup went missing.
const char *const kSimAddr = "127.0.0.2";

namespace {

// The service a lookup should lead to, kept symbolic because the table of cases is built before
// the array runs; expected() asks the array for the port during the test.
enum class Port { Mount, Nfs, None, Portmap };

struct PortCase {
    const char *what;
    uint32_t prog, vers, proto;
    Port expect;
};

uint16_t expected(const ArrayProcess &a, Port p) {
    switch (p) {
    case Port::Mount:
        return a.mountPort();
    case Port::Nfs:
        return a.nfsPort();
    case Port::Portmap:
        return 111;
    // None becomes 0, which is what pmap_getport returns for a program that is not registered.
    case Port::None:
        break;
    }
    return 0;
}

const PortCase kPortCases[] = {
    {"MOUNT v3 tcp", 100005, 3, IPPROTO_TCP, Port::Mount},
    {"MOUNT v1 tcp", 100005, 1, IPPROTO_TCP, Port::Mount},
    {"MOUNT v3 udp (TCP only)", 100005, 3, IPPROTO_UDP, Port::None},
    {"NFS v3 tcp", 100003, 3, IPPROTO_TCP, Port::Nfs},
    /* as real portmappers do: a version not served still finds the program,
     * whose PROG_MISMATCH then tells the versions served */
    {"NFS v2 tcp", 100003, 2, IPPROTO_TCP, Port::Nfs},
    {"NFS v4 tcp (not yet served)", 100003, 4, IPPROTO_TCP, Port::Nfs},
    {"portmapper itself", 100000, 2, IPPROTO_UDP, Port::Portmap},
    {"unknown program", 391002, 1, IPPROTO_TCP, Port::None},
};

enum class Lookup { Getaddr, Getversaddr };

/* RPCBIND GETADDR as the plug-in sends it (or GETVERSADDR of version 4);
 * the port from the answer's last two numbers, or -1 when the call failed. */
int getaddrPort(const std::string &addr, uint32_t prog, uint32_t vers, const char *netid,
                std::string *answer, Lookup lookup = Lookup::Getaddr) {
    // The client is bound to RPCBIND version 3 for GETADDR and 4 for GETVERSADDR, to match the
    // stub called below.
    TcpClient client(addr, 111, 100000, lookup == Lookup::Getaddr ? 3 : 4, false);
    if (!client.ok())
        return -1;
    // A universal address ends in the high and low byte of the port: 0.111 is 0 * 256 + 111.
    std::string uaddr = addr + ".0.111";
    rpcb r;
    r.r_prog = prog;
    r.r_vers = vers;
    r.r_netid = (char *)netid;
    // The request only borrows its strings, so uaddr has to live until the call returns.
    r.r_addr = (char *)uaddr.c_str();
    r.r_owner = (char *)"veltraQZNasPlugin";
    // Null makes the decoder allocate the string, which is copied into answer and then released
    // with xdr_free.
    char *res = nullptr;
    enum clnt_stat status = lookup == Lookup::Getaddr
                                ? rpcbproc_getaddr_3(&r, &res, client.get())
                                : rpcbproc_getversaddr_4(&r, &res, client.get());
    if (status != RPC_SUCCESS || res == nullptr)
        return -1;
    *answer = res;
    xdr_free((xdrproc_t)xdr_wrapstring, (char *)&res);
    // Only the last two dots matter, so IPv4 and IPv6 addresses parse alike: 127.0.0.2.8.1 and
    // ::1.8.1 both give 8 * 256 + 1 = 2049. An empty answer has no dot and gives 0, which callers
    // can tell from the -1 of a failed call.
    size_t last = answer->rfind('.');
    if (last == std::string::npos)
        return 0;
    size_t prev = answer->rfind('.', last - 1);
    if (prev == std::string::npos)
        return -1;
    return atoi(answer->c_str() + prev + 1) * 256 + atoi(answer->c_str() + last + 1);
}

} // namespace

using DiscoveryTest = SimTest;

TEST_F(DiscoveryTest, GetportOverUdpAnswersRegisteredTcpPorts) {
    struct sockaddr_in a = ipv4Addr(kSimAddr);
    for (const PortCase &c : kPortCases) {
        u_short port = pmap_getport(&a, c.prog, c.vers, c.proto);
        EXPECT_EQ(port, expected(*sim, c.expect)) << c.what;
    }
    // Procedure 3 is GETPORT in portmapper version 2 and GETADDR in RPCBIND version 3, so both
    // lookup tests filter on the same number and check vers to tell them apart.
    std::vector<JsonValue> calls = sim->calls(100000, 3);
    // pmap_getport also returns 0 when the call itself fails; the count shows that the queries
    // expecting no port did reach the array.
    ASSERT_EQ(calls.size(), std::size(kPortCases));
    // The transport is that of the query, UDP, while prot below is the protocol asked about, TCP.
    EXPECT_EQ(calls[0]["transport"].asString(), "udp");
    EXPECT_EQ(calls[0]["vers"].asU64(), 2u);
    EXPECT_EQ(calls[0]["args"]["prog"].asU64(), 100005u);
    EXPECT_EQ(calls[0]["args"]["vers"].asU64(), 3u);
    EXPECT_EQ(calls[0]["args"]["prot"].asU64(), (uint64_t)IPPROTO_TCP);
}

TEST_F(DiscoveryTest, GetaddrOverTcpGivesUniversalAddress) {
    std::string answer;
    EXPECT_EQ(getaddrPort(kSimAddr, 100003, 3, "tcp", &answer), sim->nfsPort());
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(answer.rfind(std::string(kSimAddr) + ".", 0), 0u) << answer;
    EXPECT_EQ(getaddrPort(kSimAddr, 100005, 3, "tcp", &answer), sim->mountPort());
    /* GETADDR finds the program whatever the version (rpcinfo asks for
     * version 0); GETVERSADDR only the version asked. Not registered: an
     * empty answer. */
    EXPECT_EQ(getaddrPort(kSimAddr, 100003, 0, "tcp", &answer), sim->nfsPort());
    EXPECT_EQ(getaddrPort(kSimAddr, 100003, 3, "tcp", &answer, Lookup::Getversaddr),
              sim->nfsPort());
    EXPECT_EQ(getaddrPort(kSimAddr, 100003, 4, "tcp", &answer, Lookup::Getversaddr),
              sim->nfsPort());
    // A result of 0 and not -1 means that the call succeeded and the answer was empty.
    EXPECT_EQ(getaddrPort(kSimAddr, 100003, 5, "tcp", &answer, Lookup::Getversaddr), 0);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(getaddrPort(kSimAddr, 391002, 1, "tcp", &answer), 0);
    EXPECT_EQ(answer, "");
    // The same program and version were found under "tcp" above, so the netid alone makes this
    // lookup come back empty.
    EXPECT_EQ(getaddrPort(kSimAddr, 100003, 3, "tcp6", &answer), 0) << "IPv6 netid on IPv4";

    std::vector<JsonValue> calls = sim->calls(100000, 3);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0]["transport"].asString(), "tcp");
    EXPECT_EQ(calls[0]["vers"].asU64(), 3u);
    EXPECT_EQ(calls[0]["args"]["netid"].asString(), "tcp");
    EXPECT_EQ(calls[0]["args"]["addr"].asString(), std::string(kSimAddr) + ".0.111");
    EXPECT_EQ(calls[0]["args"]["owner"].asString(), "veltraQZNasPlugin");
}

TEST(DiscoveryV6, GetaddrOnIpv6Loopback) {
    // Declared before the array so that it is destroyed after it, even when an ASSERT leaves the
    // test early.
    ExportDir dir;
    ArrayProcess v6;
    ASSERT_TRUE(v6.start("::1", 7, {{"/v6", dir.path()}})) << v6.error();
    std::string answer;
    EXPECT_EQ(getaddrPort("::1", 100003, 3, "tcp6", &answer), v6.nfsPort());
    EXPECT_EQ(answer.rfind("::1.", 0), 0u) << answer;
    EXPECT_EQ(getaddrPort("::1", 100005, 3, "tcp6", &answer), v6.mountPort());
    EXPECT_EQ(getaddrPort("::1", 100003, 3, "tcp", &answer), 0);

    /* The port found really serves MOUNT. */
    TcpClient m("::1", v6.mountPort(), 100005, 3);
    ASSERT_TRUE(m.ok());
    mountres3 res;
    // Zeroed so that the decoder allocates the handle and the flavor list itself; xdr_free below
    // releases them.
    memset(&res, 0, sizeof res);
    char *path = (char *)"/v6";
    ASSERT_EQ(mountproc3_mnt_3(&path, &res, m.get()), RPC_SUCCESS);
    EXPECT_EQ(res.fhs_status, MNT3_OK);
    xdr_free((xdrproc_t)xdr_mountres3, (char *)&res);
    EXPECT_EQ(v6.stop(), 0);
}

TEST_F(DiscoveryTest, MountGivesRootHandleOnlyForExports) {
    // /ds10 begins with the characters of /ds1 and must still be refused: an export matches by
    // whole path components, not by string prefix.
    struct Case {
        const char *path;
        uint32_t status;
    } cases[] = {
        {"/ds1", MNT3_OK},
        {"/ds2", MNT3_OK},
        {"/ds1/", MNT3_OK},
        /* a directory below an export, as NFS clients mount them */
        {"/ds1/vm1", MNT3_OK},
        {"/ds1//vm1/", MNT3_OK},
        {"/ds1/vm1/disk.vmdk", MNT3ERR_NOTDIR},
        {"/ds1/vm1/outside", MNT3ERR_NOTDIR}, /* a symbolic link is not followed */
        {"/ds1/vm9", MNT3ERR_NOENT},
        {"/ds1/../vm1", MNT3_OK}, /* ".." stops at the export root: /ds1/vm1 */
        {"/ds10", MNT3ERR_NOENT},
        {"/nope", MNT3ERR_NOENT},
        {"", MNT3ERR_NOENT},
    };
    for (const Case &c : cases) {
        MountResult r = mnt(c.path);
        // A refused path is still a successful RPC; the refusal travels in the MOUNT status.
        ASSERT_EQ(r.rpc, RPC_SUCCESS) << c.path;
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status != MNT3_OK)
            continue;
        ASSERT_EQ(r.handle.size(), 39u) << c.path;
        uint64_t id = 0;
        // Starting at byte 8 puts the most significant byte in first: bytes 1 and 2 holding 5 and
        // 1, the rest 0, give 1 * 256 + 5 = 261. The cast to uint8_t keeps a byte of 0x80 or more
        // from being sign-extended over the others.
        for (int i = 8; i >= 1; i--)
            id = id << 8 | (uint8_t)r.handle[(size_t)i];
        EXPECT_EQ(id, kArrayId) << "array ID little-endian in bytes 1..8";
        EXPECT_EQ(r.flavors, std::vector<int>{AUTH_UNIX});
    }
    // Handles tell exports apart, yet one directory reached by two spellings has one handle.
    EXPECT_NE(mnt("/ds1").handle, mnt("/ds2").handle);
    EXPECT_EQ(mnt("/ds1/../vm1").handle, mnt("/ds1/vm1").handle);

    std::vector<JsonValue> calls = sim->calls(100005, 1);
    // The 12 cases plus the four mounts of the two handle comparisons make 16; refused paths are
    // recorded as well.
    ASSERT_EQ(calls.size(), std::size(cases) + 4);
    EXPECT_EQ(calls[0]["args"]["path"].asString(), "/ds1");
    EXPECT_EQ(calls[0]["cred"].asU64(), (uint64_t)AUTH_UNIX);
    EXPECT_EQ(calls[0]["vers"].asU64(), 3u);
}

// GETPORT hands out the MOUNT port for version 1 too, so a client of that version gets this far
// and learns from the mismatch which versions to use.
TEST_F(DiscoveryTest, OlderMountVersionsAskForVersionThree) {
    TcpClient v1(kSimAddr, sim->mountPort(), 100005, 1);
    ASSERT_TRUE(v1.ok());
    struct timeval tv = {5, 0};
    EXPECT_EQ(clnt_call(v1.get(), 0, xdrVoid(), nullptr, xdrVoid(), nullptr, tv),
              RPC_PROGVERSMISMATCH);
    // The version range in the error is meaningful only after a version mismatch, the status
    // checked just before; low and high both 3 mean that version 3 alone is offered.
    struct rpc_err e = v1.lastError();
    EXPECT_EQ(e.re_vers.low, 3u);
    EXPECT_EQ(e.re_vers.high, 3u);
}
