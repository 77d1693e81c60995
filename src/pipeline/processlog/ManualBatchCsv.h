#pragma once

#include "ProcessLog.h"

#include <QList>
#include <QString>

namespace korvane {

// The manual batches' files as CSV: a header row, then one row per file
// (file, output, licence profile ID and name, time, outcome, reason), each
// field written by csvField and each row ended by CRLF.
QString manualBatchCsv(const QList<ManualBatchRecord> &records);

} // namespace korvane
