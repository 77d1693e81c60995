// The manual batch's progress: counts, pace, time left and time taken, the
// words for durations in both languages, and the state that feeds it.

#include "BatchProgress.h"
#include "BatchProgressText.h"
#include "Diagnostics.h"
#include "DurationText.h"
#include "LicenceServiceDouble.h"
#include "ManualEncryptionState.h"
#include "UserPrompt.h"
#include "tst_manual_support.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

// Checks the progress line of the manual batch at two levels. The first tests call the duration
// wording and BatchProgress directly, with a hand-moved clock and made-up file sizes, so that
// counts, pace and time left come out as exact numbers. The last three run ManualEncryptionState
// on small files in a temporary folder, against the service double started in initTestCase, and
// read the progress it has fed. In both, a batch is started, finished files are reported, and the
// end freezes the line.
constexpr int kWaitMs = 60000;
// Decimal, as the displayed speed is: 400 of these in 200 s must read 2.0 MB/s, whereas units of
// 1024 * 1024 would read 2.1.
constexpr qint64 kMB = 1000 * 1000;

// A clock that moves only when the test says so.
struct HandClock
{
    std::chrono::steady_clock::time_point now{};
    // The returned function holds a pointer to this object, not a copy of the time, so a later
    // change to now is seen at the next reading. The HandClock must therefore stay in place for as
    // long as the progress may read its clock.
    BatchProgress::Clock clock()
    {
        return [this] { return now; };
    }
};

FileItem fileOfSize(qint64 size)
{
    FileItem item;
    item.name = QStringLiteral("f.mp4");
    item.size = size;
    return item;
}

// Takes the item by value: the copy keeps the id, by which the batch recognises it, and the
// caller's list keeps its old status.
FileItem withStatus(FileItem item, FileStatus status)
{
    item.status = status;
    return item;
}

QList<QUuid> idsOf(const QList<FileItem> &items)
{
    QList<QUuid> ids;
    for (const FileItem &item : items)
        ids << item.id;
    return ids;
}

// Says yes to both kinds of question, so that cancelEncryption goes ahead whichever one it asks,
// with nobody there to answer.
class ConfirmingPrompt : public UserPrompt
{
public:
    bool askToConfirm(const QString &, const QString &, const QString &, const QString &) override { return true; }
    bool askToConfirmStop(const QString &, const QString &, const QString &, const QString &) override { return true; }
    void withdrawConfirmation(const QString &) override {}
    void inform(const QString &, const QString &, const QString &) override {}
    std::optional<QString> askForSavePath(const QString &, const QString &, const QString &) override
    {
        return std::nullopt;
    }
};

} // namespace

class TestBatchProgress : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void durationsAreWordedRoundly_data();
    void durationsAreWordedRoundly();
    void lineFollowsTheBatch_data();
    void lineFollowsTheBatch();
    void onlyBatchFilesCountAndEachOnce();
    void emptyFilesEstimateByCount();
    void cancelledBatchSaysSo_data();
    void cancelledBatchSaysSo();
    void stateFeedsTheProgressOfARealBatch();
    void cancelledStateEndsTheProgress();
    void secondRunStartsAfreshAndCountsOnlyItself();

private:
    // Started once and shared by the tests of this class; the states that run real batches depend
    // on it.
    std::unique_ptr<LicenceServiceDouble> m_double;
    User m_user;
};

void TestBatchProgress::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    DoubleAccount account;
    // The profile the real batches select, with the same id and name, so the account and the
    // selection agree.
    account.profiles = {{"7", "Basic"}};
    // Filled in member order: the account's authString becomes webServiceCode, and its accountId
    // becomes adminId.
    m_user = User{account.email, account.authString, false, account.accountId};
    m_double = std::make_unique<LicenceServiceDouble>(account);
    QString error;
    // If this check fails, Qt Test runs none of the test functions, so a batch never starts
    // without its service.
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
}

void TestBatchProgress::durationsAreWordedRoundly_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::newRow("nothing") << qint64(0) << "less than a minute"
                             << "不到 1 分钟";
    // Under a minute nothing is rounded: 59 s is nearer to 1 min than to 0, yet must not be called
    // a minute.
    QTest::newRow("59 s") << qint64(59'000) << "less than a minute"
                          << "不到 1 分钟";
    QTest::newRow("one minute") << qint64(60'000) << "about 1 min"
                                << "约 1 分钟";
    QTest::newRow("89 s rounds down") << qint64(89'000) << "about 1 min"
                                      << "约 1 分钟";
    // Half a minute rounds up: 90 s is 1.5 min and becomes 2, while 89 s above stays at 1.
    QTest::newRow("90 s rounds up") << qint64(90'000) << "about 2 min"
                                    << "约 2 分钟";
    QTest::newRow("4 min 10 s") << qint64(250'000) << "about 4 min"
                                << "约 4 分钟";
    QTest::newRow("59 min 29 s") << qint64(3'569'000) << "about 59 min"
                                 << "约 59 分钟";
    // The unit is chosen after rounding: 59.5 min becomes 60, which must read as 1 h and not as 60
    // min.
    QTest::newRow("59 min 30 s reaches the hour") << qint64(3'570'000) << "about 1 h"
                                                  << "约 1 小时";
    QTest::newRow("2 h 5 min") << qint64(7'500'000) << "about 2 h 5 min"
                               << "约 2 小时 5 分钟";
    // From an hour on the minutes go to the nearest five: 123 min becomes 125, so 2 h 5 min, while
    // 122 min becomes 120 and the minutes are dropped.
    QTest::newRow("2 h 3 min to the nearest five") << qint64(7'380'000) << "about 2 h 5 min"
                                                   << "约 2 小时 5 分钟";
    QTest::newRow("2 h 2 min") << qint64(7'320'000) << "about 2 h"
                               << "约 2 小时";
    // 118 min rounds to 120, so the rounding has to come before the split into hours and minutes;
    // otherwise this would read 1 h 60 min.
    QTest::newRow("1 h 58 min carries into the hour") << qint64(7'080'000) << "about 2 h"
                                                      << "约 2 小时";
    // Hours are not turned into days: 96,000 s is 1600 min, which is 26 h and 40 min.
    QTest::newRow("26 h 40 min") << qint64(96'000'000) << "about 26 h 40 min"
                                 << "约 26 小时 40 分钟";
}

void TestBatchProgress::durationsAreWordedRoundly()
{
    QFETCH(qint64, ms);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    QCOMPARE(approximateDuration(milliseconds(ms), false), english);
    QCOMPARE(approximateDuration(milliseconds(ms), true), chinese);
}

void TestBatchProgress::lineFollowsTheBatch_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QStringList>("lines");
    // Four files of 100, 100, 200 and 600 MB; the first completes after
    // 60 s, the second fails at 120 s, the rest complete at 200 s and 480 s.
    QTest::newRow("English") << false
                             << QStringList{"0 of 4",
                                            "1 of 4 · 1.7 MB/s · about 9 min left",
                                            "1 of 4 · 1.7 MB/s · about 8 min left",
                                            "2 of 4 · 1 failed · 1.7 MB/s · about 8 min left",
                                            "3 of 4 · 1 failed · 2.0 MB/s · about 5 min left",
                                            "4 of 4 · 1 failed · took about 8 min"};
    QTest::newRow("Chinese") << true
                             << QStringList{"已完成 0/4",
                                            "已完成 1/4 · 1.7 MB/秒 · 预计还需约 9 分钟",
                                            "已完成 1/4 · 1.7 MB/秒 · 预计还需约 8 分钟",
                                            "已完成 2/4 · 失败 1 · 1.7 MB/秒 · 预计还需约 8 分钟",
                                            "已完成 3/4 · 失败 1 · 2.0 MB/秒 · 预计还需约 5 分钟",
                                            "已完成 4/4 · 失败 1 · 用时约 8 分钟"};
}

// The sizes add up to 1000 MB. At 60 s, 100 MB are done: 1.67 MB/s, and the other 900 MB need 540
// s, or 9 min. At 200 s, 400 MB are done: 2.0 MB/s, and the last 600 MB need 300 s, or 5 min.
void TestBatchProgress::lineFollowsTheBatch()
{
    QFETCH(bool, chinese);
    QFETCH(QStringList, lines);
    HandClock hand;
    BatchProgress progress;
    // Set before start, so that the start time and the later readings come from the same clock.
    progress.setClock(hand.clock());
    QCOMPARE(batchProgressLine(progress, chinese), QString()); // before the first batch
    const QList<FileItem> files{fileOfSize(100 * kMB), fileOfSize(100 * kMB), fileOfSize(200 * kMB),
                                fileOfSize(600 * kMB)};
    QSignalSpy changed(&progress, &BatchProgress::changed);
    progress.start(idsOf(files), files);
    QCOMPARE(batchProgressLine(progress, chinese), lines.at(0));
    QVERIFY(!progress.timeLeft()); // nothing to go by yet

    hand.now += 60s;
    progress.itemChanged(withStatus(files.at(0), FileStatus::processing)); // not finished: no change
    progress.itemChanged(withStatus(files.at(0), FileStatus::completed));
    QCOMPARE(batchProgressLine(progress, chinese), lines.at(1));
    // While the next file runs, the time left runs down with the clock.
    hand.now += 60s;
    // No file has finished since, so the pace stays at 1.7 MB/s and the 540 s estimated at 60 s
    // are down to 480 s. Dividing 100 MB by the 120 s now passed would show a falling speed
    // instead.
    QCOMPARE(batchProgressLine(progress, chinese), lines.at(2));
    // A failed file counts as finished and its bytes as worked through: 200 MB in 120 s is again
    // 1.67 MB/s, with 800 MB or 480 s to go.
    progress.itemChanged(withStatus(files.at(1), FileStatus::failed));
    QCOMPARE(batchProgressLine(progress, chinese), lines.at(3));
    // Counted from the clock's zero, where the batch started, so this is 200 s into the batch
    // whatever was added before.
    hand.now = std::chrono::steady_clock::time_point{} + 200s;
    progress.itemChanged(withStatus(files.at(2), FileStatus::completed));
    QCOMPARE(batchProgressLine(progress, chinese), lines.at(4));
    hand.now = std::chrono::steady_clock::time_point{} + 480s;
    progress.itemChanged(withStatus(files.at(3), FileStatus::completed));
    // In order: total, completed, failed, not started, cancelled.
    BatchSummary summary{4, 3, 1, 0, false};
    progress.finish(summary);
    QCOMPARE(batchProgressLine(progress, chinese), lines.at(5));
    // The time taken stays what it was at the end.
    hand.now += 1h;
    QCOMPARE(batchProgressLine(progress, chinese), lines.at(5));
    QCOMPARE(progress.elapsed(), milliseconds(480s));
    // One signal for the start, one for each of the four finished files and one for the end. The
    // report of a file still processing must add none, and neither does the passing of time.
    QCOMPARE(changed.size(), 1 + 4 + 1);
}

void TestBatchProgress::onlyBatchFilesCountAndEachOnce()
{
    HandClock hand;
    BatchProgress progress;
    progress.setClock(hand.clock());
    const QList<FileItem> files{fileOfSize(kMB), fileOfSize(kMB), fileOfSize(kMB)};
    // The third file is listed but not part of the batch.
    progress.start(idsOf(files.mid(0, 2)), files);
    QCOMPARE(progress.total(), 2);
    hand.now += 10s;
    progress.itemChanged(withStatus(files.at(2), FileStatus::completed));
    progress.itemChanged(withStatus(fileOfSize(kMB), FileStatus::completed)); // unknown id
    QCOMPARE(progress.finished(), 0);
    progress.itemChanged(withStatus(files.at(0), FileStatus::completed));
    progress.itemChanged(withStatus(files.at(0), FileStatus::completed)); // told again
    QCOMPARE(progress.finished(), 1);
    // One file of 1 MB in 10 s is 100,000 bytes a second. The other batch file is as large, hence
    // 10 s left; counting the outsiders or the repeated report would change both values.
    QCOMPARE(progress.bytesPerSecond(), std::optional<double>(kMB / 10.0));
    QCOMPARE(progress.timeLeft(), std::optional<milliseconds>(10s));
    // A new batch starts from nothing.
    progress.start(idsOf(files), files);
    // Also clears the memory of which files were already counted, as the first file is in this
    // batch again.
    QCOMPARE(progress.finished(), 0);
    QCOMPARE(progress.total(), 3);
    QVERIFY(!progress.bytesPerSecond());
}

void TestBatchProgress::emptyFilesEstimateByCount()
{
    HandClock hand;
    BatchProgress progress;
    progress.setClock(hand.clock());
    const QList<FileItem> files{fileOfSize(0), fileOfSize(0), fileOfSize(0), fileOfSize(0)};
    progress.start(idsOf(files), files);
    hand.now += 30s;
    progress.itemChanged(withStatus(files.at(0), FileStatus::completed));
    // With no bytes to measure, the estimate goes by files: one took 30 s, so the remaining three
    // take 90 s. The line rounds that to 2 min and leaves the speed out.
    QCOMPARE(progress.timeLeft(), std::optional<milliseconds>(90s));
    QCOMPARE(batchProgressLine(progress, false), QStringLiteral("1 of 4 · about 2 min left"));
}

void TestBatchProgress::cancelledBatchSaysSo_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("line");
    QTest::newRow("English") << false << "1 of 3 · cancelled after about 3 min";
    QTest::newRow("Chinese") << true << "已完成 1/3 · 已取消，用时约 3 分钟";
}

void TestBatchProgress::cancelledBatchSaysSo()
{
    QFETCH(bool, chinese);
    QFETCH(QString, line);
    HandClock hand;
    BatchProgress progress;
    progress.setClock(hand.clock());
    const QList<FileItem> files{fileOfSize(kMB), fileOfSize(kMB), fileOfSize(kMB)};
    progress.start(idsOf(files), files);
    hand.now += 100s;
    progress.itemChanged(withStatus(files.at(0), FileStatus::completed));
    hand.now += 50s;
    // The batch ends at 100 + 50 = 150 s; that is 2.5 min, which the line rounds up to 3.
    progress.finish(BatchSummary{3, 1, 0, 2, true});
    // The file that was running when the batch was cancelled finishes later
    // and no longer counts.
    progress.itemChanged(withStatus(files.at(1), FileStatus::completed));
    QCOMPARE(batchProgressLine(progress, chinese), line);
    QVERIFY(!progress.timeLeft());
}

void TestBatchProgress::stateFeedsTheProgressOfARealBatch()
{
    QTemporaryDir work;
    const QString input = work.filePath("clips");
    QVERIFY(writeFile(input + "/a.mp4", "first clip"));
    QVERIFY(writeFile(input + "/b.mp4", "the second clip"));
    QVERIFY(writeFile(input + "/c.mp4", "third"));
    QVERIFY(QDir().mkpath(work.filePath("out")));
    ManualEncryptionState state(m_user);
    state.setInputDirectory(input);
    state.setOutputDirectory(work.filePath("out"));
    state.setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state.loadFiles();
    HandClock hand; // stands still: the words for the time taken do not depend on the machine's pace
    state.progress().setClock(hand.clock());
    QSignalSpy changed(&state, &ManualEncryptionState::progressChanged);
    // Whoever listens to the batch's end finds the progress ended already.
    bool endedFirst = false;
    // The check has to sit inside the slot: looked at after the wait, the progress would have
    // ended in either order.
    connect(&state, &ManualEncryptionState::batchFinished, this,
            [&] { endedFirst = !state.progress().isRunning() && state.progress().finished() == 3; });
    state.startEncryption();
    QVERIFY(state.progress().isRunning());
    QCOMPARE(state.progress().total(), 3);
    // Waits on both conditions, since processing can be over while a worker still runs. The macro
    // keeps handling events meanwhile, which a plain sleep would not.
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
    QVERIFY(endedFirst);
    QCOMPARE(state.progress().finished(), 3);
    QCOMPARE(state.progress().failed(), 0);
    QVERIFY(!state.progress().isCancelled());
    // The clock has not moved, so no time has passed for the batch, and a speed must still be
    // given.
    QVERIFY(state.progress().bytesPerSecond().has_value());
    QCOMPARE(changed.size(), 1 + 3 + 1); // start, each file, the end
    QCOMPARE(batchProgressLine(state.progress(), false), QStringLiteral("3 of 3 · took less than a minute"));
}

void TestBatchProgress::cancelledStateEndsTheProgress()
{
    QTemporaryDir work;
    const QString input = work.filePath("clips");
    QVERIFY(writeFile(input + "/a.mp4", "clip"));
    QVERIFY(writeFile(input + "/b.mp4", "clip"));
    QVERIFY(QDir().mkpath(work.filePath("out")));
    ManualEncryptionState state(m_user);
    state.setInputDirectory(input);
    state.setOutputDirectory(work.filePath("out"));
    state.setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state.loadFiles();
    state.startEncryption();
    ConfirmingPrompt prompt;
    // Called straight after the start, without returning to the event loop, so no file has been
    // counted yet and the line says 0 of 2.
    state.cancelEncryption(prompt);
    QVERIFY(!state.progress().isRunning());
    QVERIFY(state.progress().isCancelled());
    // The progress has ended already, so this wait adds nothing to the time shown. It lets the
    // running worker finish before the state and the work folder are destroyed.
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
    QCOMPARE(batchProgressLine(state.progress(), false), QStringLiteral("0 of 2 · cancelled after less than a minute"));
}

// The same files run again: every row is pending from Start on, and a
// cancel after three files says three, not what the first run left.
void TestBatchProgress::secondRunStartsAfreshAndCountsOnlyItself()
{
    QTemporaryDir work;
    const QString input = work.filePath("clips");
    for (int i = 1; i <= 10; ++i)
        QVERIFY(writeFile(input + QStringLiteral("/clip%1.mp4").arg(i), "clip"));
    QVERIFY(QDir().mkpath(work.filePath("out")));
    ManualEncryptionState state(m_user);
    state.setInputDirectory(input);
    state.setOutputDirectory(work.filePath("out"));
    state.setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state.loadFiles();
    HandClock hand;
    state.progress().setClock(hand.clock());
    state.startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
    QCOMPARE(batchProgressLine(state.progress(), false), QStringLiteral("10 of 10 · took less than a minute"));
    // Makes sure the first run left a status and an output path in the rows; otherwise finding
    // them reset after the second start would prove nothing.
    for (const FileItem &item : state.files()) {
        QCOMPARE(item.status, FileStatus::completed);
        QVERIFY(!item.outputPath.isEmpty());
    }

    // The second run is cancelled once three of its files have finished.
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.05");
    ConfirmingPrompt prompt;
    bool cancelled = false;
    connect(&state, &ManualEncryptionState::rowChanged, this, [&](int index) {
        // Row 3 starting means rows 0 to 2 have finished. The flag is set before the cancel, so a
        // further change of this row cannot cancel twice.
        if (!cancelled && index == 3 && state.files().at(3).status == FileStatus::processing) {
            cancelled = true;
            state.cancelEncryption(prompt);
        }
    });
    // Created after the first run, so it records the end of the second alone.
    QSignalSpy ended(&state, &ManualEncryptionState::batchFinished);
    state.startEncryption();
    // Read before the event loop runs again, so this is what startEncryption itself has left in
    // the rows.
    for (const FileItem &item : state.files()) {
        QCOMPARE(item.status, FileStatus::pending);
        QVERIFY(item.outputPath.isEmpty());
        QVERIFY(item.errorMessage.isEmpty());
    }
    QCOMPARE(state.progress().finished(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(cancelled && !state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
    QCOMPARE(ended.size(), 1);
    const auto summary = ended.first().first().value<BatchSummary>();
    // The row running at the cancel is among the 7 not started: 10 less the 3 completed. The
    // parentheses keep the commas in the braces from splitting the macro's arguments.
    QCOMPARE((QList<int>{summary.total, summary.completed, summary.failed, summary.notStarted}),
             (QList<int>{10, 3, 0, 7}));
    QCOMPARE(batchProgressLine(state.progress(), false),
             QStringLiteral("3 of 10 · cancelled after less than a minute"));
    // The rows not reached stay pending; the one running at the cancel ends on its own.
    for (int i = 5; i < 10; ++i)
        QCOMPARE(state.files().at(i).status, FileStatus::pending);
}

// Runs with an event loop but without a GUI, which is enough for signals and workers. The moc file
// is included below because the Q_OBJECT class is declared in this source file, not in a header.
QTEST_GUILESS_MAIN(TestBatchProgress)
#include "tst_batchprogress.moc"
