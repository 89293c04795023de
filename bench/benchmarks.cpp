/*
 * Times stat, reservation and clone twice, through the plug-in and through the direct client, on
 * the same files, so that the two results can be compared. register_benchmarks hands each function
 * a pointer to the one shared environment. Functions that call the plug-in empty the captured log
 * in each pass, and the clone pair removes its target so that the next pass finds none. The
 * session benchmark takes its own times, because it reports start and end separately.
 */
#include "benchmarks.h"

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include "log_capture.h"
#include "plugin_calls.h"

using namespace bench_layout;

namespace {

/* Every repetition runs at least this long, and ends after that. */
constexpr double kMinTimeSeconds = 0.1;

std::string hostPath(const char *rel) {
    return std::string(kMount) + "/" + rel;
}

double nowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

/* The host hands every line to its log; the bench keeps none of them. */
void dropLines() {
    veltra_host::clear_captured_lines();
}

void statxPlugin(benchmark::State &state, BenchEnv *env) {
    // Built before the loop, so that joining the path is not timed.
    const std::string path = hostPath(kDisk);
    for (auto _ : state) {
        VixError err = plugin_statx(env->nas(), env->session, path.c_str());
        // Runs before the error check, so a failing call leaves no captured lines behind either.
        dropLines();
        if (err != VIX_OK) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop.
            state.SkipWithError("plug-in statx failed");
            break;
        }
    }
}

void statxDirect(benchmark::State &state, BenchEnv *env) {
    for (auto _ : state) {
        uint32_t allocType = 0;
        // The direct client takes the path below the export, vm1/disk-flat.vmdk, where the plug-in
        // gets the same file under its mount point.
        if (!env->direct.statx(kDisk, &allocType)) {
            state.SkipWithError("direct statx failed");
            break;
        }
    }
}

void reservePlugin(benchmark::State &state, BenchEnv *env) {
    // Each pass reserves the same file, so after the first one the calls measure a reservation on
    // a file that is already thick.
    const std::string path = hostPath(kThick);
    for (auto _ : state) {
        VixError err = plugin_reserve(env->nas(), env->session, path.c_str());
        dropLines();
        if (err != VIX_OK) {
            state.SkipWithError("plug-in reservation failed");
            break;
        }
    }
}

void reserveDirect(benchmark::State &state, BenchEnv *env) {
    for (auto _ : state) {
        if (!env->direct.reserve(kThick)) {
            state.SkipWithError("direct reservation failed");
            break;
        }
    }
}

/* The clone target is removed from the export directory, outside the
 * timing, so that every clone creates it anew (its LOOKUP answers NOENT). */
bool removeTarget(benchmark::State &state, BenchEnv *env) {
    state.PauseTiming();
    bool removed = unlink(env->exportDir.at(kCloneTarget).c_str()) == 0;
    // Timing resumes whether or not the unlink worked, so the caller gets back a running timer in
    // both cases.
    state.ResumeTiming();
    return removed;
}

void clonePlugin(benchmark::State &state, BenchEnv *env) {
    const std::string src = hostPath(kDisk);
    const std::string dst = hostPath(kCloneTarget);
    for (auto _ : state) {
        VixError err = plugin_clone(env->nas(), env->session, src.c_str(), dst.c_str());
        dropLines();
        // The target is removed only after a successful clone, and a failed removal also ends the
        // run, since the next clone would find an existing file.
        if (err != VIX_OK || !removeTarget(state, env)) {
            state.SkipWithError("plug-in clone failed");
            break;
        }
    }
}

void cloneDirect(benchmark::State &state, BenchEnv *env) {
    for (auto _ : state) {
        if (!env->direct.clone(kDisk, kCloneTarget) || !removeTarget(state, env)) {
            state.SkipWithError("direct clone failed");
            break;
        }
    }
}

/* Not a primitive: the host address look-up the plug-in makes for every
 * vendor call and the direct client makes once, measured alone. */
void hostAddress(benchmark::State &state, BenchEnv *) {
    for (auto _ : state) {
        std::string ip = host_ipv4();
        // Keeps the compiler from dropping a result that is otherwise hardly used.
        benchmark::DoNotOptimize(ip);
        if (ip.empty()) {
            state.SkipWithError("no IPv4 address for the host name");
            break;
        }
    }
}

/* StartSession and EndSession timed apart: the iteration time is their
 * sum, the counters give each. */
void sessionPlugin(benchmark::State &state, BenchEnv *env) {
    const VixDiskLibNasPluginDataStoreParams ds = env->datastore();
    double startUs = 0, endUs = 0;
    for (auto _ : state) {
        VixDiskLibNasPluginSessionID id = 0;
        double t0 = nowUs();
        VixError err = env->nas().StartSession(&ds, nullptr, &id);
        double t1 = nowUs();
        // An id still 0 means no session was opened, so EndSession is not called and the failure
        // code stops the loop below.
        VixError endErr = id != 0 ? env->nas().EndSession(id) : (VixError)VIX_E_FAIL;
        double t2 = nowUs();
        dropLines();
        // The library expects seconds: a start of 250 us and an end of 50 us are reported as
        // 0.0003. Dropping the lines falls after t2 and is not counted.
        state.SetIterationTime((t2 - t0) / 1e6);
        startUs += t1 - t0;
        endUs += t2 - t1;
        if (err != VIX_OK || endErr != VIX_OK) {
            state.SkipWithError("plug-in session start or end failed");
            break;
        }
    }
    // kAvgIterations divides the sum by the iteration count: 25000 us over 100 iterations shows as
    // 250.
    state.counters["start_us"] = benchmark::Counter(startUs, benchmark::Counter::kAvgIterations);
    state.counters["end_us"] = benchmark::Counter(endUs, benchmark::Counter::kAvgIterations);
}

// Wall time decides the number of iterations, because a call spends part of its time waiting for
// another process, which this thread's CPU time would leave out.
void add(const char *name, void (*fn)(benchmark::State &, BenchEnv *), BenchEnv &env) {
    benchmark::RegisterBenchmark(name, fn, &env)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(kMinTimeSeconds)
        ->UseRealTime();
}

} // namespace

void register_benchmarks(BenchEnv &env) {
    add("statx/plugin", statxPlugin, env);
    add("statx/direct", statxDirect, env);
    add("reserve/plugin", reservePlugin, env);
    add("reserve/direct", reserveDirect, env);
    add("clone/plugin", clonePlugin, env);
    add("clone/direct", cloneDirect, env);
    add("hostaddr/getaddrinfo", hostAddress, env);
    // Registered apart from add because UseManualTime must replace UseRealTime for the times set
    // in the loop to count.
    benchmark::RegisterBenchmark("session/plugin", sessionPlugin, &env)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(kMinTimeSeconds)
        ->UseManualTime();
}
