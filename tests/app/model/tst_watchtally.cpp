// What the automatic screen's status line tells while watching: files
// encrypted and failed since watching started, and when the next look comes;
// and the watcher's status it is made from.

#include "AutoEncryptionState.h"
#include "Clock.h"
#include "Diagnostics.h"
#include "PassSchedule.h"
#include "SqliteProcessLog.h"
#include "WatchPass.h"
#include "WatchStatusText.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

using namespace korvane;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

constexpr int kWaitMs = 60000;

// Builds a pass that could list its folder and use its log, so that only the two counts vary
// between tests.
PassSummary passWith(int encrypted, int failed)
{
    PassSummary pass;
    pass.listed = pass.logUsable = true;
    pass.encrypted = encrypted;
    pass.failed = failed;
    return pass;
}

} // namespace

class TestWatchTally : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void statusLineInBothLanguages_data();
    void statusLineInBothLanguages();
    void statusLineSaysHowTheFolderIsWatched_data();
    void statusLineSaysHowTheFolderIsWatched();
    void stateCountsPassesSinceWatchingStarted();
    void nextLookComesFromTheSchedule();

private:
    std::unique_ptr<AutoEncryptionState> makeState();
    QTemporaryDir m_work;
};

void TestWatchTally::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    QVERIFY(m_work.isValid());
}

// Each caller owns a state of its own, so counts from one test do not reach another, although the
// log file has the same path.
std::unique_ptr<AutoEncryptionState> TestWatchTally::makeState()
{
    // No folders: each pass lists nothing, so only the test's passes count.
    return std::make_unique<AutoEncryptionState>(
        OptionalUser{}, std::make_shared<SqliteProcessLog>(m_work.filePath(QStringLiteral("log.db"))));
}

void TestWatchTally::statusLineInBothLanguages_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<qint64>("nextLookMs"); // -1: none
    QTest::addColumn<bool>("looking");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("backingOff"); // failing files waiting for 15:04
    // 3200 ms are told as 4 s: the remaining time is rounded up, so the line does not promise a
    // look too early. The 4000 ms of other rows stay 4 s.
    QTest::newRow("English, waiting") << false << qint64(3200) << false
                                      << "Since 14:02: 17 encrypted · 1 failed · next look in 4 s" << 0;
    // At 0 ms the line says "looking now" instead of counting down to "in 0 s".
    QTest::newRow("English, due") << false << qint64(0) << false << "Since 14:02: 17 encrypted · 1 failed · looking now"
                                  << 0;
    // A look that is running takes precedence over the 4 s still left until the next one.
    QTest::newRow("English, looking") << false << qint64(4000) << true
                                      << "Since 14:02: 17 encrypted · 1 failed · looking now" << 0;
    QTest::newRow("Chinese, waiting") << true << qint64(4000) << false
                                      << "自 14:02 起：已加密 17 · 失败 1 · 4 秒后再次检查" << 0;
    // Without a next look the line has no time to tell and reads as if a look were running.
    QTest::newRow("Chinese, no timer") << true << qint64(-1) << false << "自 14:02 起：已加密 17 · 失败 1 · 正在检查"
                                       << 0;
    QTest::newRow("English, failing files wait")
        << false << qint64(4000) << false
        << "Since 14:02: 17 encrypted · 1 failed · 2 failing, next try at 15:04 · next look in 4 s" << 2;
    QTest::newRow("Chinese, a failing file waits")
        << true << qint64(4000) << false
        << "自 14:02 起：已加密 17 · 失败 1 · 1 个文件失败，将于 15:04 重试 · 4 秒后再次检查" << 1;
}

void TestWatchTally::statusLineInBothLanguages()
{
    QFETCH(bool, chinese);
    QFETCH(qint64, nextLookMs);
    QFETCH(bool, looking);
    QFETCH(QString, line);
    QFETCH(int, backingOff);
    WatchStatus status;
    status.watching = true;
    // The line shows 14:02 for 14:02:40: seconds are cut off, not rounded.
    status.since = QDateTime(QDate(2026, 3, 1), QTime(14, 2, 40));
    // Two passes are added so that the line has to show sums: 10 + 7 = 17 encrypted and 1 + 0 = 1
    // failed.
    status.add(passWith(10, 1));
    PassSummary last = passWith(7, 0);
    // Each further file waits one minute longer. With two files the times are 15:04 and 15:05, and
    // the line must name the earlier one.
    for (int file = 0; file < backingOff; ++file)
        last.addBackingOff(QDateTime(QDate(2026, 3, 1), QTime(15, 4 + file, 0)));
    status.add(last);
    QCOMPARE(status.backingOff, backingOff);
    status.looking = looking;
    // An arbitrary fixed moment: the line depends only on the distance from here to nextLook, so
    // the test does not depend on the real clock.
    const std::chrono::steady_clock::time_point now{std::chrono::hours(100)};
    // -1 leaves nextLook unset, which is the "no timer" case.
    if (nextLookMs >= 0)
        status.nextLook = now + milliseconds(nextLookMs);
    QCOMPARE(watchStatusLine(status, now, chinese), line);
}

void TestWatchTally::statusLineSaysHowTheFolderIsWatched_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<WatchMethod>("method");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("line");
    QTest::newRow("English, by events")
        << false << WatchMethod::events << QString()
        << "Since 14:02: 2 encrypted · 0 failed · next look in 5 s · reacting to changes";
    // The reason decides only whether the note appears; its own words, here "it is on NFS", are
    // not part of the line.
    QTest::newRow("English, by looking on a share")
        << false << WatchMethod::looking << "it is on NFS"
        << "Since 14:02: 2 encrypted · 0 failed · next look in 5 s · no change events: looking regularly";
    // Looking without a reason means that the method is not settled yet, so the line claims
    // neither events nor their absence.
    QTest::newRow("English, not found out yet")
        << false << WatchMethod::looking << QString() << "Since 14:02: 2 encrypted · 0 failed · next look in 5 s";
    QTest::newRow("Chinese, by events") << true << WatchMethod::events << QString()
                                        << "自 14:02 起：已加密 2 · 失败 0 · 5 秒后再次检查 · 实时响应变化";
    QTest::newRow("Chinese, by looking at the watch limit")
        << true << WatchMethod::looking << "the limit of inotify watches is reached"
        << "自 14:02 起：已加密 2 · 失败 0 · 5 秒后再次检查 · 无变更通知：定期检查";
}

void TestWatchTally::statusLineSaysHowTheFolderIsWatched()
{
    QFETCH(bool, chinese);
    QFETCH(WatchMethod, method);
    QFETCH(QString, reason);
    QFETCH(QString, line);
    WatchStatus status;
    status.watching = true;
    status.since = QDateTime(QDate(2026, 3, 1), QTime(14, 2, 40));
    status.add(passWith(2, 0));
    status.method = method;
    status.methodReason = reason;
    const std::chrono::steady_clock::time_point now{std::chrono::hours(100)};
    status.nextLook = now + 5s;
    QCOMPARE(watchStatusLine(status, now, chinese), line);
}

void TestWatchTally::stateCountsPassesSinceWatchingStarted()
{
    auto state = makeState();
    state->settings().setLookInterval(1h); // only the first look runs by itself
    QSignalSpy changed(state.get(), &AutoEncryptionState::statusChanged);
    // An invalid date marks a state that has not watched yet.
    QVERIFY(!state->status().since.isValid());
    // One second of slack, so that the comparison does not hang on fractions of a second in the
    // stored start time.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    state->startWatching();
    QVERIFY(state->status().since >= before);
    // The first look has to be over before the test emits passes of its own, or its result could
    // arrive among them.
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs); // the first look
    // Emitting the state's own signal stands in for a finished look. The counts must add up to 3 +
    // 2 = 5 encrypted and 1 + 2 = 3 failed.
    Q_EMIT state->passFinished(passWith(3, 1));
    Q_EMIT state->passFinished(passWith(2, 2));
    QCOMPARE(state->status().encrypted, 5);
    QCOMPARE(state->status().failed, 3);
    // A lower bound, for the start and the two passes: the first look may announce changes as
    // well.
    QVERIFY(changed.size() >= 3);

    // Watching again starts from nothing.
    state->stopWatchingForClose();
    state->startWatching();
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
    QCOMPARE(state->status().encrypted, 0);
    QCOMPARE(state->status().failed, 0);
    Q_EMIT state->passFinished(passWith(1, 0));
    // Exactly 1 also shows that the second start did not connect the counting twice, which would
    // give 2.
    QCOMPARE(state->status().encrypted, 1);
}

void TestWatchTally::nextLookComesFromTheSchedule()
{
    auto state = makeState();
    // Takes the current steady time at each call and gives an empty optional when no look is
    // planned.
    const auto untilNextLook = [&state] { return state->status().timeUntilNextLook(programClock()->steadyNow()); };
    QVERIFY(!untilNextLook());
    // Set before watching starts, so that the first planned look already uses it.
    state->settings().setLookInterval(1h);
    state->startWatching();
    const std::optional<milliseconds> nextLook = untilNextLook();
    QVERIFY(nextLook);
    // Some time passes between starting and asking, so the test accepts a range up to one hour
    // instead of exactly one hour.
    QVERIFY2(*nextLook > 0ms && *nextLook <= 1h, qPrintable(QString::number(nextLook->count())));
    // Compares points in time and not remaining durations, so the time spent between the two calls
    // does not matter.
    QCOMPARE(state->status().nextLook, state->schedule().nextLook());
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
    state->stopWatchingForClose();
    // Stopping must also drop the planned look, or the status would go on counting down to one
    // that does not come.
    QVERIFY(!untilNextLook());
}

QTEST_GUILESS_MAIN(TestWatchTally)
#include "tst_watchtally.moc"
