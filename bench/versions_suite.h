/* The primitives over NFSv3 and NFSv4.1 in one paired phase: the plug-in,
 * the libtirpc minimal client and the bare-socket minimal client (hand-
 * built records, no library client and its lock) with its twin as A/A
 * control, for both versions - eight sides rotated operation by
 * operation, so that the versions and the clients meet the same machine. */
#ifndef VELTRA_BENCH_VERSIONS_SUITE_H
#define VELTRA_BENCH_VERSIONS_SUITE_H

#include <string>
#include <vector>

#include "bench_env.h"
#include "latency_suite.h"
#include "paired_run.h"

enum VersionSide {
    kV3Plugin,
    kV3Tirpc,
    kV3Bare,
    kV3BareControl,
    kV41Plugin,
    kV41Tirpc,
    kV41Bare,
    kV41BareControl,
    kVersionSides
};

struct VersionFigures {
    std::string name; /* statx, reserve, clone */
    PairedRounds rounds;
};

bool run_versions(const BenchEnv &env, const LatencyOptions &opt, const ProcessCpuClock &array,
                  std::vector<VersionFigures> *out, std::string *error);

/* Returns whether every control held. */
bool print_versions_paired(const std::vector<VersionFigures> &rows);

#endif
