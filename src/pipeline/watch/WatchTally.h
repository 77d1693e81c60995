#pragma once

#include <QDateTime>

namespace korvane {

struct PassSummary;

// What watching has come to since it started: files encrypted and failed
// over all passes. Kept by the automatic state, reset each time watching
// starts; a plain value.
struct WatchTally
{
    QDateTime since; // when watching started; invalid before the first start
    int encrypted = 0;
    int failed = 0;

    void add(const PassSummary &pass);
};

} // namespace korvane
