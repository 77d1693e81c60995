#include "FolderProvisioner.h"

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
    if (memory) {
        const auto kept = memory->unrecordedFolders.constFind(folderPath);
        if (kept != memory->unrecordedFolders.cend())
            return *kept;
    }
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

    const QString productId = productIdForFolder(folderName);
    const OptionalText created = addLicenseProfileAndWait(user, folderName, productId, [](const OptionalText &result) {
        if (result && !result->isEmpty())
            writeDiagnostic(QStringLiteral("✅ License Profile created: ") + *result);
    });
    if (!created || created->isEmpty()) {
        writeDiagnostic(QStringLiteral("❌ Failed to create License Profile"));
        return std::nullopt;
    }
    const QString licenseId = *created;

    const std::optional<QString> packagerParameter = fetchPackagerParameter(user, licenseId);
    if (!packagerParameter) {
        writeDiagnostic(QStringLiteral("❌ Failed to obtain encrypted profile ID"));
        return std::nullopt;
    }

    const FolderLicense license{licenseId, *packagerParameter};
    if (!log.recordFolder({folderName, folderPath, licenseId, productId, *packagerParameter}) && memory)
        memory->unrecordedFolders.insert(folderPath, license);
    if (selectedRight)
        attachRight(user, *selectedRight, licenseId);
    return license;
}

} // namespace korvane
