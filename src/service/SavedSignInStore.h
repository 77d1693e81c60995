#pragma once

#include <QString>

namespace korvane {

inline const QString kAdminEmail = QStringLiteral("savedAdminEmail");
inline const QString kWebServiceCode = QStringLiteral("savedWebServiceCode");
inline const QString kIsChineseVersion = QStringLiteral("savedIsChineseVersion");
inline const QString kRememberLogin = QStringLiteral("savedRememberLogin");

struct SavedSignIn
{
    QString adminemail;
    QString webServiceCode;
    bool isChineseVersion = false;
    bool rememberLogin = false;
};

// The saved sign-in: e-mail, region and the remember switch in the per-user
// settings (QSettings), the authentication string only in the credential
// store under "savedWebServiceCode". A string found in the plain settings
// (left by an older version) is moved to the credential store on load.
// When the credential store cannot be reached, one diagnostic line says so
// and the string is simply not remembered; it is never written in the clear.
// Used on one thread (the interface thread): the credential store calls run
// a local event loop.
class SavedSignInStore
{
public:
    // The settings of QCoreApplication's organisation and application names;
    // the credential-store entry belongs to a service of the same name.
    SavedSignInStore();
    SavedSignInStore(QString organization, QString application);

    // Everything saved: e-mail, string and region only when the remember
    // switch was saved on (otherwise empty and false).
    SavedSignIn load() const;
    // Saves the four values (switch on).
    void remember(const QString &adminemail, const QString &webServiceCode, bool isChineseVersion) const;
    // Removes the e-mail, the string (from both stores) and the region, and
    // saves the switch off.
    void forget() const;

    QString settingsFilePath() const;
    QString credentialService() const { return m_service; }

private:
    QString migratedOrStoredCode(bool readCredentialStore) const;

    QString m_organization;
    QString m_application;
    QString m_service;
};

} // namespace korvane
