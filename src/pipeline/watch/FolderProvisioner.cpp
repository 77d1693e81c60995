#include "FolderProvisioner.h"

#include "CatalogueEntry.h"
#include "Clock.h"
#include "DecimalInteger.h"
#include "Diagnostics.h"
#include "ProcessLog.h"
#include "ServiceOperations.h"
#include "WatchMemory.h"

namespace korvane {

namespace {

// GetPackagerEncryptedParams for a licence ID, trimmed; absent when it yields
// nothing usable.
std::optional<QString> fetchPackagerParameter(const OptionalUser &user, const QString &licenseId)
{
    const OptionalText result = getPackagerEncryptedParamsAndWait(user, licenseId, [](const OptionalText &reply) {
        if (reply && !reply->trimmed().isEmpty())
            writeDiagnostic(QStringLiteral("✅ Encrypted Profile ID obtained"));
        else
            writeDiagnostic(QStringLiteral("❌ GetPackagerEncryptedParams failed"));
    });
    if (!result)
        return std::nullopt;
    const QString trimmed = result->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

void attachRight(const OptionalUser &user, const Right &right, const QString &licenseId)
{
    // Not awaited: the completion only reports, possibly after the pass.
    addRightToLicenseProfile(user, right.id, licenseId, [](const OptionalText &result) {
        if (result && *result == QLatin1String("1"))
            writeDiagnostic(QStringLiteral("✅ Successfully added Rights to License Profile"));
        else
            writeDiagnostic(QStringLiteral("❌ Failed to add Rights: ") + result.value_or(QStringLiteral("Unknown")));
    });
}

// The newest profile of the account named `folderName`: the highest id
// where ids read as numbers, else the last listed. Absent when the account
// could not be listed; empty when it has none of that name.
std::optional<QString> newestProfileNamed(const OptionalUser &user, const QString &folderName)
{
    const OptionalText listed = listLicenseProfilesAsStringAndWait(user);
    // A bare negative code is the service refusing (wrong credentials, say).
    if (!listed || (listed->trimmed().startsWith(u'-') && readDecimalInteger(listed->trimmed())))
        return std::nullopt;
    QString newest;
    for (const CatalogueItem &item : parseCatalogue(*listed)) {
        if (item.name != folderName)
            continue;
        const std::optional<qint64> id = readDecimalInteger(item.id);
        const std::optional<qint64> best = readDecimalInteger(newest);
        if (newest.isEmpty() || !id || !best || *id > *best)
            newest = item.id;
    }
    return newest;
}

// Provisions a folder the log has no mapping for, inside its hold: goes on
// from what was done before (stored in a shared log, else in the watch's
// memory), so that one profile is made whatever fails or dies on the way.
// Each step is stored before the next, the intent before the profile is
// asked for; the mapping is written last, and only with it written are the
// folder's files encrypted, so that the log names the profile they use.
class FolderProvisioningRun
{
public:
    FolderProvisioningRun(ProcessLogSession &log, const OptionalUser &user, WatchMemory *memory)
        : m_log(log)
        , m_user(user)
        , m_memory(memory)
    {
    }

    std::optional<FolderLicense> provision(const QString &folderPath, const QString &folderName,
                                           const std::optional<Right> &selectedRight)
    {
        const ProvisioningLookup stored = m_log.lookUpProvisioning(folderPath);
        if (!stored.readable)
            return std::nullopt;
        // The log's record is what every worker goes on from; this watcher's
        // memory may be further along when the log did not take a step.
        std::optional<FolderProvisioning> found = stored.provisioning;
        if (m_memory && m_memory->provisioning.contains(folderPath)) {
            const FolderProvisioning &kept = m_memory->provisioning[folderPath];
            if (!found || progressOf(kept) > progressOf(*found))
                found = kept;
        }
        if (found && found->nextAttempt.isValid() && programClock()->wallNow() < found->nextAttempt)
            return std::nullopt;

        FolderProvisioning state;
        if (found) {
            state = *found;
        } else {
            state.folderPath = folderPath;
            state.folderName = folderName;
            state.productId = productIdForFolder(folderName);
        }
        // Nothing is asked of the service before the intent is kept: a
        // successor must know to look for a profile this worker made.
        if (!found && !remember(state))
            return std::nullopt;
        if (state.licenseId.isEmpty()) {
            if (found && !adopt(state))
                return std::nullopt;
            if (state.licenseId.isEmpty() && !create(state))
                return std::nullopt;
        } else {
            writeDiagnostic(QStringLiteral("⚠️ Continuing the licence profile %1 made earlier for %2")
                                .arg(state.licenseId, state.folderName));
        }
        if (state.packagerParameter.isEmpty()) {
            const std::optional<QString> packagerParameter = fetchPackagerParameter(m_user, state.licenseId);
            if (!packagerParameter) {
                writeDiagnostic(QStringLiteral("❌ Failed to obtain encrypted profile ID"));
                return failed(state);
            }
            state.packagerParameter = *packagerParameter;
            remember(state);
        }
        if (!writeMapping(state))
            return std::nullopt;
        if (selectedRight)
            attachRight(m_user, *selectedRight, state.licenseId);
        return FolderLicense{state.licenseId, state.packagerParameter};
    }

private:
    static int progressOf(const FolderProvisioning &state)
    {
        return int(!state.licenseId.isEmpty()) + int(!state.packagerParameter.isEmpty());
    }

    // Kept in memory whatever the log does with it: a log that did not take
    // it still makes no second profile while watching goes on.
    bool remember(const FolderProvisioning &state)
    {
        if (m_memory)
            m_memory->provisioning.insert(state.folderPath, state);
        return m_log.storeProvisioning(state);
    }

    // The predecessor stored its intent but not the service's answer: the
    // profile it may have made is looked for on the account by its name.
    bool adopt(FolderProvisioning &state)
    {
        const std::optional<QString> newest = newestProfileNamed(m_user, state.folderName);
        if (!newest) {
            writeDiagnostic(QStringLiteral("❌ Failed to list the licence profiles"));
            failed(state);
            return false;
        }
        if (newest->isEmpty())
            return true;
        writeDiagnostic(QStringLiteral("⚠️ Adopting the licence profile %1 found on the account for %2")
                            .arg(*newest, state.folderName));
        state.licenseId = *newest;
        remember(state);
        return true;
    }

    bool create(FolderProvisioning &state)
    {
        const OptionalText created =
            addLicenseProfileAndWait(m_user, state.folderName, state.productId, [](const OptionalText &result) {
                if (result && !result->isEmpty())
                    writeDiagnostic(QStringLiteral("✅ License Profile created: ") + *result);
            });
        if (!created || created->isEmpty()) {
            writeDiagnostic(QStringLiteral("❌ Failed to create License Profile"));
            failed(state);
            // This watcher saw its own request fail, and asks again rather
            // than adopt a namesake; a shared log keeps the intent, since a
            // successor cannot tell a lost answer from a refusal.
            if (m_memory)
                m_memory->provisioning.remove(state.folderPath);
            return false;
        }
        state.licenseId = *created;
        if (m_memory)
            ++m_memory->profilesCreated;
        remember(state);
        return true;
    }

    // The mapping is written again at once when the log did not take it
    // (a session whose connection went has a new one by then); while it is
    // not written the folder stays provisioning, so no other worker makes
    // a profile for it, and nothing of it is encrypted.
    bool writeMapping(const FolderProvisioning &state)
    {
        const FolderRecord record{state.folderName, state.folderPath, state.licenseId, state.productId,
                                  state.packagerParameter};
        const bool written = m_log.recordFolder(record) || m_log.recordFolder(record);
        if (m_memory) {
            if (written) {
                ++m_memory->foldersProvisioned;
                m_memory->provisioning.remove(state.folderPath);
                m_memory->unrecordedFolders.remove(state.folderPath);
            } else {
                m_memory->unrecordedFolders.insert(state.folderPath, {state.licenseId, state.packagerParameter});
            }
        }
        return written;
    }

    // From the third failed attempt on, the folder is tried again at most
    // once per kProvisioningRetryInterval: a service that keeps failing is
    // not asked every pass.
    std::nullopt_t failed(FolderProvisioning &state)
    {
        ++state.attempts;
        if (state.attempts >= kProvisioningAttemptsBeforeBackOff)
            state.nextAttempt = programClock()->wallNow().addMSecs(
                std::chrono::duration_cast<std::chrono::milliseconds>(kProvisioningRetryInterval).count());
        remember(state);
        return std::nullopt;
    }

    ProcessLogSession &m_log;
    const OptionalUser &m_user;
    WatchMemory *m_memory;
};

} // namespace

QString productIdForFolder(const QString &folderName)
{
    const QStringList pieces = folderName.split(u'_', Qt::SkipEmptyParts);
    if (pieces.size() < 2)
        return QStringLiteral("0");
    const QString &first = pieces.first();
    return readDecimalInteger(first) ? first : QStringLiteral("0");
}

std::optional<FolderLicense> provisionFolder(ProcessLogSession &log, const QString &folderPath,
                                             const QString &folderName, const OptionalUser &user,
                                             const std::optional<Right> &selectedRight, WatchMemory *memory)
{
    // A log that cannot answer is not one without the folder: taking it for
    // new would make another licence profile every pass.
    FolderLookup lookup = log.lookUpFolder(folderPath);
    if (!lookup.readable)
        return std::nullopt;
    // Another worker sharing the log may be making this folder's profile:
    // wait for it, then look again, so that one profile is made. Folders
    // known already cost no wait.
    std::unique_ptr<FolderHold> hold;
    if (!lookup.mapped && log.isShared()) {
        hold = log.holdFolder(folderPath);
        if (!hold)
            return std::nullopt;
        lookup = log.lookUpFolder(folderPath);
        if (!lookup.readable)
            return std::nullopt;
    }
    if (lookup.mapped) {
        if (memory) {
            memory->provisioning.remove(folderPath);
            memory->unrecordedFolders.remove(folderPath);
        }
        const std::optional<FolderLicense> &mapping = lookup.license;
        if (!mapping)
            return std::nullopt;
        if (!mapping->packagerParameter.isEmpty())
            return mapping;
        writeDiagnostic(QStringLiteral("⚠️ encrypted_profile_id missing, fetching..."));
        // The row stays as it is, so the next pass fetches again.
        const std::optional<QString> fetched = fetchPackagerParameter(user, mapping->licenseId);
        if (!fetched)
            return std::nullopt;
        return FolderLicense{mapping->licenseId, *fetched};
    }
    return FolderProvisioningRun(log, user, memory).provision(folderPath, folderName, selectedRight);
}

} // namespace korvane
