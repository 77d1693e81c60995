// When the watcher looks: at once on start, then once per interval until
// stopped; the next look's time on the program clock.

#include "Clock.h"
#include "ManualClock.h"
#include "PassSchedule.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <memory>

using namespace korvane;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

constexpr int kWaitMs = 30000;

} // namespace

class TestPassSchedule : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void firstLookIsDueAtOnce_data();
    void firstLookIsDueAtOnce();
    void nextLookComesAfterTheInterval_data();
    void nextLookComesAfterTheInterval();
    void stopEndsTheLooks();
    void startingAgainLooksAtOnce();

private:
    std::shared_ptr<testing::ManualClock> m_clock;
};

void TestPassSchedule::init()
{
    m_clock = std::make_shared<testing::ManualClock>();
    setProgramClock(m_clock);
}

void TestPassSchedule::cleanup()
{
    setProgramClock(nullptr);
}

void TestPassSchedule::firstLookIsDueAtOnce_data()
{
    QTest::addColumn<qint64>("intervalMs");
    QTest::newRow("short") << qint64(20);
    QTest::newRow("the watcher's default") << qint64(5000);
    QTest::newRow("an hour") << qint64(3600000);
}

void TestPassSchedule::firstLookIsDueAtOnce()
{
    QFETCH(qint64, intervalMs);
    const milliseconds interval(intervalMs);
    PassSchedule schedule;
    QSignalSpy due(&schedule, &PassSchedule::lookDue);
    QSignalSpy running(&schedule, &PassSchedule::runningChanged);
    QVERIFY(!schedule.isRunning());
    QVERIFY(!schedule.nextLook());

    schedule.start(interval);
    QCOMPARE(due.count(), 1); // before start returns
    QCOMPARE(running.count(), 1);
    QCOMPARE(running.first().first().toBool(), true);
    QVERIFY(schedule.isRunning());
    QCOMPARE(schedule.interval(), interval);
    QCOMPARE(schedule.nextLook(), std::optional(m_clock->steadyNow() + interval));
}

void TestPassSchedule::nextLookComesAfterTheInterval_data()
{
    QTest::addColumn<qint64>("intervalMs");
    QTest::newRow("20 ms") << qint64(20);
    QTest::newRow("60 ms") << qint64(60);
}

void TestPassSchedule::nextLookComesAfterTheInterval()
{
    QFETCH(qint64, intervalMs);
    const milliseconds interval(intervalMs);
    PassSchedule schedule;
    QSignalSpy due(&schedule, &PassSchedule::lookDue);
    QElapsedTimer elapsed;
    elapsed.start();
    schedule.start(interval);
    // The next look's time is taken when a look comes due, from the program clock.
    m_clock->advance(7s);
    QVERIFY(due.wait(kWaitMs));
    QCOMPARE(due.count(), 2);
    // The look waits for the interval instead of coming at once; a coarse
    // timer may come a few percent early, never half the interval.
    const auto took = std::chrono::nanoseconds(elapsed.nsecsElapsed());
    QVERIFY2(took >= interval / 2, qPrintable(QString::number(took.count())));
    QCOMPARE(schedule.nextLook(), std::optional(m_clock->steadyNow() + interval));
    QTRY_VERIFY_WITH_TIMEOUT(due.count() >= 4, kWaitMs); // and so on
    QVERIFY(schedule.isRunning());
}

void TestPassSchedule::stopEndsTheLooks()
{
    PassSchedule schedule;
    QSignalSpy due(&schedule, &PassSchedule::lookDue);
    QSignalSpy running(&schedule, &PassSchedule::runningChanged);
    schedule.start(20ms);
    QTRY_VERIFY_WITH_TIMEOUT(due.count() >= 2, kWaitMs);
    schedule.stop();
    QVERIFY(!schedule.isRunning());
    QVERIFY(!schedule.nextLook());
    QCOMPARE(running.count(), 2);
    QCOMPARE(running.last().first().toBool(), false);
    const int looks = due.count();
    // Nothing marks a look that does not come: five intervals' time for a
    // timer wrongly left running.
    QTest::qWait(100);
    QCOMPARE(due.count(), looks);
    schedule.stop(); // stopped already: nothing to tell
    QCOMPARE(running.count(), 2);
}

void TestPassSchedule::startingAgainLooksAtOnce()
{
    PassSchedule schedule;
    QSignalSpy due(&schedule, &PassSchedule::lookDue);
    schedule.start(1h);
    schedule.stop();
    m_clock->advance(3s);
    schedule.start(20ms);
    QCOMPARE(due.count(), 2);
    QCOMPARE(schedule.interval(), 20ms);
    QCOMPARE(schedule.nextLook(), std::optional(m_clock->steadyNow() + 20ms));
    QVERIFY(due.wait(kWaitMs)); // the new interval
}

QTEST_GUILESS_MAIN(TestPassSchedule)
#include "tst_passschedule.moc"
