// The processing log in a shared PostgreSQL database, against a real server
// started for this test: the schema, the answers a pass relies on, and the
// claims and holds that keep several workers from doing the same work twice.

#include "Diagnostics.h"
#include "PostgresCluster.h"
#include "PostgresProcessLog.h"
#include "ProcessLog.h"

#include <QTest>
#include <QTimeZone>
#include <QUrl>

#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// Every row of a query through a connection of the test's own, NULL as "<NULL>".
QList<QStringList> rowsOf(const QString &uri, const QString &sql)
{
    QList<QStringList> rows;
    PGconn *connection = PQconnectdb(uri.toUtf8().constData());
    if (PQstatus(connection) == CONNECTION_OK) {
        PGresult *result = PQexec(connection, sql.toUtf8().constData());
        for (int r = 0; r < PQntuples(result); ++r) {
            QStringList row;
            for (int c = 0; c < PQnfields(result); ++c)
                row << (PQgetisnull(result, r, c) ? QStringLiteral("<NULL>")
                                                  : QString::fromUtf8(PQgetvalue(result, r, c)));
            rows << row;
        }
        PQclear(result);
    }
    PQfinish(connection);
    return rows;
}

bool execute(const QString &uri, const QString &sql)
{
    PGconn *connection = PQconnectdb(uri.toUtf8().constData());
    bool ok = false;
    if (PQstatus(connection) == CONNECTION_OK) {
        PGresult *result = PQexec(connection, sql.toUtf8().constData());
        ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        PQclear(result);
    }
    PQfinish(connection);
    return ok;
}

} // namespace

class TestPostgresLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void schemaIsMadeOnceWithItsVersion();
    void schemaNewerThanThisBuildIsRefused();
    void versionOneIsMigratedInPlace();
    void mappingsAndRecordsRoundTrip();
    void recordedFilesBelowAFolderAreItsPathsOnly_data();
    void recordedFilesBelowAFolderAreItsPathsOnly();
    void claimGoesToOneWorkerAtATime();
    void claimOnARecordedFileIsRefusedAndLeftFree();
    void lapsedClaimIsTakenOverAndRenewedOneIsNot();
    void endedSessionLeavesNoClaims();
    void holdMakesTheSecondWorkerWaitForTheMapping();
    void historyAndForget();
    void lostDatabaseIsUnusableUntilItIsBack();
    void unreachableDatabaseIsUnusableAndHidesThePassword_data();
    void unreachableDatabaseIsUnusableAndHidesThePassword();
    void addressOpensTheSharedLogWithItsOptions();

private:
    std::shared_ptr<PostgresProcessLog> newLog(std::chrono::milliseconds lease = kDefaultClaimLease)
    {
        auto log = std::make_shared<PostgresProcessLog>(m_uri, ProcessLogOptions{lease});
        log->prepare();
        return log;
    }

    std::unique_ptr<PostgresCluster> m_cluster;
    QString m_uri;
    int m_database = 0;
};

void TestPostgresLog::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    m_cluster = std::make_unique<PostgresCluster>();
    QString error;
    QVERIFY2(m_cluster->start(&error), qPrintable(error));
}

void TestPostgresLog::init()
{
    // A database of its own for every test function.
    const QString name = QStringLiteral("log%1").arg(++m_database);
    QString error;
    QVERIFY2(m_cluster->createDatabase(name, &error), qPrintable(error));
    m_uri = m_cluster->connectionUri(name);
}

void TestPostgresLog::schemaIsMadeOnceWithItsVersion()
{
    DiagnosticCapture capture;
    newLog();
    newLog(); // a second worker starting finds it made
    QCOMPARE(capture.lines(),
             QStringList({"✅ Folder license mapping table is ready", "✅ File processing record table is ready",
                          "✅ Folder license mapping table is ready", "✅ File processing record table is ready"}));
    QCOMPARE(rowsOf(m_uri, "SELECT version FROM korvane_schema"), QList<QStringList>{{"2"}});
    const QList<QStringList> columns =
        rowsOf(m_uri, "SELECT table_name, column_name FROM information_schema.columns "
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
    QVERIFY(execute(m_uri, "UPDATE korvane_schema SET version = 7"));
    PostgresProcessLog log(m_uri);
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
    QVERIFY(execute(m_uri, "DROP TABLE korvane_folder_provisioning; DELETE FROM korvane_schema; "
                           "INSERT INTO korvane_schema (version) VALUES (1); "
                           "INSERT INTO folder_license_map (folder_name, folder_path, license_id) "
                           "VALUES ('12_A', '/w/12_A', '345')"));
    const auto log = newLog();
    const auto session = log->openSession();
    QVERIFY(session);
    QCOMPARE(rowsOf(m_uri, "SELECT max(version) FROM korvane_schema"), QList<QStringList>{{"2"}});
    QCOMPARE(session->lookUpFolder("/w/12_A").license->licenseId, "345");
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
    QCOMPARE(rowsOf(m_uri, "SELECT file_path, profile_id, license_profile FROM file_process_details"), rows);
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
    QCOMPARE(rowsOf(m_uri, "SELECT file_path FROM korvane_file_claims ORDER BY 1"), left);
}

void TestPostgresLog::claimOnARecordedFileIsRefusedAndLeftFree()
{
    const auto log = newLog();
    const auto session = log->openSession();
    QVERIFY(session->recordFile({"1.mp4", "/w/a/1.mp4", "345", "A"}));
    QCOMPARE(session->claimFile("/w/a/1.mp4"), FileClaim::taken);
    QCOMPARE(rowsOf(m_uri, "SELECT count(*) FROM korvane_file_claims"), QList<QStringList>{{"0"}});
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
        return execute(m_uri, "UPDATE korvane_file_claims SET lease_until = now() - interval '1 second' "
                              "WHERE file_path = '"
                                  + path + "'");
    };
    // A worker that stopped renewing (killed, say) loses its claim.
    QCOMPARE(a->claimFile("/w/a/lapsed.mp4"), FileClaim::granted);
    QCOMPARE(b->claimFile("/w/a/lapsed.mp4"), FileClaim::taken);
    QVERIFY(lapse("/w/a/lapsed.mp4"));
    QCOMPARE(b->claimFile("/w/a/lapsed.mp4"), FileClaim::granted);
    const QList<QStringList> takenOver{{other->workerName()}};
    QCOMPARE(rowsOf(m_uri, "SELECT worker FROM korvane_file_claims WHERE file_path = '/w/a/lapsed.mp4'"), takenOver);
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
    QCOMPARE(rowsOf(m_uri, "SELECT count(*) FROM korvane_file_claims"), QList<QStringList>{{"0"}});
    // The session's connection is handed to the next session.
    QVERIFY(log->openSession());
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
    QTRY_VERIFY_WITH_TIMEOUT(rowsOf(m_uri, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted")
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
    QVERIFY(execute(m_uri, "UPDATE file_process_details SET process_time = '2026-01-02 10:00:00+00' "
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
    const QString name = QStringLiteral("log%1").arg(m_database);
    const QString admin = m_cluster->connectionUri(QStringLiteral("postgres"));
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
    const QString socket = QString::fromLatin1(QUrl::toPercentEncoding(m_cluster->folder()));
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
    const std::shared_ptr<ProcessLog> log = openProcessLog(m_uri, ProcessLogOptions{8s});
    QVERIFY(dynamic_cast<PostgresProcessLog *>(log.get()));
    log->prepare();
    const std::unique_ptr<ProcessLogSession> session = log->openSession();
    QVERIFY(session);
    QVERIFY(session->isShared());
    // The lease given is the one renewed: four times within it.
    QCOMPARE(session->claimRenewalInterval(), std::optional<std::chrono::milliseconds>(2s));
}

QTEST_GUILESS_MAIN(TestPostgresLog)
#include "tst_postgreslog.moc"
