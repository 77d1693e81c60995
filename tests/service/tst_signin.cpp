/*
 * Runs SignInState against a local service double and checks the resulting user, error line,
 * diagnostics, settings file and credential store. One double serves the whole run; a test either
 * scripts its next login reply or lets it judge the credentials against its account. The usual
 * path is to fill the form, sign in and wait, then inspect the state. States built on testStore()
 * share saved data, so a second state shows what the first one left behind, and init() must clear
 * that data between tests.
 */
#include "Diagnostics.h"
#include "Localization.h"
#include "tst_service_support.h"
#include "tst_signin_support.h"

#include <QTest>

#include <memory>

using namespace korvane;
using namespace korvane::testing;

// QTest keeps column values in QVariant, which needs the type declared. The macro has to stand at
// global scope, outside any namespace.
Q_DECLARE_METATYPE(korvane::testing::ScriptedReply)

namespace {

const QString kLogin = QStringLiteral("WebServiceLogin");
const QString kEmail = QStringLiteral("admin@korvane.example");
// Distinctive enough to be found in any file that holds it.
const QString kCode = QStringLiteral("s3cret-Qx7&<auth> 中文");

// Sets the four form values in one step. The last two parameters are both bool, so swapping the
// region and the remember switch would compile without complaint.
void fill(SignInState &state, const QString &email, const QString &code, bool chinese, bool remember)
{
    state.setAdminemail(email);
    state.setWebServiceCode(code);
    state.setIsChineseVersion(chinese);
    state.setRememberLogin(remember);
}

} // namespace

// QTest calls initTestCase() once before the tests and init() before each test function and each
// data row, so rows of one table do not see each other's saved data.
class TestSignIn : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void resultTable_data();
    void resultTable();
    void transportFailureWritesBothDiagnostics();
    void serviceRefusesWrongCredentials();
    void emptyFieldChangesOnlyTheErrorLine_data();
    void emptyFieldChangesOnlyTheErrorLine();
    void userIsBuiltFromTheValuesSent();
    void currentUserIsSetBeforeIsLoggedIn();

    void firstRunIsEmpty();
    void rememberOnKeepsTheStringOnlyInTheKeyring_data();
    void rememberOnKeepsTheStringOnlyInTheKeyring();
    void rememberOffForgetsEvenWhenSignInFails_data();
    void rememberOffForgetsEvenWhenSignInFails();
    void plainStringIsMovedToTheKeyring_data();
    void plainStringIsMovedToTheKeyring();
    void savedSignInIsShownAgainAfterSignOut();

private:
    // Created in initTestCase() and shared by the tests, so scripts and recorded requests outlive
    // a single test unless init() clears them.
    std::unique_ptr<LicenceServiceDouble> m_double;
};

void TestSignIn::initTestCase()
{
    QCoreApplication::setOrganizationName(kTestOrganization);
    // The account takes kCode, with its markup characters, space and Chinese text, so a sign-in
    // the double accepts by its own check also shows that the string survives escaping and
    // encoding.
    DoubleAccount account = testAccount();
    account.authString = kCode;
    m_double = std::make_unique<LicenceServiceDouble>(account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
    // The credential store must answer here; a test without it proves nothing.
    QVERIFY(testCredentials().write(QStringLiteral("probe"), QStringLiteral("x")) == CredentialStore::Status::Ok);
    testCredentials().remove(QStringLiteral("probe"));
}

void TestSignIn::init()
{
    // A scripted reply that was never used would answer the next test's login;
    // transportFailureWritesBothDiagnostics(), for example, queues two. Recorded requests go as
    // well, because some tests count them.
    m_double->clearScripts();
    m_double->clearRequests();
    clearSavedSignIn();
}

void TestSignIn::resultTable_data()
{
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("adminId");   // empty: not signed in
    QTest::addColumn<QString>("diagnostic"); // the one line written
    QTest::addColumn<QString>("errorKey");

    // The text after this prefix is the parsed number, while adminId keeps the reply's trimmed
    // text. The two differ for "+007": adminId stays "+007" and the line ends in 7.
    const QString success = QStringLiteral("✅ Login successful, return user ID: ");
    const QString failed = QStringLiteral("❌ Login failed or parsing failed");
    QTest::newRow("42 with a space before and a line break after")
        << resultReply(" 42\n") << false << "42" << success + "42" << "";
    QTest::newRow("+42 keeps its sign in adminId") << resultReply("+42") << false << "+42" << success + "42" << "";
    QTest::newRow("+007 is written as 7") << resultReply("+007") << false << "+007" << success + "7" << "";
    // This is 2^63 - 1, the last value a signed 64-bit integer holds. The row of twenty nines lies
    // beyond it and must count as a failed sign-in, not wrap round.
    QTest::newRow("largest 64-bit value")
        << resultReply("9223372036854775807") << true << "9223372036854775807" << success + "9223372036854775807"
        << "";
    // Only a number above zero signs in. Zero and negative results are answers from the service,
    // so they set an error but write no diagnostic line.
    QTest::newRow("0") << resultReply("0") << false << "" << "" << "login_failed_please_check";
    QTest::newRow("-1") << resultReply("-1") << false << "" << "" << "login_failed_please_check";
    QTest::newRow("-2") << resultReply("-2") << false << "" << "" << "account_type_not_supported";
    // Surrounding space is removed before the refusal codes are compared.
    QTest::newRow("-3 with a space on each side")
        << resultReply(" -3 ") << false << "" << "" << "account_or_code_incorrect";
    QTest::newRow("-3 in the China region") << resultReply("-3") << true << "" << "" << "account_or_code_incorrect";
    // As a number this equals -3, yet it gets the general message: refusal codes are matched by
    // their text.
    QTest::newRow("-03 is not -3") << resultReply("-03") << false << "" << "" << "login_failed_please_check";
    QTest::newRow("twenty nines") << resultReply("99999999999999999999") << false << "" << ""
                                  << "login_failed_please_check";
    QTest::newRow("empty result") << resultReply("") << false << "" << "" << "login_failed_please_check";
    QTest::newRow("non-numeric") << resultReply("OK") << false << "" << "" << "login_failed_please_check";
    QTest::newRow("decimal point") << resultReply("12.0") << false << "" << "" << "login_failed_please_check";
    // A missing result element differs from the empty result above: it gives the network message
    // and a diagnostic line. The HTTP status is still 200, so the body alone decides.
    QTest::newRow("no result element")
        << rawReply("<html>maintenance</html>") << false << "" << failed << "login_failed_please_check_network";
    QTest::newRow("no result element, China region")
        << rawReply("<html>maintenance</html>") << true << "" << failed << "login_failed_please_check_network";
}

void TestSignIn::resultTable()
{
    QFETCH(ScriptedReply, reply);
    QFETCH(bool, chinese);
    QFETCH(QString, adminId);
    QFETCH(QString, diagnostic);
    QFETCH(QString, errorKey);

    m_double->scriptNextReply(kLogin, reply);
    SignInState state(testStore());
    fill(state, kEmail, kCode, chinese, false);
    // Installed before the sign-in starts, so that no line written on the way is missed.
    DiagnosticCapture capture;
    QVERIFY(signInAndWait(state));

    QVERIFY(!state.isLoading());
    // The whole list is compared, so an additional line fails the test as surely as a missing one.
    QCOMPARE(capture.lines(), diagnostic.isEmpty() ? QStringList{} : QStringList{diagnostic});
    QCOMPARE(state.isLoggedIn(), !adminId.isEmpty());
    if (adminId.isEmpty()) {
        QVERIFY(!state.currentUser());
        // The message must be in the language of the region chosen in the form.
        QCOMPARE(state.errorMessage(), localized(errorKey, chinese));
        QVERIFY(state.errorMessage() != errorKey); // the table knows the key
    } else {
        QVERIFY(state.currentUser());
        QCOMPARE(state.currentUser()->adminId, adminId);
        QCOMPARE(state.currentUser()->adminemail, kEmail);
        QCOMPARE(state.currentUser()->webServiceCode, kCode);
        QCOMPARE(state.currentUser()->isChineseVersion, chinese);
        QCOMPARE(state.errorMessage(), QString());
    }
    // The typed values stay in the form either way.
    QCOMPARE(state.adminemail(), kEmail);
    QCOMPARE(state.webServiceCode(), kCode);
}

void TestSignIn::transportFailureWritesBothDiagnostics()
{
    // A closed connection is reported twice, first by the transport with its own reason and then
    // by the sign-in.
    ScriptedReply closed;
    closed.closeWithoutReply = true;
    // Both attempts need a script. With only one, the repeated request would reach the double's
    // account check, where kEmail and kCode are valid, and the sign-in would succeed.
    m_double->scriptNextReply(kLogin, closed);
    m_double->scriptNextReply(kLogin, closed); // Qt sends once more on such a close
    SignInState state(testStore());
    fill(state, kEmail, kCode, false, false);
    DiagnosticCapture capture;
    QVERIFY(signInAndWait(state));
    const QStringList lines = capture.lines();
    // The size comes first because at() must not be called with an index outside the list; a
    // failed comparison leaves the test here.
    QCOMPARE(lines.size(), 2);
    // Only the prefix is compared, as the error text after it can vary with Qt and the platform.
    QVERIFY2(lines.at(0).startsWith(QStringLiteral("请求失败: ")), qPrintable(lines.at(0)));
    QCOMPARE(lines.at(1), QStringLiteral("❌ Login failed or parsing failed"));
    QCOMPARE(state.errorMessage(), localized(QStringLiteral("login_failed_please_check_network"), false));
}

void TestSignIn::serviceRefusesWrongCredentials()
{
    // No reply is scripted, so the double compares the credentials with its account. The same
    // state is used for both attempts, which shows that a success clears the earlier error line.
    SignInState state(testStore());
    fill(state, kEmail, QStringLiteral("wrong"), false, false);
    QVERIFY(signInAndWait(state));
    QVERIFY(!state.isLoggedIn());
    QCOMPARE(state.errorMessage(), localized(QStringLiteral("account_or_code_incorrect"), false));

    fill(state, kEmail, kCode, false, false);
    QVERIFY(signInAndWait(state));
    QVERIFY(state.isLoggedIn());
    QCOMPARE(state.currentUser()->adminId, QStringLiteral("1001"));
    QCOMPARE(state.errorMessage(), QString());
}

void TestSignIn::emptyFieldChangesOnlyTheErrorLine_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<bool>("sent");

    QTest::newRow("empty e-mail") << "" << "code" << false << false;
    QTest::newRow("empty string") << kEmail << "" << false << false;
    QTest::newRow("both empty, China region") << "" << "" << true << false;
    // Emptiness is judged without trimming, so a single space in both fields is sent and left for
    // the service to refuse.
    QTest::newRow("spaces count as filled") << " " << " " << false << true;
}

void TestSignIn::emptyFieldChangesOnlyTheErrorLine()
{
    QFETCH(QString, email);
    QFETCH(QString, code);
    QFETCH(bool, chinese);
    QFETCH(bool, sent);

    // A saved sign-in must exist beforehand. The form has the remember switch off, and a sign-in
    // that is really sent would forget it; one stopped by an empty field must not touch it.
    testStore().remember(QStringLiteral("saved@korvane.example"), QStringLiteral("saved-code"), true);
    const QByteArray settingsBefore = settingsFileBytes();

    SignInState state(testStore());
    fill(state, email, code, chinese, false);
    QVERIFY(signInAndWait(state));
    // The filled row ends here, because its sign-in does go out and the checks below that nothing
    // changed do not apply to it.
    if (sent) {
        QCOMPARE(m_double->requests(kLogin).size(), 1);
        return;
    }
    QCOMPARE(state.errorMessage(), localized(QStringLiteral("please_enter_account_and_auth_string"), chinese));
    QVERIFY(!state.isLoading());
    QCOMPARE(settingsFileBytes(), settingsBefore);
    QCOMPARE(testCredentials().read(kWebServiceCode).text, QStringLiteral("saved-code"));

    // Nothing went out: the next sign-in is the first request the double sees.
    fill(state, kEmail, kCode, false, false);
    QVERIFY(signInAndWait(state));
    QCOMPARE(m_double->requests().size(), 1);
    // toHtmlEscaped() matches the XML escaping for this string because it contains no apostrophe,
    // the one character of the five that Qt leaves alone. The body is searched for
    // s3cret-Qx7&amp;&lt;auth&gt; and the text after it.
    QVERIFY(m_double->requests().first().body.contains(kCode.toHtmlEscaped().toUtf8()));
}

void TestSignIn::userIsBuiltFromTheValuesSent()
{
    SignInState state(testStore());
    fill(state, kEmail, kCode, false, false);
    // The waiting helper is not used because the form has to change between the start and the
    // reply. The spy must exist before signIn(), or an early signal would go unseen.
    QSignalSpy finished(&state, &SignInState::signInFinished);
    state.signIn();
    QVERIFY(state.isLoading());
    // Edits while the request is in flight; the reply vouches for what was sent.
    fill(state, QStringLiteral("someone@else.example"), QStringLiteral("unchecked"), true, false);
    // wait() runs the event loop, which delivers the reply, and gives up after 30 seconds.
    QVERIFY(finished.wait(kReplyWaitMs));
    QVERIFY(state.currentUser());
    QCOMPARE(state.currentUser()->adminemail, kEmail);
    QCOMPARE(state.currentUser()->webServiceCode, kCode);
    QCOMPARE(state.currentUser()->isChineseVersion, false);
    // The edits stay in the form; only the user is tied to the values that were sent.
    QCOMPARE(state.adminemail(), QStringLiteral("someone@else.example"));
}

void TestSignIn::currentUserIsSetBeforeIsLoggedIn()
{
    SignInState state(testStore());
    fill(state, kEmail, kCode, false, false);
    QStringList order;
    // The slots run directly inside the emitting call, so they see the state between the two
    // changes. A listener to isLoggedInChanged can thus rely on currentUser() being set.
    connect(&state, &SignInState::currentUserChanged, this, [&](const User &user) {
        order << QStringLiteral("user ") + user.adminId;
        // In a lambda a failed QVERIFY leaves only the lambda, but the failure is still recorded
        // for the test.
        QVERIFY(!state.isLoggedIn());
    });
    connect(&state, &SignInState::isLoggedInChanged, this, [&](bool loggedIn) {
        order << QStringLiteral("loggedIn %1").arg(loggedIn);
        QVERIFY(state.currentUser());
    });
    QVERIFY(signInAndWait(state));
    // Comparing the full list also proves that each signal came exactly once. The bool is
    // formatted as a number, hence "loggedIn 1".
    QCOMPARE(order, (QStringList{QStringLiteral("user 1001"), QStringLiteral("loggedIn 1")}));
}

void TestSignIn::firstRunIsEmpty()
{
    SignInState state(testStore());
    // The form starts with values that differ from the defaults, so loading from an empty store
    // has to reset them; leaving them alone would fail.
    fill(state, QStringLiteral("x"), QStringLiteral("y"), true, true);
    DiagnosticCapture capture;
    state.loadSavedSignIn();
    QCOMPARE(state.adminemail(), QString());
    QCOMPARE(state.webServiceCode(), QString());
    QCOMPARE(state.isChineseVersion(), false);
    QCOMPARE(state.rememberLogin(), false);
    QCOMPARE(state.isLoading(), false);
    QCOMPARE(state.errorMessage(), QString());
    // Having nothing saved is a normal start, not an error, so no line may be written.
    QCOMPARE(capture.lines(), QStringList{});
}

void TestSignIn::rememberOnKeepsTheStringOnlyInTheKeyring_data()
{
    // Saving does not depend on the outcome: the refused row expects the same stored values as the
    // successful one.
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("sign-in succeeds") << "1001" << false;
    QTest::newRow("sign-in fails, China region") << "-3" << true;
}

void TestSignIn::rememberOnKeepsTheStringOnlyInTheKeyring()
{
    QFETCH(QString, result);
    QFETCH(bool, chinese);

    m_double->scriptNextReply(kLogin, resultReply(result));
    SignInState state(testStore());
    fill(state, kEmail, kCode, chinese, true);
    DiagnosticCapture capture;
    QVERIFY(signInAndWait(state));

    QSettings settings = testSettings();
    QCOMPARE(settings.value(kAdminEmail).toString(), kEmail);
    QCOMPARE(settings.value(kIsChineseVersion).toBool(), chinese);
    QCOMPARE(settings.value(kRememberLogin).toBool(), true);
    QVERIFY(!settings.contains(kWebServiceCode));
    // An empty file would pass the search below without proving anything. The search uses only the
    // plain ASCII start of kCode, since the settings format may write the other characters in an
    // encoded form.
    QVERIFY(!settingsFileBytes().isEmpty());
    QVERIFY(!settingsFileBytes().contains("s3cret"));
    QCOMPARE(testCredentials().read(kWebServiceCode).text, kCode);
    for (const QString &line : capture.lines())
        QVERIFY2(!line.contains(QStringLiteral("s3cret")), qPrintable(line));

    // A fresh state has no values of its own, so what it shows must have come from the settings
    // and the credential store together.
    SignInState restored(testStore());
    restored.loadSavedSignIn();
    QCOMPARE(restored.adminemail(), kEmail);
    QCOMPARE(restored.webServiceCode(), kCode);
    QCOMPARE(restored.isChineseVersion(), chinese);
    QCOMPARE(restored.rememberLogin(), true);
}

void TestSignIn::rememberOffForgetsEvenWhenSignInFails_data()
{
    QTest::addColumn<QString>("result");
    QTest::newRow("sign-in fails") << "-3";
    QTest::newRow("sign-in succeeds") << "1001";
}

void TestSignIn::rememberOffForgetsEvenWhenSignInFails()
{
    QFETCH(QString, result);

    // Something must be saved first, otherwise the checks for its absence would hold without any
    // forgetting.
    testStore().remember(kEmail, kCode, true);
    m_double->scriptNextReply(kLogin, resultReply(result));
    SignInState state(testStore());
    state.loadSavedSignIn();
    QCOMPARE(state.webServiceCode(), kCode);
    // Only the switch changes; the e-mail and string sent are the ones just loaded.
    state.setRememberLogin(false);
    QVERIFY(signInAndWait(state));

    QSettings settings = testSettings();
    QVERIFY(!settings.contains(kAdminEmail));
    QVERIFY(!settings.contains(kWebServiceCode));
    QVERIFY(!settings.contains(kIsChineseVersion));
    // The fallback is true, so a missing key would fail. The switch must be stored explicitly as
    // false, while the other three keys are removed.
    QCOMPARE(settings.value(kRememberLogin, true).toBool(), false);
    // NotFound is required by status, since empty text alone would not tell a removed entry from a
    // store that failed to answer.
    QCOMPARE(testCredentials().read(kWebServiceCode).status, CredentialStore::Status::NotFound);

    SignInState restored(testStore());
    restored.loadSavedSignIn();
    QCOMPARE(restored.adminemail(), QString());
    QCOMPARE(restored.webServiceCode(), QString());
    QCOMPARE(restored.isChineseVersion(), false);
    QCOMPARE(restored.rememberLogin(), false);
}

void TestSignIn::plainStringIsMovedToTheKeyring_data()
{
    QTest::addColumn<bool>("remember");
    QTest::newRow("switch saved on") << true;
    QTest::newRow("switch saved off") << false;
}

void TestSignIn::plainStringIsMovedToTheKeyring()
{
    QFETCH(bool, remember);
    {
        // As an older version left it.
        QSettings settings = testSettings();
        settings.setValue(kAdminEmail, kEmail);
        settings.setValue(kWebServiceCode, kCode);
        settings.setValue(kIsChineseVersion, true);
        settings.setValue(kRememberLogin, remember);
        // Writes the values to disk now, because the check below reads the file's bytes and not a
        // QSettings object.
        settings.sync();
    }
    // Proves that the string really was in the file, which gives its later absence a meaning.
    QVERIFY(settingsFileBytes().contains("s3cret"));

    SignInState state(testStore());
    DiagnosticCapture capture;
    state.loadSavedSignIn();
    QCOMPARE(capture.lines(), QStringList{});
    // With the switch off the form stays blank, yet the string is still taken out of the settings
    // and kept in the credential store, as the last checks on them show.
    QCOMPARE(state.webServiceCode(), remember ? kCode : QString());
    QCOMPARE(state.adminemail(), remember ? kEmail : QString());
    QCOMPARE(state.isChineseVersion(), remember);
    QVERIFY(!testSettings().contains(kWebServiceCode));
    QVERIFY(!settingsFileBytes().contains("s3cret"));
    QCOMPARE(testCredentials().read(kWebServiceCode).text, kCode);

    // Read from the keyring from now on.
    SignInState again(testStore());
    // The settings no longer hold the string, so this second load can only get it from the
    // credential store.
    again.loadSavedSignIn();
    QCOMPARE(again.webServiceCode(), remember ? kCode : QString());
}

void TestSignIn::savedSignInIsShownAgainAfterSignOut()
{
    {
        // The inner scope destroys this state before the next one is built, so only saved data can
        // carry over.
        SignInState state(testStore());
        state.loadSavedSignIn();
        fill(state, kEmail, kCode, true, true);
        QVERIFY(signInAndWait(state));
        QVERIFY(state.isLoggedIn());
    } // sign-out: the screen's state goes away
    SignInState screen(testStore());
    screen.loadSavedSignIn();
    QCOMPARE(screen.adminemail(), kEmail);
    QCOMPARE(screen.webServiceCode(), kCode);
    QCOMPARE(screen.isChineseVersion(), true);
    QCOMPARE(screen.rememberLogin(), true);
    // Loading fills the form but does not sign in; that still takes a call to signIn().
    QVERIFY(!screen.isLoggedIn());
}

// The guiless main creates a QCoreApplication, whose event loop the network replies and
// QSignalSpy::wait() need, without requiring a display.
QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_signin.moc"
