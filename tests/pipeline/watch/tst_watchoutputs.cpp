// What a watcher's runs leave and record: each copy written beside its final
// name and moved there only while the worker still holds the file, and a
// record the log did not take written at the next pass, the file's claim
// kept meanwhile so that no worker encrypts it again.

#include "OutputTree.h"
#include "PostgresLogFixture.h"
#include "PostgresProcessLog.h"
#include "SubFolderEncryption.h"
#include "TemporaryOutput.h"
#include "WatchMemory.h"
#include "WatchPass.h"
#include "WatchTestFixture.h"

#include <QScopeGuard>

#include <libpq-fe.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

using namespace korvane;
using namespace korvane::testing;

namespace {

// A statement through a connection of the test's own, apart from the
// workers': the first column of its first row, empty when there is none or
// on any error (then `ok` is false).
QString queryValue(const QString &uri, const char *sql, const QString &parameter = QString(), bool *ok = nullptr)
{
    PGconn *connection = PQconnectdb(uri.toUtf8().constData());
    QString value;
    bool worked = false;
    if (PQstatus(connection) == CONNECTION_OK) {
        const QByteArray bytes = parameter.toUtf8();
        const char *values[] = {bytes.constData()};
        // Without a parameter, as a script: several statements at once.
        PGresult *result = parameter.isNull() ? PQexec(connection, sql)
                                              : PQexecParams(connection, sql, 1, nullptr, values, nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(result);
        worked = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
        if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && !PQgetisnull(result, 0, 0))
            value = QString::fromUtf8(PQgetvalue(result, 0, 0));
        PQclear(result);
    }
    PQfinish(connection);
    if (ok)
        *ok = worked;
    return value;
}

bool execute(const QString &uri, const char *sql, const QString &parameter = QString())
{
    bool ok = false;
    queryValue(uri, sql, parameter, &ok);
    return ok;
}

const char kRefuseRecords[] = "CREATE FUNCTION refuse_records() RETURNS trigger LANGUAGE plpgsql AS "
                              "$$ BEGIN RAISE EXCEPTION 'records refused for a while'; END $$; "
                              "CREATE TRIGGER refuse_records BEFORE INSERT ON file_process_details "
                              "FOR EACH ROW EXECUTE FUNCTION refuse_records()";
const char kTakeRecordsAgain[] = "DROP TRIGGER refuse_records ON file_process_details";
const char kClaimant[] = "SELECT worker FROM korvane_file_claims WHERE file_path = $1";
const char kClaimEnd[] = "SELECT extract(epoch FROM lease_until) FROM korvane_file_claims WHERE file_path = $1";
const char kRecords[] = "SELECT count(*) FROM file_process_details WHERE file_path = $1";

// The state's side of one sub-folder's run, played by the test.
class QuietHost : public SubFolderHost
{
public:
    bool shouldStopEncryption() const override { return false; }
    QList<QUuid> screenFileIds() override { return {}; }
    void fileStarted(const QUuid &) override {}
    void fileFinished(const FileItem &) override {}
    void mergeIntoScreen(const QList<FileItem> &) override {}
};

FileItem pendingItem(const QString &path)
{
    FileItem item;
    item.name = path.section(u'/', -1);
    item.inputPath = path;
    return item;
}

} // namespace

class TestWatchOutputs
    : public QObject
    , private WatchTestFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init() { setUp(); }
    void cleanup() { tearDown(); }
    void cleanupTestCase();

    void passWritesEachCopyBesideItsName();
    void runWhoseClaimWasLostKeepsNoCopy_data();
    void runWhoseClaimWasLostKeepsNoCopy();
    void recordTheLogRefusedIsWrittenAtTheNextPass_data();
    void recordTheLogRefusedIsWrittenAtTheNextPass();
    void fullMemoryKeepsTheOldestAndSaysSoOnce();

private:
    QString newSharedLog();
    // The pass's summary, the pass run as runPass runs it.
    PassSummary runPassFor(AutoEncryptionState &state);

    PostgresLogFixture m_postgres{QStringLiteral("outputs")};
};

void TestWatchOutputs::initTestCase()
{
    setUpTestCase();
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
}

void TestWatchOutputs::cleanupTestCase()
{
    m_postgres.cluster().stop();
}

QString TestWatchOutputs::newSharedLog()
{
    QString error;
    if (!m_postgres.newDatabase(&error))
        qFatal("PostgreSQL: %s", qPrintable(error));
    return m_postgres.uri();
}

PassSummary TestWatchOutputs::runPassFor(AutoEncryptionState &state)
{
    QSignalSpy finished(&state, &AutoEncryptionState::passFinished);
    runPass(state);
    return finished.isEmpty() ? PassSummary{} : finished.first().first().value<PassSummary>();
}

// The stand-in is handed a hidden name of the run's own in the copy's
// folder, with its extension; once the pass is over only the copies are there.
void TestWatchOutputs::passWritesEachCopyBesideItsName()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "film a"));
    QVERIFY(writeFile(file("12_A/s1/b.webm"), "film b"));
    auto state = makeState();
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 completed", "b.webm completed"}));
    const QStringList written = packagerOutputPaths(record());
    QCOMPARE(written.size(), 2);
    for (const FileItem &item : state->files()) {
        const auto kept = std::find_if(written.cbegin(), written.cend(), [&](const QString &path) {
            return path.section(u'/', 0, -2) == item.outputPath.section(u'/', 0, -2)
                   && TemporaryOutput::isTemporaryOf(path.section(u'/', -1), item.outputPath);
        });
        QVERIFY2(kept != written.cend(), qPrintable(item.outputPath));
        QVERIFY(kept->endsWith(u'.' + fileExtension(item.name)));
    }
    const QString license = sqlRows(dbPath(), "SELECT license_id FROM Folder_License_Map").value(0).value(0);
    QCOMPARE(treeOf(output()), (QStringList{license + "_12_A", license + "_12_A/a_P.mp4", license + "_12_A/s1",
                                            license + "_12_A/s1/b_P.webm"}));
}

void TestWatchOutputs::runWhoseClaimWasLostKeepsNoCopy_data()
{
    QTest::addColumn<bool>("takenOver"); // by another worker, or the claim gone altogether
    QTest::newRow("claim taken over by another worker") << true;
    QTest::newRow("claim gone") << false;
}

// The packager ran to its end, but meanwhile the worker's claim on the file
// lapsed: another worker may be encrypting the file, so this run's copy
// never takes the final name. The file is failed and not recorded, and
// whatever the other worker put at the final name stays.
void TestWatchOutputs::runWhoseClaimWasLostKeepsNoCopy()
{
    QFETCH(bool, takenOver);
    const QString uri = newSharedLog();
    PostgresProcessLog log(uri);
    PostgresProcessLog otherWorker(uri);
    log.prepare();
    QVERIFY(writeFile(file("12_A/a.mp4"), "film a"));
    QList<FileItem> working = {pendingItem(file("12_A/a.mp4"))};
    const QString finalPath = autoOutputPath(working[0].inputPath, watched(), output(), "345").outputPath;
    PackagerHoldEach hold(m_dir->filePath("holds"));
    QVERIFY(hold.hold("a.mp4"));
    QuietHost host;
    const SubFolderSettings settings{watched(), m_user};
    DiagnosticCapture capture;
    std::unique_ptr<ProcessLogSession> otherSession; // holds its claim while it lives
    int unrecorded = -1;
    std::thread pass([&] {
        const auto session = log.openSession();
        unrecorded =
            encryptSubFolderFiles(host, *session, settings, watched() + "/12_A", "345", "EP", output(), working);
    });
    auto endRun = qScopeGuard([&] {
        hold.release("a.mp4");
        pass.join();
    });
    QTRY_VERIFY_WITH_TIMEOUT(hold.hasStarted("a.mp4"), kWaitMs);
    QCOMPARE(queryValue(uri, kClaimant, working[0].inputPath), log.workerName());
    if (takenOver) {
        // The lease ran out (a watcher stopped for a while, say) and another
        // worker took the file and wrote its copy.
        QVERIFY(execute(uri, "UPDATE korvane_file_claims SET lease_until = now() - interval '1 second'"));
        otherSession = otherWorker.openSession();
        QCOMPARE(otherSession->claimFile(working[0].inputPath), FileClaim::granted);
        QVERIFY(writeFile(finalPath, "the other worker's copy"));
    } else {
        QVERIFY(execute(uri, "DELETE FROM korvane_file_claims"));
    }
    QVERIFY(hold.release("a.mp4"));
    pass.join();
    endRun.dismiss();

    QCOMPARE(working[0].status, FileStatus::failed);
    PackagerVerdict lost;
    lost.kind = PackagerVerdict::Kind::claimLost;
    QCOMPARE(working[0].errorMessage, outputNotKeptMessage(lost, finalPath));
    QCOMPARE(capture.lines().filter(outputNotKeptLine(lost, working[0].inputPath, finalPath)).size(), 1);
    QCOMPARE(unrecorded, 0); // failed, not unrecorded
    QCOMPARE(queryValue(uri, kRecords, working[0].inputPath), QStringLiteral("0"));
    QCOMPARE(queryValue(uri, kClaimant, working[0].inputPath), takenOver ? otherWorker.workerName() : QString());
    QCOMPARE(treeOf(output()), takenOver ? (QStringList{"345_12_A", "345_12_A/a_P.mp4"}) : QStringList{"345_12_A"});
    if (takenOver)
        QCOMPARE(readFile(finalPath), QByteArray("the other worker's copy"));
}

void TestWatchOutputs::recordTheLogRefusedIsWrittenAtTheNextPass_data()
{
    QTest::addColumn<bool>("recordedElsewhere"); // by another worker before the next pass
    QTest::newRow("the server takes records again") << false;
    QTest::newRow("another worker recorded the file meanwhile") << true;
}

// The copy is there, but the server refused its record. While the record
// waits, the file is neither encrypted again by this watcher nor claimed by
// another; the first pass that can records it, before new work, and says so.
void TestWatchOutputs::recordTheLogRefusedIsWrittenAtTheNextPass()
{
    QFETCH(bool, recordedElsewhere);
    const QString uri = newSharedLog();
    QVERIFY(writeFile(file("12_A/a.mp4"), "film a"));
    auto state = makeState(uri);
    const auto &log = static_cast<const PostgresProcessLog &>(*state->processLog());
    PostgresProcessLog otherWorker(uri);
    const QString path = file("12_A/a.mp4");
    runPass(*state); // the folder is provisioned, the file first seen
    QVERIFY(execute(uri, kRefuseRecords));

    DiagnosticCapture capture;
    QCOMPARE(runPassFor(*state).unrecorded, 1);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
    QVERIFY(QFileInfo(state->files().first().outputPath).isFile());
    QCOMPARE(capture.lines().filter("❌ Failed to add file processing record: a.mp4").size(), 1);
    QVERIFY(capture.contains("❌ Encrypted but not recorded; not encrypted again while watching: " + path));
    // The pass is over and the claim stays with this watcher.
    QCOMPARE(queryValue(uri, kClaimant, path), log.workerName());
    QCOMPARE(otherWorker.openSession()->claimFile(path), FileClaim::taken);

    // Still refused: kept for another pass, its claim renewed, nothing run.
    const double firstEnd = queryValue(uri, kClaimEnd, path).toDouble();
    QTest::qWait(20); // the server's clock moves on
    capture.clear();
    QCOMPARE(runPassFor(*state).unrecorded, 1);
    QCOMPARE(queryValue(uri, kClaimant, path), log.workerName());
    QVERIFY(queryValue(uri, kClaimEnd, path).toDouble() > firstEnd);
    QCOMPARE(capture.lines().filter("Recorded").size(), 0);

    QVERIFY(execute(uri, kTakeRecordsAgain));
    if (recordedElsewhere)
        QVERIFY(execute(uri,
                        "INSERT INTO file_process_details (file_name, file_path, profile_id, license_profile) "
                        "VALUES ('a.mp4', $1, 'x', '12_A')",
                        path));
    capture.clear();
    const PassSummary summary = runPassFor(*state);
    QCOMPARE(summary.unrecorded, 0);
    QVERIFY(!summary.logFailed());
    QCOMPARE(
        capture.lines().filter("✅ Recorded 1 file(s) encrypted while the processing log could not take them").size(),
        1);
    QCOMPARE(queryValue(uri, kRecords, path), QStringLiteral("1"));
    QCOMPARE(queryValue(uri, "SELECT count(*) FROM korvane_file_claims"), QStringLiteral("0"));
    if (!recordedElsewhere)
        QCOMPARE(queryValue(uri, "SELECT license_profile FROM file_process_details"), QStringLiteral("12_A"));
    // Once in the log it stays done: said once, encrypted once.
    capture.clear();
    QCOMPARE(runPassFor(*state).unrecorded, 0);
    QCOMPARE(capture.lines().filter("Recorded").size(), 0);
    QCOMPARE(runCount(record()), 1);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
}

// The memory holds a bounded number of waiting records, the oldest: a file
// beyond them is not kept, its claim goes, and that is said once.
void TestWatchOutputs::fullMemoryKeepsTheOldestAndSaysSoOnce()
{
    const QString uri = newSharedLog();
    PostgresProcessLog log(uri);
    log.prepare();
    QVERIFY(execute(uri, kRefuseRecords));
    WatchMemory memory;
    for (qsizetype i = 0; i < WatchMemory::kLargestUnrecordedFiles; ++i) {
        const QString path = file(QStringLiteral("12_A/old %1.mp4").arg(i));
        memory.unrecordedFiles.insert(path, FileRecord{path.section(u'/', -1), path, "345", "12_A"});
    }
    QList<FileItem> working;
    for (const char *name : {"12_A/a.mp4", "12_A/b.mp4"}) {
        QVERIFY(writeFile(file(name), name));
        working << pendingItem(file(name));
    }
    QuietHost host;
    const SubFolderSettings settings{watched(), m_user};
    DiagnosticCapture capture;
    const auto session = log.openSession();
    QCOMPARE(
        encryptSubFolderFiles(host, *session, settings, watched() + "/12_A", "345", "EP", output(), working, &memory),
        2);
    for (const FileItem &item : std::as_const(working))
        QCOMPARE(item.status, FileStatus::completed);
    QCOMPARE(memory.unrecordedFiles.size(), WatchMemory::kLargestUnrecordedFiles);
    for (const FileItem &item : std::as_const(working))
        QVERIFY(!memory.unrecordedFiles.contains(item.inputPath));
    QCOMPARE(capture.lines().filter("encrypted files already wait for the processing log").size(), 1);
    QCOMPARE(capture.lines().filter("not encrypted again while watching").size(), 0);
    QCOMPARE(queryValue(uri, "SELECT count(*) FROM korvane_file_claims"), QStringLiteral("0"));
}

QTEST_GUILESS_MAIN(TestWatchOutputs)
#include "tst_watchoutputs.moc"
