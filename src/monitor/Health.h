#pragma once

#include <QString>

namespace korvane {

struct WatchStatus;

// The answer of /healthz: 200 while watching with a usable log and watched
// folder, 503 otherwise, with one line of reason.
struct HealthAnswer
{
    int httpStatus = 200;
    QString reason;
};

HealthAnswer healthOf(const WatchStatus &status);

} // namespace korvane
