#include "ProcessLog.h"

#include "PostgresProcessLog.h"
#include "SqliteProcessLog.h"

#include <QDir>
#include <QFileInfo>

namespace korvane {

namespace {

// An engine reached by a URI: its log for the address, or null when the
// address is not one of its schemes.
using UriEngine = std::shared_ptr<ProcessLog> (*)(const QString &address, const ProcessLogOptions &options);

} // namespace

std::shared_ptr<ProcessLog> openProcessLog(const QString &address, const ProcessLogOptions &options)
{
    QString chosen = address.isEmpty() ? qEnvironmentVariable("KORVANE_PROCESS_LOG") : address;
    if (chosen.isEmpty())
        chosen = QDir::homePath() + QStringLiteral("/FileProcessLogDB.db");
    // Another engine is one more entry here.
    for (const UriEngine engine : {&postgresProcessLogAt}) {
        if (std::shared_ptr<ProcessLog> log = engine(chosen, options))
            return log;
    }
    return std::make_shared<SqliteProcessLog>(QDir::cleanPath(QFileInfo(chosen).absoluteFilePath()));
}

} // namespace korvane
