// The order in which a manual batch starts its files, several at once, and
// what a cancel, a closing window, a reload or the state's end does to it.

#include "Localization.h"
#include "ManualBatchFixture.h"

#include <algorithm>
#include <future>
#include <optional>

using namespace korvane;
using namespace korvane::testing;

class TestManualBatchCancel
    : public QObject
    , private ManualBatchFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setUpTestCase(); }
    void init() { setUp(); }

    void confirmedCancelStopsBeforeTheNextFile();
    void declinedCancelChangesNothing();
    void batchEndingWhileTheQuestionIsOpenWithdrawsIt();
    void closeActionStopsWithoutTouchingItems();
    void severalJobsRunAtOnceAndStartInListOrder_data();
    void severalJobsRunAtOnceAndStartInListOrder();
    void cancelLetsEveryRunningFileFinish_data();
    void cancelLetsEveryRunningFileFinish();
    void reloadDuringABatchSkipsRemovedItems();
    void cancelledWorkerNeverResumesAfterANewStart();
    void destroyingTheStateDuringABatchWaitsForThePackager();
    void closeWaitIsReadyOnceTheLastRunningFileIsBack();
};

void TestManualBatchCancel::confirmedCancelStopsBeforeTheNextFile()
{
    auto state = makeState({"1.mp4", "2.mp4", "3.mp4", "4.mp4", "5.mp4"});
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.3");
    ConfirmingPrompt prompt(true);
    StatusRecorder recorder;
    QSignalSpy ended(state.get(), &ManualEncryptionState::batchFinished);
    QList<FileStatus> rightAfterCancel;
    bool processingAfterCancel = true;
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) {
        if (index == 1 && state->files().at(1).status == FileStatus::processing && prompt.asked.isEmpty()) {
            state->cancelEncryption(prompt);
            rightAfterCancel = statuses(*state);
            processingAfterCancel = state->isProcessing();
        }
    });
    state->startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker() && !prompt.asked.isEmpty(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.values.size(), 4, kWaitMs);

    const QList<FileStatus> pending(3, FileStatus::pending);
    QCOMPARE(rightAfterCancel, QList<FileStatus>({FileStatus::completed, FileStatus::pending}) + pending);
    QVERIFY(!processingAfterCancel);
    // The running packager's late outcome replaces the pending of the cancel.
    QCOMPARE(statuses(*state), QList<FileStatus>({FileStatus::completed, FileStatus::completed}) + pending);
    // Start, the cancel, the late outcome and the loop's stop.
    QCOMPARE(recorder.values, (QList<bool>{true, false, false, false}));
    QCOMPARE(recordedRunCount(record()), 2);
    // One end, at the cancel: the running file counted as not started then.
    QCOMPARE(ended.size(), 1);
    const auto summary = ended.first().first().value<BatchSummary>();
    QVERIFY(summary.cancelled);
    QCOMPARE((QList<int>{summary.total, summary.completed, summary.failed, summary.notStarted}),
             (QList<int>{5, 1, 0, 4}));
    const QStringList askedTexts = {localized("cancel_confirmation_title", false),
                                    localized("cancel_confirmation_message", false), localized("confirm", false),
                                    localized("cancel", false)};
    QCOMPARE(prompt.asked, QList<QStringList>{askedTexts});
    const QStringList informedTexts = {localized("cancel_success_title", false),
                                       localized("cancel_success_message", false), localized("ok", false)};
    QCOMPARE(prompt.informed, QList<QStringList>{informedTexts});
}

void TestManualBatchCancel::declinedCancelChangesNothing()
{
    auto state = makeState({"1.mp4", "2.mp4", "3.mp4"});
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.1");
    ConfirmingPrompt prompt(false);
    StatusRecorder recorder;
    QList<FileStatus> afterDecline;
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) {
        if (index == 1 && state->files().at(1).status == FileStatus::processing && prompt.asked.isEmpty()) {
            const QList<FileStatus> before = statuses(*state);
            state->cancelEncryption(prompt);
            afterDecline = statuses(*state);
            QCOMPARE(afterDecline, before);
            QVERIFY(state->isProcessing());
        }
    });
    startAndWait(*state);
    QCOMPARE(prompt.asked.size(), 1);
    QVERIFY(prompt.informed.isEmpty());
    QCOMPARE(afterDecline.value(1), FileStatus::processing);
    QCOMPARE(statuses(*state), QList<FileStatus>(3, FileStatus::completed));
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
}

namespace {

// Keeps its question open until `whileOpen` says so, the way a modal alert
// runs events meanwhile, then answers Confirm: as a user who clicks an
// instant too late.
class LateConfirmingPrompt : public ConfirmingPrompt
{
public:
    LateConfirmingPrompt()
        : ConfirmingPrompt(true)
    {
    }
    std::function<bool()> whileOpen;
    bool askToConfirm(const QString &title, const QString &message, const QString &confirmText,
                      const QString &cancelText) override
    {
        if (whileOpen && !QTest::qWaitFor(whileOpen, kWaitMs))
            qWarning("the question stayed open to the end");
        return ConfirmingPrompt::askToConfirm(title, message, confirmText, cancelText);
    }
};

} // namespace

void TestManualBatchCancel::batchEndingWhileTheQuestionIsOpenWithdrawsIt()
{
    auto state = makeState({"1.mp4", "2.mp4"});
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path());
    QVERIFY(hold.hold(QStringLiteral("1.mp4")));
    QVERIFY(hold.hold(QStringLiteral("2.mp4")));
    LateConfirmingPrompt prompt;
    QSignalSpy ended(state.get(), &ManualEncryptionState::batchFinished);
    state->startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(hold.hasStarted(QStringLiteral("1.mp4")), kWaitMs);
    // Both files finish while the question is open.
    prompt.whileOpen = [&] {
        hold.release(QStringLiteral("1.mp4"));
        hold.release(QStringLiteral("2.mp4"));
        return !prompt.withdrawn.isEmpty();
    };
    state->cancelEncryption(prompt);

    QCOMPARE(prompt.withdrawn, QStringList{localized("cancel_confirmation_title", false)});
    // The late Confirm cancels nothing: no alert, the batch ended as it would.
    QVERIFY(prompt.informed.isEmpty());
    QCOMPARE(ended.size(), 1);
    QVERIFY(!ended.first().first().value<BatchSummary>().cancelled);
    QCOMPARE(statuses(*state), QList<FileStatus>(2, FileStatus::completed));
    QVERIFY(!state->isProcessing());
}

void TestManualBatchCancel::closeActionStopsWithoutTouchingItems()
{
    auto state = makeState({"1.mp4", "2.mp4", "3.mp4", "4.mp4"});
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.3");
    StatusRecorder recorder;
    QSignalSpy ended(state.get(), &ManualEncryptionState::batchFinished);
    std::optional<std::shared_future<void>> wait;
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) {
        if (index == 1 && state->files().at(1).status == FileStatus::processing && !wait) {
            wait = state->requestCancel();
            QCOMPARE(state->files().at(1).status, FileStatus::processing); // no item is put back
            QVERIFY(state->isProcessing());
        }
    });
    state->startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(wait && !state->hasRunningWorker(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(wait->wait_for(std::chrono::seconds(0)) == std::future_status::ready, kWaitMs);
    QCOMPARE(statuses(*state), (QList<FileStatus>{FileStatus::completed, FileStatus::completed, FileStatus::pending,
                                                  FileStatus::pending}));
    QCOMPARE(recorder.values.first(), true);
    QVERIFY(recorder.values.size() >= 2);
    QVERIFY(!recorder.values.last());
    QCOMPARE(recordedRunCount(record()), 2);
    // The close action ends the batch once the running file is done.
    QCOMPARE(ended.size(), 1);
    const auto summary = ended.first().first().value<BatchSummary>();
    QVERIFY(summary.cancelled);
    QCOMPARE((QList<int>{summary.total, summary.completed, summary.failed, summary.notStarted}),
             (QList<int>{4, 2, 0, 2}));
}

void TestManualBatchCancel::severalJobsRunAtOnceAndStartInListOrder_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("two at once") << 2;
    QTest::newRow("three at once") << 3;
}

// Every file held: `jobs` of them run and no more; each run that ends (the
// newest first, so not the one started first) lets the next file of the list
// start.
void TestManualBatchCancel::severalJobsRunAtOnceAndStartInListOrder()
{
    QFETCH(int, jobs);
    auto state = makeState({"a.mp4", "b/c.mp4", "d.mp4", "e/f.mp4", "g.mp4", "h.mp4"});
    state->setJobs(jobs);
    QCOMPARE(state->jobs(), jobs);
    QStringList order;
    for (const FileItem &item : state->files())
        order << item.name;
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path()); // after the state: released before it waits for its packagers
    for (const QString &name : std::as_const(order))
        QVERIFY(hold.hold(name));
    QSignalSpy ended(state.get(), &ManualEncryptionState::batchFinished);
    state->startEncryption();

    const int files = int(order.size());
    for (int started = jobs;; ++started) {
        const int now = std::min(started, files);
        QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), now, kWaitMs);
        for (int i = 0; i < files; ++i)
            QVERIFY2(hold.hasStarted(order.at(i)) == (i < now), qPrintable(order.at(i)));
        // The batch shows as many running as it has packagers.
        QVERIFY(runQueuedWork());
        QCOMPARE(int(statuses(*state).count(FileStatus::processing)), std::min(jobs, files));
        if (started >= files)
            break;
        QVERIFY(hold.release(order.at(now - 1)));
    }
    QCOMPARE(ended.size(), 0);
    for (const QString &name : std::as_const(order))
        hold.release(name);
    QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing() && !state->hasRunningWorker(), kWaitMs);
    QCOMPARE(statuses(*state), QList<FileStatus>(files, FileStatus::completed));
    QCOMPARE(recordedRunCount(record()), files);
    QCOMPARE(ended.size(), 1);
    const auto summary = ended.first().first().value<BatchSummary>();
    QCOMPARE((QList<int>{summary.total, summary.completed, summary.failed, summary.notStarted}),
             (QList<int>{files, files, 0, 0}));
    const QString packagerParameter = LicenceServiceDouble::encryptedParamFor("7");
    for (const FileItem &item : state->files())
        QCOMPARE(decryptWithStandin(packagerParameter, item.outputPath),
                 std::optional<QByteArray>("content of " + item.inputPath.mid(input().size() + 1).toUtf8()));
}

void TestManualBatchCancel::cancelLetsEveryRunningFileFinish_data()
{
    QTest::addColumn<bool>("onTheScreen"); // Cancel confirmed, or the window closed
    QTest::newRow("Cancel on the screen") << true;
    QTest::newRow("closing the window") << false;
}

// Three files running when the batch is cancelled: no further file starts,
// the three finish, and only once the last of them is back is the batch over
// (the close action) or said again to run nothing (the screen's Cancel, which
// ends the batch at once).
void TestManualBatchCancel::cancelLetsEveryRunningFileFinish()
{
    QFETCH(bool, onTheScreen);
    auto state = makeState({"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4", "f.mp4"});
    state->setJobs(3);
    QStringList order;
    for (const FileItem &item : state->files())
        order << item.name;
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path());
    for (const QString &name : std::as_const(order))
        QVERIFY(hold.hold(name));
    ConfirmingPrompt prompt(true);
    StatusRecorder recorder;
    QSignalSpy ended(state.get(), &ManualEncryptionState::batchFinished);
    state->startEncryption();
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), 3, kWaitMs);
    QVERIFY(runQueuedWork());

    std::optional<std::shared_future<void>> closed;
    if (onTheScreen)
        state->cancelEncryption(prompt);
    else
        closed = state->requestCancel();
    QCOMPARE(ended.size(), onTheScreen ? 1 : 0);
    QCOMPARE(state->isProcessing(), !onTheScreen);
    const QList<bool> saidAtTheCancel = recorder.values;
    QCOMPARE(saidAtTheCancel, onTheScreen ? (QList<bool>{true, false}) : QList<bool>{true});

    for (int i = 2; i >= 0; --i) {
        QVERIFY(hold.release(order.at(i)));
        QTRY_COMPARE_WITH_TIMEOUT(state->files().at(i).status, FileStatus::completed, kWaitMs);
        if (i == 0)
            break;
        // Others still run: nothing says that the batch is over, or over again.
        QVERIFY(runQueuedWork());
        QCOMPARE(recorder.values, saidAtTheCancel);
        QCOMPARE(ended.size(), onTheScreen ? 1 : 0);
        QCOMPARE(state->isProcessing(), !onTheScreen);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing() && !state->hasRunningWorker(), kWaitMs);
    if (closed)
        QVERIFY(closed->wait_for(std::chrono::seconds(0)) == std::future_status::ready);

    QCOMPARE(hold.startedCount(), 3); // none after the cancel
    QCOMPARE(recordedRunCount(record()), 3);
    QCOMPARE(statuses(*state), QList<FileStatus>(3, FileStatus::completed) + QList<FileStatus>(3, FileStatus::pending));
    // The screen: the cancel, then once after the last file. The close action:
    // the end once the last file is back, and the loop's stop.
    QCOMPARE(recorder.values,
             onTheScreen ? (QList<bool>{true, false, false, false}) : (QList<bool>{true, false, false}));
    QCOMPARE(ended.size(), 1);
    const auto summary = ended.first().first().value<BatchSummary>();
    QVERIFY(summary.cancelled);
    // At the screen's Cancel nothing had completed yet; the close action
    // counts the three that finished.
    QCOMPARE((QList<int>{summary.total, summary.completed, summary.failed, summary.notStarted}),
             onTheScreen ? (QList<int>{6, 0, 0, 6}) : (QList<int>{6, 3, 0, 3}));
}

void TestManualBatchCancel::reloadDuringABatchSkipsRemovedItems()
{
    auto state = makeState({"1.mp4", "2.mp4", "3.mp4"});
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.3");
    QList<QUuid> oldIds;
    for (const FileItem &item : state->files())
        oldIds << item.id;
    bool reloaded = false;
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) {
        if (!reloaded && index == 0 && state->files().at(0).status == FileStatus::processing) {
            reloaded = true;
            QFile::remove(state->files().at(2).inputPath);
            state->loadFiles();
        }
    });
    QSignalSpy rows(state.get(), &ManualEncryptionState::rowChanged);
    startAndWait(*state);
    QVERIFY(reloaded);
    QCOMPARE(rows.size(), 1); // only the first processing step found its item
    QCOMPARE(state->files().size(), 2);
    for (const FileItem &item : state->files()) {
        QVERIFY(!oldIds.contains(item.id));
        QCOMPARE(item.status, FileStatus::pending);
        QVERIFY(item.outputPath.isEmpty());
    }
    QCOMPARE(recordedRunCount(record()), 1); // the removed items were not encrypted
}

void TestManualBatchCancel::cancelledWorkerNeverResumesAfterANewStart()
{
    auto state = makeState({"1.mp4", "2.mp4", "3.mp4"});
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.3");
    ConfirmingPrompt prompt(true);
    bool restarted = false;
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) {
        if (!restarted && index == 1 && state->files().at(1).status == FileStatus::processing) {
            restarted = true;
            state->cancelEncryption(prompt);
            state->startEncryption(); // while the cancelled batch's packager still runs
        }
    });
    QList<QList<FileStatus>> atEachEnd;
    connect(state.get(), &ManualEncryptionState::processingChanged, this, [&](bool on) {
        if (!on)
            atEachEnd << statuses(*state);
    });
    state->startEncryption();
    // No worker left: every outcome of both batches has been applied, and a
    // wrongly resumed first worker would still be running.
    QTRY_VERIFY_WITH_TIMEOUT(restarted && !state->isProcessing() && !state->hasRunningWorker(), kWaitMs);
    // The cancel's own end, then only the new batch's end once all three ran.
    QCOMPARE(atEachEnd.size(), 2);
    QCOMPARE(atEachEnd.last(), QList<FileStatus>(3, FileStatus::completed));
    // First batch: files 1 and 2; second batch: all three. The first worker
    // never went on to file 3.
    QCOMPARE(recordedRunCount(record()), 5);
}

void TestManualBatchCancel::destroyingTheStateDuringABatchWaitsForThePackager()
{
    auto state = makeState({"1.mp4", "2.mp4", "3.mp4"});
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.3");
    state->startEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(state->hasRunningWorker() && state->files().at(0).status == FileStatus::processing,
                             kWaitMs);
    state.reset();
    QTest::qWait(700); // time enough for a wrongly resumed loop to start more runs
    QCOMPARE(recordedRunCount(record()), 1);
}

// The close action's future is ready when the batch ends, the moment the
// last running file is back: it is ready already for the first listener that
// hears that processing has ended, and not before.
void TestManualBatchCancel::closeWaitIsReadyOnceTheLastRunningFileIsBack()
{
    auto state = makeState({"a.mp4", "b.mp4", "c.mp4"});
    state->setJobs(2);
    QStringList order;
    for (const FileItem &item : state->files())
        order << item.name;
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path());
    QVERIFY(hold.hold(order.at(0)));
    QVERIFY(hold.hold(order.at(1)));
    std::optional<std::shared_future<void>> closing;
    std::optional<std::future_status> atTheEnd;
    connect(state.get(), &ManualEncryptionState::processingChanged, this, [&](bool on) {
        if (!on && closing && !atTheEnd)
            atTheEnd = closing->wait_for(std::chrono::seconds(0));
    });
    state->startEncryption();
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), 2, kWaitMs);
    closing = state->requestCancel();
    QVERIFY(closing->valid());
    QVERIFY(closing->wait_for(std::chrono::seconds(0)) == std::future_status::timeout);
    // Asked again while the batch runs: the same wait.
    QVERIFY(state->requestCancel().wait_for(std::chrono::seconds(0)) == std::future_status::timeout);

    QVERIFY(hold.release(order.at(1)));
    QTRY_COMPARE_WITH_TIMEOUT(state->files().at(1).status, FileStatus::completed, kWaitMs);
    QVERIFY(runQueuedWork());
    QVERIFY(state->isProcessing());
    QVERIFY(closing->wait_for(std::chrono::seconds(0)) == std::future_status::timeout);

    QVERIFY(hold.release(order.at(0)));
    QTRY_VERIFY_WITH_TIMEOUT(atTheEnd.has_value(), kWaitMs);
    QVERIFY(*atTheEnd == std::future_status::ready);
    QCOMPARE(state->files().at(0).status, FileStatus::completed);
    QCOMPARE(state->files().at(2).status, FileStatus::pending);
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
    // Once nothing runs, the wait is over at once.
    QVERIFY(state->requestCancel().wait_for(std::chrono::seconds(0)) == std::future_status::ready);
}

QTEST_GUILESS_MAIN(TestManualBatchCancel)
#include "tst_manualbatchcancel.moc"
