/* How nashost shows what happened: one text line per step (or one JSON
 * object per step with --json), the probe's layers and the summary. */
#ifndef VELTRA_HOST_STEP_OUTPUT_H
#define VELTRA_HOST_STEP_OUTPUT_H

#include <cstdio>
#include <string>
#include <vector>

#include "loader.h"
#include "step_runner.h"

namespace veltra_host {

/* "plugin NAME version ... from PATH", or its JSON object (step "load"). */
void print_loaded(FILE *out, OutputMode mode, const PluginLibrary &plugin);

void print_outcome(FILE *out, OutputMode mode, const StepOutcome &outcome);

/* "  portmapper ok    RPC_SUCCESS: MOUNT v3 at TCP port 4000 (1 ms)" */
void print_probe_layer(FILE *out, const ProbeLayer &layer);

/* The status names for a captured line, "" when it mentions none. */
std::string log_line_names(const LogLine &line);

/* The --summary table: step (paths below a datastore's mount point as
 * DATASTORE:PATH, never cut), the expected result, the result and
 * milliseconds, a mark on each step not as expected, then "N of M as
 * expected". */
void print_summary(FILE *out, const std::vector<StepOutcome> &outcomes);

} // namespace veltra_host

#endif
