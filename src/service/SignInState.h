#pragma once

#include "SavedSignInStore.h"
#include "ServiceOperations.h"
#include "User.h"

#include <QObject>
#include <QString>

namespace korvane {

// What one WebServiceLogin result means: a user, or the localisation key of
// the error line. Writes the diagnostics of the outcome.
struct SignInOutcome
{
    OptionalUser user;
    QString errorKey; // empty on success
};
SignInOutcome interpretSignInResult(const OptionalText &result, const QString &adminemail,
                                    const QString &webServiceCode, bool isChineseVersion);

// The sign-in form's state and its two actions, without any widget. Lives on
// the interface thread. The screen binds its controls to the properties; the
// root view follows currentUserChanged/isLoggedInChanged.
class SignInState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString adminemail READ adminemail WRITE setAdminemail NOTIFY changed)
    Q_PROPERTY(QString webServiceCode READ webServiceCode WRITE setWebServiceCode NOTIFY changed)
    Q_PROPERTY(bool rememberLogin READ rememberLogin WRITE setRememberLogin NOTIFY changed)
    Q_PROPERTY(bool isChineseVersion READ isChineseVersion WRITE setIsChineseVersion NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
public:
    explicit SignInState(SavedSignInStore store = SavedSignInStore(), QObject *parent = nullptr);

    const QString &adminemail() const { return m_adminemail; }
    const QString &webServiceCode() const { return m_webServiceCode; }
    bool rememberLogin() const { return m_rememberLogin; }
    bool isChineseVersion() const { return m_isChineseVersion; }
    bool isLoading() const { return m_isLoading; }
    const QString &errorMessage() const { return m_errorMessage; }
    bool isLoggedIn() const { return m_isLoggedIn; }
    const OptionalUser &currentUser() const { return m_currentUser; }

    void setAdminemail(const QString &value);
    void setWebServiceCode(const QString &value);
    void setRememberLogin(bool value);
    void setIsChineseVersion(bool value);

    // Whether signIn updates the saved sign-in (on by default; the headless
    // commands other than sign-in leave it alone).
    void setUpdatesSavedSignIn(bool value) { m_updatesSavedSignIn = value; }

    // Restores the form from the saved sign-in.
    void loadSavedSignIn();
    // Validates, saves the preferences, sends WebServiceLogin and returns at
    // once; the result is applied on the interface thread. Ignored while a
    // sign-in is in flight. The user is built from the values sent.
    void signIn();

Q_SIGNALS:
    void changed();
    void currentUserChanged(const korvane::User &user);
    void isLoggedInChanged(bool isLoggedIn);
    // After a reply has been applied (success or failure).
    void signInFinished();

private:
    void applyResult(const OptionalText &result, const QString &adminemail, const QString &webServiceCode,
                     bool isChineseVersion);
    void setErrorKey(const QString &key);

    SavedSignInStore m_store;
    QString m_adminemail;
    QString m_webServiceCode;
    bool m_rememberLogin = false;
    bool m_isChineseVersion = false;
    bool m_isLoading = false;
    QString m_errorMessage;
    bool m_isLoggedIn = false;
    OptionalUser m_currentUser;
    bool m_updatesSavedSignIn = true;
};

} // namespace korvane
