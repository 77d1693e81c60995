#pragma once

#include "WatcherRegistration.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace korvane {

// An elapsed time in whole seconds, short: "45s", "3m 05s", "2h 03m".
QString elapsedText(qint64 seconds);

// The registry and the totals as aligned columns for people, one watcher
// a line, each file in flight on a line of its own below its watcher.
QString fleetTable(const FleetView &fleet);

// The same as one JSON object with stable keys (the manual page lists them).
QJsonObject fleetJson(const FleetView &fleet, const QString &logLocation);

// Whether every watcher still registered (not stopped) is watching.
bool fleetIsHealthy(const FleetView &fleet);

} // namespace korvane
