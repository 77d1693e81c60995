/*
 * Wraps a process log session so that callers speak in absolute paths while the wrapped session
 * sees library keys. Paths going in pass through keyOf. Paths coming back are either replaced by
 * the caller's own path, where one record was asked for, or translated by pathOf, where a set is
 * returned. Calls that carry no path are forwarded as they are, except that renewing the claims
 * also runs a callback.
 */
#include "LibraryKeyedSession.h"

#include <utility>

namespace korvane {

namespace {

class LibraryKeyedSession : public ProcessLogSession
{
public:
    LibraryKeyedSession(std::unique_ptr<ProcessLogSession> session, const LibraryKeys &keys,
                        std::function<void()> onRenewal)
        : m_session(std::move(session))
        , m_keys(keys)
        , m_onRenewal(std::move(onRenewal))
    {
    }

    FolderLookup lookUpFolder(const QString &folderPath) override
    {
        return m_session->lookUpFolder(m_keys.keyOf(folderPath));
    }
    bool recordFolder(const FolderRecord &record) override
    {
        // The record belongs to the caller and is const, so a copy carries the key. Its other
        // fields reach the log unchanged.
        FolderRecord keyed = record;
        keyed.folderPath = m_keys.keyOf(record.folderPath);
        return m_session->recordFolder(keyed);
    }
    ProvisioningLookup lookUpProvisioning(const QString &folderPath) override
    {
        ProvisioningLookup lookup = m_session->lookUpProvisioning(m_keys.keyOf(folderPath));
        // The caller's own path is put back rather than one from pathOf: a library may be known by
        // several roots, and pathOf would pick the first of them, not necessarily the one asked
        // about.
        if (lookup.provisioning)
            lookup.provisioning->folderPath = folderPath;
        return lookup;
    }
    bool storeProvisioning(const FolderProvisioning &provisioning) override
    {
        FolderProvisioning keyed = provisioning;
        keyed.folderPath = m_keys.keyOf(provisioning.folderPath);
        return m_session->storeProvisioning(keyed);
    }
    std::optional<QSet<QString>> recordedFilesBelow(const QString &folderPath) override
    {
        std::optional<QSet<QString>> keys = m_session->recordedFilesBelow(m_keys.keyOf(folderPath));
        // Passed on as nothing, not as an empty set, so that a lookup without an answer stays
        // distinct from one that found no files.
        if (!keys)
            return std::nullopt;
        QSet<QString> paths;
        paths.reserve(keys->size());
        // as_const keeps the loop from detaching the set. A key whose library has no known root
        // goes into the result as it is, since pathOf returns it unchanged.
        for (const QString &key : std::as_const(*keys))
            paths.insert(m_keys.pathOf(key));
        return paths;
    }
    bool isFileRecorded(const QString &filePath) override { return m_session->isFileRecorded(m_keys.keyOf(filePath)); }
    QString folderNameForLicense(const QString &licenseId) override
    {
        return m_session->folderNameForLicense(licenseId);
    }
    bool recordFile(const FileRecord &record) override
    {
        FileRecord keyed = record;
        keyed.filePath = m_keys.keyOf(record.filePath);
        return m_session->recordFile(keyed);
    }
    bool isShared() const override { return m_session->isShared(); }
    std::unique_ptr<FolderHold> holdFolder(const QString &folderPath) override
    {
        // The hold is asked for by key, so two machines that mount the folder at different paths
        // name the same one. The claims on files below work the same way.
        return m_session->holdFolder(m_keys.keyOf(folderPath));
    }
    FileClaim claimFile(const QString &filePath) override { return m_session->claimFile(m_keys.keyOf(filePath)); }
    void releaseFile(const QString &filePath) override { m_session->releaseFile(m_keys.keyOf(filePath)); }
    std::optional<std::chrono::milliseconds> claimRenewalInterval() const override
    {
        return m_session->claimRenewalInterval();
    }
    bool renewClaims() override
    {
        const bool renewed = m_session->renewClaims();
        // Runs on the calling thread, before the result is returned, and also when the renewal
        // failed. The test is needed because calling an empty std::function throws.
        if (m_onRenewal)
            m_onRenewal();
        return renewed;
    }
    bool holdsClaim(const QString &filePath) override { return m_session->holdsClaim(m_keys.keyOf(filePath)); }
    bool keepClaim(const QString &filePath) override { return m_session->keepClaim(m_keys.keyOf(filePath)); }
    QString failure() const override { return m_session->failure(); }
    FailureLookup lookUpFailure(const QString &filePath) override
    {
        FailureLookup lookup = m_session->lookUpFailure(m_keys.keyOf(filePath));
        if (lookup.failure)
            lookup.failure->filePath = filePath;
        return lookup;
    }
    bool storeFailure(const FileFailure &failure) override
    {
        FileFailure keyed = failure;
        keyed.filePath = m_keys.keyOf(failure.filePath);
        return m_session->storeFailure(keyed);
    }
    bool clearFailure(const QString &filePath) override { return m_session->clearFailure(m_keys.keyOf(filePath)); }

private:
    std::unique_ptr<ProcessLogSession> m_session;
    // A reference, not a copy: the keys must outlive this session, and roots added to them later
    // take effect in its next call.
    const LibraryKeys &m_keys;
    const std::function<void()> m_onRenewal;
};

} // namespace

std::unique_ptr<ProcessLogSession> withLibraryKeys(std::unique_ptr<ProcessLogSession> session, const LibraryKeys &keys,
                                                   std::function<void()> onRenewal)
{
    return std::make_unique<LibraryKeyedSession>(std::move(session), keys, std::move(onRenewal));
}

} // namespace korvane
