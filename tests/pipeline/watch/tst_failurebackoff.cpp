// A file that keeps failing: tried again as any file for its first
// failures, then held back 1, 2, 4 ... minutes (at most 60) while it stays
// as it was; a changed file, one forgotten or asked for again, is tried at
// once. The failures live in the processing log, on SQLite and PostgreSQL,
// and in the watcher's memory where the log does not take them.

#include "FailureBackoff.h"
#include "FileStabilityTracker.h"
#include "PostgresLogFixture.h"
#include "WatchMemory.h"
#include "WatchTestFixture.h"

#include <sqlite3.h>

#include <optional>
#include <sys/stat.h>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

bool executeSql(const QString &databasePath, const char *sql)
{
    sqlite3 *db = nullptr;
    const bool done = sqlite3_open(QFile::encodeName(databasePath).constData(), &db) == SQLITE_OK
                      && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

bool setModificationTime(const QString &path, qint64 seconds)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

} // namespace

class TestFailureBackoff
    : public QObject
    , private WatchTestFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup() { tearDown(); }

    void waitGrowsWithUnchangedFailures_data();
    void waitGrowsWithUnchangedFailures();
    void failuresKeptInTheLog_data();
    void failuresKeptInTheLog();
    void logThatRefusesFailuresLeavesThemToMemory();
    void watchingHoldsBackAFailingFileAndEncryptAgainLetsItGo();

private:
    // A fresh log of the given engine: the test folder's SQLite file, or a
    // database of its own on the cluster.
    std::shared_ptr<ProcessLog> newLog(const QString &engine);
    // One failure of `path` through a session of its own, as a pass notes it.
    std::optional<QDateTime> failOnce(ProcessLog &log, const QString &path);
    std::optional<QDateTime> heldBackUntil(ProcessLog &log, const QString &path);
    QDateTime now() const { return m_clock->wallNow().toUTC(); }

    PostgresLogFixture m_postgres{QStringLiteral("backoff")};
    WatchMemory m_memory;
};

void TestFailureBackoff::initTestCase()
{
    setUpTestCase();
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
}

void TestFailureBackoff::init()
{
    setUp();
    setProgramClock(m_clock);
    m_memory = WatchMemory();
}

std::shared_ptr<ProcessLog> TestFailureBackoff::newLog(const QString &engine)
{
    QString address = dbPath();
    if (engine == u"PostgreSQL") {
        QString error;
        if (!m_postgres.newDatabase(&error))
            qWarning("%s", qPrintable(error));
        address = m_postgres.uri();
    }
    std::shared_ptr<ProcessLog> log = openProcessLog(address);
    log->prepare();
    return log;
}

std::optional<QDateTime> TestFailureBackoff::failOnce(ProcessLog &log, const QString &path)
{
    const std::unique_ptr<ProcessLogSession> session = log.openSession();
    if (!session)
        return std::nullopt;
    return FailingFiles(*session, m_memory).noteFailure(path);
}

std::optional<QDateTime> TestFailureBackoff::heldBackUntil(ProcessLog &log, const QString &path)
{
    const std::unique_ptr<ProcessLogSession> session = log.openSession();
    if (!session)
        return std::nullopt;
    return FailingFiles(*session, m_memory).heldBackUntil(path, probeFile(path));
}

void TestFailureBackoff::waitGrowsWithUnchangedFailures_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("waitMinutes"); // 0: none, tried again as any file
    QTest::newRow("first failure") << 1 << 0;
    QTest::newRow("second failure") << 2 << 0;
    QTest::newRow("third failure") << 3 << 1;
    QTest::newRow("fourth failure") << 4 << 2;
    QTest::newRow("fifth failure") << 5 << 4;
    QTest::newRow("eighth failure") << 8 << 32;
    QTest::newRow("ninth failure: capped") << 9 << 60;
    QTest::newRow("hundredth failure: capped") << 100 << 60;
}

void TestFailureBackoff::waitGrowsWithUnchangedFailures()
{
    QFETCH(int, failures);
    QFETCH(int, waitMinutes);
    const std::optional<std::chrono::minutes> wait = FailureBackoffRule::waitAfter(failures);
    QCOMPARE(wait.has_value(), waitMinutes > 0);
    if (wait)
        QCOMPARE(wait->count(), waitMinutes);
}

// Three failures of an unchanged file through sessions of their own (as
// passes note them), then what happens to the wait.
void TestFailureBackoff::failuresKeptInTheLog_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("then");
    for (const char *engine : {"SQLite", "PostgreSQL"}) {
        const auto row = [engine](const char *then) {
            QTest::addRow("%s: %s", engine, then) << QString::fromLatin1(engine) << QString::fromLatin1(then);
        };
        row("it fails on, unchanged");
        row("it grows");
        row("its modification time changes");
        row("another file takes its place");
        row("its record is forgotten");
        row("it is encrypted");
    }
}

void TestFailureBackoff::failuresKeptInTheLog()
{
    QFETCH(QString, engine);
    QFETCH(QString, then);
    const std::shared_ptr<ProcessLog> log = newLog(engine);
    const QString path = file("12_A/damaged.mp4");
    QVERIFY(writeFile(path, "damaged"));
    QVERIFY(setModificationTime(path, 1700000000));

    // The first two failures leave it to be tried as any file.
    for (int failure = 1; failure <= 2; ++failure) {
        QCOMPARE(failOnce(*log, path), std::nullopt);
        QCOMPARE(heldBackUntil(*log, path), std::nullopt);
        m_clock->advance(10s);
    }
    const QDateTime third = now();
    QCOMPARE(failOnce(*log, path), third.addSecs(60));
    QCOMPARE(heldBackUntil(*log, path), third.addSecs(60));
    // Another process reads it from the log.
    const FailedFiles listed = log->failedFiles();
    QVERIFY2(listed.readable, qPrintable(listed.problem));
    QCOMPARE(listed.files.size(), 1);
    QCOMPARE(listed.files.first().filePath, path);
    QCOMPARE(listed.files.first().failures, 3);
    QCOMPARE(listed.files.first().nextTry, third.addSecs(60));
    m_clock->advance(59s);
    QVERIFY(heldBackUntil(*log, path));
    m_clock->advance(1s);
    QCOMPARE(heldBackUntil(*log, path), std::nullopt);

    if (then == u"it fails on, unchanged") {
        for (const int minutes : {2, 4, 8, 16, 32, 60, 60}) {
            const QDateTime failed = now();
            QCOMPARE(failOnce(*log, path), failed.addSecs(minutes * 60));
            m_clock->advance(std::chrono::minutes(minutes) - 1s);
            QVERIFY(heldBackUntil(*log, path));
            m_clock->advance(1s);
            QCOMPARE(heldBackUntil(*log, path), std::nullopt);
        }
        QCOMPARE(log->failedFiles().files.first().failures, 10);
        QVERIFY(m_memory.failedFiles.isEmpty()); // all in the log
        return;
    }

    // Held back again by a fourth failure, then changed or cleared: tried
    // at once, and a later failure counts from one.
    QCOMPARE(failOnce(*log, path), now().addSecs(120));
    QVERIFY(heldBackUntil(*log, path));
    if (then == u"it grows") {
        QVERIFY(writeFile(path, "damaged, and more"));
        QVERIFY(setModificationTime(path, 1700000000));
    } else if (then == u"its modification time changes") {
        QVERIFY(setModificationTime(path, 1700000001));
    } else if (then == u"another file takes its place") {
        const QString other = file("12_A/other.part");
        QVERIFY(writeFile(other, "damaged"));
        QVERIFY(setModificationTime(other, 1700000000));
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    } else if (then == u"its record is forgotten") {
        QCOMPARE(log->forget(path), ForgetResult::removed);
        QVERIFY(log->failedFiles().files.isEmpty());
    } else {
        const std::unique_ptr<ProcessLogSession> session = log->openSession();
        QVERIFY(session);
        FailingFiles(*session, m_memory).noteSuccess(path);
        QCOMPARE(session->lookUpFailure(path).failure, std::nullopt);
    }
    QCOMPARE(heldBackUntil(*log, path), std::nullopt);
    QCOMPARE(failOnce(*log, path), std::nullopt);
    QCOMPARE(log->failedFiles().files.first().failures, 1);
}

// A log that cannot take the failure records (here the table has become a
// view) still answers the rest: the watcher keeps the failures itself and
// holds the file back all the same.
void TestFailureBackoff::logThatRefusesFailuresLeavesThemToMemory()
{
    const std::shared_ptr<ProcessLog> log = newLog("SQLite");
    QVERIFY(executeSql(dbPath(), "DROP TABLE Korvane_Failed_Files; "
                                 "CREATE VIEW Korvane_Failed_Files AS SELECT '' AS file_path, 0 AS file_size, "
                                 "0 AS modified_ns, 0 AS inode, 0 AS failures, '' AS next_try WHERE 0"));
    const QString path = file("12_A/damaged.mp4");
    QVERIFY(writeFile(path, "damaged"));
    for (int failure = 1; failure <= 2; ++failure)
        QCOMPARE(failOnce(*log, path), std::nullopt);
    const QDateTime third = now();
    QCOMPARE(failOnce(*log, path), third.addSecs(60));
    QCOMPARE(m_memory.failedFiles.value(path).failures, 3);
    QCOMPARE(heldBackUntil(*log, path), third.addSecs(60));
    {
        // The log goes on recording encrypted files.
        const std::unique_ptr<ProcessLogSession> session = log->openSession();
        QVERIFY(session);
        QVERIFY(session->recordFile({"other.mp4", file("12_A/other.mp4"), "345", "12_A"}));
        FailingFiles(*session, m_memory).noteSuccess(path);
    }
    QVERIFY(m_memory.failedFiles.isEmpty());
    QCOMPARE(heldBackUntil(*log, path), std::nullopt);
}

// Through the watcher with the stand-in refusing the file: every second look
// for the first tries, then a minute's wait shown on the row and in the
// status, no packager run meanwhile; Encrypt again lets it go at once.
void TestFailureBackoff::watchingHoldsBackAFailingFileAndEncryptAgainLetsItGo()
{
    QVERIFY(writeFile(file("12_A/damaged.mp4"), "damaged"));
    auto state = makeState();
    ScopedEnvironment refusing("KORVANE_STANDIN_EXIT", "1");
    // Each pass moves the clock on by 2 s, the stable time: a look that
    // admits it, one that sees it again, and so on.
    QList<int> runsAfterEachPass;
    for (int pass = 0; pass < 6; ++pass) {
        runPass(*state);
        runsAfterEachPass << runCount(record());
    }
    QCOMPARE(runsAfterEachPass, (QList<int>{0, 1, 1, 2, 2, 3}));
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"damaged.mp4 failed"});
    const std::optional<QDateTime> nextTry = state->files().first().nextTryAt;
    QVERIFY(nextTry);
    QCOMPARE(*nextTry, ManualClock::wallStart().addSecs(5 * 2 + 60).toUTC());
    QCOMPARE(state->status().backingOff, 1);
    QCOMPARE(state->status().nextRetry, nextTry);

    // Held back for the minute: passes look, and run nothing.
    while (m_clock->wallNow() < *nextTry) {
        runPass(*state);
        QCOMPARE(runCount(record()), 3);
        QCOMPARE(state->status().backingOff, 1);
    }
    runPass(*state); // seen again at its time; the next look admits it
    runPass(*state);
    QCOMPARE(runCount(record()), 4);
    QCOMPARE(state->files().first().nextTryAt, ManualClock::wallStart().addSecs(5 * 2 + 60 + 2 + 2 * 60).toUTC());
    QCOMPARE(state->status().nextRetry, state->files().first().nextTryAt);

    // Encrypt again, with the packager mended: tried at the next looks.
    QSignalSpy finished(state.get(), &AutoEncryptionState::encryptAgainFinished);
    QVERIFY(state->encryptAgain(state->files().first().id));
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"damaged.mp4 pending"});
    QVERIFY(!state->files().first().nextTryAt);
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(finished.first().at(1).value<ForgetResult>(), ForgetResult::removed);
    QVERIFY(sqlRows(dbPath(), "SELECT * FROM Korvane_Failed_Files").isEmpty());
    qunsetenv("KORVANE_STANDIN_EXIT");
    runPass(*state);
    runPass(*state);
    QCOMPARE(runCount(record()), 5);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"damaged.mp4 completed"});
    QCOMPARE(state->status().backingOff, 0);
    QCOMPARE(state->status().nextRetry, std::nullopt);
}

QTEST_GUILESS_MAIN(TestFailureBackoff)
#include "tst_failurebackoff.moc"
