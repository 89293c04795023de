/*
 * Times the sides of one operation in turn and reduces the samples to per-round medians and 99th
 * percentiles, plus per-operation CPU means and counts of heap movement. The first failing
 * callback ends the run with ok still false and the error set, so the figures are complete only
 * when ok is true.
 */
#include "paired_run.h"

#include <unistd.h>

PairedRounds run_paired(const PairedSpec &spec, const ProcessCpuClock *array) {
    PairedRounds out;
    out.medianUs.assign(spec.sides, {});
    out.p99Us.assign(spec.sides, {});
    out.heapShrinks.assign(spec.sides, 0);
    out.heapGrowths.assign(spec.sides, 0);
    out.clientCpuUs.assign(spec.sides, 0);
    out.arrayCpuUs.assign(spec.sides, 0);
    std::vector<std::vector<double>> times(spec.sides);
    // The bound is inclusive because round 0 is the warm-up: 10 kept rounds take 11 passes.
    for (unsigned round = 0; round <= spec.rounds; round++) {
        for (auto &t : times)
            t.clear();
        for (unsigned i = 0; i < spec.perRound; i++) {
            for (unsigned k = 0; k < spec.sides; k++) {
                // With three sides the order is 0 1 2, then 1 2 0, then 2 0 1, so no side always
                // runs first.
                unsigned side = (i + k) % spec.sides;
                if (spec.before && !spec.before(side)) {
                    out.error = spec.name + ": preparation failed on side " + std::to_string(side);
                    return out;
                }
                // The readings nest around the operation: simulator clock outermost, wall clock
                // innermost. The wall time therefore excludes the cost of the other clocks, and
                // the thread's CPU time excludes reading the simulator's.
                double a0 = array ? array->read() : 0;
                double c0 = thread_cpu_us();
                /* sbrk(0) reads the break glibc keeps: no system call. */
                char *brk0 = (char *)sbrk(0);
                double t0 = wall_us();
                bool ok = spec.run(side);
                double t1 = wall_us();
                char *brk1 = (char *)sbrk(0);
                double c1 = thread_cpu_us();
                double a1 = array ? array->read() : 0;
                // The clean-up runs only after a successful operation, and after all clocks are
                // read.
                if (!ok || (spec.after && !spec.after(side))) {
                    out.error = spec.name + ": operation failed on side " + std::to_string(side);
                    return out;
                }
                times[side].push_back(t1 - t0);
                if (round > 0) {
                    out.clientCpuUs[side] += c1 - c0;
                    out.arrayCpuUs[side] += a1 - a0;
                    out.heapShrinks[side] += brk1 < brk0;
                    out.heapGrowths[side] += brk1 > brk0;
                }
            }
        }
        if (round > 0)
            for (unsigned side = 0; side < spec.sides; side++) {
                out.medianUs[side].push_back(median_of(times[side]));
                out.p99Us[side].push_back(percentile_of(times[side], 0.99));
            }
    }
    out.keptOps = (unsigned long)spec.rounds * spec.perRound;
    double ops = (double)out.keptOps;
    for (unsigned side = 0; side < spec.sides && ops > 0; side++) {
        out.clientCpuUs[side] /= ops;
        out.arrayCpuUs[side] /= ops;
    }
    out.ok = true;
    return out;
}
