/*
 * Finds out whether an array offers offload by asking it one layer at a time. run_probe fixes the
 * order and hands on what each layer yields: the ports lead to the connections, and the NFSv3 root
 * handle from MOUNT leads to the vendor call. The helpers share one report, to which each attaches
 * a LayerRun, and a false or null return ends the probe. Supported is set only after the last
 * layer has passed, so an early return leaves one of the other verdicts.
 */
#include "probe.h"

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>

#include <cstring>

#include "mount.h"
#include "nfs_prot.h"
#include "probe_client.h"
#include "probe_layer.h"
#include "status_names.h"
#include "vix_names.h"
#include "wire_value.h"

namespace veltra_host {

namespace {

constexpr uint32_t kPortmapProgram = 100000;
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kVendorProc = 48732;

constexpr uint16_t kNfs4StandardPort = 2049;

struct Ports {
    // 0 stands for no port found. The mount port stays 0 for NFSv4.1, which does not use it.
    uint16_t mount = 0;
    uint16_t nfs = 0;
    bool noPortmapper = false; /* nothing took the connection to port 111 */
};

/* GETPORT (portmapper) or GETADDR (RPCBIND, IPv6) for (prog, vers) over
 * TCP; 0 when not registered. */
clnt_stat lookup_port(ProbeClient &client, bool ipv6, uint32_t prog, uint32_t vers,
                      uint16_t *port) {
    *port = 0;
    // A program that is not registered comes back as RPC_SUCCESS with *port still 0, so callers
    // have to test both the status and the port.
    if (!ipv6) {
        pmap query{prog, vers, IPPROTO_TCP, 0};
        u_int answer = 0;
        clnt_stat status =
            client.Call(PMAPPROC_GETPORT, XDRPROC(xdr_pmap), &query, XDRPROC(xdr_u_int), &answer);
        // The answer is a 32-bit number. The cast would cut a larger value down to some other
        // port, so such an answer counts as not registered.
        if (status == RPC_SUCCESS && answer <= 0xFFFF)
            *port = static_cast<uint16_t>(answer);
        return status;
    }
    // The rpcb fields are plain char pointers, which string literals cannot initialize, hence the
    // local arrays.
    char netid[] = "tcp6", empty[] = "";
    rpcb query{prog, vers, netid, empty, empty};
    // A null pointer makes the XDR routine allocate the text. It is copied before FreeResults
    // gives that memory back.
    char *uaddr = nullptr;
    clnt_stat status =
        client.Call(RPCBPROC_GETADDR, XDRPROC(xdr_rpcb), &query, XDRPROC(xdr_wrapstring), &uaddr);
    if (status != RPC_SUCCESS)
        return status;
    /* universal address: "host.p1.p2" */
    std::string text = uaddr ? uaddr : "";
    client.FreeResults(XDRPROC(xdr_wrapstring), &uaddr);
    // The port is the last two numbers: "::1.8.1" gives hi 8 and lo 1, and 8 << 8 | 1 is 2049.
    // Searching from the end leaves dots within the address alone. The test for low == 0 keeps low
    // - 1 from wrapping round and searching the whole text again.
    size_t low = text.rfind('.');
    size_t high =
        low == std::string::npos || low == 0 ? std::string::npos : text.rfind('.', low - 1);
    if (high != std::string::npos) {
        unsigned long hi = strtoul(text.c_str() + high + 1, nullptr, 10);
        unsigned long lo = strtoul(text.c_str() + low + 1, nullptr, 10);
        // A number above 255 is not a byte of a port, so *port stays 0.
        if (hi < 256 && lo < 256)
            *port = static_cast<uint16_t>(hi << 8 | lo);
    }
    return RPC_SUCCESS;
}

/* The first layer: reachability and the ports. False ends the probe. */
bool ask_portmapper(const ProbeTarget &target, const ProbeAddress &address, bool v41, Ports *ports,
                    ProbeReport &report, const ProbeSink &onLayer) {
    const bool ipv6 = address.ipv6();
    const char *name = ipv6 ? "rpcbind" : "portmapper";
    LayerRun layer(name, report, onLayer);
    std::string errnoName, failure;
    // Both services share port 111 and the program number; version 2 is the one that has GETPORT
    // and version 3 the one that has GETADDR.
    auto client = ProbeClient::Connect(address, 111, kPortmapProgram, ipv6 ? 3 : 2,
                                       target.timeoutMs, &errnoName, &failure);
    // Only a refusal leads to the fallback; a time-out or a missing route still fails below. NFSv3
    // has no such way out, because it also needs the MOUNT port. noPortmapper lets run_probe
    // choose Unreachable if port 2049 takes no connection either.
    if (client == nullptr && v41 && errnoName == "ECONNREFUSED") {
        /* NFSv4 needs no portmapper: its standard port */
        ports->nfs = kNfs4StandardPort;
        ports->noPortmapper = true;
        return layer.Pass(errnoName, failure + ": NFS v4 assumed at TCP port 2049");
    }
    if (client == nullptr) {
        report.verdict = ProbeVerdict::Unreachable;
        return layer.Fail(errnoName, failure + " (no " + name + ", or no array at this address)");
    }
    struct Wanted {
        uint32_t prog, vers;
        const char *what;
        uint16_t *port;
    };
    // Each entry points at the field of ports it fills. The first failure ends the loop, so for
    // NFSv3 a missing MOUNT is reported before a missing NFS.
    std::vector<Wanted> wanted;
    if (!v41)
        wanted.push_back({kMountProgram, 3, "MOUNT v3", &ports->mount});
    wanted.push_back({kNfsProgram, v41 ? 4u : 3u, v41 ? "NFS v4" : "NFS v3", &ports->nfs});
    std::string found;
    for (const Wanted &w : wanted) {
        clnt_stat status = lookup_port(*client, ipv6, w.prog, w.vers, w.port);
        if (status != RPC_SUCCESS) {
            // Silence after the connection still counts as unreachable; other RPC errors leave the
            // verdict as it was.
            if (status == RPC_TIMEDOUT)
                report.verdict = ProbeVerdict::Unreachable;
            return layer.Fail(
                rpc_status_name(status),
                call_failure(*client, status, std::string("the ") + name, target.timeoutMs));
        }
        // noPortmapper stays false here, since port 111 did answer: a failed connection to 2049
        // later on is then not turned into Unreachable.
        if (*w.port == 0 && v41) {
            ports->nfs = kNfs4StandardPort;
            return layer.Pass(rpc_status_name(RPC_PROGNOTREGISTERED),
                              std::string(w.what) + " over TCP is not registered with the " + name +
                                  ": TCP port 2049 assumed");
        }
        if (*w.port == 0)
            return layer.Fail(rpc_status_name(RPC_PROGNOTREGISTERED),
                              std::string(w.what) + " over TCP is not registered with the " + name);
        // Builds text such as "MOUNT v3 at TCP port 635, NFS v3 at TCP port 2049".
        found += (found.empty() ? "" : ", ") + std::string(w.what) + " at TCP port " +
                 std::to_string(*w.port);
    }
    return layer.Pass(rpc_status_name(RPC_SUCCESS), found);
}

/* MNT of the export; the root handle on success (the export is then
 * unmounted again: the probe keeps nothing on the array). */
bool ask_mount(const ProbeTarget &target, const ProbeAddress &address, uint16_t port,
               std::string *rootHandle, ProbeReport &report, const ProbeSink &onLayer) {
    LayerRun layer("mount", report, onLayer);
    std::string errnoName, failure;
    auto client = ProbeClient::Connect(address, port, kMountProgram, 3, target.timeoutMs,
                                       &errnoName, &failure);
    if (client == nullptr)
        return layer.Fail(errnoName, failure + " (MOUNT v3)");
    // The XDR routine wants the address of a writable char pointer. dir points into this copy,
    // which has to last until the unmount call.
    std::string path = target.exportPath;
    char *dir = path.data();
    mountres3 res{};
    clnt_stat status =
        client->Call(MOUNTPROC3_MNT, XDRPROC(xdr_dirpath), &dir, XDRPROC(xdr_mountres3), &res);
    if (status != RPC_SUCCESS)
        return layer.Fail(rpc_status_name(status),
                          call_failure(*client, status, "MOUNT v3 MNT", target.timeoutMs));
    // The status and the handle are copied out before FreeResults, which releases the handle's
    // bytes. A handle is binary and may hold zero bytes, so it is assigned with its length.
    int mountStatus = static_cast<int>(res.fhs_status);
    if (mountStatus == MNT3_OK) {
        const fhandle3 &fh = res.mountres3_u.mountinfo.fhandle;
        rootHandle->assign(fh.fhandle3_val, fh.fhandle3_len);
    }
    client->FreeResults(XDRPROC(xdr_mountres3), &res);
    std::string name = mount_status_name(mountStatus);
    switch (mountStatus) {
    // The only case that goes on past the switch, so the unmount is sent only after a successful
    // mount.
    case MNT3_OK:
        break;
    case MNT3ERR_NOENT:
        return layer.Fail(name, "the array does not export " + target.exportPath);
    case MNT3ERR_ACCES:
    case MNT3ERR_PERM:
        return layer.Fail(name, "the array refuses this host access to " + target.exportPath);
    default:
        return layer.Fail(name, "the array refused to mount " + target.exportPath);
    }
    // The result is ignored: a failed unmount does not change whether the export could be mounted.
    client->Call(MOUNTPROC3_UMNT, XDRPROC(xdr_dirpath), &dir, XDRPROC(xdr_void), nullptr);
    return layer.Pass(name, target.exportPath + " mounted, root handle of " +
                                std::to_string(rootHandle->size()) + " bytes");
}

/* The NULL call of NFS version vers: is the program there in that version? */
std::unique_ptr<ProbeClient> ask_nfs_null(const ProbeTarget &target, const ProbeAddress &address,
                                          uint16_t port, uint32_t vers, bool *connected,
                                          ProbeReport &report, const ProbeSink &onLayer) {
    LayerRun layer("nfs", report, onLayer);
    const std::string what = "NFS v" + std::to_string(vers);
    std::string errnoName, failure;
    auto client = ProbeClient::Connect(address, port, kNfsProgram, vers, target.timeoutMs,
                                       &errnoName, &failure);
    // *connected is set only past this test, which lets the caller tell a port that took no
    // connection from a program that failed the NULL call.
    if (client == nullptr) {
        layer.Fail(errnoName, failure + " (" + what + ")");
        return nullptr;
    }
    *connected = true;
    // NULL is procedure 0 in every NFS version, so the NFSv3 constant serves for version 4 as
    // well.
    clnt_stat status =
        client->Call(NFSPROC3_NULL, XDRPROC(xdr_void), nullptr, XDRPROC(xdr_void), nullptr);
    if (status != RPC_SUCCESS) {
        layer.Fail(rpc_status_name(status),
                   call_failure(*client, status, what + " NULL", target.timeoutMs));
        return nullptr;
    }
    layer.Pass(rpc_status_name(status), what + " answers the NULL call");
    // The caller gets the open connection and sends the next layer's calls over it.
    return client;
}

/* The vendor procedure as the plug-in's support check sends it: LOOKUP of
 * "." in the export root, then 48732 with the estats flag on it. */
bool ask_vendor(const ProbeTarget &target, ProbeClient &client, const std::string &rootHandle,
                ProbeReport &report, const ProbeSink &onLayer) {
    LayerRun layer("vendor", report, onLayer);
    // A copy, because the XDR structure takes a non-const pointer to the handle bytes.
    std::string root = rootHandle;
    char dot[] = ".";
    lookup3args lookup{};
    lookup.what.dir.data.data_len = static_cast<u_int>(root.size());
    lookup.what.dir.data.data_val = root.data();
    lookup.what.name = dot;
    lookup3res found{};
    clnt_stat status = client.Call(NFSPROC3_LOOKUP, XDRPROC(xdr_lookup3args), &lookup,
                                   XDRPROC(xdr_lookup3res), &found);
    if (status != RPC_SUCCESS)
        return layer.Fail(
            rpc_status_name(status),
            call_failure(client, status, "LOOKUP of the export root", target.timeoutMs));
    int lookupStatus = static_cast<int>(found.status);
    // The vendor call uses the handle that LOOKUP returned, not the one from MOUNT. It is copied
    // here before the decoded result is freed.
    std::string handle;
    if (lookupStatus == NFS3_OK) {
        const nfs_fh3 &fh = found.lookup3res_u.resok.object;
        handle.assign(fh.data.data_val, fh.data.data_len);
    }
    client.FreeResults(XDRPROC(xdr_lookup3res), &found);
    if (lookupStatus != NFS3_OK)
        return layer.Fail(nfs3_status_name(lookupStatus),
                          "LOOKUP of \".\" in the export root failed");

    // For the export /vol1 the text begins "/vol1::(nashost probe, ". args points into this
    // string, so it has to outlive the call.
    std::string versionText = target.exportPath + "::(nashost probe, " VELTRA_VERSION ")";
    vaaiextension3v2args args{};
    args.file.where.dir.data.data_len = static_cast<u_int>(handle.size());
    args.file.where.dir.data.data_val = handle.data();
    args.file.where.name = dot;
    // Copies only the pointer and length: both arguments refer to the bytes owned by handle.
    args.src_file = args.file.where.dir;
    args.estats = TRUE;
    args.versioninfo = versionText.data();
    vaaiextension3v2res res{};
    status = client.Call(kVendorProc, XDRPROC(xdr_vaaiextension3v2args), &args,
                         XDRPROC(xdr_vaaiextension3v2res), &res);
    // Singled out because the server knows the program but not this procedure, which is an answer
    // about offload rather than a failed call.
    if (status == RPC_PROCUNAVAIL)
        return layer.Fail(rpc_status_name(status),
                          "the array has no procedure 48732 (no offload extension)");
    if (status != RPC_SUCCESS)
        return layer.Fail(rpc_status_name(status),
                          call_failure(client, status, "procedure 48732", target.timeoutMs));
    int vendorStatus = static_cast<int>(res.status);
    // The resok arm of the union holds a value only with NFS3_OK, so it is read only then, and
    // before the result is freed.
    uint32_t allocType =
        vendorStatus == NFS3_OK ? res.vaaiextension3v2res_u.resok.allocation_type : 0;
    client.FreeResults(XDRPROC(xdr_vaaiextension3v2res), &res);
    if (vendorStatus != NFS3_OK)
        return layer.Fail(nfs3_status_name(vendorStatus), "procedure 48732 answered " +
                                                              nfs3_status_name(vendorStatus) +
                                                              " for the export root");
    return layer.Pass(nfs3_status_name(vendorStatus),
                      std::string("procedure 48732 answers (allocation type ") +
                          alloc_type_name(static_cast<int>(allocType)) + " for the export root)");
}

} // namespace

const char *probe_verdict_name(ProbeVerdict verdict) {
    switch (verdict) {
    case ProbeVerdict::Supported:
        return "SUPPORTED";
    case ProbeVerdict::NotSupported:
        return "NOT_SUPPORTED";
    case ProbeVerdict::Unreachable:
        return "UNREACHABLE";
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler can warn
    // when a new verdict lacks its name here.
    return "?";
}

ProbeReport run_probe(const ProbeTarget &target, const PluginLibrary *plugin,
                      const ProbeSink &onLayer) {
    ProbeReport report;
    ProbeAddress address;
    std::string error;
    // A bad address gets a layer of its own, so the report still shows where the probe ended. No
    // port is asked.
    if (!resolve_probe_address(target.ip, &address, &error)) {
        LayerRun layer("address", report, onLayer);
        layer.Fail("EINVAL", error);
        return report;
    }
    // An exact match: any other fsType takes the NFSv3 path.
    const bool v41 = target.fsType == "NFS41";
    Ports ports;
    if (!ask_portmapper(target, address, v41, &ports, report, onLayer))
        return report;
    report.verdict = ProbeVerdict::NotSupported;
    if (v41) {
        bool connected = false;
        auto nfs = ask_nfs_null(target, address, ports.nfs, 4, &connected, report, onLayer);
        if (nfs == nullptr) {
            /* neither the portmapper nor the standard port took a connection */
            if (ports.noPortmapper && !connected)
                report.verdict = ProbeVerdict::Unreachable;
            return report;
        }
        if (!ask_nfs41(target, *nfs, report, onLayer))
            return report;
    } else {
        // ask_mount fills this and ask_vendor looks up in it, so the mount layer has to come
        // first.
        std::string rootHandle;
        if (!ask_mount(target, address, ports.mount, &rootHandle, report, onLayer))
            return report;
        bool connected = false;
        auto nfs = ask_nfs_null(target, address, ports.nfs, 3, &connected, report, onLayer);
        // The null test comes first, so ask_vendor is not handed a missing client.
        if (nfs == nullptr || !ask_vendor(target, *nfs, rootHandle, report, onLayer))
            return report;
    }
    // Without a plug-in, Supported rests on the array's answers alone.
    if (plugin != nullptr && !ask_plugin(target, *plugin, report, onLayer))
        return report;
    report.verdict = ProbeVerdict::Supported;
    return report;
}

} // namespace veltra_host
