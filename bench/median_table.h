/* The console report of Google Benchmark, plus the median aggregate of
 * each benchmark kept for the summary table printed after the run. */
#ifndef VELTRA_BENCH_MEDIAN_TABLE_H
#define VELTRA_BENCH_MEDIAN_TABLE_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>

class MedianReporter : public benchmark::ConsoleReporter {
  public:
    /* Colours only on a terminal, as the library's own reporter does. */
    MedianReporter();
    void ReportRuns(const std::vector<Run> &runs) override;

    /* Median real time per iteration in microseconds, or a negative value
     * when the benchmark did not report one (skipped, failed, filtered). */
    double medianUs(const std::string &name) const;
    /* Median CPU time of this process per iteration, in microseconds. */
    double medianCpuUs(const std::string &name) const;
    /* Median of a per-iteration counter; negative when absent. */
    double medianCounter(const std::string &name, const std::string &counter) const;

  private:
    std::map<std::string, Run> medians_;
};

/* operation | plug-in median | direct median | ratio, one row per
 * operation "<op>/plugin" against "<op>/direct", then the session start
 * and end medians of "session/plugin" and the host address look-up of
 * "hostaddr/getaddrinfo". */
void print_median_table(const MedianReporter &reporter);

#endif
