// The manual batches' files in a SQLite log: a table of their own, beside
// the two every copy of the tool reads, which stay as they are.

#include "SqliteConnection.h"
#include "SqliteProcessLog.h"

#include <sqlite3.h>

namespace korvane {

namespace {

// No column but the id is unique, so a file that runs in two batches gets two rows. IF NOT EXISTS
// lets this run before every insert.
const char kCreateManualBatchFiles[] = "CREATE TABLE IF NOT EXISTS Manual_Batch_Files ("
                                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                       "file_path TEXT NOT NULL, "
                                       "output_path TEXT NOT NULL, "
                                       "profile_id TEXT NOT NULL, "
                                       "license_profile TEXT NOT NULL, "
                                       "outcome TEXT NOT NULL, "
                                       "reason TEXT NOT NULL, "
                                       "process_time TEXT NOT NULL"
                                       ");";

// COUNT yields one row even when nothing matches, so a missing table reads as 0 and a missing row
// can only mean an error.
const char kHasManualBatchFiles[] =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'Manual_Batch_Files'";

// SQLite stamps the local time at the insert; the record's own `time` is not used.
const char kInsertManualBatchFile[] = "INSERT INTO Manual_Batch_Files (file_path, output_path, profile_id, "
                                      "license_profile, outcome, reason, process_time)\n"
                                      "VALUES (?, ?, ?, ?, ?, ?, datetime('now', 'localtime'));";

// The stored time sorts as text in time order but only to the second, so the id breaks ties: of
// rows 7 and 8 written in one second, 8 comes first.
const char kManualHistory[] = "SELECT file_path, output_path, profile_id, license_profile, outcome, reason, "
                              "process_time\n"
                              "FROM Manual_Batch_Files\n"
                              "ORDER BY process_time DESC, id DESC";

// These words are stored in the rows. Reading compares with this one alone, so changing it would
// turn completed rows already stored into failed ones.
const QString kCompleted = QStringLiteral("completed");
const QString kFailed = QStringLiteral("failed");

// Stands in when opening gave no connection and left no reason, so that the caller still has
// something to show.
QString orUnopenable(const QString &problem)
{
    return problem.isEmpty() ? QStringLiteral("unable to open database file") : problem;
}

} // namespace

bool SqliteProcessLog::createManualBatchTable(SqliteConnection &db)
{
    return db.execute(kCreateManualBatchFiles);
}

bool SqliteProcessLog::recordManualFile(const ManualBatchRecord &record, QString *problem)
{
    // Lets every early exit hand over its reason, if the caller wants one, and return false in one
    // statement.
    const auto fail = [problem](const QString &why) {
        if (problem)
            *problem = why;
        return false;
    };
    QString why;
    const std::unique_ptr<SqliteConnection> connection = openUsable(&why);
    if (!connection)
        return fail(orUnopenable(why));
    // A log written before manual batches were kept gets their table now.
    if (!createManualBatchTable(*connection))
        return fail(connection->errorMessage());
    // Declared after the connection so that it is finalized first: sqlite3_close refuses to close
    // a connection that still has statements.
    SqliteStatement statement = connection->prepare(kInsertManualBatchFile);
    if (!statement.isValid())
        return fail(connection->errorMessage());
    // The binds' results need no check: a parameter that failed to bind stays NULL, and the NOT
    // NULL columns then make the step fail. Empty text is not NULL and is accepted.
    statement.bindText(1, record.filePath);
    statement.bindText(2, record.outputPath);
    statement.bindText(3, record.licenseProfileId);
    statement.bindText(4, record.licenseProfileName);
    statement.bindText(5, record.completed ? kCompleted : kFailed);
    statement.bindText(6, record.reason);
    if (statement.step() != SQLITE_DONE)
        return fail(connection->errorMessage());
    return true;
}

ManualHistory SqliteProcessLog::manualHistory()
{
    ManualHistory history;
    const std::unique_ptr<SqliteConnection> connection = openUsable(&history.problem);
    if (!connection) {
        history.problem = orUnopenable(history.problem);
        return history;
    }
    // Reading changes nothing: a log without the table has no manual batches.
    {
        // The inner scope finalizes this statement before the rows are read.
        SqliteStatement has = connection->prepare(kHasManualBatchFiles);
        if (!has.isValid() || has.step() != SQLITE_ROW) {
            history.problem = connection->errorMessage();
            return history;
        }
        if (has.columnInt64(0) == 0) {
            history.readable = true;
            return history;
        }
    }
    SqliteStatement statement = connection->prepare(kManualHistory);
    if (!statement.isValid()) {
        history.problem = connection->errorMessage();
        return history;
    }
    for (;;) {
        const int step = statement.step();
        if (step == SQLITE_DONE)
            break;
        if (step != SQLITE_ROW) {
            history.problem = connection->errorMessage();
            // All or nothing: if the fourth step fails, the three records already read are
            // dropped, and `readable` stays false.
            history.records.clear();
            return history;
        }
        // The values follow the field order of ManualBatchRecord, which the SELECT's column order
        // must match.
        history.records.append({statement.columnText(0), statement.columnText(1), statement.columnText(2),
                                statement.columnText(3), statement.columnText(4) == kCompleted, statement.columnText(5),
                                statement.columnText(6)});
    }
    history.readable = true;
    return history;
}

} // namespace korvane
