/* The tables of one run, and the verdict on its control: a run whose A/A
 * control (the minimal client against its identical twin) drifted by more
 * than 2 % says so, and its other figures are not to be trusted. */
#ifndef VELTRA_BENCH_REPORT_H
#define VELTRA_BENCH_REPORT_H

#include <vector>

#include "latency_suite.h"
#include "scaling_run.h"
#include "share_run.h"

constexpr double kControlTolerance = 0.02;

/* True while an A/A ratio stays within the tolerance. */
bool control_holds(const Spread &control);

void print_floor(const FloorFigures &floor);

/* Returns whether every operation's control held. */
bool print_latency(const std::vector<LatencyFigures> &rows, const FloorFigures *floor);

struct ScalingRow {
    unsigned threads;
    ScalingResult result;
};

/* latencyBound: the operations wait on the simulator's delay; each side is
 * then also compared with N times its own one-thread throughput. Returns
 * whether every control held. */
bool print_scaling(const char *title, const std::vector<ScalingRow> &rows, bool latencyBound);

struct ShareRow {
    unsigned threads;
    ShareResult result;
};

/* One table: an operation over one NFS version at each thread count.
 * Returns whether every control held. */
bool print_share(const char *title, const std::vector<ShareRow> &rows);

#endif
