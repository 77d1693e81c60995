#pragma once

#include "WatchStatus.h"

#include <QString>

#include <chrono>

namespace korvane {

// The automatic screen's status line at `now` (steady time): "Since 14:02:
// 17 encrypted · 1 failed · next look in 4 s", or "· looking now" while a
// pass runs or is due; "· 1 failed, next try at 15:04" between them while
// failing files wait; then how the folder is watched ("· reacting to
// changes", or "· no change events: looking regularly" where events cannot be had).
QString watchStatusLine(const WatchStatus &status, std::chrono::steady_clock::time_point now, bool isChinese);

} // namespace korvane
