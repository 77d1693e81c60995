#include "PostgresSession.h"

#include "Diagnostics.h"
#include "PostgresConnection.h"
#include "PostgresProcessLog.h"
#include "PostgresStatements.h"
#include "ProcessLogTexts.h"

#include <QHash>
#include <QSet>
#include <QTimeZone>

#include <utility>

namespace korvane {

using namespace pgsql;

namespace {

using Clock = std::chrono::steady_clock;

// The lock lives in the transaction on the hold's own connection: ending the
// transaction lets go of it, and a connection that has gone took it along.
class PostgresFolderHold : public FolderHold
{
public:
    PostgresFolderHold(PostgresProcessLog &log, std::unique_ptr<PostgresConnection> connection)
        : m_log(log)
        , m_connection(std::move(connection))
    {
    }
    ~PostgresFolderHold() override
    {
        if (m_connection->runOnce("COMMIT").ok())
            m_log.giveBack(std::move(m_connection));
    }

private:
    PostgresProcessLog &m_log;
    std::unique_ptr<PostgresConnection> m_connection;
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
        // meanwhile, say) would otherwise wait for their lease. Those kept
        // for records still to come stay.
        if (m_keptClaims.isEmpty())
            runRepeatable(kReleaseAllClaims, {text(m_log.workerName())});
        else
            runRepeatable(kReleaseClaimsExcept, {text(m_log.workerName()), textArray(m_keptClaims.values())});
        m_log.giveBack(std::move(m_db));
    }

    FolderLookup lookUpFolder(const QString &folderPath) override
    {
        FolderLookup lookup;
        const PostgresResult result = runRepeatable(kLookUpFolder, {text(folderPath)});
        if (!noteOutcome(result))
            return lookup;
        lookup.readable = true;
        lookup.mapped = result.rows() > 0;
        if (lookup.mapped && !result.isNull(0, 0) && !result.text(0, 0).isEmpty())
            lookup.license = FolderLicense{result.text(0, 0), result.text(0, 1)};
        return lookup;
    }

    bool recordFolder(const FolderRecord &record) override
    {
        // The UNIQUE folder path makes a second try harmless.
        const PostgresResult result = runRepeatable(
            kRecordFolderEndingProvisioning, {text(record.folderName), text(record.folderPath), text(record.licenseId),
                                              text(record.productId), text(record.packagerParameter)});
        writeDiagnostic(folderRecordLine(result.ok()));
        return result.ok();
    }

    ProvisioningLookup lookUpProvisioning(const QString &folderPath) override
    {
        ProvisioningLookup lookup;
        const PostgresResult result = runRepeatable(kLookUpProvisioning, {text(folderPath)});
        if (!noteOutcome(result))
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
        // Stored whole each time, so a second try is harmless.
        return noteOutcome(runRepeatable(
            kStoreProvisioning, {text(provisioning.folderPath), text(provisioning.folderName),
                                 text(provisioning.productId), text(m_log.workerName()), text(provisioning.licenseId),
                                 text(provisioning.packagerParameter), number(provisioning.attempts), nextAttempt}));
    }

    std::optional<QSet<QString>> recordedFilesBelow(const QString &folderPath) override
    {
        const PostgresResult result =
            runRepeatable(kRecordedFilesBelow, {text(folderPath + u'/'), text(folderPath + u'0')});
        if (!noteOutcome(result))
            return std::nullopt;
        QSet<QString> paths;
        paths.reserve(result.rows());
        for (int row = 0; row < result.rows(); ++row)
            paths.insert(result.text(row, 0));
        return paths;
    }

    bool isFileRecorded(const QString &filePath) override
    {
        const PostgresResult result = runRepeatable(kIsFileRecorded, {text(filePath)});
        return noteOutcome(result) && result.rows() > 0;
    }

    QString folderNameForLicense(const QString &licenseId) override
    {
        return runRepeatable(kFolderNameForLicense, {text(licenseId)}).text(0, 0);
    }

    bool recordFile(const FileRecord &record) override
    {
        // The UNIQUE file path makes a second try harmless.
        const PostgresResult result =
            runRepeatable(kRecordFile, {text(record.fileName), text(record.filePath), text(record.profileId),
                                        text(record.licenseProfileName), text(m_log.workerName())});
        if (result.ok()) {
            writeDiagnostic(fileRecordAddedLine(record.fileName));
            forgetClaim(record.filePath);
            return true;
        }
        writeDiagnostic(fileRecordFailedLine(record.fileName, result.errorMessage()));
        return false;
    }

    bool isShared() const override { return true; }

    std::unique_ptr<FolderHold> holdFolder(const QString &folderPath) override
    {
        // A connection lost while waiting for the lock held nothing: one
        // more try on a fresh one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QString problem;
            std::unique_ptr<PostgresConnection> connection = m_log.take(&problem);
            if (!connection) {
                noteFailure(problem);
                return nullptr;
            }
            PostgresResult result = connection->runOnce("BEGIN");
            if (result.ok())
                result = connection->run(kHoldFolder, {text(folderPath)});
            if (result.ok())
                return std::make_unique<PostgresFolderHold>(m_log, std::move(connection));
            if (!connection->isLost() || attempt > 0) {
                noteFailure(result.ok() ? connection->errorMessage() : result.errorMessage());
                return nullptr;
            }
        }
        return nullptr;
    }

    FileClaim claimFile(const QString &filePath) override
    {
        const Clock::time_point sent = Clock::now();
        const PostgresResult claimed =
            runRepeatable(kClaimFile, {text(filePath), text(m_log.workerName()), number(m_lease.count())});
        if (!noteOutcome(claimed))
            return FileClaim::unusable;
        if (claimed.rows() == 0)
            return FileClaim::taken;
        m_claims.insert(filePath, sent);
        m_lost.remove(filePath);
        // Asked after the claim, in a statement of its own: a worker that
        // recorded the file ended its claim in the same step, so a claim
        // granted now sees that record.
        const PostgresResult recorded = runRepeatable(kIsFileRecorded, {text(filePath)});
        if (!noteOutcome(recorded) || recorded.rows() > 0) {
            releaseFile(filePath);
            return recorded.ok() ? FileClaim::taken : FileClaim::unusable;
        }
        return FileClaim::granted;
    }

    void releaseFile(const QString &filePath) override
    {
        runRepeatable(kReleaseFile, {text(filePath), text(m_log.workerName())});
        forgetClaim(filePath);
    }

    std::optional<std::chrono::milliseconds> claimRenewalInterval() const override { return m_lease / 4; }

    bool renewClaims() override
    {
        const Clock::time_point sent = Clock::now();
        const PostgresResult renewed = runRepeatable(kRenewClaims, {text(m_log.workerName()), number(m_lease.count())});
        if (!noteOutcome(renewed))
            return false;
        QSet<QString> kept;
        kept.reserve(renewed.rows());
        for (int row = 0; row < renewed.rows(); ++row)
            kept.insert(renewed.text(row, 0));
        // A claim not renewed lapsed and was taken over, or was ended by
        // someone else: another worker may be encrypting that file now.
        for (auto claim = m_claims.begin(); claim != m_claims.end();) {
            if (kept.contains(claim.key())) {
                claim.value() = sent;
                ++claim;
                continue;
            }
            writeDiagnostic(QStringLiteral("⚠️ The claim on a file being encrypted was lost; another worker may "
                                           "take the file: ")
                            + claim.key());
            m_lost.insert(claim.key());
            claim = m_claims.erase(claim);
        }
        return true;
    }

    bool holdsClaim(const QString &filePath) override
    {
        if (m_lost.contains(filePath))
            return false;
        const PostgresResult held = runRepeatable(kHoldsClaim, {text(filePath), text(m_log.workerName())});
        if (noteOutcome(held))
            return held.rows() > 0;
        // The log cannot say now (a server restarting, say). A lease set
        // since less than most of its length cannot have run out, so no one
        // else can have taken the file: throwing the finished copy away would
        // only encrypt the file again.
        const auto confirmed = m_claims.constFind(filePath);
        return confirmed != m_claims.cend() && Clock::now() - *confirmed < m_lease * 3 / 4;
    }

    QString failure() const override { return m_failure; }

    bool keepClaim(const QString &filePath) override
    {
        m_keptClaims.insert(filePath);
        const PostgresResult kept =
            runRepeatable(kClaimFile, {text(filePath), text(m_log.workerName()), number(m_lease.count())});
        return noteOutcome(kept) && kept.rows() > 0;
    }

    // Failure records never count as the session's failure: a log that does
    // not take them leaves the watcher to remember them itself.
    FailureLookup lookUpFailure(const QString &filePath) override
    {
        FailureLookup lookup;
        const PostgresResult result = runRepeatable(kLookUpFailure, {text(filePath)});
        if (!result.ok())
            return lookup;
        lookup.readable = true;
        if (result.rows() == 0)
            return lookup;
        FileFailure found{filePath,
                          result.text(0, 0).toLongLong(),
                          result.text(0, 1).toLongLong(),
                          quint64(result.text(0, 2).toLongLong()),
                          result.text(0, 3).toInt(),
                          std::nullopt};
        if (!result.isNull(0, 4))
            found.nextTry = QDateTime::fromMSecsSinceEpoch(result.text(0, 4).toLongLong(), QTimeZone::utc());
        lookup.failure = found;
        return lookup;
    }

    bool storeFailure(const FileFailure &failure) override
    {
        const QByteArray nextTry = failure.nextTry ? number(failure.nextTry->toMSecsSinceEpoch()) : QByteArray();
        return runRepeatable(kStoreFailure, {text(failure.filePath), number(failure.size), number(failure.modifiedNs),
                                             number(qint64(failure.inode)), number(failure.failures), nextTry})
            .ok();
    }

    bool clearFailure(const QString &filePath) override { return runRepeatable(kClearFailure, {text(filePath)}).ok(); }

private:
    // Runs a statement that is harmless to repeat; when the connection
    // turns out to be gone (the server ended it, or restarted), once more on
    // a fresh connection from the log, which the session keeps from then on.
    PostgresResult runRepeatable(const char *sql, const QList<QByteArray> &parameters)
    {
        PostgresResult result = m_db->run(sql, parameters);
        if (result.ok() || !m_db->isLost())
            return result;
        QString problem;
        std::unique_ptr<PostgresConnection> fresh = m_log.take(&problem);
        if (!fresh) {
            noteFailure(problem);
            return result;
        }
        writeDiagnostic(
            QStringLiteral("⚠️ The connection to the processing log was lost; going on with a new one"));
        m_db = std::move(fresh);
        return m_db->run(sql, parameters);
    }

    // Whether the statement ran; the first failure is kept as the reason
    // the session's work was let down.
    bool noteOutcome(const PostgresResult &result)
    {
        if (!result.ok())
            noteFailure(result.errorMessage());
        return result.ok();
    }

    void noteFailure(const QString &problem)
    {
        if (m_failure.isEmpty())
            m_failure = problem.isEmpty() ? m_db->errorMessage() : problem;
    }

    void forgetClaim(const QString &filePath)
    {
        m_claims.remove(filePath);
        m_lost.remove(filePath);
    }

    PostgresProcessLog &m_log;
    std::unique_ptr<PostgresConnection> m_db;
    const std::chrono::milliseconds m_lease;
    // Granted to this session and not ended, with when their lease was last
    // set (taken just before the statement went, so never later than the
    // server's own time).
    QHash<QString, Clock::time_point> m_claims;
    QSet<QString> m_lost; // granted, then found held by no one or another worker
    QString m_failure;
    QSet<QString> m_keptClaims; // spared when the session ends
};

} // namespace

std::unique_ptr<ProcessLogSession> makePostgresSession(PostgresProcessLog &log,
                                                       std::unique_ptr<PostgresConnection> connection,
                                                       std::chrono::milliseconds lease)
{
    return std::make_unique<PostgresSession>(log, std::move(connection), lease);
}

} // namespace korvane
