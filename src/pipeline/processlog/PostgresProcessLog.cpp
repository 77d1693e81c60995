/*
 * Connects the processing log to PostgreSQL: brings the schema up to date, lends out connections,
 * and answers the history, failure and forget requests. Work on the database goes through take,
 * which passes on a connection only after ensureSchema accepts it, and ends with giveBack, which
 * refills the single idle slot guarded by m_idleMutex. Between the two a connection belongs to one
 * caller, so statements run without that lock. Rows may name files by library key, so
 * learnRootsOfThisHost has to run before m_keys translates between keys and paths.
 */
#include "PostgresProcessLog.h"

#include "Diagnostics.h"
#include "LibraryKeyedSession.h"
#include "LibraryMarker.h"
#include "PostgresConnection.h"
#include "PostgresSession.h"
#include "PostgresStatements.h"
#include "ProcessLogTexts.h"

#include <QDateTime>
#include <QSysInfo>
#include <QTimeZone>
#include <QUuid>

#include <unistd.h>
#include <utility>
#include <vector>

namespace korvane {

using namespace pgsql;

namespace {

// Gives names like "host/4121/9f3c02ab". The random part keeps two logs in one process apart, and
// a process that is given the number of an earlier one.
QString newWorkerName()
{
    return QSysInfo::machineHostName() + u'/' + QString::number(::getpid()) + u'/'
           + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

} // namespace

std::shared_ptr<ProcessLog> postgresProcessLogAt(const QString &address, const ProcessLogOptions &options)
{
    const bool isUri = address.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)
                       || address.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
    if (!isUri)
        return nullptr;
    return std::make_shared<PostgresProcessLog>(address, options);
}

// The shown location is made from m_uri, not from the moved-from parameter, so m_uri must stay
// declared before m_shownLocation. Nothing connects until prepare or take.
PostgresProcessLog::PostgresProcessLog(QString uri, ProcessLogOptions options)
    : m_uri(std::move(uri))
    , m_shownLocation(withoutPassword(m_uri))
    , m_options(options)
    , m_worker(newWorkerName())
{
}

// Defined here because the header only forward-declares PostgresConnection, and destroying m_idle
// needs the complete type.
PostgresProcessLog::~PostgresProcessLog() = default;

// Checks the version cheaply first, then does the real work under a lock in one transaction. With
// `announce` set the shortcut is not taken, so even a current schema goes through the locked path.
bool PostgresProcessLog::ensureSchema(PostgresConnection &connection, QString *problem, bool announce)
{
    const auto fail = [&](const QString &why) {
        if (problem)
            *problem = why;
        return false;
    };
    // Text that is not a number converts to 0, which counts as a database with no schema yet.
    const auto versionIn = [](const PostgresResult &result) { return result.text(0, 0).toInt(); };
    // The usual case, one statement: the schema is there and current.
    {
        // On a new database this fails because the table is missing, and that is no error: the
        // code below creates it. It runs before BEGIN, as a failed statement inside a transaction
        // would make PostgreSQL refuse the ones after it.
        const PostgresResult version = connection.run(kReadSchemaVersion);
        if (version.ok() && versionIn(version) == kSchemaVersion && !announce)
            return true;
    }
    if (!connection.runOnce("BEGIN").ok())
        return fail(connection.errorMessage());
    bool created = false;
    QString why;
    // Each branch is reached only when the statements before it succeeded. The version is read
    // again once the lock is held, since another worker may have upgraded the schema after the
    // first look.
    if (PostgresResult locked = connection.runOnce(kLockSchema); !locked.ok()) {
        why = locked.errorMessage();
    } else if (PostgresResult made = connection.runOnce(kCreateSchemaTable); !made.ok()) {
        why = made.errorMessage();
    } else if (PostgresResult version = connection.runOnce(kReadSchemaVersion); !version.ok()) {
        why = version.errorMessage();
    } else if (const int found = versionIn(version); found > kSchemaVersion) {
        why = QStringLiteral("the processing log's schema (version %1) is newer than this version of the tool "
                             "reads (%2)")
                  .arg(found)
                  .arg(kSchemaVersion);
    } else if (found == kSchemaVersion) {
        // From here `created` means "commit this", whether or not a table had to be made.
        created = true;
    } else {
        // Each version's step from the one before it, in one transaction:
        // a database of an older version is brought up to date in place.
        std::vector<const char *> steps;
        // The blocks are cumulative and their order matters, since later steps extend tables made
        // by earlier ones. A database at version 1 skips this block and runs the other two, six
        // statements; one at 2 runs only the last four. A new version needs its own block at the
        // end and a higher kSchemaVersion.
        if (found < 1)
            steps.insert(steps.end(), {kCreateFolderLicenseMap, kCreateFileProcessDetails, kCreateFileClaims});
        if (found < 2) {
            // Provisioning: the folders whose licence profile is being made.
            steps.push_back(kCreateFolderProvisioning);
            // The registry of watchers, against overlapping watched folders.
            steps.push_back(kCreateWatchers);
        }
        if (found < 3) {
            // Failing files and when they may be tried again.
            steps.push_back(kCreateFailedFiles);
            // Manual batches: the files each one ran, beside the watched ones.
            steps.push_back(kCreateManualBatchFiles);
            // The fleet view: what each watcher's row tells, and the claims' age.
            steps.push_back(kAddWatcherReport);
            steps.push_back(kAddClaimTaken);
        }
        created = true;
        for (const char *statement : steps) {
            if (PostgresResult made = connection.runOnce(statement); !made.ok()) {
                why = made.errorMessage();
                created = false;
                break;
            }
        }
        if (created) {
            // Recorded last and in the same transaction as the steps, so the stored version never
            // gets ahead of the tables.
            if (PostgresResult recorded = connection.run(kRecordSchemaVersion, {number(kSchemaVersion)});
                !recorded.ok()) {
                why = recorded.errorMessage();
                created = false;
            }
        }
    }
    // The old value of `created` picks the statement, then the outcome is folded in: a failed
    // COMMIT turns true into false, while a successful ROLLBACK leaves it false.
    created = connection.runOnce(created ? "COMMIT" : "ROLLBACK").ok() && created;
    if (created)
        return true;
    // `why` is still empty when every step succeeded and only COMMIT failed; the connection then
    // has the reason.
    return fail(why.isEmpty() ? connection.errorMessage() : why);
}

void PostgresProcessLog::prepare()
{
    QString problem;
    std::unique_ptr<PostgresConnection> connection =
        PostgresConnection::open(m_uri, m_options.connectTimeout, &problem);
    if (!connection) {
        writeDiagnostic(unableToOpenLogLine());
        return;
    }
    // One answer serves both table lines, because the schema is committed as a whole or not at
    // all.
    const bool ready = ensureSchema(*connection, &problem, true);
    writeDiagnostic(folderTableLine(ready));
    writeDiagnostic(fileTableLine(ready));
    if (ready)
        giveBack(std::move(connection));
}

std::unique_ptr<PostgresConnection> PostgresProcessLog::take(QString *problem)
{
    std::unique_ptr<PostgresConnection> idle;
    {
        // Moving the pointer out leaves the slot empty, so two threads cannot get the same
        // connection. The lock ends with this block, before any talk with the server.
        std::lock_guard lock(m_idleMutex);
        idle = std::move(m_idle);
    }
    // A server that restarted, or ended the connection, is only noticed
    // when it is used: the schema's one-statement check does that.
    if (idle && idle->isHealthy() && ensureSchema(*idle, nullptr, false))
        return idle;
    // A stale connection is closed before its replacement is opened. Its failure went unreported
    // (null `problem` above); only a failure of the new connection reaches the caller.
    idle.reset();
    std::unique_ptr<PostgresConnection> connection = PostgresConnection::open(m_uri, m_options.connectTimeout, problem);
    if (!connection || !ensureSchema(*connection, problem, false))
        return nullptr;
    return connection;
}

void PostgresProcessLog::giveBack(std::unique_ptr<PostgresConnection> connection)
{
    // A broken connection is closed here as its pointer goes out of scope, so callers may hand
    // back whatever they hold.
    if (!connection || !connection->isHealthy())
        return;
    std::lock_guard lock(m_idleMutex);
    // The slot holds one connection: if two callers hand theirs back in turn, the second stays and
    // the first is closed.
    m_idle = std::move(connection);
}

std::unique_ptr<ProcessLogSession> PostgresProcessLog::openSession(QString *problem)
{
    std::unique_ptr<PostgresConnection> connection = take(problem);
    if (!connection)
        return nullptr;
    // The session refers to this log, and the callback captures `this`, so the log must outlive
    // every session it opened.
    return withLibraryKeys(makePostgresSession(*this, std::move(connection), m_options.claimLease), m_keys,
                           [this] { refreshAfterRenewal(); });
}

History PostgresProcessLog::history(const HistoryQuery &query)
{
    History history;
    std::unique_ptr<PostgresConnection> connection = take(&history.problem);
    if (!connection)
        return history;
    const QByteArray folder = query.folder ? text(*query.folder) : QByteArray();
    // The day begins at local midnight, as the times are shown.
    const QByteArray since =
        query.since ? text(QDateTime(*query.since, QTime(0, 0)).toUTC().toString(Qt::ISODate)) : QByteArray();
    learnRootsOfThisHost(*connection);
    const PostgresResult result = connection->run(kHistory, {folder, since});
    if (!result.ok()) {
        history.problem = result.errorMessage();
        giveBack(std::move(connection));
        return history;
    }
    history.records.reserve(result.rows());
    for (int row = 0; row < result.rows(); ++row) {
        const QDateTime time = QDateTime::fromSecsSinceEpoch(result.text(row, 4).toLongLong());
        history.records.append({m_keys.pathOf(result.text(row, 0)), result.text(row, 1), result.text(row, 2),
                                result.text(row, 3), time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))});
    }
    history.readable = true;
    giveBack(std::move(connection));
    return history;
}

FailedFiles PostgresProcessLog::failedFiles()
{
    FailedFiles failed;
    std::unique_ptr<PostgresConnection> connection = take(&failed.problem);
    if (!connection)
        return failed;
    learnRootsOfThisHost(*connection);
    const PostgresResult result = connection->run(kFailedFiles);
    if (!result.ok()) {
        failed.problem = result.errorMessage();
        giveBack(std::move(connection));
        return failed;
    }
    failed.files.reserve(result.rows());
    for (int row = 0; row < result.rows(); ++row) {
        // The inode is stored as a signed 64-bit number, and the cast restores its unsigned value:
        // a stored -1 comes back as 18446744073709551615.
        FileFailure failure{m_keys.pathOf(result.text(row, 0)), result.text(row, 1).toLongLong(),
                            result.text(row, 2).toLongLong(),   quint64(result.text(row, 3).toLongLong()),
                            result.text(row, 4).toInt(),        std::nullopt};
        // A null column leaves nextTry unset, which keeps "no time given" apart from a time of
        // zero.
        if (!result.isNull(row, 5))
            failure.nextTry = QDateTime::fromMSecsSinceEpoch(result.text(row, 5).toLongLong(), QTimeZone::utc());
        failed.files.append(failure);
    }
    failed.readable = true;
    giveBack(std::move(connection));
    return failed;
}

ForgetResult PostgresProcessLog::forget(const QString &filePath, QString *problem)
{
    std::unique_ptr<PostgresConnection> connection = take(problem);
    if (!connection)
        return ForgetResult::logUnusable;
    // The row as given (a key, or a path the log has not keyed yet), else
    // by the key of the library that holds the path.
    learnRootsOfThisHost(*connection);
    QStringList names{filePath, m_keys.keyOf(filePath)};
    // The library is looked up by the folder, and the file name is added back to form the key:
    // "/srv/in/a.mp4" splits into "/srv/in" and "a.mp4".
    if (const std::optional<LibraryPlace> place = libraryOf(filePath.section(u'/', 0, -2), false))
        names << LibraryKeys::key(place->libraryId, place->pathBelowRoot + u'/' + filePath.section(u'/', -1));
    names.removeDuplicates();
    // Counts rows from both tables, so a file that has only a failure record is still reported as
    // removed.
    int removed = 0;
    for (const QString &name : std::as_const(names)) {
        // Each delete stands alone, outside a transaction. After an error partway, earlier deletes
        // remain, and calling forget again handles the rest.
        const PostgresResult result = connection->run(kForgetFile, {text(name)});
        if (!result.ok()) {
            giveBack(std::move(connection));
            if (problem)
                *problem = result.errorMessage();
            return ForgetResult::logUnusable;
        }
        removed += result.changed();
        // Its failures go too: forgotten, it is tried at the next look.
        const PostgresResult cleared = connection->run(kClearFailure, {text(name)});
        if (!cleared.ok()) {
            giveBack(std::move(connection));
            if (problem)
                *problem = cleared.errorMessage();
            return ForgetResult::logUnusable;
        }
        removed += cleared.changed();
    }
    giveBack(std::move(connection));
    if (removed == 0)
        return ForgetResult::noRecord;
    writeDiagnostic(fileRecordRemovedLine(filePath));
    return ForgetResult::removed;
}

} // namespace korvane
