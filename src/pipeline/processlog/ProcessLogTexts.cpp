/*
 * Builds the status lines for the log's tables and records, each a fixed text opening with a ✅ or
 * ❌ mark, followed where one is given by a file name, path or error. The functions keep no state
 * and write nothing themselves: they return the line, and the caller decides where it goes.
 */
#include "ProcessLogTexts.h"

namespace korvane {

QString unableToOpenLogLine()
{
    return QStringLiteral("❌ Unable to open database");
}

QString folderTableLine(bool ready)
{
    return ready ? QStringLiteral("✅ Folder license mapping table is ready")
                 : QStringLiteral("❌ Failed to create folder license mapping table");
}

QString fileTableLine(bool ready)
{
    return ready ? QStringLiteral("✅ File processing record table is ready")
                 : QStringLiteral("❌ Failed to create file processing record table");
}

QString folderRecordLine(bool inserted)
{
    return inserted ? QStringLiteral("✅ Insert record successfully") : QStringLiteral("❌ Failed to insert record");
}

QString fileRecordAddedLine(const QString &fileName)
{
    return QStringLiteral("✅ File processing record added successfully: ") + fileName;
}

// The error is appended as it comes, so an empty one leaves the line ending in "Error: ".
QString fileRecordFailedLine(const QString &fileName, const QString &error)
{
    return QStringLiteral("❌ Failed to add file processing record: ") + fileName + QStringLiteral(", Error: ") + error;
}

QString fileRecordRemovedLine(const QString &filePath)
{
    return QStringLiteral("✅ File processing record removed: ") + filePath;
}

} // namespace korvane
