/* veltra_bench: the plug-in, loaded as the host loads it, against a minimal
 * libtirpc client sending the same RPCs to the array simulator, measured
 * so that a few percent can be told apart (see usage()). A benchmark, not
 * a test: nothing here judges the figures but the A/A control. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_env.h"
#include "cpu_plan.h"
#include "heap_policy.h"
#include "latency_suite.h"
#include "offload41_suite.h"
#include "report.h"
#include "same_calls.h"
#include "session41_suite.h"
#include "scaling_run.h"
#include "share_run.h"
#include "versions_suite.h"

namespace {

// Set for the second start of the program. main looks for it to know that it is already inside the
// namespace; without it, it would start itself again without end.
constexpr const char *kNamespaceMark = "VELTRA_BENCH_IN_NETNS";
// The address for check_same_calls; the two NFSv4.1 checks share the next one. Both differ from
// the canned server's 127.0.0.4.
constexpr const char *kCheckAddr = "127.0.0.3";
constexpr const char *kCheckAddr41 = "127.0.0.5";

const char kUsage[] =
    R"(usage: veltra_bench [options]
  --array=PATH          veltra-array (default: $VELTRA_ARRAY or the build's)
  --plugin=PATH         libveltraqznas.so (default: $VELTRA_PLUGIN or the build's)
  --only=WHAT           latency | scaling | sessions | versions, or a comma list
                        (default: all)
  --rounds=N            paired latency rounds (31)
  --ops=N               operations per side per round (200; sessions: a fifth)
  --threads=LIST        scaling thread counts (1,4,16,64)
  --scaling-rounds=N    scaling rounds, every side once per round (9)
  --window=SECONDS      scaling phase length, CPU-bound (0.2; latency-bound: 3x)
  --delay-ms=MS         the simulator's delay on every LOOKUP, latency-bound (5)
  --share-threads=LIST  threads on one session against as many sessions (1,4,16)
  --share-rounds=N      rounds of the session phases (5)
  --share-window=SEC    length of a session phase (1.0)
  --record              the measured simulator keeps its call record
  --client-cpus=LIST    CPUs of the client (e.g. 1-7); the first one for latency
  --array-cpus=LIST     CPUs of the simulator (e.g. 8-14); the first one for latency
  --quick               a short run: 5 rounds of 50, 3 scaling rounds, session
                        phases of 4 threads, 1 round of 0.2 s
)";

// What the command line can change. The defaults stand a second time as text in kUsage (31 rounds,
// 200 operations, a window of 0.2 s), so a change here needs the same change there.
struct Options {
    BenchPaths paths;
    bool latency = true;
    bool scaling = true;
    bool sessions = true;
    bool versions = true;
    /* 64 threads as well with --share-threads=1,4,16,64 (a quarter hour more). */
    std::vector<unsigned> shareThreads = {1, 4, 16};
    unsigned shareRounds = 5;
    /* A second per phase: at 0.5 s (9 rounds) the statx controls drifted by
     * 3 % on a machine loaded by other builds, at 1 s (5 rounds) they held
     * within 1 %; the clone controls drifted at both, and with 16 threads
     * the sessions' start and end cost a tenth of a shorter phase. */
    double shareWindow = 1.0;
    LatencyOptions latencyOpt;
    std::vector<unsigned> threads = {1, 4, 16, 64};
    unsigned scalingRounds = 9;
    double window = 0.2;
    unsigned delayMs = 5;
    bool record = false;
    std::string clientCpus, arrayCpus;
};

// A variable that is set but empty counts as unset. The result is a copy, so a later setenv cannot
// change it.
std::string envOr(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

/* Runs this program again inside a private network namespace. Returns
 * only on failure. */
void reexecInNamespace(char **argv) {
    char self[PATH_MAX];
    // readlink writes no terminating zero, so one byte is held back for the one added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return;
    self[n] = '\0';
    // The runner comes first, then this program by its resolved path, then the original arguments:
    // "veltra_bench --quick" becomes the runner, /proc/self/exe's target and --quick. argv[0] is
    // left out, as it may be a bare name found through PATH.
    std::vector<char *> args = {const_cast<char *>(VELTRA_NETNS_RUN), self};
    for (char **a = argv + 1; *a != nullptr; a++)
        args.push_back(*a);
    // execv finds the end of the list by this null pointer.
    args.push_back(nullptr);
    // execv hands on the environment as it is at the call, so the mark has to be set before it.
    setenv(kNamespaceMark, "1", 1);
    execv(VELTRA_NETNS_RUN, args.data());
    // Reached only when execv failed, as a successful one does not return.
    perror("veltra_bench: " VELTRA_NETNS_RUN);
}

// Matches only when '=' follows the name directly, so one option may be the beginning of another:
// "--array-cpus=8" against "--array" agrees in 7 characters, but the next is '-', and value stays
// untouched. The order of the tests in parseOptions therefore does not matter for such names.
bool takeValue(const char *arg, const char *name, std::string *value) {
    size_t len = strlen(name);
    if (strncmp(arg, name, len) != 0 || arg[len] != '=')
        return false;
    *value = arg + len + 1;
    return true;
}

// Accepts whole decimal numbers from 1 to 1000000 and leaves out alone otherwise. "12x" fails
// because end stops at the x, and "-5" because strtoul wraps it to a huge value above the limit.
// Zero is refused, so rounds, operations and thread counts are at least 1.
bool toUnsigned(const std::string &text, unsigned *out) {
    char *end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v == 0 || v > 1000000)
        return false;
    *out = (unsigned)v;
    return true;
}

// Reads numbers from 1 to 100 parted by commas. "1,4,16" is cut at start 0, 2 and 4, then start
// becomes 7, past the size of 6, and the loop ends. On failure out holds the items up to and
// including the bad one, so the caller must not use it.
bool parseList(const std::string &v, std::vector<unsigned> *out) {
    out->clear();
    bool ok = true;
    // With <= an empty piece is still looked at: in "4," start reaches 2, equal to the size, and
    // the empty rest is refused by toUnsigned. With < the trailing comma would pass unnoticed.
    for (size_t start = 0; ok && start <= v.size();) {
        size_t comma = v.find(',', start);
        std::string one = v.substr(start, comma == std::string::npos ? comma : comma - start);
        unsigned n = 0;
        ok = toUnsigned(one, &n) && n <= 100;
        out->push_back(n);
        start = comma == std::string::npos ? v.size() + 1 : comma + 1;
    }
    return ok;
}

// Takes the arguments from left to right, a later one overriding an earlier one, and stops at the
// first bad one. "--quick --rounds=10" thus gives 10 rounds of 50 operations, while "--rounds=10
// --quick" gives 5 rounds.
bool parseOptions(int argc, char **argv, Options *o, std::string *error) {
    // The lowest ranks first: the build's path, over it the environment, and over both the --array
    // and --plugin options read in the loop.
    o->paths = {envOr("VELTRA_ARRAY", VELTRA_DEFAULT_ARRAY),
                envOr("VELTRA_PLUGIN", VELTRA_DEFAULT_PLUGIN)};
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        std::string v;
        bool ok = true;
        // takeValue has already stored the text in its place, so this branch has an empty body;
        // the CPU lists are checked later by plan_cpus.
        if (takeValue(a, "--array", &o->paths.array) ||
            takeValue(a, "--plugin", &o->paths.plugin) ||
            takeValue(a, "--client-cpus", &o->clientCpus) ||
            takeValue(a, "--array-cpus", &o->arrayCpus)) {
        } else if (takeValue(a, "--only", &v)) {
            // Everything is switched off first, so only the named parts run, and a second --only
            // replaces the first instead of adding to it.
            o->latency = o->scaling = o->sessions = o->versions = false;
            for (size_t start = 0; ok && start <= v.size();) {
                size_t comma = v.find(',', start);
                std::string one =
                    v.substr(start, comma == std::string::npos ? comma : comma - start);
                bool *flag = one == "latency"    ? &o->latency
                             : one == "scaling"  ? &o->scaling
                             : one == "sessions" ? &o->sessions
                             : one == "versions" ? &o->versions
                                                 : nullptr;
                // An unknown or empty name has no flag and makes the whole option bad.
                ok = flag != nullptr;
                if (ok)
                    *flag = true;
                start = comma == std::string::npos ? v.size() + 1 : comma + 1;
            }
        } else if (takeValue(a, "--rounds", &v)) {
            ok = toUnsigned(v, &o->latencyOpt.rounds);
        } else if (takeValue(a, "--ops", &v)) {
            ok = toUnsigned(v, &o->latencyOpt.perRound);
            // A fifth, but at least one: 200 operations give 40 sessions, and 3 give 1 where the
            // plain division would give 0.
            o->latencyOpt.sessionsPerRound = std::max(1u, o->latencyOpt.perRound / 5);
        } else if (takeValue(a, "--scaling-rounds", &v)) {
            ok = toUnsigned(v, &o->scalingRounds);
        } else if (takeValue(a, "--delay-ms", &v)) {
            ok = toUnsigned(v, &o->delayMs);
        } else if (takeValue(a, "--window", &v)) {
            char *end = nullptr;
            o->window = strtod(v.c_str(), &end);
            // The text must be used up and the value lie above 0 and at most at 10 seconds. An
            // empty text reads as 0 and so fails the lower bound, and nan fails it as well.
            ok = *end == '\0' && o->window > 0 && o->window <= 10;
        } else if (takeValue(a, "--share-rounds", &v)) {
            ok = toUnsigned(v, &o->shareRounds);
        } else if (takeValue(a, "--share-window", &v)) {
            char *end = nullptr;
            o->shareWindow = strtod(v.c_str(), &end);
            ok = *end == '\0' && o->shareWindow > 0 && o->shareWindow <= 10;
        } else if (takeValue(a, "--share-threads", &v)) {
            ok = parseList(v, &o->shareThreads);
        } else if (takeValue(a, "--threads", &v)) {
            ok = parseList(v, &o->threads);
        } else if (strcmp(a, "--record") == 0) {
            o->record = true;
        } else if (strcmp(a, "--quick") == 0) {
            // Rounds, operations and sessions per round, in the order of the fields. The thread
            // counts and the window of the scaling part keep their values.
            o->latencyOpt = {5, 50, 10};
            o->scalingRounds = 3;
            o->shareThreads = {4};
            o->shareRounds = 1;
            o->shareWindow = 0.2;
        } else {
            ok = false;
        }
        if (!ok) {
            *error = std::string("bad option ") + a;
            return false;
        }
    }
    return true;
}

/* The first line of /proc/loadavg: other work on the machine shows here. */
std::string load_average() {
    // The fallback ends in a newline like the line read from /proc/loadavg, because main prints
    // the text without adding one.
    char line[128] = "?\n";
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        if (fgets(line, sizeof line, f) == nullptr)
            snprintf(line, sizeof line, "?\n");
        fclose(f);
    }
    return line;
}

// One row per thread count, in the order given. A failure is printed here, clears *ok and ends the
// loop; the rows so far are returned, but the caller has to look at *ok before using them. *ok is
// never set to true, so it must be true on entry.
std::vector<ScalingRow> scale(const BenchEnv &env, const Options &o, const CpuPlan &plan,
                              const ProcessCpuClock &array, double window, bool *ok) {
    std::vector<ScalingRow> rows;
    for (unsigned n : o.threads) {
        ScalingSpec spec{
            n, o.scalingRounds, window, plan.clientSet, env.array.pid(), plan.arraySet};
        ScalingRow row{n, run_scaling(env, spec, array)};
        if (!row.result.ok) {
            fprintf(stderr, "veltra_bench: scaling: %s\n", row.result.error.c_str());
            *ok = false;
            break;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

/* Every operation over both versions: one table each. */
bool shareSessions(const BenchEnv &env, const Options &o, const CpuPlan &plan, bool *held) {
    printf("\nMany threads on one datastore: %u rounds (after one warm-up round), the sides (one "
           "shared session,\nN sessions, N sessions again as A/A control) once per round in "
           "rotating order, %.2f s per phase\n",
           o.shareRounds, o.shareWindow);
    // Three operations over two versions make six tables; with the default thread counts 1, 4 and
    // 16 that is 18 calls of run_share.
    for (ShareOp op : {ShareOp::kStatx, ShareOp::kClone, ShareOp::kCloneFromOther}) {
        for (bool nfs41 : {false, true}) {
            std::vector<ShareRow> rows;
            for (unsigned n : o.shareThreads) {
                ShareSpec spec{op,
                               nfs41,
                               n,
                               o.shareRounds,
                               o.shareWindow,
                               plan.clientSet,
                               env.array.pid(),
                               plan.arraySet};
                ShareRow row{n, run_share(env, spec)};
                // A failure gives up the remaining tables too; those already printed stay, and
                // *held keeps the verdict reached so far.
                if (!row.result.ok) {
                    fprintf(stderr, "veltra_bench: sessions: %s\n", row.result.error.c_str());
                    return false;
                }
                rows.push_back(std::move(row));
            }
            std::string title = std::string(share_op_name(op)) + (nfs41 ? ", NFSv4.1" : ", NFSv3") +
                                ": N threads on one session against N sessions";
            *held = print_share(title.c_str(), rows) && *held;
            // stdout is fully buffered when it goes to a file or a pipe, and the next table takes
            // long, so each one is pushed out when it is ready.
            fflush(stdout);
        }
    }
    return true;
}

} // namespace

// Runs twice: the first pass only starts the program again inside the namespace, the second does
// the work. It returns 2 for bad options, 1 when something failed and 0 otherwise, also for a run
// whose A/A control drifted, so a script has to read the last message to learn that.
int main(int argc, char **argv) {
    // Looked at before the namespace is entered, so the help needs no runner; it is recognised as
    // the first argument only.
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    // Coming back from reexecInNamespace means that it failed and has left its message where execv
    // was the cause, so there is nothing to go on with.
    if (envOr(kNamespaceMark, "") != "1") {
        reexecInNamespace(argv);
        return 1;
    }
    Options o;
    std::string error;
    CpuPlan plan;
    if (!parseOptions(argc, argv, &o, &error) ||
        !plan_cpus(o.clientCpus, o.arrayCpus, &plan, &error)) {
        fprintf(stderr, "veltra_bench: %s\n%s", error.c_str(), kUsage);
        return 2;
    }

    int status = 0;
    try {
        BenchEnv env(o.paths);
        /* The simulator inherits the CPUs of the thread that starts it. */
        pin_this_thread(plan.arraySet);
        bool up = env.setUp(o.paths, bench_layout::kAddr, o.record, &error);
        // From here on this thread is the client, so it leaves the simulator's CPUs again. The
        // simulator is already running and keeps its own.
        pin_this_thread(plan.pinned ? std::vector<int>{plan.clientCpu} : std::vector<int>{});
        // Filled by the three checks below, which stop at the first failure. The counts are
        // printed here and later looked up by name for the latency rows, the NFSv4.1 ones under
        // keys that begin with "nfs41 ".
        CallCounts calls;
        if (!up || !check_same_calls(env, o.paths, kCheckAddr, &calls, &error) ||
            !check_same_calls41(env, o.paths, kCheckAddr41, &calls, &error) ||
            !check_same_calls_offload41(env, o.paths, kCheckAddr41, &calls, &error)) {
            fprintf(stderr, "veltra_bench: %s\n", error.c_str());
            return 1;
        }
        // Needs the pid of the running simulator, so it comes after setUp. The latency, scaling
        // and version parts share this one clock.
        ProcessCpuClock array;
        if (!array.open(env.array.pid())) {
            fprintf(stderr, "veltra_bench: no CPU clock for the simulator\n");
            return 1;
        }
        printf("simulator %s on %s%s, plug-in %s\nplug-in and minimal client send the same "
               "calls (statx %u, reserve %u, clone %u, session start %u RPCs)\n",
               o.paths.array.c_str(), bench_layout::kAddr, o.record ? " with its call record" : "",
               o.paths.plugin.c_str(), calls["statx"], calls["reserve"], calls["clone"],
               calls["session"]);
        printf("and the same NFSv4.1 session starts (a start that finds its client %u RPCs, a "
               "first start %u) and NFSv4.1 primitives (statx %u, reserve %u, clone %u, support "
               "%u)\n",
               calls["nfs41 start"], calls["nfs41 first"], calls["nfs41 statx"],
               calls["nfs41 reserve"], calls["nfs41 clone"], calls["nfs41 support"]);
        printf("load average at start: %s", load_average().c_str());
        std::string heap = heap_settings();
        printf("heap: %s\n", heap.empty() ? "glibc's default (trimmed at the top; no mallopt, no "
                                            "MALLOC_* or glibc.malloc tunables)"
                                          : ("CHANGED by " + heap).c_str());
        if (plan.pinned)
            printf("latency: client on CPU %d, simulator on CPU %d; scaling: client on CPUs %s, "
                   "simulator on CPUs %s\n",
                   plan.clientCpu, plan.arrayCpu, cpu_list_text(plan.clientSet).c_str(),
                   cpu_list_text(plan.arraySet).c_str());
        else
            printf("one CPU only: nothing pinned, the figures are not reliable\n");

        // held is the verdict on the figures, ok tells whether the parts ran at all. Without
        // pinning held starts as false, and since each part only combines it with &&, no good
        // control can turn it true again.
        bool held = plan.pinned;
        bool ok = true;
        if (o.latency) {
            // Narrows the running simulator from arraySet to the one latency CPU. Each part sets
            // the CPUs it needs itself, because --only may have skipped the part before it.
            pin_process(env.array.pid(),
                        plan.pinned ? std::vector<int>{plan.arrayCpu} : std::vector<int>{});
            const LatencyOptions &l = o.latencyOpt;
            printf("\n%u rounds (after one warm-up round) of %u operations per side (sessions "
                   "%u), the sides rotated operation by operation\n",
                   l.rounds, l.perRound, l.sessionsPerRound);
            FloorFigures floor;
            std::vector<LatencyFigures> rows;
            // The steps run in this order and the first failure skips the rest, so error belongs
            // to the step that failed. The three latency runs are given the same rows, which are
            // printed together, and only when all of them succeeded.
            ok = run_floor(env, l, plan.pinned ? plan.arrayCpu : -1, array, &floor, &error) &&
                 run_latency(env, l, calls, array, &rows, &error) &&
                 run_latency41(env, o.paths, l,
                               plan.pinned ? std::vector<int>{plan.arrayCpu} : std::vector<int>{},
                               calls, array, &rows, &error) &&
                 run_latency_offload41(env, l, calls, array, &rows, &error);
            if (!ok)
                fprintf(stderr, "veltra_bench: latency: %s\n", error.c_str());
            else {
                print_floor(floor);
                // The call stands left of && on purpose: with held first, a verdict that is
                // already false would skip the call and the table would not be printed. The other
                // parts do the same.
                held = print_latency(rows, &floor) && held;
                print_versions(rows);
            }
        }
        // Once a part has failed the later ones are skipped, though the closing load average is
        // still printed.
        if (ok && o.scaling) {
            pin_process(env.array.pid(), plan.arraySet);
            printf("\nscaling: %u rounds (after one warm-up round), each side once per round in "
                   "rotating order, "
                   "%.2f s per phase (latency-bound: %.2f s)\n",
                   o.scalingRounds, o.window, 3 * o.window);
            std::vector<ScalingRow> cpuBound = scale(env, o, plan, array, o.window, &ok);
            if (ok)
                held = print_scaling("CPU-bound", cpuBound, false) && held;
            std::string delay = "fault nfs 3 delay " + std::to_string(o.delayMs);
            // For the default the command reads "fault nfs 3 delay 5". Any answer but "ok" ends
            // the part, as the figures would otherwise carry a title that is not true of them.
            if (ok && env.array.control(delay) != "ok") {
                fprintf(stderr, "veltra_bench: the simulator refused '%s'\n", delay.c_str());
                ok = false;
            }
            if (ok) {
                // Three times the window, since waiting leaves few operations to count: a thread
                // held 5 ms by every LOOKUP gets through at most 40 of them in 0.2 s, but 120 in
                // 0.6 s.
                std::vector<ScalingRow> delayed = scale(env, o, plan, array, 3 * o.window, &ok);
                // Sent whether or not scale succeeded and before anything else is measured; a
                // delay left in place would slow the version and session parts that follow.
                env.array.control("reset");
                std::string title =
                    "Latency-bound (" + std::to_string(o.delayMs) + " ms delay on every LOOKUP)";
                if (ok)
                    held = print_scaling(title.c_str(), delayed, true) && held;
            }
        }
        if (ok && o.versions) {
            pin_process(env.array.pid(),
                        plan.pinned ? std::vector<int>{plan.arrayCpu} : std::vector<int>{});
            std::vector<VersionFigures> rows;
            ok = run_versions(env, o.latencyOpt, array, &rows, &error);
            if (!ok)
                fprintf(stderr, "veltra_bench: versions: %s\n", error.c_str());
            else
                held = print_versions_paired(rows) && held;
            fflush(stdout);
        }
        if (ok && o.sessions) {
            // Back to the whole set, which the latency or version part may have narrowed to one
            // CPU.
            pin_process(env.array.pid(), plan.arraySet);
            ok = shareSessions(env, o, plan, &held);
        }
        printf("\nload average at the end: %s", load_average().c_str());
        // A failed run gets no verdict on its controls, because held then covers only the parts
        // that came to their end.
        if (!ok)
            status = 1;
        else if (held)
            printf("\nA/A control within +-%.0f %% everywhere: the run is reliable.\n",
                   kControlTolerance * 100);
        else
            printf("\nUNRELIABLE RUN: an A/A control drifted beyond +-%.0f %% (or nothing was "
                   "pinned); run again on a quieter machine.\n",
                   kControlTolerance * 100);
    } catch (const std::exception &e) {
        // The stack is unwound before this point, so env has already been destroyed when the
        // message is printed.
        fprintf(stderr, "veltra_bench: %s\n", e.what());
        status = 1;
    }
    return status;
}
