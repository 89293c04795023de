#include "step_runner.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <thread>

#include "log_capture.h"
#include "vix_names.h"

namespace veltra_host {

namespace {

/* Written into result records before a call, so a result the plug-in
 * never stored shows as VIX_E_UNKNOWN(18446744073709551615). */
constexpr VixError kResultNotWritten = ~static_cast<VixError>(0);

char *text_or_null(std::optional<std::string> &text) {
    return text ? text->data() : nullptr;
}

std::string result_text(VixError result) {
    return vix_error_name(result) + " (" + std::to_string(result) + ")";
}

} // namespace

void StepRunner::Define(const std::string &name, const DatastoreSpec &spec) {
    auto record = std::make_unique<Datastore>();
    record->spec = spec;
    record->params.fsType = record->spec.fsType.data();
    record->params.fsVersion = record->spec.fsVersion;
    record->params.remoteIP = text_or_null(record->spec.remoteIP);
    record->params.remoteMountPoint = text_or_null(record->spec.remoteMountPoint);
    record->params.localMountPoint = record->spec.localMountPoint.data();
    datastores_[name] = std::move(record);
}

bool StepRunner::SessionId(const std::string &name, VixDiskLibNasPluginSessionID *id) const {
    auto it = sessions_.find(name);
    *id = it == sessions_.end() ? 0 : it->second.id;
    return *id != 0;
}

/* Returns the text after the result (or instead of it when *hasResult
 * stays false). */
std::string StepRunner::RunStep(const Step &step, VixError *result, bool *hasResult) {
    const VixDiskLibNasPlugin &nas = plugin_.nas();
    *hasResult = true;
    VixDiskLibNasPluginSessionID id = 0;
    VixDiskLibNasPluginProgressRecord progress{};

    switch (step.kind) {
    case StepKind::Init: {
        HostCallbacks callbacks = capture_callbacks(0);
        *result = nas.diskLibPlugin.Init(callbacks.log, callbacks.warning, callbacks.panic);
        return "";
    }
    case StepKind::InitNull:
        *result = nas.diskLibPlugin.Init(nullptr, nullptr, nullptr);
        return "";
    case StepKind::Done:
        nas.diskLibPlugin.Done();
        *hasResult = false;
        return "returned";

    case StepKind::Datastore: {
        Define(step.name, *step.datastore);
        *hasResult = false;
        const DatastoreSpec &spec = *step.datastore;
        return "defined fs=" + spec.fsType + " ip=" + spec.remoteIP.value_or("(null)") +
               " export=" + spec.remoteMountPoint.value_or("(null)") +
               " mount=" + spec.localMountPoint + " fsver=" + std::to_string(spec.fsVersion);
    }

    case StepKind::Start: {
        if (step.datastore)
            Define(step.name, *step.datastore);
        VixDiskLibNasPluginSessionParams params{};
        if (step.timeoutMS)
            params.timeoutMS = *step.timeoutMS;
        id = 0;
        *result = nas.StartSession(&datastores_.at(step.name)->params,
                                   step.timeoutMS ? &params : nullptr, &id);
        sessions_[step.name].id = id;
        char text[64];
        snprintf(text, sizeof text, "session=0x%" PRIx64, static_cast<uint64_t>(id));
        return text;
    }

    case StepKind::End:
        /* A start that failed left the identifier 0; the plug-in is asked
         * anyway, as it defines what ending identifier 0 means. */
        SessionId(step.name, &id);
        *result = nas.EndSession(id);
        sessions_.erase(step.name);
        return "";

    default:
        break;
    }

    if (step.kind == StepKind::Sleep) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.sleepMs));
        *hasResult = false;
        return "slept";
    }

    /* The remaining steps use a started session. */
    if (!SessionId(step.name, &id)) {
        *hasResult = false;
        return "SKIPPED (session " + step.name +
               " has no identifier: its start failed or it "
               "was ended)";
    }

    switch (step.kind) {
    case StepKind::Statx: {
        VixDiskLibNasPluginStatXResult stat{};
        stat.common.status = kResultNotWritten;
        VixDiskLibNasPluginStatXParams params{};
        params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
        params.common.progressRecord = &progress;
        params.common.result = &stat.common;
        params.fileName = step.path.c_str();
        nas.ExecPrimitive(id, &params.common);
        *result = stat.common.status;
        return "totalBytes=" + std::to_string(stat.totalBytes) +
               " allocedBytes=" + std::to_string(stat.allocedBytes) +
               " uniqueBytes=" + std::to_string(stat.uniqueBytes) +
               " allocType=" + alloc_type_name(stat.allocType);
    }
    case StepKind::Reserve: {
        VixDiskLibNasPluginResultCommon common{kResultNotWritten};
        VixDiskLibNasPluginResvSpaceParams params{};
        params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE;
        params.common.progressRecord = &progress;
        params.common.result = &common;
        params.fileName = step.path.c_str();
        nas.ExecPrimitive(id, &params.common);
        *result = common.status;
        return "";
    }
    case StepKind::Clone: {
        VixDiskLibNasPluginResultCommon common{kResultNotWritten};
        VixDiskLibNasPluginCloneFileParams params{};
        params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
        params.common.progressRecord = &progress;
        params.common.result = &common;
        params.srcFileName = step.path.c_str();
        params.dstFileName = step.dst.c_str();
        params.cloneFlags = step.flags;
        if (!step.srcDatastore.empty()) {
            params.cloneFlags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;
            params.srcDataStoreInfo = &datastores_.at(step.srcDatastore)->params;
        }
        if (step.dryrun)
            params.cloneFlags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN;
        nas.ExecPrimitive(id, &params.common);
        *result = common.status;
        return "flags=" + std::to_string(params.cloneFlags);
    }
    case StepKind::Support:
        *result =
            nas.SupportStatus(id, static_cast<VixDiskLibNasPluginPrimitiveID>(step.primitive));
        return "";
    case StepKind::Invalid: {
        VixDiskLibNasPluginResultCommon common{kResultNotWritten};
        VixDiskLibNasPluginCommonParams params{};
        params.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_INVALID;
        params.progressRecord = &progress;
        params.result = &common;
        nas.ExecPrimitive(id, &params);
        *result = common.status;
        return "";
    }
    default:
        *hasResult = false;
        return "not runnable";
    }
}

StepOutcome StepRunner::Run(const Step &step) {
    VixError result = 0;
    bool hasResult = false;
    auto begin = std::chrono::steady_clock::now();
    std::string detail = RunStep(step, &result, &hasResult);
    auto end = std::chrono::steady_clock::now();
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - begin).count();

    StepOutcome outcome{step.label, hasResult ? result_text(result) : detail, ms};
    if (hasResult)
        fprintf(out_, "%s -> %s %lld ms%s%s\n", step.label.c_str(), outcome.result.c_str(), ms,
                detail.empty() ? "" : " ", detail.c_str());
    else if (detail.rfind("SKIPPED", 0) == 0)
        fprintf(out_, "%s -> %s\n", step.label.c_str(), detail.c_str());
    else
        fprintf(out_, "%s -> %s %lld ms\n", step.label.c_str(), detail.c_str(), ms);
    if (detail.rfind("SKIPPED", 0) == 0)
        outcome.result = "SKIPPED";
    else if (!hasResult)
        outcome.result = detail.substr(0, detail.find(' '));
    fflush(out_);
    return outcome;
}

void print_summary(FILE *out, const std::vector<StepOutcome> &outcomes) {
    size_t width = strlen("step");
    size_t resultWidth = strlen("result");
    for (const StepOutcome &o : outcomes) {
        width = std::max(width, o.label.size());
        resultWidth = std::max(resultWidth, o.result.size());
    }
    const int w = static_cast<int>(width);
    const int rw = static_cast<int>(resultWidth);
    fprintf(out, "summary:\n");
    fprintf(out, "  %3s  %-*s  %-*s %8s\n", "#", w, "step", rw, "result", "ms");
    int number = 1;
    for (const StepOutcome &o : outcomes)
        fprintf(out, "  %3d  %-*s  %-*s %8lld\n", number++, w, o.label.c_str(), rw,
                o.result.c_str(), o.milliseconds);
    fflush(out);
}

} // namespace veltra_host
