// The main window: shell, sign-in and sign-out through the screens against
// the licence-service double, the close guard with real work, and quitting
// only after a running packager has ended.

#include "AutoEncryptionScreen.h"
#include "AutoEncryptionState.h"
#include "FileNaming.h"
#include "FileTableView.h"
#include "Localization.h"
#include "MainView.h"
#include "MainWindow.h"
#include "MainWindowFixture.h"
#include "ManualEncryptionScreen.h"
#include "ManualEncryptionState.h"
#include "NotificationCenter.h"
#include "ScriptedPrompt.h"
#include "ServiceSettings.h"
#include "SignInScreen.h"
#include "SignInState.h"
#include "WindowDelegate.h"
#include "tst_app_support.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include <sqlite3.h>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// Runs the main window with its real screens and packager runs, and checks what a user sees and
// what is on disk afterwards. Tests that need a signed-in window go through makeWindow, then
// signIn, then startBatch or startWatching, and act from there; the fixture is the state they
// share, and init resets it between them. Work names the situations closeGuard is run in. Where a
// test needs a file in progress, it takes a PackagerHold before starting the work and releases it
// once the window has been closed or signed out.
enum class Work { none, batch, batchDeclined, watch, watchStopped, nonBoolEntry };

// The file paths in the processing log at `databasePath`, read the way
// another copy of the tool would.
QStringList recordedFiles(const QString &databasePath)
{
    QStringList paths;
    sqlite3 *db = nullptr;
    // Opened read-only, so a missing database is an error and is not created; the result is then
    // an empty list, the same as for a log without rows.
    if (sqlite3_open_v2(QFile::encodeName(databasePath).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT file_path FROM File_Process_Details ORDER BY file_path", -1, &statement,
                               nullptr)
            == SQLITE_OK) {
            // fromUtf8 copies the text at once, because SQLite's pointer is valid only until the
            // next step.
            while (sqlite3_step(statement) == SQLITE_ROW)
                paths << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        }
        // Finalizing comes before closing, since sqlite3_close refuses a connection that still has
        // an open statement. After a failed prepare the statement is null, which finalize accepts.
        sqlite3_finalize(statement);
    }
    // Outside the success branch because SQLite usually hands out a handle even when opening
    // fails, and that handle has to be closed too.
    sqlite3_close(db);
    return paths;
}

} // namespace

// Lets Work travel through addColumn and QFETCH. It stands outside the unnamed namespace because
// the macro specialises a Qt template.
Q_DECLARE_METATYPE(Work)

class TestMainWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    // Qt Test calls this before each test function and again before each data row, so the rows of
    // one test do not inherit from one another either.
    void init();

    void windowShell();
    void signInShowsTheMainViewOnTheManualTab_data();
    void signInShowsTheMainViewOnTheManualTab();
    void signOutRestoresTheSavedSignIn();
    void mainViewWithoutAUserHasNoWelcomeLine();
    void everythingFitsAtTheMinimumSize_data();
    void everythingFitsAtTheMinimumSize();
    void windowGeometryIsRemembered();
    void choicesComeBackAtTheNextSignIn();
    void watchingStartsAfterSignInWhenAsked();
    void closeGuard_data();
    void closeGuard();
    void signOutWhileABatchRunsAsksFirst();

private:
    // Kept out of the private slots, which are where Qt Test looks for the tests it runs by
    // itself.
    std::unique_ptr<MainWindow> makeWindow(ScriptedPrompt &prompt);
    void signIn(MainWindow &window, bool china, bool remember);
    void startBatch(MainWindow &window, int files);
    void startWatching(MainWindow &window, int files);

    MainWindowFixture m_app;
};

void TestMainWindow::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    // The automatic screen keeps its processing log in the home folder: one
    // of this program's own, not the one the other tests run with.
    m_app.useHomeOfItsOwn(QStringLiteral("Korvane Main Window Test"));
    // The service is started once for the whole program; only what init resets is new for each
    // test.
    m_app.startService();
}

void TestMainWindow::init()
{
    // Each test starts with nothing remembered from an earlier one.
    m_app.startWindowTest({"out", "watched"});
}

// The window is given a plain pointer to the prompt and does not own it, so callers declare the
// prompt first and it outlives the window.
std::unique_ptr<MainWindow> TestMainWindow::makeWindow(ScriptedPrompt &prompt)
{
    auto window = std::make_unique<MainWindow>();
    window->setPrompt(&prompt);
    // The titles are compared with the English texts, so the browse buttons are used only after a
    // sign-in in English; a title in another language would fall through to the output folder.
    // Both screens get the same output folder.
    window->setFolderPicker([this](QWidget *, const QString &title, const QString &) -> FolderPick {
        // The screens ask with their placeholder texts.
        if (title == localized(QStringLiteral("select_input_directory"), false))
            return {m_app.input(), {}};
        if (title == localized(QStringLiteral("set_scan_directory"), false))
            return {m_app.watched(), {}};
        return {m_app.output(), {}};
    });
    window->show();
    return window;
}

void TestMainWindow::signIn(MainWindow &window, bool china, bool remember)
{
    SignInScreen *screen = window.signInScreen();
    QVERIFY(screen);
    auto *email = child<QLineEdit>(screen, "emailField");
    auto *code = child<QLineEdit>(screen, "authStringField");
    // The fields can come up filled from a saved sign-in, and typing would add to that text.
    email->clear();
    code->clear();
    QTest::keyClicks(email, m_app.account.email);
    QTest::keyClicks(code, m_app.account.authString);
    // The region is only ever switched to China here; with china false it stays as the screen
    // shows it.
    if (china)
        click(child<QRadioButton>(screen, "chinaSwitch"));
    // A click toggles the box, so it is clicked only when its state differs from the one wanted:
    // with remember true and the box already ticked, a click would untick it.
    if (remember != child<QCheckBox>(screen, "rememberSwitch")->isChecked())
        click(child<QCheckBox>(screen, "rememberSwitch"));
    click(child<QPushButton>(screen, "signInButton"));
    QTRY_VERIFY_WITH_TIMEOUT(window.mainView() && window.mainView()->isVisible(), kWaitMs);
    // The shown screen installs its guard shortly after it is shown.
    QTRY_VERIFY(window.guardedWindow().delegate());
}

void TestMainWindow::startBatch(MainWindow &window, int files)
{
    // The files have to exist before the input folder is chosen below. They are named 0.mp4, 1.mp4
    // and so on, so their list order is the order of their numbers.
    for (int i = 0; i < files; ++i)
        writeFile(m_app.input() + QStringLiteral("/%1.mp4").arg(i), "video");
    ManualEncryptionScreen *screen = window.mainView()->manualScreen();
    // The profile is selected some time after the main view appears, and the start button is
    // clicked without a further wait.
    QTRY_VERIFY_WITH_TIMEOUT(screen->state().selectedLicenseProfile(), kWaitMs);
    click(child<QPushButton>(screen, "inputBrowseButton"));
    click(child<QPushButton>(screen, "outputBrowseButton"));
    click(child<QPushButton>(screen, "startButton"));
    // Returns while a file is being processed, not when the batch is done. A test that wants to
    // act on the running batch takes a PackagerHold first, or the file could finish before it gets
    // there.
    QTRY_VERIFY_WITH_TIMEOUT(anyProcessing(screen->state().files()), kWaitMs);
}

void TestMainWindow::startWatching(MainWindow &window, int files)
{
    m_app.showAutoTab(window, files);
    // A failed check inside a helper ends only that helper, so the failure has to be asked for
    // here before going on.
    if (QTest::currentTestFailed())
        return;
    AutoEncryptionScreen *screen = window.mainView()->autoScreen();
    click(child<QPushButton>(screen, "watchBrowseButton"));
    click(child<QPushButton>(screen, "outputBrowseButton"));
    click(child<QPushButton>(screen, "startButton"));
    // Checked at once and without a file in progress: watching by itself counts as processing for
    // the guard, also when the folder is empty, as in the watchStopped case.
    QVERIFY(window.guardedWindow().delegate()->isProcessing());
}

void TestMainWindow::windowShell()
{
    ScriptedPrompt prompt;
    auto window = makeWindow(prompt);
    // Has to exist before the help item is triggered below, so that the requested address ends up
    // in its list.
    DesktopRequests desktop;
    QCOMPARE(window->minimumSize(), QSize(800, 600));
    QCOMPARE(window->windowTitle(), QStringLiteral("Korvane Batch Encryption Tool"));
    QVERIFY(!(window->windowFlags() & Qt::FramelessWindowHint));
    QVERIFY(window->signInScreen() && window->signInScreen()->isVisible());
    QVERIFY(!window->mainView());
    QVERIFY(!window->isLoggedIn());

    const QList<QAction *> menus = window->menuBar()->actions();
    QCOMPARE(menus.size(), 1);
    const QList<QAction *> items = menus.first()->menu()->actions();
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.first()->text(), QStringLiteral("Korvane 5.0 Batch Encryption Tool Help"));
    items.first()->trigger();
    QCOMPARE(desktop.urls, QList<QUrl>{QUrl(ServiceSettings::helpSiteURL())});

    // Nobody signed in, nothing guarded: the window closes at once.
    QSignalSpy ready(window.get(), &MainWindow::readyToQuit);
    QVERIFY(window->close());
    // Compared without waiting: with nothing left to end, the signal is sent from within close().
    QCOMPARE(ready.size(), 1);
    QVERIFY(prompt.records.isEmpty());
}

void TestMainWindow::signInShowsTheMainViewOnTheManualTab_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::newRow("international user") << false;
    QTest::newRow("Chinese user") << true;
}

void TestMainWindow::signInShowsTheMainViewOnTheManualTab()
{
    QFETCH(bool, chinese);
    // The expected texts come from the same lookup the screens use, so one set of checks serves
    // both languages.
    const auto text = [chinese](const char *key) { return localized(QString::fromLatin1(key), chinese); };
    ScriptedPrompt prompt;
    auto window = makeWindow(prompt);
    signIn(*window, chinese, false);

    QVERIFY(window->isLoggedIn());
    QCOMPARE(window->currentUser()->adminemail, m_app.account.email);
    QCOMPARE(window->currentUser()->isChineseVersion, chinese);
    // The sign-in screen is removed only some time after the main view has appeared, hence the
    // wait.
    QTRY_VERIFY(!window->signInScreen());
    MainView *view = window->mainView();
    QTRY_COMPARE(view->size(), window->centralWidget()->size());
    QCOMPARE(view->tabs()->currentIndex(), 0);
    QCOMPARE(view->tabs()->tabText(0), text("manual_encryption"));
    QCOMPARE(view->tabs()->tabText(1), text("auto_encryption"));
    QVERIFY(!view->tabs()->tabIcon(0).isNull());
    QVERIFY(!view->tabs()->tabIcon(1).isNull());
    QCOMPARE(child<QLabel>(view, "titleLabel")->text(), text("korvane_auto_encryption_tool"));
    QCOMPARE(child<QLabel>(view, "welcomeLabel")->text(), text("welcome") + u' ' + m_app.account.email);
    QVERIFY(child<QLabel>(view, "welcomeLabel")->isVisible());
    QCOMPARE(child<QPushButton>(view, "signOutButton")->text(), text("sign_out"));
    QVERIFY(child<QPushButton>(view, "signOutButton")->isEnabled());
    // Both screens speak the user's language.
    QCOMPARE(child<QPushButton>(view->manualScreen(), "startButton")->text(), text("start_encryption"));
    QCOMPARE(child<QPushButton>(view->autoScreen(), "startButton")->text(), text("start_scanning"));
    QCOMPARE(child<QLineEdit>(view->autoScreen(), "watchPathField")->placeholderText(), text("set_scan_directory"));
    QCOMPARE(view->manualScreen()->table()->model()->headerData(1, Qt::Horizontal).toString(), text("input_path"));
    // The manual screen, shown first, guards the window.
    QCOMPARE(window->guardedWindow().delegate()->taskType(), TaskType::manualEncryption);
    QCOMPARE(window->guardedWindow().delegate()->isChinese(), chinese);
    // Qt's own texts (here an edit field's context menu) follow the account;
    // after signing out they are Qt's English again.
    const QString copy = QCoreApplication::translate("QLineEdit", "&Copy");
    QCOMPARE(copy, chinese ? QStringLiteral("复制(&C)") : QStringLiteral("&Copy"));
    window->signOut();
    QCOMPARE(QCoreApplication::translate("QLineEdit", "&Copy"), QStringLiteral("&Copy"));
}

void TestMainWindow::signOutRestoresTheSavedSignIn()
{
    ScriptedPrompt prompt;
    auto window = makeWindow(prompt);
    signIn(*window, true, true);
    // Leaves the first tab, so that index 0 after the second sign-in cannot be left over from this
    // view.
    window->mainView()->tabs()->setCurrentIndex(1);
    click(child<QPushButton>(window->mainView(), "signOutButton"));

    QVERIFY(prompt.records.isEmpty()); // no question
    QVERIFY(!window->isLoggedIn());
    QVERIFY(!window->currentUser());
    QVERIFY(!window->mainView());
    SignInScreen *screen = window->signInScreen();
    QVERIFY(screen && screen->isVisible());
    QCOMPARE(child<QLineEdit>(screen, "emailField")->text(), m_app.account.email);
    QCOMPARE(child<QLineEdit>(screen, "authStringField")->text(), m_app.account.authString);
    QVERIFY(child<QRadioButton>(screen, "chinaSwitch")->isChecked());
    QVERIFY(child<QCheckBox>(screen, "rememberSwitch")->isChecked());
    // The sign-in screen follows its own region, the one restored.
    QCOMPARE(child<QPushButton>(screen, "signInButton")->text(), localized(QStringLiteral("sign_in"), true));
    // A signed-out view is kept as retired until it can be deleted, which happens after signOut
    // has returned.
    QTRY_COMPARE(window->retiredViewCount(), 0);
    QVERIFY(!window->guardedWindow().delegate());

    // Nothing is typed this time: the restored fields alone have to be enough to sign in.
    click(child<QPushButton>(screen, "signInButton"));
    QTRY_VERIFY_WITH_TIMEOUT(window->mainView(), kWaitMs);
    QCOMPARE(window->mainView()->tabs()->currentIndex(), 0); // a new view, on the manual tab
}

void TestMainWindow::mainViewWithoutAUserHasNoWelcomeLine()
{
    ScriptedPrompt prompt;
    ScreenContext context;
    context.prompt = &prompt;
    MainView view(std::nullopt, context);
    // The view has to be shown first, because isVisible is false for a child of a hidden parent
    // and the two checks below would pass whatever the view did.
    view.show();
    QVERIFY(!child<QLabel>(&view, "welcomeLabel")->isVisible());
    QVERIFY(!child<QPushButton>(&view, "signOutButton")->isVisible());
    QCOMPARE(child<QLabel>(&view, "titleLabel")->text(),
             localized(QStringLiteral("korvane_auto_encryption_tool"), false));
    QCOMPARE(view.tabs()->tabText(0), localized(QStringLiteral("manual_encryption"), false));
}

void TestMainWindow::everythingFitsAtTheMinimumSize_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<int>("tab");
    QTest::newRow("manual screen, English") << false << 0;
    QTest::newRow("automatic screen, English") << false << 1;
    QTest::newRow("manual screen, Chinese") << true << 0;
    QTest::newRow("automatic screen, Chinese") << true << 1;
}

// The window at its minimum, as it opens under a display without a window
// manager: every control lies inside it, none is squeezed below the size it
// needs, and no button cuts its text.
void TestMainWindow::everythingFitsAtTheMinimumSize()
{
    QFETCH(bool, chinese);
    QFETCH(int, tab);
    ScriptedPrompt prompt;
    auto window = makeWindow(prompt);
    signIn(*window, chinese, false);
    QTRY_VERIFY(!window->signInScreen());
    window->resize(window->minimumSize());
    MainView *view = window->mainView();
    view->tabs()->setCurrentIndex(tab);
    QTRY_COMPARE(window->size(), QSize(800, 600));
    // Delivers layout events still waiting, so that the positions read below are the final ones.
    QCoreApplication::processEvents();

    const QRect inside = window->rect();
    QStringList faults;
    // Hidden widgets are skipped, and with them the page of the tab not shown; that is why each
    // tab has rows of its own.
    for (QWidget *widget : view->findChildren<QWidget *>()) {
        // The table's own parts (its header, scroll bars) follow the table.
        if (!widget->isVisible() || widget->inherits("QScrollBar") || widget->inherits("QHeaderView")
            || widget->objectName().startsWith("qt_"))
            continue;
        // A widget's own position is relative to its parent, so it is mapped to the window before
        // the two rectangles are compared.
        const QRect where(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
        const QString name = widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                            : widget->objectName();
        // The whole rectangle has to lie inside. In an 800 px wide window a widget 100 px wide
        // passes at x = 700, where its last pixel is 799, and is reported at x = 701.
        if (!inside.contains(where))
            faults << QStringLiteral("%1 at %2,%3 %4x%5 is outside the window")
                          .arg(name)
                          .arg(where.x())
                          .arg(where.y())
                          .arg(where.width())
                          .arg(where.height());
        // A widget without a minimum hint reports a height of -1 and so passes this check.
        if (widget->height() < widget->minimumSizeHint().height())
            faults << QStringLiteral("%1 is squeezed to %2 px high").arg(name).arg(widget->height());
        if (auto *button = qobject_cast<QPushButton *>(widget); button && button->width() < button->sizeHint().width())
            faults << QStringLiteral("%1 cuts its text \"%2\"").arg(name, button->text());
    }
    // The faults are collected first, so one failing run names them all.
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));

    // The welcome line keeps a gap before Sign Out.
    const QWidget *welcome = child<QLabel>(view, "welcomeLabel");
    const QWidget *signOut = child<QPushButton>(view, "signOutButton");
    // With the welcome line at x = 500 and 180 px wide, Sign Out has to start at 692 or further
    // right. Both x values are relative to the parent, so the check supposes that the two share
    // one.
    QVERIFY(signOut->x() - (welcome->x() + welcome->width()) >= 12);
}

// A first launch opens at a comfortable size; later ones where the last ended.
void TestMainWindow::windowGeometryIsRemembered()
{
    QSettings().remove(QStringLiteral("MainWindow/geometry"));
    ScriptedPrompt prompt;
    {
        auto first = makeWindow(prompt);
        // 1024x720 where the screen has room (the offscreen one has less).
        const QSize room = QGuiApplication::primaryScreen()->availableSize();
        // The order of the two limits matters: the screen cuts the size first, then the minimum
        // has the last word. With 800x800 available the result is 800x720; with 640x480 it is
        // 800x600, larger than the screen.
        QCOMPARE(first->size(), QSize(1024, 720).boundedTo(room).expandedTo(QSize(800, 600)));
        // Above the minimum and different from the first-launch size, so finding it again cannot
        // be a coincidence.
        first->resize(900, 650);
        QTRY_COMPARE(first->size(), QSize(900, 650));
        // The first window is closed and then destroyed at the end of the block, so the second can
        // know the size only from the stored settings.
        QVERIFY(first->close());
    }
    auto second = makeWindow(prompt);
    QTRY_COMPARE(second->size(), QSize(900, 650));
}

// What the screens had chosen comes back at the next sign-in of the account.
void TestMainWindow::choicesComeBackAtTheNextSignIn()
{
    // startBatch creates this folder in other tests by writing files into it; here no batch runs,
    // so it is made by hand.
    QVERIFY(QDir().mkpath(m_app.input()));
    ScriptedPrompt prompt;
    auto window = makeWindow(prompt);
    signIn(*window, false, false);
    ManualEncryptionScreen *manual = window->mainView()->manualScreen();
    QTRY_VERIFY_WITH_TIMEOUT(manual->state().selectedLicenseProfile(), kWaitMs);
    click(child<QPushButton>(manual, "inputBrowseButton"));
    click(child<QPushButton>(manual, "outputBrowseButton"));
    // The switch away from its default.
    click(child<QCheckBox>(manual, "createFoldersCheckbox"));
    // Read back after the click, so the test does not depend on which state is the default.
    const bool createFolders = manual->state().createFolders();
    const QString profile = manual->state().selectedLicenseProfile()->id;
    window->mainView()->tabs()->setCurrentIndex(1);
    AutoEncryptionScreen *automatic = window->mainView()->autoScreen();
    click(child<QPushButton>(automatic, "watchBrowseButton"));
    click(child<QPushButton>(automatic, "outputBrowseButton"));
    window->signOut();

    signIn(*window, false, false);
    manual = window->mainView()->manualScreen();
    QCOMPARE(manual->state().inputDirectory(), std::optional<QString>(m_app.input()));
    QCOMPARE(manual->state().outputDirectory(), std::optional<QString>(m_app.output()));
    QCOMPARE(child<QLineEdit>(manual, "inputPathField")->text(), m_app.input());
    QCOMPARE(child<QCheckBox>(manual, "createFoldersCheckbox")->isChecked(), createFolders);
    QCOMPARE(manual->state().createFolders(), createFolders);
    // The folders and the checkbox are back as soon as the view is shown, but the profile has to
    // be waited for again before its id can be compared.
    QTRY_VERIFY_WITH_TIMEOUT(manual->state().selectedLicenseProfile(), kWaitMs);
    QCOMPARE(manual->state().selectedLicenseProfile()->id, profile);
    automatic = window->mainView()->autoScreen();
    QCOMPARE(automatic->state().watchDirectory(), std::optional<QString>(m_app.watched()));
    QCOMPARE(child<QLineEdit>(automatic, "watchPathField")->text(), m_app.watched());
    // The remembered folders alone do not start watching; the checkbox for that was not ticked in
    // this test.
    QVERIFY(!automatic->state().isWatching());

    // Another account (here the same address in the other region) starts empty.
    window->signOut();
    signIn(*window, true, false);
    QVERIFY(!window->mainView()->manualScreen()->state().inputDirectory());
    QVERIFY(!window->mainView()->autoScreen()->state().watchDirectory());
}

// With "Start watching after sign-in" set, watching starts by itself at the
// next sign-in, on the automatic tab; not when a remembered folder has gone.
void TestMainWindow::watchingStartsAfterSignInWhenAsked()
{
    ScriptedPrompt prompt;
    auto window = makeWindow(prompt);
    signIn(*window, false, false);
    window->mainView()->tabs()->setCurrentIndex(1);
    AutoEncryptionScreen *automatic = window->mainView()->autoScreen();
    QTRY_VERIFY_WITH_TIMEOUT(automatic->state().selectedRight(), kWaitMs);
    click(child<QPushButton>(automatic, "watchBrowseButton"));
    click(child<QPushButton>(automatic, "outputBrowseButton"));
    // Ticked last, when a right is selected and both folders are set, so the next sign-in finds
    // everything that watching needs.
    click(child<QCheckBox>(automatic, "startAfterSignInCheckbox"));
    window->signOut();

    signIn(*window, false, false);
    automatic = window->mainView()->autoScreen();
    QTRY_VERIFY_WITH_TIMEOUT(automatic->state().isWatching(), kWaitMs);
    QCOMPARE(window->mainView()->tabs()->currentWidget(), automatic);
    QCOMPARE(window->focusWidget(), child<QLineEdit>(automatic, "watchPathField")); // the focus goes along
    QVERIFY(child<QCheckBox>(automatic, "startAfterSignInCheckbox")->isChecked());
    window->signOut();
    // The old view has to be gone before its watched folder is deleted below, so that only the new
    // sign-in meets the missing folder.
    QTRY_VERIFY_WITH_TIMEOUT(window->retiredViewCount() == 0, kWaitMs);

    QVERIFY(QDir(m_app.watched()).removeRecursively());
    signIn(*window, false, false);
    automatic = window->mainView()->autoScreen();
    // That something does not happen cannot be waited for with a condition, so a fixed pause gives
    // a wrong start the time to show itself.
    QTest::qWait(200);
    QVERIFY(!automatic->state().isWatching());
    QVERIFY(!automatic->state().watchDirectory());
    QCOMPARE(window->mainView()->tabs()->currentIndex(), 0);
}

void TestMainWindow::closeGuard_data()
{
    QTest::addColumn<Work>("work");
    QTest::addColumn<QList<bool>>("answers");
    QTest::addColumn<bool>("closes");
    // Counts the confirmations asked since the window was made, including those asked while the
    // work was set up, not just the one from closing.
    QTest::addColumn<int>("questions");

    QTest::newRow("no work: closes at once") << Work::none << QList<bool>{} << true << 0;
    QTest::newRow("batch running, declined") << Work::batchDeclined << QList<bool>{false} << false << 1;
    QTest::newRow("batch running, confirmed") << Work::batch << QList<bool>{true} << true << 1;
    QTest::newRow("watching, confirmed") << Work::watch << QList<bool>{true} << true << 1;
    // The first answer confirms Stop and the second declines closing: two questions, and the
    // window stays open even though watching has already ended.
    QTest::newRow("watching stopped with Stop still asks")
        << Work::watchStopped << QList<bool>{true, false} << false << 2;
    // The entry carries the text "true" instead of a bool and must not count as running work, so
    // no question is asked.
    QTest::newRow("status entry that is not a Bool") << Work::nonBoolEntry << QList<bool>{} << true << 0;
}

void TestMainWindow::closeGuard()
{
    QFETCH(Work, work);
    QFETCH(QList<bool>, answers);
    QFETCH(bool, closes);
    QFETCH(int, questions);

    ScriptedPrompt prompt;
    auto window = makeWindow(prompt);
    // Taken before any work is started, so that the first packager run already finds it.
    PackagerHold hold(m_app.work->filePath(QStringLiteral("hold")));
    QVERIFY(hold.isHeld());
    signIn(*window, false, false);
    QSignalSpy ready(window.get(), &MainWindow::readyToQuit);
    // The states are reached through the window's current view only; once
    // the window has closed, the test looks at copies.
    const auto manualState = [&window] { return &window->mainView()->manualScreen()->state(); };
    const auto autoState = [&window] { return &window->mainView()->autoScreen()->state(); };
    FileListCopy manual(*manualState());
    FileListCopy automatic(*autoState());
    bool manualWorkerEnded = false;
    // The copy is the context object, not the test. It is destroyed before the window, which ends
    // the connection, so a signal sent while the window is torn down no longer reaches these local
    // variables.
    connect(manualState(), &ManualEncryptionState::workerFinished, &manual, [&] { manualWorkerEnded = true; });
    bool closed = false;
    QList<int> startedAfterClose;
    connect(manualState(), &ManualEncryptionState::rowChanged, &manual, [&](int row) {
        if (closed && manual.files.at(row).status == FileStatus::processing)
            startedAfterClose << row;
    });
    connect(autoState(), &AutoEncryptionState::rowChanged, &automatic, [&](int row) {
        if (closed && automatic.files.at(row).status == FileStatus::processing)
            startedAfterClose << row;
    });
    // What had happened when the window said the application may quit.
    struct AtQuit
    {
        bool manualWorkerEnded = false;
        QList<FileItem> manualFiles;
        QStringList recorded; // the files in the processing log
        QStringList written;  // the automatic screen's encrypted copies
    };
    // Stays empty until the signal arrives, so the later check on it also proves that the snapshot
    // was taken.
    std::optional<AtQuit> atQuit;
    // The snapshot is taken inside the slot, at the moment of the signal. Looking only afterwards
    // would also pass if the work had finished a little too late.
    connect(window.get(), &MainWindow::readyToQuit, &manual, [&] {
        atQuit = AtQuit{manualWorkerEnded,
                        manual.files,
                        recordedFiles(m_app.home->filePath(QStringLiteral("FileProcessLogDB.db"))),
                        {}};
        for (const QFileInfo &info : QDir(m_app.output()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            for (const QString &name : QDir(info.filePath()).entryList(QDir::Files))
                atQuit->written << name;
        }
    });

    switch (work) {
    case Work::none:
        break;
    case Work::batch:
    case Work::batchDeclined:
        // More than one file, so that there are others left which could wrongly start after
        // closing.
        startBatch(*window, 4);
        break;
    case Work::watch:
        startWatching(*window, 4);
        QTRY_VERIFY_WITH_TIMEOUT(anyProcessing(automatic.files), kWaitMs);
        break;
    case Work::watchStopped:
        startWatching(*window, 0);
        // takeFirst removes the answer for Stop from the list: {true, false} becomes {false}, and
        // that rest is handed to the prompt below for the question from closing.
        prompt.answers = {answers.takeFirst()};
        click(child<QPushButton>(window->mainView()->autoScreen(), "stopButton"));
        QVERIFY(!autoState()->isWatching());
        // The message that follows stopping arrives later; it is waited for here so that it cannot
        // fall into the closing under test.
        QTRY_COMPARE(prompt.count(PromptRecord::inform), 1);
        break;
    case Work::nonBoolEntry:
        NotificationCenter::instance().post(kProcessingStatusChanged, {{"isProcessing", QStringLiteral("true")}});
        break;
    }
    prompt.answers = answers;
    // 1 after watchStopped, whose Stop has already asked, and 0 in the other cases. The title is
    // compared only if closing itself added a question.
    const int before = prompt.count(PromptRecord::confirm);
    // Every packager run is held: the file shown as running is the one that
    // is running.
    const int runningAtClose = firstProcessing(manual.files);
    const int watchedAtClose = firstProcessing(automatic.files);
    // Set before close(), so that a file started while the window is closing is caught as well.
    closed = true;
    QCOMPARE(window->close(), closes);
    QCOMPARE(prompt.count(PromptRecord::confirm), questions);
    if (prompt.count(PromptRecord::confirm) > before)
        QCOMPARE(prompt.records.last().title, localized(QStringLiteral("close_window_title"), false));

    if (!closes) {
        QVERIFY(window->isVisible());
        QCOMPARE(ready.size(), 0);
        // The other declined case, watchStopped, has an empty folder and so no work to follow to
        // its end.
        if (work == Work::batchDeclined) {
            QVERIFY(manualState()->isProcessing()); // the batch goes on
            QVERIFY(hold.release());
            QTRY_VERIFY_WITH_TIMEOUT(manualWorkerEnded, kWaitMs);
            QCOMPARE(manual.files.size(), 4);
            for (const FileItem &item : std::as_const(manual.files))
                QCOMPARE(item.status, FileStatus::completed);
        }
        return;
    }
    QVERIFY(!window->isVisible());
    if (work == Work::batch) {
        // The file being encrypted completes and is recorded before the
        // application may quit; no later file starts.
        QVERIFY(runningAtClose >= 0);
        // The window is already hidden, but the held packager still runs, so the application may
        // not quit yet.
        QCOMPARE(ready.size(), 0);
        QCOMPARE(window->retiredViewCount(), 1);
        QVERIFY(hold.release());
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, kWaitMs);
        QVERIFY(atQuit);
        QVERIFY(atQuit->manualWorkerEnded);
        QCOMPARE(atQuit->manualFiles.size(), 4);
        QCOMPARE(atQuit->manualFiles.at(runningAtClose).status, FileStatus::completed);
        int completed = 0;
        for (const FileItem &item : std::as_const(atQuit->manualFiles)) {
            if (item.status == FileStatus::completed) {
                QVERIFY(QFileInfo::exists(item.outputPath));
                ++completed;
            } else {
                // Files that had not begun stay pending; they are not marked as failed.
                QCOMPARE(item.status, FileStatus::pending);
            }
        }
        // Files go in list order, so all up to the running one are done: with index 0 running at
        // the close, exactly one is completed.
        QCOMPARE(completed, runningAtClose + 1);
        QCOMPARE(startedAfterClose, QList<int>{});
        // Counts every file in the folder, so a leftover partial file would show up as well.
        QCOMPARE(int(QDir(m_app.output() + QStringLiteral("/7_clips")).entryList(QDir::Files).size()), completed);
        QTRY_COMPARE(window->retiredViewCount(), 0);
        // Looked at again once the retired view has gone: its removal must not send the signal a
        // second time.
        QCOMPARE(ready.size(), 1);
        return;
    }
    if (work == Work::watch) {
        // The same for the watched folder: the running file is encrypted and
        // in the processing log before the application may quit.
        QVERIFY(watchedAtClose >= 0);
        // A copy, because the entry in the list goes on changing once the hold is released.
        const FileItem running = automatic.files.at(watchedAtClose);
        QCOMPARE(ready.size(), 0);
        QCOMPARE(window->retiredViewCount(), 1);
        QVERIFY(hold.release());
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, kWaitMs);
        QVERIFY(atQuit);
        // Exactly one path although four files were being watched: the log holds the file that was
        // running and nothing started after it.
        QCOMPARE(atQuit->recorded, QStringList{running.inputPath});
        QCOMPARE(atQuit->written, QStringList{encryptedFileName(running.inputPath)});
        QCOMPARE(startedAfterClose, QList<int>{});
        QTRY_COMPARE(window->retiredViewCount(), 0);
        QCOMPARE(ready.size(), 1);
        return;
    }
    // Reached by the two cases without work, none and nonBoolEntry.
    QTRY_COMPARE(ready.size(), 1);
}

void TestMainWindow::signOutWhileABatchRunsAsksFirst()
{
    ScriptedPrompt prompt;
    auto window = makeWindow(prompt);
    PackagerHold hold(m_app.work->filePath(QStringLiteral("hold")));
    QVERIFY(hold.isHeld());
    signIn(*window, false, false);
    startBatch(*window, 3);
    // Becomes null by itself when the state is deleted, which is how the end of the signed-out
    // view is observed below.
    QPointer<ManualEncryptionState> manual(&window->mainView()->manualScreen()->state());
    FileListCopy files(*manual);
    bool signedOut = false;
    QList<int> startedAfterSignOut;
    connect(manual, &ManualEncryptionState::rowChanged, &files, [&](int row) {
        if (signedOut && files.files.at(row).status == FileStatus::processing)
            startedAfterSignOut << row;
    });
    const int index = firstProcessing(files.files); // files go in list order
    QVERIFY(index >= 0);
    const QString running = files.files.at(index).inputPath;

    // Declined: nothing changes and the batch goes on.
    prompt.answers = {false, true};
    click(child<QPushButton>(window->mainView(), "signOutButton"));
    QCOMPARE(prompt.count(PromptRecord::confirm), 1);
    QVERIFY(window->isLoggedIn());
    QVERIFY(window->mainView() && window->mainView()->isVisible());
    QVERIFY(manual->isProcessing());
    // The same file is still the running one, since its packager is held; declining neither ended
    // it nor moved the batch on.
    QCOMPARE(firstProcessing(files.files), index);

    // Confirmed: the same question, then signed out.
    signedOut = true;
    click(child<QPushButton>(window->mainView(), "signOutButton"));
    QCOMPARE(prompt.count(PromptRecord::confirm), 2);
    for (const PromptRecord &asked : std::as_const(prompt.records)) {
        QCOMPARE(asked.title, localized(QStringLiteral("sign_out_confirmation_title"), false));
        QCOMPARE(asked.message, localized(QStringLiteral("sign_out_confirmation_message"), false));
        QVERIFY(asked.returnKeepsWorking);
    }
    QVERIFY(window->signInScreen() && window->signInScreen()->isVisible());
    // The guard goes at sign-out although the packager is still running, so the retired view no
    // longer has a say in closing the window.
    QVERIFY(!window->guardedWindow().delegate());
    // The signed-out view lives on until its worker has ended, so that the
    // running file completes and is recorded.
    QCOMPARE(window->retiredViewCount(), 1);
    QVERIFY(manual);
    QVERIFY(hold.release());
    QTRY_VERIFY_WITH_TIMEOUT(window->retiredViewCount() == 0, kWaitMs);
    QTRY_VERIFY(!manual); // only looked at, never used: it is gone
    // For a running file 0.mp4 this gives 7_clips/0_P.mp4 in the output folder.
    const QString encrypted = QStringLiteral("%1/7_clips/%2_P.mp4").arg(m_app.output(), QFileInfo(running).baseName());
    QVERIFY2(QFileInfo::exists(encrypted), qPrintable(encrypted));
    const int written = int(QDir(m_app.output() + QStringLiteral("/7_clips")).entryList(QDir::Files).size());
    QCOMPARE(written, index + 1); // nothing after it started
    // Read from the copy, which is still there after the state itself has been deleted.
    QCOMPARE(files.files.at(index).status, FileStatus::completed);
    QCOMPARE(startedAfterSignOut, QList<int>{});

    // Nothing guards the window any more.
    QSignalSpy ready(window.get(), &MainWindow::readyToQuit);
    QVERIFY(window->close());
    // Still the two sign-out questions: closing added none.
    QCOMPARE(prompt.records.size(), 2);
    QCOMPARE(ready.size(), 1);
}

// The class is defined in this source file and uses Q_OBJECT, so the moc output has to be included
// below it.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
