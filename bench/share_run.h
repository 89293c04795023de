/* Many host threads on one datastore: N threads sharing one plug-in
 * session against the same N threads with a session each, doing extended
 * stats, clones within the datastore, or clones from the second datastore
 * (the plug-in starts a session to the source for each of those) for a
 * fixed time. The sides - one shared session, N sessions, N sessions again
 * (the A/A control) - take turns phase by phase in an order that rotates
 * from round to round; sessions are opened before the clock starts and
 * ended after it stops. Every operation's time is kept, so that a single
 * stalled request shows in the tail and the longest time. */
#ifndef VELTRA_BENCH_SHARE_RUN_H
#define VELTRA_BENCH_SHARE_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "bench_env.h"
#include "clocks.h"
#include "stats.h"

enum ShareSide { kShareOne, kShareMany, kShareManyAgain, kShareSides };
enum class ShareOp { kStatx, kClone, kCloneFromOther };

const char *share_op_name(ShareOp op);

struct ShareSpec {
    ShareOp op = ShareOp::kStatx;
    bool nfs41 = false;
    unsigned threads = 1;
    unsigned rounds = 0; /* kept rounds, after a warm-up round */
    double windowSeconds = 0;
    std::vector<int> clientCpus; /* thread i on clientCpus[i % size] */
    pid_t arrayPid = -1;
    std::vector<int> arrayCpus;
};

struct ShareResult {
    bool ok = false;
    std::string error;
    /* [side][round]: requests that succeeded per second, all threads. */
    std::vector<std::vector<double>> opsPerSecond;
    /* [side]: over every kept operation, microseconds. */
    std::vector<double> medianUs, p99Us, maxUs;
    /* [side]: requests that failed, and the last failure's result. */
    std::vector<unsigned long> failed;
    VixError failure = VIX_OK;

    double typical(unsigned side) const { return median_of(opsPerSecond[side]); }
    Spread ratio(unsigned num, unsigned den) const {
        return ratio_per_round(opsPerSecond[num], opsPerSecond[den]);
    }
};

ShareResult run_share(const BenchEnv &env, const ShareSpec &spec);

#endif
