// The watcher's status through real passes: when watching started, the last
// and the next look, the files in flight, the counts and the log problem;
// looks that come due while a pass runs; and the close wait, which the
// pass's end itself releases.

#include "AutoEncryptionState.h"
#include "Clock.h"
#include "Diagnostics.h"
#include "LicenceServiceDouble.h"
#include "ManualClock.h"
#include "PassSchedule.h"
#include "ProcessLog.h"
#include "tst_manual_support.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <future>
#include <memory>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

constexpr int kWaitMs = 60000;

bool isReady(const std::shared_future<void> &future)
{
    return future.wait_for(0s) == std::future_status::ready;
}

} // namespace

class TestWatchStatus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void statusFollowsThePasses_data();
    void statusFollowsThePasses();
    void logProblemComesAndGoes();
    void looksDueWhileAPassRunsAreLetGo();
    void closeWaitEndsWithThePass_data();
    void closeWaitEndsWithThePass();

private:
    QString watched() const { return m_dir->filePath("watched"); }
    QString output() const { return m_dir->filePath("out"); }
    QString dbPath() const { return m_dir->filePath("FileProcessLogDB.db"); }
    QString file(const QString &relative) const { return watched() + u'/' + relative; }
    std::unique_ptr<AutoEncryptionState> makeState();
    void runPass(AutoEncryptionState &state);

    std::unique_ptr<LicenceServiceDouble> m_double;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<ManualClock> m_clock;
    User m_user;
};

void TestWatchStatus::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    DoubleAccount account;
    account.rights = {{"5", "Standard"}};
    m_user = User{account.email, account.authString, false, account.accountId};
    m_double = std::make_unique<LicenceServiceDouble>(account);
    QString error;
    QVERIFY2(m_double->start(0, &error), qPrintable(error));
    m_double->applyToEnvironment();
}

void TestWatchStatus::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(watched()));
    QVERIFY(QDir().mkpath(output()));
    m_clock = std::make_shared<ManualClock>();
    setProgramClock(m_clock);
}

void TestWatchStatus::cleanup()
{
    setProgramClock(nullptr);
}

std::unique_ptr<AutoEncryptionState> TestWatchStatus::makeState()
{
    auto state = std::make_unique<AutoEncryptionState>(m_user, openProcessLog(dbPath()));
    state->prepareDatabase();
    state->setWatchDirectory(watched());
    state->setOutputDirectory(output());
    state->setSelectedRight(Right{"5", "Standard"});
    // Only the first look comes by itself.
    state->settings().setLookInterval(1h);
    return state;
}

void TestWatchStatus::runPass(AutoEncryptionState &state)
{
    QSignalSpy finished(&state, &AutoEncryptionState::passFinished);
    state.startWatchPass();
    QVERIFY(finished.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!state.hasRunningWorker(), kWaitMs);
}

void TestWatchStatus::statusFollowsThePasses_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("jobs");
    QTest::addColumn<QByteArray>("packagerExit"); // empty: the packager succeeds
    QTest::newRow("one file") << 1 << 1 << QByteArray();
    QTest::newRow("two files at once") << 2 << 2 << QByteArray();
    QTest::newRow("two files one after the other") << 2 << 1 << QByteArray();
    QTest::newRow("a file that fails") << 1 << 1 << QByteArray("3");
}

void TestWatchStatus::statusFollowsThePasses()
{
    QFETCH(int, files);
    QFETCH(int, jobs);
    QFETCH(QByteArray, packagerExit);
    for (int i = 0; i < files; ++i)
        QVERIFY(writeFile(file(QStringLiteral("12_A/%1.mp4").arg(i)), "video"));
    std::optional<ScopedEnvironment> exit;
    if (!packagerExit.isEmpty())
        exit.emplace("KORVANE_STANDIN_EXIT", packagerExit);
    auto state = makeState();
    state->setJobs(jobs);

    const WatchStatus before = state->status();
    QVERIFY(!before.watching);
    QVERIFY(!before.since.isValid());
    QVERIFY(!before.nextLook);
    QVERIFY(!before.looking);
    QCOMPARE(before.filesInFlight, 0);

    // The first look sees the files for the first time and admits none.
    QSignalSpy changed(state.get(), &AutoEncryptionState::statusChanged);
    QSignalSpy finished(state.get(), &AutoEncryptionState::passFinished);
    state->startWatching();
    QVERIFY(changed.count() >= 1);
    QVERIFY(state->status().watching);
    QCOMPARE(state->status().since, ManualClock::wallStart());
    QCOMPARE(state->status().nextLook, std::optional(m_clock->steadyNow() + 1h));
    QVERIFY(finished.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
    QCOMPARE(state->status().lastLookStarted, ManualClock::wallStart());
    QCOMPARE(state->status().lastLookEnded, ManualClock::wallStart());
    QVERIFY(!state->status().looking);

    // Two seconds on, the next pass encrypts them, held until the test lets go.
    m_clock->advance(2s);
    PackagerHold hold(m_dir->filePath("hold"));
    QVERIFY(hold.isHeld());
    state->startWatchPass();
    QTRY_VERIFY_WITH_TIMEOUT(state->status().filesInFlight == jobs, kWaitMs);
    WatchStatus running = state->status();
    QVERIFY(running.looking);
    QCOMPARE(running.lastLookStarted, ManualClock::wallStart().addSecs(2));
    QCOMPARE(running.lastLookEnded, ManualClock::wallStart());
    m_clock->advance(1s);
    QVERIFY(hold.release());
    QVERIFY(finished.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);

    const WatchStatus after = state->status();
    QVERIFY(!after.looking);
    QCOMPARE(after.filesInFlight, 0);
    QCOMPARE(after.lastLookStarted, ManualClock::wallStart().addSecs(2));
    QCOMPARE(after.lastLookEnded, ManualClock::wallStart().addSecs(3));
    QCOMPARE(after.encrypted, packagerExit.isEmpty() ? files : 0);
    QCOMPARE(after.failed, packagerExit.isEmpty() ? 0 : files);
    // The schedule's next look is an hour after the first, three seconds ago.
    QCOMPARE(after.timeUntilNextLook(m_clock->steadyNow()), std::optional(milliseconds(1h - 3s)));
    QVERIFY(!after.logProblem);

    // Stopped, the counts stay told; started again, they start over.
    const std::shared_future<void> stopped = state->stopWatchingForClose();
    QVERIFY(isReady(stopped)); // nothing was running
    QVERIFY(!state->status().watching);
    QVERIFY(!state->status().nextLook);
    QCOMPARE(state->status().encrypted + state->status().failed, files);
    m_clock->advance(60s);
    exit.reset();
    state->startWatching();
    const WatchStatus again = state->status();
    QCOMPARE(again.since, ManualClock::wallStart().addSecs(63));
    QCOMPARE(again.encrypted, 0);
    QCOMPARE(again.failed, 0);
    QVERIFY(!again.lastLookEnded.isValid());
    state->stopWatchingForClose(); // the look it started ends below
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
}

void TestWatchStatus::logProblemComesAndGoes()
{
    auto state = makeState();
    QVERIFY(writeFile(dbPath(), "not a database, somebody's file"));
    QSignalSpy changed(state.get(), &AutoEncryptionState::statusChanged);
    runPass(*state);
    const std::optional<QString> problem = state->status().logProblem;
    QVERIFY(problem);
    QVERIFY(!problem->isEmpty());
    QVERIFY(changed.count() >= 1);

    // Told once: the next pass that cannot use the log changes nothing.
    runPass(*state);
    QCOMPARE(state->status().logProblem, problem);

    QVERIFY(QFile::remove(dbPath()));
    runPass(*state);
    QVERIFY(!state->status().logProblem);
}

void TestWatchStatus::looksDueWhileAPassRunsAreLetGo()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "video"));
    auto state = makeState();
    runPass(*state); // first sighting
    m_clock->advance(2s);
    state->settings().setLookInterval(20ms);
    PackagerHold hold(m_dir->filePath("hold"));
    QVERIFY(hold.isHeld());
    QSignalSpy due(&state->schedule(), &PassSchedule::lookDue);
    QSignalSpy finished(state.get(), &AutoEncryptionState::passFinished);
    state->startWatching();
    QTRY_VERIFY_WITH_TIMEOUT(state->status().filesInFlight == 1, kWaitMs);
    const quint64 passes = state->startedPassCount();
    // Looks come due while the file is held; none starts a second pass.
    QTRY_VERIFY_WITH_TIMEOUT(due.count() >= 4, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(state->hasRunningWorker() && state->isProcessing(), kWaitMs);
    QCOMPARE(state->startedPassCount(), passes);
    QVERIFY(state->status().looking);
    QVERIFY(hold.release());
    QVERIFY(finished.wait(kWaitMs));
    // The next look that comes due starts a pass again.
    QTRY_VERIFY_WITH_TIMEOUT(state->startedPassCount() > passes, kWaitMs);
    state->stopWatchingForClose();
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
    QCOMPARE(state->status().encrypted, 1);
}

void TestWatchStatus::closeWaitEndsWithThePass_data()
{
    QTest::addColumn<bool>("destroyFirst"); // the state goes before the event loop runs again
    QTest::newRow("the pass's end reaches the interface thread") << false;
    QTest::newRow("the state is destroyed") << true;
}

void TestWatchStatus::closeWaitEndsWithThePass()
{
    QFETCH(bool, destroyFirst);
    QVERIFY(writeFile(file("12_A/a.mp4"), "video"));
    auto state = makeState();
    runPass(*state); // first sighting
    m_clock->advance(2s);
    auto hold = std::make_unique<PackagerHold>(m_dir->filePath("hold"));
    QVERIFY(hold->isHeld());
    state->startWatching();
    QTRY_VERIFY_WITH_TIMEOUT(state->status().filesInFlight == 1, kWaitMs);

    const std::shared_future<void> stopped = state->stopWatchingForClose();
    QVERIFY(!isReady(stopped));
    QVERIFY(runQueuedWork());
    QVERIFY(!isReady(stopped)); // the file is still held

    if (destroyFirst) {
        QVERIFY(hold->release());
        state.reset(); // waits for the pass
        QVERIFY(isReady(stopped));
        stopped.get(); // made ready, not broken
        return;
    }
    // Ready by the time the pass thread's end is told, with every change the
    // pass handed over applied: nothing looks for it in between.
    bool readyWhenTold = false;
    QStringList statusesWhenTold;
    connect(state.get(), &AutoEncryptionState::workerFinished, this, [&] {
        readyWhenTold = isReady(stopped);
        for (const FileItem &item : state->files())
            statusesWhenTold << rawValue(item.status);
    });
    QSignalSpy workerEnded(state.get(), &AutoEncryptionState::workerFinished);
    QVERIFY(hold->release());
    QVERIFY(workerEnded.wait(kWaitMs));
    QVERIFY(readyWhenTold);
    QCOMPARE(statusesWhenTold, QStringList{"completed"});
    QVERIFY(!state->isProcessing());
    QCOMPARE(state->status().filesInFlight, 0);
    hold.reset();
}

QTEST_GUILESS_MAIN(TestWatchStatus)
#include "tst_watchstatus.moc"
