#pragma once

// Helpers of the sign-in tests: a sign-in state on a test-only settings
// place and credential-store service, and reading back what was saved.

#include "CredentialStore.h"
#include "SavedSignInStore.h"
#include "SignInState.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>

namespace korvane::testing {

inline const QString kTestOrganization = QStringLiteral("KorvaneTests");

inline SavedSignInStore testStore()
{
    return SavedSignInStore(kTestOrganization, QCoreApplication::applicationName());
}

inline QSettings testSettings()
{
    return QSettings(kTestOrganization, QCoreApplication::applicationName());
}

inline CredentialStore testCredentials()
{
    return CredentialStore(testStore().credentialService());
}

inline QByteArray settingsFileBytes()
{
    QFile file(testStore().settingsFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Removes everything saved by an earlier test.
inline void clearSavedSignIn()
{
    {
        QSettings settings = testSettings();
        settings.clear();
        settings.sync();
    }
    testCredentials().remove(kWebServiceCode);
}

// Runs signIn and, when a request went out, waits until its reply has been
// applied on this (the interface) thread.
inline bool signInAndWait(SignInState &state, int timeoutMs = 30000)
{
    QSignalSpy finished(&state, &SignInState::signInFinished);
    state.signIn();
    if (!state.isLoading())
        return true;
    return finished.wait(timeoutMs);
}

} // namespace korvane::testing
