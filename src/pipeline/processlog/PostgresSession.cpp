#include "PostgresSession.h"

#include "Diagnostics.h"
#include "PostgresConnection.h"
#include "PostgresProcessLog.h"
#include "PostgresStatements.h"
#include "ProcessLogTexts.h"

#include <QTimeZone>

#include <utility>

namespace korvane {

using namespace pgsql;

namespace {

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
        const PostgresResult result = m_db->run(
            kRecordFolderEndingProvisioning, {text(record.folderName), text(record.folderPath), text(record.licenseId),
                                              text(record.productId), text(record.packagerParameter)});
        writeDiagnostic(folderRecordLine(result.ok()));
        return result.ok();
    }

    ProvisioningLookup lookUpProvisioning(const QString &folderPath) override
    {
        ProvisioningLookup lookup;
        const PostgresResult result = m_db->run(kLookUpProvisioning, {text(folderPath)});
        if (!result.ok())
            return lookup;
        lookup.readable = true;
        if (result.rows() == 0)
            return lookup;
        FolderProvisioning found{folderPath,        result.text(0, 0),         result.text(0, 1), result.text(0, 2),
                                 result.text(0, 3), result.text(0, 4).toInt(), QDateTime()};
        if (!result.isNull(0, 5))
            found.nextAttempt = QDateTime::fromMSecsSinceEpoch(result.text(0, 5).toLongLong(), QTimeZone::utc());
        lookup.provisioning = found;
        return lookup;
    }

    bool storeProvisioning(const FolderProvisioning &provisioning) override
    {
        const QByteArray nextAttempt =
            provisioning.nextAttempt.isValid() ? number(provisioning.nextAttempt.toMSecsSinceEpoch()) : QByteArray();
        return m_db
            ->run(kStoreProvisioning,
                  {text(provisioning.folderPath), text(provisioning.folderName), text(provisioning.productId),
                   text(m_log.workerName()), text(provisioning.licenseId), text(provisioning.packagerParameter),
                   number(provisioning.attempts), nextAttempt})
            .ok();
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

    bool holdsClaim(const QString &filePath) override
    {
        const PostgresResult held = m_db->run(kHoldsClaim, {text(filePath), text(m_log.workerName())});
        return held.ok() && held.rows() > 0;
    }

private:
    PostgresProcessLog &m_log;
    std::unique_ptr<PostgresConnection> m_db;
    const std::chrono::milliseconds m_lease;
};

} // namespace

std::unique_ptr<ProcessLogSession> makePostgresSession(PostgresProcessLog &log,
                                                       std::unique_ptr<PostgresConnection> connection,
                                                       std::chrono::milliseconds lease)
{
    return std::make_unique<PostgresSession>(log, std::move(connection), lease);
}

} // namespace korvane
