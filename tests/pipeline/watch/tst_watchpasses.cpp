// What one pass over the watched folder admits, encrypts and records, what
// it leaves alone, and a completed row asked to be encrypted again.

#include "WatchTestFixture.h"

#include <QUuid>

#include <optional>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

class TestWatchPasses
    : public QObject
    , private WatchTestFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setUpTestCase(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void passAdmitsStableFilesBelowSubFoldersOnly();
    void growingFileIsAdmittedOnlyOnceItStopsChanging();
    void fileHeldOpenForWritingIsEncryptedOnlyOnceClosed();
    void recordedFileIsNeverAdmittedAgain();
    void linkCyclesAreEnteredOnce();
    void unlistableWatchedFolderChangesNothing();
    void passWithoutFoldersDoesNothing();
    void unwritableOutputIsRetriedTwoPassesLater();
    void encryptAgainForgetsTheRecordForTheNextPass();
    void encryptAgainDuringAPassIsNotUndoneByIt();
    void encryptAgainTakesAFileTheLogDidNotRecord();
    void encryptAgainLeavesOtherRowsAlone_data();
    void encryptAgainLeavesOtherRowsAlone();
};

// Every file here is written before the first pass and then left alone, so whatever is missing
// from the rows after the second pass was ruled out by its place, name, extension, size or
// readability, not by timing.
void TestWatchPasses::passAdmitsStableFilesBelowSubFoldersOnly()
{
    // Each name stands for one rule: an upper-case extension and a deep folder are admitted, as is
    // a second sub-folder. An extension that is not taken, a hidden file, a hidden folder at
    // either level and a file directly in the watched folder are not.
    for (const char *name :
         {"12_Movies/clip.mp4", "12_Movies/CLIP2.MP4", "12_Movies/s1/deep/ep1.mp4", "12_Movies/photo.jpeg",
          "12_Movies/.hidden.mp4", "12_Movies/.cache/x.mp4", "Docs/page.html", "top.mp4", ".hiddenfolder/y.mp4"})
        QVERIFY(writeFile(file(name), QByteArray("bytes of ") + name));
    QVERIFY(writeFile(file("12_Movies/empty.mp4"), QByteArray()));
    // A file that cannot be read gets no row at all, not even a failed one; the list compared
    // below has no place for it.
    makeUnreadable(file("12_Movies/locked.mp4"));

    auto state = makeState();
    DiagnosticCapture capture;
    runPass(*state); // first sighting: nothing admitted yet, folders provisioned
    QVERIFY(state->files().isEmpty());
    // One profile each for 12_Movies and Docs. The hidden folder gets none, and neither does the
    // file at the top.
    QCOMPARE(createdProfileCount(), 2);
    runPass(*state);

    QCOMPARE(namesAndStatuses(state->files()),
             (QStringList{"CLIP2.MP4 completed", "clip.mp4 completed", "ep1.mp4 completed", "page.html completed"}));
    const auto movies = sqlRows(dbPath(), "SELECT license_id FROM Folder_License_Map WHERE folder_name = '12_Movies'");
    const auto docs = sqlRows(dbPath(), "SELECT license_id FROM Folder_License_Map WHERE folder_name = 'Docs'");
    QCOMPARE(movies.size(), 1);
    QCOMPARE(docs.size(), 1);
    const QString moviesOut = output() + "/" + movies[0][0] + "_12_Movies";
    // The folders below the sub-folder are mirrored in the output: 12_Movies/s1/deep/ep1.mp4
    // becomes s1/deep/ep1_P.mp4 under the licence id joined to _12_Movies. Getting the original
    // bytes back with the parameter of this folder's licence shows that the copy was encrypted
    // under that licence and not the one for Docs.
    QCOMPARE(
        decryptWithStandin(LicenceServiceDouble::encryptedParamFor(movies[0][0]), moviesOut + "/s1/deep/ep1_P.mp4"),
        std::optional<QByteArray>("bytes of 12_Movies/s1/deep/ep1.mp4"));
    // The suffix goes before the extension, and the extension keeps its case.
    QVERIFY(QFile::exists(moviesOut + "/CLIP2_P.MP4"));
    QVERIFY(QFile::exists(output() + "/" + docs[0][0] + "_Docs/page_P.html"));
    QCOMPARE(runCount(record()), 4);
    QCOMPARE(createdProfileCount(), 2); // each folder once
    for (const FileItem &item : state->files())
        QVERIFY(!item.outputPath.isEmpty());
    QCOMPARE(capture.count("✅ File processing record added successfully: clip.mp4"), 1);
    // The id is still set once the pass is over, so a value here does not mean that a file is
    // being encrypted now.
    QVERIFY(state->currentProcessingFileId().has_value());
}

// The first pass sees 6 bytes and the second 14, so the second counts as a new first sighting. The
// third finds the same 14 bytes and admits the file.
void TestWatchPasses::growingFileIsAdmittedOnlyOnceItStopsChanging()
{
    auto state = makeState();
    const QString path = file("12_A/growing.mp4");
    QVERIFY(writeFile(path, "part 1"));
    runPass(*state);
    QVERIFY(writeFile(path, "part 1, part 2"));
    runPass(*state);
    QVERIFY(state->files().isEmpty());
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"growing.mp4 completed"});
    QCOMPARE(runCount(record()), 1);
}

void TestWatchPasses::fileHeldOpenForWritingIsEncryptedOnlyOnceClosed()
{
    // On Linux a read lease is refused while a file is open for writing, which is how an
    // unfinished copy can be told from a finished one. Not every file system grants leases, so the
    // test's own folder is tried first.
    if (!leasesWorkIn(m_dir->path()))
        QSKIP("no read lease can be taken here; the size rule alone decides");
    auto state = makeState();
    const QString path = file("12_A/copying.mp4");
    QVERIFY(writeFile(path, "all bytes, writer not yet closed"));
    HoldingProcess writer(path, HoldingProcess::Mode::writing);
    // Without this wait the passes could run before the file is held open, and the file would
    // rightly be admitted.
    QVERIFY(writer.waitUntilHolding());
    // The size never changes, so by size alone the second of these passes would have admitted the
    // file.
    for (int pass = 0; pass < 3; ++pass)
        runPass(*state);
    QVERIFY(state->files().isEmpty());
    QCOMPARE(runCount(record()), 0);
    QVERIFY(writer.letGo());
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"copying.mp4 completed"});
    QCOMPARE(runCount(record()), 1);
}

// Two ways of being known are covered: b.mp4 is in the log before the watcher ever sees it, and
// a.mp4 gets there through the watcher's own run.
void TestWatchPasses::recordedFileIsNeverAdmittedAgain()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    QVERIFY(writeFile(file("12_A/b.mp4"), "b"));
    QVERIFY(recordFile(dbPath(), file("12_A/b.mp4"))); // by another copy of the tool
    {
        auto state = makeState();
        runPass(*state);
        runPass(*state);
        QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
        // Clearing empties the list on screen only. The two passes that follow must not take the
        // missing row for a new file.
        state->clearFileList();
        QVERIFY(state->files().isEmpty());
        runPass(*state);
        runPass(*state);
        QVERIFY(state->files().isEmpty());
    }
    // The new state remembers nothing of the earlier passes, so only what is stored on disk can
    // keep a.mp4 from being encrypted a second time.
    auto restarted = makeState(); // a restart of the program
    runPass(*restarted);
    runPass(*restarted);
    QVERIFY(restarted->files().isEmpty());
    QCOMPARE(runCount(record()), 1);
    // The restarted state finds the folder's licence already stored and asks for no second
    // profile.
    QCOMPARE(createdProfileCount(), 1);
}

void TestWatchPasses::linkCyclesAreEnteredOnce()
{
    QVERIFY(writeFile(file("12_A/s/a.mp4"), "a"));
    // QFile::link takes the target first and the link's name second. Both links lead to a folder
    // above them, so following them without a check would never end.
    QVERIFY(QFile::link(watched(), file("12_A/s/to-watched")));
    QVERIFY(QFile::link(file("12_A"), file("12_A/s/to-self")));
    auto state = makeState();
    DiagnosticCapture capture;
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
    // One line for each of the two passes: the link is met again on every scan, but not entered.
    QCOMPARE(capture.count("Not scanning folder again (it leads back to a folder being scanned): "
                           + file("12_A/s/to-watched")),
             2);
    QCOMPARE(
        capture.count("Not scanning folder again (it leads back to a folder being scanned): " + file("12_A/s/to-self")),
        2);
}

void TestWatchPasses::unlistableWatchedFolderChangesNothing()
{
    auto state = makeState();
    state->setWatchDirectory(m_dir->filePath("missing"));
    DiagnosticCapture capture;
    runPass(*state);
    // A failed scan ends the pass with this single message: nothing is asked of the licence
    // service, and the state does not stay marked as processing.
    QCOMPARE(capture.lines().size(), 1);
    QVERIFY(capture.lines().first().startsWith("Scanning directory failed: "));
    QVERIFY(m_double->requests().isEmpty());
    QVERIFY(!state->isProcessing());
}

void TestWatchPasses::passWithoutFoldersDoesNothing()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    auto state = makeState();
    state->setOutputDirectory(std::nullopt);
    DiagnosticCapture capture;
    runPass(*state);
    runPass(*state);
    QVERIFY(state->files().isEmpty());
    QVERIFY(capture.lines().isEmpty());
    QVERIFY(m_double->requests().isEmpty());
    // A pass without an output folder still counts as started, though it scans, logs and requests
    // nothing.
    QCOMPARE(state->startedPassCount(), 2u);
}

void TestWatchPasses::unwritableOutputIsRetriedTwoPassesLater()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    // The output's parent is a plain file, so creating the folder fails whatever rights the user
    // running the test has; permission bits would not stop root.
    QVERIFY(writeFile(m_dir->filePath("blocked"), "a plain file where a folder should be"));
    auto state = makeState();
    state->setOutputDirectory(m_dir->filePath("blocked/out"));
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 failed"});
    QVERIFY(state->files().first().errorMessage.startsWith("Failed to create directory: "));

    // The plain file has to go first, since a folder cannot be created under a name that is taken.
    QVERIFY(QFile::remove(m_dir->filePath("blocked")));
    QVERIFY(QDir().mkpath(m_dir->filePath("blocked/out")));
    runPass(*state); // first look after its failure
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 failed"});
    // The failed file went through the same two steps as a new one: sighted again by the third
    // pass, admitted by this fourth one.
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
    QVERIFY(QFile::exists(state->files().first().outputPath));
}

namespace {

// Encrypt again as the screen asks it, waiting for the answer from the
// worker thread; nothing when it was not asked (the row is not completed).
std::optional<ForgetResult> encryptAgainAndWait(AutoEncryptionState &state, const QUuid &id)
{
    // The spy has to exist before the call, or an answer that came quickly would be missed.
    QSignalSpy finished(&state, &AutoEncryptionState::encryptAgainFinished);
    if (!state.encryptAgain(id))
        return std::nullopt;
    // A timeout and an answer for some other row also give nothing, so an empty result does not by
    // itself prove that the row was refused.
    if (!finished.wait(kWaitMs) || finished.first().at(0).toUuid() != id)
        return std::nullopt;
    return finished.first().at(1).value<ForgetResult>();
}

// Gives the index of the first row with this name, or -1. The tests pass the result straight to
// at(), so the name must be in the list.
int rowNamed(const AutoEncryptionState &state, const QString &name)
{
    for (int i = 0; i < state.files().size(); ++i) {
        if (state.files().at(i).name == name)
            return i;
    }
    return -1;
}

} // namespace

void TestWatchPasses::encryptAgainForgetsTheRecordForTheNextPass()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    QVERIFY(writeFile(file("12_A/b.mp4"), "b"));
    auto state = makeState();
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 completed", "b.mp4 completed"}));
    const int a = rowNamed(*state, "a.mp4");
    QSignalSpy changed(state.get(), &AutoEncryptionState::rowChanged);
    QCOMPARE(encryptAgainAndWait(*state, state->files().at(a).id), ForgetResult::removed);
    // Exactly one row is announced as changed, the one asked for; b.mp4 keeps its status and its
    // record.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().first().toInt(), a);
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 pending", "b.mp4 completed"}));
    QCOMPARE(sqlRows(dbPath(), "SELECT file_path FROM File_Process_Details"), QList<QStringList>{{file("12_A/b.mp4")}});

    // One pass is enough here: the pending row is encrypted without being sighted anew.
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 completed", "b.mp4 completed"}));
    // Three runs: a and b at first, then a again. The further pass below must leave it at three.
    QCOMPARE(runCount(record()), 3);
    // The old record was removed before the second run, so the file has one record and not two.
    QCOMPARE(sqlRows(dbPath(),
                     "SELECT COUNT(*) FROM File_Process_Details WHERE file_path = " + sqlQuote(file("12_A/a.mp4"))),
             QList<QStringList>{{"1"}});
    runPass(*state);
    QCOMPARE(runCount(record()), 3);
    QCOMPARE(createdProfileCount(), 1);
}

void TestWatchPasses::encryptAgainDuringAPassIsNotUndoneByIt()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    auto state = makeState();
    runPass(*state);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
    // A new file keeps the next pass busy while the row is asked for again.
    QVERIFY(writeFile(file("12_A/b.mp4"), "b"));
    // This pass only sights b.mp4, so that the next one has it to encrypt.
    runPass(*state);
    // While the hold lasts the packager cannot finish b.mp4, which keeps the pass open for as long
    // as the test needs.
    PackagerHold hold(m_dir->filePath("hold"));
    QVERIFY(hold.isHeld());
    QSignalSpy started(state.get(), &AutoEncryptionState::currentProcessingFileIdChanged);
    QSignalSpy finished(state.get(), &AutoEncryptionState::passFinished);
    // Started directly, because runPass would wait for a pass that cannot end before the hold is
    // released.
    state->startWatchPass();
    // Once the current file has changed, the pass is at work on b.mp4 with its own copy of the
    // list. Asking earlier would not test the clash between that copy and the new status.
    QVERIFY(started.wait(kWaitMs));
    QCOMPARE(encryptAgainAndWait(*state, state->files().at(rowNamed(*state, "a.mp4")).id), ForgetResult::removed);
    QVERIFY(hold.release());
    QVERIFY(finished.wait(kWaitMs));
    // The end of the pass and the end of its worker are waited for separately, so that the rows
    // are compared when no thread can still change them.
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningWorker(), kWaitMs);
    // The pass had copied the list before: it still said completed.
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 pending", "b.mp4 completed"}));
    // Only the first runs of a and b so far; the request made during the pass is left to the next
    // one.
    QCOMPARE(runCount(record()), 2);
    m_clock->advance(2s);
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), (QStringList{"a.mp4 completed", "b.mp4 completed"}));
    QCOMPARE(runCount(record()), 3);
}

// A file the log would not record is kept as done while watching goes on;
// asked for again, it is encrypted again all the same.
void TestWatchPasses::encryptAgainTakesAFileTheLogDidNotRecord()
{
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    auto state = makeState();
    // The trigger refuses the record of this one file name, so the encryption succeeds and only
    // the writing of its record fails.
    QVERIFY(sqlExec(dbPath(), "CREATE TRIGGER refuse_a BEFORE INSERT ON File_Process_Details "
                              "WHEN NEW.file_name = 'a.mp4' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    runPass(*state);
    runPass(*state);
    // The second pass encrypted the file. This third one finds no record in the log and must still
    // not encrypt it again, hence one run below.
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
    QCOMPARE(runCount(record()), 1);
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"), QList<QStringList>{{"0"}});

    QVERIFY(sqlExec(dbPath(), "DROP TRIGGER refuse_a"));
    // No pass has run since the trigger was dropped, so the log still has nothing to remove. That
    // answer turns the row to pending just as a removed record does.
    QCOMPARE(encryptAgainAndWait(*state, state->files().at(rowNamed(*state, "a.mp4")).id), ForgetResult::noRecord);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 pending"});
    runPass(*state);
    QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 completed"});
    QCOMPARE(runCount(record()), 2);
    QCOMPARE(sqlRows(dbPath(), "SELECT file_name FROM File_Process_Details"), QList<QStringList>{{"a.mp4"}});
    runPass(*state);
    QCOMPARE(runCount(record()), 2);
}

void TestWatchPasses::encryptAgainLeavesOtherRowsAlone_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("asked"); // the log is asked, the row shown waiting meanwhile
    QTest::addColumn<QStringList>("statuses");
    // These statuses are expected both before the request and after it, so each row of data also
    // says that nothing changes in the end.
    QTest::newRow("a failed row") << "failed" << false << QStringList{"a.mp4 failed"};
    QTest::newRow("no such row") << "unknown" << false << QStringList{"a.mp4 completed"};
    QTest::newRow("the log cannot be used") << "unusable log" << true << QStringList{"a.mp4 completed"};
}

void TestWatchPasses::encryptAgainLeavesOtherRowsAlone()
{
    QFETCH(QString, situation);
    QFETCH(bool, asked);
    QFETCH(QStringList, statuses);
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    auto state = makeState();
    {
        // The failed row: the packager fails on it.
        std::unique_ptr<ScopedEnvironment> failing;
        // The variable has to last through both passes, since the second one runs the packager,
        // and be gone afterwards. The pointer stays empty in the other situations.
        if (situation == u"failed")
            failing = std::make_unique<ScopedEnvironment>("KORVANE_STANDIN_EXIT", "1");
        runPass(*state);
        runPass(*state);
    }
    QCOMPARE(namesAndStatuses(state->files()), statuses);
    // Read before the log is overwritten below, to be compared with what is there at the end.
    const QList<QStringList> recorded = sqlRows(dbPath(), "SELECT * FROM File_Process_Details");
    if (situation == u"unusable log") {
        QFile garbage(dbPath());
        QVERIFY(garbage.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // These bytes do not begin with the header of an SQLite file, so opening the log succeeds
        // at most until it is first read.
        garbage.write(QByteArray(4096, 'x'));
    }
    // A freshly made id matches no row in the list.
    const QUuid id = situation == u"unknown" ? QUuid::createUuid() : state->files().first().id;
    QSignalSpy changed(state.get(), &AutoEncryptionState::rowChanged);
    QSignalSpy finished(state.get(), &AutoEncryptionState::encryptAgainFinished);
    QCOMPARE(state->encryptAgain(id), asked);
    if (asked) {
        // The row turns to pending at once, before the log has answered; the answer that the log
        // is unusable then puts it back.
        QCOMPARE(namesAndStatuses(state->files()), QStringList{"a.mp4 pending"});
        QVERIFY(finished.wait(kWaitMs));
        QCOMPARE(finished.first().at(1).value<ForgetResult>(), ForgetResult::logUnusable);
        // Shown waiting while the log was asked, then as it was.
        QCOMPARE(changed.size(), 2);
    } else {
        QVERIFY(!state->hasRunningLogCall());
        QVERIFY(changed.isEmpty());
    }
    QCOMPARE(namesAndStatuses(state->files()), statuses);
    QTRY_VERIFY_WITH_TIMEOUT(!state->hasRunningLogCall(), kWaitMs);
    // Counted again after the log call has ended, so that a late or second answer would show.
    QVERIFY(finished.size() == (asked ? 1 : 0));
    // The overwritten log can no longer be queried, so only the other two situations compare its
    // records.
    if (situation != u"unusable log")
        QCOMPARE(sqlRows(dbPath(), "SELECT * FROM File_Process_Details"), recorded);
}

QTEST_GUILESS_MAIN(TestWatchPasses)
#include "tst_watchpasses.moc"
