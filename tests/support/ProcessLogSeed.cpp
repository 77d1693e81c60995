/*
 * Collects folder and file rows in memory and writes them straight into a processing log's tables,
 * through SQLite or libpq depending on the engine that the address opens. The chained calls only
 * append; no log is touched until writeTo(), which has the engine prepare its tables and then
 * hands over to one of two writers. Each writer opens a connection of its own and puts folders
 * before files in one transaction, so a row that fails leaves none of the seed's rows behind. The
 * reason for a failure goes out through `problem`, while false travels up the return values.
 * Writing keeps the collected rows, so a second writeTo() inserts them again.
 */
#include "ProcessLogSeed.h"

#include "PostgresProcessLog.h"
#include "SqliteProcessLog.h"

#include <QDateTime>
#include <QFile>
#include <QScopeGuard>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace korvane::testing {

namespace {

// Returns false in every case, so a caller can store the reason and leave in one expression; a
// null `problem` drops the reason.
bool failed(QString *problem, const QString &why)
{
    if (problem)
        *problem = why;
    return false;
}

// ?1 twice: license_name is the folder name, as provisioning writes it.
const char kSqliteFolder[] = "INSERT INTO Folder_License_Map (folder_name, folder_path, license_id, license_name, "
                             "product_id, encrypted_profile_id) VALUES (?1, ?2, ?3, ?1, ?4, ?5)";
// A NULL ?5 falls through COALESCE to the current local time; a given time is stored as it stands.
const char kSqliteFile[] = "INSERT INTO File_Process_Details (file_name, file_path, profile_id, license_profile, "
                           "process_time) VALUES (?1, ?2, ?3, ?4, COALESCE(?5, datetime('now', 'localtime')))";

// One prepared statement run once per row, inside the caller's transaction.
class SqliteRows
{
public:
    SqliteRows(sqlite3 *db, const char *sql)
        : m_db(db)
    {
        // A failed prepare leaves the statement null; insert() then returns false and error()
        // gives SQLite's message for it.
        sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr);
    }
    ~SqliteRows() { sqlite3_finalize(m_statement); }
    SqliteRows(const SqliteRows &) = delete;
    SqliteRows &operator=(const SqliteRows &) = delete;

    // A null QString among `values` binds SQL NULL.
    bool insert(const QStringList &values)
    {
        if (!m_statement)
            return false;
        // SQLite counts parameters from 1, so values[0] goes to ?1. The order of `values` must
        // follow the numbers in the SQL.
        for (int i = 0; i < values.size(); ++i) {
            if (values[i].isNull()) {
                sqlite3_bind_null(m_statement, i + 1);
            } else {
                const QByteArray text = values[i].toUtf8();
                // SQLITE_TRANSIENT makes SQLite copy the bytes, because `text` is gone before the
                // statement runs.
                sqlite3_bind_text(m_statement, i + 1, text.constData(), int(text.size()), SQLITE_TRANSIENT);
            }
        }
        const bool done = sqlite3_step(m_statement) == SQLITE_DONE;
        // Without the reset the next row could not be bound. Old bindings survive it, so each row
        // has to bind every parameter again.
        sqlite3_reset(m_statement);
        return done;
    }
    QString error() const { return QString::fromUtf8(sqlite3_errmsg(m_db)); }

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_statement = nullptr;
};

// Bound as text: an empty value stays '' rather than becoming NULL.
QString notNull(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

// COPY's text format: a backslash, tab or line break in a value escaped.
QByteArray copyField(const QString &value)
{
    QByteArray field = value.toUtf8();
    // The backslash goes first: done after the tab, it would double the backslash of the new "\t"
    // and the server would read a backslash and a "t". It also keeps a value of "\N" from being
    // read as NULL.
    field.replace('\\', "\\\\").replace('\t', "\\t").replace('\n', "\\n").replace('\r', "\\r");
    return field;
}

bool runCommand(PGconn *db, const char *sql, QString *problem)
{
    PGresult *result = PQexec(db, sql);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return ok || failed(problem, QString::fromUtf8(PQerrorMessage(db)));
}

// Sends all rows as one block: the COPY statement must first put the connection into copy-in
// state, then come the data and the end mark, and the server's verdict on the rows arrives only in
// the result after that.
bool copyRows(PGconn *db, const QByteArray &copy, const QByteArray &rows, QString *problem)
{
    PGresult *started = PQexec(db, copy.constData());
    const bool copying = PQresultStatus(started) == PGRES_COPY_IN;
    PQclear(started);
    if (!copying)
        return failed(problem, QString::fromUtf8(PQerrorMessage(db)));
    bool ok = PQputCopyData(db, rows.constData(), int(rows.size())) == 1 && PQputCopyEnd(db, nullptr) == 1;
    PGresult *ended = PQgetResult(db);
    ok = ok && PQresultStatus(ended) == PGRES_COMMAND_OK;
    PQclear(ended);
    // libpq takes no new command until PQgetResult has returned null, so the rest is read off even
    // after an error.
    while (PGresult *rest = PQgetResult(db))
        PQclear(rest);
    return ok || failed(problem, QString::fromUtf8(PQerrorMessage(db)));
}

// The local time as the server takes it whatever its time zone; 'now' (the
// transaction's start) when not given.
std::optional<QByteArray> postgresTime(const QString &localTime)
{
    if (localTime.isEmpty())
        return QByteArray("now");
    const QDateTime time = QDateTime::fromString(localTime, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!time.isValid())
        return std::nullopt;
    // On a machine two hours ahead of UTC, "2000-01-01 00:00:00" becomes "1999-12-31 22:00:00+00".
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss+00")).toUtf8();
}

} // namespace

// Returns the seed itself, as the three calls below do, so that calls can be chained.
ProcessLogSeed &ProcessLogSeed::folder(const FolderRecord &record)
{
    m_folders.append(record);
    return *this;
}

ProcessLogSeed &ProcessLogSeed::file(const SeededFile &record)
{
    m_files.append(record);
    return *this;
}

ProcessLogSeed &ProcessLogSeed::folders(QList<FolderRecord> records)
{
    m_folders.append(std::move(records));
    return *this;
}

ProcessLogSeed &ProcessLogSeed::files(QList<SeededFile> records)
{
    m_files.append(std::move(records));
    return *this;
}

bool ProcessLogSeed::writeTo(const QString &address, QString *problem) const
{
    // Empty would be the user's own log.
    if (address.isEmpty())
        return failed(problem, QStringLiteral("no address for the seeded log"));
    const std::shared_ptr<ProcessLog> log = openProcessLog(address);
    // Has to come before the writers: they only insert, and the SQLite one does not create a
    // missing file.
    log->prepare();
    // The engine's actual type picks the writer, so the address is not parsed a second time here.
    if (const auto *sqlite = dynamic_cast<const SqliteProcessLog *>(log.get()))
        return writeToSqlite(sqlite->databasePath(), problem);
    if (dynamic_cast<const PostgresProcessLog *>(log.get()))
        return writeToPostgres(address, problem);
    return failed(problem, QStringLiteral("no seed for the log at %1").arg(log->location()));
}

bool ProcessLogSeed::writeToSqlite(const QString &path, QString *problem) const
{
    sqlite3 *db = nullptr;
    const bool opened =
        sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    // Set up before the check, since SQLite usually hands out a handle even when opening fails,
    // and that handle carries the message and needs closing.
    const auto close = qScopeGuard([db] { sqlite3_close(db); });
    if (!opened)
        return failed(problem, QString::fromUtf8(sqlite3_errmsg(db)));
    // `log` in writeTo() is still alive at this point, and others may hold the file too; a lock is
    // waited for up to five seconds.
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return failed(problem, QString::fromUtf8(sqlite3_errmsg(db)));
    // A lambda, so that both statements are finalized on every way out, before the COMMIT or
    // ROLLBACK and before the close, which SQLite refuses while statements are open.
    const auto written = [&] {
        SqliteRows folders(db, kSqliteFolder);
        for (const FolderRecord &row : m_folders) {
            if (!folders.insert({notNull(row.folderName), notNull(row.folderPath), notNull(row.licenseId),
                                 notNull(row.productId), notNull(row.packagerParameter)}))
                return failed(problem, folders.error());
        }
        SqliteRows files(db, kSqliteFile);
        for (const SeededFile &row : m_files) {
            // Only the time may be bound as NULL, which picks the SQL's default; an empty string
            // would be stored as the time.
            if (!files.insert({notNull(row.fileName), notNull(row.filePath), notNull(row.profileId),
                               notNull(row.licenseProfile), row.processTime.isEmpty() ? QString() : row.processTime}))
                return failed(problem, files.error());
        }
        return true;
    };
    if (!written()) {
        // `problem` was filled in by the lambda, so the rollback's own outcome does not replace
        // the reason.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK
           || failed(problem, QString::fromUtf8(sqlite3_errmsg(db)));
}

// Builds the text of both COPY blocks before BEGIN, so a time that cannot be read ends the call
// before any row is sent. When a later step fails, the COMMIT is skipped and closing the
// connection rolls the transaction back.
bool ProcessLogSeed::writeToPostgres(const QString &uri, QString *problem) const
{
    PGconn *db = PQconnectdb(uri.toUtf8().constData());
    const auto finish = qScopeGuard([db] { PQfinish(db); });
    if (PQstatus(db) != CONNECTION_OK)
        return failed(problem, QString::fromUtf8(PQerrorMessage(db)));
    QByteArray folders;
    for (const FolderRecord &row : m_folders) {
        // The fields follow the column list of the COPY below, with the folder name a second time
        // for license_name.
        folders += copyField(row.folderName) + '\t' + copyField(row.folderPath) + '\t' + copyField(row.licenseId) + '\t'
                   + copyField(row.folderName) + '\t' + copyField(row.productId) + '\t'
                   + copyField(row.packagerParameter) + '\n';
    }
    // The time column only when a row gives one: the server's default
    // otherwise, as the engine writes rows.
    const bool timed =
        std::any_of(m_files.begin(), m_files.end(), [](const SeededFile &row) { return !row.processTime.isEmpty(); });
    QByteArray files;
    files.reserve(m_files.size() * 96);
    for (const SeededFile &row : m_files) {
        files += copyField(row.fileName) + '\t' + copyField(row.filePath) + '\t' + copyField(row.profileId) + '\t'
                 + copyField(row.licenseProfile);
        if (timed) {
            // Once one row has a time, every line needs the field: of two files with only the
            // first timed, the second gets "now".
            const std::optional<QByteArray> time = postgresTime(row.processTime);
            if (!time)
                return failed(problem, QStringLiteral("not a local time: %1").arg(row.processTime));
            files += '\t' + *time;
        }
        files += '\n';
    }
    // Must match the lines built above: five columns when `timed`, otherwise four.
    const QByteArray fileColumns = timed ? "file_name, file_path, profile_id, license_profile, process_time"
                                         : "file_name, file_path, profile_id, license_profile";
    // In one transaction, with fresh planner statistics for the passes that
    // read the rows.
    return runCommand(db, "BEGIN", problem)
           && copyRows(db,
                       "COPY folder_license_map (folder_name, folder_path, license_id, license_name, product_id, "
                       "encrypted_profile_id) FROM STDIN",
                       folders, problem)
           && copyRows(db, "COPY file_process_details (" + fileColumns + ") FROM STDIN", files, problem)
           && runCommand(db, "COMMIT", problem)
           && runCommand(db, "ANALYZE folder_license_map, file_process_details", problem);
}

// Seeds one file and no folders. The null licence profile is stored as an empty string, and the
// reason for a failure is not passed on.
bool recordFile(const QString &address, const QString &filePath, const QString &profileId)
{
    return ProcessLogSeed()
        .file({QStringLiteral("x"), filePath, profileId, QString(), QStringLiteral("2000-01-01 00:00:00")})
        .writeTo(address);
}

} // namespace korvane::testing
