/* Port 111: the portmapper (version 2) and RPCBIND (versions 3 and 4).
 * Only this array's own programs are known; SET and UNSET are refused. */
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>
#include <time.h>

#include "arg_bounds.h"
#include "json.h"
#include "rpc_codes.h"
#include "simulator.h"
#include "xdr_io.h"

extern "C" bool_t xdr_rpcb(XDR *, rpcb *);

namespace {

// An XDR string: the length, the bytes, then zeros up to a multiple of four. Five bytes get 3
// zeros; eight get none, since the outer % 4 turns 4 into 0.
void putString(std::string &out, const std::string &s) {
    put32(out, (uint32_t)s.size());
    out += s;
    out.append((4 - s.size() % 4) % 4, '\0');
}

/* The port's two bytes as the last two numbers; a forced port above 65535
 * keeps its higher bits in the first of them (0x10801 is "264.1"). */
std::string universalAddress(const Simulator &sim, uint32_t port) {
    // Port 2049 becomes ".8.1" after the host: 2049 >> 8 is 8 and 2049 & 0xFF is 1.
    return sim.uaddrHost + "." + std::to_string(port >> 8) + "." + std::to_string(port & 0xFF);
}

// Any protocol but TCP is named udp, so callers pass only those two. The suffix follows the
// array's address family.
std::string netidFor(const Simulator &sim, uint32_t proto) {
    const char *base = proto == IPPROTO_TCP ? "tcp" : "udp";
    return sim.family == AF_INET6 ? std::string(base) + "6" : std::string(base);
}

/* Every (program, version, protocol) this array answers to, with its port. */
struct Mapping {
    uint32_t prog, vers, proto;
    uint16_t port;
};

// The rows of both DUMP procedures: by service, then version, TCP before UDP. A combination whose
// exact lookup (last argument true) gives port 0 is left out.
std::vector<Mapping> mappings(const Simulator &sim) {
    std::vector<Mapping> out;
    for (const auto &svc : sim.services) {
        for (uint32_t v = svc->lowVers; v <= svc->highVers; v++) {
            for (uint32_t proto : {(uint32_t)IPPROTO_TCP, (uint32_t)IPPROTO_UDP}) {
                uint16_t port = sim.portOf(svc->prog, v, proto, true);
                if (port != 0)
                    out.push_back({svc->prog, v, proto, port});
            }
        }
    }
    return out;
}

/* Portmapper version 2 */

std::string pmapJson(const void *a) {
    const pmap *p = (const pmap *)a;
    return JsonObject()
        .num("prog", p->pm_prog)
        .num("vers", p->pm_vers)
        .num("prot", p->pm_prot)
        .num("port", p->pm_port)
        .text();
}

// SET and UNSET of all three versions end here: the call succeeds at the RPC level and its boolean
// result is FALSE.
bool pmapRefuse(CallEnv &env, void *) {
    put32(env.results, FALSE);
    return true;
}

bool pmapGetport(CallEnv &env, void *a) {
    const pmap *p = (const pmap *)a;
    // A forced port goes out as a full 32-bit word, whatever program was asked for. Otherwise the
    // lookup is the inexact one (last argument false).
    put32(env.results, env.forcedPort ? *env.forcedPort
                                      : env.sim.portOf((uint32_t)p->pm_prog, (uint32_t)p->pm_vers,
                                                       (uint32_t)p->pm_prot, false));
    return true;
}

bool pmapDump(CallEnv &env, void *) {
    // An XDR linked list: TRUE before each entry and FALSE after the last, so an array with no
    // mappings answers a single FALSE.
    for (const Mapping &m : mappings(env.sim)) {
        put32(env.results, TRUE);
        put32(env.results, m.prog);
        put32(env.results, m.vers);
        put32(env.results, m.proto);
        put32(env.results, m.port);
    }
    put32(env.results, FALSE);
    return true;
}

// The second last column, runStatus, is null, so a rule that forces a status changes nothing here:
// runCall falls back to the procedure itself.
const ProcDef kPortmap2Procs[] = {
    {0, XDRPROC(xdr_void), 0, emptyArgsJson, runVoid, nullptr, nullptr},
    {1, XDRPROC(xdr_pmap), sizeof(pmap), pmapJson, pmapRefuse, nullptr, nullptr},
    {2, XDRPROC(xdr_pmap), sizeof(pmap), pmapJson, pmapRefuse, nullptr, nullptr},
    {3, XDRPROC(xdr_pmap), sizeof(pmap), pmapJson, pmapGetport, nullptr, nullptr},
    {4, XDRPROC(xdr_void), 0, emptyArgsJson, pmapDump, nullptr, nullptr},
};

/* RPCBIND versions 3 and 4 */

std::string rpcbJson(const void *a) {
    const rpcb *r = (const rpcb *)a;
    return JsonObject()
        .num("prog", r->r_prog)
        .num("vers", r->r_vers)
        .str("netid", r->r_netid ? r->r_netid : "")
        .str("addr", r->r_addr ? r->r_addr : "")
        .str("owner", r->r_owner ? r->r_owner : "")
        .text();
}

/* The universal address for netid tcp/udp (IPv4) or tcp6/udp6 (IPv6) of
 * this array's address; "" when not registered. GETADDR finds the
 * program whatever version is asked (rpcinfo asks for version 0),
 * GETVERSADDR only the version asked. */
bool rpcbLookup(CallEnv &env, const rpcb *r, bool exactVersion) {
    std::string netid = r->r_netid ? r->r_netid : "";
    uint32_t port = 0;
    // At most one of the two names can match. A netid of the other family, such as tcp6 on an IPv4
    // array, leaves port 0, which is answered as an empty string.
    for (uint32_t proto : {(uint32_t)IPPROTO_TCP, (uint32_t)IPPROTO_UDP}) {
        if (netid == netidFor(env.sim, proto))
            port = env.sim.portOf(r->r_prog, r->r_vers, proto, exactVersion);
    }
    // Applied after the lookup, so it also answers for a netid or program that was not found; a
    // forced 0 gives the empty string.
    if (env.forcedPort)
        port = *env.forcedPort;
    // The string's length word is the first word of the results; malform() changes it there for a
    // wrong length or a huge count.
    env.lenOffset = 0;
    putString(env.results, port ? universalAddress(env.sim, port) : "");
    return true;
}

bool rpcbGetaddr(CallEnv &env, void *a) {
    return rpcbLookup(env, (const rpcb *)a, false);
}

bool rpcbGetversaddr(CallEnv &env, void *a) {
    return rpcbLookup(env, (const rpcb *)a, true);
}

bool rpcbDump(CallEnv &env, void *) {
    for (const Mapping &m : mappings(env.sim)) {
        put32(env.results, TRUE);
        put32(env.results, m.prog);
        put32(env.results, m.vers);
        putString(env.results, netidFor(env.sim, m.proto));
        putString(env.results, universalAddress(env.sim, m.port));
        putString(env.results, "veltra-array");
    }
    put32(env.results, FALSE);
    return true;
}

bool rpcbGettime(CallEnv &env, void *) {
    put32(env.results, (uint32_t)time(nullptr));
    return true;
}

#define RPCB_ARGS XDRPROC(xdr_rpcb), sizeof(rpcb), rpcbJson

// Procedure 5 is absent, so from the sixth row on the index is not the procedure number and rows
// have to be found by number.
const ProcDef kRpcbind3Procs[] = {
    {0, XDRPROC(xdr_void), 0, emptyArgsJson, runVoid, nullptr, nullptr},
    {1, RPCB_ARGS, pmapRefuse, nullptr, rpcbArgsFit},
    {2, RPCB_ARGS, pmapRefuse, nullptr, rpcbArgsFit},
    {3, RPCB_ARGS, rpcbGetaddr, nullptr, rpcbArgsFit},
    {4, XDRPROC(xdr_void), 0, emptyArgsJson, rpcbDump, nullptr, nullptr},
    {6, XDRPROC(xdr_void), 0, emptyArgsJson, rpcbGettime, nullptr, nullptr},
};

const ProcDef kRpcbind4Procs[] = {
    {0, XDRPROC(xdr_void), 0, emptyArgsJson, runVoid, nullptr, nullptr},
    {1, RPCB_ARGS, pmapRefuse, nullptr, rpcbArgsFit},
    {2, RPCB_ARGS, pmapRefuse, nullptr, rpcbArgsFit},
    {3, RPCB_ARGS, rpcbGetaddr, nullptr, rpcbArgsFit},
    {4, XDRPROC(xdr_void), 0, emptyArgsJson, rpcbDump, nullptr, nullptr},
    {6, XDRPROC(xdr_void), 0, emptyArgsJson, rpcbGettime, nullptr, nullptr},
    {9, RPCB_ARGS, rpcbGetversaddr, nullptr, rpcbArgsFit}, /* GETVERSADDR */
};

} // namespace

const ProgramDef PORTMAP_V2 = {PMAP_PROGRAM, 2, kPortmap2Procs, std::size(kPortmap2Procs)};
const ProgramDef RPCBIND_V3 = {PMAP_PROGRAM, 3, kRpcbind3Procs, std::size(kRpcbind3Procs)};
const ProgramDef RPCBIND_V4 = {PMAP_PROGRAM, 4, kRpcbind4Procs, std::size(kRpcbind4Procs)};
