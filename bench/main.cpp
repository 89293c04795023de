/* veltra_bench: the plug-in's primitives and sessions against a direct
 * libtirpc client, on one simulator, in a private network namespace.
 *
 *   veltra_bench [--array=PATH] [--plugin=PATH] [--benchmark_...]
 *
 * The simulator is --array, else $VELTRA_ARRAY, else the one of this
 * build; the plug-in likewise (--plugin, $VELTRA_PLUGIN). Started outside
 * a namespace, it runs itself again through tests/netns_run.sh. Without
 * Google Benchmark options of its own it runs 15 repetitions, randomly
 * interleaved, and reports their aggregates; a table of medians follows. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_env.h"
#include "benchmarks.h"
#include "median_table.h"
#include "same_calls.h"

namespace {

constexpr const char *kNamespaceMark = "VELTRA_BENCH_IN_NETNS";

bool takeOption(const char *arg, const char *name, std::string *value) {
    size_t len = strlen(name);
    if (strncmp(arg, name, len) != 0 || arg[len] != '=')
        return false;
    *value = arg + len + 1;
    return true;
}

std::string envOr(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

/* Runs this program again inside a private network namespace. Returns
 * only on failure. */
void reexecInNamespace(char **argv) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return;
    self[n] = '\0';
    std::vector<char *> args = {const_cast<char *>(VELTRA_NETNS_RUN), self};
    for (char **a = argv + 1; *a != nullptr; a++)
        args.push_back(*a);
    args.push_back(nullptr);
    setenv(kNamespaceMark, "1", 1);
    execv(VELTRA_NETNS_RUN, args.data());
    perror("veltra_bench: " VELTRA_NETNS_RUN);
}

bool hasOption(const std::vector<char *> &args, const char *prefix) {
    for (char *a : args)
        if (strncmp(a, prefix, strlen(prefix)) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (envOr(kNamespaceMark, "") != "1") {
        reexecInNamespace(argv);
        return 1;
    }

    BenchPaths paths = {envOr("VELTRA_ARRAY", VELTRA_DEFAULT_ARRAY),
                        envOr("VELTRA_PLUGIN", VELTRA_DEFAULT_PLUGIN)};
    std::vector<char *> args = {argv[0]};
    for (int i = 1; i < argc; i++) {
        if (!takeOption(argv[i], "--array", &paths.array) &&
            !takeOption(argv[i], "--plugin", &paths.plugin))
            args.push_back(argv[i]);
    }
    static char reps[] = "--benchmark_repetitions=15";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!hasOption(args, "--benchmark_repetitions"))
        args.push_back(reps);
    if (!hasOption(args, "--benchmark_report_aggregates_only") &&
        !hasOption(args, "--benchmark_display_aggregates_only"))
        args.push_back(aggregates);
    if (!hasOption(args, "--benchmark_enable_random_interleaving"))
        args.push_back(interleave);
    int benchArgc = (int)args.size();
    args.push_back(nullptr);

    benchmark::Initialize(&benchArgc, args.data());
    if (benchmark::ReportUnrecognizedArguments(benchArgc, args.data()))
        return 2;

    int status = 0;
    try {
        BenchEnv env(paths);
        std::string error;
        if (!env.setUp(paths, &error)) {
            fprintf(stderr, "veltra_bench: %s\n", error.c_str());
            return 1;
        }
        if (!check_same_calls(env, &error)) {
            fprintf(stderr, "veltra_bench: plug-in and direct client differ: %s\n", error.c_str());
            return 1;
        }
        printf("simulator %s on %s (nfs port %u), plug-in %s; plug-in and direct client send "
               "the same calls\n",
               paths.array.c_str(), bench_layout::kAddr, (unsigned)env.array.nfsPort(),
               paths.plugin.c_str());
        register_benchmarks(env);
        MedianReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        print_median_table(reporter);
    } catch (const std::exception &e) {
        fprintf(stderr, "veltra_bench: %s\n", e.what());
        status = 1;
    }
    benchmark::Shutdown();
    return status;
}
