/*
 * Keeps the mapped folders, processed files and failing files in one SQLite file. prepare()
 * creates the tables, and openUsable() is the gate for the other operations here: it opens the
 * file, fills an empty one through prepare() and checks that the two main tables answer.
 * openSession() hands such a connection to a SqliteSession, which runs its statements on it for as
 * long as the session lives; history(), failedFiles() and forget() each open one for a single
 * call. Several results carry a readable flag or an optional, so that a log that could not be read
 * is told apart from one that holds nothing.
 */
#include "SqliteProcessLog.h"

#include "Diagnostics.h"
#include "ProcessLogTexts.h"
#include "SqliteConnection.h"

#include <QSysInfo>
#include <QUuid>

#include <sqlite3.h>
#include <unistd.h>

#include <utility>

namespace korvane {

namespace {

// Nothing here makes folder_path unique, so a folder can have several rows; the lookups below take
// one with LIMIT 1. IF NOT EXISTS lets prepare() run again on a log that already has the table.
const char kCreateFolderLicenseMap[] = "CREATE TABLE IF NOT EXISTS Folder_License_Map ("
                                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                       "folder_name TEXT, "
                                       "folder_path TEXT, "
                                       "license_id TEXT, "
                                       "license_name TEXT, "
                                       "product_id TEXT, "
                                       "encrypted_profile_id TEXT"
                                       ");";

// UNIQUE on file_path carries a rule: a second insert for the same path fails, so recordFile()
// returns false for it and the first record stays as it was.
const char kCreateFileProcessDetails[] = "CREATE TABLE IF NOT EXISTS File_Process_Details ("
                                         "file_id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                         "file_name TEXT NOT NULL, "
                                         "file_path TEXT NOT NULL UNIQUE, "
                                         "profile_id TEXT NOT NULL, "
                                         "license_profile TEXT NOT NULL, "
                                         "process_time TEXT NOT NULL"
                                         ");";

// Also one of the two probes in openUsable(), where it is only prepared: that alone fails when the
// table is missing.
const char kIsFolderMapped[] = "SELECT 1 FROM Folder_License_Map WHERE folder_path = ? LIMIT 1";

const char kInsertFolderMapping[] = "INSERT INTO Folder_License_Map (folder_name, folder_path, license_id, "
                                    "license_name, product_id, encrypted_profile_id) VALUES (?, ?, ?, ?, ?, ?)";

const char kFolderMapping[] = "SELECT license_id, encrypted_profile_id\n"
                              "FROM Folder_License_Map\n"
                              "WHERE folder_path = ?\n"
                              "LIMIT 1";

const char kIsFileProcessed[] = "SELECT COUNT(*) FROM File_Process_Details WHERE file_path = ?;";

// Every path that begins with "<folder>/": the range ["<folder>/", "<folder>0")
// in the column's byte order ('0' follows '/'), which the UNIQUE index serves.
const char kRecordedFilesBelow[] = "SELECT file_path FROM File_Process_Details WHERE file_path >= ? AND file_path < ?";

const char kFolderNameForLicense[] = "SELECT folder_name FROM Folder_License_Map WHERE license_id = ? LIMIT 1";

// SQLite fills in the time itself, in the text form that the history filter and its sort order
// compare against.
const char kInsertFileRecord[] = "INSERT INTO File_Process_Details (file_name, file_path, profile_id, "
                                 "license_profile, process_time)\n"
                                 "VALUES (?, ?, ?, ?, datetime('now', 'localtime'));";

// Newest first; a NULL parameter turns its filter off. The time is local
// "YYYY-MM-DD HH:MM:SS", so a day compares as its first moment; the row id
// orders rows of the same second.
const char kHistory[] = "SELECT file_path, file_name, license_profile, profile_id, process_time\n"
                        "FROM File_Process_Details\n"
                        "WHERE (?1 IS NULL OR license_profile = ?1) AND (?2 IS NULL OR process_time >= ?2)\n"
                        "ORDER BY process_time DESC, file_id DESC";

const char kForgetFile[] = "DELETE FROM File_Process_Details WHERE file_path = ?";

// Failing files, in a table of their own beside the two that every copy of
// the tool reads: how often a file failed since it last changed, and when
// it may be tried again (UTC, ISO 8601 with milliseconds; empty: at the next
// look).
const char kCreateFailedFiles[] = "CREATE TABLE IF NOT EXISTS Korvane_Failed_Files ("
                                  "file_path TEXT PRIMARY KEY, "
                                  "file_size INTEGER NOT NULL, "
                                  "modified_ns INTEGER NOT NULL, "
                                  "inode INTEGER NOT NULL, "
                                  "failures INTEGER NOT NULL, "
                                  "next_try TEXT NOT NULL"
                                  ");";
// Only ever prepared, never stepped: preparing fails if the table does not exist, which is all
// openUsable() wants to know.
const char kHasFailedFiles[] = "SELECT 1 FROM Korvane_Failed_Files LIMIT 0";
const char kLookUpFailure[] = "SELECT file_size, modified_ns, inode, failures, next_try FROM Korvane_Failed_Files "
                              "WHERE file_path = ?";
// file_path is the primary key, so storing a failure again replaces the whole row. The count is
// not added up here; the caller passes the new total.
const char kStoreFailure[] = "INSERT OR REPLACE INTO Korvane_Failed_Files (file_path, file_size, modified_ns, inode, "
                             "failures, next_try) VALUES (?, ?, ?, ?, ?, ?)";
const char kClearFailure[] = "DELETE FROM Korvane_Failed_Files WHERE file_path = ?";
// An empty next_try sorts before any time, so files due at the next look come first. The others
// follow in order of time, because their texts are all UTC in one fixed layout.
const char kFailedFiles[] = "SELECT file_path, file_size, modified_ns, inode, failures, next_try "
                            "FROM Korvane_Failed_Files ORDER BY next_try, file_path";

// Converting to UTC first keeps the texts comparable: 12:00 at two hours ahead of UTC is written
// as 10:00 with a trailing Z, and sorts as such.
QString nextTryText(const std::optional<QDateTime> &nextTry)
{
    return nextTry ? nextTry->toUTC().toString(Qt::ISODateWithMs) : QString();
}

// Text that does not parse is treated like empty text, so a damaged value makes the file due at
// the next look instead of holding it back.
std::optional<QDateTime> nextTryFrom(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    return time.toUTC();
}

// Columns file_size, modified_ns, inode, failures, next_try from `first` on.
FileFailure failureFrom(const SqliteStatement &statement, const QString &filePath, int first)
{
    // `first` is 0 when the query selects only these five columns, as in lookUpFailure(), and 1
    // when file_path comes before them, as in failedFiles(). The inode is cast back to unsigned
    // here, undoing the signed cast in storeFailure().
    return FileFailure{filePath,
                       statement.columnInt64(first),
                       statement.columnInt64(first + 1),
                       quint64(statement.columnInt64(first + 2)),
                       int(statement.columnInt64(first + 3)),
                       nextTryFrom(statement.columnText(first + 4))};
}

// A session holds one connection for the pass, opened when the session is
// made and known then to reach both tables.
class SqliteSession : public ProcessLogSession
{
public:
    // The methods use the connection without a null check, so it must not be null; openSession()
    // returns before getting here when it has none.
    explicit SqliteSession(std::unique_ptr<SqliteConnection> connection)
        : m_held(std::move(connection))
    {
        m_held->setKeepPrepared(true);
    }

    // The result has four levels: not readable, readable but not mapped, mapped without a licence,
    // and mapped with one. Each early return leaves the lookup at the level reached so far.
    FolderLookup lookUpFolder(const QString &folderPath) override
    {
        SqliteConnection &db = *m_held;
        FolderLookup lookup;
        if (!db.isOpen())
            return lookup;
        {
            // The inner block ends this statement before the second query is asked for.
            SqliteStatement statement = db.statement(kIsFolderMapped);
            if (!statement.isValid())
                return lookup;
            statement.bindText(1, folderPath);
            const int step = statement.step();
            if (step != SQLITE_ROW && step != SQLITE_DONE)
                return lookup;
            // Finding no row is an answer too: SQLITE_DONE means the log was read and the folder
            // is not in it. Any other code has already returned with readable still false.
            lookup.readable = true;
            lookup.mapped = step == SQLITE_ROW;
        }
        if (!lookup.mapped)
            return lookup;
        SqliteStatement statement = db.statement(kFolderMapping);
        if (!statement.isValid())
            return lookup;
        statement.bindText(1, folderPath);
        if (statement.step() != SQLITE_ROW)
            return lookup;
        FolderLicense license{statement.columnText(0), statement.columnText(1)};
        // A row with an empty license_id counts as mapped but yields no licence. An empty
        // encrypted_profile_id is not checked and is passed on as it is.
        if (!license.licenseId.isEmpty())
            lookup.license = license;
        return lookup;
    }

    // Always inserts and never looks for an earlier row, so a caller that wants one row per folder
    // has to call lookUpFolder() first. Success and failure both write a diagnostic line.
    bool recordFolder(const FolderRecord &record) override
    {
        SqliteConnection &db = *m_held;
        if (!db.isOpen()) {
            writeDiagnostic(unableToOpenLogLine());
            return false;
        }
        SqliteStatement statement = db.statement(kInsertFolderMapping);
        if (!statement.isValid()) {
            writeDiagnostic(QStringLiteral("❌ Preprocessing failed"));
            return false;
        }
        statement.bindText(1, record.folderName);
        statement.bindText(2, record.folderPath);
        statement.bindText(3, record.licenseId);
        // The folder name is bound twice, as folder_name and as license_name: in this log the
        // licence carries the name of its folder.
        statement.bindText(4, record.folderName);
        statement.bindText(5, record.productId);
        statement.bindText(6, record.packagerParameter);
        const bool inserted = statement.step() == SQLITE_DONE;
        writeDiagnostic(folderRecordLine(inserted));
        return inserted;
    }

    // Its one watcher keeps a folder being provisioned in its own memory:
    // the tables stay as every copy of the tool reads them.
    ProvisioningLookup lookUpProvisioning(const QString &) override { return {true, std::nullopt}; }
    bool storeProvisioning(const FolderProvisioning &) override { return true; }

    // Gives the recorded paths at any depth below the folder. An empty set means that none are
    // recorded; nullopt means that the log could not be read to the end.
    std::optional<QSet<QString>> recordedFilesBelow(const QString &folderPath) override
    {
        SqliteConnection &db = *m_held;
        if (!db.isOpen())
            return std::nullopt;
        SqliteStatement statement = db.statement(kRecordedFilesBelow);
        if (!statement.isValid())
            return std::nullopt;
        // The folder must come without a trailing slash, since one is added here. For "/data/in"
        // the bounds are "/data/in/" and "/data/in0": "/data/in/sub/a.txt" falls between them,
        // while "/data/in2/a.txt" and "/data/in-old/a.txt" do not.
        statement.bindText(1, folderPath + u'/');
        statement.bindText(2, folderPath + u'0');
        QSet<QString> paths;
        for (;;) {
            const int step = statement.step();
            if (step == SQLITE_DONE)
                return paths;
            // Paths gathered so far are dropped, because a partial set would make recorded files
            // look unrecorded.
            if (step != SQLITE_ROW)
                return std::nullopt;
            paths.insert(statement.columnText(0));
        }
    }

    bool isFileRecorded(const QString &filePath) override
    {
        SqliteConnection &db = *m_held;
        if (!db.isOpen())
            return false;
        SqliteStatement statement = db.statement(kIsFileProcessed);
        if (!statement.isValid())
            return false;
        statement.bindText(1, filePath);
        // COUNT(*) gives one row even when nothing matches, so an unknown path shows as 0 and not
        // as SQLITE_DONE. A failed step answers false as well.
        return statement.step() == SQLITE_ROW && statement.columnInt64(0) > 0;
    }

    // An empty string stands for a failed query, an unknown licence and an empty name alike. If
    // several folders share the licence, the query sets no order, so which name comes back is not
    // fixed.
    QString folderNameForLicense(const QString &licenseId) override
    {
        SqliteConnection &db = *m_held;
        if (!db.isOpen())
            return QString();
        SqliteStatement statement = db.statement(kFolderNameForLicense);
        if (!statement.isValid())
            return QString();
        statement.bindText(1, licenseId);
        if (statement.step() != SQLITE_ROW)
            return QString();
        return statement.columnText(0);
    }

    // Returns true only when this call added the row. A path that is already recorded violates the
    // UNIQUE column and ends in the failure line below, with SQLite's own message.
    bool recordFile(const FileRecord &record) override
    {
        SqliteConnection &db = *m_held;
        if (!db.isOpen())
            return false;
        SqliteStatement statement = db.statement(kInsertFileRecord);
        if (!statement.isValid())
            return false;
        statement.bindText(1, record.fileName);
        statement.bindText(2, record.filePath);
        statement.bindText(3, record.profileId);
        statement.bindText(4, record.licenseProfileName);
        if (statement.step() == SQLITE_DONE) {
            writeDiagnostic(fileRecordAddedLine(record.fileName));
            return true;
        }
        writeDiagnostic(fileRecordFailedLine(record.fileName, db.errorMessage()));
        return false;
    }

    // One SQLite file has one user at a time: nothing to hold or claim
    // beyond what the file says.
    bool isShared() const override { return false; }
    // Hands back a hold object and not null, although there is nothing to hold.
    std::unique_ptr<FolderHold> holdFolder(const QString &) override { return std::make_unique<FolderHold>(); }

    // The answer comes from the file records alone and nothing is written, so a second claim is
    // granted as well until recordFile() has added the row. That is also why releaseFile() has
    // nothing to undo.
    FileClaim claimFile(const QString &filePath) override
    {
        return isFileRecorded(filePath) ? FileClaim::taken : FileClaim::granted;
    }

    void releaseFile(const QString &) override {}
    std::optional<std::chrono::milliseconds> claimRenewalInterval() const override { return std::nullopt; }
    bool renewClaims() override { return true; }
    bool holdsClaim(const QString &) override { return true; }
    // A SQLite log that fails says so statement by statement.
    QString failure() const override { return QString(); }
    bool keepClaim(const QString &) override { return true; }

    // With readable true and no failure set, the file has no failures on record; with readable
    // false, nothing is known about it.
    FailureLookup lookUpFailure(const QString &filePath) override
    {
        FailureLookup lookup;
        SqliteConnection &db = *m_held;
        if (!db.isOpen())
            return lookup;
        SqliteStatement statement = db.statement(kLookUpFailure);
        if (!statement.isValid())
            return lookup;
        statement.bindText(1, filePath);
        const int step = statement.step();
        if (step != SQLITE_ROW && step != SQLITE_DONE)
            return lookup;
        lookup.readable = true;
        if (step == SQLITE_ROW)
            lookup.failure = failureFrom(statement, filePath, 0);
        return lookup;
    }

    bool storeFailure(const FileFailure &failure) override
    {
        SqliteConnection &db = *m_held;
        if (!db.isOpen())
            return false;
        SqliteStatement statement = db.statement(kStoreFailure);
        if (!statement.isValid())
            return false;
        // Numbers as text: the columns' INTEGER affinity stores them as integers.
        statement.bindText(1, failure.filePath);
        statement.bindText(2, QString::number(failure.size));
        statement.bindText(3, QString::number(failure.modifiedNs));
        // SQLite integers are signed 64-bit, and larger digits would be stored as a floating-point
        // number and lose precision. The cast keeps all the bits: 18446744073709551615 is stored
        // as -1, and failureFrom() turns it back.
        statement.bindText(4, QString::number(qint64(failure.inode)));
        statement.bindText(5, QString::number(failure.failures));
        statement.bindText(6, nextTryText(failure.nextTry));
        return statement.step() == SQLITE_DONE;
    }

    // True means that the statement ran, not that a row was there: deleting a path without
    // failures succeeds too.
    bool clearFailure(const QString &filePath) override
    {
        SqliteConnection &db = *m_held;
        if (!db.isOpen())
            return false;
        SqliteStatement statement = db.statement(kClearFailure);
        if (!statement.isValid())
            return false;
        statement.bindText(1, filePath);
        return statement.step() == SQLITE_DONE;
    }

private:
    std::unique_ptr<SqliteConnection> m_held;
};

} // namespace

// Only stores the path and builds the name; the file is not touched until prepare() or another
// operation opens it. The random part, the first eight hex digits of a UUID, keeps names apart
// when a process id is used again or one process makes two logs.
SqliteProcessLog::SqliteProcessLog(QString databasePath)
    : m_databasePath(std::move(databasePath))
    , m_worker(QSysInfo::machineHostName() + u'/' + QString::number(::getpid()) + u'/'
               + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8))
{
}

// Can run any number of times, since each statement creates only what is missing. openUsable()
// calls it again when it finds a database without any tables.
void SqliteProcessLog::prepare()
{
    SqliteConnection db(m_databasePath);
    if (!db.isOpen()) {
        writeDiagnostic(unableToOpenLogLine());
        return;
    }
    // The second table is tried even if the first fails, so each gets its own diagnostic line.
    writeDiagnostic(folderTableLine(db.execute(kCreateFolderLicenseMap)));
    writeDiagnostic(fileTableLine(db.execute(kCreateFileProcessDetails)));
    // Watching's own bookkeeping: no line of its own, the two above say
    // whether the log is ready.
    db.execute(kCreateFailedFiles);
}

// The caller owns the returned connection. `problem` may be null and is written only on failure,
// so a caller's text stays untouched on success.
std::unique_ptr<SqliteConnection> SqliteProcessLog::openUsable(QString *problem)
{
    auto connection = std::make_unique<SqliteConnection>(m_databasePath);
    const auto fail = [&](const QString &why) -> std::unique_ptr<SqliteConnection> {
        if (problem)
            *problem = why;
        return nullptr;
    };
    if (!connection->isOpen())
        return fail(connection->errorMessage());
    // A log that is not there yet (the home folder could not hold it at the
    // start, or it was removed) gets its tables, as at the start; one that
    // holds anything else is left alone.
    bool empty = false;
    {
        SqliteStatement count = connection->prepare("SELECT COUNT(*) FROM sqlite_master");
        // If the count itself fails, `empty` stays false and no tables are made; the probes below
        // then meet the trouble and report it.
        empty = count.isValid() && count.step() == SQLITE_ROW && count.columnInt64(0) == 0;
    }
    if (empty) {
        // Lets go of this connection first, because prepare() opens its own on the same file; a
        // new one is opened afterwards.
        connection.reset();
        prepare();
        connection = std::make_unique<SqliteConnection>(m_databasePath);
        if (!connection->isOpen())
            return fail(connection->errorMessage());
    }
    // Both tables must answer: a corrupt file, a missing table or a lock held
    // past the busy timeout shows here, before anything is provisioned.
    for (const char *probe : {kIsFolderMapped, kIsFileProcessed}) {
        // Preparing compiles the query against the tables, so it is enough to show that they can
        // be reached. The probes are never stepped and read no rows.
        if (!connection->prepare(probe).isValid())
            return fail(connection->errorMessage());
    }
    // A log made by an older version gets the failing files' table; one
    // that cannot take it still records, and watching remembers failures
    // itself.
    if (!connection->prepare(kHasFailedFiles).isValid())
        connection->execute(kCreateFailedFiles);
    return connection;
}

std::unique_ptr<ProcessLogSession> SqliteProcessLog::openSession(QString *problem)
{
    std::unique_ptr<SqliteConnection> connection = openUsable(problem);
    if (!connection)
        return nullptr;
    return std::make_unique<SqliteSession>(std::move(connection));
}

namespace {

// A connection that could not be made has no error message of its own.
QString orUnopenable(const QString &problem)
{
    return problem.isEmpty() ? QStringLiteral("unable to open database file") : problem;
}

} // namespace

// readable turns true only after the last row was read. Rows are gathered in a local list, so a
// read that breaks off returns the problem and no records.
History SqliteProcessLog::history(const HistoryQuery &query)
{
    History history;
    const std::unique_ptr<SqliteConnection> connection = openUsable(&history.problem);
    if (!connection) {
        history.problem = orUnopenable(history.problem);
        return history;
    }
    SqliteStatement statement = connection->prepare(kHistory);
    if (!statement.isValid()) {
        history.problem = connection->errorMessage();
        return history;
    }
    // An unbound parameter is NULL: that filter is off.
    if (query.folder)
        statement.bindText(1, *query.folder);
    if (query.since)
        statement.bindText(2, query.since->toString(Qt::ISODate));
    QList<HistoryRecord> records;
    for (;;) {
        const int step = statement.step();
        if (step == SQLITE_DONE)
            break;
        if (step != SQLITE_ROW) {
            history.problem = connection->errorMessage();
            return history;
        }
        // The fields are filled by position, so their order must match the SELECT in kHistory:
        // path, name, licence profile, profile id, time.
        records.append({statement.columnText(0), statement.columnText(1), statement.columnText(2),
                        statement.columnText(3), statement.columnText(4)});
    }
    history.readable = true;
    history.records = std::move(records);
    return history;
}

FailedFiles SqliteProcessLog::failedFiles()
{
    FailedFiles failed;
    const std::unique_ptr<SqliteConnection> connection = openUsable(&failed.problem);
    if (!connection) {
        failed.problem = orUnopenable(failed.problem);
        return failed;
    }
    SqliteStatement statement = connection->prepare(kFailedFiles);
    if (!statement.isValid()) {
        failed.problem = connection->errorMessage();
        return failed;
    }
    for (;;) {
        const int step = statement.step();
        if (step == SQLITE_DONE)
            break;
        if (step != SQLITE_ROW) {
            failed.problem = connection->errorMessage();
            // Rows go straight into the result here, so a read that breaks off has to empty the
            // list again.
            failed.files.clear();
            return failed;
        }
        // Column 0 is the path, so the five failure columns start at 1.
        failed.files.append(failureFrom(statement, statement.columnText(0), 1));
    }
    failed.readable = true;
    return failed;
}

ForgetResult SqliteProcessLog::forget(const QString &filePath, QString *problem)
{
    // Collected locally because `problem` may be null, and because an empty reason still has to go
    // through orUnopenable().
    QString why;
    const std::unique_ptr<SqliteConnection> connection = openUsable(&why);
    if (!connection) {
        if (problem)
            *problem = orUnopenable(why);
        return ForgetResult::logUnusable;
    }
    SqliteStatement statement = connection->prepare(kForgetFile);
    if (statement.isValid())
        statement.bindText(1, filePath);
    if (!statement.isValid() || statement.step() != SQLITE_DONE) {
        if (problem)
            *problem = connection->errorMessage();
        return ForgetResult::logUnusable;
    }
    // Read before the next DELETE runs, since SQLite keeps only the count of the latest change.
    int removed = connection->changes();
    // Its failures go too: forgotten, it is tried at the next look. A log
    // without their table has none.
    if (SqliteStatement cleared = connection->prepare(kClearFailure); cleared.isValid()) {
        cleared.bindText(1, filePath);
        if (cleared.step() != SQLITE_DONE) {
            if (problem)
                *problem = connection->errorMessage();
            return ForgetResult::logUnusable;
        }
        removed += connection->changes();
    }
    // The sum covers both tables: a file with a record and failures gives 2, one with failures
    // only gives 1 and still counts as removed, and 0 means that neither table knew the path.
    if (removed == 0)
        return ForgetResult::noRecord;
    writeDiagnostic(fileRecordRemovedLine(filePath));
    return ForgetResult::removed;
}

} // namespace korvane
