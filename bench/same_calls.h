/* Before anything is measured: each primitive is sent once through the
 * plug-in and once through the direct client, and the simulator's record
 * of the two must show the same calls (program, version, procedure and
 * every argument), so that the two sides of each ratio do the same work
 * on the wire. */
#ifndef VELTRA_BENCH_SAME_CALLS_H
#define VELTRA_BENCH_SAME_CALLS_H

#include <string>

#include "bench_env.h"

/* False with *error describing the first difference. */
bool check_same_calls(BenchEnv &env, std::string *error);

#endif
