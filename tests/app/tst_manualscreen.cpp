// The manual encryption screen on the offscreen platform, with real batches:
// the licence-service double and the stand-in packager as a child process.

#include "AppTestFixture.h"
#include "BusyIndicator.h"
#include "Catalogues.h"
#include "FileTableModel.h"
#include "FileTableView.h"
#include "Localization.h"
#include "ManualEncryptionScreen.h"
#include "ManualEncryptionState.h"
#include "RememberedSettings.h"
#include "ScreenCloseGuard.h"
#include "ScreenFixture.h"
#include "WindowDelegate.h"
#include "tst_app_support.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Gives the lowest index holding that status, or -1 when no file has it. Tests rely on both
// outcomes: zero or more means a file has started running, and -1 shows that no file was left
// pending or failed.
int firstIn(const ManualEncryptionState &state, FileStatus status)
{
    for (int i = 0; i < state.files().size(); ++i) {
        if (state.files().at(i).status == status)
            return i;
    }
    return -1;
}

// Searches the whole widget tree below the screen, so it finds a label however deeply the layouts
// nest it.
bool hasRowLabel(QWidget *screen, const QString &text)
{
    const QList<QLabel *> labels = screen->findChildren<QLabel *>();
    // The width is what tells a row's caption from another label with the same text: only a label
    // exactly 110 pixels wide counts.
    return std::any_of(labels.begin(), labels.end(),
                       [&](QLabel *label) { return label->text() == text && label->width() == 110; });
}

} // namespace

// Works a real screen through its widgets, then reads the outcome from those widgets, from the
// screen's state and from the records of the fixture. Qt Test runs the private slots in
// declaration order; a slot ending in _data supplies the rows for the slot it is named after, and
// init() runs again before each row, so a test must set up whatever it needs itself.
class TestManualScreen : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void freshScreen_data();
    void freshScreen();
    void startNeedsFilesAndAProfile_data();
    void startNeedsFilesAndAProfile();
    void pickingFolders();
    void cancelDialogue_data();
    void cancelDialogue();
    void rowMenuAndDoubleClick();
    void retryFailedAndEncryptAgain();
    void filesAtOnceRowSetsTheBatchAndIsRemembered_data();
    void filesAtOnceRowSetsTheBatchAndIsRemembered();
    void showingInstallsTheGuard_data();
    void showingInstallsTheGuard();

private:
    // Borrowed pointers to widgets that belong to one screen. They are good only while that screen
    // lives, and a second screen needs a set of its own.
    struct Controls
    {
        QLineEdit *inputPath;
        QLineEdit *outputPath;
        QPushButton *inputBrowse;
        QPushButton *outputBrowse;
        QComboBox *profilePicker;
        BusyIndicator *profileSpinner;
        QCheckBox *createFolders;
        FileTableView *table;
        QPushButton *start;
        BusyIndicator *startBusy;
        QPushButton *cancel;
    };
    static Controls controls(ManualEncryptionScreen &screen);
    // The screen is given the fixture's context, so the fixture must outlive it. The tests declare
    // the fixture first, which makes C++ destroy the screen before it.
    std::unique_ptr<ManualEncryptionScreen> makeScreen(ScreenFixture &fixture, bool chinese = false);
    QString makeInput(const QStringList &files);

    // Lives as long as the test object, so the service started once in initTestCase() is still
    // there for the tests that follow.
    AppTestFixture m_app;
};

void TestManualScreen::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    m_app.startService();
}

void TestManualScreen::init()
{
    // Each test starts with nothing remembered from an earlier one.
    m_app.startScreenTest({"out"});
}

TestManualScreen::Controls TestManualScreen::controls(ManualEncryptionScreen &screen)
{
    // The values are matched to the fields by position, so this order must follow the declaration
    // of Controls. Swapping two entries of the same type, such as the two path fields, would still
    // compile and make the tests check the wrong widget. The names are the object names set by the
    // screen.
    return {child<QLineEdit>(&screen, "inputPathField"),        child<QLineEdit>(&screen, "outputPathField"),
            child<QPushButton>(&screen, "inputBrowseButton"),   child<QPushButton>(&screen, "outputBrowseButton"),
            child<QComboBox>(&screen, "profilePicker"),         child<BusyIndicator>(&screen, "profileSpinner"),
            child<QCheckBox>(&screen, "createFoldersCheckbox"), child<FileTableView>(&screen, "fileTable"),
            child<QPushButton>(&screen, "startButton"),         child<BusyIndicator>(&screen, "startBusy"),
            child<QPushButton>(&screen, "cancelButton")};
}

// Showing the screen starts the loading of the licence profiles, so a scripted service reply or an
// environment variable meant for that load has to be in place before this call. Callers then wait
// for the catalogue before they rely on a profile.
std::unique_ptr<ManualEncryptionScreen> TestManualScreen::makeScreen(ScreenFixture &fixture, bool chinese)
{
    auto screen = std::make_unique<ManualEncryptionScreen>(userOf(m_app.account, chinese), fixture.context());
    screen->resize(800, 560);
    screen->show();
    return screen;
}

QString TestManualScreen::makeInput(const QStringList &files)
{
    for (const QString &file : files)
        writeFile(m_app.input() + u'/' + file, "content of " + file.toUtf8());
    // With an empty list the loop writes nothing, so the folder is made here to let the returned
    // path exist in that case too. An existing folder is left as it is.
    QDir().mkpath(m_app.input());
    return m_app.input();
}

void TestManualScreen::freshScreen_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::newRow("English") << false;
    QTest::newRow("Chinese user") << true;
}

void TestManualScreen::freshScreen()
{
    QFETCH(bool, chinese);
    ScreenFixture fixture;
    auto screen = makeScreen(fixture, chinese);
    Controls c = controls(*screen);
    // Looks up the expected wording in the language of the current row, so the same comparisons
    // serve the English and the Chinese user.
    const auto text = [chinese](const char *key) { return localized(QString::fromLatin1(key), chinese); };

    QVERIFY(c.inputPath->text().isEmpty());
    QVERIFY(c.outputPath->text().isEmpty());
    // A path may be typed in as well as picked.
    QVERIFY(!c.inputPath->isReadOnly() && !c.outputPath->isReadOnly());
    // Named for screen readers: the fields like their labels, the Browse
    // buttons after the folder each chooses, the table.
    QCOMPARE(c.inputPath->accessibleName(), text("input_directory"));
    QCOMPARE(c.outputPath->accessibleName(), text("output_directory"));
    QCOMPARE(c.inputBrowse->accessibleName(), text("select_input_directory"));
    QCOMPARE(c.outputBrowse->accessibleName(), text("select_output_directory"));
    QCOMPARE(c.table->accessibleName(), text("file_table_name"));
    QCOMPARE(c.inputPath->placeholderText(), text("select_input_directory"));
    QCOMPARE(c.outputPath->placeholderText(), text("select_output_directory"));
    QCOMPARE(c.inputBrowse->text(), text("browse"));
    QVERIFY(c.inputBrowse->isEnabled() && c.outputBrowse->isEnabled());
    QVERIFY(c.createFolders->isChecked());
    QCOMPARE(c.createFolders->text(), text("create_folder_toggle"));
    QCOMPARE(c.table->model()->rowCount(), 0);
    QVERIFY(c.table->horizontalHeader()->isVisible());
    QCOMPARE(c.table->model()->headerData(0, Qt::Horizontal).toString(), text("file_name"));
    QCOMPARE(c.start->text(), text("start_encryption"));
    QCOMPARE(c.cancel->text(), text("cancel_encryption"));
    // Neither button has anything to act on yet: there are no files to start with and no batch to
    // cancel.
    QVERIFY(!c.start->isEnabled());
    QVERIFY(!c.cancel->isEnabled());
    QCOMPARE(c.start->size(), QSize(100, 30));
    const QStringList labels = {text("input_directory"), text("output_directory"), text("license_profile")};
    for (const QString &label : labels)
        QVERIFY2(hasRowLabel(screen.get(), label), qPrintable(label));

    // The profiles load on show: a spinner first, then the picker with the
    // first profile chosen.
    QVERIFY(c.profileSpinner->isVisible());
    // Has to be checked before anything lets the event loop run, because the service's answer may
    // swap the spinner for the picker as soon as it is handled.
    QVERIFY(!c.profilePicker->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingLicenseProfiles(), kWaitMs);
    QVERIFY(c.profilePicker->isVisible());
    QVERIFY(!c.profileSpinner->isVisible());
    QCOMPARE(c.profilePicker->count(), 2);
    // The picker joins identifier and name with spaces around the bars: the profile with id 7 and
    // name Basic is shown as "7 || Basic", while the state keeps the two parts apart.
    QCOMPARE(c.profilePicker->itemText(0), QStringLiteral("7 || Basic"));
    QCOMPARE(c.profilePicker->itemText(1), QStringLiteral("12 || Premium"));
    QCOMPARE(c.profilePicker->currentIndex(), 0);
    QCOMPARE(screen->state().selectedLicenseProfile(), std::optional<LicenseProfile>(LicenseProfile{"7", "Basic"}));
    QVERIFY(!c.start->isEnabled()); // no files yet

    // Choosing another profile goes to the batch's state.
    c.profilePicker->setCurrentIndex(1);
    // Qt emits activated only when a user chooses an entry, not for setCurrentIndex(), so the
    // signal is sent by hand to stand for that choice.
    Q_EMIT c.profilePicker->activated(1);
    QCOMPARE(screen->state().selectedLicenseProfile(), std::optional<LicenseProfile>(LicenseProfile{"12", "Premium"}));
}

void TestManualScreen::startNeedsFilesAndAProfile_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("catalogue"); // what the service lists
    QTest::addColumn<bool>("pickOutput");
    QTest::addColumn<bool>("startEnabled");

    // The folder is picked but holds only a .txt file, which the screen does not accept, so a
    // profile and an output folder are not enough to enable Start.
    QTest::newRow("no accepted files") << QStringList{"notes.txt"} << "7||Basic" << true << false;
    QTest::newRow("files, no profile") << QStringList{"a.mp4"} << "" << true << false;
    // One of the two files lies in a subfolder.
    QTest::newRow("files and a profile") << QStringList{"a.mp4", "b/c.mp3"} << "7||Basic" << true << true;
    QTest::newRow("no output folder is not required") << QStringList{"a.mp4"} << "7||Basic" << false << true;
}

void TestManualScreen::startNeedsFilesAndAProfile()
{
    QFETCH(QStringList, files);
    QFETCH(QString, catalogue);
    QFETCH(bool, pickOutput);
    QFETCH(bool, startEnabled);

    ScriptedReply listing;
    listing.resultText = catalogue;
    // The reply must be scripted before makeScreen(), since showing the screen sends the request
    // it is meant for.
    m_app.service->scriptNextReply(QStringLiteral("ListLicenseProfilesAsString"), listing);
    ScreenFixture fixture;
    // Picks are used up in order, one for each click on a Browse button: the first answers the
    // input button, the second the output button. When the row skips the output click, the second
    // entry is simply left over.
    fixture.picks = {{makeInput(files), {}}, {m_app.output(), {}}};
    auto screen = makeScreen(fixture);
    Controls c = controls(*screen);
    // Start depends on the profile as well as the files, so its state means nothing until the load
    // has ended. Waiting here keeps a slow answer from looking like a missing profile.
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingLicenseProfiles(), kWaitMs);
    click(c.inputBrowse);
    if (pickOutput)
        click(c.outputBrowse);
    QCOMPARE(c.start->isEnabled(), startEnabled);
    QVERIFY(!c.cancel->isEnabled());
}

void TestManualScreen::pickingFolders()
{
    ScreenFixture fixture;
    auto screen = makeScreen(fixture);
    Controls c = controls(*screen);
    DiagnosticCapture diagnostics;

    // A pick without a path but with a reason is a failure, which is logged. The next click finds
    // no pick left, has neither path nor reason, and counts as a cancelled dialogue. Both must
    // leave the field empty.
    fixture.picks = {{std::nullopt, QStringLiteral("the portal is not running")}};
    click(c.inputBrowse);
    QVERIFY(diagnostics.contains(QStringLiteral("Failed to select directory: the portal is not running")));
    QVERIFY(c.inputPath->text().isEmpty());
    QVERIFY(!screen->state().inputDirectory());

    click(c.inputBrowse); // cancelled
    QVERIFY(c.inputPath->text().isEmpty());

    fixture.picks = {{makeInput({"a.mp4", "sub/b.html", "skip.txt"}), {}}};
    click(c.inputBrowse);
    QCOMPARE(c.inputPath->text(), m_app.input());
    // Three files were written, but skip.txt is not accepted, so two rows remain; b.html shows
    // that subfolders are searched.
    QCOMPARE(c.table->model()->rowCount(), 2); // filled at once

    // Item views take mouse events on their viewport, and visualRect() gives viewport coordinates,
    // so the click has to be sent there and not to the table itself.
    QTest::mouseClick(c.table->viewport(), Qt::LeftButton, {},
                      c.table->visualRect(c.table->model()->index(1, 0)).center());
    // Selection is followed by the file's id and not by its row number, which is why the id is
    // kept for the comparison after the second pick.
    const QUuid chosen = c.table->fileModel()->files().at(1).id;
    QCOMPARE(screen->state().selectedFileId(), std::optional<QUuid>(chosen));

    fixture.picks = {{m_app.output(), {}}};
    click(c.outputBrowse);
    QCOMPARE(c.outputPath->text(), m_app.output());
    QCOMPARE(c.table->model()->rowCount(), 2);
    QCOMPARE(c.table->selectedFileId(), std::optional<QUuid>(chosen)); // the output pick leaves the table alone
}

void TestManualScreen::cancelDialogue_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("confirmed") << true << false;
    QTest::newRow("declined") << false << false;
    QTest::newRow("confirmed, Chinese user") << true << true;
    QTest::newRow("declined, Chinese user") << false << true;
}

void TestManualScreen::cancelDialogue()
{
    QFETCH(bool, confirm);
    QFETCH(bool, chinese);
    const auto text = [chinese](const char *key) { return localized(QString::fromLatin1(key), chinese); };
    ScreenFixture fixture;
    fixture.picks = {{makeInput({"1.mp4", "2.mp4", "3.mp4"}), {}}, {m_app.output(), {}}};
    auto screen = makeScreen(fixture, chinese);
    // The file shown as running stays running until the test lets it go.
    PackagerHold hold(m_app.work->filePath(QStringLiteral("hold")));
    QVERIFY(hold.isHeld());
    Controls c = controls(*screen);
    ManualEncryptionState &state = screen->state();
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingLicenseProfiles(), kWaitMs);
    click(c.inputBrowse);
    click(c.outputBrowse);
    QVERIFY(c.start->isEnabled());

    click(c.start);
    // The checks up to the next wait run straight after the click, so they show that the screen
    // changes over at once and does not wait for a packager to start.
    QVERIFY(state.isProcessing());
    QVERIFY(!c.start->isEnabled());
    QVERIFY(c.start->text().isEmpty());
    QVERIFY(c.startBusy->isVisible());
    QVERIFY(c.cancel->isEnabled());
    QVERIFY(c.createFolders->isEnabled() && c.inputBrowse->isEnabled());
    // A file becomes processing only after the batch has begun, so this has to be waited for. The
    // index is kept because the same row is followed through the cancellation below.
    QTRY_VERIFY_WITH_TIMEOUT(firstIn(state, FileStatus::processing) >= 0, kWaitMs);
    const int running = firstIn(state, FileStatus::processing);
    QCOMPARE(c.table->model()->index(running, FileTableModel::statusColumn).data().toString(),
             text("STATUS_PROCESSING"));

    // The answer must be ready before the click, because the question is asked and answered within
    // it.
    fixture.prompt.answers = {confirm};
    click(c.cancel);
    QCOMPARE(fixture.prompt.count(PromptRecord::confirm), 1);
    // In the confirmed rows the success message has been recorded by now as well. The question is
    // therefore the first record and the message the last.
    const PromptRecord asked = fixture.prompt.records.first();
    QCOMPARE(asked.title, text("cancel_confirmation_title"));
    QCOMPARE(asked.message, text("cancel_confirmation_message"));
    QCOMPARE(asked.buttons, (QStringList{text("confirm"), text("cancel")}));

    if (!confirm) {
        QVERIFY(state.isProcessing());
        QVERIFY(c.cancel->isEnabled());
        QVERIFY(hold.release());
        // Two conditions end a batch: the state no longer counts it as processing, and no worker
        // is left. They can part, as the confirmed rows show, where Start is back while the held
        // file is still being worked on.
        QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
        for (const FileItem &item : state.files())
            QCOMPARE(item.status, FileStatus::completed);
        // Declining must leave no trace: the three files complete and no cancellation message is
        // shown.
        QCOMPARE(fixture.prompt.count(PromptRecord::inform), 0);
        QVERIFY(c.start->isEnabled());
        return;
    }
    // At once: the running row is pending again, Start is back.
    QCOMPARE(state.files().at(running).status, FileStatus::pending);
    QCOMPARE(c.table->model()->index(running, FileTableModel::statusColumn).data().toString(), text("STATUS_PENDING"));
    QCOMPARE(fixture.prompt.count(PromptRecord::inform), 1);
    QCOMPARE(fixture.prompt.records.last().title, text("cancel_success_title"));
    QCOMPARE(fixture.prompt.records.last().message, text("cancel_success_message"));
    QCOMPARE(fixture.prompt.records.last().buttons, QStringList{text("ok")});
    QVERIFY(c.start->isEnabled());
    QVERIFY(!c.cancel->isEnabled());
    // The file that was running still completes; the later ones stay pending.
    QVERIFY(hold.release());
    // The batch was already given up when the user confirmed, so only the worker is left to wait
    // for.
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
    QCOMPARE(state.files().at(running).status, FileStatus::completed);
    // With the held file in row 0, for example, rows 1 and 2 are checked. They show that the
    // worker stopped after its current file and did not go on with the list.
    for (int i = running + 1; i < state.files().size(); ++i)
        QCOMPARE(state.files().at(i).status, FileStatus::pending);
}

void TestManualScreen::rowMenuAndDoubleClick()
{
    ScreenFixture fixture;
    // Only an input pick is given and the output button is never clicked, so the files have no
    // output when the menu's third item is tried.
    fixture.picks = {{makeInput({"a.mp4", "b.mp4"}), {}}};
    auto screen = makeScreen(fixture);
    Controls c = controls(*screen);
    click(c.inputBrowse);
    QCOMPARE(c.table->model()->rowCount(), 2);
    DesktopRequests desktop;

    // The caller owns the menu. Its actions are triggered directly, so the menu never has to be
    // shown.
    std::unique_ptr<QMenu> menu(screen->createRowMenu(1));
    const QList<QAction *> actions = menu->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions.at(0)->text(), localized(QStringLiteral("refresh"), false));
    QCOMPARE(actions.at(1)->text(), localized(QStringLiteral("open_input_folder"), false));
    QCOMPARE(actions.at(2)->text(), localized(QStringLiteral("open_output_folder"), false));

    // No output yet: the item only selects the row.
    const FileItem second = c.table->fileModel()->files().at(1);
    actions.at(2)->trigger();
    QCOMPARE(c.table->selectedFileId(), std::optional<QUuid>(second.id));
    QCOMPARE(screen->state().selectedFileId(), std::optional<QUuid>(second.id));
    QVERIFY(desktop.urls.isEmpty());

    // Without a file browser on the bus (this test has a bus of its own),
    // the folder opens instead, once the bus has refused: after whatever the
    // output item would have set off.
    actions.at(1)->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!desktop.urls.isEmpty(), kWaitMs);
    QCOMPARE(desktop.urls, QList<QUrl>{QUrl::fromLocalFile(m_app.input())});

    // Refresh lists the folder again.
    writeFile(m_app.input() + QStringLiteral("/c.mp4"), "new");
    actions.at(0)->trigger();
    QCOMPARE(c.table->model()->rowCount(), 3);

    // Forgets the folder opened from the menu, so that the next comparison sees only what the
    // double click opens.
    desktop.urls.clear();
    // Measured after the refresh, since listing the folder again may have moved the rows.
    const QRect cell = c.table->visualRect(c.table->model()->index(0, 0));
    // A double click is a press and release followed by a second press.
    QTest::mouseClick(c.table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(c.table->viewport(), Qt::LeftButton, {}, cell.center());
    // The double click opens the input file itself, where the menu item above opened its folder.
    QCOMPARE(desktop.urls, QList<QUrl>{QUrl::fromLocalFile(c.table->fileModel()->files().at(0).inputPath)});
    QCOMPARE(c.table->selectedFileId(), std::optional<QUuid>(c.table->fileModel()->files().at(0).id));
}

void TestManualScreen::showingInstallsTheGuard_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::newRow("English") << false;
    QTest::newRow("Chinese user") << true;
}

void TestManualScreen::showingInstallsTheGuard()
{
    QFETCH(bool, chinese);
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.2");
    ScreenFixture fixture;
    fixture.picks = {{makeInput({"a.mp4"}), {}}, {m_app.output(), {}}};
    auto screen = makeScreen(fixture, chinese);
    QTRY_VERIFY(fixture.window.delegate());
    // The window must hold the very delegate that belongs to this screen's guard, not merely one
    // with equal values.
    QCOMPARE(fixture.window.delegate(), screen->closeGuard().windowDelegate());
    QCOMPARE(fixture.window.delegate()->taskType(), TaskType::manualEncryption);
    QCOMPARE(fixture.window.delegate()->isChinese(), chinese);
    QVERIFY(!fixture.window.delegate()->isProcessing());

    Controls c = controls(*screen);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingLicenseProfiles(), kWaitMs);
    click(c.inputBrowse);
    click(c.outputBrowse);
    click(c.start);
    QVERIFY(fixture.window.delegate()->isProcessing()); // followed the notification
    // Asked now, the window's question is in the user's language.
    QVERIFY(!fixture.window.windowShouldClose(fixture.prompt));
    QCOMPARE(fixture.prompt.records.last().title, localized(QStringLiteral("close_window_title"), chinese));
    // The delegate has to follow the end of the batch as well as its start, otherwise the window
    // would go on asking about work that is over.
    QTRY_VERIFY_WITH_TIMEOUT(!screen->state().hasRunningWorker() && !screen->state().isProcessing(), kWaitMs);
    QVERIFY(!fixture.window.delegate()->isProcessing());
}

void TestManualScreen::retryFailedAndEncryptAgain()
{
    ScreenFixture fixture;
    fixture.picks = {{makeInput({"1.mp4", "2.mp4"}), {}}, {m_app.output(), {}}};
    auto screen = makeScreen(fixture);
    Controls c = controls(*screen);
    ManualEncryptionState &state = screen->state();
    auto *retry = child<QPushButton>(screen.get(), "retryFailedButton");
    QCOMPARE(retry->text(), localized(QStringLiteral("retry_failed"), false));
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingLicenseProfiles(), kWaitMs);
    click(c.inputBrowse);
    click(c.outputBrowse);
    QVERIFY(!retry->isEnabled());
    // Reads the state afresh on each call, so one lambda serves after each of the batches. It
    // would also be true for an empty list; two files were picked here.
    const auto allAre = [&state](FileStatus status) {
        return std::all_of(state.files().begin(), state.files().end(),
                           [status](const FileItem &f) { return f.status == status; });
    };
    {
        ScopedEnvironment failing("KORVANE_STANDIN_EXIT", "1");
        click(c.start);
        QVERIFY(!retry->isEnabled()); // not while it runs
        QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
    }
    QVERIFY(allAre(FileStatus::failed));
    QVERIFY(retry->isEnabled());
    // Every finished row can be encrypted again while nothing runs.
    std::unique_ptr<QMenu> menu(screen->createRowMenu(0));
    // Three entries are there for any row in this test; a failed row adds the copying of its
    // reason at index 3, and a finished row adds encrypting again at the end, which makes five.
    QCOMPARE(menu->actions().size(), 5);
    QCOMPARE(menu->actions().last()->text(), localized(QStringLiteral("encrypt_again"), false));
    // A failed row's menu also copies why it failed.
    QAction *copyReason = menu->actions().at(3);
    QCOMPARE(copyReason->text(), localized(QStringLiteral("copy_reason"), false));
    QVERIFY(!state.files().at(0).errorMessage.isEmpty());
    copyReason->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), state.files().at(0).errorMessage);
    // The table shows the reason with its line breaks and runs of spaces folded into single
    // spaces, to fit one row. The clipboard gets the message unchanged.
    QCOMPARE(c.table->model()->index(0, FileTableModel::reasonColumn).data().toString(),
             state.files().at(0).errorMessage.simplified());

    click(retry);
    QVERIFY(state.isProcessing());
    QVERIFY(!retry->isEnabled());
    QCOMPARE(screen->createRowMenu(0)->actions().size(), 3); // not while it runs
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
    QVERIFY(allAre(FileStatus::completed));
    QVERIFY(!retry->isEnabled()); // nothing failed

    const QString output = state.files().at(1).outputPath;
    const QDateTime written = QFileInfo(output).lastModified();
    // A menu's entries depend on the row's status when it is created, so the one made for the
    // failed row cannot be used for the completed one.
    menu.reset(screen->createRowMenu(1));
    QTest::qWait(20); // a later modification time
    menu->actions().last()->trigger();
    QVERIFY(state.isProcessing());
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
    QVERIFY(allAre(FileStatus::completed));
    // The status was completed before this run too, so only the newer modification time proves
    // that the file was really written again.
    QVERIFY(QFileInfo(output).lastModified() > written);
    QCOMPARE(c.table->model()->index(1, FileTableModel::statusColumn).data().toString(),
             localized(QStringLiteral("STATUS_COMPLETED"), false));
}

void TestManualScreen::filesAtOnceRowSetsTheBatchAndIsRemembered_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::newRow("English") << false;
    QTest::newRow("Chinese user") << true;
}

// "Files at once": one by default, chosen for the next batch, which then
// runs that many files together, and found again by the account's next
// screen.
void TestManualScreen::filesAtOnceRowSetsTheBatchAndIsRemembered()
{
    QFETCH(bool, chinese);
    const auto text = [chinese](const char *key) { return localized(QString::fromLatin1(key), chinese); };
    const QStringList names = {"1.mp4", "2.mp4", "3.mp4", "4.mp4"};
    ScreenFixture fixture;
    fixture.picks = {{makeInput(names), {}}, {m_app.output(), {}}};
    auto screen = makeScreen(fixture, chinese);
    ManualEncryptionState &state = screen->state();
    auto *spin = child<QSpinBox>(screen.get(), "filesAtOnceSpinBox");
    QVERIFY(spin);
    // init() has cleared what earlier tests remembered, so this is the default and not a number
    // left by the previous row.
    QCOMPARE(spin->value(), 1);
    QCOMPARE(state.jobs(), 1);
    QCOMPARE(spin->minimum(), 1);
    QCOMPARE(spin->maximum(), 64);
    QVERIFY(hasRowLabel(screen.get(), text("files_at_once")));
    bool labelled = false;
    // The buddy ties the caption to the spin box, which hasRowLabel() cannot see: it looks at text
    // and width alone.
    for (const QLabel *label : screen->findChildren<QLabel *>())
        labelled = labelled || (label->buddy() == spin && label->text() == text("files_at_once"));
    QVERIFY(labelled);
    spin->setValue(2);
    QCOMPARE(state.jobs(), 2);
    // Read through a new settings object for the same user, so the number must have been stored as
    // soon as it was changed, before any batch ran.
    QCOMPARE(RememberedSettings(userOf(m_app.account, chinese)).manual().filesAtOnce, std::optional<int>(2));

    Controls c = controls(*screen);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->catalogue().isLoadingLicenseProfiles(), kWaitMs);
    click(c.inputBrowse);
    click(c.outputBrowse);
    // Declared before the hold that uses its path, so the folder is removed only after the hold
    // has been destroyed.
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path()); // after the screen: released before it waits for its packagers
    // The four files are held before Start. If one were free to finish, a third packager could
    // start and the count would no longer show how many run together.
    for (const QString &name : names)
        QVERIFY(hold.hold(name));
    click(c.start);
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), 2, kWaitMs);
    // A packager may have started before its row's new status has reached the table, so queued
    // work is run before the rows are counted.
    QVERIFY(runQueuedWork());
    int shownRunning = 0;
    // The comparison yields true or false, which adds 1 or 0. Two rows in progress out of four
    // give 2, matching the number set above.
    for (int row = 0; row < c.table->model()->rowCount(); ++row)
        shownRunning +=
            c.table->model()->index(row, FileTableModel::statusColumn).data().toString() == text("STATUS_PROCESSING");
    QCOMPARE(shownRunning, 2);
    for (const QString &name : names)
        hold.release(name);
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
    // No file pending and none failed, with the batch over, means that the files went through.
    QCOMPARE(firstIn(state, FileStatus::pending), -1);
    QCOMPARE(firstIn(state, FileStatus::failed), -1);
    // The count is of packagers started since the hold was made, not of those running: 2 while the
    // first pair was held, 4 once the other pair had followed.
    QCOMPARE(hold.startedCount(), 4);

    // The account's next screen: the number chosen, for its batches too.
    auto next = makeScreen(fixture, chinese);
    // This screen has a state of its own, so the 2 can only come from what the account remembered.
    QCOMPARE(child<QSpinBox>(next.get(), "filesAtOnceSpinBox")->value(), 2);
    QCOMPARE(next->state().jobs(), 2);
}

// Makes the QApplication that the widgets need and runs the slots. The moc output is included
// after it because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestManualScreen)
#include "tst_manualscreen.moc"
