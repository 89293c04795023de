/* The probe's last layer: the plug-in's own answer (Init, StartSession,
 * SupportStatus of a clone, EndSession, Done). The plug-in has retry rules
 * of its own that can take minutes against an array that stops answering,
 * so it runs on a thread of its own and the probe waits for it no longer
 * than its time-out: a plug-in still busy then is left to finish on its
 * own, and report.pluginStillRunning says so. */
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "probe_layer.h"
#include "vix_names.h"

namespace veltra_host {

namespace {

/* What the plug-in's thread hands back; shared with a thread the probe
 * may stop waiting for. */
struct PluginAnswer {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool ok = false;
    VixError result = VIX_OK;
    std::string message;
};

void run_plugin_check(const ProbeTarget &target, const PluginLibrary &plugin,
                      PluginAnswer &answer) {
    const VixDiskLibNasPlugin &nas = plugin.nas();
    HostCallbacks callbacks = capture_callbacks(0);
    bool ok = false;
    std::string message;
    VixError result = nas.diskLibPlugin.Init(callbacks.log, callbacks.warning, callbacks.panic);
    if (result != VIX_OK) {
        message = "the plug-in did not initialise";
    } else {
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
    }
    std::lock_guard<std::mutex> hold(answer.lock);
    answer.ok = ok;
    answer.result = result;
    answer.message = message;
    answer.done = true;
    answer.finished.notify_all();
}

} // namespace

bool ask_plugin(const ProbeTarget &target, const PluginLibrary &plugin, ProbeReport &report,
                const ProbeSink &onLayer) {
    LayerRun layer("plugin", report, onLayer);
    auto answer = std::make_shared<PluginAnswer>();
    const ProbeTarget copy = target;
    const PluginLibrary *library = &plugin;
    try {
        std::thread([copy, library, answer]() {
            run_plugin_check(copy, *library, *answer);
        }).detach();
    } catch (const std::system_error &) {
        return layer.Fail("EAGAIN", "no thread for the plug-in's check");
    }
    std::unique_lock<std::mutex> hold(answer->lock);
    if (!answer->finished.wait_for(hold, std::chrono::milliseconds(target.timeoutMs),
                                   [&] { return answer->done; })) {
        report.pluginStillRunning = true;
        return layer.Fail("ETIMEDOUT", "the plug-in did not answer within " +
                                           std::to_string(target.timeoutMs) + " ms");
    }
    return answer->ok ? layer.Pass(vix_error_name(answer->result), answer->message)
                      : layer.Fail(vix_error_name(answer->result), answer->message);
}

} // namespace veltra_host
