#include "ProcessLog.h"

#include "PostgresProcessLog.h"
#include "SqliteProcessLog.h"

#include <QDir>

namespace korvane {

QString defaultProcessLogPath()
{
    return QDir::homePath() + QStringLiteral("/FileProcessLogDB.db");
}

bool isPostgresAddress(const QString &where)
{
    return where.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)
           || where.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
}

std::shared_ptr<ProcessLog> sqliteProcessLogAt(const QString &path)
{
    return std::make_shared<SqliteProcessLog>(path);
}

std::shared_ptr<ProcessLog> processLogAt(const QString &where, const ProcessLogOptions &options)
{
    QString chosen = where.isEmpty() ? qEnvironmentVariable("KORVANE_PROCESS_LOG") : where;
    if (chosen.isEmpty())
        chosen = defaultProcessLogPath();
    if (isPostgresAddress(chosen))
        return std::make_shared<PostgresProcessLog>(chosen, options);
    return sqliteProcessLogAt(chosen);
}

std::shared_ptr<ProcessLog> defaultProcessLog()
{
    return processLogAt(QString());
}

} // namespace korvane
