// The failing files' table of the processing log on its own, on SQLite and
// PostgreSQL: what it keeps, and how a log made by an older version gets it.
// How watching uses it is tested with the watcher.

#include "Diagnostics.h"
#include "PostgresLogFixture.h"
#include "PostgresProcessLog.h"
#include "SqliteProcessLog.h"
#include "tst_auto_support.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <sqlite3.h>

#include <memory>

using namespace korvane;
using namespace korvane::testing;

class TestFailedFilesLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void sqliteRoundTripAndAnOlderLogGetsTheTable();
    void postgresVersionTwoGetsTheTable();

private:
    std::shared_ptr<PostgresProcessLog> postgresLog()
    {
        auto log = std::make_shared<PostgresProcessLog>(m_postgres.uri());
        log->prepare();
        return log;
    }

    PostgresLogFixture m_postgres{QStringLiteral("failed")};
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_sqlitePath;
};

void TestFailedFilesLog::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
}

void TestFailedFilesLog::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_sqlitePath = m_dir->filePath(QStringLiteral("FileProcessLogDB.db"));
    QString error;
    QVERIFY2(m_postgres.newDatabase(&error), qPrintable(error));
}

// A log made before the failing files' table gets it when a session opens,
// without a line of its own; the failures round-trip, and forgetting a file
// that only failed removes them.
void TestFailedFilesLog::sqliteRoundTripAndAnOlderLogGetsTheTable()
{
    SqliteProcessLog(m_sqlitePath).prepare();
    QVERIFY(sqlRows(m_sqlitePath, "SELECT 1 FROM Korvane_Failed_Files").isEmpty());
    {
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(m_sqlitePath).constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "DROP TABLE Korvane_Failed_Files", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    SqliteProcessLog log(m_sqlitePath);
    DiagnosticCapture capture;
    const std::unique_ptr<ProcessLogSession> session = log.openSession();
    QVERIFY(session);
    QVERIFY(capture.lines().isEmpty());
    QVERIFY(session->lookUpFailure("/w/12_A/a.mp4").readable);
    QVERIFY(!session->lookUpFailure("/w/12_A/a.mp4").failure);
    const FileFailure waiting{"/w/12_A/a.mp4",
                              7,
                              1700000000123456789,
                              42,
                              3,
                              QDateTime::fromMSecsSinceEpoch(1790000000123, QTimeZone::utc())};
    const FileFailure first{"/w/12_A/b.mp4", 9, 1700000000000000001, 43, 1, std::nullopt};
    QVERIFY(session->storeFailure(waiting));
    QVERIFY(session->storeFailure(first));
    QCOMPARE(session->lookUpFailure(waiting.filePath).failure, waiting);
    QCOMPARE(session->lookUpFailure(first.filePath).failure, first);
    const FailedFiles listed = log.failedFiles();
    QVERIFY(listed.readable);
    QCOMPARE(listed.files, (QList<FileFailure>{first, waiting})); // those tried at the next look first
    QCOMPARE(log.forget(waiting.filePath), ForgetResult::removed);
    QVERIFY(!session->lookUpFailure(waiting.filePath).failure);
    QVERIFY(session->clearFailure(first.filePath));
    QVERIFY(log.failedFiles().files.isEmpty());
    QCOMPARE(log.forget(first.filePath), ForgetResult::noRecord);
}

// A database of a version-2 tool gets the failing files' table in place;
// its rows stay as they were.
void TestFailedFilesLog::postgresVersionTwoGetsTheTable()
{
    postgresLog();
    QVERIFY(execute(m_postgres.uri(),
                    "DROP TABLE korvane_failed_files; DELETE FROM korvane_schema; "
                    "INSERT INTO korvane_schema (version) VALUES (2); "
                    "INSERT INTO file_process_details (file_name, file_path, profile_id, license_profile) "
                    "VALUES ('a.mp4', '/w/12_A/a.mp4', '345', '12_A')"));
    const auto log = postgresLog();
    const auto session = log->openSession();
    QVERIFY(session);
    QCOMPARE(rowsOf(m_postgres.uri(), "SELECT max(version) FROM korvane_schema"), QList<QStringList>{{"3"}});
    QVERIFY(session->isFileRecorded("/w/12_A/a.mp4"));
    QCOMPARE(rowsOf(m_postgres.uri(), "SELECT column_name, data_type, is_nullable FROM information_schema.columns "
                                      "WHERE table_name = 'korvane_failed_files' ORDER BY ordinal_position"),
             (QList<QStringList>{{"file_path", "text", "NO"},
                                 {"file_size", "bigint", "NO"},
                                 {"modified_ns", "bigint", "NO"},
                                 {"inode", "bigint", "NO"},
                                 {"failures", "integer", "NO"},
                                 {"next_try", "timestamp with time zone", "YES"},
                                 {"failed", "timestamp with time zone", "NO"}}));
    const FileFailure failure{"/w/12_A/b.mp4",
                              7,
                              1700000000123456789,
                              42,
                              3,
                              QDateTime::fromMSecsSinceEpoch(1790000000123, QTimeZone::utc())};
    QVERIFY(session->storeFailure(failure));
    QCOMPARE(session->lookUpFailure(failure.filePath).failure, failure);
    QVERIFY(session->clearFailure(failure.filePath));
    QVERIFY(!session->lookUpFailure(failure.filePath).failure);
}

QTEST_GUILESS_MAIN(TestFailedFilesLog)
#include "tst_failedfileslog.moc"
