/*
 * Executes one script step at a time and turns what came back into a StepOutcome. Run wraps
 * RunStep with labels, log capture and timing, then judges and prints the outcome. RunStep
 * finishes probe, sleep and datastore steps first and sends the others through the plug-in's
 * function table. Datastore records and session identifiers are kept by name, so a step can use
 * only what an earlier step, or its own inline datastore, put there. Once a probe reports its
 * plug-in check as still running, pluginBusy_ keeps later steps off the plug-in.
 */
#include "step_runner.h"

#include <strings.h>

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <thread>

#include "step_output.h"
#include "vix_names.h"

namespace veltra_host {

namespace {

/* Written into result records before a call, so a result the plug-in
 * never stored shows as VIX_E_UNKNOWN(18446744073709551615). */
constexpr VixError kResultNotWritten = ~static_cast<VixError>(0);

// The pointer refers to the caller's own string, so the optional has to outlive its use and must
// not be reassigned meanwhile. An absent value becomes null, which stays distinct from an empty
// text.
char *text_or_null(std::optional<std::string> &text) {
    return text ? text->data() : nullptr;
}

// Stores the number beside its name because expectations are compared by number, while the name is
// what the reports show.
void set_result(StepOutcome *outcome, VixError result) {
    outcome->hasResult = true;
    outcome->number = result;
    outcome->result = vix_error_name(result);
}

StepValue number_value(const char *name, uint64_t value) {
    return {name, std::to_string(value), true};
}

} // namespace

// A label without a space comes back whole, since find then gives npos and substr stops at the
// end; "clone a b" gives "clone".
std::string outcome_verb(const std::string &label) {
    return label.substr(0, label.find(' '));
}

bool outcome_meets_expectation(const StepOutcome &outcome) {
    // Without a result, expect is not consulted at all: "defined" or "slept" passes and only
    // SKIPPED fails.
    if (!outcome.hasResult)
        return outcome.result != "SKIPPED";
    // Verdicts are compared as text, ignoring case, so an expect of "supported" matches SUPPORTED.
    if (outcome.probe) {
        const char *want = outcome.expect ? outcome.expect->c_str() : "SUPPORTED";
        return strcasecmp(outcome.result.c_str(), want) == 0;
    }
    // A name from the table sets want inside the condition. Other text is parsed with base 0, so
    // "16" and "0x10" both give 16. Without an expect, want stays VIX_OK.
    VixError want = VIX_OK;
    if (outcome.expect && !vix_error_known(*outcome.expect, &want))
        want = strtoull(outcome.expect->c_str(), nullptr, 0);
    return outcome.number && *outcome.number == want;
}

void StepRunner::Define(const std::string &name, const DatastoreSpec &spec) {
    auto record = std::make_unique<Datastore>();
    // The spec is copied before any pointer is taken: params must point into the record's own
    // strings, as the caller's spec may be gone by the time the plug-in reads them.
    record->spec = spec;
    record->params.fsType = record->spec.fsType.data();
    record->params.fsVersion = record->spec.fsVersion;
    record->params.remoteIP = text_or_null(record->spec.remoteIP);
    record->params.remoteMountPoint = text_or_null(record->spec.remoteMountPoint);
    record->params.localMountPoint = record->spec.localMountPoint.data();
    // Moving the unique_ptr leaves the record at its address, so the pointers inside params stay
    // valid; moving the Datastore itself could relocate short strings. Reusing a name destroys the
    // earlier record and its texts.
    datastores_[name] = std::move(record);
}

// Zero means no session, both for a name that was never started and for a start that stored 0. *id
// is written in either case, which the end step relies on.
bool StepRunner::SessionId(const std::string &name, VixDiskLibNasPluginSessionID *id) const {
    auto it = sessions_.find(name);
    *id = it == sessions_.end() ? 0 : it->second;
    return *id != 0;
}

void StepRunner::RunProbe(const Step &step, StepOutcome *outcome) {
    // A probe uses its inline datastore if it has one. Otherwise the name must have been defined
    // before, because at() throws for an unknown one.
    const DatastoreSpec &spec = step.datastore ? *step.datastore : datastores_.at(step.name)->spec;
    ProbeTarget target;
    target.fsType = spec.fsType;
    target.ip = spec.remoteIP.value_or("");
    target.exportPath = spec.remoteMountPoint.value_or("");
    if (step.timeoutMS)
        target.timeoutMs = static_cast<int>(*step.timeoutMS);
    if (mode_ == OutputMode::Text)
        fprintf(out_, "%s: %s %s:%s, %d ms per call%s\n", step.label.c_str(),
                target.fsType == "NFS41" ? "NFSv4.1" : "NFSv3", target.ip.c_str(),
                target.exportPath.c_str(), target.timeoutMs,
                plugin_ ? "" : " (no plug-in loaded: its own check is left out)");
    // A busy plug-in is passed as null, so the probe still runs but leaves the plug-in out. The
    // callback prints layers in text mode only.
    ProbeReport report =
        run_probe(target, pluginBusy_ ? nullptr : plugin_, [this](const ProbeLayer &layer) {
            if (mode_ == OutputMode::Text)
                print_probe_layer(out_, layer);
        });
    outcome->hasResult = true;
    outcome->result = probe_verdict_name(report.verdict);
    // The flag is sticky: a later probe that finishes in time does not clear it.
    pluginBusy_ = pluginBusy_ || report.pluginStillRunning;
    outcome->probe = std::move(report);
}

void StepRunner::RunStep(const Step &step, StepOutcome *outcome) {
    VixDiskLibNasPluginSessionID id = 0;
    VixDiskLibNasPluginProgressRecord progress{};

    if (step.kind == StepKind::Probe)
        return RunProbe(step, outcome);
    if (step.kind == StepKind::Sleep) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.sleepMs));
        outcome->result = "slept";
        return;
    }
    // Touches only the host's own records. An absent address or export is reported as "(null)",
    // which tells it from an empty one.
    if (step.kind == StepKind::Datastore) {
        Define(step.name, *step.datastore);
        const DatastoreSpec &spec = *step.datastore;
        outcome->result = "defined";
        outcome->values = {{"fs", spec.fsType, false},
                           {"ip", spec.remoteIP.value_or("(null)"), false},
                           {"export", spec.remoteMountPoint.value_or("(null)"), false},
                           {"mount", spec.localMountPoint, false},
                           number_value("fsver", spec.fsVersion)};
        return;
    }

    // Probe, sleep and datastore steps have returned by now, so they still run while the plug-in
    // is busy, and plugin_ is dereferenced only for steps that need it.
    if (pluginBusy_) {
        outcome->result = "SKIPPED";
        outcome->note = "the plug-in is still busy with a probe's check that ran past its time-out";
        return;
    }
    const VixDiskLibNasPlugin &nas = plugin_->nas();
    switch (step.kind) {
    case StepKind::Init: {
        HostCallbacks callbacks = capture_callbacks(0);
        set_result(outcome,
                   nas.diskLibPlugin.Init(callbacks.log, callbacks.warning, callbacks.panic));
        return;
    }
    case StepKind::InitNull:
        set_result(outcome, nas.diskLibPlugin.Init(nullptr, nullptr, nullptr));
        return;
    case StepKind::Done:
        // Done gives no VixError, so hasResult stays false and the step counts as met.
        nas.diskLibPlugin.Done();
        outcome->result = "returned";
        return;

    case StepKind::Start: {
        // An inline datastore is stored under the step's name first, because the lookup in the
        // StartSession call throws for a name without a record.
        if (step.datastore)
            Define(step.name, *step.datastore);
        VixDiskLibNasPluginSessionParams params{};
        if (step.timeoutMS)
            params.timeoutMS = *step.timeoutMS;
        // Without a time-out in the step the plug-in gets a null params pointer, not a zero
        // time-out.
        VixError result = nas.StartSession(&datastores_.at(step.name)->params,
                                           step.timeoutMS ? &params : nullptr, &id);
        // Stored even after a failed start. If the plug-in left id at 0, later steps on this
        // session find no identifier and are skipped.
        sessions_[step.name] = id;
        set_result(outcome, result);
        char text[32];
        // The longest text is "0x", 16 digits and the terminator, 19 bytes, so it fits; an
        // identifier of 255 prints as "0xff".
        snprintf(text, sizeof text, "0x%" PRIx64, static_cast<uint64_t>(id));
        if (result == VIX_OK)
            outcome->values.push_back({"session", text, false});
        return;
    }

    case StepKind::End:
        /* A start that failed left the identifier 0; the plug-in is asked
         * anyway, as it defines what ending identifier 0 means. */
        SessionId(step.name, &id);
        set_result(outcome, nas.EndSession(id));
        // Forgotten whatever EndSession returned, so later session steps are skipped and a second
        // end passes 0.
        sessions_.erase(step.name);
        return;

    default:
        break;
    }

    /* The remaining steps use a started session. */
    if (!SessionId(step.name, &id)) {
        outcome->result = "SKIPPED";
        outcome->note =
            "session " + step.name + " has no identifier: its start failed or it was ended";
        return;
    }

    switch (step.kind) {
    case StepKind::Statx: {
        VixDiskLibNasPluginStatXResult stat{};
        stat.common.status = kResultNotWritten;
        VixDiskLibNasPluginStatXParams params{};
        params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_STATX;
        params.common.progressRecord = &progress;
        // Only the common part is handed over, yet the sizes below are read from the enclosing
        // stat, so the two must stay one object.
        params.common.result = &stat.common;
        params.fileName = step.path.c_str();
        nas.ExecPrimitive(id, &params.common);
        // The outcome is taken from the status the plug-in stored, not from ExecPrimitive itself;
        // the other primitive steps do the same.
        set_result(outcome, stat.common.status);
        if (stat.common.status == VIX_OK)
            outcome->values = {number_value("totalBytes", stat.totalBytes),
                               number_value("allocedBytes", stat.allocedBytes),
                               number_value("uniqueBytes", stat.uniqueBytes),
                               {"allocType", alloc_type_name(stat.allocType), false}};
        return;
    }
    case StepKind::Reserve: {
        VixDiskLibNasPluginResultCommon common{kResultNotWritten};
        VixDiskLibNasPluginResvSpaceParams params{};
        params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE;
        params.common.progressRecord = &progress;
        params.common.result = &common;
        params.fileName = step.path.c_str();
        nas.ExecPrimitive(id, &params.common);
        set_result(outcome, common.status);
        return;
    }
    case StepKind::Clone: {
        VixDiskLibNasPluginResultCommon common{kResultNotWritten};
        VixDiskLibNasPluginCloneFileParams params{};
        params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
        params.common.progressRecord = &progress;
        params.common.result = &common;
        params.srcFileName = step.path.c_str();
        params.dstFileName = step.dst.c_str();
        // The step's raw flags come first and the two options below are only ORed in, so a flag
        // the script set itself is never cleared.
        params.cloneFlags = step.flags;
        if (!step.srcDatastore.empty()) {
            // The flag and the pointer are set together, so the plug-in is not told of a source
            // datastore without getting one. The name must be defined already, or at() throws.
            params.cloneFlags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;
            params.srcDataStoreInfo = &datastores_.at(step.srcDatastore)->params;
        }
        if (step.dryrun)
            params.cloneFlags |= VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN;
        nas.ExecPrimitive(id, &params.common);
        set_result(outcome, common.status);
        outcome->note = "flags=" + std::to_string(params.cloneFlags);
        return;
    }
    case StepKind::Support:
        set_result(outcome, nas.SupportStatus(
                                id, static_cast<VixDiskLibNasPluginPrimitiveID>(step.primitive)));
        return;
    case StepKind::Invalid: {
        VixDiskLibNasPluginResultCommon common{kResultNotWritten};
        // Passes the bare common parameters with no file name, so the plug-in has only the
        // primitive's identifier to judge the request by.
        VixDiskLibNasPluginCommonParams params{};
        params.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_INVALID;
        params.progressRecord = &progress;
        params.result = &common;
        nas.ExecPrimitive(id, &params);
        set_result(outcome, common.status);
        return;
    }
    default:
        outcome->result = "not runnable";
        return;
    }
}

// The longest matching mount wins. With mounts "/mnt/a" and "/mnt/a/b", the path "/mnt/a/b/c"
// matches both, the 8-character mount is kept, and substr(9) leaves "c" after the datastore's
// name.
std::string StepRunner::DatastorePath(const std::string &path) const {
    const std::string *best = nullptr;
    size_t bestLength = 0;
    for (const auto &[name, record] : datastores_) {
        const std::string &mount = record->spec.localMountPoint;
        // Requiring a slash right after the mount keeps "/mnt/ab/x" from matching "/mnt/a", and
        // the size test demands at least one character behind that slash. An empty mount never
        // matches, as 0 is not greater than 0.
        if (mount.size() > bestLength && path.size() > mount.size() + 1 &&
            path.compare(0, mount.size(), mount) == 0 && path[mount.size()] == '/') {
            best = &name;
            bestLength = mount.size();
        }
    }
    return best == nullptr ? path : *best + ":" + path.substr(bestLength + 1);
}

std::string StepRunner::SummaryLabel(const Step &step) const {
    switch (step.kind) {
    case StepKind::Statx:
    case StepKind::Reserve:
        return outcome_verb(step.label) + " " + step.name + " " + DatastorePath(step.path);
    case StepKind::Clone:
        return "clone " + step.name + " " + DatastorePath(step.path) + " -> " +
               DatastorePath(step.dst);
    default:
        return step.label;
    }
}

StepOutcome StepRunner::Run(const Step &step) {
    StepOutcome outcome;
    outcome.label = step.label;
    outcome.summaryLabel = SummaryLabel(step);
    outcome.verb = outcome_verb(step.label);
    outcome.expect = step.expect;
    // Cleared right before the step and read right after it, so the lines are attributed to this
    // step.
    clear_captured_lines();
    auto begin = std::chrono::steady_clock::now();
    RunStep(step, &outcome);
    auto end = std::chrono::steady_clock::now();
    outcome.milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - begin).count();
    outcome.log = captured_lines();
    outcome.met = outcome_meets_expectation(outcome);
    // Success is judged apart from met: a failure that expect= names is met, yet its warnings are
    // still echoed below.
    const bool succeeded = outcome.hasResult
                               ? outcome.result == "VIX_OK" || outcome.result == "SUPPORTED"
                               : outcome.result != "SKIPPED";
    if (warningsOfFailures_ && mode_ == OutputMode::Text && !succeeded)
        for (const LogLine &line : outcome.log)
            if (line.level == LogLevel::Warning)
                echo_captured_line(line);
    print_outcome(out_, mode_, outcome);
    return outcome;
}

} // namespace veltra_host
