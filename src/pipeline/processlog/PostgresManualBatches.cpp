// The manual batches' files in the shared log: a table of their own
// (version 3 of the schema), read back newest first.

#include "PostgresConnection.h"
#include "PostgresProcessLog.h"
#include "PostgresStatements.h"

#include <QDateTime>
#include <QSysInfo>

namespace korvane {

using namespace pgsql;

namespace {

// These two words are the stored form of the outcome: recordManualFile writes one of them and
// manualHistory compares against kCompleted. Changing the spelling would make rows already in the
// table read as failed.
const QString kCompleted = QStringLiteral("completed");
const QString kFailed = QStringLiteral("failed");

} // namespace

bool PostgresProcessLog::recordManualFile(const ManualBatchRecord &record, QString *problem)
{
    std::unique_ptr<PostgresConnection> connection = take(problem);
    if (!connection)
        return false;
    // The paths are this machine's: the host tells whose they are.
    const PostgresResult result = connection->run(
        kInsertManualBatchFile,
        {text(record.filePath), text(record.outputPath), text(record.licenseProfileId), text(record.licenseProfileName),
         text(record.completed ? kCompleted : kFailed), text(record.reason), text(QSysInfo::machineHostName())});
    // Given back before the outcome is checked, so the success and failure paths share one call.
    // The result is still read afterwards and must not depend on the connection.
    giveBack(std::move(connection));
    if (!result.ok()) {
        if (problem)
            *problem = result.errorMessage();
        return false;
    }
    return true;
}

ManualHistory PostgresProcessLog::manualHistory()
{
    ManualHistory history;
    std::unique_ptr<PostgresConnection> connection = take(&history.problem);
    if (!connection)
        return history;
    const PostgresResult result = connection->run(kManualHistory);
    giveBack(std::move(connection));
    if (!result.ok()) {
        history.problem = result.errorMessage();
        return history;
    }
    history.records.reserve(result.rows());
    for (int row = 0; row < result.rows(); ++row) {
        // Columns are read by position, so the order must match the select list of kManualHistory:
        // 4 is the outcome, 5 the reason, 6 the time in whole seconds since the epoch. The time is
        // shown in this machine's time zone.
        const QDateTime time = QDateTime::fromSecsSinceEpoch(result.text(row, 6).toLongLong());
        history.records.append({result.text(row, 0), result.text(row, 1), result.text(row, 2), result.text(row, 3),
                                result.text(row, 4) == kCompleted, result.text(row, 5),
                                time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))});
    }
    history.readable = true;
    return history;
}

} // namespace korvane
