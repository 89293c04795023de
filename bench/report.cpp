/*
 * Prints the result tables to standard output and judges the A/A control of each row as it goes.
 * The table functions with a control all work alike: they take the ratio of the two identical
 * sides, mark the row if it drifted, and fold the verdict into one result for the caller. A
 * drifted row is still printed in full, so the return value and the mark are the only signs of it.
 * The floor figures have no control and give no verdict.
 */
#include "report.h"

#include <math.h>
#include <stdio.h>

namespace {

// The widths match the 22-character ratio headings for values below 10: two spaces, six for the
// median, and thirteen for the bracketed range with its space, 21 in all.
void printSpread(const Spread &s) {
    printf("  %6.3f (%5.3f-%5.3f)", s.median, s.min, s.max);
}

const char *mark(const Spread &control) {
    return control_holds(control) ? "" : "  <- control drifted";
}

/* Percentage of a side's kept operations that shrank the heap. */
double trimShare(const PairedRounds &r, unsigned side) {
    // With 3 shrinking operations out of 200 kept this gives 1.5. A run without kept operations
    // gives 0 instead of a division by zero.
    return r.keptOps == 0 ? 0 : 100.0 * (double)r.heapShrinks[side] / (double)r.keptOps;
}

} // namespace

bool control_holds(const Spread &control) {
    // Only the median counts, not the range: 1.015 holds, while 0.97 is off by 0.03 and does not.
    // A median that is not a number fails the comparison and so counts as drifted.
    return fabs(control.median - 1.0) <= kControlTolerance;
}

void print_floor(const FloorFigures &floor) {
    const PairedRounds &r = floor.rounds;
    printf("\nRound-trip floor (NULL calls, the two alternated call by call)\n");
    printf("  libtirpc NULL against a canned-reply server  %8.1f us   (server CPU %.1f us/call)\n",
           r.typicalUs(kCanned), floor.cannedCpuUs);
    printf("  libtirpc NULL against the simulator          %8.1f us   (simulator CPU %.1f "
           "us/call)\n",
           r.typicalUs(kSimulatorNull), r.arrayCpuUs[kSimulatorNull]);
    printf("  simulator / floor");
    printSpread(r.ratio(kSimulatorNull, kCanned));
    printf("\n");
}

bool print_latency(const std::vector<LatencyFigures> &rows, const FloorFigures *floor) {
    bool held = true;
    printf("\nLatency, paired (median us per operation; ratios per round: median (range))\n");
    printf("%-14s %9s %9s %9s %9s  %-22s  %-22s %8s %8s %8s %8s %5s %8s %6s\n", "operation",
           "plug-in", "minimal", "p99 pi", "p99 min", "  plug-in / minimal", "  A/A control",
           "cpu pi", "cpu min", "sim pi", "sim min", "calls", "sim/call", "trim%");
    for (const LatencyFigures &f : rows) {
        const PairedRounds &r = f.rounds;
        Spread control = r.ratio(kControl, kMinimal);
        // Once false this stays false, and later controls are no longer evaluated here. The mark
        // at the end of each row tests its own control again, so every drifted row is still
        // marked.
        held = held && control_holds(control);
        printf("%-14s %9.1f %9.1f %9.1f %9.1f", f.name.c_str(), r.typicalUs(kPlugin),
               r.typicalUs(kMinimal), r.tailUs(kPlugin), r.tailUs(kMinimal));
        printSpread(r.ratio(kPlugin, kMinimal));
        printSpread(control);
        printf(" %8.1f %8.1f %8.1f %8.1f", r.clientCpuUs[kPlugin], r.clientCpuUs[kMinimal],
               r.arrayCpuUs[kPlugin], r.arrayCpuUs[kMinimal]);
        // Without a known call count there is nothing to divide by, and dashes keep the columns
        // aligned. With 4 calls and 120 us of simulator CPU per operation the last figure is 30.0.
        if (f.calls > 0)
            printf(" %5u %8.1f", f.calls, r.arrayCpuUs[kMinimal] / f.calls);
        else
            printf(" %5s %8s", "-", "-");
        printf(" %6.1f%s\n", trimShare(r, kPlugin), mark(control));
    }
    printf("  cpu pi / cpu min: CPU us per operation of the calling thread, plug-in and minimal "
           "client;\n  sim pi / sim min: the simulator's CPU us per operation; sim/call: per "
           "RPC, minimal client's;\n  p99: the 99th percentile (median over rounds); trim%%: share "
           "of the "
           "plug-in's operations\n  during which the heap's top moved down (glibc returned "
           "memory).\n");
    if (floor != nullptr) {
        double floorUs = floor->rounds.typicalUs(kCanned);
        printf("  simulator CPU per RPC against the round-trip floor (%.1f us):", floorUs);
        // This is the simulator's CPU time per RPC as a fraction of one canned round trip: 40 us
        // over 4 calls against a floor of 20 us prints 0.50. Rows without a call count are left
        // out, as are all rows when the floor is not positive.
        for (const LatencyFigures &f : rows)
            if (f.calls > 0 && floorUs > 0)
                printf("  %s %.2f", f.name.c_str(),
                       f.rounds.arrayCpuUs[kMinimal] / f.calls / floorUs);
        printf("\n");
    }
    return held;
}

bool print_scaling(const char *title, const std::vector<ScalingRow> &rows, bool latencyBound) {
    bool held = true;
    printf("\n%s (statx per second, all threads; ratios per round: median (range))\n", title);
    printf("%7s %10s %10s  %-22s  %-22s %8s %8s %8s %8s", "threads", "plug-in", "minimal",
           "  plug-in / minimal", "  A/A control", "cpu pi", "cpu min", "sim pi", "sim min");
    if (latencyBound)
        printf(" %8s %8s", "lin pi", "lin min");
    printf("\n");
    // These baselines are filled by the one-thread row and used by that row and those after it, so
    // it has to come first for every row to get its linearity figures.
    double onePlugin = 0, oneMinimal = 0;
    for (const ScalingRow &row : rows) {
        const ScalingResult &r = row.result;
        Spread control = r.ratio(kScaleControl, kScaleMinimal);
        held = held && control_holds(control);
        if (row.threads == 1) {
            onePlugin = r.typical(kScalePlugin);
            oneMinimal = r.typical(kScaleMinimal);
        }
        printf("%7u %10.0f %10.0f", row.threads, r.typical(kScalePlugin), r.typical(kScaleMinimal));
        printSpread(r.ratio(kScalePlugin, kScaleMinimal));
        printSpread(control);
        printf(" %8.1f %8.1f %8.1f %8.1f", r.clientCpuUs[kScalePlugin],
               r.clientCpuUs[kScaleMinimal], r.arrayCpuUs[kScalePlugin],
               r.arrayCpuUs[kScaleMinimal]);
        // A value of 1.000 is perfect scaling: 3600 per second on 4 threads against 1000 on one
        // gives 0.900. Each side is measured against its own baseline, so a slow side can still
        // scale well.
        if (latencyBound && onePlugin > 0 && oneMinimal > 0)
            printf(" %8.3f %8.3f", r.typical(kScalePlugin) / (row.threads * onePlugin),
                   r.typical(kScaleMinimal) / (row.threads * oneMinimal));
        printf("%s\n", mark(control));
    }
    printf("  cpu / sim: CPU us per statx of the client threads and of the simulator");
    if (latencyBound)
        printf(";\n  lin: throughput against N times the same side's one-thread throughput");
    printf(".\n");
    return held;
}

bool print_share(const char *title, const std::vector<ShareRow> &rows) {
    bool held = true;
    printf("\n%s (operations per second, all threads; ratios per round: median (range); times in "
           "ms over all operations)\n",
           title);
    printf("%7s %10s %10s  %-22s  %-22s %8s %8s %8s %8s %8s %8s %6s %6s\n", "threads", "1 session",
           "N sessions", "  1 session / N", "  A/A control", "med 1", "p99 1", "max 1", "med N",
           "p99 N", "max N", "fail 1", "fail N");
    for (const ShareRow &row : rows) {
        const ShareResult &r = row.result;
        // The control compares the two sides that both use N sessions; the shared-session side has
        // no twin.
        Spread control = r.ratio(kShareManyAgain, kShareMany);
        held = held && control_holds(control);
        printf("%7u %10.0f %10.0f", row.threads, r.typical(kShareOne), r.typical(kShareMany));
        printSpread(r.ratio(kShareOne, kShareMany));
        printSpread(control);
        // The inputs are microseconds, and dividing by 1000 gives the milliseconds of the
        // headings. The last failure count adds both N-session sides, so it covers twice as many
        // sides as the count beside it.
        printf(" %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %6lu %6lu%s\n", r.medianUs[kShareOne] / 1000,
               r.p99Us[kShareOne] / 1000, r.maxUs[kShareOne] / 1000, r.medianUs[kShareMany] / 1000,
               r.p99Us[kShareMany] / 1000, r.maxUs[kShareMany] / 1000, r.failed[kShareOne],
               r.failed[kShareMany] + r.failed[kShareManyAgain], mark(control));
        if (r.failure != VIX_OK)
            printf("        (failed requests ended with result %d)\n", (int)r.failure);
    }
    printf("  throughput counts requests that succeeded; times (ms) include failed ones; fail: "
           "failed requests,\n  one shared session and the N-session sides together.\n");
    return held;
}
