/*
 * Times operations from many threads that use either one shared plug-in session or a session each.
 * run_share rotates the sides through the rounds; runPhase opens the shared session if the side
 * needs one, starts the workers and merges their tallies after joining them. Each worker builds a
 * Work with paths of its own and repeats it between two barriers until a common deadline. Failed
 * requests are counted and timed without stopping the run, whereas a failed session start or a
 * failed removal of a clone target makes the whole phase fail.
 */
#include "share_run.h"

#include <unistd.h>

#include <barrier>
#include <thread>

#include "cpu_plan.h"
#include "plugin_calls.h"

using namespace bench_layout;

namespace {

struct ThreadTally {
    bool ok = true;
    // Result of a failed session start, or of the latest failed request.
    VixError failure = VIX_OK;
    unsigned long ops = 0; /* succeeded */
    unsigned long failed = 0;
    double elapsedUs = 0;
    std::vector<double> timesUs;
};

struct Phase {
    unsigned long failed = 0;
    VixError failure = VIX_OK;
    bool ok = false;
    std::string error;
    double opsPerSecond = 0;
    std::vector<double> timesUs;
};

/* What one thread does, over and over: its paths are its own, so that
 * clones of different threads never meet on a target. */
struct Work {
    const BenchEnv &env;
    const ShareSpec &spec;
    VixDiskLibNasPluginDataStoreParams other;
    std::string src, dst, dstFile;

    // The target has two names: dst is the path given to the plug-in, dstFile the same file in the
    // export directory, where it can be removed directly. Index 3 gives "vm1/clone-3-flat.vmdk". A
    // target left by an earlier phase is removed here; usually there is none, so the result is
    // ignored.
    Work(const BenchEnv &e, const ShareSpec &s, unsigned index)
        : env(e), spec(s), other(bench_other_datastore(kAddr, s.nfs41)) {
        std::string name = "vm1/clone-" + std::to_string(index) + "-flat.vmdk";
        src = spec.op == ShareOp::kCloneFromOther ? std::string(kOtherMount) + "/" + kOtherDisk
                                                  : host_path(kDisk);
        dst = host_path(name.c_str());
        dstFile = env.exportDir.at(name);
        unlink(dstFile.c_str());
    }
    VixError once(VixDiskLibNasPluginSessionID session) const {
        switch (spec.op) {
        case ShareOp::kStatx:
            return plugin_statx(env.nas(), session, src.c_str());
        case ShareOp::kClone:
            return plugin_clone(env.nas(), session, src.c_str(), dst.c_str());
        case ShareOp::kCloneFromOther:
            return plugin_clone_from(env.nas(), session, &other, src.c_str(), dst.c_str());
        }
        // Reached only if op holds none of the enumerators.
        return VIX_E_FAIL;
    }
    /* Untimed: the next clone creates its target anew. */
    bool after() const { return spec.op == ShareOp::kStatx || unlink(dstFile.c_str()) == 0; }
    /* After a failed clone the target may or may not exist. */
    void clear() const {
        // The result is ignored because a missing target is as good as a removed one here.
        if (spec.op != ShareOp::kStatx)
            unlink(dstFile.c_str());
    }
};

VixError startSession(const BenchEnv &env, bool nfs41, VixDiskLibNasPluginSessionID *session) {
    const VixDiskLibNasPluginDataStoreParams ds =
        nfs41 ? bench_datastore41(kAddr) : bench_datastore(kAddr);
    return env.nas().StartSession(&ds, nullptr, session);
}

template <typename Start, typename Finish>
void worker(const BenchEnv &env, unsigned side, unsigned index, const ShareSpec &spec,
            VixDiskLibNasPluginSessionID shared, Start &started, Finish &finished,
            const double *deadlineUs, ThreadTally *tally) {
    if (!spec.clientCpus.empty())
        pin_this_thread({spec.clientCpus[index % spec.clientCpus.size()]});
    Work work(env, spec, index);
    VixDiskLibNasPluginSessionID own = 0;
    // A failed start only clears ok, which skips the loop. The thread still has to arrive at both
    // barriers, or the others would wait for it forever.
    if (side != kShareOne) {
        tally->failure = startSession(env, spec.nfs41, &own);
        tally->ok = tally->failure == VIX_OK;
    }
    VixDiskLibNasPluginSessionID session = side == kShareOne ? shared : own;
    // Room for 16384 times, so that the vector does not reallocate during the window until a
    // thread exceeds that count.
    tally->timesUs.reserve(1 << 14);
    started.arrive_and_wait();
    double t0 = wall_us();
    double last = t0;
    /* A request that fails (a session found busy past its deadline) is
     * counted and timed, and the thread goes on: it is part of what a host
     * sees. */
    while (tally->ok && last < *deadlineUs) {
        // Only the request lies between a and b; removing the clone target falls outside its time
        // but inside the thread's elapsed time.
        double a = wall_us();
        VixError err = work.once(session);
        double b = wall_us();
        if (err != VIX_OK) {
            tally->failure = err;
            tally->failed++;
            work.clear();
        } else {
            // A target that cannot be removed ends this thread's loop, since the next clone would
            // find it already there.
            tally->ok = work.after();
            tally->ops++;
        }
        // Failed requests enter the times as well, so a long stall that ends in an error still
        // shows in the percentiles and the maximum.
        tally->timesUs.push_back(b - a);
        last = wall_us();
    }
    /* Throughput over the wall time, the untimed removal of clone targets
     * included alike on every side. */
    tally->elapsedUs = last - t0;
    finished.arrive_and_wait();
    if (own != 0)
        env.nas().EndSession(own);
}

Phase runPhase(const BenchEnv &env, unsigned side, const ShareSpec &spec) {
    Phase phase;
    VixDiskLibNasPluginSessionID shared = 0;
    if (side == kShareOne) {
        // Opened before any thread or barrier exists, so returning early on failure leaves nobody
        // waiting.
        VixError err = startSession(env, spec.nfs41, &shared);
        if (err != VIX_OK) {
            phase.error = "the shared session did not start (" + std::to_string(err) + ")";
            return phase;
        }
    }
    double deadlineUs = 0;
    /* The simulator's threads on the set of its CPUs, not one CPU each: a
     * shared session makes connections during the phase, and the threads
     * the simulator starts for them inherit their creator's CPUs (pinned
     * one each, they would all run on the CPU of the thread that accepts
     * connections). */
    auto onStart = [&]() noexcept {
        // Done before the deadline is computed, so that placing the threads takes nothing from the
        // window.
        if (spec.arrayPid > 0)
            pin_process(spec.arrayPid, spec.arrayCpus);
        deadlineUs = wall_us() + spec.windowSeconds * 1e6;
    };
    // Nothing to record here, but the barrier itself keeps each thread's session open until the
    // last thread has finished its work.
    auto onFinish = []() noexcept {};
    // The extra participant is this thread. The completion function finishes before any thread is
    // released, so the workers read the deadline without a lock.
    std::barrier started((std::ptrdiff_t)spec.threads + 1, onStart);
    std::barrier finished((std::ptrdiff_t)spec.threads + 1, onFinish);
    std::vector<ThreadTally> tallies(spec.threads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < spec.threads; t++)
        threads.emplace_back([&, t] {
            worker(env, side, t, spec, shared, started, finished, &deadlineUs, &tallies[t]);
        });
    started.arrive_and_wait();
    finished.arrive_and_wait();
    for (std::thread &t : threads)
        t.join();
    // Ended only after the join, because the workers use this session until they leave their
    // loops.
    if (shared != 0)
        env.nas().EndSession(shared);
    phase.ok = true;
    for (const ThreadTally &t : tallies) {
        // Zero elapsed time means that the loop never ran, as happens with a window of zero
        // length.
        if (!t.ok || t.elapsedUs <= 0) {
            phase.ok = false;
            phase.error = t.ok ? "a thread did nothing"
                               : "a session start or a clone target's removal failed (" +
                                     std::to_string(t.failure) + ")";
        }
        phase.failed += t.failed;
        // Threads are visited by index, so with several failing threads the one with the highest
        // index supplies the code, not the one that failed last in time.
        if (t.failed > 0)
            phase.failure = t.failure;
        // Only successes count, over the thread's own elapsed time: 300 successes and 20 failures
        // in 2,000,000 microseconds add 150 per second.
        if (t.elapsedUs > 0)
            phase.opsPerSecond += (double)t.ops / t.elapsedUs * 1e6;
        phase.timesUs.insert(phase.timesUs.end(), t.timesUs.begin(), t.timesUs.end());
    }
    return phase;
}

} // namespace

const char *share_op_name(ShareOp op) {
    switch (op) {
    case ShareOp::kStatx:
        return "statx";
    case ShareOp::kClone:
        return "clone";
    case ShareOp::kCloneFromOther:
        return "clone from ds2";
    }
    return "?";
}

ShareResult run_share(const BenchEnv &env, const ShareSpec &spec) {
    ShareResult out;
    out.opsPerSecond.assign(kShareSides, {});
    out.failed.assign(kShareSides, 0);
    std::vector<std::vector<double>> times(kShareSides);
    for (unsigned round = 0; round <= spec.rounds; round++) {
        for (unsigned k = 0; k < kShareSides; k++) {
            // Round 0 runs sides 0, 1, 2 and round 1 runs 1, 2, 0, so no side keeps the same place
            // in the order.
            unsigned side = (round + k) % kShareSides;
            Phase phase = runPhase(env, side, spec);
            if (!phase.ok) {
                out.error = std::string(share_op_name(spec.op)) +
                            (spec.nfs41 ? " NFSv4.1" : " NFSv3") + ", " +
                            std::to_string(spec.threads) + " threads: " + phase.error;
                return out;
            }
            // Round 0 warms up and its figures are dropped, but a phase that fails in it still
            // ends the run with an error.
            if (round == 0)
                continue;
            out.opsPerSecond[side].push_back(phase.opsPerSecond);
            out.failed[side] += phase.failed;
            if (phase.failed > 0)
                out.failure = phase.failure;
            // Times are pooled over the kept rounds, so one slow request in any of them can set
            // the side's maximum.
            times[side].insert(times[side].end(), phase.timesUs.begin(), phase.timesUs.end());
        }
    }
    for (unsigned side = 0; side < kShareSides; side++) {
        out.medianUs.push_back(median_of(times[side]));
        out.p99Us.push_back(percentile_of(times[side], 0.99));
        out.maxUs.push_back(spread_of(times[side]).max);
    }
    out.ok = true;
    return out;
}
