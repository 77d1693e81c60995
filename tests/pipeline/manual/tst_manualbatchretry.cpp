// Files encrypted again: a second batch, the failed rows retried as they
// were run, and one completed row asked for again.

#include "FileNaming.h"
#include "ManualBatchFixture.h"

using namespace korvane;
using namespace korvane::testing;

class TestManualBatchRetry
    : public QObject
    , private ManualBatchFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setUpTestCase(); }
    void init() { setUp(); }

    void secondBatchEncryptsCompletedFilesAgain();
    void retryFailedRunsOnlyTheFailedRowsAsBefore();
    void retryFailedIsRefused_data();
    void retryFailedIsRefused();
    void encryptAgainRunsOneRowWhileIdle();
};

void TestManualBatchRetry::secondBatchEncryptsCompletedFilesAgain()
{
    auto state = makeState({"a.mp4", "b/c.mp4"});
    startAndWait(*state);
    QCOMPARE(statuses(*state), QList<FileStatus>(2, FileStatus::completed));
    const QByteArray firstCopy = readFile(state->files().first().outputPath);

    QList<FileStatus> secondStart;
    // The isEmpty() guard keeps only the snapshot from the first change of row 0; later changes of
    // that row would otherwise overwrite it with processing or completed.
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) {
        if (index == 0 && secondStart.isEmpty())
            secondStart = statuses(*state);
    });
    // Created after the first batch, so the one true and one false expected below belong to the
    // second batch alone.
    StatusRecorder recorder;
    startAndWait(*state);
    // Every row of the batch starts again as pending, before any runs.
    QCOMPARE(secondStart, (QList<FileStatus>{FileStatus::pending, FileStatus::pending}));
    QCOMPARE(statuses(*state), QList<FileStatus>(2, FileStatus::completed));
    QCOMPARE(recorder.values, (QList<bool>{true, false}));
    // Two files in two batches make 4 runs, while the encrypted parameter is asked for once per
    // batch, hence 2 requests.
    QCOMPARE(recordedRunCount(record()), 4);
    QCOMPARE(m_double->requests("GetPackagerEncryptedParams").size(), 2);
    // Written again: the stand-in picks a fresh IV for every run.
    QVERIFY(readFile(state->files().first().outputPath) != firstCopy);
}

void TestManualBatchRetry::retryFailedRunsOnlyTheFailedRowsAsBefore()
{
    auto state = makeState({"a/1.mp4", "b/2.mp4", "c/3.mp4"});
    // A plain file where b's target folder must go, below the profile's folder.
    const QString root = output() + "/7_clips";
    QVERIFY(writeFile(root + "/b", "in the way"));
    QVERIFY(!state->canRetryFailed());
    startAndWait(*state);
    // The row is looked up by its path, so the test doesn't depend on the order in which the files
    // were listed. If no path matches, blocked stays -1 and the check after the loop fails.
    int blocked = -1;
    for (int i = 0; i < state->files().size(); ++i)
        blocked = state->files().at(i).inputPath.endsWith("/b/2.mp4") ? i : blocked;
    QVERIFY(blocked >= 0);
    QList<FileStatus> expected(3, FileStatus::completed);
    expected[blocked] = FileStatus::failed;
    QCOMPARE(statuses(*state), expected);
    QVERIFY(state->canRetryFailed());
    // Three rows but only 2 recorded runs: the blocked row failed without the packager being run
    // for it.
    QCOMPARE(recordedRunCount(record()), 2);

    // What the screen shows now is not what the failed batch used.
    QVERIFY(QFile::remove(root + "/b"));
    // Profile, output folder and folder creation are all changed here. A retry that read the
    // current settings would ask for profile 12 or write below "elsewhere", and the path and
    // parameter checks below would fail.
    state->setSelectedLicenseProfile(LicenseProfile{"12", "Premium"});
    state->setOutputDirectory(m_work->filePath("elsewhere"));
    state->setCreateFolders(false);
    QList<int> changedRows;
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int index) { changedRows << index; });
    // The summary covers the retried rows only, so total is 1 although the list holds 3 files.
    const BatchSummary summary = runAndWait(*state, [&] { return state->retryFailed(); });
    QCOMPARE(summary.total, 1);
    QCOMPARE(summary.completed, 1);
    QCOMPARE(summary.failed, 0);
    QCOMPARE(statuses(*state), QList<FileStatus>(3, FileStatus::completed));
    QVERIFY(!changedRows.isEmpty());
    QVERIFY(changedRows.count(blocked) == changedRows.size()); // no other row was touched
    QCOMPARE(state->files().at(blocked).outputPath, root + "/b/" + encryptedFileName("2.mp4"));
    QVERIFY(QFile::exists(state->files().at(blocked).outputPath));
    // The 2 earlier runs plus the one retried row. The retry also asks for the parameter anew,
    // which makes 2 requests, and the result is still that of profile 7.
    QCOMPARE(recordedRunCount(record()), 3);
    QCOMPARE(m_double->requests("GetPackagerEncryptedParams").size(), 2);
    QCOMPARE(state->packagerParameter(), LicenceServiceDouble::encryptedParamFor("7"));
    // Nothing failed this time: nothing left to retry.
    QVERIFY(!state->canRetryFailed());
    QVERIFY(!state->retryFailed());
}

void TestManualBatchRetry::retryFailedIsRefused_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("before any batch") << "no batch";
    QTest::newRow("after a batch without failures") << "all completed";
    QTest::newRow("after the list was loaded again") << "reloaded";
    QTest::newRow("while a batch runs") << "running";
}

void TestManualBatchRetry::retryFailedIsRefused()
{
    QFETCH(QString, situation);
    auto state = makeState({"a.mp4", "b.mp4"});
    if (situation == u"all completed") {
        startAndWait(*state);
    } else if (situation != u"no batch") {
        // The variable is scoped to this block, so it covers only the batch that is meant to fail.
        ScopedEnvironment failing("KORVANE_STANDIN_EXIT", "1");
        startAndWait(*state);
        QCOMPARE(statuses(*state), QList<FileStatus>(2, FileStatus::failed));
        // Retrying must be possible at this point; otherwise the refusal after the reload would
        // prove nothing.
        QVERIFY(state->canRetryFailed());
        if (situation == u"reloaded")
            state->loadFiles();
    }
    // The count and the spy are both taken after the preparing batch, so what follows is measured
    // from zero.
    const int runs = recordedRunCount(record());
    QSignalSpy processing(state.get(), &ManualEncryptionState::processingChanged);
    if (situation == u"running") {
        state->startEncryption();
        // Processing must already be on when startEncryption() returns. The three refusals are
        // checked before the wait below starts handling events, so the batch is still going.
        QVERIFY(state->isProcessing());
        QVERIFY(!state->canRetryFailed());
        QVERIFY(!state->retryFailed());
        QVERIFY(!state->encryptAgain(state->files().first().id));
        QTRY_VERIFY_WITH_TIMEOUT(!state->isProcessing() && !state->hasRunningWorker(), kWaitMs);
        QCOMPARE(processing.size(), 2); // the one batch started and ended
        // One run for each of the two files; an accepted retry or single-row run would have added
        // more.
        QCOMPARE(recordedRunCount(record()), runs + 2);
        return;
    }
    QVERIFY(!state->canRetryFailed());
    QVERIFY(!state->retryFailed());
    QVERIFY(processing.isEmpty());
    QCOMPARE(recordedRunCount(record()), runs);
}

void TestManualBatchRetry::encryptAgainRunsOneRowWhileIdle()
{
    auto state = makeState({"a.mp4", "b/c.mp4", "d.mp4"});
    startAndWait(*state);
    QCOMPARE(statuses(*state), QList<FileStatus>(3, FileStatus::completed));
    const QByteArray firstCopy = readFile(state->files().at(1).outputPath);
    QList<QList<FileStatus>> seen;
    // Each signal stores the statuses of the whole list, so a stray change of another row or an
    // extra signal would show up in the comparison.
    connect(state.get(), &ManualEncryptionState::rowChanged, this, [&](int) { seen << statuses(*state); });
    const BatchSummary summary = runAndWait(*state, [&] { return state->encryptAgain(state->files().at(1).id); });
    QCOMPARE(summary.total, 1);
    QCOMPARE(summary.completed, 1);
    // The row starts again as pending; the others keep what they had.
    QCOMPARE(seen, (QList<QList<FileStatus>>{{FileStatus::completed, FileStatus::pending, FileStatus::completed},
                                             {FileStatus::completed, FileStatus::processing, FileStatus::completed},
                                             QList<FileStatus>(3, FileStatus::completed)}));
    // Three runs from the batch and one for the single row.
    QCOMPARE(recordedRunCount(record()), 4);
    QVERIFY(readFile(state->files().at(1).outputPath) != firstCopy);
    // An id that belongs to no row is refused.
    QVERIFY(!state->encryptAgain(QUuid::createUuid()));
}

QTEST_GUILESS_MAIN(TestManualBatchRetry)
#include "tst_manualbatchretry.moc"
