/*
 * Trims a row list in two passes: the first marks the oldest removable rows, the second moves the
 * others into a new list in their old order.
 */
#include "RowLimit.h"

#include <vector>

namespace korvane {

int leaveOutOldestCompletedRows(QList<FileItem> &rows, int limit,
                                const std::function<bool(const FileItem &)> &isRecorded)
{
    // A negative limit counts as 0. With 5 rows and limit 3 the excess is 2; if only one row
    // qualifies, 4 remain.
    const qsizetype excess = rows.size() - qMax(limit, 0);
    if (excess <= 0)
        return 0;
    // Rows are added at the end: the front holds the oldest.
    std::vector<bool> leaveOut(size_t(rows.size()), false);
    qsizetype chosen = 0;
    for (qsizetype i = 0; i < rows.size() && chosen < excess; ++i) {
        const FileItem &row = rows.at(i);
        if (row.status == FileStatus::completed && isRecorded(row)) {
            leaveOut[size_t(i)] = true;
            ++chosen;
        }
    }
    if (chosen == 0)
        return 0;
    QList<FileItem> kept;
    kept.reserve(rows.size() - chosen);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (!leaveOut[size_t(i)])
            kept.append(std::move(rows[i]));
    }
    rows = std::move(kept);
    return int(chosen);
}

} // namespace korvane
