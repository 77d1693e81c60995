/*
 * Remembers the sign-in between runs, split over two places: the e-mail, language and remember
 * switch go to QSettings, the authentication string to the credential store. load() also moves a
 * string found in the plain settings into the credential store, while remember() and forget()
 * delete any such plain copy. Credential store failures are written to the diagnostics and not
 * returned to the caller.
 */
#include "SavedSignInStore.h"

#include "CredentialStore.h"
#include "Diagnostics.h"

#include <QCoreApplication>
#include <QSettings>

namespace korvane {

namespace {

// Prefers the application name, then the organization, then a fixed name. A change in the result
// would make strings stored earlier unreachable, as they are looked up under this name.
QString serviceName(const QString &organization, const QString &application)
{
    if (!application.isEmpty())
        return application;
    return organization.isEmpty() ? QStringLiteral("korvane") : organization;
}

void reportUnavailable(const QString &what, const QString &error)
{
    writeDiagnostic(QStringLiteral("⚠️ Credential store unavailable (") + error + QStringLiteral("): ") + what);
}

} // namespace

SavedSignInStore::SavedSignInStore()
    : SavedSignInStore(QCoreApplication::organizationName(), QCoreApplication::applicationName())
{
}

SavedSignInStore::SavedSignInStore(QString organization, QString application)
    : m_organization(std::move(organization))
    , m_application(std::move(application))
    , m_service(serviceName(m_organization, m_application))
{
}

QString SavedSignInStore::settingsFilePath() const
{
    return QSettings(m_organization, m_application).fileName();
}

QString SavedSignInStore::migratedOrStoredCode(bool readCredentialStore) const
{
    const CredentialStore credentials(m_service);
    QSettings settings(m_organization, m_application);
    if (settings.contains(kWebServiceCode)) {
        const QString plain = settings.value(kWebServiceCode).toString();
        // Out of the clear first, whatever the credential store says.
        settings.remove(kWebServiceCode);
        // Written out before the credential store is asked, as that call may block until its
        // timeout and the plain copy should be gone by then.
        settings.sync();
        QString error;
        if (credentials.write(kWebServiceCode, plain, &error) != CredentialStore::Status::Ok)
            reportUnavailable(QStringLiteral("the saved authentication string is not remembered"), error);
        // Returned even when the write failed, so this sign-in still works; the plain copy is
        // already gone by then.
        return plain;
    }
    // With the switch off the string is not needed, which spares a call that may wait for the
    // keyring.
    if (!readCredentialStore)
        return {};
    const auto stored = credentials.read(kWebServiceCode);
    if (stored.status == CredentialStore::Status::Unavailable)
        reportUnavailable(QStringLiteral("the saved authentication string cannot be read"), stored.error);
    // Empty unless the read succeeded, because read() clears the text otherwise.
    return stored.text;
}

SavedSignIn SavedSignInStore::load() const
{
    SavedSignIn saved;
    bool remember = false;
    QString email;
    bool chinese = false;
    {
        QSettings settings(m_organization, m_application);
        remember = settings.value(kRememberLogin, false).toBool();
        email = settings.value(kAdminEmail).toString();
        chinese = settings.value(kIsChineseVersion, false).toBool();
    }
    // A string in the plain settings is moved out also with the switch off,
    // so that none stays in the clear.
    const QString code = migratedOrStoredCode(remember);
    saved.rememberLogin = remember;
    // With the switch off the values read above are dropped, including a string that was just
    // moved.
    if (remember) {
        saved.adminemail = email;
        saved.webServiceCode = code;
        saved.isChineseVersion = chinese;
    }
    return saved;
}

void SavedSignInStore::remember(const QString &adminemail, const QString &webServiceCode,
                                bool isChineseVersion) const
{
    {
        QSettings settings(m_organization, m_application);
        settings.setValue(kAdminEmail, adminemail);
        // A plain copy left here would be picked up by the next load() and overwrite the new
        // string in the credential store.
        settings.remove(kWebServiceCode);
        settings.setValue(kIsChineseVersion, isChineseVersion);
        settings.setValue(kRememberLogin, true);
        settings.sync();
    }
    QString error;
    // The settings are already saved at this point, so a failure here loses only the string, not
    // the e-mail or language.
    if (CredentialStore(m_service).write(kWebServiceCode, webServiceCode, &error) != CredentialStore::Status::Ok)
        reportUnavailable(QStringLiteral("the authentication string is not remembered"), error);
}

void SavedSignInStore::forget() const
{
    {
        QSettings settings(m_organization, m_application);
        settings.remove(kAdminEmail);
        settings.remove(kWebServiceCode);
        settings.remove(kIsChineseVersion);
        settings.setValue(kRememberLogin, false);
        settings.sync();
    }
    QString error;
    // NotFound is no failure here: there was nothing to remove, which is the state wanted.
    if (CredentialStore(m_service).remove(kWebServiceCode, &error) == CredentialStore::Status::Unavailable)
        reportUnavailable(QStringLiteral("the saved authentication string could not be removed"), error);
}

} // namespace korvane
