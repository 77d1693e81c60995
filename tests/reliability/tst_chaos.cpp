// The exactly-once promise of the shared PostgreSQL log on a bad day: three
// korvane-batch watchers over one tree while their backends are terminated,
// the server restarts, one watcher is killed and started again and another
// is stopped past its lease. Afterwards the stand-in's run record, the
// double's requests and the log must show one profile per sub-folder, one
// record per file, no two runs of one input at once, every copy turning
// back into its input, nothing half-written left, and runs again only of
// files a killed or stopped watcher was working on.
//
// KORVANE_CHAOS_SEED repeats a run's moments and victims (the seed is
// printed); KORVANE_CHAOS_SCALE=N runs N times the files and faults
// (bench_chaos defaults to 10).

#include "ChaosRun.h"
#include "FaultMatrixFixture.h"
#include "PostgresCluster.h"

#include <QTest>

#ifndef KORVANE_CHAOS_DEFAULT_SCALE
#define KORVANE_CHAOS_DEFAULT_SCALE 1
#endif

using namespace korvane;
using namespace korvane::testing;

class TestChaos
    : public QObject
    , private FaultMatrixFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void everyFileOnceThroughFaults();

private:
    PostgresCluster m_cluster;
    QString m_uri;
};

void TestChaos::initTestCase()
{
    m_account.rights = {{"5", "Standard"}};
    startService();
    QString error;
    QVERIFY2(m_cluster.start(&error), qPrintable(error));
}

void TestChaos::init()
{
    startRow();
    QString error;
    QVERIFY2(m_cluster.createDatabase(QStringLiteral("chaos"), &error), qPrintable(error));
    m_uri = m_cluster.connectionUri(QStringLiteral("chaos"));
}

void TestChaos::cleanup()
{
    endRow();
}

void TestChaos::cleanupTestCase()
{
    m_cluster.stop();
}

void TestChaos::everyFileOnceThroughFaults()
{
    const ChaosSettings settings = ChaosSettings::fromEnvironment(KORVANE_CHAOS_DEFAULT_SCALE);
    qInfo("chaos seed %llu (KORVANE_CHAOS_SEED=%llu repeats its moments and victims), scale %d",
          static_cast<unsigned long long>(settings.seed), static_cast<unsigned long long>(settings.seed),
          settings.scale);
    ChaosSetting setting{
        work(), watched(), output(), home(), m_uri, m_account.email, m_account.authString, QStringLiteral("5")};
    ChaosRun run(settings, setting, m_cluster, *m_double);
    const ChaosEvidence evidence = run.run();
    if (QTest::currentTestFailed())
        return;
    const ChaosChecks checks(evidence);

    QByteArray report = "chaos summary (seed " + QByteArray::number(settings.seed) + "):\n";
    for (const QString &line : checks.summary())
        report += "  " + line.toUtf8() + '\n';
    qInfo("%s", report.constData());
    if (checks.failures().isEmpty())
        return;
    report += "what broke:\n";
    for (const QString &failure : checks.failures())
        report += "  - " + failure.toUtf8() + '\n';
    report += run.watcherLogs();
    QFAIL(report.constData());
}

QTEST_GUILESS_MAIN(TestChaos)
#include "tst_chaos.moc"
