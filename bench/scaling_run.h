/* Throughput with many sessions: N threads, each with a session of its
 * own, doing extended stats for a fixed time. The plug-in, the minimal
 * client and the minimal client again (the control) take turns phase by
 * phase in an order that rotates from round to round; each phase opens
 * its N sessions before the clock starts and ends them after it stops. */
#ifndef VELTRA_BENCH_SCALING_RUN_H
#define VELTRA_BENCH_SCALING_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "bench_env.h"
#include "clocks.h"
#include "stats.h"

enum ScalingSide { kScalePlugin, kScaleMinimal, kScaleControl, kScaleSides };

struct ScalingSpec {
    unsigned threads = 1;
    unsigned rounds = 0; /* kept rounds, after a warm-up round */
    double windowSeconds = 0;
    std::vector<int> clientCpus; /* thread i on clientCpus[i % size] */
    /* The simulator's threads are spread over these once a phase's
     * sessions are open, so that each phase finds them placed alike. */
    pid_t arrayPid = -1;
    std::vector<int> arrayCpus;
};

struct ScalingResult {
    bool ok = false;
    std::string error;
    /* [side][round]: operations per second of all threads together. */
    std::vector<std::vector<double>> opsPerSecond;
    /* [side]: CPU time per operation of the client threads and of the
     * simulator, microseconds, over all rounds. */
    std::vector<double> clientCpuUs;
    std::vector<double> arrayCpuUs;

    double typical(unsigned side) const { return median_of(opsPerSecond[side]); }
    /* Per round, opsPerSecond[num] / opsPerSecond[den]. */
    Spread ratio(unsigned num, unsigned den) const {
        return ratio_per_round(opsPerSecond[num], opsPerSecond[den]);
    }
};

ScalingResult run_scaling(const BenchEnv &env, const ScalingSpec &spec,
                          const ProcessCpuClock &array);

#endif
