#pragma once

#include "FileItem.h"
#include "WatchStatus.h"
#include "WatcherRegistration.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace korvane {

// Observations counted into fixed buckets, as Prometheus reads a histogram.
struct Histogram
{
    explicit Histogram(QList<double> upperBounds = {});
    void observe(double value);

    QList<double> upperBounds; // ascending; +Inf is implied
    QList<quint64> counts;     // per bucket, not cumulative; one more than the bounds
    double sum = 0;
    quint64 count = 0;
};

// A file's end as the status page lists it.
struct Outcome
{
    QDateTime at;
    QString filePath;
    FileStatus status = FileStatus::completed;
    QString reason;
};

// Everything the metrics, the status page and the health answer are made
// of, taken on the interface thread.
struct MonitorSnapshot
{
    QString root; // the watched folder
    QString logLocation;
    QDateTime takenAt;
    WatchStatus status;
    Histogram packagerSeconds;
    Histogram passSeconds;
    QList<Outcome> recentOutcomes; // newest first
    // The registry as last read; nothing before the first reading or when
    // the log keeps none.
    std::optional<FleetView> fleet;
};

// The buckets of both histograms, in seconds.
QList<double> packagerSecondsBuckets();
QList<double> passSecondsBuckets();

} // namespace korvane
