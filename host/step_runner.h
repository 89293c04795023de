/* Runs nashost steps on one loaded plug-in and prints one outcome line per
 * step. */
#ifndef VELTRA_HOST_STEP_RUNNER_H
#define VELTRA_HOST_STEP_RUNNER_H

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loader.h"
#include "step.h"

namespace veltra_host {

struct StepOutcome {
    std::string label;
    std::string result; /* "VIX_OK (0)", "defined", "SKIPPED", ... */
    long long milliseconds;
};

class StepRunner {
  public:
    StepRunner(const PluginLibrary &plugin, FILE *out) : plugin_(plugin), out_(out) {}

    /* Runs the step, prints its outcome line and returns the outcome. */
    StepOutcome Run(const Step &step);

  private:
    /* A datastore record as the host keeps it: the texts and the record
     * that points at them. */
    struct Datastore {
        DatastoreSpec spec;
        VixDiskLibNasPluginDataStoreParams params;
    };
    struct Session {
        VixDiskLibNasPluginSessionID id = 0;
    };

    void Define(const std::string &name, const DatastoreSpec &spec);
    std::string RunStep(const Step &step, VixError *result, bool *hasResult);
    bool SessionId(const std::string &name, VixDiskLibNasPluginSessionID *id) const;

    const PluginLibrary &plugin_;
    FILE *out_;
    std::map<std::string, std::unique_ptr<Datastore>> datastores_;
    std::map<std::string, Session> sessions_;
};

/* The --summary table. */
void print_summary(FILE *out, const std::vector<StepOutcome> &outcomes);

} // namespace veltra_host

#endif
