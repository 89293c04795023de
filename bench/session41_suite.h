/* NFSv4.1 session starts, the plug-in against the minimal NFSv4.1 client
 * (and its twin as A/A control):
 *  - "nfs41 start": a start that finds its client record (the client is
 *    registered): connection, CREATE_SESSION;
 *  - "nfs41 first": the first start to the array (no client yet):
 *    connection, EXCHANGE_ID, CREATE_SESSION, SEQUENCE + RECLAIM_COMPLETE.
 * Untimed around each: the session is destroyed after it; before a first
 * start the client is destroyed on the array (the plug-in by its release
 * and a new initialisation, the minimal client by DESTROY_CLIENTID), both
 * over connections of their own. The plug-in then starts and ends one
 * session to a second array, so that its first start to the measured
 * array finds the plug-in as a host that has been working finds it, not
 * as it is right after an initialisation (its request records are made
 * once and kept; after a release the allocator would clear each one anew). */
#ifndef VELTRA_BENCH_SESSION41_SUITE_H
#define VELTRA_BENCH_SESSION41_SUITE_H

#include <string>
#include <vector>

#include "bench_env.h"
#include "latency_suite.h"
#include "same_calls.h"

/* The implementation date the plug-in sends: its release date read as it
 * reads it (local time). */
int64_t releaseSeconds();

/* The recorded calls, each COMPOUND with its operations, their arguments
 * but the identities each client is given or chooses (verifier, owner,
 * client ID, session ID, CREATE_SESSION's sequence), and their statuses. */
std::vector<std::string> wireCalls41(const ArrayProcess &array);

/* Runs its own recording simulator on addr: each start, done once by the
 * plug-in and once by the minimal client, sends the same calls (program,
 * version, procedure, the COMPOUNDs' operations and their arguments but
 * the identities each client is given). Sets counts "nfs41 start" and
 * "nfs41 first". */
bool check_same_calls41(BenchEnv &env, const BenchPaths &paths, const char *addr,
                        CallCounts *counts, std::string *error);

/* Starts its own warm-up simulator (see above) beside the measured one,
 * on arrayCpus (the measured simulator's): whatever it still does after
 * the warm-up is not done on the client's CPU. */
bool run_latency41(BenchEnv &env, const BenchPaths &paths, const LatencyOptions &opt,
                   const std::vector<int> &arrayCpus, const CallCounts &calls,
                   const ProcessCpuClock &array, std::vector<LatencyFigures> *out,
                   std::string *error);

#endif
