// The manual batches' files in the shared log: the version-3 step that
// makes their table in a database of version 2, and their rows read back.

#include "Diagnostics.h"
#include "PostgresLogFixture.h"
#include "PostgresProcessLog.h"
#include "ProcessLog.h"

#include <QTest>

#include <memory>

using namespace korvane;
using namespace korvane::testing;

class TestPostgresManualBatches : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void versionTwoGetsTheManualBatchesTable();

private:
    std::shared_ptr<PostgresProcessLog> newLog()
    {
        // Calling prepare() before the log is handed out means that a second newLog() on the same
        // database goes through the upgrade.
        auto log = std::make_shared<PostgresProcessLog>(m_postgres.uri());
        log->prepare();
        return log;
    }

    PostgresLogFixture m_postgres{QStringLiteral("manual")};
};

void TestPostgresManualBatches::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
}

void TestPostgresManualBatches::init()
{
    // Runs before each test function, so the one server started in initTestCase() serves a fresh
    // database each time.
    QString error;
    QVERIFY2(m_postgres.newDatabase(&error), qPrintable(error));
}

// A database of version 2 gets the manual batches' table; what it held stays.
void TestPostgresManualBatches::versionTwoGetsTheManualBatchesTable()
{
    {
        // The block ends this session and its log before the tables are changed by hand below.
        const auto log = newLog();
        const auto session = log->openSession();
        QVERIFY(session->recordFile({"1.mp4", "/w/a/1.mp4", "345", "A"}));
    }
    // Takes the database back to version 2: the table is dropped and 2 becomes the only version
    // row, while the record of 1.mp4 stays to be counted after the upgrade.
    QVERIFY(execute(m_postgres.uri(), "DROP TABLE korvane_manual_batch_files; DELETE FROM korvane_schema; "
                                      "INSERT INTO korvane_schema (version) VALUES (2)"));
    const auto log = newLog();
    // The maximum is asked for, so it does not matter whether the step adds a row 3 beside the 2
    // or replaces it.
    QCOMPARE(rowsOf(m_postgres.uri(), "SELECT max(version) FROM korvane_schema"), QList<QStringList>{{"3"}});
    QCOMPARE(log->history({}).records.size(), 1);
    QVERIFY(log->manualHistory().readable);
    QVERIFY(log->manualHistory().records.isEmpty());
    QString problem;
    QVERIFY2(log->recordManualFile({"/in/a.mp4", "/out/a_P.mp4", "7", "Basic", true, "", ""}, &problem),
             qPrintable(problem));
    QVERIFY(log->recordManualFile({"/in/b.mp4", "", "7", "", false, "licence refused", ""}));
    const ManualHistory manual = log->manualHistory();
    QVERIFY(manual.readable);
    QCOMPARE(manual.records.size(), 2);
    QCOMPARE(manual.records.at(0).filePath, "/in/b.mp4"); // newest first
    QVERIFY(!manual.records.at(0).completed);
    QCOMPARE(manual.records.at(0).reason, "licence refused");
    // The log sets the time itself, so a copy is checked for having one and then cleared; the
    // other fields can be compared as a whole.
    ManualBatchRecord first = manual.records.at(1);
    QVERIFY(!first.time.isEmpty());
    first.time.clear();
    QCOMPARE(first, (ManualBatchRecord{"/in/a.mp4", "/out/a_P.mp4", "7", "Basic", true, "", ""}));
    // Beside the watched files' records, never among them.
    QCOMPARE(log->history({}).records.size(), 1);
}

QTEST_GUILESS_MAIN(TestPostgresManualBatches)
#include "tst_postgresmanualbatches.moc"
