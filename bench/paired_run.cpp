#include "paired_run.h"

PairedRounds run_paired(const PairedSpec &spec, const ProcessCpuClock *array) {
    PairedRounds out;
    out.medianUs.assign(spec.sides, {});
    out.clientCpuUs.assign(spec.sides, 0);
    out.arrayCpuUs.assign(spec.sides, 0);
    std::vector<std::vector<double>> times(spec.sides);
    for (unsigned round = 0; round <= spec.rounds; round++) {
        for (auto &t : times)
            t.clear();
        for (unsigned i = 0; i < spec.perRound; i++) {
            for (unsigned k = 0; k < spec.sides; k++) {
                unsigned side = (i + k) % spec.sides;
                if (spec.before && !spec.before(side)) {
                    out.error = spec.name + ": preparation failed on side " + std::to_string(side);
                    return out;
                }
                double a0 = array ? array->read() : 0;
                double c0 = thread_cpu_us();
                double t0 = wall_us();
                bool ok = spec.run(side);
                double t1 = wall_us();
                double c1 = thread_cpu_us();
                double a1 = array ? array->read() : 0;
                if (!ok || (spec.after && !spec.after(side))) {
                    out.error = spec.name + ": operation failed on side " + std::to_string(side);
                    return out;
                }
                times[side].push_back(t1 - t0);
                if (round > 0) {
                    out.clientCpuUs[side] += c1 - c0;
                    out.arrayCpuUs[side] += a1 - a0;
                }
            }
        }
        if (round > 0)
            for (unsigned side = 0; side < spec.sides; side++)
                out.medianUs[side].push_back(median_of(times[side]));
    }
    double ops = (double)spec.rounds * spec.perRound;
    for (unsigned side = 0; side < spec.sides && ops > 0; side++) {
        out.clientCpuUs[side] /= ops;
        out.arrayCpuUs[side] /= ops;
    }
    out.ok = true;
    return out;
}
