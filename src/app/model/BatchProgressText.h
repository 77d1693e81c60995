#pragma once

#include <QString>

namespace korvane {

class BatchProgress;

// The manual screen's line under the table: "12 of 40 · 1 failed · 3.1 MB/s ·
// about 4 min left" while a batch runs, "40 of 40 · 2 failed · took about
// 6 min" once it has ended. Empty before the first batch.
QString batchProgressLine(const BatchProgress &progress, bool isChinese);

} // namespace korvane
