#pragma once

#include "FileItem.h"

#include <QList>

#include <functional>

namespace korvane {

// Keeps a list of automatic mode to at most `limit` rows where it can:
// the oldest completed rows for which `isRecorded` holds are left out, no
// more than needed. Rows waiting, being encrypted or failed always stay, as
// do completed ones the log does not hold (the list is then what keeps them
// from being encrypted again). Returns how many rows were left out.
int leaveOutOldestCompletedRows(QList<FileItem> &rows, int limit,
                                const std::function<bool(const FileItem &)> &isRecorded);

} // namespace korvane
