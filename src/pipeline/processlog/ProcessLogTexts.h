#pragma once

#include <QString>

namespace korvane {

// The diagnostic lines every engine writes, word for word the same whatever
// holds the log: scripts and people reading the output cannot tell the
// engines apart by them.

QString unableToOpenLogLine();
// After creating (or finding) each of the two tables.
QString folderTableLine(bool ready);
QString fileTableLine(bool ready);
// After writing a watched sub-folder's row.
QString folderRecordLine(bool inserted);
QString fileRecordAddedLine(const QString &fileName);
QString fileRecordFailedLine(const QString &fileName, const QString &error);
QString fileRecordRemovedLine(const QString &filePath);

} // namespace korvane
