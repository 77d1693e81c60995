#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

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

// The automatic screen's status line: "Since 14:02: 17 encrypted · 1 failed ·
// next look in 4 s", or "· looking now" while a pass runs or is due.
QString watchStatusLine(const WatchTally &tally, std::optional<std::chrono::milliseconds> nextLook, bool looking,
                        bool isChinese);

} // namespace korvane
