/* Registers the benchmarks of one run on a set-up environment: each
 * primitive through the plug-in and through the direct client, and the
 * NFSv3 session start and end. The environment must outlive the run. */
#ifndef VELTRA_BENCH_BENCHMARKS_H
#define VELTRA_BENCH_BENCHMARKS_H

#include "bench_env.h"

void register_benchmarks(BenchEnv &env);

#endif
