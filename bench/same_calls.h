/* Before anything is measured: each primitive and the session start and
 * end are done once through the plug-in and once through the minimal
 * client against a simulator that keeps its call record, and the record
 * must show the same calls for both (program, version, procedure and
 * every argument), so that the two sides of each ratio do the same work
 * on the wire. */
#ifndef VELTRA_BENCH_SAME_CALLS_H
#define VELTRA_BENCH_SAME_CALLS_H

#include <map>
#include <string>
#include <vector>

#include "bench_env.h"
#include "json_value.h"

/* The number of calls each operation sends ("statx", "reserve", "clone",
 * "session"). */
using CallCounts = std::map<std::string, unsigned>;

/* "PROG/VERS/PROC TRANSPORT" of a recorded call. */
std::string wire_call_head(const JsonValue &call);
/* The calls one per line, indented, for an error message. */
std::string joined_calls(const std::vector<std::string> &calls);
/* Whether both sides of operation op succeeded with the same calls; then
 * (*counts)[op] is their number, else *error says what differs. */
bool same_wire_calls(const std::string &op, bool pluginOk, bool directOk,
                     const std::vector<std::string> &pluginCalls,
                     const std::vector<std::string> &directCalls, CallCounts *counts,
                     std::string *error);

/* Runs its own recording simulator on addr over env's export directory.
 * False with *error describing the first difference. */
bool check_same_calls(const BenchEnv &env, const BenchPaths &paths, const char *addr,
                      CallCounts *counts, std::string *error);

#endif
