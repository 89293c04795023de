/*
 * Reduces lists of measurements to a few figures; the sorting functions take their list by value,
 * so the caller's order stays intact.
 */
#include "stats.h"

#include <math.h>

#include <algorithm>

Spread spread_of(std::vector<double> values) {
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

Spread ratio_per_round(const std::vector<double> &num, const std::vector<double> &den) {
    std::vector<double> r;
    // Pairs without a positive denominator are left out, so fewer ratios than rounds may remain.
    for (size_t i = 0; i < num.size() && i < den.size(); i++)
        if (den[i] > 0)
            r.push_back(num[i] / den[i]);
    return spread_of(r);
}

double percentile_of(std::vector<double> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // With 50 values and q 0.99, 49.5 rounds up to rank 50, index 49, the largest value.
    size_t rank = (size_t)ceil(q * (double)values.size());
    return values[rank > 0 ? rank - 1 : 0];
}
