/*
 * Keeps one median run per benchmark while the benchmark library prints its usual console report,
 * then sets the plug-in's medians beside the direct client's. ReportRuns fills the map, so
 * print_median_table has figures only after the benchmarks have run. The two meet through names
 * such as statx/plugin and statx/direct; a look-up that finds nothing gives -1, which the table
 * shows as a dash.
 */
#include "median_table.h"

#include <stdio.h>
#include <unistd.h>

namespace {

// 2500 in nanoseconds becomes 2.5 and 3 in milliseconds 3000. A unit outside the four cases falls
// through the switch and leaves the value as it is.
double toUs(double value, benchmark::TimeUnit unit) {
    switch (unit) {
    case benchmark::kNanosecond:
        return value / 1e3;
    case benchmark::kMicrosecond:
        return value;
    case benchmark::kMillisecond:
        return value * 1e3;
    case benchmark::kSecond:
        return value * 1e6;
    }
    return value;
}

// Negative stands for a missing figure. Both forms are 13 characters wide for values that fit,
// which keeps the columns in line.
void printValue(double us) {
    if (us < 0)
        printf(" %12s", "-");
    else
        printf(" %12.1f", us);
}

} // namespace

MedianReporter::MedianReporter()
    : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void MedianReporter::ReportRuns(const std::vector<Run> &runs) {
    // The base class prints the report; without this call the console would stay empty until the
    // table.
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs)
        /* With a single repetition there are no aggregates: its run is
         * its median. */
        if (!run.error_occurred &&
            ((run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") ||
             (run.run_type == Run::RT_Iteration && run.repetitions == 1)))
            medians_.insert_or_assign(run.run_name.function_name, run);
}

double MedianReporter::medianUs(const std::string &name) const {
    auto it = medians_.find(name);
    if (it == medians_.end())
        return -1;
    // The adjusted time is per iteration and in the run's own unit, which may differ between
    // benchmarks, hence the conversion before two of them are compared.
    return toUs(it->second.GetAdjustedRealTime(), it->second.time_unit);
}

double MedianReporter::medianCpuUs(const std::string &name) const {
    auto it = medians_.find(name);
    if (it == medians_.end())
        return -1;
    return toUs(it->second.GetAdjustedCPUTime(), it->second.time_unit);
}

double MedianReporter::medianCounter(const std::string &name, const std::string &counter) const {
    auto it = medians_.find(name);
    if (it == medians_.end())
        return -1;
    // -1 here means that the run was kept but carries no such counter.
    auto c = it->second.counters.find(counter);
    return c == it->second.counters.end() ? -1 : c->second.value;
}

void print_median_table(const MedianReporter &reporter) {
    printf("\n%-22s %12s %12s %8s %12s %12s\n", "operation", "plug-in us", "direct us", "ratio",
           "plug-in cpu", "direct cpu");
    for (const char *op : {"statx", "reserve", "clone"}) {
        double plugin = reporter.medianUs(std::string(op) + "/plugin");
        double direct = reporter.medianUs(std::string(op) + "/direct");
        printf("%-22s", op);
        printValue(plugin);
        printValue(direct);
        // direct is the divisor, so zero is excluded along with a missing figure. 105 us against
        // 100 us prints 1.050, the plug-in being 5 % slower.
        if (plugin >= 0 && direct > 0)
            printf(" %8.3f", plugin / direct);
        else
            printf(" %8s", "-");
        printValue(reporter.medianCpuUs(std::string(op) + "/plugin"));
        printValue(reporter.medianCpuUs(std::string(op) + "/direct"));
        printf("\n");
    }
    // Start and end come from two counters of the one benchmark session/plugin. Counters carry no
    // unit and are not converted, so they must already be in microseconds.
    printf("%-22s", "NFSv3 session start");
    printValue(reporter.medianCounter("session/plugin", "start_us"));
    printf("\n%-22s", "NFSv3 session end");
    printValue(reporter.medianCounter("session/plugin", "end_us"));
    printf("\n%-22s", "host address look-up");
    printValue(reporter.medianUs("hostaddr/getaddrinfo"));
    printf("   (getaddrinfo of the host name; the plug-in repeats it at most every 10 s)\n");
    printf("(medians over the repetitions; real time per operation, and this process's CPU "
           "time)\n");
}
