// The manual batches' files in the shared log: the version-3 step that
// makes their table in a database of version 2, and their rows read back.

#include "Diagnostics.h"
#include "PostgresCluster.h"
#include "PostgresProcessLog.h"
#include "ProcessLog.h"

#include <QTest>

#include <libpq-fe.h>

#include <memory>

using namespace korvane;
using namespace korvane::testing;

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
        auto log = std::make_shared<PostgresProcessLog>(m_uri);
        log->prepare();
        return log;
    }

    std::unique_ptr<PostgresCluster> m_cluster;
    QString m_uri;
    int m_database = 0;
};

void TestPostgresManualBatches::initTestCase()
{
    setDiagnosticsToStandardOutput(false);
    m_cluster = std::make_unique<PostgresCluster>();
    QString error;
    QVERIFY2(m_cluster->start(&error), qPrintable(error));
}

void TestPostgresManualBatches::init()
{
    const QString name = QStringLiteral("manual%1").arg(++m_database);
    QString error;
    QVERIFY2(m_cluster->createDatabase(name, &error), qPrintable(error));
    m_uri = m_cluster->connectionUri(name);
}

// A database of version 2 gets the manual batches' table; what it held stays.
void TestPostgresManualBatches::versionTwoGetsTheManualBatchesTable()
{
    {
        const auto log = newLog();
        const auto session = log->openSession();
        QVERIFY(session->recordFile({"1.mp4", "/w/a/1.mp4", "345", "A"}));
    }
    QVERIFY(execute(m_uri, "DROP TABLE korvane_manual_batch_files; DELETE FROM korvane_schema; "
                           "INSERT INTO korvane_schema (version) VALUES (2)"));
    const auto log = newLog();
    QCOMPARE(rowsOf(m_uri, "SELECT max(version) FROM korvane_schema"), QList<QStringList>{{"3"}});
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
    ManualBatchRecord first = manual.records.at(1);
    QVERIFY(!first.time.isEmpty());
    first.time.clear();
    QCOMPARE(first, (ManualBatchRecord{"/in/a.mp4", "/out/a_P.mp4", "7", "Basic", true, "", ""}));
    // Beside the watched files' records, never among them.
    QCOMPARE(log->history({}).records.size(), 1);
}

QTEST_GUILESS_MAIN(TestPostgresManualBatches)
#include "tst_postgresmanualbatches.moc"
