// The main window as a user meets it, with its own message boxes and file
// dialog (no prompt of the test's in between): Return and the keyboard on the
// sign-in screen, where the focus lands after signing in, folders typed into
// the fields, the save dialog of History's CSV export, and the questions
// while work runs (sign-out, the close guard, a Cancel question that no
// longer applies).

#include "AutoEncryptionScreen.h"
#include "AutoEncryptionState.h"
#include "HistoryDialog.h"
#include "Localization.h"
#include "MainView.h"
#include "MainWindow.h"
#include "MainWindowFixture.h"
#include "ManualEncryptionScreen.h"
#include "ManualEncryptionState.h"
#include "ProcessLogSeed.h"
#include "SignInScreen.h"
#include "SignInState.h"
#include "WindowDelegate.h"
#include "tst_app_support.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// What signOutWhileWorkRuns starts before it clicks Sign Out, and how the question that follows is
// answered. In the Work::none row the Answer has no effect, since no question may come.
enum class Work { none, batch, watch };
enum class Answer { stopButton, returnKey };

// Answers the next modal dialog of type T that opens: a modal dialog runs an
// event loop of its own, so the test looks for it from a timer meanwhile.
// Every later box is closed unanswered and counted, so that a question that
// should not come cannot hang the test.
template<typename T>
class ModalAnswer : public QObject
{
public:
    // Create it before the click that opens the dialog: that click returns only once the dialog
    // has closed. The answer runs inside the dialog's event loop, so locals it captures by
    // reference have to be declared before this object.
    explicit ModalAnswer(std::function<void(T *)> answer)
        : m_answer(std::move(answer))
    {
        // The timer keeps ticking after the first answer, so boxes that open later are still found
        // for as long as this object lives.
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, &ModalAnswer::look);
        m_timer.start();
    }
    bool answered() const { return m_answered; }
    // Counts the dialogs that opened after the answered one. Tests compare it with 0 to show that
    // no second question or alert followed.
    int unexpected() const { return m_unexpected; }

private:
    void look()
    {
        // With no modal widget open the cast gets null and gives null, so the check below covers
        // that case too.
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        // An answer may leave its dialog open, as cancelQuestionClosesWhenTheBatchEnds does.
        // Without the comparison with m_last, the next tick 10 ms later would count that same
        // dialog as unexpected and reject it.
        if (!dialog || dialog == m_last || !dialog->isVisible())
            return;
        m_last = dialog;
        if (m_answered) {
            ++m_unexpected;
            dialog->reject();
            return;
        }
        if (auto *wanted = qobject_cast<T *>(dialog)) {
            // Set before the answer runs, so that any other dialog seen from here on takes the
            // branch above and is rejected.
            m_answered = true;
            m_answer(wanted);
        }
    }

    std::function<void(T *)> m_answer;
    QTimer m_timer;
    // A QPointer goes null when the dialog is deleted, so a new dialog that happens to get the
    // same address is not mistaken for the old one.
    QPointer<QDialog> m_last;
    bool m_answered = false;
    int m_unexpected = 0;
};

// The question stands in the box's main text, not in its window title; the longer message is in
// informativeText().
QString confirmationTitle(QMessageBox *box)
{
    return box->text();
}

} // namespace

// Needed for the enums to serve as types of test data columns in addColumn and QFETCH. The macro
// has to stand outside any namespace, hence its place after the anonymous one.
Q_DECLARE_METATYPE(Work)
Q_DECLARE_METATYPE(Answer)

class TestMainWindowPrompts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    // Qt Test calls this before every test function, and again before each data row.
    void init();

    void returnSignsInAndFocusGoesToTheTab_data();
    void returnSignsInAndFocusGoesToTheTab();
    void regionRadioButtonsByKeyboard();
    void exportCsvWritesTheChosenFile();
    void signOutWhileWorkRuns_data();
    void signOutWhileWorkRuns();
    void returnInTheCloseGuardKeepsWorking();
    void cancelQuestionClosesWhenTheBatchEnds();

private:
    std::unique_ptr<MainWindow> makeWindow();
    void signIn(MainWindow &window);
    void typeFolder(QWidget *screen, const char *field, const QString &folder);
    void startBatch(MainWindow &window, int files);
    void startWatching(MainWindow &window, int files);
    // The expected text for the international version. The flag false selects it;
    // regionRadioButtonsByKeyboard passes true for the Chinese one.
    QString text(const char *key) const { return localized(QString::fromLatin1(key), false); }

    // Shared by all tests: the home folder and the service are set up once in initTestCase, and
    // init prepares it again for each test or row.
    MainWindowFixture m_app;
};

void TestMainWindowPrompts::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    // Qt's own file dialog, whichever desktop the test runs on: it can be
    // found and filled in.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    m_app.useHomeOfItsOwn(QStringLiteral("Korvane Main Window Prompts Test"));
    m_app.startService();
}

void TestMainWindowPrompts::init()
{
    m_app.startWindowTest({"clips", "out", "watched"});
    // The history must start empty: exportCsvWritesTheChosenFile expects exactly one row. A file
    // that does not exist makes remove() return false, which is fine here.
    QFile::remove(m_app.home->filePath(QStringLiteral("FileProcessLogDB.db")));
}

std::unique_ptr<MainWindow> TestMainWindowPrompts::makeWindow()
{
    auto window = std::make_unique<MainWindow>();
    window->show();
    window->activateWindow();
    // Focus checks through QApplication::focusWidget() need an active window. A failure here only
    // warns, so on a desktop that refuses activation those checks are the ones to fail.
    if (!QTest::qWaitForWindowActive(window.get()))
        qWarning("the window did not become active");
    return window;
}

// Signs in by keyboard alone: e-mail, Tab, authentication string, Return. The Tab has to land on
// the authentication field, which fixes the tab order of the screen.
void TestMainWindowPrompts::signIn(MainWindow &window)
{
    SignInScreen *screen = window.signInScreen();
    QVERIFY(screen);
    auto *email = child<QLineEdit>(screen, "emailField");
    auto *code = child<QLineEdit>(screen, "authStringField");
    email->setFocus();
    QTest::keyClicks(email, m_app.account.email);
    QTest::keyClick(email, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), code);
    QTest::keyClicks(code, m_app.account.authString);
    QTest::keyClick(code, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(window.mainView() && window.mainView()->isVisible(), kWaitMs);
    // The delegate may be set a little later than the view is shown. startWatching calls through
    // it without a null check, so it has to be there when this returns.
    QTRY_VERIFY(window.guardedWindow().delegate());
}

// Typed as a user would: into the field, which is then left with Tab.
void TestMainWindowPrompts::typeFolder(QWidget *screen, const char *field, const QString &folder)
{
    auto *edit = child<QLineEdit>(screen, field);
    edit->setFocus();
    // Typing then replaces a path already in the field instead of adding to it.
    edit->selectAll();
    QTest::keyClicks(edit, folder);
    QTest::keyClick(edit, Qt::Key_Tab);
    QVERIFY(!edit->hasFocus());
}

// Returns with at least one file in process. Callers that hold the packager first can count on the
// batch still running until they release it.
void TestMainWindowPrompts::startBatch(MainWindow &window, int files)
{
    // Written before the folder is typed, because the table is compared right after that without
    // waiting. With files = 2 the folder gets 0.mp4 and 1.mp4.
    for (int i = 0; i < files; ++i)
        writeFile(m_app.input() + QStringLiteral("/%1.mp4").arg(i), "video");
    ManualEncryptionScreen *screen = window.mainView()->manualScreen();
    // The licence profile arrives some time after sign-in, so it is waited for before the batch is
    // set up.
    QTRY_VERIFY_WITH_TIMEOUT(screen->state().selectedLicenseProfile(), kWaitMs);
    typeFolder(screen, "inputPathField", m_app.input());
    typeFolder(screen, "outputPathField", m_app.output());
    QCOMPARE(screen->state().inputDirectory(), std::optional<QString>(m_app.input()));
    QCOMPARE(screen->state().outputDirectory(), std::optional<QString>(m_app.output()));
    QCOMPARE(int(screen->state().files().size()), files); // the table follows the typed folder
    click(child<QPushButton>(screen, "startButton"));
    QTRY_VERIFY_WITH_TIMEOUT(anyProcessing(screen->state().files()), kWaitMs);
}

void TestMainWindowPrompts::startWatching(MainWindow &window, int files)
{
    m_app.showAutoTab(window, files);
    // A failed check leaves only the function it stands in, so a failure inside showAutoTab has to
    // be looked for here before going on.
    if (QTest::currentTestFailed())
        return;
    AutoEncryptionScreen *screen = window.mainView()->autoScreen();
    typeFolder(screen, "watchPathField", m_app.watched());
    typeFolder(screen, "outputPathField", m_app.output());
    click(child<QPushButton>(screen, "startButton"));
    // No wait here: watching has to begin within the click. Files may start later, so a caller
    // that needs one in process waits for it itself.
    QVERIFY(screen->state().isWatching());
    QVERIFY(window.guardedWindow().delegate()->isProcessing());
}

void TestMainWindowPrompts::returnSignsInAndFocusGoesToTheTab_data()
{
    QTest::addColumn<bool>("fromEmailField");
    QTest::newRow("Return in the authentication field") << false;
    QTest::newRow("Return in the e-mail field") << true;
}

void TestMainWindowPrompts::returnSignsInAndFocusGoesToTheTab()
{
    QFETCH(bool, fromEmailField);
    auto window = makeWindow();
    SignInScreen *screen = window->signInScreen();
    auto *email = child<QLineEdit>(screen, "emailField");
    auto *code = child<QLineEdit>(screen, "authStringField");
    // The fields are filled in reverse order, so both are complete before Return whichever field
    // gets it. Key events go straight to the widget named, even when the focus is elsewhere.
    QTest::keyClicks(code, m_app.account.authString);
    email->setFocus();
    QTest::keyClicks(email, m_app.account.email);
    QTest::keyClick(fromEmailField ? email : code, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(window->mainView() && window->mainView()->isVisible(), kWaitMs);
    // Exactly one login request: a single Return must not submit twice.
    QCOMPARE(m_app.service->requests(QStringLiteral("WebServiceLogin")).size(), 1);

    // The first control of the manual tab has the focus, not Sign Out: a
    // space typed there is a space in the path.
    ManualEncryptionScreen *manual = window->mainView()->manualScreen();
    auto *field = child<QLineEdit>(manual, "inputPathField");
    QTRY_COMPARE(QApplication::focusWidget(), field);
    // Sent to whatever has the focus, not to the field by name. Were that Sign Out, the space
    // would press it and the next check would fail.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("/media/my course"));
    QVERIFY(window->isLoggedIn());
    QCOMPARE(field->text(), QStringLiteral("/media/my course"));
    // Return hands the path to the state without the field being left, unlike typeFolder, which
    // uses Tab.
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(manual->state().inputDirectory(), std::optional<QString>(QStringLiteral("/media/my course")));
}

void TestMainWindowPrompts::regionRadioButtonsByKeyboard()
{
    auto window = makeWindow();
    SignInScreen *screen = window->signInScreen();
    auto *international = child<QRadioButton>(screen, "internationalSwitch");
    auto *china = child<QRadioButton>(screen, "chinaSwitch");
    auto *title = child<QLabel>(screen, "titleLabel");
    QVERIFY(international->isChecked());
    // Back from the e-mail field lands on the region chosen.
    child<QLineEdit>(screen, "emailField")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), international);
    // The arrow keys move to the other one and choose it.
    QTest::keyClick(international, Qt::Key_Right);
    QCOMPARE(QApplication::focusWidget(), china);
    QVERIFY(china->isChecked() && !international->isChecked());
    QVERIFY(screen->state().isChineseVersion());
    // The title changes language with the region at once, without a restart or a new window.
    QCOMPARE(title->text(), localized(QStringLiteral("korvane_auto_encryption_tool"), true));
    QTest::keyClick(china, Qt::Key_Left);
    QCOMPARE(QApplication::focusWidget(), international);
    QVERIFY(international->isChecked() && !china->isChecked());
    QVERIFY(!screen->state().isChineseVersion());
    QCOMPARE(title->text(), text("korvane_auto_encryption_tool"));
}

void TestMainWindowPrompts::exportCsvWritesTheChosenFile()
{
    const QString recorded = QStringLiteral("/media/course/lesson 1.mp4");
    // Recorded before the window exists, so the entry is already in the database when the history
    // is first read.
    QVERIFY(recordFile(m_app.home->filePath(QStringLiteral("FileProcessLogDB.db")), recorded));
    auto window = makeWindow();
    signIn(*window);
    window->mainView()->tabs()->setCurrentIndex(1);
    AutoEncryptionScreen *screen = window->mainView()->autoScreen();
    auto *history = child<QPushButton>(screen, "historyButton");
    QTRY_VERIFY_WITH_TIMEOUT(history->isEnabled(), kWaitMs);
    click(history);
    // The click returns with the history still open, so it can be looked up directly. The file
    // dialog further down blocks its click and needs ModalAnswer.
    auto *dialog = screen->findChild<HistoryDialog *>();
    QVERIFY(dialog && dialog->isVisible());
    auto *exportButton = child<QPushButton>(dialog, "exportCsvButton");
    QTRY_VERIFY_WITH_TIMEOUT(exportButton->isEnabled(), kWaitMs);
    QTRY_COMPARE(child<QTableView>(dialog, "historyTable")->model()->rowCount(), 1);

    const QString chosen = m_app.work->filePath(QStringLiteral("exported history.csv"));
    QString suggested;
    ModalAnswer<QFileDialog> save([&](QFileDialog *fileDialog) {
        QCOMPARE(fileDialog->windowTitle(), text("export_csv_title"));
        QCOMPARE(fileDialog->acceptMode(), QFileDialog::AcceptSave);
        suggested = fileDialog->directory().absolutePath();
        // The object name of the name field inside Qt's own file dialog. It is found only because
        // initTestCase turned native dialogs off.
        auto *name = fileDialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        QCOMPARE(name->text(), QStringLiteral("korvane-history.csv"));
        // A full path in the name field overrides the folder shown, so the file lands in the work
        // folder although the dialog opened in the home folder.
        name->setText(chosen);
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(fileDialog, "accept");
    });
    click(exportButton);
    QVERIFY(save.answered());
    QCOMPARE(save.unexpected(), 0); // no failure alert
    QCOMPARE(suggested, QDir::homePath());
    QFile file(chosen);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(chosen));
    const QString csv = QString::fromUtf8(file.readAll());
    QVERIFY2(csv.contains(recorded), qPrintable(csv));
}

void TestMainWindowPrompts::signOutWhileWorkRuns_data()
{
    QTest::addColumn<Work>("work");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("signsOut");

    QTest::newRow("nothing runs: signed out without a question") << Work::none << Answer::stopButton << true;
    QTest::newRow("batch, Sign Out chosen") << Work::batch << Answer::stopButton << true;
    QTest::newRow("batch, Return keeps it going") << Work::batch << Answer::returnKey << false;
    QTest::newRow("watching, Sign Out chosen") << Work::watch << Answer::stopButton << true;
    QTest::newRow("watching, Return keeps it going") << Work::watch << Answer::returnKey << false;
}

void TestMainWindowPrompts::signOutWhileWorkRuns()
{
    QFETCH(Work, work);
    QFETCH(Answer, answer);
    QFETCH(bool, signsOut);
    auto window = makeWindow();
    // Held before any work starts, so that the batch or the watched files cannot finish before
    // Sign Out is clicked.
    PackagerHold hold(m_app.work->filePath(QStringLiteral("hold")));
    QVERIFY(hold.isHeld());
    signIn(*window);
    if (work == Work::batch)
        startBatch(*window, 2);
    if (work == Work::watch) {
        startWatching(*window, 2);
        // startBatch already waits for a file in process; startWatching does not, so the wait is
        // here.
        QTRY_VERIFY_WITH_TIMEOUT(anyProcessing(window->mainView()->autoScreen()->state().files()), kWaitMs);
    }

    QStringList asked;
    ModalAnswer<QMessageBox> box([&](QMessageBox *question) {
        asked << confirmationTitle(question) << question->informativeText();
        auto *stop = question->findChild<QPushButton *>(QStringLiteral("confirmButton"));
        QCOMPARE(stop->text(), text("sign_out"));
        // Cancel is the default button, which is why Return keeps the work going in the rows with
        // Answer::returnKey.
        QCOMPARE(question->defaultButton(), question->findChild<QPushButton *>(QStringLiteral("cancelButton")));
        if (answer == Answer::returnKey)
            QTest::keyClick(question, Qt::Key_Return);
        else
            click(stop);
    });
    click(child<QPushButton>(window->mainView(), "signOutButton"));
    QCOMPARE(box.unexpected(), 0);
    if (work == Work::none)
        QVERIFY(asked.isEmpty());
    else
        QCOMPARE(asked, (QStringList{text("sign_out_confirmation_title"), text("sign_out_confirmation_message")}));
    QCOMPARE(window->isLoggedIn(), !signsOut);
    if (signsOut) {
        QVERIFY(window->signInScreen() && window->signInScreen()->isVisible());
        // Signing out leaves the old view to wind down its work. Once the hold is released, the
        // number of retired views has to fall to 0.
        QVERIFY(hold.release());
        QTRY_COMPARE_WITH_TIMEOUT(window->retiredViewCount(), 0, kWaitMs);
        return;
    }
    // The work goes on, and ends as it would have.
    QVERIFY(window->mainView()->isVisible());
    if (work == Work::batch) {
        ManualEncryptionState &state = window->mainView()->manualScreen()->state();
        QVERIFY(state.isProcessing());
        QVERIFY(hold.release());
        // A batch ends by itself when its files are done. Watching does not, so the other branch
        // waits for one completed file and then checks that watching goes on.
        QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing(), kWaitMs);
        for (const FileItem &item : state.files())
            QCOMPARE(item.status, FileStatus::completed);
    } else {
        AutoEncryptionState &state = window->mainView()->autoScreen()->state();
        QVERIFY(state.isWatching());
        QVERIFY(hold.release());
        const auto anyCompleted = [&state] {
            // Kept in one local so that both iterators below belong to the same list.
            const QList<FileItem> files = state.files();
            return std::any_of(files.cbegin(), files.cend(),
                               [](const FileItem &f) { return f.status == FileStatus::completed; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(anyCompleted(), kWaitMs);
        QVERIFY(state.isWatching());
    }
    // The user is still signed in here, so the window is shut down explicitly and its views are
    // waited for before it is destroyed.
    window->shutDown();
    QTRY_COMPARE_WITH_TIMEOUT(window->retiredViewCount(), 0, kWaitMs);
}

void TestMainWindowPrompts::returnInTheCloseGuardKeepsWorking()
{
    auto window = makeWindow();
    PackagerHold hold(m_app.work->filePath(QStringLiteral("hold")));
    QVERIFY(hold.isHeld());
    signIn(*window);
    startBatch(*window, 2);
    ManualEncryptionState &state = window->mainView()->manualScreen()->state();

    QString asked;
    ModalAnswer<QMessageBox> box([&](QMessageBox *question) {
        asked = confirmationTitle(question);
        QTest::keyClick(question, Qt::Key_Return);
    });
    // close() returns false when the window refuses to close. It blocks while the question is
    // open, so the answer is already in when it returns.
    QVERIFY(!window->close());
    QCOMPARE(asked, text("close_window_title"));
    QCOMPARE(box.unexpected(), 0);
    QVERIFY(window->isVisible());
    QVERIFY(state.isProcessing());
    QVERIFY(hold.release());
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing(), kWaitMs);
    for (const FileItem &item : state.files())
        QCOMPARE(item.status, FileStatus::completed);
    // The same ModalAnswer is still looking, so a question here would be rejected and counted by
    // the check that follows.
    QVERIFY(window->close()); // nothing runs: no question
    QCOMPARE(box.unexpected(), 0);
}

void TestMainWindowPrompts::cancelQuestionClosesWhenTheBatchEnds()
{
    auto window = makeWindow();
    PackagerHold hold(m_app.work->filePath(QStringLiteral("hold")));
    QVERIFY(hold.isHeld());
    signIn(*window);
    // One file only, so releasing the hold ends the whole batch.
    startBatch(*window, 1);
    ManualEncryptionScreen *screen = window->mainView()->manualScreen();
    ManualEncryptionState &state = screen->state();
    // Connected before the question opens, because the batch ends while the click on Cancel is
    // still blocked.
    QSignalSpy ended(&state, &ManualEncryptionState::batchFinished);

    // The batch ends while "Cancel encryption?" is open and unanswered.
    QString asked;
    bool leftOpen = false;
    ModalAnswer<QMessageBox> box([&](QMessageBox *question) {
        asked = confirmationTitle(question);
        QVERIFY(hold.release());
        // Declined by the test only if it never closes by itself.
        QTimer::singleShot(kWaitMs, question, [question, &leftOpen] {
            leftOpen = true;
            question->reject();
        });
    });
    click(child<QPushButton>(screen, "cancelButton"));
    QCOMPARE(asked, text("cancel_confirmation_title"));
    QVERIFY(!leftOpen);
    // The question has closed by itself; nothing was cancelled and no
    // "cancelled" alert followed.
    QVERIFY(!QApplication::activeModalWidget());
    // A "cancelled" alert would have opened after the answered question and been counted here.
    QCOMPARE(box.unexpected(), 0);
    QCOMPARE(ended.size(), 1);
    // The first argument of the one recorded signal is the batch's summary.
    QVERIFY(!ended.first().first().value<BatchSummary>().cancelled);
    QCOMPARE(state.files().first().status, FileStatus::completed);
    QVERIFY(!state.isProcessing());
}

QTEST_MAIN(TestMainWindowPrompts)
#include "tst_mainwindowprompts.moc"
