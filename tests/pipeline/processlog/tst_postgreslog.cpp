// The processing log in a shared PostgreSQL database, against a real server
// started for this test: the schema, the answers a pass relies on, and the
// claims and holds that keep several workers from doing the same work twice.

#include "Diagnostics.h"
#include "PgBouncer.h"
#include "PostgresCluster.h"
#include "PostgresConnection.h"
#include "PostgresLogFixture.h"
#include "PostgresProcessLog.h"
#include "ProcessLog.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QUrl>

#include <atomic>
#include <memory>
#include <thread>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

class TestPostgresLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void schemaIsMadeOnceWithItsVersion();
    void schemaNewerThanThisBuildIsRefused();
    void versionOneIsMigratedInPlace();
    void versionTwoGetsTheFleetViewInPlace();
    void watcherRowTellsWhatItsWatcherReports();
    void mappingsAndRecordsRoundTrip();
    void recordedFilesBelowAFolderAreItsPathsOnly_data();
    void recordedFilesBelowAFolderAreItsPathsOnly();
    void claimGoesToOneWorkerAtATime();
    void claimOnARecordedFileIsRefusedAndLeftFree();
    void lapsedClaimIsTakenOverAndRenewedOneIsNot();
    void endedSessionLeavesNoClaims();
    void keptClaimsOutliveTheSession();
    void holdMakesTheSecondWorkerWaitForTheMapping();
    void historyAndForget();
    void lostDatabaseIsUnusableUntilItIsBack();
    void unreachableDatabaseIsUnusableAndHidesThePassword_data();
    void unreachableDatabaseIsUnusableAndHidesThePassword();
    void addressOpensTheSharedLogWithItsOptions();
    void shownAddressHidesEverySecret_data();
    void shownAddressHidesEverySecret();
    void statementGoesOnOnAFreshConnection_data();
    void statementGoesOnOnAFreshConnection();
    void lostClaimIsNoticed_data();
    void lostClaimIsNoticed();
    void holdGoesWithItsConnection();
    void pooledWorkersShareTheLog_data();
    void pooledWorkersShareTheLog();

private:
    std::shared_ptr<PostgresProcessLog> newLog(std::chrono::milliseconds lease = kDefaultClaimLease)
    {
        auto log = std::make_shared<PostgresProcessLog>(m_postgres.uri(), ProcessLogOptions{lease});
        log->prepare();
        return log;
    }

    // Ends every connection the log's workers have to the test's database,
    // waiting until each server process is gone.
    bool endWorkerConnections()
    {
        return execute(m_postgres.adminUri(),
                       QStringLiteral("SELECT pg_terminate_backend(pid, 60000) FROM pg_stat_activity "
                                      "WHERE datname = '%1' AND application_name = 'korvane'")
                           .arg(m_postgres.databaseName()));
    }

    PostgresLogFixture m_postgres{QStringLiteral("log")};
};

void TestPostgresLog::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
}

void TestPostgresLog::init()
{
    // A database of its own for every test function.
    QString error;
    QVERIFY2(m_postgres.newDatabase(&error), qPrintable(error));
}

void TestPostgresLog::schemaIsMadeOnceWithItsVersion()
{
    DiagnosticCapture capture;
    newLog();
    newLog(); // a second worker starting finds it made
    QCOMPARE(capture.lines(),
             QStringList({"✅ Folder license mapping table is ready", "✅ File processing record table is ready",
                          "✅ Folder license mapping table is ready", "✅ File processing record table is ready"}));
    QCOMPARE(rowsOf(m_postgres.uri(), "SELECT version FROM korvane_schema"),
             QList<QStringList>{{QString::number(PostgresProcessLog::kSchemaVersion)}});
    const QList<QStringList> columns =
        rowsOf(m_postgres.uri(), "SELECT table_name, column_name FROM information_schema.columns "
                                 "WHERE table_name IN ('folder_license_map', 'file_process_details') "
                                 "ORDER BY table_name, ordinal_position");
    QStringList names;
    for (const QStringList &row : columns)
        names << row.join(u'.');
    QCOMPARE(names,
             QStringList({"file_process_details.file_id", "file_process_details.file_name",
                          "file_process_details.file_path", "file_process_details.profile_id",
                          "file_process_details.license_profile", "file_process_details.process_time",
                          "folder_license_map.id", "folder_license_map.folder_name", "folder_license_map.folder_path",
                          "folder_license_map.license_id", "folder_license_map.license_name",
                          "folder_license_map.product_id", "folder_license_map.encrypted_profile_id"}));
}

void TestPostgresLog::schemaNewerThanThisBuildIsRefused()
{
    newLog();
    QVERIFY(execute(m_postgres.uri(), "UPDATE korvane_schema SET version = 7"));
    PostgresProcessLog log(m_postgres.uri());
    QString problem;
    QVERIFY(!log.openSession(&problem));
    QVERIFY2(problem.contains("version 7"), qPrintable(problem));
    QVERIFY(!log.history({}).readable);
}

// A database made by a version-1 tool gets the provisioning table; its rows
// stay as they were.
void TestPostgresLog::versionOneIsMigratedInPlace()
{
    newLog();
    QVERIFY(execute(m_postgres.uri(), "DROP TABLE korvane_folder_provisioning; DROP TABLE korvane_failed_files; "
                                      "DELETE FROM korvane_schema; INSERT INTO korvane_schema (version) VALUES (1); "
                                      "INSERT INTO folder_license_map (folder_name, folder_path, license_id) "
                                      "VALUES ('12_A', '/w/12_A', '345')"));
    const auto log = newLog();
    const auto session = log->openSession();
    QVERIFY(session);
    QCOMPARE(rowsOf(m_postgres.uri(), "SELECT max(version) FROM korvane_schema"),
             QList<QStringList>{{QString::number(PostgresProcessLog::kSchemaVersion)}});
    QCOMPARE(session->lookUpFolder("/w/12_A").license->licenseId, "345");
    QVERIFY(session->lookUpFailure("/w/12_A/a.mp4").readable);
    const ProvisioningLookup none = session->lookUpProvisioning("/w/13_B");
    QVERIFY(none.readable);
    QVERIFY(!none.provisioning);
    FolderProvisioning intent{"/w/13_B", "13_B", "13", "", "", 0, QDateTime()};
    QVERIFY(session->storeProvisioning(intent));
    QCOMPARE(session->lookUpProvisioning("/w/13_B").provisioning, intent);
    intent.licenseId = "346";
    intent.attempts = 3;
    intent.nextAttempt = QDateTime::fromMSecsSinceEpoch(1790000000123, QTimeZone::utc());
    QVERIFY(session->storeProvisioning(intent));
    QCOMPARE(session->lookUpProvisioning("/w/13_B").provisioning, intent);
    // The mapping and the end of the provisioning are one step.
    QVERIFY(session->recordFolder({"13_B", "/w/13_B", "346", "13", "EP-346"}));
    QVERIFY(!session->lookUpProvisioning("/w/13_B").provisioning);
}

// A database made by a version-2 tool keeps its watchers' rows and claims;
// they read as watching, with nothing reported yet.
void TestPostgresLog::versionTwoGetsTheFleetViewInPlace()
{
    newLog();
    QVERIFY(execute(m_postgres.uri(),
                    "ALTER TABLE korvane_watchers DROP COLUMN state, DROP COLUMN look_interval_ms, "
                    "DROP COLUMN encrypted_total, DROP COLUMN failed_total, DROP COLUMN encrypted_hour, "
                    "DROP COLUMN failed_hour, DROP COLUMN in_flight, DROP COLUMN last_failure_file, "
                    "DROP COLUMN last_failure_reason; "
                    "ALTER TABLE korvane_file_claims DROP COLUMN taken; "
                    "DELETE FROM korvane_schema; INSERT INTO korvane_schema (version) VALUES (2); "
                    "INSERT INTO korvane_watchers (worker, host, process_id, watched_folder, output_folder, "
                    "library_id, library_path, live_until) "
                    "VALUES ('h/1/a', 'h', 1, '/w', '/o', 'lib', '', now() + interval '1 hour'); "
                    "INSERT INTO korvane_file_claims (file_path, worker, lease_until) "
                    "VALUES ('lib:/a.mp4', 'h/1/a', now() + interval '1 hour')"));
    const auto log = newLog();
    const FleetView fleet = log->fleet();
    QVERIFY2(fleet.readable, qPrintable(fleet.problem));
    QCOMPARE(rowsOf(m_postgres.uri(), "SELECT max(version) FROM korvane_schema"),
             QList<QStringList>{{QString::number(PostgresProcessLog::kSchemaVersion)}});
    QCOMPARE(fleet.watchers.size(), 1);
    QCOMPARE(fleet.watchers.first().watchedFolder, "/w");
    QCOMPARE(fleet.watchers.first().report.state, WatcherState::watching);
    QCOMPARE(fleet.watchers.first().report, WatcherReport{});
    QCOMPARE(fleet.totals.claimsHeld, 1);
    QVERIFY(fleet.totals.oldestClaimAge);
}

// One statement at each look carries the report; stopping keeps the row.
void TestPostgresLog::watcherRowTellsWhatItsWatcherReports()
{
    QTemporaryDir watched;
    QVERIFY(watched.isValid());
    const auto log = newLog();
    QCOMPARE(log->registerWatcher({watched.path(), "/out", std::chrono::seconds(7)}).outcome,
             WatcherStart::Outcome::registered);
    const QDateTime started = QDateTime::fromSecsSinceEpoch(1790000000);
    WatcherReport report;
    report.state = WatcherState::shareGone;
    report.encryptedSinceStart = 12;
    report.failedSinceStart = 3;
    report.encryptedLastHour = 2;
    report.failedLastHour = 1;
    report.inFlight = {{watched.path() + "/a \"b\".mp4", started}};
    report.lastFailureFile = watched.path() + "/c.mp4";
    report.lastFailureReason = "exit status 3";
    log->reportWatcher(report);
    QCOMPARE(log->refreshWatcher().outcome, WatcherStart::Outcome::registered);
    FleetView fleet = log->fleet();
    QVERIFY2(fleet.readable, qPrintable(fleet.problem));
    QCOMPARE(fleet.watchers.size(), 1);
    const RegisteredWatcher &row = fleet.watchers.first();
    QCOMPARE(row.report, report);
    QCOMPARE(row.watchedFolder, watched.path());
    QCOMPARE(row.outputFolder, "/out");
    QCOMPARE(row.lookInterval, std::chrono::milliseconds(7000));
    QCOMPARE(row.processId, qint64(QCoreApplication::applicationPid()));
    log->unregisterWatcher();
    fleet = log->fleet();
    QCOMPARE(fleet.watchers.size(), 1);
    QCOMPARE(fleet.watchers.first().report.state, WatcherState::stopped);
    QVERIFY(fleet.watchers.first().report.inFlight.isEmpty());
    QVERIFY(log->liveWatchers()->isEmpty());
}

void TestPostgresLog::mappingsAndRecordsRoundTrip()
{
    const auto log = newLog();
    const auto session = log->openSession();
    QVERIFY(session);
    FolderLookup lookup = session->lookUpFolder("/w/12_A");
    QVERIFY(lookup.readable);
    QVERIFY(!lookup.mapped);
    QVERIFY(session->recordFolder({"12_A", "/w/12_A", "345", "12", "EP-345"}));
    lookup = session->lookUpFolder("/w/12_A");
    QVERIFY(lookup.mapped);
    QVERIFY(lookup.license);
    QCOMPARE(lookup.license->licenseId, "345");
    QCOMPARE(lookup.license->packagerParameter, "EP-345");
    // A second mapping for the same folder is refused by the unique key.
    QVERIFY(!session->recordFolder({"12_A", "/w/12_A", "999", "12", "EP-999"}));
    QCOMPARE(session->folderNameForLicense("345"), "12_A");
    QCOMPARE(session->folderNameForLicense("nope"), QString());

    // Text that would be SQL if it were spliced in stays text.
    const QString odd = "/w/12_A/it's'; DROP TABLE file_process_details; --.mp4";
    QVERIFY(!session->isFileRecorded(odd));
    QVERIFY(session->recordFile({"x.mp4", odd, "345", "12_A"}));
    QVERIFY(session->isFileRecorded(odd));
    QVERIFY(!session->recordFile({"x.mp4", odd, "345", "12_A"}));
    const QList<QStringList> rows{{odd, "345", "12_A"}};
    QCOMPARE(rowsOf(m_postgres.uri(), "SELECT file_path, profile_id, license_profile FROM file_process_details"), rows);
}

void TestPostgresLog::recordedFilesBelowAFolderAreItsPathsOnly_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("plain folder") << "/w/a" << QStringList{"/w/a/1.mp4", "/w/a/deep/2.mp4"};
    QTest::newRow("neighbours sharing the name's start are left out") << "/w/a b" << QStringList{"/w/a b/3.mp4"};
    QTest::newRow("non-ASCII name") << "/w/课程" << QStringList{"/w/课程/4.mp4"};
    QTest::newRow("folder without records") << "/w/none" << QStringList{};
}

void TestPostgresLog::recordedFilesBelowAFolderAreItsPathsOnly()
{
    QFETCH(QString, folder);
    QFETCH(QStringList, expected);
    const auto log = newLog();
    const auto session = log->openSession();
    const QStringList recorded{"/w/a/1.mp4", "/w/a/deep/2.mp4", "/w/a b/3.mp4",   "/w/a0.mp4", "/w/a-/x.mp4",
                               "/w/a.mp4",   "/w/课程/4.mp4",   "/w/课程0/5.mp4", "/w/A/6.mp4"};
    for (const QString &path : recorded)
        QVERIFY(session->recordFile({"f", path, "1", "F"}));
    const std::optional<QSet<QString>> below = session->recordedFilesBelow(folder);
    QVERIFY(below);
    QCOMPARE(*below, QSet<QString>(expected.cbegin(), expected.cend()));
}

void TestPostgresLog::claimGoesToOneWorkerAtATime()
{
    const auto first = newLog();
    const auto second = newLog();
    const auto a = first->openSession();
    const auto b = second->openSession();
    QVERIFY(a && b);
    QCOMPARE(a->claimFile("/w/a/1.mp4"), FileClaim::granted);
    QCOMPARE(a->claimFile("/w/a/1.mp4"), FileClaim::granted); // its own claim again
    QCOMPARE(b->claimFile("/w/a/1.mp4"), FileClaim::taken);
    QCOMPARE(b->claimFile("/w/a/2.mp4"), FileClaim::granted);
    a->releaseFile("/w/a/1.mp4");
    QCOMPARE(b->claimFile("/w/a/1.mp4"), FileClaim::granted);
    QCOMPARE(a->claimFile("/w/a/1.mp4"), FileClaim::taken);
    // Recording ends the claim in the same step.
    QVERIFY(b->recordFile({"1.mp4", "/w/a/1.mp4", "345", "A"}));
    const QList<QStringList> left{{"/w/a/2.mp4"}};
    QCOMPARE(rowsOf(m_postgres.uri(), "SELECT file_path FROM korvane_file_claims ORDER BY 1"), left);
}

void TestPostgresLog::claimOnARecordedFileIsRefusedAndLeftFree()
{
    const auto log = newLog();
    const auto session = log->openSession();
    QVERIFY(session->recordFile({"1.mp4", "/w/a/1.mp4", "345", "A"}));
    QCOMPARE(session->claimFile("/w/a/1.mp4"), FileClaim::taken);
    QCOMPARE(rowsOf(m_postgres.uri(), "SELECT count(*) FROM korvane_file_claims"), QList<QStringList>{{"0"}});
}

void TestPostgresLog::lapsedClaimIsTakenOverAndRenewedOneIsNot()
{
    // A lease runs out in the server's time; the test moves a claim's end
    // into the past rather than wait for it.
    const auto holder = newLog(1s);
    const auto other = newLog(1s);
    const auto a = holder->openSession();
    const auto b = other->openSession();
    const auto lapse = [&](const QString &path) {
        return execute(m_postgres.uri(), "UPDATE korvane_file_claims SET lease_until = now() - interval '1 second' "
                                         "WHERE file_path = '"
                                             + path + "'");
    };
    // A worker that stopped renewing (killed, say) loses its claim.
    QCOMPARE(a->claimFile("/w/a/lapsed.mp4"), FileClaim::granted);
    QCOMPARE(b->claimFile("/w/a/lapsed.mp4"), FileClaim::taken);
    QVERIFY(lapse("/w/a/lapsed.mp4"));
    QCOMPARE(b->claimFile("/w/a/lapsed.mp4"), FileClaim::granted);
    const QList<QStringList> takenOver{{other->workerName()}};
    QCOMPARE(rowsOf(m_postgres.uri(), "SELECT worker FROM korvane_file_claims WHERE file_path = '/w/a/lapsed.mp4'"),
             takenOver);
    QVERIFY(holder->workerName() != other->workerName());

    // A renewal moves the end of every claim the worker holds forward again.
    QCOMPARE(a->claimFile("/w/a/kept.mp4"), FileClaim::granted);
    QVERIFY(lapse("/w/a/kept.mp4"));
    QVERIFY(a->renewClaims());
    QCOMPARE(b->claimFile("/w/a/kept.mp4"), FileClaim::taken);
    QCOMPARE(a->claimRenewalInterval(), std::optional<std::chrono::milliseconds>(250ms));
}

void TestPostgresLog::endedSessionLeavesNoClaims()
{
    const auto log = newLog();
    {
        const auto session = log->openSession();
        QCOMPARE(session->claimFile("/w/a/1.mp4"), FileClaim::granted);
        QCOMPARE(session->claimFile("/w/a/2.mp4"), FileClaim::granted);
    }
    QCOMPARE(rowsOf(m_postgres.uri(), "SELECT count(*) FROM korvane_file_claims"), QList<QStringList>{{"0"}});
    // The session's connection is handed to the next session.
    QVERIFY(log->openSession());
}

// Claims kept for records still to come stay with the worker when its
// session ends, and only those, whatever their paths hold; the next session
// keeps them again.
void TestPostgresLog::keptClaimsOutliveTheSession()
{
    const auto log = newLog();
    const auto other = newLog();
    const QStringList kept = {"/w/a/quote \" and, comma.mp4", "/w/a/back\\slash {brace}.mp4", "/w/a/NULL"};
    {
        const auto session = log->openSession();
        for (const QString &path : kept)
            QCOMPARE(session->claimFile(path), FileClaim::granted);
        QCOMPARE(session->claimFile("/w/a/done with.mp4"), FileClaim::granted);
        for (const QString &path : kept)
            QVERIFY(session->keepClaim(path));
    }
    QStringList left;
    for (const QStringList &row :
         rowsOf(m_postgres.uri(), "SELECT file_path FROM korvane_file_claims ORDER BY file_path"))
        left << row.value(0);
    QStringList expected = kept;
    expected.sort();
    QCOMPARE(left, expected);
    for (const QString &path : kept)
        QCOMPARE(other->openSession()->claimFile(path), FileClaim::taken);
    {
        const auto session = log->openSession();
        QVERIFY(session->keepClaim(kept.first())); // renewed, still this worker's
    }
    QCOMPARE(rowsOf(m_postgres.uri(), "SELECT count(*) FROM korvane_file_claims"), QList<QStringList>{{"1"}});
}

void TestPostgresLog::holdMakesTheSecondWorkerWaitForTheMapping()
{
    const auto first = newLog();
    const auto second = newLog();
    const auto a = first->openSession();
    std::unique_ptr<FolderHold> hold = a->holdFolder("/w/12_A");
    QVERIFY(hold);

    std::atomic<bool> sawMapping{false};
    std::thread waiter([&] {
        const auto b = second->openSession();
        const std::unique_ptr<FolderHold> held = b->holdFolder("/w/12_A");
        sawMapping = held && b->lookUpFolder("/w/12_A").mapped;
    });
    // The second worker is waiting on the lock before the first one records.
    QTRY_VERIFY_WITH_TIMEOUT(
        rowsOf(m_postgres.uri(), "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")
            == QList<QStringList>{{"1"}},
        60000);
    QVERIFY(a->recordFolder({"12_A", "/w/12_A", "345", "12", "EP"}));
    hold.reset();
    waiter.join();
    QVERIFY(sawMapping);
    // Another folder is never held up by this one.
    const std::unique_ptr<FolderHold> again = a->holdFolder("/w/12_A");
    QVERIFY(second->openSession()->holdFolder("/w/13_B"));
}

void TestPostgresLog::historyAndForget()
{
    const auto log = newLog();
    {
        const auto session = log->openSession();
        QVERIFY(session->recordFile({"1.mp4", "/w/a/1.mp4", "345", "A"}));
        QVERIFY(session->recordFile({"2.mp4", "/w/b/2.mp4", "346", "B"}));
    }
    QVERIFY(execute(m_postgres.uri(), "UPDATE file_process_details SET process_time = '2026-01-02 10:00:00+00' "
                                      "WHERE file_path = '/w/a/1.mp4'"));
    History all = log->history({});
    QVERIFY(all.readable);
    QCOMPARE(all.records.size(), 2);
    QCOMPARE(all.records.at(0).filePath, "/w/b/2.mp4"); // newest first
    QCOMPARE(all.records.at(1).time,
             QDateTime(QDate(2026, 1, 2), QTime(10, 0), Qt::UTC).toLocalTime().toString("yyyy-MM-dd HH:mm:ss"));
    QCOMPARE(log->history({QStringLiteral("A"), std::nullopt}).records.size(), 1);
    QCOMPARE(log->history({std::nullopt, QDate::currentDate()}).records.size(), 1);

    QCOMPARE(log->forget("/w/a/1.mp4"), ForgetResult::removed);
    QCOMPARE(log->forget("/w/a/1.mp4"), ForgetResult::noRecord);
    QCOMPARE(log->history({}).records.size(), 1);
}

void TestPostgresLog::lostDatabaseIsUnusableUntilItIsBack()
{
    const auto log = newLog();
    QVERIFY(log->openSession()); // leaves its connection idle for the next pass
    const QString name = m_postgres.databaseName();
    const QString admin = m_postgres.adminUri();
    const QString endConnections =
        QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '%1'").arg(name);

    // The server ended the idle connection: the next session connects again.
    QVERIFY(execute(admin, endConnections));
    auto session = log->openSession();
    QVERIFY(session);
    QVERIFY(session->lookUpFolder("/w/12_A").readable);
    session.reset();

    // The database is gone for a while: no session, and a reason, each time.
    QVERIFY(execute(admin, endConnections));
    QVERIFY(execute(admin, QStringLiteral("ALTER DATABASE %1 RENAME TO away").arg(name)));
    QString problem;
    QVERIFY(!log->openSession(&problem));
    QVERIFY2(problem.contains(name), qPrintable(problem));
    QVERIFY(!log->openSession());
    QVERIFY(execute(admin, QStringLiteral("ALTER DATABASE away RENAME TO %1").arg(name)));
    QVERIFY(log->openSession());
}

void TestPostgresLog::unreachableDatabaseIsUnusableAndHidesThePassword_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("shown");
    const QString socket = QString::fromLatin1(QUrl::toPercentEncoding(m_postgres.cluster().folder()));
    QTest::newRow("missing database, password in the user part")
        << QStringLiteral("postgresql://korvane:s3cr3t-pw@/nodb?host=%1&port=%2")
               .arg(socket)
               .arg(PostgresCluster::kPort)
        << QStringLiteral("postgresql://korvane@/nodb?host=%1&port=%2").arg(socket).arg(PostgresCluster::kPort);
    QTest::newRow("no server there, password as a parameter")
        << QStringLiteral("postgresql:///db?host=/nonexistent&password=s3cr3t-pw")
        << QStringLiteral("postgresql:///db?host=/nonexistent");
}

void TestPostgresLog::unreachableDatabaseIsUnusableAndHidesThePassword()
{
    QFETCH(QString, uri);
    QFETCH(QString, shown);
    PostgresProcessLog log(uri);
    QCOMPARE(log.location(), shown);
    QString problem;
    DiagnosticCapture capture;
    log.prepare();
    QVERIFY(!log.openSession(&problem));
    QCOMPARE(capture.lines(), QStringList{"❌ Unable to open database"});
    QVERIFY(!problem.isEmpty());
    QVERIFY(!problem.contains("s3cr3t"));
    const History history = log.history({});
    QVERIFY(!history.readable);
    QVERIFY(!history.problem.isEmpty());
    QCOMPARE(log.forget("/w/a/1.mp4"), ForgetResult::logUnusable);
}

void TestPostgresLog::addressOpensTheSharedLogWithItsOptions()
{
    const std::shared_ptr<ProcessLog> log = openProcessLog(m_postgres.uri(), ProcessLogOptions{8s});
    QVERIFY(dynamic_cast<PostgresProcessLog *>(log.get()));
    log->prepare();
    const std::unique_ptr<ProcessLogSession> session = log->openSession();
    QVERIFY(session);
    QVERIFY(session->isShared());
    // The lease given is the one renewed: four times within it.
    QCOMPARE(session->claimRenewalInterval(), std::optional<std::chrono::milliseconds>(2s));
}

void TestPostgresLog::shownAddressHidesEverySecret_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("secret");
    QTest::newRow("password in the user part") << "postgresql://ana:pw1@db.example/log"
                                               << "postgresql://ana@db.example/log" << true;
    QTest::newRow("password parameter") << "postgresql://db.example/log?password=pw1&sslmode=require"
                                        << "postgresql://db.example/log?sslmode=require" << true;
    QTest::newRow("sslpassword parameter") << "postgres://db.example/log?sslmode=verify-full&sslpassword=pw1"
                                           << "postgres://db.example/log?sslmode=verify-full" << true;
    QTest::newRow("key holding pass in another case")
        << "postgresql://db.example/log?MyPassPhrase=pw1&application_name=a&PASSWORD=pw1"
        << "postgresql://db.example/log?application_name=a" << true;
    QTest::newRow("percent-encoded key, the only parameter") << "postgresql://db.example/log?pass%77ord=pw1"
                                                             << "postgresql://db.example/log" << true;
    QTest::newRow("both at once") << "POSTGRESQL://ana:pw1@db.example:5433/log?sslpassword=pw1&port=5433"
                                  << "postgresql://ana@db.example:5433/log?port=5433" << true;
    QTest::newRow("nothing secret") << "postgresql://ana@db.example:5433/log?sslmode=require"
                                    << "postgresql://ana@db.example:5433/log?sslmode=require" << false;
    QTest::newRow("a SQLite file whose name holds pass") << "/srv/passwords/log.db" << QString() << false;
}

void TestPostgresLog::shownAddressHidesEverySecret()
{
    QFETCH(QString, uri);
    QFETCH(QString, shown);
    QFETCH(bool, secret);
    QCOMPARE(holdsPassword(uri), secret);
    if (shown.isNull())
        return;
    QCOMPARE(withoutPassword(uri), shown);
    QCOMPARE(PostgresProcessLog(uri).location(), shown);
    QVERIFY(!withoutPassword(uri).contains("pw1"));
}

void TestPostgresLog::statementGoesOnOnAFreshConnection_data()
{
    QTest::addColumn<QString>("statement");
    for (const char *statement : {"read", "claim", "renewal", "release", "record"})
        QTest::newRow(statement) << QString::fromLatin1(statement);
}

void TestPostgresLog::statementGoesOnOnAFreshConnection()
{
    QFETCH(QString, statement);
    // Leases long enough never to run out by themselves here.
    const auto log = newLog(60s);
    const auto other = newLog(60s);
    const auto session = log->openSession();
    QVERIFY(session);
    const QString path = QStringLiteral("/w/a/1.mp4");
    const auto claimsOn = [&] {
        return rowsOf(m_postgres.uri(), "SELECT worker FROM korvane_file_claims WHERE file_path = '/w/a/1.mp4'");
    };
    if (statement != u"claim" && statement != u"read")
        QCOMPARE(session->claimFile(path), FileClaim::granted);
    if (statement == u"renewal")
        QVERIFY(execute(m_postgres.uri(), "UPDATE korvane_file_claims SET lease_until = now() - interval '1 second'"));

    // The server ends the session's connection between two statements, as
    // pg_terminate_backend or a restart does.
    DiagnosticCapture capture;
    QVERIFY(endWorkerConnections());
    if (statement == u"read") {
        QVERIFY(session->lookUpFolder("/w/12_A").readable);
    } else if (statement == u"claim") {
        QCOMPARE(session->claimFile(path), FileClaim::granted);
        QCOMPARE(claimsOn(), QList<QStringList>{{log->workerName()}});
    } else if (statement == u"renewal") {
        QVERIFY(session->renewClaims());
        QCOMPARE(other->openSession()->claimFile(path), FileClaim::taken);
        QVERIFY(session->holdsClaim(path));
    } else if (statement == u"release") {
        session->releaseFile(path);
        QVERIFY(claimsOn().isEmpty());
    } else {
        QVERIFY(session->recordFile({"1.mp4", path, "345", "A"}));
        QVERIFY(claimsOn().isEmpty());
        QCOMPARE(rowsOf(m_postgres.uri(), "SELECT count(*) FROM file_process_details"), QList<QStringList>{{"1"}});
    }
    // The session keeps the new connection: no second reconnect.
    QVERIFY(session->recordedFilesBelow("/w/a"));
    QCOMPARE(capture.count("⚠️ The connection to the processing log was lost; going on with a new one"), 1);
    QCOMPARE(session->failure(), QString());
}

void TestPostgresLog::lostClaimIsNoticed_data()
{
    QTest::addColumn<bool>("takenOver"); // else the row went
    QTest::addColumn<bool>("reconnect");
    QTest::newRow("taken over once its lease ran out") << true << false;
    QTest::newRow("taken over, then the connection lost") << true << true;
    QTest::newRow("ended by someone else") << false << false;
    QTest::newRow("ended by someone else, then the connection lost") << false << true;
}

void TestPostgresLog::lostClaimIsNoticed()
{
    QFETCH(bool, takenOver);
    QFETCH(bool, reconnect);
    const auto holder = newLog(60s);
    const auto other = newLog(60s);
    const auto a = holder->openSession();
    const auto b = other->openSession();
    QCOMPARE(a->claimFile("/w/a/lost.mp4"), FileClaim::granted);
    QCOMPARE(a->claimFile("/w/a/kept.mp4"), FileClaim::granted);
    if (takenOver) {
        QVERIFY(execute(m_postgres.uri(), "UPDATE korvane_file_claims SET lease_until = now() - interval '1 second' "
                                          "WHERE file_path = '/w/a/lost.mp4'"));
        QCOMPARE(b->claimFile("/w/a/lost.mp4"), FileClaim::granted);
    } else {
        QVERIFY(execute(m_postgres.uri(), "DELETE FROM korvane_file_claims WHERE file_path = '/w/a/lost.mp4'"));
    }
    if (reconnect)
        QVERIFY(endWorkerConnections());
    DiagnosticCapture capture;
    QVERIFY(a->renewClaims());
    QVERIFY(!a->holdsClaim("/w/a/lost.mp4"));
    QVERIFY(a->holdsClaim("/w/a/kept.mp4"));
    QCOMPARE(b->holdsClaim("/w/a/lost.mp4"), takenOver);
    QVERIFY(capture.contains("⚠️ The claim on a file being encrypted was lost; another worker may take the file: "
                             "/w/a/lost.mp4"));
    // Still lost after the next renewal; a new claim on the file counts again.
    QVERIFY(a->renewClaims());
    QVERIFY(!a->holdsClaim("/w/a/lost.mp4"));
    if (!takenOver) {
        QCOMPARE(a->claimFile("/w/a/lost.mp4"), FileClaim::granted);
        QVERIFY(a->holdsClaim("/w/a/lost.mp4"));
    }
    QCOMPARE(a->failure(), QString());
}

void TestPostgresLog::holdGoesWithItsConnection()
{
    const auto first = newLog();
    const auto second = newLog();
    const auto a = first->openSession();
    const QString inTransaction =
        QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = '%1' AND state = 'idle in transaction'")
            .arg(m_postgres.databaseName());
    std::unique_ptr<FolderHold> hold = a->holdFolder("/w/12_A");
    QVERIFY(hold);
    // The lock is a transaction's, on a connection apart from the session's,
    // which goes on working meanwhile.
    QCOMPARE(rowsOf(m_postgres.uri(), inTransaction), QList<QStringList>{{"1"}});
    QVERIFY(a->lookUpFolder("/w/12_A").readable);
    hold.reset();
    QCOMPARE(rowsOf(m_postgres.uri(), inTransaction), QList<QStringList>{{"0"}});

    // A hold whose connection the server ended is gone: another worker gets
    // the folder at once, and letting go of the dead one harms nothing.
    hold = a->holdFolder("/w/12_A");
    QVERIFY(hold);
    QVERIFY(endWorkerConnections());
    const auto b = second->openSession();
    QVERIFY(b->holdFolder("/w/12_A"));
    hold.reset();
    QVERIFY(a->lookUpFolder("/w/12_A").readable);
    QVERIFY(a->holdFolder("/w/12_A"));
    QCOMPARE(a->failure(), QString());
}

void TestPostgresLog::pooledWorkersShareTheLog_data()
{
    QTest::addColumn<bool>("transactionPooling"); // else session pooling
    QTest::newRow("transaction pooling") << true;
    QTest::newRow("session pooling") << false;
}

void TestPostgresLog::pooledWorkersShareTheLog()
{
    QFETCH(bool, transactionPooling);
    PgBouncer pooler(m_postgres.cluster(),
                     transactionPooling ? PgBouncer::PoolMode::transaction : PgBouncer::PoolMode::session);
    QString error;
    QVERIFY2(pooler.start(&error), qPrintable(error));
    const QString pooled = pooler.connectionUri(m_postgres.databaseName());
    const auto first = std::make_shared<PostgresProcessLog>(pooled);
    const auto second = std::make_shared<PostgresProcessLog>(pooled);
    first->prepare();
    second->prepare();
    const auto a = first->openSession();
    const auto b = second->openSession();
    QVERIFY2(a && b, qPrintable(pooler.log()));

    // The two workers' statements take turns on the pooler's connections.
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(a->lookUpFolder("/w/12_A").readable, qPrintable(pooler.log()));
        QVERIFY(b->lookUpFolder("/w/12_A").readable);
        QVERIFY(a->recordedFilesBelow("/w/12_A"));
        QVERIFY(b->recordedFilesBelow("/w/12_A"));
    }
    // One provisions under the hold while the other waits for it.
    std::unique_ptr<FolderHold> hold = a->holdFolder("/w/12_A");
    QVERIFY(hold);
    std::atomic<bool> sawMapping{false};
    std::thread waiter([&] {
        const std::unique_ptr<FolderHold> held = b->holdFolder("/w/12_A");
        sawMapping = held && b->lookUpFolder("/w/12_A").mapped;
    });
    QTRY_VERIFY_WITH_TIMEOUT(
        rowsOf(m_postgres.uri(), "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")
            == QList<QStringList>{{"1"}},
        60000);
    QVERIFY(a->recordFolder({"12_A", "/w/12_A", "345", "12", "EP"}));
    hold.reset();
    waiter.join();
    QVERIFY(sawMapping);

    QCOMPARE(a->claimFile("/w/12_A/1.mp4"), FileClaim::granted);
    QCOMPARE(b->claimFile("/w/12_A/1.mp4"), FileClaim::taken);
    QCOMPARE(b->claimFile("/w/12_A/2.mp4"), FileClaim::granted);
    QVERIFY(a->renewClaims());
    QVERIFY(b->renewClaims());
    QVERIFY(a->holdsClaim("/w/12_A/1.mp4"));
    QVERIFY(a->recordFile({"1.mp4", "/w/12_A/1.mp4", "345", "12_A"}));
    QVERIFY(b->recordFile({"2.mp4", "/w/12_A/2.mp4", "345", "12_A"}));
    QCOMPARE(a->recordedFilesBelow("/w/12_A"), std::optional<QSet<QString>>({"/w/12_A/1.mp4", "/w/12_A/2.mp4"}));
    QCOMPARE(first->history({}).records.size(), 2);
    QCOMPARE(second->forget("/w/12_A/2.mp4"), ForgetResult::removed);
    QCOMPARE(a->failure(), QString());
    QCOMPARE(b->failure(), QString());
}

QTEST_GUILESS_MAIN(TestPostgresLog)
#include "tst_postgreslog.moc"
