#include "MonitorSnapshot.h"

#include <algorithm>

namespace korvane {

Histogram::Histogram(QList<double> bounds)
    : upperBounds(std::move(bounds))
    , counts(upperBounds.size() + 1, 0)
{
}

void Histogram::observe(double value)
{
    const auto bucket = std::lower_bound(upperBounds.cbegin(), upperBounds.cend(), value);
    ++counts[bucket - upperBounds.cbegin()];
    sum += value;
    ++count;
}

QList<double> packagerSecondsBuckets()
{
    // A packager run takes from a fraction of a second to an hour.
    return {0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800, 3600};
}

QList<double> passSecondsBuckets()
{
    return {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
}

} // namespace korvane
