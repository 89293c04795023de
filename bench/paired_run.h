/* Paired measurement of one operation done by several sides (the plug-in,
 * the minimal client, a second identical minimal client as control): the
 * sides take turns operation by operation, in an order that rotates, so
 * that whatever drifts on the machine meets every side alike. Each round
 * gives every side's median time per operation; ratios are taken round by
 * round. The first round warms up and is not kept. */
#ifndef VELTRA_BENCH_PAIRED_RUN_H
#define VELTRA_BENCH_PAIRED_RUN_H

#include <functional>
#include <string>
#include <vector>

#include "clocks.h"
#include "stats.h"

struct PairedSpec {
    std::string name;
    unsigned sides = 0;
    unsigned rounds = 0;   /* kept rounds, after the warm-up round */
    unsigned perRound = 0; /* operations per side per round */
    /* Untimed preparation and clean-up around each timed operation (may be
     * empty); any false ends the run with an error. */
    std::function<bool(unsigned side)> before;
    std::function<bool(unsigned side)> run;
    std::function<bool(unsigned side)> after;
};

struct PairedRounds {
    bool ok = false;
    std::string error;
    /* [side][round]: the median wall time of one operation, microseconds. */
    std::vector<std::vector<double>> medianUs;
    /* [side][round]: the 99th percentile of the same times. */
    std::vector<std::vector<double>> p99Us;
    /* [side]: times the main heap's top moved down (trimmed) or up during
     * that side's kept operations: with glibc's default trimming, a request
     * that frees more than the trim threshold at the top shrinks it. */
    std::vector<unsigned long> heapShrinks;
    std::vector<unsigned long> heapGrowths;
    unsigned long keptOps = 0; /* per side */
    /* [side]: mean CPU time per operation of this thread and of the
     * simulator process over the kept rounds, microseconds. */
    std::vector<double> clientCpuUs;
    std::vector<double> arrayCpuUs;

    /* The median over rounds of a side's median time. */
    double typicalUs(unsigned side) const { return median_of(medianUs[side]); }
    /* The median over rounds of a side's 99th percentile. */
    double tailUs(unsigned side) const { return median_of(p99Us[side]); }
    /* Per round, medianUs[num] / medianUs[den]: its median and range. */
    Spread ratio(unsigned num, unsigned den) const {
        return ratio_per_round(medianUs[num], medianUs[den]);
    }
};

/* array: the simulator's CPU clock (its figures stay 0 when it is null). */
PairedRounds run_paired(const PairedSpec &spec, const ProcessCpuClock *array);

#endif
