/* Summaries of repeated measurements: median and range. */
#ifndef VELTRA_BENCH_STATS_H
#define VELTRA_BENCH_STATS_H

#include <vector>

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

/* Median (mean of the two middle values for an even count), smallest and
 * largest; all zero for no values. */
Spread spread_of(std::vector<double> values);

/* num[i] / den[i] for each round i present in both: median and range. */
Spread ratio_per_round(const std::vector<double> &num, const std::vector<double> &den);

/* The value below which a fraction q (0..1) of the values lie, nearest
 * rank; 0 for no values. */
double percentile_of(std::vector<double> values, double q);

inline double median_of(const std::vector<double> &values) {
    return spread_of(values).median;
}

#endif
