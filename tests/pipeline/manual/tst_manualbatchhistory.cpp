// What a manual batch leaves in the processing log: one row per file that
// ran, with its output, licence profile, time and outcome, on SQLite and on
// PostgreSQL, in a table of its own beside the watched files' records.

#include "ManualBatchFixture.h"
#include "PostgresLogFixture.h"
#include "ProcessLog.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

using namespace korvane;
using namespace korvane::testing;

// Runs a manual batch with a process log attached and reads back what the batch left in it. The
// data rows supply only an engine name, which logFor turns into an open log; the test prepares
// that log, gives it to the state and later queries the same object, so writing and reading go
// through one log. A rerun of one file under another profile then has to add a row and leave the
// earlier ones counted. The last test swaps in a log whose path cannot exist and expects an
// ordinary batch.
class TestManualBatchHistory
    : public QObject
    , public ManualBatchFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init() { setUp(); }
    void batchRecordsEachFileItRan_data();
    void batchRecordsEachFileItRan();
    void unusableLogLeavesTheBatchAsItWas();

private:
    std::shared_ptr<ProcessLog> logFor(const QString &engine);

    PostgresLogFixture m_postgres{QStringLiteral("manual")};
};

void TestManualBatchHistory::initTestCase()
{
    // A failure in initTestCase makes Qt Test skip the test functions, so without a PostgreSQL
    // server the SQLite row does not run either.
    setUpTestCase();
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
}

std::shared_ptr<ProcessLog> TestManualBatchHistory::logFor(const QString &engine)
{
    if (engine == QLatin1String("SQLite"))
        return openProcessLog(m_work->filePath("FileProcessLogDB.db"));
    QString error;
    // QVERIFY expands to a bare return, which does not compile in a function with a return value,
    // so a failure here is only printed.
    if (!m_postgres.newDatabase(&error))
        qWarning("%s", qPrintable(error));
    return openProcessLog(m_postgres.uri());
}

void TestManualBatchHistory::batchRecordsEachFileItRan_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("SQLite") << "SQLite";
    QTest::newRow("PostgreSQL") << "PostgreSQL";
}

void TestManualBatchHistory::batchRecordsEachFileItRan()
{
    QFETCH(QString, engine);
    const std::shared_ptr<ProcessLog> log = logFor(engine);
    log->prepare();
    auto state = makeState({"a.mp4", "b.mp4", "sub/c.pdf"});
    state->setSelectedLicenseProfile(LicenseProfile{"7", "Basic"});
    state->setProcessLog(log);
    startAndWait(*state);

    ManualHistory history = log->manualHistory();
    QVERIFY2(history.readable, qPrintable(history.problem));
    QCOMPARE(history.records.size(), 3);
    // The set leaves the row order open, yet still rules out duplicates: three rows with one path
    // repeated would give two entries and fail the comparison below.
    QSet<QString> inputs;
    for (const ManualBatchRecord &record : std::as_const(history.records)) {
        inputs.insert(record.filePath);
        QVERIFY(record.completed);
        QVERIFY(record.reason.isEmpty());
        QCOMPARE(record.licenseProfileId, "7");
        QCOMPARE(record.licenseProfileName, "Basic");
        QVERIFY2(QFileInfo(record.outputPath).isFile(), qPrintable(record.outputPath));
        QVERIFY(record.outputPath.startsWith(output() + u'/'));
        // The shape is checked first because a text that does not parse gives an invalid
        // QDateTime, whose secsTo is 0 and would pass the range check below.
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(record.time).hasMatch(),
                 qPrintable(record.time));
        const QDateTime time = QDateTime::fromString(record.time, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // The text carries no zone and is parsed as local time, so a row stored one hour off is
        // 3600 seconds away and fails the limit of 600.
        QVERIFY(qAbs(time.secsTo(QDateTime::currentDateTime())) < 600);
    }
    QCOMPARE(inputs, (QSet<QString>{input() + "/a.mp4", input() + "/b.mp4", input() + "/sub/c.pdf"}));

    // One file again, refused by the packager: a failed row, newest first,
    // with the packager's words and no output.
    {
        ScopedEnvironment refuse("KORVANE_STANDIN_EXIT", "3");
        ScopedEnvironment message("KORVANE_STANDIN_MESSAGE", "licence refused for b.mp4");
        const int b = int(std::find_if(state->files().cbegin(), state->files().cend(),
                                       [](const FileItem &item) { return item.name == "b.mp4"; })
                          - state->files().cbegin());
        state->setSelectedLicenseProfile(LicenseProfile{"12", "Premium"});
        const BatchSummary summary = runAndWait(*state, [&] { return state->encryptAgain(state->files().at(b).id); });
        QCOMPARE(summary.failed, 1);
    }
    history = log->manualHistory();
    QVERIFY2(history.readable, qPrintable(history.problem));
    QCOMPARE(history.records.size(), 4);
    // This reference points into history, so history must not be assigned again while failed is in
    // use.
    const ManualBatchRecord &failed = history.records.first();
    QCOMPARE(failed.filePath, input() + "/b.mp4");
    QVERIFY(!failed.completed);
    QVERIFY2(failed.reason.contains("licence refused for b.mp4"), qPrintable(failed.reason));
    QVERIFY(failed.outputPath.isEmpty());
    QCOMPARE(failed.licenseProfileId, "12");
    QCOMPARE(failed.licenseProfileName, "Premium");

    // Watching never takes them for its own records.
    const History watched = log->history({});
    QVERIFY(watched.readable);
    QVERIFY(watched.records.isEmpty());
}

// A log that cannot be written costs the batch nothing but one line: every
// file is still encrypted.
void TestManualBatchHistory::unusableLogLeavesTheBatchAsItWas()
{
    const QString blocked = m_work->filePath("not-a-folder");
    QVERIFY(writeFile(blocked, "a file where the log's folder would be"));
    const std::shared_ptr<ProcessLog> log = openProcessLog(blocked + "/FileProcessLogDB.db");
    auto state = makeState({"a.mp4", "b.mp4"});
    state->setProcessLog(log);
    // Capturing starts once the log has been opened, so the count below covers the batch alone.
    DiagnosticCapture capture;
    startAndWait(*state);
    QCOMPARE(statuses(*state), (QList<FileStatus>{FileStatus::completed, FileStatus::completed}));
    QCOMPARE(recordedRunCount(record()), 2);
    const QStringList lines = capture.lines().filter("manual batch's history could not be written");
    // Two files ran, so a single line shows that the complaint comes once for the batch and not
    // once for each file.
    QCOMPARE(lines.size(), 1);
}

QTEST_GUILESS_MAIN(TestManualBatchHistory)
#include "tst_manualbatchhistory.moc"
