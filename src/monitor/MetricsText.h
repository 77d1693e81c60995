#pragma once

#include <QByteArray>
#include <QString>

namespace korvane {

struct MonitorSnapshot;

// The content type of metricsText's answer.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The snapshot in the Prometheus text format, each metric with its help
// and type lines and the watched folder as its `root` label.
QByteArray metricsText(const MonitorSnapshot &snapshot);

// A label value with its backslashes, quotes and line ends escaped.
QString metricsLabelValue(const QString &value);

} // namespace korvane
