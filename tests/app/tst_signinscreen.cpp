// The sign-in screen on the offscreen platform, signing in to the local
// licence-service double over real HTTPS.

#include "BusyIndicator.h"
#include "Localization.h"
#include "SavedSignInStore.h"
#include "ServiceSettings.h"
#include "SignInScreen.h"
#include "SignInState.h"
#include "tst_app_support.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

using namespace korvane;
using namespace korvane::testing;

// Drives a real SignInScreen with simulated clicks, keys and accessibility calls, and compares its
// widgets, its SignInState and the requests that arrived at a licence-service double. One double,
// started in initTestCase(), serves the whole run; init() clears the saved sign-in, the scripted
// replies and the recorded requests before each test and data row. A test then makes its own
// screen and gets its widgets through controls(). Replies are scripted and signal spies attached
// before the click or key that starts a sign-in, because the answer arrives later through the
// event loop.
class TestSignInScreen : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void freshScreenIsEmpty();
    void regionSwitchChangesEveryText_data();
    void regionSwitchChangesEveryText();
    void turningTheActiveRegionOffDoesNothing_data();
    void turningTheActiveRegionOffDoesNothing();
    void emptyFieldShowsTheErrorLine_data();
    void emptyFieldShowsTheErrorLine();
    void failedSignInShowsTheCause_data();
    void failedSignInShowsTheCause();
    void signInInFlight();
    void returnInAFieldSignsIn_data();
    void returnInAFieldSignsIn();
    void fieldsHaveAccessibleNames_data();
    void fieldsHaveAccessibleNames();
    void textSetThroughAccessibilitySignsIn();
    void links_data();
    void links();
    void savedSignInIsRestored();

private:
    // Plain pointers to widgets that belong to a screen: they are valid as long as that screen
    // lives. controls() fills the members by position, so their order here and the order of its
    // list must change together.
    struct Controls
    {
        QLabel *title;
        QRadioButton *international;
        QRadioButton *china;
        QLineEdit *email;
        QLineEdit *code;
        QCheckBox *remember;
        QLabel *error;
        QPushButton *signIn;
        QPushButton *signUp;
        QPushButton *tutorial;
        BusyIndicator *busy;
    };
    static Controls controls(SignInScreen &screen);
    std::unique_ptr<SignInScreen> makeScreen();
    void fill(Controls &c, const QString &email, const QString &code);

    DoubleAccount m_account = demoAccount();
    std::unique_ptr<LicenceServiceDouble> m_double;
};

void TestSignInScreen::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    // Set before the first store or screen is made: Qt derives its default settings and data
    // locations from these two names, so the test gets locations of its own.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvane"));
    QCoreApplication::setApplicationName(QStringLiteral("Korvane Sign-in Screen Test"));
    m_double = startDouble(m_account);
    // When initTestCase() fails, Qt Test runs none of the test functions, so they can use m_double
    // without a null check.
    QVERIFY(m_double);
}

void TestSignInScreen::init()
{
    // Qt Test calls init() before each data row as well. A sign-in saved by an earlier test, or by
    // an earlier run of this program, would otherwise fill in the fields of the next screen.
    SavedSignInStore().forget();
    // A scripted reply that a failed test left unused would otherwise answer the next test's
    // sign-in.
    m_double->clearScripts();
    m_double->clearRequests();
}

TestSignInScreen::Controls TestSignInScreen::controls(SignInScreen &screen)
{
    // The widgets are looked up by object name, so renaming one in the screen breaks this list.
    // "authStringField" goes into the member called code.
    return {child<QLabel>(&screen, "titleLabel"),         child<QRadioButton>(&screen, "internationalSwitch"),
            child<QRadioButton>(&screen, "chinaSwitch"),  child<QLineEdit>(&screen, "emailField"),
            child<QLineEdit>(&screen, "authStringField"), child<QCheckBox>(&screen, "rememberSwitch"),
            child<QLabel>(&screen, "errorLine"),          child<QPushButton>(&screen, "signInButton"),
            child<QPushButton>(&screen, "signUpButton"),  child<QPushButton>(&screen, "tutorialLink"),
            child<BusyIndicator>(&screen, "signInBusy")};
}

std::unique_ptr<SignInScreen> TestSignInScreen::makeScreen()
{
    auto screen = std::make_unique<SignInScreen>(ScreenContext{});
    screen->resize(800, 600);
    // The window has to be shown: isVisible() is false for a child of a hidden window, whatever
    // the child's own setting.
    screen->show();
    return screen;
}

// Replaces what the fields hold by typing key by key, as a user does. An empty string types
// nothing and leaves the field cleared. Nothing is submitted here.
void TestSignInScreen::fill(Controls &c, const QString &email, const QString &code)
{
    c.email->clear();
    c.code->clear();
    QTest::keyClicks(c.email, email);
    QTest::keyClicks(c.code, code);
}

void TestSignInScreen::freshScreenIsEmpty()
{
    auto screen = makeScreen();
    Controls c = controls(*screen);
    QVERIFY(c.email->text().isEmpty());
    QVERIFY(c.code->text().isEmpty());
    QCOMPARE(c.code->echoMode(), QLineEdit::Password);
    QVERIFY(c.international->isChecked());
    QVERIFY(!c.china->isChecked());
    QVERIFY(!c.remember->isChecked());
    // isHidden() tells that the line itself was hidden, which isVisible() could not tell apart
    // from a hidden parent.
    QVERIFY(c.error->isHidden());
    QVERIFY(c.signIn->isEnabled()); // also with empty fields: validation answers
    QVERIFY(c.signUp->isEnabled());
    QVERIFY(c.tutorial->isEnabled());
    QVERIFY(!c.busy->isVisible());
    QCOMPARE(c.international->text(), QStringLiteral("International"));
    QCOMPARE(c.china->text(), QStringLiteral("中国版"));
    QCOMPARE(c.email->width(), 300);
    QCOMPARE(c.code->width(), 300);
    QCOMPARE(c.signIn->size(), QSize(100, 35));
    QCOMPARE(c.signUp->size(), QSize(100, 35));
}

void TestSignInScreen::regionSwitchChangesEveryText_data()
{
    QTest::addColumn<bool>("toChina");
    QTest::newRow("to China") << true;
    QTest::newRow("back to international") << false;
}

void TestSignInScreen::regionSwitchChangesEveryText()
{
    QFETCH(bool, toChina);
    auto screen = makeScreen();
    Controls c = controls(*screen);
    // A new screen starts as international, so the way back needs a switch to China first;
    // otherwise the click below would change nothing.
    if (!toChina)
        click(c.china);
    click(toChina ? c.china : c.international);

    QCOMPARE(screen->state().isChineseVersion(), toChina);
    QCOMPARE(c.china->isChecked(), toChina);
    QCOMPARE(c.international->isChecked(), !toChina);
    // The expected texts come from the same table, looked up for the wanted region. This checks
    // that the widgets follow the switch, not how the texts are worded.
    const auto text = [toChina](const char *key) { return localized(QString::fromLatin1(key), toChina); };
    QCOMPARE(c.title->text(), text("korvane_auto_encryption_tool"));
    QCOMPARE(c.email->placeholderText(), text("korvane_account"));
    QCOMPARE(c.code->placeholderText(), text("web_auth_string"));
    QCOMPARE(c.remember->text(), text("remember_login"));
    QCOMPARE(c.signIn->text(), text("sign_in"));
    QCOMPARE(c.signUp->text(), text("sign_up"));
    QCOMPARE(c.tutorial->text(), text("tutorial"));
    // The other language's texts are really different ones.
    QVERIFY(c.signIn->text() != localized(QStringLiteral("sign_in"), !toChina));
    QVERIFY(c.title->text() != localized(QStringLiteral("korvane_auto_encryption_tool"), !toChina));
    // The region labels are fixed.
    QCOMPARE(c.international->text(), QStringLiteral("International"));
    QCOMPARE(c.china->text(), QStringLiteral("中国版"));
}

void TestSignInScreen::turningTheActiveRegionOffDoesNothing_data()
{
    QTest::addColumn<bool>("china");
    QTest::newRow("International stays on") << false;
    QTest::newRow("中国版 stays on") << true;
}

void TestSignInScreen::turningTheActiveRegionOffDoesNothing()
{
    QFETCH(bool, china);
    auto screen = makeScreen();
    Controls c = controls(*screen);
    // Makes 中国版 the active one first; for the other row a new screen is already on International.
    if (china)
        click(c.china);
    click(china ? c.china : c.international); // the one that is on
    // If the click could turn the active switch off, both would be off and the screen would have
    // no region.
    QCOMPARE(c.china->isChecked(), china);
    QCOMPARE(c.international->isChecked(), !china);
    QCOMPARE(screen->state().isChineseVersion(), china);
}

void TestSignInScreen::emptyFieldShowsTheErrorLine_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("china");
    QTest::newRow("no e-mail") << ""
                               << "secret" << false;
    QTest::newRow("no authentication string") << "a@b.example"
                                              << "" << false;
    QTest::newRow("both empty, China") << ""
                                       << "" << true;
}

void TestSignInScreen::emptyFieldShowsTheErrorLine()
{
    QFETCH(QString, email);
    QFETCH(QString, code);
    QFETCH(bool, china);
    auto screen = makeScreen();
    Controls c = controls(*screen);
    if (china)
        click(c.china);
    fill(c, email, code);
    click(c.signIn);
    QVERIFY(c.error->isVisible());
    // One message serves all three rows: it does not tell which field is empty, but it does follow
    // the region.
    QCOMPARE(c.error->text(), localized(QStringLiteral("please_enter_account_and_auth_string"), china));
    QVERIFY(c.signIn->isEnabled());
    // Nothing marks a request that is not sent: time for a wrong one to
    // reach the double.
    QTest::qWait(50);
    QVERIFY(m_double->requests().isEmpty());
}

void TestSignInScreen::failedSignInShowsTheCause_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("unusable"); // a body without a result
    QTest::addColumn<bool>("china");
    QTest::addColumn<QString>("key");
    // The spaces around -3 are deliberate: a padded reply has to lead to the same message as the
    // bare one in the next row.
    QTest::newRow("-3, international") << " -3 " << false << false << "account_or_code_incorrect";
    QTest::newRow("-3, China") << "-3" << false << true << "account_or_code_incorrect";
    QTest::newRow("-2, international") << "-2" << false << false << "account_type_not_supported";
    QTest::newRow("0, China") << "0" << false << true << "login_failed_please_check";
    // Here the double does answer, but with a page that holds no result. The screen must then show
    // the network message and not the general one of the row above.
    QTest::newRow("no answer, international") << "" << true << false << "login_failed_please_check_network";
}

void TestSignInScreen::failedSignInShowsTheCause()
{
    QFETCH(QString, reply);
    QFETCH(bool, unusable);
    QFETCH(bool, china);
    QFETCH(QString, key);
    ScriptedReply scripted;
    scripted.resultText = reply;
    if (unusable)
        scripted.rawBody = QByteArray("<html>maintenance</html>");
    // Scripted before the click, since the double uses it for the next WebServiceLogin request.
    m_double->scriptNextReply(QStringLiteral("WebServiceLogin"), scripted);

    auto screen = makeScreen();
    Controls c = controls(*screen);
    QSignalSpy signedIn(screen.get(), &SignInScreen::signedIn);
    if (china)
        click(c.china);
    fill(c, m_account.email, m_account.authString);
    // The wait is on the state's signal, which comes for a failed sign-in too; signedIn must stay
    // silent here and is counted below.
    QSignalSpy finished(&screen->state(), &SignInState::signInFinished);
    click(c.signIn);
    QVERIFY(finished.wait(kWaitMs));
    // The real cause, in both regions.
    QVERIFY(c.error->isVisible());
    QCOMPARE(c.error->text(), localized(key, china));
    // The line must show the state's own message, so the two cannot drift apart.
    QCOMPARE(c.error->text(), screen->state().errorMessage());
    QVERIFY(c.signIn->isEnabled());
    QCOMPARE(signedIn.size(), 0);
    QCOMPARE(c.email->text(), m_account.email); // typed values stay
}

void TestSignInScreen::signInInFlight()
{
    ScriptedReply slow;
    // The double gives its usual answer, 1.5 s late. That leaves time for the checks and clicks
    // below while the request is still open.
    slow.normalAnswer = true;
    slow.delayMs = 1500;
    m_double->scriptNextReply(QStringLiteral("WebServiceLogin"), slow);
    DesktopRequests desktop;

    auto screen = makeScreen();
    Controls c = controls(*screen);
    QSignalSpy signedIn(screen.get(), &SignInScreen::signedIn);
    fill(c, m_account.email, m_account.authString);
    click(c.signIn);
    // Checked with no wait after the click: the screen must go into its busy look within the click
    // itself, or a quick second click could send another request.
    QVERIFY(!c.signIn->isEnabled());
    QVERIFY(c.signIn->text().isEmpty());
    QVERIFY(c.busy->isVisible());
    QVERIFY(c.busy->isSpinning());
    QVERIFY(c.error->isHidden());
    // The rest of the form stays usable meanwhile.
    QVERIFY(c.email->isEnabled() && c.code->isEnabled() && c.remember->isEnabled());
    click(c.signUp);
    click(c.tutorial);
    // Both links were opened while the sign-in was still waiting for its answer.
    QCOMPARE(desktop.urls.size(), 2);
    click(c.signIn); // ignored: disabled
    QVERIFY(signedIn.wait(kWaitMs));
    // Two clicks on the button, one request.
    QCOMPARE(m_double->requests(QStringLiteral("WebServiceLogin")).size(), 1);
    const User user = signedIn.first().first().value<User>();
    QCOMPARE(user.adminemail, m_account.email);
    QCOMPARE(user.adminId, m_account.accountId);
    QVERIFY(!user.isChineseVersion);
    // Success gives the button back as well, so the form is ready if the screen is used again.
    QVERIFY(c.signIn->isEnabled());
    QVERIFY(!c.busy->isVisible());
}

void TestSignInScreen::returnInAFieldSignsIn_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("filled");
    QTest::newRow("e-mail field") << "emailField" << true;
    QTest::newRow("authentication field") << "authStringField" << true;
    QTest::newRow("empty fields: the error line, as the button") << "emailField" << false;
}

void TestSignInScreen::returnInAFieldSignsIn()
{
    QFETCH(QString, field);
    QFETCH(bool, filled);
    auto screen = makeScreen();
    Controls c = controls(*screen);
    if (filled)
        fill(c, m_account.email, m_account.authString);
    QSignalSpy signedIn(screen.get(), &SignInScreen::signedIn);
    // The row's text is the object name of the field that gets the key.
    auto *edit = child<QLineEdit>(screen.get(), qPrintable(field));
    QTest::keyClick(edit, Qt::Key_Return);
    if (!filled) {
        QVERIFY(c.error->isVisible());
        QCOMPARE(c.error->text(), localized(QStringLiteral("please_enter_account_and_auth_string"), false));
        // Read at once, without giving the event loop time; emptyFieldShowsTheErrorLine() does the
        // same check after a pause.
        QVERIFY(m_double->requests().isEmpty());
        return;
    }
    // Loading must be on as soon as the key press returns, as it is what holds back the two
    // presses below.
    QVERIFY(screen->state().isLoading());
    // Return again while the sign-in is on its way sends nothing more.
    QTest::keyClick(c.email, Qt::Key_Return);
    // Key_Enter is the keypad's key, a different code from Key_Return, so both keys and both
    // fields are tried.
    QTest::keyClick(c.code, Qt::Key_Enter);
    QVERIFY(signedIn.wait(kWaitMs));
    QCOMPARE(m_double->requests(QStringLiteral("WebServiceLogin")).size(), 1);
    QCOMPARE(signedIn.first().first().value<User>().adminemail, m_account.email);
}

void TestSignInScreen::fieldsHaveAccessibleNames_data()
{
    QTest::addColumn<bool>("china");
    QTest::newRow("international") << false;
    QTest::newRow("China") << true;
}

void TestSignInScreen::fieldsHaveAccessibleNames()
{
    QFETCH(bool, china);
    auto screen = makeScreen();
    Controls c = controls(*screen);
    if (china)
        click(c.china);
    // Named like their placeholders, in the screen's language, and still
    // named once something is typed.
    QTest::keyClicks(c.email, QStringLiteral("a"));
    QCOMPARE(c.email->accessibleName(), localized(QStringLiteral("korvane_account"), china));
    // Nothing was typed in this field, so the pair covers a filled field and an empty one.
    QCOMPARE(c.code->accessibleName(), localized(QStringLiteral("web_auth_string"), china));
}

// What a screen reader or an input tool does: the text set through the
// accessibility interface, the button pressed through its action.
void TestSignInScreen::textSetThroughAccessibilitySignsIn()
{
    auto screen = makeScreen();
    Controls c = controls(*screen);
    QSignalSpy signedIn(screen.get(), &SignInScreen::signedIn);
    for (const auto &[field, value] : {std::pair{c.email, m_account.email}, std::pair{c.code, m_account.authString}}) {
        // Qt keeps and frees the interface itself; the test must not delete it.
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(field);
        QVERIFY(accessible && accessible->editableTextInterface());
        // Position 0 gives exactly the value because the fields start empty: init() has removed
        // any saved sign-in.
        accessible->editableTextInterface()->insertText(0, value);
    }
    // No key events were sent, so this shows that the state follows text set by other means.
    // Without that, the press below would sign in with empty values.
    QCOMPARE(screen->state().adminemail(), m_account.email);
    QCOMPARE(screen->state().webServiceCode(), m_account.authString);
    QAccessibleInterface *button = QAccessible::queryAccessibleInterface(c.signIn);
    QVERIFY(button && button->actionInterface());
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QVERIFY(signedIn.wait(kWaitMs));
    QCOMPARE(signedIn.first().first().value<User>().adminemail, m_account.email);
}

void TestSignInScreen::links_data()
{
    QTest::addColumn<bool>("china");
    QTest::newRow("international") << false;
    QTest::newRow("China") << true;
}

void TestSignInScreen::links()
{
    QFETCH(bool, china);
    // Two different hosts, so that the region's own one is seen to be used.
    ScopedEnvironment international("KORVANE_INTERNATIONAL_HOST", "intl.example.test");
    // Both hosts are set before the screen is made and stay set until the test ends, so they cover
    // the making of the screen and both clicks.
    ScopedEnvironment chinaHost("KORVANE_CHINA_HOST", "cn.example.test");
    DesktopRequests desktop;
    auto screen = makeScreen();
    Controls c = controls(*screen);
    if (china)
        click(c.china);
    click(c.signUp);
    click(c.tutorial);
    QCOMPARE(desktop.urls.size(), 2);
    // The URLs are recorded in the order of the clicks: sign-up first, then the tutorial.
    QCOMPARE(desktop.urls.at(0), QUrl(china ? QStringLiteral("https://cn.example.test/Register.aspx")
                                            : QStringLiteral("https://intl.example.test/Register.aspx")));
    // Unlike the sign-up page, the tutorial address takes no region, so both rows expect the same
    // one.
    QCOMPARE(desktop.urls.at(1), QUrl(ServiceSettings::tutorialURL()));
    QVERIFY(desktop.urls.at(1).path().endsWith(
        QStringLiteral("/products/korvane-5.0/demo-tutorial/Tutorial/Automatic_Batch_Encryption_Tutorial")));
}

void TestSignInScreen::savedSignInIsRestored()
{
    {
        // This block destroys the first screen before the second is made, so the values can come
        // back through the saved sign-in alone.
        auto screen = makeScreen();
        Controls c = controls(*screen);
        // China is not the default, so finding it checked later proves that the region was saved
        // too.
        click(c.china);
        fill(c, m_account.email, m_account.authString);
        // Ticked before signing in, so that the choice is already made when the sign-in succeeds.
        click(c.remember);
        QSignalSpy signedIn(screen.get(), &SignInScreen::signedIn);
        click(c.signIn);
        QVERIFY(signedIn.wait(kWaitMs));
        QVERIFY(signedIn.first().first().value<User>().isChineseVersion);
    }
    // A new screen (after a sign-out) shows what was saved.
    auto screen = makeScreen();
    Controls c = controls(*screen);
    // init() does not run between the two screens of one test, so the saved sign-in is still
    // there.
    QCOMPARE(c.email->text(), m_account.email);
    QCOMPARE(c.code->text(), m_account.authString);
    QVERIFY(c.china->isChecked());
    QVERIFY(c.remember->isChecked());
    // The restored region must also reach the texts, not just the switch.
    QCOMPARE(c.signIn->text(), localized(QStringLiteral("sign_in"), true));
}

QTEST_MAIN(TestSignInScreen)
#include "tst_signinscreen.moc"
