/* The probe: "does offload work against this array, and if not, why?".
 * It asks the array layer by layer, each with a short time-out of its own
 * (a diagnosis, outside the plug-in's retry rules), and stops at the first
 * layer that fails:
 *   NFSv3:   portmapper (IPv4) or RPCBIND (IPv6) for the MOUNT v3 and NFS
 *            v3 ports, MOUNT of the export, the NFS NULL call, the vendor
 *            procedure 48732 on the export root, then the plug-in's own
 *            support check when a plug-in is loaded;
 *   NFSv4.1: the NFS v4 port (portmapper or RPCBIND, the standard port
 *            2049 when it refuses the connection or has no NFS v4
 *            registration) and the NULL call, a client and session of the
 *            probe's own (EXCHANGE_ID, CREATE_SESSION, RECLAIM_COMPLETE,
 *            destroyed again), PUTROOTFH and the export's path, the
 *            vendor operation 48732 on the export root, then the
 *            plug-in's own support check when a plug-in is loaded.
 * The plug-in's layer is bounded as a whole by the probe's time-out. */
#ifndef VELTRA_HOST_PROBE_H
#define VELTRA_HOST_PROBE_H

#include <functional>
#include <string>
#include <vector>

#include "loader.h"

namespace veltra_host {

struct ProbeTarget {
    std::string fsType = "NFS";
    std::string ip;
    std::string exportPath;
    int timeoutMs = 2000; /* per connection and per call */
};

struct ProbeLayer {
    std::string layer; /* "portmapper", "rpcbind", "mount", "nfs", "session", "export",
                        * "vendor", "plugin" */
    bool ok = false;
    std::string status;  /* by name: "RPC_PROCUNAVAIL", "MNT3ERR_NOENT", "ECONNREFUSED" */
    std::string message; /* one sentence */
    long long ms = 0;
};

enum class ProbeVerdict { Supported, NotSupported, Unreachable };

/* "SUPPORTED", "NOT_SUPPORTED", "UNREACHABLE" */
const char *probe_verdict_name(ProbeVerdict verdict);

struct ProbeReport {
    std::vector<ProbeLayer> layers;
    ProbeVerdict verdict = ProbeVerdict::NotSupported;
    std::string reason; /* why, for a verdict other than Supported */
    /* The plug-in's check ran past the time-out and goes on on a thread
     * of its own: the plug-in must not be used or unloaded meanwhile. */
    bool pluginStillRunning = false;
};

/* Runs the probe. plugin may be null (the plug-in layer is left out); the
 * plug-in's log lines go to the capture as for any step. onLayer is
 * called as each layer ends. */
ProbeReport run_probe(const ProbeTarget &target, const PluginLibrary *plugin,
                      const std::function<void(const ProbeLayer &)> &onLayer);

} // namespace veltra_host

#endif
