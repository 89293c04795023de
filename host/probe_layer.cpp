/*
 * Finishes the record of a probe layer and supplies the wording for failed RPC calls. A layer ends
 * by passing through End, which stores the outcome, then notifies the listener. The two free
 * functions turn an RPC status into a sentence and into a decision on reusing the connection.
 */
#include "probe_layer.h"

namespace veltra_host {

bool LayerRun::End(bool ok, const std::string &status, const std::string &message) {
    layer_.ok = ok;
    layer_.status = status;
    layer_.message = message;
    // Counts from construction of the LayerRun, in whole milliseconds rounded down.
    layer_.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - begin_)
                    .count();
    report_.layers.push_back(layer_);
    // A passing layer leaves reason untouched.
    if (!ok)
        report_.reason = status + ": " + message;
    onLayer_(layer_);
    return ok;
}

std::string call_failure(const ProbeClient &client, clnt_stat status, const std::string &what,
                         int timeoutMs) {
    switch (status) {
    case RPC_TIMEDOUT:
        return what + ": no answer within " + std::to_string(timeoutMs) + " ms";
    case RPC_PROGVERSMISMATCH: {
        // The version range is valid only for this status and until the client's next call.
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

bool connection_usable(clnt_stat status) {
    // Other statuses, such as RPC_AUTHERROR, leave the connection open to another call.
    return status != RPC_TIMEDOUT && status != RPC_CANTRECV && status != RPC_CANTSEND &&
           status != RPC_CANTDECODERES;
}

} // namespace veltra_host
