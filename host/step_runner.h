/* Runs nashost steps on one loaded plug-in (or none, for a script of
 * probes) and reports what each step gave. */
#ifndef VELTRA_HOST_STEP_RUNNER_H
#define VELTRA_HOST_STEP_RUNNER_H

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loader.h"
#include "log_capture.h"
#include "probe.h"
#include "step.h"

namespace veltra_host {

/* A value a step returned: "totalBytes" 1024, "allocType" "THIN". */
struct StepValue {
    std::string name;
    std::string text;
    bool number = false; /* text is a decimal number */
};

struct StepOutcome {
    std::string label;
    std::string verb; /* the step word */
    /* Result by name: "VIX_OK", "SUPPORTED" (probe); or what a step without
     * a result did: "defined", "returned", "slept", "SKIPPED". */
    std::string result;
    std::optional<VixError> number; /* for steps with a VixError */
    bool hasResult = false;
    long long milliseconds = 0;
    std::vector<StepValue> values; /* on success only */
    std::string note;              /* SKIPPED: why */
    std::vector<LogLine> log;      /* the plug-in lines the step caused */
    std::optional<ProbeReport> probe;
    std::optional<std::string> expect;
    std::string summaryLabel; /* the label with datastore-relative paths */
    /* The result is VIX_OK (SUPPORTED for a probe) or the one expect=
     * names; steps without a result meet it, SKIPPED ones do not. */
    bool met = true;
};

enum class OutputMode { Text, Json };

class StepRunner {
  public:
    /* plugin may be null when every step is a probe. */
    StepRunner(const PluginLibrary *plugin, FILE *out, OutputMode mode = OutputMode::Text)
        : plugin_(plugin), out_(out), mode_(mode) {}

    /* Runs the step, prints its outcome and returns it. */
    StepOutcome Run(const Step &step);

    /* A probe's plug-in check ran past its time-out and still runs: the
     * plug-in is neither called again nor unloaded (the program ends
     * without unloading it). */
    bool PluginBusy() const { return pluginBusy_; }

    /* With the echo of warnings off: a step's [warning] lines are shown
     * (before its result line) only when the step did not succeed. */
    void ShowWarningsOfFailures(bool on) { warningsOfFailures_ = on; }

  private:
    /* A datastore record as the host keeps it: the texts and the record
     * that points at them. */
    struct Datastore {
        DatastoreSpec spec;
        VixDiskLibNasPluginDataStoreParams params;
    };

    void Define(const std::string &name, const DatastoreSpec &spec);
    void RunStep(const Step &step, StepOutcome *outcome);
    void RunProbe(const Step &step, StepOutcome *outcome);
    bool SessionId(const std::string &name, VixDiskLibNasPluginSessionID *id) const;

    const PluginLibrary *plugin_;
    FILE *out_;
    OutputMode mode_;
    std::map<std::string, std::unique_ptr<Datastore>> datastores_;
    std::map<std::string, VixDiskLibNasPluginSessionID> sessions_;
    bool pluginBusy_ = false;
    bool warningsOfFailures_ = false;

    /* The label with each path below a defined datastore's mount point as
     * DATASTORE:RELATIVE/PATH, for the summary. */
    std::string SummaryLabel(const Step &step) const;
    std::string DatastorePath(const std::string &path) const;
};

/* The step word a label starts with. */
std::string outcome_verb(const std::string &label);

/* Whether the outcome's result is the expected one (see StepOutcome::met). */
bool outcome_meets_expectation(const StepOutcome &outcome);

} // namespace veltra_host

#endif
