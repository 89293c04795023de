/* The NFSv4.1 primitives, the plug-in against the minimal NFSv4.1 client
 * sending the same COMPOUND on one connection (and its twin as A/A
 * control): "nfs41 statx", "nfs41 reserve", "nfs41 clone" (within one
 * folder: OPEN, clone and CLOSE in the request; the target removed, untimed,
 * after each) and "nfs41 support". Each is one round trip, where the
 * NFSv3 primitive of the same file needs one per path component and one
 * more. */
#ifndef VELTRA_BENCH_OFFLOAD41_SUITE_H
#define VELTRA_BENCH_OFFLOAD41_SUITE_H

#include <string>
#include <vector>

#include "bench_env.h"
#include "latency_suite.h"
#include "same_calls.h"

/* Runs its own recording simulator on addr: each primitive, done once by
 * the plug-in and once by the minimal client on a fresh session each,
 * sends the same COMPOUND (every operation, argument and status but the
 * session's identity). Sets the counts of the four names above. */
bool check_same_calls_offload41(BenchEnv &env, const BenchPaths &paths, const char *addr,
                                CallCounts *counts, std::string *error);

bool run_latency_offload41(const BenchEnv &env, const LatencyOptions &opt, const CallCounts &calls,
                           const ProcessCpuClock &array, std::vector<LatencyFigures> *out,
                           std::string *error);

/* The plug-in's time of each NFSv4.1 primitive beside its NFSv3 time for
 * the same file, from the rows of both. */
void print_versions(const std::vector<LatencyFigures> &rows);

#endif
