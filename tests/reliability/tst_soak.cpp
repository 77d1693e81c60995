// The short soak: a watched folder that a writer fills with 150 files over
// about 20 seconds (some written in pieces, some replaced, in five
// sub-folders), with shortened watch and stability times. Every file is
// encrypted exactly once, each sub-folder gets one licence profile, nothing
// is recorded twice, and the memory after warm-up stays flat. The long run
// is the bench_soak target.

#include "SoakRun.h"

#include <QTest>

using namespace korvane::testing;
using namespace std::chrono_literals;

class TestSoak : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void watchedFolderFilledWhileWatching();
};

void TestSoak::watchedFolderFilledWhileWatching()
{
    SoakSettings settings;
    settings.files = 150;
    settings.folders = 5;
    settings.writeDuration = 20s;
    // The window stays shorter than the interval, as 2 s and 5 s do: every
    // look that does not admit a file starts its wait again.
    settings.watchInterval = 1000ms;
    settings.stabilityWindow = 400ms;
    settings.settleTimeout = 240s;
    const SoakReport report = runSoak(settings);
    for (const QString &line : report.summary())
        qInfo("%s", qPrintable(line));
    QVERIFY2(report.passed(), qPrintable(report.problems.join("; ")));
    QCOMPARE(report.packagerRuns, settings.files);
    QCOMPARE(report.records, settings.files);
    QCOMPARE(report.profiles, settings.folders);
    QVERIFY(report.slowFiles > 0 && report.replacedBefore > 0 && report.replacedAfter > 0);
    // Flat after warm-up: while files arrive only the file list grows (the
    // report fails on more than 16 kB per file); passes with nothing new to
    // do leave the memory as it is (the report fails on more than 1 MB).
    QVERIFY(report.steadyPasses >= 5);
    QVERIFY(report.rssSteadyStartKb > 0);
}

QTEST_GUILESS_MAIN(TestSoak)
#include "tst_soak.moc"
