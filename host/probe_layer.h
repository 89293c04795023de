/* What every layer of the probe shares: the record of one layer being
 * asked (its name, time and the place it reports to), and the sentence for
 * a failed RPC call. */
#ifndef VELTRA_HOST_PROBE_LAYER_H
#define VELTRA_HOST_PROBE_LAYER_H

#include <chrono>
#include <functional>
#include <string>

#include "probe.h"
#include "probe_client.h"

namespace veltra_host {

using ProbeSink = std::function<void(const ProbeLayer &)>;

class LayerRun {
  public:
    LayerRun(const char *name, ProbeReport &report, const ProbeSink &onLayer)
        : report_(report), onLayer_(onLayer), begin_(std::chrono::steady_clock::now()) {
        layer_.layer = name;
    }
    bool Pass(const std::string &status, const std::string &message) {
        return End(true, status, message);
    }
    bool Fail(const std::string &status, const std::string &message) {
        return End(false, status, message);
    }

  private:
    bool End(bool ok, const std::string &status, const std::string &message);

    ProbeReport &report_;
    const ProbeSink &onLayer_;
    std::chrono::steady_clock::time_point begin_;
    ProbeLayer layer_;
};

/* "WHAT: no answer within 500 ms", "WHAT: the array serves versions 2 to
 * 3 only", ... */
std::string call_failure(const ProbeClient &client, clnt_stat status, const std::string &what,
                         int timeoutMs);

/* Whether the connection of a call that ended with status can carry
 * another call (not after a time-out or a broken connection). */
bool connection_usable(clnt_stat status);

/* The NFSv4.1 layers after the NFS v4 NULL call (probe41.cpp): a client
 * and session of the probe's own, the export's path from the server's
 * root, the vendor operation on the export root. False ends the probe. */
bool ask_nfs41(const ProbeTarget &target, ProbeClient &client, ProbeReport &report,
               const ProbeSink &onLayer);

/* The plug-in's own answer (probe_plugin.cpp), bounded as a whole by the
 * probe's time-out. */
bool ask_plugin(const ProbeTarget &target, const PluginLibrary &plugin, ProbeReport &report,
                const ProbeSink &onLayer);

} // namespace veltra_host

#endif
