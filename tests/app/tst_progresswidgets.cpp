// The lines the screens add under their tables: the manual batch's progress
// bar with its summary, and the automatic screen's watch status.

#include "AutoEncryptionScreen.h"
#include "AutoEncryptionState.h"
#include "BatchProgress.h"
#include "BatchProgressBar.h"
#include "Diagnostics.h"
#include "FileTableView.h"
#include "ManualEncryptionScreen.h"
#include "ManualEncryptionState.h"
#include "SqliteProcessLog.h"
#include "WatchStatusLine.h"

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

using namespace korvane;
using namespace std::chrono_literals;

namespace {

// Tests the two lines by themselves and then their place in the screens. The progress bar follows
// a BatchProgress whose clock the test moves by hand, so its time texts come out fixed. The watch
// line follows an AutoEncryptionState that really starts watching and is then sent a made-up pass
// summary. For the placement test, the helpers here search a screen's layouts for the table and
// the line and compare their positions.
constexpr int kWaitMs = 30000;

// The box layout below `screen` that holds `widget`, and its index there.
std::pair<QBoxLayout *, int> placeOf(QLayout *layout, QWidget *widget)
{
    if (!layout)
        return {nullptr, -1};
    // indexOf sees this box's direct items alone, so a widget in a nested layout is left to the
    // loop below.
    if (auto *box = qobject_cast<QBoxLayout *>(layout); box && box->indexOf(widget) >= 0)
        return {box, box->indexOf(widget)};
    for (int i = 0; i < layout->count(); ++i) {
        // layout() is null for an item that holds a widget or a spacer; the null check above turns
        // that into "not found" and the loop goes on.
        const auto found = placeOf(layout->itemAt(i)->layout(), widget);
        if (found.first)
            return found;
    }
    return {nullptr, -1};
}

// Both must be in the same box, with the line's index right after the table's, such as 2 and 3. A
// spacer item between them would make this false.
bool sitsUnderTable(QWidget *screen, QWidget *table, QWidget *line)
{
    const auto tablePlace = placeOf(screen->layout(), table);
    const auto linePlace = placeOf(screen->layout(), line);
    return tablePlace.first && tablePlace.first == linePlace.first && linePlace.second == tablePlace.second + 1;
}

} // namespace

class TestProgressWidgets : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setDiagnosticsToStandardOutput(false); }
    void progressBarShowsTheBatch_data();
    void progressBarShowsTheBatch();
    void watchStatusShowsWhileWatching();
    void screensPutTheLinesUnderTheirTables();

private:
    QTemporaryDir m_work;
};

void TestProgressWidgets::progressBarShowsTheBatch_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("running");
    QTest::addColumn<QString>("ended");
    QTest::newRow("English") << false << "1 of 2 · about 1 min left"
                             << "2 of 2 · 1 failed · took about 2 min";
    QTest::newRow("Chinese") << true << "已完成 1/2 · 预计还需约 1 分钟"
                             << "已完成 2/2 · 失败 1 · 用时约 2 分钟";
}

void TestProgressWidgets::progressBarShowsTheBatch()
{
    QFETCH(bool, chinese);
    QFETCH(QString, running);
    QFETCH(QString, ended);
    std::chrono::steady_clock::time_point now{};
    BatchProgress progress;
    // Set before start(), so that the batch's beginning is read from this clock too; the reference
    // lets later additions to now move it.
    progress.setClock([&now] { return now; });
    QWidget screen; // never shown: the bar is not a window of its own
    BatchProgressBar bar(progress, chinese, &screen);
    auto *meter = bar.findChild<QProgressBar *>(QStringLiteral("batchProgressBar"));
    QVERIFY(meter);
    QVERIFY(bar.isHidden()); // no batch yet

    QList<FileItem> files(2);
    progress.start({files.at(0).id, files.at(1).id}, files);
    QVERIFY(!bar.isHidden());
    QCOMPARE(meter->maximum(), 2);
    QCOMPARE(meter->value(), 0);
    // One of two files done in 60 s leaves about 1 min at that pace; the second step makes 120 s
    // in all, told as about 2 min.
    now += 60s;
    files[0].status = FileStatus::completed;
    progress.itemChanged(files.at(0));
    QCOMPARE(meter->value(), 1);
    QCOMPARE(bar.line(), running);
    now += 60s;
    // The second file never goes through itemChanged, so finish() itself has to bring the meter
    // from 1 to 2.
    progress.finish(BatchSummary{2, 1, 1, 0, false});
    QCOMPARE(meter->value(), 2);
    QCOMPARE(bar.line(), ended);
    QVERIFY(!bar.isHidden()); // the last batch stays told
}

void TestProgressWidgets::watchStatusShowsWhileWatching()
{
    AutoEncryptionState state(OptionalUser{}, std::make_shared<SqliteProcessLog>(m_work.filePath("log.db")));
    // Set before watching starts: an hour's interval keeps a further timed pass from changing the
    // counts during the test.
    state.settings().setLookInterval(1h);
    QWidget screen;
    WatchStatusLine line(state, false, &screen);
    QVERIFY(line.isHidden());
    state.startWatching();
    QVERIFY(!line.isHidden());
    // Let the worker begun by startWatching() end first, so that its own result does not mix with
    // the summary sent below.
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
    PassSummary pass;
    pass.listed = pass.logUsable = true;
    pass.encrypted = 4;
    pass.failed = 1;
    Q_EMIT state.passFinished(pass);
    const QString since = state.status().since.toString(QStringLiteral("HH:mm"));
    const QString prefix = QStringLiteral("Since %1: 4 encrypted · 1 failed · next look in ").arg(since);
    // The seconds left depend on the real clock, so the text is compared up to the number and
    // after it.
    QVERIFY2(line.text().startsWith(prefix) && line.text().endsWith(QStringLiteral(" s")), qPrintable(line.text()));
    state.stopWatchingForClose();
    QVERIFY(line.isHidden());
}

void TestProgressWidgets::screensPutTheLinesUnderTheirTables()
{
    ManualEncryptionScreen manual(OptionalUser{}, ScreenContext{});
    auto *bar = manual.findChild<BatchProgressBar *>(QStringLiteral("batchProgress"));
    QVERIFY(bar);
    QVERIFY(sitsUnderTable(&manual, manual.table(), bar));
    AutoEncryptionScreen automatic(OptionalUser{}, ScreenContext{},
                                   std::make_shared<SqliteProcessLog>(m_work.filePath("screen-log.db")));
    auto *status = automatic.findChild<WatchStatusLine *>(QStringLiteral("watchStatus"));
    QVERIFY(status);
    QVERIFY(sitsUnderTable(&automatic, automatic.table(), status));
}

QTEST_MAIN(TestProgressWidgets)
#include "tst_progresswidgets.moc"
