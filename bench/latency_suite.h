/* The paired latency measurements of one run: the round-trip floor of the
 * RPC library beside a NULL call to the simulator, then each primitive and
 * the session start and end through the plug-in, the minimal client and
 * the control (a second, identical minimal client). */
#ifndef VELTRA_BENCH_LATENCY_SUITE_H
#define VELTRA_BENCH_LATENCY_SUITE_H

#include <functional>
#include <string>
#include <vector>

#include "bench_env.h"
#include "paired_run.h"
#include "same_calls.h"

enum LatencySide { kPlugin, kMinimal, kControl, kLatencySides };
enum FloorSide { kCanned, kSimulatorNull, kFloorSides };

struct LatencyFigures {
    std::string name;
    unsigned calls = 0; /* RPCs per operation */
    PairedRounds rounds;
};

struct FloorFigures {
    PairedRounds rounds;    /* sides: FloorSide */
    double cannedCpuUs = 0; /* the canned server's CPU per call */
};

struct LatencyOptions {
    unsigned rounds = 31;
    unsigned perRound = 200;        /* primitives and NULL calls */
    unsigned sessionsPerRound = 40; /* session starts and ends */
};

/* The canned server runs on cannedCpu (the simulator's CPU). */
bool run_floor(const BenchEnv &env, const LatencyOptions &opt, int cannedCpu,
               const ProcessCpuClock &array, FloorFigures *out, std::string *error);

/* One operation of the latency table, done by each side in turn. */
struct LatencyOp {
    const char *name;
    const char *calls; /* its entry in the call counts; null: it sends nothing */
    unsigned perRound;
    std::function<bool(unsigned side)> before, run, after;
};

/* Measures the operations one after the other into out; false with *error
 * at the first that fails. */
bool measure_latency_ops(const std::vector<LatencyOp> &ops, const LatencyOptions &opt,
                         const CallCounts &calls, const ProcessCpuClock &array,
                         std::vector<LatencyFigures> *out, std::string *error);

bool run_latency(const BenchEnv &env, const LatencyOptions &opt, const CallCounts &calls,
                 const ProcessCpuClock &array, std::vector<LatencyFigures> *out,
                 std::string *error);

#endif
