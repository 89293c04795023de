/*
 * Measures one side at a time: runPhase starts the threads, two barriers bracket the measured
 * window, and run_scaling gathers the kept phases into rates and CPU time per operation. The first
 * barrier's completion function places the simulator's threads, sets the common deadline and takes
 * the first array CPU reading; the second barrier's takes the last reading. Each worker writes a
 * ThreadTally of its own, which runPhase reads only after joining the threads, so the tallies need
 * no lock.
 */
#include "scaling_run.h"

#include <barrier>
#include <thread>

#include "cpu_plan.h"
#include "direct_client.h"
#include "plugin_calls.h"

using namespace bench_layout;

namespace {

/* What one thread of a phase did between the start and its last
 * operation. */
struct ThreadTally {
    bool ok = true;
    unsigned long ops = 0;
    double elapsedUs = 0;
    double cpuUs = 0;
};

struct Phase {
    double opsPerSecond = 0;
    double clientCpuUs = 0; /* summed over threads */
    double arrayCpuUs = 0;
    unsigned long ops = 0;
    bool ok = false;
};

/* One thread: its session, then statx until the deadline, then the end of
 * its session. Both barriers are met whatever fails. */
template <typename Start, typename Finish>
void worker(const BenchEnv &env, unsigned side, unsigned index, const ScalingSpec &spec,
            Start &started, Finish &finished, const double *deadlineUs, ThreadTally *tally) {
    /* Thread i on CPU i of the set, round-robin: the same placement in every
     * phase, whichever side runs. */
    if (!spec.clientCpus.empty())
        pin_this_thread({spec.clientCpus[index % spec.clientCpus.size()]});
    const VixDiskLibNasPluginDataStoreParams ds = bench_datastore(kAddr);
    const std::string path = host_path(kDisk);
    VixDiskLibNasPluginSessionID session = 0;
    DirectClient direct;
    std::string error;
    // The control side takes the same branch as the minimal client, so a ratio between those two
    // shows only the noise between phases.
    if (side == kScalePlugin)
        tally->ok = env.nas().StartSession(&ds, nullptr, &session) == VIX_OK;
    else
        tally->ok = direct.start(kAddr, kExport, env.hostIp, &error);
    started.arrive_and_wait();
    double t0 = wall_us();
    double c0 = thread_cpu_us();
    double last = t0;
    while (tally->ok && last < *deadlineUs) {
        uint32_t allocType = 0;
        tally->ok = side == kScalePlugin ? plugin_statx(env.nas(), session, path.c_str()) == VIX_OK
                                         : direct.statx(kDisk, &allocType);
        // The clock is read after the operation, so one that runs past the deadline counts in both
        // the operations and the elapsed time.
        last = wall_us();
        tally->ops++;
    }
    // Both figures are taken before the barrier, so waiting for slower threads is not charged to
    // this one.
    tally->cpuUs = thread_cpu_us() - c0;
    tally->elapsedUs = last - t0;
    finished.arrive_and_wait();
    if (session != 0)
        env.nas().EndSession(session);
}

Phase runPhase(const BenchEnv &env, unsigned side, const ScalingSpec &spec,
               const ProcessCpuClock &array) {
    /* The clock starts once every session is open, for all threads at once. */
    double deadlineUs = 0, a0 = 0, a1 = 0;
    auto onStart = [&]() noexcept {
        // Placement comes before the deadline is set, so it does not shorten the window, and
        // before the array's CPU clock is read.
        if (spec.arrayPid > 0)
            spread_process(spec.arrayPid, spec.arrayCpus);
        deadlineUs = wall_us() + spec.windowSeconds * 1e6;
        a0 = array.read();
    };
    // Runs before any worker is released to end its session, which keeps the session ends out of
    // the array's CPU time.
    auto onFinish = [&]() noexcept { a1 = array.read(); };
    // The extra participant is this thread. The completion function runs after the last arrival
    // and before any release, so the workers see the finished deadline without a lock.
    std::barrier started((std::ptrdiff_t)spec.threads + 1, onStart);
    std::barrier finished((std::ptrdiff_t)spec.threads + 1, onFinish);
    std::vector<ThreadTally> tallies(spec.threads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < spec.threads; t++)
        threads.emplace_back(
            [&, t] { worker(env, side, t, spec, started, finished, &deadlineUs, &tallies[t]); });
    started.arrive_and_wait();
    finished.arrive_and_wait();
    for (std::thread &t : threads)
        t.join();
    Phase phase;
    phase.ok = true;
    phase.arrayCpuUs = a1 - a0;
    for (const ThreadTally &t : tallies) {
        // A thread that did no operation has zero elapsed time and fails the phase, so the window
        // must be longer than zero.
        phase.ok = phase.ok && t.ok && t.elapsedUs > 0;
        // Each thread's rate uses its own elapsed time: 500 operations in 2,000,000 microseconds
        // add 250 per second.
        if (t.elapsedUs > 0)
            phase.opsPerSecond += (double)t.ops / t.elapsedUs * 1e6;
        phase.ops += t.ops;
        phase.clientCpuUs += t.cpuUs;
    }
    return phase;
}

} // namespace

ScalingResult run_scaling(const BenchEnv &env, const ScalingSpec &spec,
                          const ProcessCpuClock &array) {
    ScalingResult out;
    out.opsPerSecond.assign(kScaleSides, {});
    std::vector<double> clientCpu(kScaleSides, 0), arrayCpu(kScaleSides, 0);
    std::vector<unsigned long> ops(kScaleSides, 0);
    /* Round 0 warms up (connections, caches, the simulator's threads) and
     * is not kept. */
    for (unsigned round = 0; round <= spec.rounds; round++) {
        for (unsigned k = 0; k < kScaleSides; k++) {
            // With three sides, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0,
            // 1.
            unsigned side = (round + k) % kScaleSides;
            Phase phase = runPhase(env, side, spec, array);
            if (!phase.ok) {
                out.error = "a session failed with " + std::to_string(spec.threads) + " threads";
                return out;
            }
            if (round == 0)
                continue;
            out.opsPerSecond[side].push_back(phase.opsPerSecond);
            clientCpu[side] += phase.clientCpuUs;
            arrayCpu[side] += phase.arrayCpuUs;
            ops[side] += phase.ops;
        }
    }
    for (unsigned side = 0; side < kScaleSides; side++) {
        // Totals are divided, not per-round averages: 300 microseconds for 100 operations and 100
        // for 20 give 400 / 120, about 3.3. No kept operations give 0.
        out.clientCpuUs.push_back(ops[side] ? clientCpu[side] / (double)ops[side] : 0);
        out.arrayCpuUs.push_back(ops[side] ? arrayCpu[side] / (double)ops[side] : 0);
    }
    out.ok = true;
    return out;
}
