#pragma once

// What the SOAP exchange tests share: the six operations by name, each
// started the way its callers start it, and waited for.

#include "ServiceOperations.h"
#include "tst_service_support.h"

#include <QString>
#include <QStringList>

Q_DECLARE_METATYPE(korvane::testing::ScriptedReply)
Q_DECLARE_METATYPE(korvane::OptionalText)

namespace korvane::testing {

inline const QString kLogin = QStringLiteral("WebServiceLogin");
inline const QString kProfiles = QStringLiteral("ListLicenseProfilesAsString");
inline const QString kRights = QStringLiteral("ListRightsAsString");
inline const QString kAddProfile = QStringLiteral("AddLicenseProfile");
inline const QString kAddRight = QStringLiteral("AddRightToLicenseProfile");
inline const QString kPackager = QStringLiteral("GetPackagerEncryptedParams");
inline const QStringList kAllOperations{kLogin, kProfiles, kRights, kAddProfile, kAddRight, kPackager};

// Starts one operation the way its callers do. `args` are the inputs after
// the user: profile name and product ID, right and profile ID, or profile ID.
inline void startOperation(const QString &operation, const OptionalUser &user, const QStringList &args,
                           SoapCompletion completion)
{
    if (operation == kLogin)
        webServiceLogin(user ? user->isChineseVersion : false, user ? user->adminemail : QString(),
                        user ? user->webServiceCode : QString(), std::move(completion));
    else if (operation == kProfiles)
        listLicenseProfilesAsString(user, std::move(completion));
    else if (operation == kRights)
        listRightsAsString(user, std::move(completion));
    else if (operation == kAddProfile)
        addLicenseProfile(user, args.value(0), args.value(1), std::move(completion));
    else if (operation == kAddRight)
        addRightToLicenseProfile(user, args.value(0), args.value(1), std::move(completion));
    else if (operation == kPackager)
        getPackagerEncryptedParams(user, args.value(0), std::move(completion));
    else
        qFatal("unknown operation");
}

inline QStringList defaultArgs(const QString &operation)
{
    if (operation == kAddProfile)
        return {QStringLiteral("Trailer"), QStringLiteral("0")};
    if (operation == kAddRight)
        return {QStringLiteral("3"), QStringLiteral("7")};
    if (operation == kPackager)
        return {QStringLiteral("7")};
    return {};
}

inline Delivery run(const QString &operation, const OptionalUser &user = testUser(), QStringList args = {})
{
    if (args.isEmpty())
        args = defaultArgs(operation);
    return deliver([&](SoapCompletion completion) { startOperation(operation, user, args, std::move(completion)); });
}

} // namespace korvane::testing
