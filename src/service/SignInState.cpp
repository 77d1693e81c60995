/*
 * Carries a sign-in from the form's fields to a signed-in user or an error line. signIn checks and
 * saves the fields, then sends them; the reply arrives on the network thread, is queued to the
 * interface thread and ends in applyResult, which lets interpretSignInResult judge it. m_isLoading
 * covers that whole span and keeps a second request from starting.
 */
#include "SignInState.h"

#include "DecimalInteger.h"
#include "Diagnostics.h"
#include "InterfaceThread.h"
#include "Localization.h"

#include <QPointer>

namespace korvane {

SignInOutcome interpretSignInResult(const OptionalText &result, const QString &adminemail,
                                    const QString &webServiceCode, bool isChineseVersion)
{
    if (!result) {
        writeDiagnostic(QStringLiteral("❌ Login failed or parsing failed"));
        return {std::nullopt, QStringLiteral("login_failed_please_check_network")};
    }
    const QString returned = result->trimmed();
    const auto value = readDecimalInteger(returned);
    // Any positive integer means success. A reply of " 42 " is trimmed to "42", and the user keeps
    // that text, not the number. "0" and "-1" fall through to the general error at the end.
    if (value && *value > 0) {
        writeDiagnostic(QStringLiteral("✅ Login successful, return user ID: ") + QString::number(*value));
        return {User{adminemail, webServiceCode, isChineseVersion, returned}, QString()};
    }
    if (returned == QLatin1String("-2"))
        return {std::nullopt, QStringLiteral("account_type_not_supported")};
    if (returned == QLatin1String("-3"))
        return {std::nullopt, QStringLiteral("account_or_code_incorrect")};
    return {std::nullopt, QStringLiteral("login_failed_please_check")};
}

// Reads nothing from the store; the form stays empty until loadSavedSignIn is called.
SignInState::SignInState(SavedSignInStore store, QObject *parent)
    : QObject(parent)
    , m_store(std::move(store))
{
}

void SignInState::setAdminemail(const QString &value)
{
    // Without this test, a control that writes its value back on changed would set off an endless
    // round of signals.
    if (m_adminemail == value)
        return;
    m_adminemail = value;
    Q_EMIT changed();
}

void SignInState::setWebServiceCode(const QString &value)
{
    if (m_webServiceCode == value)
        return;
    m_webServiceCode = value;
    Q_EMIT changed();
}

void SignInState::setRememberLogin(bool value)
{
    if (m_rememberLogin == value)
        return;
    m_rememberLogin = value;
    Q_EMIT changed();
}

void SignInState::setIsChineseVersion(bool value)
{
    if (m_isChineseVersion == value)
        return;
    m_isChineseVersion = value;
    Q_EMIT changed();
}

// Emits nothing, so the caller must emit changed afterwards. The key is turned into text at once,
// in the language of the region selected at that moment.
void SignInState::setErrorKey(const QString &key)
{
    m_errorMessage = localized(key, m_isChineseVersion);
}

void SignInState::loadSavedSignIn()
{
    const SavedSignIn saved = m_store.load();
    // The fields are set directly and not through the setters, so listeners get one changed for
    // the complete form.
    m_adminemail = saved.adminemail;
    m_webServiceCode = saved.webServiceCode;
    m_isChineseVersion = saved.isChineseVersion;
    m_rememberLogin = saved.rememberLogin;
    m_isLoading = false;
    m_errorMessage.clear();
    Q_EMIT changed();
}

void SignInState::signIn()
{
    if (m_isLoading)
        return;
    // Comes before the store is touched, so an incomplete form leaves the saved sign-in as it was.
    if (m_adminemail.isEmpty() || m_webServiceCode.isEmpty()) {
        setErrorKey(QStringLiteral("please_enter_account_and_auth_string"));
        Q_EMIT changed();
        return;
    }
    // Done before the request goes out, so the choice is kept whether or not the sign-in succeeds.
    if (m_updatesSavedSignIn) {
        if (m_rememberLogin)
            m_store.remember(m_adminemail, m_webServiceCode, m_isChineseVersion);
        else
            m_store.forget();
    }
    m_isLoading = true;
    m_errorMessage.clear();
    Q_EMIT changed();

    // The values sent are the ones a successful reply vouches for; edits made
    // while the request is in flight do not sign anyone in.
    const QString email = m_adminemail;
    const QString code = m_webServiceCode;
    const bool chinese = m_isChineseVersion;
    // The form may be destroyed before the reply comes. The pointer is tested only on the
    // interface thread, where the object lives, so it cannot vanish between the test and the call.
    QPointer<SignInState> self(this);
    webServiceLogin(chinese, email, code, [self, email, code, chinese](OptionalText result) {
        queueToInterfaceThread([self, result = std::move(result), email, code, chinese] {
            if (self)
                self->applyResult(result, email, code, chinese);
        });
    });
}

void SignInState::applyResult(const OptionalText &result, const QString &adminemail, const QString &webServiceCode,
                              bool isChineseVersion)
{
    m_isLoading = false;
    const SignInOutcome outcome = interpretSignInResult(result, adminemail, webServiceCode, isChineseVersion);
    if (outcome.user) {
        // The user is stored and announced before the logged-in flag, so a listener to
        // isLoggedInChanged already finds currentUser filled.
        m_currentUser = outcome.user;
        Q_EMIT currentUserChanged(*m_currentUser);
        m_isLoggedIn = true;
        Q_EMIT isLoggedInChanged(true);
    } else {
        setErrorKey(outcome.errorKey);
    }
    Q_EMIT changed();
    Q_EMIT signInFinished();
}

} // namespace korvane
