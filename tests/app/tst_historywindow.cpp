// The History dialog through the real window: a manual batch run from the
// manual tab is listed on the dialog's manual batches tab, with its output,
// the licence profile's name, its time and outcome, filtered and exported.

#include "AutoEncryptionScreen.h"
#include "AutoEncryptionState.h"
#include "HistoryCsv.h"
#include "HistoryDialog.h"
#include "HistoryLoader.h"
#include "Localization.h"
#include "MainView.h"
#include "MainWindow.h"
#include "MainWindowFixture.h"
#include "ManualEncryptionScreen.h"
#include "ManualEncryptionState.h"
#include "SavedSignInStore.h"
#include "ScriptedPrompt.h"
#include "SignInScreen.h"
#include "tst_app_support.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;
using namespace korvane::testing;

// Takes one batch from typed sign-in to the history dialog and a CSV file, checking that each
// stage shows what the one before produced. initTestCase clears the stored state and starts the
// service; the test then runs as one chain, so the order of its steps matters. The batch has to
// end before the dialog is opened, and the cell texts have to be read before that dialog closes.
// The processing log reached through the automatic screen's state joins the two halves: the
// window's dialog lists it, and a second dialog built on the same log exports it.
class TestHistoryWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void manualBatchIsListedFilteredAndExported();

private:
    MainWindowFixture m_app;
    QTemporaryDir m_work;
};

void TestHistoryWindow::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    // The processing log in a home folder of this program's own.
    m_app.useHomeOfItsOwn(QStringLiteral("Korvane History Window Test"));
    QSettings().clear();
    // The test types into the sign-in fields without clearing them, so text restored from a saved
    // sign-in would mix with what it types.
    SavedSignInStore().forget();
    m_app.startService();
}

void TestHistoryWindow::manualBatchIsListedFilteredAndExported()
{
    const QString input = m_work.filePath(QStringLiteral("clips"));
    const QString output = m_work.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(output));
    // The third file sits in a subfolder and is no video; its row further down shows that the scan
    // goes into subfolders.
    for (const char *name : {"lesson 1.mp4", "lesson 2.mp4", "notes/slides.pdf"})
        QVERIFY(writeFile(input + u'/' + QString::fromUtf8(name), "content"));

    ScriptedPrompt prompt;
    MainWindow window;
    window.setPrompt(&prompt);
    // Both browse buttons end here and are told apart by the title alone; a title other than the
    // input one gets the output folder. The lambda refers to the two local strings, which are
    // declared before the window and so outlive it.
    window.setFolderPicker([&](QWidget *, const QString &title, const QString &) -> FolderPick {
        return {title == localized(QStringLiteral("select_input_directory"), false) ? input : output, {}};
    });
    window.show();
    SignInScreen *signIn = window.signInScreen();
    QTest::keyClicks(child<QLineEdit>(signIn, "emailField"), m_app.account.email);
    QTest::keyClicks(child<QLineEdit>(signIn, "authStringField"), m_app.account.authString);
    click(child<QPushButton>(signIn, "signInButton"));
    QTRY_VERIFY_WITH_TIMEOUT(window.mainView() && window.mainView()->isVisible(), kWaitMs);

    ManualEncryptionScreen *manual = window.mainView()->manualScreen();
    QTRY_VERIFY_WITH_TIMEOUT(manual->state().selectedLicenseProfile(), kWaitMs);
    // A copy, so the later comparisons do not depend on what the screen has selected by then.
    const LicenseProfile profile = *manual->state().selectedLicenseProfile();
    QVERIFY(!profile.name.isEmpty());
    click(child<QPushButton>(manual, "inputBrowseButton"));
    click(child<QPushButton>(manual, "outputBrowseButton"));
    QCOMPARE(manual->state().files().size(), 3);
    click(child<QPushButton>(manual, "startButton"));
    // Waits for the worker to be gone as well as for the processing flag to drop, so the dialog is
    // opened on a finished batch.
    QTRY_VERIFY_WITH_TIMEOUT(!manual->state().isProcessing() && !manual->state().hasRunningWorker(), kWaitMs);
    for (const FileItem &item : manual->state().files())
        QCOMPARE(item.status, FileStatus::completed);

    window.mainView()->tabs()->setCurrentIndex(1);
    AutoEncryptionScreen *automatic = window.mainView()->autoScreen();
    // A watched file of the account's other profile, as a watcher records it.
    {
        // The inner block ends the session's lifetime before the dialog is opened. Only a record
        // is made; no w.mp4 is written to disk.
        const auto session = automatic->state().processLog()->openSession();
        QVERIFY(session);
        QVERIFY(session->recordFile({"w.mp4", m_work.filePath("watched/12_Course/w.mp4"), "12", "12_Course"}));
    }
    click(child<QPushButton>(automatic, "historyButton"));
    HistoryDialog *dialog = automatic->findChild<HistoryDialog *>();
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isLoading(), kWaitMs);
    // The watched files' table is first, and holds none of the batch's files;
    // its profile is named as the catalogue names it.
    QCOMPARE(dialog->table()->model()->rowCount(), 1);
    // The record carries the id 12 and the folder name 12_Course, so the name Premium cannot have
    // come from the record itself.
    QCOMPARE(dialog->table()->model()->index(0, 2).data().toString(), QStringLiteral("Premium (12)"));
    auto *tabs = child<QTabWidget>(dialog, "historyTabs");
    QCOMPARE(tabs->currentWidget(), dialog->table());
    QCOMPARE(tabs->tabText(1), localized(QStringLiteral("manual_encryption"), false));
    // A real click in the middle of the tab, so the tab bar is tested the way a user reaches it.
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(1).center());
    QCOMPARE(tabs->currentWidget(), dialog->manualTable());
    QTRY_VERIFY(dialog->manualTable()->isVisible());

    QAbstractItemModel *rows = dialog->manualTable()->model();
    QCOMPARE(rows->columnCount(), 5);
    QCOMPARE(rows->headerData(1, Qt::Horizontal).toString(), localized(QStringLiteral("history_column_output"), false));
    QCOMPARE(rows->headerData(4, Qt::Horizontal).toString(),
             localized(QStringLiteral("history_column_outcome"), false));
    QCOMPARE(rows->rowCount(), 3);
    // Row order is not part of what is checked: the paths are collected here and sorted before the
    // comparison.
    QStringList files;
    for (int row = 0; row < rows->rowCount(); ++row) {
        files << rows->index(row, 0).data().toString();
        QVERIFY(QFileInfo(rows->index(row, 1).data().toString()).isFile());
        QCOMPARE(rows->index(row, 2).data().toString(), QStringLiteral("%1 (%2)").arg(profile.name, profile.id));
        QVERIFY(!rows->index(row, 3).data().toString().isEmpty());
        QCOMPARE(rows->index(row, 4).data().toString(), localized(QStringLiteral("STATUS_COMPLETED"), false));
    }
    files.sort();
    QCOMPARE(files, (QStringList{input + "/lesson 1.mp4", input + "/lesson 2.mp4", input + "/notes/slides.pdf"}));

    // The filter narrows this table as one types.
    QTest::keyClicks(child<QLineEdit>(dialog, "historyFilter"), QStringLiteral("LESSON 2"));
    // Typed in capitals against "lesson 2.mp4", so the match ignores case. Three rows become one
    // without a wait, so the filter has to act during the typing.
    QCOMPARE(rows->rowCount(), 1);
    QCOMPARE(rows->index(0, 0).data().toString(), input + "/lesson 2.mp4");

    // Export CSV writes the rows of the tab shown: here asked through a
    // dialog of the same log whose save question the test answers.
    const QString shownOutput = rows->index(0, 1).data().toString();
    // Both texts are copied out now because the model behind rows does not outlive the dialog
    // closed next.
    const QString shownTime = rows->index(0, 3).data().toString();
    dialog->close(); // and gone: it deletes itself
    // Declared before the dialog that takes it by reference, so it is destroyed after it.
    HistoryLoader loader(automatic->state().processLog());
    HistoryDialog exporting(loader, &prompt, false);
    QTRY_VERIFY_WITH_TIMEOUT(!exporting.isLoading(), kWaitMs);
    exporting.showManualBatches(true);
    QTest::keyClicks(child<QLineEdit>(&exporting, "historyFilter"), QStringLiteral("lesson 2"));
    QCOMPARE(exporting.manualTable()->model()->rowCount(), 1);
    const QString csvPath = m_work.filePath(QStringLiteral("manual.csv"));
    // The path has to be queued before the click, since the save question is asked and the file
    // written while the click is handled.
    prompt.savePaths << csvPath;
    click(child<QPushButton>(&exporting, "exportCsvButton"));
    QVERIFY(QFileInfo::exists(csvPath));
    QCOMPARE(prompt.records.last().message.section(u'/', -1), QStringLiteral("korvane-manual-batches.csv"));
    // Lines end in CR LF, so the split leaves an empty piece after the last one, which
    // SkipEmptyParts drops. One heading and one filtered row make two lines.
    const QStringList lines = QString::fromUtf8(readFile(csvPath)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    // Every field through the history's own field writer.
    const auto csvRow = [](const QStringList &fields) {
        QStringList written;
        for (const QString &field : fields)
            written << csvField(field);
        return written.join(u',');
    };
    QCOMPARE(lines.first(),
             csvRow({"File", "Output", "Licence profile", "Licence profile name", "Time", "Outcome", "Reason"}));
    // The file differs from the table: id and name are separate fields instead of "name (id)", the
    // outcome is the plain word "completed" instead of the localized text, and an empty reason
    // still takes its place as the seventh field.
    QCOMPARE(lines.at(1),
             csvRow({input + "/lesson 2.mp4", shownOutput, profile.id, profile.name, shownTime, "completed", ""}));
}

QTEST_MAIN(TestHistoryWindow)
#include "tst_historywindow.moc"
