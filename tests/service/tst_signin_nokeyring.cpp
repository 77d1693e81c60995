// Runs with a D-Bus address that leads nowhere: no credential store can be
// reached, and sign-in must go on without remembering the string anywhere.

#include "Diagnostics.h"
#include "tst_service_support.h"
#include "tst_signin_support.h"

#include <QTest>

#include <memory>

using namespace korvane;
using namespace korvane::testing;

namespace {

const QString kEmail = QStringLiteral("admin@korvane.example");
// The tests search the diagnostics, the error text and the raw settings file for the opening
// letters of this value. Change those literals along with it, or the searches can no longer find a
// leaked string. The opening is letters and digits only, so it stays findable even where a file
// format escapes the later punctuation.
const QString kCode = QStringLiteral("s3cret-Qx7&<auth>");
// Stops at the opening parenthesis, so a line matches whatever reason follows it.
const QString kUnavailable = QStringLiteral("⚠️ Credential store unavailable (");

// The diagnostics about the credential store among `lines`.
QStringList storeLines(const QStringList &lines)
{
    QStringList out;
    for (const QString &line : lines) {
        if (line.startsWith(kUnavailable))
            out << line;
    }
    return out;
}

// Writes the keys straight through QSettings, bypassing SavedSignInStore. With `withPlainString`
// the string lies in the clear among the settings; without it that key is left out.
void saveAsOlderVersion(bool remember, bool withPlainString)
{
    QSettings settings = testSettings();
    settings.setValue(kAdminEmail, kEmail);
    if (withPlainString)
        settings.setValue(kWebServiceCode, kCode);
    settings.setValue(kIsChineseVersion, true);
    settings.setValue(kRememberLogin, remember);
    // Puts the values into the file itself before the state under test loads them.
    settings.sync();
}

} // namespace

class TestSignInWithoutKeyring : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void credentialStoreIsReallyUnreachable();
    void signInGoesOnWithoutRemembering_data();
    void signInGoesOnWithoutRemembering();
    void savedSignInLoadsWithoutTheString();
    void plainStringLeavesTheSettingsAnyway();

private:
    std::unique_ptr<LicenceServiceDouble> m_double;
};

// Prepares what all tests share: a double whose account expects kCode, running before its address
// goes into the environment.
void TestSignInWithoutKeyring::initTestCase()
{
    // The bus address has to be set before the program starts. In an ordinary session this fails,
    // and Qt Test then skips the test functions instead of letting them write to a real store.
    QVERIFY(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS").contains(QStringLiteral("nonexistent")));
    QCoreApplication::setOrganizationName(kTestOrganization);
    CredentialStore::setTimeout(std::chrono::seconds(20));
    DoubleAccount account = testAccount();
    account.authString = kCode;
    m_double = std::make_unique<LicenceServiceDouble>(account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
}

// Runs before each data row too, so the "switch on" row leaves nothing behind for "switch off".
// Unlike clearSavedSignIn it clears the settings alone and does not call the credential store.
void TestSignInWithoutKeyring::init()
{
    QSettings settings = testSettings();
    settings.clear();
    settings.sync();
}

// Proves the condition the other tests rest on: a write really ends as Unavailable. The error must
// say something, yet must not quote the value that was to be written.
void TestSignInWithoutKeyring::credentialStoreIsReallyUnreachable()
{
    QString error;
    QCOMPARE(testCredentials().write(kWebServiceCode, kCode, &error), CredentialStore::Status::Unavailable);
    QVERIFY(!error.isEmpty());
    QVERIFY(!error.contains(QStringLiteral("s3cret")));
}

void TestSignInWithoutKeyring::signInGoesOnWithoutRemembering_data()
{
    QTest::addColumn<bool>("remember");
    QTest::newRow("switch on") << true;
    QTest::newRow("switch off") << false;
}

void TestSignInWithoutKeyring::signInGoesOnWithoutRemembering()
{
    QFETCH(bool, remember);
    SignInState state(testStore());
    state.setAdminemail(kEmail);
    state.setWebServiceCode(kCode);
    state.setIsChineseVersion(true);
    state.setRememberLogin(remember);
    // Made after the setters, so that it records just the lines of the sign-in itself.
    DiagnosticCapture capture;
    QVERIFY(signInAndWait(state));

    // signInAndWait also returns true when no request went out, so success has to be checked
    // separately.
    QVERIFY(state.isLoggedIn());
    const QStringList lines = capture.lines();
    // One notice is expected with the switch on and with it off, and it comes before the success
    // line, which must be last.
    QCOMPARE(storeLines(lines).size(), 1);
    QCOMPARE(lines.last(), QStringLiteral("✅ Login successful, return user ID: 1001"));
    for (const QString &line : lines)
        QVERIFY2(!line.contains(QStringLiteral("s3cret")), qPrintable(line));

    QSettings settings = testSettings();
    QCOMPARE(settings.value(kRememberLogin).toBool(), remember);
    // The switch is saved either way, the address only when it is on. A missing key reads as an
    // empty string.
    QCOMPARE(settings.value(kAdminEmail).toString(), remember ? kEmail : QString());
    QVERIFY(!settings.contains(kWebServiceCode));
    // The raw bytes are searched as well, which would also find the string under some other key.
    QVERIFY(!settingsFileBytes().contains("s3cret"));
}

void TestSignInWithoutKeyring::savedSignInLoadsWithoutTheString()
{
    saveAsOlderVersion(true, false);
    SignInState state(testStore());
    DiagnosticCapture capture;
    state.loadSavedSignIn();
    QCOMPARE(storeLines(capture.lines()).size(), 1);
    // Both counts are 1, so the store notice is the only line that loading writes.
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(state.adminemail(), kEmail);
    QCOMPARE(state.webServiceCode(), QString());
    QCOMPARE(state.isChineseVersion(), true);
    QCOMPARE(state.rememberLogin(), true);
}

void TestSignInWithoutKeyring::plainStringLeavesTheSettingsAnyway()
{
    saveAsOlderVersion(true, true);
    SignInState state(testStore());
    DiagnosticCapture capture;
    state.loadSavedSignIn();
    // Finding a plain string to move adds no line of its own: the single line is again the store
    // notice.
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(storeLines(capture.lines()).size(), 1);
    // Still usable for this sign-in, but no longer in the clear.
    QCOMPARE(state.webServiceCode(), kCode);
    QVERIFY(!testSettings().contains(kWebServiceCode));
    QVERIFY(!settingsFileBytes().contains("s3cret"));
}

// Provides a QCoreApplication without a GUI: signInAndWait needs its event loop, and the settings
// place is built from its application name.
QTEST_GUILESS_MAIN(TestSignInWithoutKeyring)
#include "tst_signin_nokeyring.moc"
