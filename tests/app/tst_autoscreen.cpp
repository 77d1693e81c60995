// The automatic encryption screen on the offscreen platform, watching real
// folders with the licence-service double and the stand-in packager.

#include "AppTestFixture.h"
#include "AutoEncryptionScreen.h"
#include "AutoEncryptionState.h"
#include "AutoScreenFixture.h"
#include "BusyIndicator.h"
#include "Catalogues.h"
#include "FileTableModel.h"
#include "FileTableView.h"
#include "HistoryCsv.h"
#include "HistoryDialog.h"
#include "HttpGet.h"
#include "Localization.h"
#include "ManualClock.h"
#include "ScreenCloseGuard.h"
#include "WindowDelegate.h"
#include "tst_app_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

// Drives the automatic encryption screen through its own widgets and checks the result in the
// controls, the state object, the log and the recorded prompts. The usual path is to script the
// folder picks, show the screen, wait for the rights, pick both folders and click Start. The tests
// then wait on the state with QTRY macros, because rights, passes and log calls finish on workers.
// To stop, a test scripts the answer to the confirmation, clicks Stop and waits until no worker
// runs. The licence service is shared by the whole run, while folders and remembered settings are
// set up anew for each test.
class TestAutoScreen : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    // Qt Test runs this before every data row too, not just once per test function, so a row
    // cannot lean on what the row before it left behind.
    void init();

    void freshScreen_data();
    void freshScreen();
    void stableTimeRowSetsTheStableTime_data();
    void stableTimeRowSetsTheStableTime();
    void stableTimeAboveTheLookIntervalAdmitsACompleteFile();
    void startNeedsBothFolders_data();
    void startNeedsBothFolders();
    void stopDialogue_data();
    void stopDialogue();
    void tableFollowsTheFileBeingEncrypted();
    void rowMenu();
    void encryptAgainAndTheHistory();
    void tableSaysWhenOlderRowsAreLeftOut_data();
    void tableSaysWhenOlderRowsAreLeftOut();
    void metricsRowServesTheScreensWatcher();

private:
    using Controls = AutoScreenControls;
    static Controls controls(AutoEncryptionScreen &screen) { return autoScreenControls(screen); }
    // `log`: none, a SQLite log in the test's folder.
    std::unique_ptr<AutoEncryptionScreen> makeScreen(ScreenFixture &fixture, bool chinese = false,
                                                     const QString &authString = {},
                                                     std::shared_ptr<ProcessLog> log = {});

    // Outlives the single tests: the service started in initTestCase() stays up for the whole run,
    // so a reply scripted on it has to be used up by the test that scripted it.
    AppTestFixture m_app;
};

void TestAutoScreen::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    m_app.startService();
}

void TestAutoScreen::init()
{
    // Each test starts with nothing remembered from an earlier one.
    m_app.startScreenTest({"watched", "out"});
}

// Shows a screen on the fixture's context. Callers declare the fixture before the screen, so that
// the screen is destroyed first and its context is still there while it shuts down.
std::unique_ptr<AutoEncryptionScreen> TestAutoScreen::makeScreen(ScreenFixture &fixture, bool chinese,
                                                                 const QString &authString,
                                                                 std::shared_ptr<ProcessLog> log)
{
    User user = userOf(m_app.account, chinese);
    // An empty string keeps the account's own code, so a test can ask for a refused account just
    // by passing some other text.
    if (!authString.isEmpty())
        user.webServiceCode = authString;
    if (!log)
        log = openProcessLog(m_app.work->filePath(QStringLiteral("FileProcessLogDB.db")));
    return showAutoScreen(user, fixture.context(), std::move(log));
}

// Both rows run the same checks; the flag picks the user's language and the texts that are
// expected.
void TestAutoScreen::freshScreen_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::newRow("English") << false;
    QTest::newRow("Chinese user") << true;
}

void TestAutoScreen::freshScreen()
{
    QFETCH(bool, chinese);
    ScreenFixture fixture;
    auto screen = makeScreen(fixture, chinese);
    Controls c = controls(*screen);
    // Expected texts come from the same catalogue the program uses, so this test checks which key
    // a control shows, not the wording itself.
    const auto text = [chinese](const char *key) { return localized(QString::fromLatin1(key), chinese); };

    QVERIFY(c.watchPath->text().isEmpty() && c.outputPath->text().isEmpty());
    QCOMPARE(c.watchPath->placeholderText(), text("set_scan_directory"));
    QCOMPARE(c.outputPath->placeholderText(), text("select_output_directory"));
    QCOMPARE(c.watchBrowse->text(), text("browse"));
    QCOMPARE(c.table->model()->rowCount(), 0);
    QCOMPARE(c.table->model()->headerData(4, Qt::Horizontal).toString(), text("status"));
    QCOMPARE(c.start->text(), text("start_scanning"));
    QCOMPARE(c.stop->text(), text("stop_scanning"));
    QCOMPARE(c.clear->text(), text("clear_list"));
    // Neither folder is chosen yet, so there is nothing to start, and nothing runs that could be
    // stopped.
    QVERIFY(!c.start->isEnabled());
    QVERIFY(!c.stop->isEnabled());
    QVERIFY(c.clear->isEnabled());

    // Has to come before the first QTRY check: that one runs the event loop, after which the
    // rights may have arrived and the spinner gone.
    QVERIFY(c.rightSpinner->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingRights(), kWaitMs);
    QVERIFY(c.rightPicker->isVisible());
    QCOMPARE(c.rightPicker->count(), 2);
    // The picker joins number and name with spaces around the bars, while the state holds them as
    // separate fields.
    QCOMPARE(c.rightPicker->itemText(0), QStringLiteral("3 || Rent 48 h"));
    QCOMPARE(c.rightPicker->itemText(1), QStringLiteral("5 || Buy"));
    // The first right counts as selected without anyone touching the picker.
    QCOMPARE(screen->state().selectedRight(), std::optional<Right>(Right{"3", "Rent 48 h"}));
    c.rightPicker->setCurrentIndex(1);
    // QComboBox emits activated() for a user's choice but not for setCurrentIndex(), so the test
    // emits it to stand for the user.
    Q_EMIT c.rightPicker->activated(1);
    QCOMPARE(screen->state().selectedRight(), std::optional<Right>(Right{"5", "Buy"}));
    // Prepared on show, off the interface thread.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(screen->state().processLog()->location()), kWaitMs);
    // The file can exist before the preparation has ended, so the flag is waited for separately;
    // the label checked next depends on it.
    QTRY_VERIFY_WITH_TIMEOUT(!screen->state().isPreparingDatabase(), kWaitMs);
    QVERIFY(!child<QLabel>(screen.get(), "logPreparing")->isVisible());

    // The delegate need not be in place as soon as the screen is shown, hence the wait before it
    // is used.
    QTRY_VERIFY(fixture.window.delegate());
    QCOMPARE(fixture.window.delegate()->taskType(), TaskType::autoScanning);
    QCOMPARE(fixture.window.delegate()->isChinese(), chinese);
    QVERIFY(!fixture.window.delegate()->isProcessing());
}

void TestAutoScreen::stableTimeRowSetsTheStableTime_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::newRow("English") << false;
    QTest::newRow("Chinese user") << true;
}

// Checks the row in both directions: the box first shows what the state holds, then a new value in
// the box reaches the state.
void TestAutoScreen::stableTimeRowSetsTheStableTime()
{
    QFETCH(bool, chinese);
    ScreenFixture fixture;
    auto screen = makeScreen(fixture, chinese);
    const auto text = [chinese](const char *key) { return localized(QString::fromLatin1(key), chinese); };
    auto *spin = child<QSpinBox>(screen.get(), "stableSecondsSpinBox");
    QVERIFY(spin);
    // The setting as the state holds it (2 s, unless a choice was remembered).
    QCOMPARE(std::chrono::milliseconds(spin->value() * 1000), screen->state().stabilityWindow());
    // The box puts the suffix straight after the digits, so the space has to be part of it.
    QCOMPARE(spin->suffix(), u' ' + text("stable_for_seconds_unit"));
    QCOMPARE(spin->minimum(), 1);
    // The label is found through its buddy, which proves both that the text is there and that it
    // is tied to this box.
    bool labelled = false;
    for (const QLabel *label : screen->findChildren<QLabel *>())
        labelled = labelled || (label->buddy() == spin && label->text() == text("stable_for"));
    QVERIFY(labelled);
    // setValue() with the value already held emits no change signal, and the last check would then
    // prove nothing. A box at 45 gets 46, and one at 2 gets 45.
    const int chosen = spin->value() == 45 ? 46 : 45;
    spin->setValue(chosen);
    // The box counts seconds and the state milliseconds: 45 in the box is expected as 45000 ms.
    QCOMPARE(screen->state().stabilityWindow(), std::chrono::milliseconds(chosen * 1000));
}

// "Stable for" 10 s, twice the 5 s between looks: the complete file is
// encrypted at the first look 10 s after the one that first saw it, not
// before. The program's clock is the test's; the test makes each look after
// the first (the start's) itself, moving the clock on by 5 s before it.
void TestAutoScreen::stableTimeAboveTheLookIntervalAdmitsACompleteFile()
{
    // Written before Start, so that the first look already sees the file and its stable time
    // counts from there.
    QVERIFY(writeFile(m_app.watched() + QStringLiteral("/course/lesson.mp4"), "a complete lesson"));
    ScreenFixture fixture;
    // Picks are handed out in the order they are asked for: the watched folder's button has to be
    // clicked before the output folder's.
    fixture.picks = {{m_app.watched(), {}}, {m_app.output(), {}}};
    auto screen = makeScreen(fixture);
    Controls c = controls(*screen);
    AutoEncryptionState &state = screen->state();
    auto *spin = child<QSpinBox>(screen.get(), "stableSecondsSpinBox");
    QVERIFY(spin);
    spin->setValue(10);
    QCOMPARE(state.stabilityWindow(), 10s);
    // An hour between looks keeps the screen from making one of its own during the test, which
    // would upset the count per look.
    state.settings().setLookInterval(1h);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingRights(), kWaitMs);
    click(c.watchBrowse);
    click(c.outputBrowse);

    const auto clock = std::make_shared<ManualClock>();
    setProgramClock(clock);
    // A failed check returns from the function at once, so the real clock is put back by a guard.
    // The guard is declared after the screen and therefore runs before the screen is destroyed.
    const auto realClock = qScopeGuard([] { setProgramClock(nullptr); });
    QList<int> encryptedPerLook;
    // One entry is added per finished pass, so the list's length also tells how many looks have
    // been made.
    connect(&state, &AutoEncryptionState::passFinished, this,
            [&](const PassSummary &summary) { encryptedPerLook << summary.encrypted; });
    click(c.start);
    for (int look = 1; look <= 3; ++look) {
        // Both conditions matter: the summary shows that the pass has reported, and the worker has
        // to be gone before the clock moves and another pass is asked for.
        QTRY_VERIFY_WITH_TIMEOUT(encryptedPerLook.size() == look && !state.hasRunningWorker(), kWaitMs);
        if (look == 3)
            break;
        // The looks fall at 0 s, 5 s and 10 s on the test's clock. At the second the file has been
        // unchanged for 5 s of the 10 s asked for, so it waits; at the third it has the full 10 s.
        clock->advance(5s);
        state.startWatchPass();
    }
    QCOMPARE(encryptedPerLook, (QList<int>{0, 0, 1}));
    QCOMPARE(c.table->model()->index(0, FileTableModel::statusColumn).data().toString(),
             localized(QStringLiteral("STATUS_COMPLETED"), false));

    // Stop asks for confirmation during the click, so the answer has to be scripted before it.
    fixture.prompt.answers = {true};
    click(c.stop);
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
}

// The last row shows that a missing right does not hold Start back; the two folders decide.
void TestAutoScreen::startNeedsBothFolders_data()
{
    QTest::addColumn<bool>("pickWatched");
    QTest::addColumn<bool>("pickOutput");
    QTest::addColumn<QString>("rights");
    QTest::addColumn<bool>("startEnabled");
    QTest::newRow("watched folder only") << true << false << "3||Rent" << false;
    QTest::newRow("output folder only") << false << true << "3||Rent" << false;
    QTest::newRow("both folders") << true << true << "3||Rent" << true;
    QTest::newRow("both folders, no right") << true << true << "" << true;
}

void TestAutoScreen::startNeedsBothFolders()
{
    QFETCH(bool, pickWatched);
    QFETCH(bool, pickOutput);
    QFETCH(QString, rights);
    QFETCH(bool, startEnabled);
    ScriptedReply listing;
    listing.resultText = rights;
    // Scripted before the screen exists, because showing the screen is what asks for the list of
    // rights.
    m_app.service->scriptNextReply(QStringLiteral("ListRightsAsString"), listing);

    ScreenFixture fixture;
    auto screen = makeScreen(fixture);
    Controls c = controls(*screen);
    // Start is judged after the rights have come in, so the button's state cannot be put down to a
    // listing still under way.
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingRights(), kWaitMs);
    if (pickWatched) {
        fixture.picks = {{m_app.watched(), {}}};
        click(c.watchBrowse);
        QCOMPARE(c.watchPath->text(), m_app.watched());
    }
    if (pickOutput) {
        fixture.picks = {{m_app.output(), {}}};
        click(c.outputBrowse);
        QCOMPARE(c.outputPath->text(), m_app.output());
    }
    // A failed or cancelled pick changes nothing.
    fixture.picks = {{std::nullopt, QStringLiteral("no portal")}, {}};
    // The two picks are used in turn: the watched folder's button gets the failure with its error
    // text, the output folder's the empty pick.
    click(c.watchBrowse);
    click(c.outputBrowse);
    QCOMPARE(c.watchPath->text(), pickWatched ? m_app.watched() : QString());
    // The expected value is still that of the picks made earlier, so a failed pick must neither
    // disable Start when both folders are set nor enable it when one is missing.
    QCOMPARE(c.start->isEnabled(), startEnabled);
    QVERIFY(!c.stop->isEnabled());
    QVERIFY(c.clear->isEnabled());
}

void TestAutoScreen::stopDialogue_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("confirmed") << true << false;
    QTest::newRow("declined") << false << false;
    QTest::newRow("confirmed, Chinese user") << true << true;
    QTest::newRow("declined, Chinese user") << false << true;
}

// Follows one stop question to either end. Declined, the screen has to stay exactly as it was
// while watching; confirmed, it has to return to its idle state and then tell the user.
void TestAutoScreen::stopDialogue()
{
    QFETCH(bool, confirm);
    QFETCH(bool, chinese);
    const auto text = [chinese](const char *key) { return localized(QString::fromLatin1(key), chinese); };
    ScreenFixture fixture;
    fixture.picks = {{m_app.watched(), {}}, {m_app.output(), {}}};
    auto screen = makeScreen(fixture, chinese);
    Controls c = controls(*screen);
    click(c.watchBrowse);
    click(c.outputBrowse);
    click(c.start);

    // Checked with no wait after the click: the screen has to count as watching at once, before
    // any pass has run.
    QVERIFY(screen->state().isWatching());
    QCOMPARE(c.start->text(), text("scanning"));
    QVERIFY(!c.start->isEnabled());
    QVERIFY(c.stop->isEnabled());
    // The list cannot be cleared while watching, though the folder buttons stay usable.
    QVERIFY(!c.clear->isEnabled());
    QVERIFY(c.watchBrowse->isEnabled());
    // The window's delegate learns of the change later than the buttons do, so this is waited for.
    QTRY_VERIFY(fixture.window.delegate() && fixture.window.delegate()->isProcessing());

    fixture.prompt.answers = {confirm};
    click(c.stop);
    QCOMPARE(fixture.prompt.count(PromptRecord::confirm), 1);
    QCOMPARE(fixture.prompt.records.first().title, text("stop_scanning_confirmation_title"));
    QCOMPARE(fixture.prompt.records.first().message, text("stop_scanning_confirmation_message"));
    QCOMPARE(fixture.prompt.records.first().buttons, (QStringList{text("confirm"), text("cancel")}));
    if (!confirm) {
        // Lets queued events run first, so that a stop or an alert merely put off would show up in
        // the checks below.
        QVERIFY(runQueuedWork());
        QVERIFY(screen->state().isWatching());
        QVERIFY(c.stop->isEnabled() && !c.start->isEnabled() && !c.clear->isEnabled());
        QCOMPARE(fixture.prompt.count(PromptRecord::inform), 0);
        return;
    }
    QVERIFY(!screen->state().isWatching());
    QCOMPARE(c.start->text(), text("start_scanning"));
    QVERIFY(c.start->isEnabled());
    QVERIFY(!c.stop->isEnabled());
    QVERIFY(c.clear->isEnabled());
    // The second alert comes after the first has closed.
    QCOMPARE(fixture.prompt.count(PromptRecord::inform), 0);
    // Waiting runs the event loop, which is what lets the alert appear; the count just before it
    // proves that it did not open inside the click.
    QTRY_COMPARE(fixture.prompt.count(PromptRecord::inform), 1);
    QCOMPARE(fixture.prompt.records.last().title, text("scan_stopped_title"));
    QCOMPARE(fixture.prompt.records.last().message, text("scan_stopped_message"));
    QCOMPARE(fixture.prompt.records.last().buttons, QStringList{text("ok")});

    // No notification on a stop: closing still asks, in the user's language.
    QVERIFY(fixture.window.delegate()->isProcessing());
    // The one scripted answer was meant for the stop question. This question has none of its own,
    // and the window is expected to stay open.
    QVERIFY(!fixture.window.windowShouldClose(fixture.prompt));
    QCOMPARE(fixture.prompt.records.last().title, text("close_window_title"));
    QTRY_VERIFY_WITH_TIMEOUT(!screen->state().hasRunningWorker(), kWaitMs);
}

// Checks that the table scrolls to keep the file being encrypted in the middle, using a list far
// longer than the window can show.
void TestAutoScreen::tableFollowsTheFileBeingEncrypted()
{
    constexpr int fileCount = 60;
    // Two-digit numbers keep the names in the same order as the counting: lesson09 sorts before
    // lesson10.
    for (int i = 0; i < fileCount; ++i)
        writeFile(m_app.watched() + QStringLiteral("/course/lesson%1.mp4").arg(i, 2, 10, QLatin1Char('0')), "video");
    ScreenFixture fixture;
    fixture.picks = {{m_app.watched(), {}}, {m_app.output(), {}}};
    auto screen = makeScreen(fixture);
    // A fixed, low window leaves most of the 60 rows outside the view, so the table has to scroll.
    screen->resize(800, 420);
    Controls c = controls(*screen);
    AutoEncryptionState &state = screen->state();
    state.settings().setLookInterval(50ms);
    state.setStabilityWindow(0ms);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingRights(), kWaitMs);
    click(c.watchBrowse);
    click(c.outputBrowse);

    // Looked at after the screen has scrolled for the same change.
    const int rowHeight = c.table->verticalHeader()->defaultSectionSize();
    // Counts the rows that could be centred, whether or not they were; offCentre collects the ones
    // that missed.
    int centredFarDown = 0;
    QStringList offCentre;
    // Qt calls slots in the order they were connected. The screen made its connections when it was
    // built, so its scrolling is done by the time this runs.
    connect(&state, &AutoEncryptionState::currentProcessingFileIdChanged, this, [&](const QUuid &id) {
        const int row = c.table->fileModel()->rowOf(id);
        const int visibleRows = c.table->viewport()->height() / rowHeight;
        // With 10 rows in view, rows 0 to 9 and 51 to 59 are passed over and rows 10 to 50 are
        // measured.
        if (row < visibleRows || row > fileCount - visibleRows)
            return; // the ends of the list cannot be centred
        const int middle = c.table->viewport()->height() / 2;
        const int centre = c.table->visualRect(c.table->model()->index(row, 0)).center().y();
        // One row's height of slack allows for scrolling that cannot put a row on the exact
        // middle.
        if (qAbs(centre - middle) > rowHeight)
            offCentre.append(QStringLiteral("row %1 at %2, middle %3").arg(row).arg(centre).arg(middle));
        ++centredFarDown;
    });
    click(c.start);
    // The size is part of the condition because all_of is true for an empty list, and the wait
    // would otherwise end before the first look.
    QTRY_VERIFY_WITH_TIMEOUT(state.files().size() == fileCount
                                 && std::all_of(state.files().begin(), state.files().end(),
                                                [](const FileItem &f) { return f.status == FileStatus::completed; }),
                             kWaitMs);
    QVERIFY2(offCentre.isEmpty(), qPrintable(offCentre.join(u'\n')));
    // Without a lower bound the test would also pass if the signal had not come for any row in the
    // middle.
    QVERIFY(centredFarDown > 10);
    QCOMPARE(c.table->model()->rowCount(), fileCount);
    QCOMPARE(c.table->model()->index(fileCount - 1, FileTableModel::statusColumn).data().toString(),
             localized(QStringLiteral("STATUS_COMPLETED"), false));

    // Stop, then clear: the list goes, and files already logged do not come back.
    fixture.prompt.answers = {true};
    click(c.stop);
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
    // Possible only after the stop, since Clear is disabled while the screen is watching.
    click(c.clear);
    QCOMPARE(c.table->model()->rowCount(), 0);
}

// Covers the menu of a row that has not been encrypted: two items, of which the output one has
// nothing to open yet.
void TestAutoScreen::rowMenu()
{
    writeFile(m_app.watched() + QStringLiteral("/course/a.mp4"), "video");
    ScreenFixture fixture;
    fixture.picks = {{m_app.watched(), {}}, {m_app.output(), {}}};
    // The service refuses the account, so the folder gets no licence and its
    // file waits without an output path.
    auto screen = makeScreen(fixture, false, QStringLiteral("not the account's string"));
    Controls c = controls(*screen);
    AutoEncryptionState &state = screen->state();
    state.settings().setLookInterval(50ms);
    state.setStabilityWindow(0ms);
    click(c.watchBrowse);
    click(c.outputBrowse);
    click(c.start);
    // Waits for the row to appear and not for a status, since this file is not going to be
    // completed.
    QTRY_VERIFY_WITH_TIMEOUT(!state.files().isEmpty(), kWaitMs);
    QCOMPARE(state.files().first().status, FileStatus::pending);
    fixture.prompt.answers = {true};
    click(c.stop);
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);

    const QModelIndex outputCell = c.table->model()->index(0, FileTableModel::outputPathColumn);
    // The placeholder shown while a file has no output path.
    QCOMPARE(outputCell.data().toString(), QStringLiteral("..."));
    QCOMPARE(c.table->model()->index(0, FileTableModel::statusColumn).data().toString(),
             localized(QStringLiteral("STATUS_PENDING"), false));

    // Created before an action is triggered, so that it records every address the menu asks the
    // desktop to open.
    DesktopRequests desktop;
    // The caller owns the menu that createRowMenu() returns.
    std::unique_ptr<QMenu> menu(screen->createRowMenu(0));
    const QList<QAction *> actions = menu->actions();
    QCOMPARE(actions.size(), 2); // no "refresh" here
    QCOMPARE(actions.at(0)->text(), localized(QStringLiteral("open_input_folder"), false));
    QCOMPARE(actions.at(1)->text(), localized(QStringLiteral("open_output_folder"), false));
    actions.at(1)->trigger(); // no output yet: it only selects the row
    QCOMPARE(c.table->selectedFileId(), std::optional<QUuid>(state.files().first().id));
    QVERIFY(desktop.urls.isEmpty());
    // No file browser is on this test's bus: the input folder opens once the
    // bus has refused, after whatever the output item would have set off.
    actions.at(0)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!desktop.urls.isEmpty(), kWaitMs);
    QCOMPARE(desktop.urls, QList<QUrl>{QUrl::fromLocalFile(m_app.watched() + QStringLiteral("/course"))});
}

// Takes two encrypted files through the history, its filter and its export, then sends one of them
// back to be encrypted again and follows its log record as it goes and returns.
void TestAutoScreen::encryptAgainAndTheHistory()
{
    writeFile(m_app.watched() + QStringLiteral("/course/a.mp4"), "video");
    // The equals sign, comma, space and quotes in this name give the filter something unique to
    // find and the export something it has to quote.
    writeFile(m_app.watched() + QStringLiteral("/course/=b, \"c\".mp4"), "video");
    ScreenFixture fixture;
    fixture.picks = {{m_app.watched(), {}}, {m_app.output(), {}}};
    auto screen = makeScreen(fixture);
    Controls c = controls(*screen);
    AutoEncryptionState &state = screen->state();
    state.settings().setLookInterval(50ms);
    state.setStabilityWindow(0ms);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingRights(), kWaitMs);
    click(c.watchBrowse);
    click(c.outputBrowse);
    click(c.start);
    QTRY_VERIFY_WITH_TIMEOUT(state.files().size() == 2
                                 && std::all_of(state.files().begin(), state.files().end(),
                                                [](const FileItem &f) { return f.status == FileStatus::completed; }),
                             kWaitMs);
    fixture.prompt.answers = {true};
    click(c.stop);
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);

    // The history holds both, newest first.
    QPushButton *history = child<QPushButton>(screen.get(), "historyButton");
    QCOMPARE(history->text(), localized(QStringLiteral("history_button"), false));
    click(history);
    // The dialog is a child of the screen, which is how the test gets hold of it.
    HistoryDialog *dialog = screen->findChild<HistoryDialog *>();
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isLoading(), kWaitMs);
    QVERIFY(history->isEnabled());
    QVERIFY(!child<QLabel>(dialog, "historyLoading")->isVisible());
    QVERIFY(!child<QLabel>(dialog, "historyProblem")->isVisible());
    QCOMPARE(dialog->table()->model()->rowCount(), 2);
    QCOMPARE(dialog->table()->model()->columnCount(), 4);
    auto *filter = child<QLineEdit>(dialog, "historyFilter");
    // A capital B finds the name with a small b: the filter ignores case.
    QTest::keyClicks(filter, QStringLiteral("=B"));
    QCOMPARE(dialog->table()->model()->rowCount(), 1);
    QVERIFY(dialog->table()->model()->index(0, 0).data().toString().endsWith(QStringLiteral("/=b, \"c\".mp4")));
    // Typed after what is already there, so the filter now reads "=Bx", which matches neither
    // file.
    QTest::keyClicks(filter, QStringLiteral("x"));
    QCOMPARE(dialog->table()->model()->rowCount(), 0);
    filter->clear();
    QCOMPARE(dialog->table()->model()->rowCount(), 2);
    QTest::keyClicks(filter, QStringLiteral("COURSE"));
    QCOMPARE(dialog->table()->model()->rowCount(), 2); // the folder name

    // Export: what the command line writes, of the rows shown.
    const QString csvPath = m_app.work->filePath(QStringLiteral("history.csv"));
    fixture.prompt.savePaths = {csvPath};
    click(child<QPushButton>(dialog, "exportCsvButton"));
    QCOMPARE(fixture.prompt.count(PromptRecord::savePath), 1);
    QCOMPARE(fixture.prompt.records.last().title, localized(QStringLiteral("export_csv_title"), false));
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(csv.readAll());
    // Compared with the rows the dialog shows, so a filter still set would narrow both sides
    // alike; here it matches both files.
    QCOMPARE(written, historyCsv(dialog->list().shown()));
    QVERIFY(written.startsWith(QStringLiteral("\"File\",\"Folder\",\"Licence profile\",\"Time\"\r\n")));
    // Quotes inside a field are doubled, so "c" in the name is written as ""c"", and the comma in
    // the name stays inside the quoted field.
    QVERIFY(written.contains(QStringLiteral("/=b, \"\"c\"\".mp4\",")));
    // Cancelled: nothing asked after it; a file that cannot be written: said.
    QVERIFY(!dialog->exportCsv());
    const qsizetype informed = fixture.prompt.count(PromptRecord::inform);
    // The folder "missing" does not exist, so the file cannot be created there.
    fixture.prompt.savePaths = {m_app.work->filePath(QStringLiteral("missing/history.csv"))};
    QVERIFY(!dialog->exportCsv());
    QCOMPARE(fixture.prompt.count(PromptRecord::inform), informed + 1);
    QCOMPARE(fixture.prompt.records.last().title, localized(QStringLiteral("export_csv_failed_title"), false));
    dialog->close();

    // Encrypt again: only on a completed row; it waits again, its record gone.
    const int row = c.table->fileModel()->rowOf(state.files().first().id);
    // Kept from before the change, to tell later which of the two records was removed and which
    // came back.
    const QString forgotten = state.files().first().inputPath;
    std::unique_ptr<QMenu> menu(screen->createRowMenu(row));
    QList<QAction *> actions = menu->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions.at(2)->text(), localized(QStringLiteral("encrypt_again"), false));
    actions.at(2)->trigger();
    // The row changes at once, while its record is still being removed on a worker.
    QCOMPARE(c.table->model()->index(row, FileTableModel::statusColumn).data().toString(),
             localized(QStringLiteral("STATUS_PENDING"), false));
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningLogCall(), kWaitMs);
    // Checked again once the log call has ended: a removal that failed would have put the row back
    // to completed and raised an alert.
    QCOMPARE(c.table->model()->index(row, FileTableModel::statusColumn).data().toString(),
             localized(QStringLiteral("STATUS_PENDING"), false));
    QCOMPARE(fixture.prompt.count(PromptRecord::inform), informed + 1); // no alert
    const History left = state.processLog()->history({});
    QCOMPARE(left.records.size(), 1);
    QVERIFY(left.records.first().filePath != forgotten);
    // The menu is built for the row's status at that moment, so a new one is needed to see the
    // change.
    menu.reset(screen->createRowMenu(row));
    QCOMPARE(menu->actions().size(), 2); // waiting: nothing to encrypt again

    // Watching again encrypts it again.
    click(c.start);
    QTRY_VERIFY_WITH_TIMEOUT(state.files().at(state.indexOf(state.files().first().id)).status == FileStatus::completed,
                             kWaitMs);
    // The row can turn completed before its record can be read back, so the log is waited for
    // separately.
    QTRY_COMPARE_WITH_TIMEOUT(state.processLog()->history({}).records.size(), 2, kWaitMs);
    // The newest record comes first, so this has to be the file just encrypted again.
    QCOMPARE(state.processLog()->history({}).records.first().filePath, forgotten);
    fixture.prompt.answers = {true};
    click(c.stop);
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
}

// The lines are spelled out here and not taken from the catalogue, so the wording and the number
// filled into it are both checked.
void TestAutoScreen::tableSaysWhenOlderRowsAreLeftOut_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("line");
    QTest::newRow("English") << false << "The 4 oldest encrypted files are not listed here; History lists every file.";
    QTest::newRow("Chinese") << true << "最早加密的 4 个文件不再在此列出；“历史记录”中可查看全部文件。";
}

void TestAutoScreen::tableSaysWhenOlderRowsAreLeftOut()
{
    QFETCH(bool, chinese);
    QFETCH(QString, line);
    constexpr int fileCount = 6;
    for (int i = 0; i < fileCount; ++i)
        writeFile(m_app.watched() + QStringLiteral("/course/lesson%1.mp4").arg(i), "video");
    ScreenFixture fixture;
    fixture.picks = {{m_app.watched(), {}}, {m_app.output(), {}}};
    auto screen = makeScreen(fixture, chinese);
    Controls c = controls(*screen);
    AutoEncryptionState &state = screen->state();
    QCOMPARE(state.rowLimit(), 10000);
    // Set before Start, so that the limit holds from the first completed row. With 6 files and
    // room for 2, the 4 oldest are left out.
    state.setRowLimit(2);
    state.settings().setLookInterval(50ms);
    state.setStabilityWindow(0ms);
    auto *leftOut = child<QLabel>(screen.get(), "leftOutRowsLine");
    QVERIFY(!leftOut->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingRights(), kWaitMs);
    click(c.watchBrowse);
    click(c.outputBrowse);
    click(c.start);
    QTRY_COMPARE_WITH_TIMEOUT(state.leftOutRows(), fileCount - 2, kWaitMs);
    QCOMPARE(c.table->model()->rowCount(), 2);
    QVERIFY(leftOut->isVisible());
    QCOMPARE(leftOut->text(), line);

    fixture.prompt.answers = {true};
    click(c.stop);
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
    click(c.clear);
    // Clearing also resets the count of rows left out, so the line goes with the list.
    QVERIFY(!leftOut->isVisible());
}

// Supplies main(), with the application object that widgets need. It takes no more than the class
// declaration above, so it can stand before the last test's definition.
QTEST_MAIN(TestAutoScreen)
void TestAutoScreen::metricsRowServesTheScreensWatcher()
{
    // Fetches the three widgets of the row together: the box that turns serving on, the address,
    // and the line that reports what came of it.
    auto metricsOf = [](AutoEncryptionScreen &screen) {
        return std::tuple{child<QCheckBox>(&screen, "serveMetricsCheckbox"),
                          child<QLineEdit>(&screen, "metricsAddress"), child<QLabel>(&screen, "metricsOutcome")};
    };
    const auto text = [](const char *key) { return localized(QString::fromLatin1(key), false); };
    {
        // The inner block ends the first screen before the second is made, so the second can know
        // the choice only from what was remembered.
        ScreenFixture fixture;
        fixture.picks = {{m_app.watched(), {}}, {m_app.output(), {}}};
        auto screen = makeScreen(fixture);
        auto [serve, address, outcome] = metricsOf(*screen);
        QVERIFY(!serve->isChecked()); // off until chosen
        QVERIFY(outcome->text().isEmpty());

        // A port that cannot be: said beside the box, nothing served.
        address->setFocus();
        // Selecting the old text first makes the typed address replace it, where it would
        // otherwise be added to it.
        address->selectAll();
        // Ports end at 65535, so 99999 cannot be served.
        QTest::keyClicks(address, QStringLiteral("127.0.0.1:99999"));
        click(serve);
        // Filling the placeholder with nothing leaves the fixed start of the message, so the check
        // does not depend on the reason that follows it.
        QVERIFY2(outcome->text().startsWith(text("metrics_not_served").arg(QString())), qPrintable(outcome->text()));

        // Mended and taken with Return: served, and the page follows the screen.
        address->selectAll();
        // Port 0 asks the system for any free port, so the test cannot collide with another
        // program. The port actually taken has to be read from the outcome line.
        QTest::keyClicks(address, QStringLiteral("127.0.0.1:0"));
        QTest::keyClick(address, Qt::Key_Return);
        const QString servedAt = text("metrics_served_at").arg(QString());
        QVERIFY2(outcome->text().startsWith(servedAt), qPrintable(outcome->text()));
        // What follows the fixed words is the page's address, ending in a slash, so "healthz" can
        // be added to it directly.
        const QString url = outcome->text().mid(servedAt.size());
        QVERIFY2(url.startsWith(QStringLiteral("http://127.0.0.1:")), qPrintable(url));
        QCOMPARE(httpGet(url + QStringLiteral("healthz")).status, 503); // not watching yet

        Controls c = controls(*screen);
        screen->state().settings().setLookInterval(50ms);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingRights(), kWaitMs);
        click(c.watchBrowse);
        click(c.outputBrowse);
        click(c.start);
        // The page is fetched anew on each try, until the watcher is reported as running.
        QTRY_COMPARE_WITH_TIMEOUT(httpGet(url + QStringLiteral("healthz")).status, 200, kWaitMs);
        // The path is escaped as the page has to escape it; a folder name with an ampersand would
        // not be found in its plain form.
        QVERIFY(httpGet(url).body.contains(m_app.watched().toHtmlEscaped().toUtf8()));
        fixture.prompt.answers = {true};
        click(c.stop);
        QTRY_VERIFY_WITH_TIMEOUT(!screen->state().hasRunningWorker(), kWaitMs);

        click(serve);
        QVERIFY(outcome->text().isEmpty());
        // 0 is not an HTTP status: with the box cleared there is no longer a server to answer.
        QCOMPARE(httpGet(url + QStringLiteral("healthz")).status, 0);
        // Turned on once more, so that the choice remembered when this screen goes is to serve.
        click(serve);
        QVERIFY(outcome->text().startsWith(servedAt));
    }
    // The choice is remembered for the next screen.
    ScreenFixture fixture;
    auto screen = makeScreen(fixture);
    auto [serve, address, outcome] = metricsOf(*screen);
    QVERIFY(serve->isChecked());
    // The address is remembered as it was typed, with port 0, and not with the port the system
    // gave the first screen.
    QCOMPARE(address->text(), QStringLiteral("127.0.0.1:0"));
    // The new screen serves from the start, without a click on the box.
    QVERIFY2(outcome->text().startsWith(text("metrics_served_at").arg(QString())), qPrintable(outcome->text()));
}

#include "tst_autoscreen.moc"
