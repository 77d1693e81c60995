// Watching started and stopped: the status posted, the schedule's ticks,
// the stop dialogue, and what a stop or a restart does to a running pass.

#include "ConfirmingPrompt.h"
#include "FolderListing.h"
#include "InterfaceThread.h"
#include "Localization.h"
#include "NotificationCenter.h"
#include "PassSchedule.h"
#include "UserPrompt.h"
#include "WatchTestFixture.h"

#include <QCoreApplication>

#include <atomic>
#include <future>
#include <thread>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// Every WatchingStatusChanged user-info posted while it lives.
class WatchingRecorder : public QObject
{
public:
    WatchingRecorder()
    {
        NotificationCenter::instance().addObserver(kWatchingStatusChanged, this,
                                                   [this](const QVariantMap &info) { posted << info; });
    }
    QList<QVariantMap> posted;
};

// Stops like the close guard and waits, without blocking the interface
// thread (the pass may need it to hand over its last changes).
bool stopAndWait(AutoEncryptionState &state)
{
    const std::shared_future<void> stopped = state.stopWatchingForClose();
    QElapsedTimer timer;
    timer.start();
    while (stopped.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (timer.elapsed() > kWaitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace

class TestWatchStartStop
    : public QObject
    , private WatchTestFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setUpTestCase(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void startPostsTheStatusAndTicksRunPasses();
    void stopDialogue_data();
    void stopDialogue();
    void twoPassesRequestedAtOnceGiveOne();
    void stopDuringAPassFinishesTheFileAndStillProvisions();
    void stopAndStartWhileTheOldPassRuns();
    void passRunsItsJobsAtOnceAndAStopLetsThemFinish_data();
    void passRunsItsJobsAtOnceAndAStopLetsThemFinish();
    void destroyingTheStateDuringAPassWaitsForIt();
};

void TestWatchStartStop::startPostsTheStatusAndTicksRunPasses()
{
    auto state = makeState();
    state->settings().setLookInterval(20ms);
    QSignalSpy scheduleChanges(&state->schedule(), &PassSchedule::runningChanged);
    WatchingRecorder recorder;
    state->startWatching();
    QVERIFY(state->isWatching());
    QVERIFY(!state->shouldStopEncryption());
    QVERIFY(state->schedule().isRunning());
    QVERIFY(state->status().nextLook);
    QCOMPARE(state->schedule().interval(), 20ms);
    QCOMPARE(scheduleChanges.count(), 1);
    QTRY_VERIFY(!recorder.posted.isEmpty());
    QCOMPARE(recorder.posted, (QList<QVariantMap>{{{"isWatching", true}}}));
    // The first pass at once, then one per tick.
    QTRY_VERIFY_WITH_TIMEOUT(state->startedPassCount() >= 3, kWaitMs);

    QVERIFY(stopAndWait(*state));
    QVERIFY(!state->isWatching());
    QVERIFY(state->shouldStopEncryption());
    QVERIFY(!state->schedule().isRunning());
    QVERIFY(!state->status().nextLook);
    QCOMPARE(scheduleChanges.count(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
    const quint64 passes = state->startedPassCount();
    // Nothing marks a tick that does not come: five intervals' time for a
    // timer wrongly left running to start another pass.
    QTest::qWait(100);
    QCOMPARE(state->startedPassCount(), passes);
    QCOMPARE(recorder.posted.size(), 1); // stopping posts nothing

    // The default interval is five seconds.
    AutoEncryptionState fresh(m_user, openProcessLog(dbPath()));
    fresh.startWatching();
    QCOMPARE(fresh.schedule().interval(), 5000ms);
    QVERIFY(stopAndWait(fresh));
}

void TestWatchStartStop::stopDialogue_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<bool>("chinese");
    QTest::newRow("confirmed") << true << false;
    QTest::newRow("confirmed, Chinese") << true << true;
    QTest::newRow("declined") << false << false;
}

void TestWatchStartStop::stopDialogue()
{
    QFETCH(bool, confirm);
    QFETCH(bool, chinese);
    User user = m_user;
    user.isChineseVersion = chinese;
    AutoEncryptionState state(user, openProcessLog(dbPath()));
    state.settings().setLookInterval(1h);
    state.startWatching();
    WatchingRecorder recorder;
    ConfirmingPrompt prompt(confirm);
    state.confirmStopWatching(prompt);
    const auto text = [chinese](const char *key) { return localized(QString::fromLatin1(key), chinese); };
    QCOMPARE(prompt.asked,
             (QList<QStringList>{{text("stop_scanning_confirmation_title"), text("stop_scanning_confirmation_message"),
                                  text("confirm"), text("cancel")}}));
    QCOMPARE(state.isWatching(), !confirm);
    QCOMPARE(state.shouldStopEncryption(), confirm);
    QCOMPARE(state.schedule().isRunning(), !confirm);
    // The second alert is a task of its own.
    QVERIFY(prompt.informed.isEmpty());
    QVERIFY(runQueuedWork());
    const QList<QStringList> secondAlert =
        confirm ? QList<QStringList>{{text("scan_stopped_title"), text("scan_stopped_message"), text("ok")}}
                : QList<QStringList>{};
    QCOMPARE(prompt.informed, secondAlert);
    QVERIFY(recorder.posted.isEmpty());
    QVERIFY(text("scan_stopped_title") != "scan_stopped_title");
    if (!confirm)
        QVERIFY(stopAndWait(state));
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
}

void TestWatchStartStop::twoPassesRequestedAtOnceGiveOne()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    auto state = makeState();
    runPass(*state);
    PackagerHold hold(m_dir->filePath("hold")); // the pass runs until the requests are in
    QVERIFY(hold.isHeld());
    QSignalSpy started(state.get(), &AutoEncryptionState::currentProcessingFileIdChanged);
    // The pass of Start and an early tick.
    state->startWatching();
    state->startWatchPass();
    QVERIFY(started.wait(kWaitMs));
    // Requests during the long pass, also from two threads at once.
    state->startWatchPass();
    std::atomic<int> ready{0};
    auto request = [&] {
        ++ready;
        while (ready.load() < 2) {
        }
        state->runWatchPass();
    };
    std::thread first(request), second(request);
    first.join();
    second.join();
    QVERIFY(hold.release());
    QVERIFY(stopAndWait(*state));
    QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing() && !state->hasRunningWorker(), kWaitMs);
    QCOMPARE(state->startedPassCount(), 2u); // the first test pass and one of the rest
    QCOMPARE(runCount(record()), 1);
}

void TestWatchStartStop::stopDuringAPassFinishesTheFileAndStillProvisions()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    QVERIFY(writeFile(file("12_A/b.mp4"), "b"));
    auto state = makeState();
    runPass(*state); // 12_A provisioned, files seen once
    // A new folder that the listing gives after 12_A, so that it is still
    // ahead of the pass when the stop comes.
    QString later;
    for (int i = 0; i < 50 && later.isEmpty(); ++i) {
        const QString name = QStringLiteral("New_%1").arg(i);
        QVERIFY(QDir().mkpath(file(name)));
        const FolderListing listing = listFolder(watched());
        QStringList order;
        for (const FolderEntry &entry : listing.entries)
            order << entry.name;
        if (order.indexOf(name) > order.indexOf("12_A"))
            later = name;
        else
            QVERIFY(QDir(file(name)).removeRecursively());
    }
    QVERIFY(!later.isEmpty());

    PackagerHold hold(m_dir->filePath("hold")); // the first file runs until the stop is in
    QVERIFY(hold.isHeld());
    QSignalSpy started(state.get(), &AutoEncryptionState::currentProcessingFileIdChanged);
    QSignalSpy finished(state.get(), &AutoEncryptionState::passFinished);
    WatchingRecorder recorder;
    state->startWatching();
    QVERIFY(started.wait(kWaitMs));
    ConfirmingPrompt prompt(true);
    state->confirmStopWatching(prompt);
    QVERIFY(!state->isWatching());
    QVERIFY(state->isProcessing());
    QVERIFY(hold.release());
    QVERIFY(finished.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing(), kWaitMs);

    QCOMPARE(started.count(), 1);
    QStringList statuses = namesAndStatuses(state->files());
    QVERIFY2(statuses == (QStringList{"a.mp4 completed", "b.mp4 pending"})
                 || statuses == (QStringList{"a.mp4 pending", "b.mp4 completed"}),
             qPrintable(statuses.join(", ")));
    QCOMPARE(runCount(record()), 1);
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM Folder_License_Map WHERE folder_name = " + sqlQuote(later)),
             QList<QStringList>{{"1"}});
    QCOMPARE(recorder.posted.size(), 1);
    QTRY_COMPARE(prompt.informed.size(), 1);

    // Started again: the file left pending is taken up.
    m_clock->advance(2s);
    state->settings().setLookInterval(1h);
    QSignalSpy again(state.get(), &AutoEncryptionState::passFinished);
    state->startWatching();
    QVERIFY(again.wait(kWaitMs));
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 completed", "b.mp4 completed"}));
    QVERIFY(stopAndWait(*state));
}

void TestWatchStartStop::stopAndStartWhileTheOldPassRuns()
{
    for (const char *name : {"a.mp4", "b.mp4", "c.mp4"})
        QVERIFY(writeFile(file(QStringLiteral("12_A/") + name), name));
    auto state = makeState();
    runPass(*state);
    PackagerHold hold(m_dir->filePath("hold")); // the first file runs until the restart is in
    QVERIFY(hold.isHeld());
    QSignalSpy started(state.get(), &AutoEncryptionState::currentProcessingFileIdChanged);
    state->startWatching();
    QVERIFY(started.wait(kWaitMs));
    const quint64 passes = state->startedPassCount();

    std::shared_future<void> stopped = state->stopWatchingForClose();
    QVERIFY(stopped.wait_for(0s) != std::future_status::ready);
    // Start again at once: the old pass goes on with its remaining files and
    // the new pass is dropped.
    state->startWatching();
    QVERIFY(!state->shouldStopEncryption());
    QSignalSpy finished(state.get(), &AutoEncryptionState::passFinished);
    QVERIFY(hold.release());
    QVERIFY(finished.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(stopped.wait_for(0s) == std::future_status::ready, kWaitMs);
    QCOMPARE(state->startedPassCount(), passes);
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 completed", "b.mp4 completed", "c.mp4 completed"}));
    QCOMPARE(started.count(), 3);
    QCOMPARE(runCount(record()), 3);
    QVERIFY(stopAndWait(*state));
}

void TestWatchStartStop::passRunsItsJobsAtOnceAndAStopLetsThemFinish_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("three at once") << 3;
}

// Every file held: a pass has `jobs` files of the sub-folder running, the
// first ones of the list, and once a file ends the next in the list starts;
// a stop then starts no further file and lets every running one finish.
void TestWatchStartStop::passRunsItsJobsAtOnceAndAStopLetsThemFinish()
{
    QFETCH(int, jobs);
    const QStringList names = {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4", "f.mp4"};
    for (const QString &name : names)
        QVERIFY(writeFile(file("12_A/" + name), name.toUtf8()));
    auto state = makeState();
    state->setJobs(jobs);
    QCOMPARE(state->jobs(), jobs);
    runPass(*state); // 12_A provisioned, files seen once
    QTemporaryDir holds;
    PackagerHoldEach hold(holds.path()); // after the state: released before it waits for the pass
    for (const QString &name : names)
        QVERIFY(hold.hold(name));
    const auto processing = [&state] {
        int count = 0;
        for (const FileItem &item : state->files())
            count += item.status == FileStatus::processing;
        return count;
    };

    QSignalSpy finished(state.get(), &AutoEncryptionState::passFinished);
    state->startWatching();
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), jobs, kWaitMs);
    // The pass has published its list before it started a file.
    QVERIFY(runQueuedWork());
    QStringList order;
    for (const FileItem &item : state->files())
        order << item.name;
    QCOMPARE(order.size(), names.size());
    for (int i = 0; i < order.size(); ++i)
        QVERIFY2(hold.hasStarted(order.at(i)) == (i < jobs), qPrintable(order.at(i)));
    QCOMPARE(processing(), jobs);
    // The newest ends first; the next of the list follows, not another.
    QVERIFY(hold.release(order.at(jobs - 1)));
    QTRY_COMPARE_WITH_TIMEOUT(hold.startedCount(), jobs + 1, kWaitMs);
    for (int i = 0; i < order.size(); ++i)
        QVERIFY2(hold.hasStarted(order.at(i)) == (i <= jobs), qPrintable(order.at(i)));
    QVERIFY(runQueuedWork());
    QCOMPARE(processing(), jobs);

    const std::shared_future<void> stopped = state->stopWatchingForClose();
    // Let go of every file: only those running may still go ahead.
    for (const QString &name : names)
        hold.release(name);
    QVERIFY(finished.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(stopped.wait_for(0s) == std::future_status::ready && !state->isProcessing(), kWaitMs);
    QCOMPARE(hold.startedCount(), jobs + 1); // none after the stop
    QCOMPARE(runCount(record()), jobs + 1);
    QCOMPARE(processing(), 0);
    QStringList expected;
    for (int i = 0; i < order.size(); ++i)
        expected << order.at(i) + (i <= jobs ? " completed" : " pending");
    expected.sort();
    QCOMPARE(namesAndStatuses(state->files()), expected);
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"),
             QList<QStringList>{{QString::number(jobs + 1)}});
}

void TestWatchStartStop::destroyingTheStateDuringAPassWaitsForIt()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    QVERIFY(writeFile(file("12_A/b.mp4"), "b"));
    auto state = makeState();
    runPass(*state);
    ScopedEnvironment slow("KORVANE_STANDIN_SLEEP", "0.5");
    QSignalSpy started(state.get(), &AutoEncryptionState::currentProcessingFileIdChanged);
    state->startWatching();
    QVERIFY(started.wait(kWaitMs));
    state.reset();
    // The running file was finished and recorded; the next one never began.
    QCOMPARE(runCount(record()), 1);
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"), QList<QStringList>{{"1"}});
    // The tasks the pass queued for the state run before this one and find
    // no state.
    bool ranAfterThem = false;
    queueToInterfaceThread([&ranAfterThem] { ranAfterThem = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ranAfterThem, kWaitMs);
}

QTEST_GUILESS_MAIN(TestWatchStartStop)
#include "tst_watchstartstop.moc"
