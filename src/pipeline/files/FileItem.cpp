/*
 * Turns file states into text and back, both directions relying on the one switch.
 */
#include "FileItem.h"

namespace korvane {

QString rawValue(FileStatus status)
{
    switch (status) {
    case FileStatus::pending:
        return QStringLiteral("pending");
    case FileStatus::processing:
        return QStringLiteral("processing");
    case FileStatus::completed:
        return QStringLiteral("completed");
    case FileStatus::failed:
        return QStringLiteral("failed");
    }
    return {};
}

std::optional<FileStatus> fileStatusFromRawValue(const QString &raw)
{
    // The comparison is case-sensitive, so "Pending" gives nullopt. A new state has to be added
    // here as well as in the switch.
    for (FileStatus s : {FileStatus::pending, FileStatus::processing, FileStatus::completed, FileStatus::failed}) {
        if (raw == rawValue(s))
            return s;
    }
    return std::nullopt;
}

} // namespace korvane
