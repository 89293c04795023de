#include "probe.h"

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>

#include <chrono>
#include <cstring>

#include "log_capture.h"
#include "mount.h"
#include "nfs_prot.h"
#include "probe_client.h"
#include "status_names.h"
#include "vix_names.h"
#include "xdr_io.h"

namespace veltra_host {

namespace {

constexpr uint32_t kPortmapProgram = 100000;
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kVendorProc = 48732;

using Clock = std::chrono::steady_clock;

/* One layer being asked: its name, start time and the place it reports to. */
class LayerRun {
  public:
    LayerRun(const char *name, ProbeReport &report,
             const std::function<void(const ProbeLayer &)> &onLayer)
        : report_(report), onLayer_(onLayer), begin_(Clock::now()) {
        layer_.layer = name;
    }
    bool Pass(const std::string &status, const std::string &message) {
        return End(true, status, message);
    }
    bool Fail(const std::string &status, const std::string &message) {
        return End(false, status, message);
    }

  private:
    bool End(bool ok, const std::string &status, const std::string &message) {
        layer_.ok = ok;
        layer_.status = status;
        layer_.message = message;
        layer_.ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin_).count();
        report_.layers.push_back(layer_);
        if (!ok)
            report_.reason = status + ": " + message;
        onLayer_(layer_);
        return ok;
    }
    ProbeReport &report_;
    const std::function<void(const ProbeLayer &)> &onLayer_;
    Clock::time_point begin_;
    ProbeLayer layer_;
};

/* The sentence for a failed call, with the version range of a mismatch. */
std::string call_failure(const ProbeClient &client, clnt_stat status, const std::string &what,
                         int timeoutMs) {
    switch (status) {
    case RPC_TIMEDOUT:
        return what + ": no answer within " + std::to_string(timeoutMs) + " ms";
    case RPC_PROGVERSMISMATCH: {
        rpc_err err = client.LastError();
        return what + ": the array serves versions " + std::to_string(err.re_vers.low) + " to " +
               std::to_string(err.re_vers.high) + " only";
    }
    case RPC_PROGUNAVAIL:
        return what + ": the array does not serve this program on that port";
    case RPC_PROCUNAVAIL:
        return what + ": the array has no such procedure";
    case RPC_AUTHERROR:
        return what + ": the array refused the AUTH_UNIX credential";
    case RPC_CANTRECV:
    case RPC_CANTSEND:
        return what + ": the connection broke (closed or reset by the array)";
    case RPC_CANTDECODERES:
        return what + ": the answer could not be decoded";
    default:
        return what + ": " + clnt_sperrno(status);
    }
}

struct Ports {
    uint16_t mount = 0;
    uint16_t nfs = 0;
};

/* GETPORT (portmapper) or GETADDR (RPCBIND, IPv6) for (prog, vers) over
 * TCP; 0 when not registered. */
clnt_stat lookup_port(ProbeClient &client, bool ipv6, uint32_t prog, uint32_t vers,
                      uint16_t *port) {
    *port = 0;
    if (!ipv6) {
        pmap query{prog, vers, IPPROTO_TCP, 0};
        u_int answer = 0;
        clnt_stat status =
            client.Call(PMAPPROC_GETPORT, xdrProc(xdr_pmap), &query, xdrProc(xdr_u_int), &answer);
        if (status == RPC_SUCCESS && answer <= 0xFFFF)
            *port = static_cast<uint16_t>(answer);
        return status;
    }
    char netid[] = "tcp6", empty[] = "";
    rpcb query{prog, vers, netid, empty, empty};
    char *uaddr = nullptr;
    clnt_stat status =
        client.Call(RPCBPROC_GETADDR, xdrProc(xdr_rpcb), &query, xdrProc(xdr_wrapstring), &uaddr);
    if (status != RPC_SUCCESS)
        return status;
    /* universal address: "host.p1.p2" */
    std::string text = uaddr ? uaddr : "";
    client.FreeResults(xdrProc(xdr_wrapstring), &uaddr);
    size_t low = text.rfind('.');
    size_t high =
        low == std::string::npos || low == 0 ? std::string::npos : text.rfind('.', low - 1);
    if (high != std::string::npos) {
        unsigned long hi = strtoul(text.c_str() + high + 1, nullptr, 10);
        unsigned long lo = strtoul(text.c_str() + low + 1, nullptr, 10);
        if (hi < 256 && lo < 256)
            *port = static_cast<uint16_t>(hi << 8 | lo);
    }
    return RPC_SUCCESS;
}

/* The first layer: reachability and the ports. False ends the probe. */
bool ask_portmapper(const ProbeTarget &target, const ProbeAddress &address, bool v41, Ports *ports,
                    ProbeReport &report, const std::function<void(const ProbeLayer &)> &onLayer) {
    const bool ipv6 = address.ipv6();
    const char *name = ipv6 ? "rpcbind" : "portmapper";
    LayerRun layer(name, report, onLayer);
    std::string errnoName, failure;
    auto client = ProbeClient::Connect(address, 111, kPortmapProgram, ipv6 ? 3 : 2,
                                       target.timeoutMs, &errnoName, &failure);
    if (client == nullptr) {
        report.verdict = ProbeVerdict::Unreachable;
        return layer.Fail(errnoName, failure + " (no " + name + ", or no array at this address)");
    }
    struct Wanted {
        uint32_t prog, vers;
        const char *what;
        uint16_t *port;
    };
    std::vector<Wanted> wanted;
    if (!v41)
        wanted.push_back({kMountProgram, 3, "MOUNT v3", &ports->mount});
    wanted.push_back({kNfsProgram, v41 ? 4u : 3u, v41 ? "NFS v4" : "NFS v3", &ports->nfs});
    std::string found;
    for (const Wanted &w : wanted) {
        clnt_stat status = lookup_port(*client, ipv6, w.prog, w.vers, w.port);
        if (status != RPC_SUCCESS) {
            if (status == RPC_TIMEDOUT)
                report.verdict = ProbeVerdict::Unreachable;
            return layer.Fail(
                rpc_status_name(status),
                call_failure(*client, status, std::string("the ") + name, target.timeoutMs));
        }
        if (*w.port == 0)
            return layer.Fail(rpc_status_name(RPC_PROGNOTREGISTERED),
                              std::string(w.what) + " over TCP is not registered with the " + name);
        found += (found.empty() ? "" : ", ") + std::string(w.what) + " at TCP port " +
                 std::to_string(*w.port);
    }
    return layer.Pass(rpc_status_name(RPC_SUCCESS), found);
}

/* MNT of the export; the root handle on success (the export is then
 * unmounted again: the probe keeps nothing on the array). */
bool ask_mount(const ProbeTarget &target, const ProbeAddress &address, uint16_t port,
               std::string *rootHandle, ProbeReport &report,
               const std::function<void(const ProbeLayer &)> &onLayer) {
    LayerRun layer("mount", report, onLayer);
    std::string errnoName, failure;
    auto client = ProbeClient::Connect(address, port, kMountProgram, 3, target.timeoutMs,
                                       &errnoName, &failure);
    if (client == nullptr)
        return layer.Fail(errnoName, failure + " (MOUNT v3)");
    std::string path = target.exportPath;
    char *dir = path.data();
    mountres3 res{};
    clnt_stat status =
        client->Call(MOUNTPROC3_MNT, xdrProc(xdr_dirpath), &dir, xdrProc(xdr_mountres3), &res);
    if (status != RPC_SUCCESS)
        return layer.Fail(rpc_status_name(status),
                          call_failure(*client, status, "MOUNT v3 MNT", target.timeoutMs));
    int mountStatus = static_cast<int>(res.fhs_status);
    if (mountStatus == MNT3_OK) {
        const fhandle3 &fh = res.mountres3_u.mountinfo.fhandle;
        rootHandle->assign(fh.fhandle3_val, fh.fhandle3_len);
    }
    client->FreeResults(xdrProc(xdr_mountres3), &res);
    std::string name = mount_status_name(mountStatus);
    switch (mountStatus) {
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
    client->Call(MOUNTPROC3_UMNT, xdrProc(xdr_dirpath), &dir, xdrProc(xdr_void), nullptr);
    return layer.Pass(name, target.exportPath + " mounted, root handle of " +
                                std::to_string(rootHandle->size()) + " bytes");
}

/* The NULL call of NFS version vers: is the program there in that version? */
std::unique_ptr<ProbeClient> ask_nfs_null(const ProbeTarget &target, const ProbeAddress &address,
                                          uint16_t port, uint32_t vers, ProbeReport &report,
                                          const std::function<void(const ProbeLayer &)> &onLayer) {
    LayerRun layer("nfs", report, onLayer);
    const std::string what = "NFS v" + std::to_string(vers);
    std::string errnoName, failure;
    auto client = ProbeClient::Connect(address, port, kNfsProgram, vers, target.timeoutMs,
                                       &errnoName, &failure);
    if (client == nullptr) {
        layer.Fail(errnoName, failure + " (" + what + ")");
        return nullptr;
    }
    clnt_stat status =
        client->Call(NFSPROC3_NULL, xdrProc(xdr_void), nullptr, xdrProc(xdr_void), nullptr);
    if (status != RPC_SUCCESS) {
        layer.Fail(rpc_status_name(status),
                   call_failure(*client, status, what + " NULL", target.timeoutMs));
        return nullptr;
    }
    layer.Pass(rpc_status_name(status), what + " answers the NULL call");
    return client;
}

/* The vendor procedure as the plug-in's support check sends it: LOOKUP of
 * "." in the export root, then 48732 with the estats flag on it. */
bool ask_vendor(const ProbeTarget &target, ProbeClient &client, const std::string &rootHandle,
                ProbeReport &report, const std::function<void(const ProbeLayer &)> &onLayer) {
    LayerRun layer("vendor", report, onLayer);
    std::string root = rootHandle;
    char dot[] = ".";
    lookup3args lookup{};
    lookup.what.dir.data.data_len = static_cast<u_int>(root.size());
    lookup.what.dir.data.data_val = root.data();
    lookup.what.name = dot;
    lookup3res found{};
    clnt_stat status = client.Call(NFSPROC3_LOOKUP, xdrProc(xdr_lookup3args), &lookup,
                                   xdrProc(xdr_lookup3res), &found);
    if (status != RPC_SUCCESS)
        return layer.Fail(
            rpc_status_name(status),
            call_failure(client, status, "LOOKUP of the export root", target.timeoutMs));
    int lookupStatus = static_cast<int>(found.status);
    std::string handle;
    if (lookupStatus == NFS3_OK) {
        const nfs_fh3 &fh = found.lookup3res_u.resok.object;
        handle.assign(fh.data.data_val, fh.data.data_len);
    }
    client.FreeResults(xdrProc(xdr_lookup3res), &found);
    if (lookupStatus != NFS3_OK)
        return layer.Fail(nfs3_status_name(lookupStatus),
                          "LOOKUP of \".\" in the export root failed");

    std::string versionText = target.exportPath + "::(nashost probe, " VELTRA_VERSION ")";
    vaaiextension3v2args args{};
    args.file.where.dir.data.data_len = static_cast<u_int>(handle.size());
    args.file.where.dir.data.data_val = handle.data();
    args.file.where.name = dot;
    args.src_file = args.file.where.dir;
    args.estats = TRUE;
    args.versioninfo = versionText.data();
    vaaiextension3v2res res{};
    status = client.Call(kVendorProc, xdrProc(xdr_vaaiextension3v2args), &args,
                         xdrProc(xdr_vaaiextension3v2res), &res);
    if (status == RPC_PROCUNAVAIL)
        return layer.Fail(rpc_status_name(status),
                          "the array has no procedure 48732 (no offload extension)");
    if (status != RPC_SUCCESS)
        return layer.Fail(rpc_status_name(status),
                          call_failure(client, status, "procedure 48732", target.timeoutMs));
    int vendorStatus = static_cast<int>(res.status);
    uint32_t allocType =
        vendorStatus == NFS3_OK ? res.vaaiextension3v2res_u.resok.allocation_type : 0;
    client.FreeResults(xdrProc(xdr_vaaiextension3v2res), &res);
    if (vendorStatus != NFS3_OK)
        return layer.Fail(nfs3_status_name(vendorStatus), "procedure 48732 answered " +
                                                              nfs3_status_name(vendorStatus) +
                                                              " for the export root");
    return layer.Pass(nfs3_status_name(vendorStatus),
                      std::string("procedure 48732 answers (allocation type ") +
                          alloc_type_name(static_cast<int>(allocType)) + " for the export root)");
}

/* The plug-in's own answer: a session, its support check for a clone, the
 * end of the session. */
bool ask_plugin(const ProbeTarget &target, const PluginLibrary &plugin, ProbeReport &report,
                const std::function<void(const ProbeLayer &)> &onLayer) {
    LayerRun layer("plugin", report, onLayer);
    const VixDiskLibNasPlugin &nas = plugin.nas();
    HostCallbacks callbacks = capture_callbacks(0);
    VixError result = nas.diskLibPlugin.Init(callbacks.log, callbacks.warning, callbacks.panic);
    if (result != VIX_OK)
        return layer.Fail(vix_error_name(result), "the plug-in did not initialise");
    std::string fsType = target.fsType, ip = target.ip, exportPath = target.exportPath;
    char mount[] = "/vmfs/volumes/nashost-probe";
    VixDiskLibNasPluginDataStoreParams datastore{};
    datastore.fsType = fsType.data();
    datastore.fsVersion = fsType == "NFS41" ? 4 : 3;
    datastore.remoteIP = ip.data();
    datastore.remoteMountPoint = exportPath.data();
    datastore.localMountPoint = mount;
    VixDiskLibNasPluginSessionParams params{};
    params.timeoutMS = static_cast<uint64_t>(target.timeoutMs);
    VixDiskLibNasPluginSessionID id = 0;
    result = nas.StartSession(&datastore, &params, &id);
    std::string message;
    bool ok = false;
    if (result != VIX_OK) {
        message = "the plug-in's session start failed";
    } else {
        result = nas.SupportStatus(id, VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE);
        ok = result == VIX_OK;
        message = ok ? "the plug-in's support check says offload is supported"
                     : "the plug-in's support check says offload is not supported";
        nas.EndSession(id);
    }
    nas.diskLibPlugin.Done();
    return ok ? layer.Pass(vix_error_name(result), message)
              : layer.Fail(vix_error_name(result), message);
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
    return "?";
}

ProbeReport run_probe(const ProbeTarget &target, const PluginLibrary *plugin,
                      const std::function<void(const ProbeLayer &)> &onLayer) {
    ProbeReport report;
    ProbeAddress address;
    std::string error;
    if (!resolve_probe_address(target.ip, &address, &error)) {
        LayerRun layer("address", report, onLayer);
        layer.Fail("EINVAL", error);
        return report;
    }
    const bool v41 = target.fsType == "NFS41";
    Ports ports;
    if (!ask_portmapper(target, address, v41, &ports, report, onLayer))
        return report;
    report.verdict = ProbeVerdict::NotSupported;
    if (v41) {
        if (ask_nfs_null(target, address, ports.nfs, 4, report, onLayer) == nullptr)
            return report;
        /* The NFSv4.1 exchanges are left to the plug-in's own check: without
         * a plug-in the probe cannot say that offload works. */
        if (plugin == nullptr) {
            LayerRun layer("nfs41", report, onLayer);
            layer.Fail("UNCHECKED", "EXCHANGE_ID, CREATE_SESSION, the export's lookup and the "
                                    "vendor operation are asked only through a plug-in");
            return report;
        }
    } else {
        std::string rootHandle;
        if (!ask_mount(target, address, ports.mount, &rootHandle, report, onLayer))
            return report;
        auto nfs = ask_nfs_null(target, address, ports.nfs, 3, report, onLayer);
        if (nfs == nullptr || !ask_vendor(target, *nfs, rootHandle, report, onLayer))
            return report;
    }
    if (plugin != nullptr && !ask_plugin(target, *plugin, report, onLayer))
        return report;
    report.verdict = ProbeVerdict::Supported;
    return report;
}

} // namespace veltra_host
