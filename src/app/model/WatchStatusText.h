#pragma once

#include "WatchTally.h"

#include <QString>

#include <chrono>
#include <optional>

namespace korvane {

// The automatic screen's status line: "Since 14:02: 17 encrypted · 1 failed ·
// next look in 4 s", or "· looking now" while a pass runs or is due.
QString watchStatusLine(const WatchTally &tally, std::optional<std::chrono::milliseconds> nextLook, bool looking,
                        bool isChinese);

} // namespace korvane
