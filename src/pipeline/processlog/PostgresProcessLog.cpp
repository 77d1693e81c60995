#include "PostgresProcessLog.h"

#include "Diagnostics.h"
#include "PostgresConnection.h"
#include "ProcessLogTexts.h"

#include <QDateTime>
#include <QSysInfo>
#include <QUuid>

#include <unistd.h>
#include <utility>

namespace korvane {

namespace {

// Makes the schema once per database: several workers starting together
// take turns on this lock, so that no two create the same table.
const char kLockSchema[] = "SELECT pg_advisory_xact_lock(1263619937, 0)";
const char kCreateSchemaTable[] = "CREATE TABLE IF NOT EXISTS korvane_schema (version integer NOT NULL)";
const char kReadSchemaVersion[] = "SELECT max(version) FROM korvane_schema";
const char kCreateFolderLicenseMap[] = "CREATE TABLE IF NOT EXISTS folder_license_map ("
                                       "id bigserial PRIMARY KEY, "
                                       "folder_name text, "
                                       "folder_path text UNIQUE, "
                                       "license_id text, "
                                       "license_name text, "
                                       "product_id text, "
                                       "encrypted_profile_id text)";
// Paths compare byte by byte ("C"), so that the range of the paths below a
// folder is the same in every database, whatever its locale.
const char kCreateFileProcessDetails[] = "CREATE TABLE IF NOT EXISTS file_process_details ("
                                         "file_id bigserial PRIMARY KEY, "
                                         "file_name text NOT NULL, "
                                         "file_path text COLLATE \"C\" NOT NULL UNIQUE, "
                                         "profile_id text NOT NULL, "
                                         "license_profile text NOT NULL, "
                                         "process_time timestamptz NOT NULL DEFAULT now())";
const char kCreateFileClaims[] = "CREATE TABLE IF NOT EXISTS korvane_file_claims ("
                                 "file_path text COLLATE \"C\" PRIMARY KEY, "
                                 "worker text NOT NULL, "
                                 "lease_until timestamptz NOT NULL)";
const char kRecordSchemaVersion[] = "INSERT INTO korvane_schema (version) VALUES ($1)";

const char kLookUpFolder[] = "SELECT license_id, encrypted_profile_id FROM folder_license_map "
                             "WHERE folder_path = $1 LIMIT 1";
const char kInsertFolderMapping[] = "INSERT INTO folder_license_map (folder_name, folder_path, license_id, "
                                    "license_name, product_id, encrypted_profile_id) "
                                    "VALUES ($1, $2, $3, $1, $4, $5)";
// ["<folder>/", "<folder>0") in byte order, which the UNIQUE index serves.
const char kRecordedFilesBelow[] =
    "SELECT file_path FROM file_process_details WHERE file_path >= $1 AND file_path < $2";
const char kIsFileRecorded[] = "SELECT 1 FROM file_process_details WHERE file_path = $1";
const char kFolderNameForLicense[] = "SELECT folder_name FROM folder_license_map WHERE license_id = $1 LIMIT 1";
// The record and the end of the claim in one statement, so one step.
const char kRecordFile[] = "WITH dropped AS (DELETE FROM korvane_file_claims WHERE file_path = $2 AND worker = $5) "
                           "INSERT INTO file_process_details (file_name, file_path, profile_id, license_profile) "
                           "VALUES ($1, $2, $3, $4)";

// Session-level, so that a worker that dies loses it with its connection.
const char kHoldFolder[] = "SELECT pg_advisory_lock(1263619938, hashtext($1))";
const char kReleaseFolder[] = "SELECT pg_advisory_unlock(1263619938, hashtext($1))";
// New, or taken over once its lease has run out (or already this worker's).
const char kClaimFile[] = "INSERT INTO korvane_file_claims (file_path, worker, lease_until) "
                          "VALUES ($1, $2, now() + $3::bigint * interval '1 millisecond') "
                          "ON CONFLICT (file_path) DO UPDATE "
                          "SET worker = EXCLUDED.worker, lease_until = EXCLUDED.lease_until "
                          "WHERE korvane_file_claims.lease_until < now() "
                          "OR korvane_file_claims.worker = EXCLUDED.worker "
                          "RETURNING 1";
const char kReleaseFile[] = "DELETE FROM korvane_file_claims WHERE file_path = $1 AND worker = $2";
const char kRenewClaims[] = "UPDATE korvane_file_claims "
                            "SET lease_until = now() + $2::bigint * interval '1 millisecond' WHERE worker = $1";
const char kReleaseAllClaims[] = "DELETE FROM korvane_file_claims WHERE worker = $1";

// Newest first; a NULL parameter turns its filter off.
const char kHistory[] = "SELECT file_path, file_name, license_profile, profile_id, "
                        "floor(extract(epoch FROM process_time))::bigint "
                        "FROM file_process_details "
                        "WHERE ($1::text IS NULL OR license_profile = $1) "
                        "AND ($2::timestamptz IS NULL OR process_time >= $2::timestamptz) "
                        "ORDER BY process_time DESC, file_id DESC";
const char kForgetFile[] = "DELETE FROM file_process_details WHERE file_path = $1";

// A bound text parameter; never SQL NULL, even for the empty text.
QByteArray text(const QString &value)
{
    const QByteArray bytes = value.toUtf8();
    return bytes.isNull() ? QByteArray("") : bytes;
}

QByteArray number(qint64 value)
{
    return QByteArray::number(value);
}

QString newWorkerName()
{
    return QSysInfo::machineHostName() + u'/' + QString::number(::getpid()) + u'/'
           + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

class PostgresFolderHold : public FolderHold
{
public:
    PostgresFolderHold(PostgresConnection &connection, QString folderPath)
        : m_connection(connection)
        , m_folderPath(std::move(folderPath))
    {
    }
    // A connection that has gone took the lock with it; one that cannot let
    // go of it is ended, so that the other workers never wait for ever.
    ~PostgresFolderHold() override
    {
        const PostgresResult released = m_connection.run(kReleaseFolder, {text(m_folderPath)});
        if (!released.ok() || released.text(0, 0) != u"t")
            m_connection.close();
    }

private:
    PostgresConnection &m_connection;
    const QString m_folderPath;
};

class PostgresSession : public ProcessLogSession
{
public:
    PostgresSession(PostgresProcessLog &log, std::unique_ptr<PostgresConnection> connection,
                    std::chrono::milliseconds lease)
        : m_log(log)
        , m_db(std::move(connection))
        , m_lease(lease)
    {
    }

    ~PostgresSession() override
    {
        // Claims this pass did not end (a file recorded by another worker
        // meanwhile, say) would otherwise wait for their lease.
        m_db->run(kReleaseAllClaims, {text(m_log.workerName())});
        m_log.giveBack(std::move(m_db));
    }

    FolderLookup lookUpFolder(const QString &folderPath) override
    {
        FolderLookup lookup;
        const PostgresResult result = m_db->run(kLookUpFolder, {text(folderPath)});
        if (!result.ok())
            return lookup;
        lookup.readable = true;
        lookup.mapped = result.rows() > 0;
        if (lookup.mapped && !result.isNull(0, 0) && !result.text(0, 0).isEmpty())
            lookup.license = FolderLicense{result.text(0, 0), result.text(0, 1)};
        return lookup;
    }

    bool recordFolder(const FolderRecord &record) override
    {
        const PostgresResult result =
            m_db->run(kInsertFolderMapping, {text(record.folderName), text(record.folderPath), text(record.licenseId),
                                             text(record.productId), text(record.packagerParameter)});
        writeDiagnostic(folderRecordLine(result.ok()));
        return result.ok();
    }

    std::optional<QSet<QString>> recordedFilesBelow(const QString &folderPath) override
    {
        const PostgresResult result =
            m_db->run(kRecordedFilesBelow, {text(folderPath + u'/'), text(folderPath + u'0')});
        if (!result.ok())
            return std::nullopt;
        QSet<QString> paths;
        paths.reserve(result.rows());
        for (int row = 0; row < result.rows(); ++row)
            paths.insert(result.text(row, 0));
        return paths;
    }

    bool isFileRecorded(const QString &filePath) override
    {
        const PostgresResult result = m_db->run(kIsFileRecorded, {text(filePath)});
        return result.ok() && result.rows() > 0;
    }

    QString folderNameForLicense(const QString &licenseId) override
    {
        return m_db->run(kFolderNameForLicense, {text(licenseId)}).text(0, 0);
    }

    bool recordFile(const FileRecord &record) override
    {
        const PostgresResult result =
            m_db->run(kRecordFile, {text(record.fileName), text(record.filePath), text(record.profileId),
                                    text(record.licenseProfileName), text(m_log.workerName())});
        if (result.ok()) {
            writeDiagnostic(fileRecordAddedLine(record.fileName));
            return true;
        }
        writeDiagnostic(fileRecordFailedLine(record.fileName, result.errorMessage()));
        releaseFile(record.filePath);
        return false;
    }

    bool isShared() const override { return true; }

    std::unique_ptr<FolderHold> holdFolder(const QString &folderPath) override
    {
        if (!m_db->run(kHoldFolder, {text(folderPath)}).ok())
            return nullptr;
        return std::make_unique<PostgresFolderHold>(*m_db, folderPath);
    }

    FileClaim claimFile(const QString &filePath) override
    {
        const PostgresResult claimed =
            m_db->run(kClaimFile, {text(filePath), text(m_log.workerName()), number(m_lease.count())});
        if (!claimed.ok())
            return FileClaim::unusable;
        if (claimed.rows() == 0)
            return FileClaim::taken;
        // Asked after the claim, in a statement of its own: a worker that
        // recorded the file ended its claim in the same step, so a claim
        // granted now sees that record.
        const PostgresResult recorded = m_db->run(kIsFileRecorded, {text(filePath)});
        if (!recorded.ok() || recorded.rows() > 0) {
            releaseFile(filePath);
            return recorded.ok() ? FileClaim::taken : FileClaim::unusable;
        }
        return FileClaim::granted;
    }

    void releaseFile(const QString &filePath) override
    {
        m_db->run(kReleaseFile, {text(filePath), text(m_log.workerName())});
    }

    std::optional<std::chrono::milliseconds> claimRenewalInterval() const override { return m_lease / 4; }

    bool renewClaims() override
    {
        return m_db->run(kRenewClaims, {text(m_log.workerName()), number(m_lease.count())}).ok();
    }

private:
    PostgresProcessLog &m_log;
    std::unique_ptr<PostgresConnection> m_db;
    const std::chrono::milliseconds m_lease;
};

} // namespace

std::shared_ptr<ProcessLog> postgresProcessLogAt(const QString &address, const ProcessLogOptions &options)
{
    const bool isUri = address.startsWith(QLatin1String("postgresql://"), Qt::CaseInsensitive)
                       || address.startsWith(QLatin1String("postgres://"), Qt::CaseInsensitive);
    if (!isUri)
        return nullptr;
    return std::make_shared<PostgresProcessLog>(address, options);
}

PostgresProcessLog::PostgresProcessLog(QString uri, ProcessLogOptions options)
    : m_uri(std::move(uri))
    , m_shownLocation(withoutPassword(m_uri))
    , m_options(options)
    , m_worker(newWorkerName())
{
}

PostgresProcessLog::~PostgresProcessLog() = default;

bool PostgresProcessLog::ensureSchema(PostgresConnection &connection, QString *problem, bool announce)
{
    const auto fail = [&](const QString &why) {
        if (problem)
            *problem = why;
        return false;
    };
    const auto versionIn = [](const PostgresResult &result) { return result.text(0, 0).toInt(); };
    // The usual case, one statement: the schema is there and current.
    {
        const PostgresResult version = connection.run(kReadSchemaVersion);
        if (version.ok() && versionIn(version) == kSchemaVersion && !announce)
            return true;
    }
    if (!connection.runOnce("BEGIN").ok())
        return fail(connection.errorMessage());
    bool created = false;
    QString why;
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
        created = true;
    } else {
        // Version 1 is the first: a later one adds its migration steps here,
        // each from the version before it.
        created = true;
        for (const char *statement : {kCreateFolderLicenseMap, kCreateFileProcessDetails, kCreateFileClaims}) {
            if (PostgresResult made = connection.runOnce(statement); !made.ok()) {
                why = made.errorMessage();
                created = false;
                break;
            }
        }
        if (created) {
            if (PostgresResult recorded = connection.run(kRecordSchemaVersion, {number(kSchemaVersion)});
                !recorded.ok()) {
                why = recorded.errorMessage();
                created = false;
            }
        }
    }
    created = connection.runOnce(created ? "COMMIT" : "ROLLBACK").ok() && created;
    if (created)
        return true;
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
        std::lock_guard lock(m_idleMutex);
        idle = std::move(m_idle);
    }
    // A server that restarted, or ended the connection, is only noticed
    // when it is used: the schema's one-statement check does that.
    if (idle && idle->isHealthy() && ensureSchema(*idle, nullptr, false))
        return idle;
    idle.reset();
    std::unique_ptr<PostgresConnection> connection = PostgresConnection::open(m_uri, m_options.connectTimeout, problem);
    if (!connection || !ensureSchema(*connection, problem, false))
        return nullptr;
    return connection;
}

void PostgresProcessLog::giveBack(std::unique_ptr<PostgresConnection> connection)
{
    if (!connection || !connection->isHealthy())
        return;
    std::lock_guard lock(m_idleMutex);
    m_idle = std::move(connection);
}

std::unique_ptr<ProcessLogSession> PostgresProcessLog::openSession(QString *problem)
{
    std::unique_ptr<PostgresConnection> connection = take(problem);
    if (!connection)
        return nullptr;
    return std::make_unique<PostgresSession>(*this, std::move(connection), m_options.claimLease);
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
    const PostgresResult result = connection->run(kHistory, {folder, since});
    if (!result.ok()) {
        history.problem = result.errorMessage();
        giveBack(std::move(connection));
        return history;
    }
    history.records.reserve(result.rows());
    for (int row = 0; row < result.rows(); ++row) {
        const QDateTime time = QDateTime::fromSecsSinceEpoch(result.text(row, 4).toLongLong());
        history.records.append({result.text(row, 0), result.text(row, 1), result.text(row, 2), result.text(row, 3),
                                time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))});
    }
    history.readable = true;
    giveBack(std::move(connection));
    return history;
}

ForgetResult PostgresProcessLog::forget(const QString &filePath, QString *problem)
{
    std::unique_ptr<PostgresConnection> connection = take(problem);
    if (!connection)
        return ForgetResult::logUnusable;
    const PostgresResult result = connection->run(kForgetFile, {text(filePath)});
    giveBack(std::move(connection));
    if (!result.ok()) {
        if (problem)
            *problem = result.errorMessage();
        return ForgetResult::logUnusable;
    }
    if (result.changed() == 0)
        return ForgetResult::noRecord;
    writeDiagnostic(fileRecordRemovedLine(filePath));
    return ForgetResult::removed;
}

} // namespace korvane
