/*
 * Supplies the processing log behind the ProcessLog interface as a SqliteProcessLog, by default on
 * a database file in the home folder.
 */
#include "ProcessLog.h"

#include "SqliteProcessLog.h"

#include <QDir>

namespace korvane {

QString defaultProcessLogPath()
{
    return QDir::homePath() + QStringLiteral("/FileProcessLogDB.db");
}

std::shared_ptr<ProcessLog> sqliteProcessLogAt(const QString &path)
{
    return std::make_shared<SqliteProcessLog>(path);
}

std::shared_ptr<ProcessLog> defaultProcessLog()
{
    return sqliteProcessLogAt(defaultProcessLogPath());
}

} // namespace korvane
