// The automatic list's row limit: which rows a pass leaves out, that a
// file left out is never encrypted again, and the count of those left out.

#include "WatchTestFixture.h"

#include <QSet>

using namespace korvane;
using namespace korvane::testing;
using namespace std::chrono_literals;

namespace {

// A set, since the tests ask only which names are listed, not in which order.
QSet<QString> namesOf(const QList<FileItem> &files)
{
    QSet<QString> names;
    for (const FileItem &item : files)
        names.insert(item.name);
    return names;
}

} // namespace

// Each test drives passes by hand and compares the rows still listed, the count of those left out,
// and the packager's run count, which shows whether a file was encrypted again.
class TestWatchRowLimit
    : public QObject
    , private WatchTestFixture
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test finds these slots by name through the meta-object; the fixture is no QObject, so its
    // methods need these forwarders.
    void initTestCase() { setUpTestCase(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void theListKeepsTheNewestRowsAndCountsTheRest();
    void rowsNotDoneStayWhateverTheLimit_data();
    void rowsNotDoneStayWhateverTheLimit();
    void clearingTheListStartsTheCountOver();
};

void TestWatchRowLimit::theListKeepsTheNewestRowsAndCountsTheRest()
{
    auto state = makeState();
    QCOMPARE(state->rowLimit(), WatchPassSettings::kDefaultRowLimit);
    state->setRowLimit(3);
    // Created after the limit is set, so that it records only what the passes emit.
    QSignalSpy leftOut(state.get(), &AutoEncryptionState::leftOutRowsChanged);
    for (const char *name : {"a1.mp4", "a2.mp4", "a3.mp4", "a4.mp4", "a5.mp4"})
        QVERIFY(writeFile(file(QStringLiteral("12_A/") + QLatin1String(name)), name));
    // A file needs two looks to count as stable: the first pass only sees the files, the second
    // encrypts them.
    runPass(*state);
    runPass(*state);
    QCOMPARE(runCount(record()), 5);
    QCOMPARE(state->files().size(), 3);
    QCOMPARE(state->leftOutRows(), 2);
    // One signal with the total for the pass, not one for each row dropped: 5 done - 3 kept = 2.
    QCOMPARE(leftOut.size(), 1);
    QCOMPARE(leftOut.first().first().toInt(), 2);
    for (const FileItem &item : state->files())
        QCOMPARE(item.status, FileStatus::completed);

    QVERIFY(writeFile(file("12_A/b1.mp4"), "b1"));
    QVERIFY(writeFile(file("12_A/b2.mp4"), "b2"));
    runPass(*state);
    runPass(*state);
    QCOMPARE(runCount(record()), 7);
    QCOMPARE(state->files().size(), 3);
    // A subset check: the third row is one of the earlier files, and which one is left open.
    QVERIFY(namesOf(state->files()).contains({"b1.mp4", "b2.mp4"}));
    // The count adds up over passes: 2 before and 2 more now, or 7 done - 3 kept.
    QCOMPARE(state->leftOutRows(), 4);

    // The log tells the files left out done: none is admitted again.
    runPass(*state);
    runPass(*state);
    QCOMPARE(runCount(record()), 7);
    QCOMPARE(state->files().size(), 3);
    QCOMPARE(state->leftOutRows(), 4);
    QCOMPARE(sqlRows(dbPath(), "SELECT COUNT(*) FROM File_Process_Details"), QList<QStringList>{{"7"}});
}

void TestWatchRowLimit::rowsNotDoneStayWhateverTheLimit_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("failed") << "failed";
    QTest::newRow("completed, its record not taken by the log") << "unrecorded";
}

void TestWatchRowLimit::rowsNotDoneStayWhateverTheLimit()
{
    QFETCH(QString, situation);
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    auto state = makeState();
    // With no row allowed, only the state of the file can keep its row in the list.
    state->setRowLimit(0);
    if (situation == u"failed") {
        // A folder cannot be made below a plain file, so the output directory is unusable and the
        // encryption fails.
        QVERIFY(writeFile(m_dir->filePath("blocked"), "a plain file where a folder should be"));
        state->setOutputDirectory(m_dir->filePath("blocked/out"));
    } else {
        // The trigger aborts every insert, so the file gets encrypted but the log holds no record
        // of it.
        QVERIFY(sqlExec(dbPath(), "CREATE TRIGGER refuse BEFORE INSERT ON File_Process_Details "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    runPass(*state);
    runPass(*state);
    runPass(*state);
    const QString expected = situation == u"failed" ? "a.mp4 failed" : "a.mp4 completed";
    QCOMPARE(namesAndStatuses(state->files()), QStringList{expected});
    QCOMPARE(state->leftOutRows(), 0);

    // Once it is done and in the log, the row goes and the file stays done.
    if (situation == u"failed") {
        // The plain file has to go first, as it occupies the name of the folder made next.
        QVERIFY(QFile::remove(m_dir->filePath("blocked")));
        QVERIFY(QDir().mkpath(m_dir->filePath("blocked/out")));
    } else {
        QVERIFY(sqlExec(dbPath(), "DROP TRIGGER refuse;"));
    }
    for (int pass = 0; pass < 3; ++pass)
        runPass(*state);
    QVERIFY(state->files().isEmpty());
    QCOMPARE(state->leftOutRows(), 1);
    QCOMPARE(sqlRows(dbPath(), "SELECT file_path FROM File_Process_Details"), QList<QStringList>{{file("12_A/a.mp4")}});
    for (int pass = 0; pass < 3; ++pass)
        runPass(*state);
    QVERIFY(state->files().isEmpty());
    // One run in both cases: the failed attempts added none, and the unrecorded file was logged
    // later without being encrypted again.
    QCOMPARE(runCount(record()), 1);
}

void TestWatchRowLimit::clearingTheListStartsTheCountOver()
{
    auto state = makeState();
    state->setRowLimit(0);
    QVERIFY(writeFile(file("12_A/a.mp4"), "a"));
    runPass(*state);
    runPass(*state);
    runPass(*state);
    QCOMPARE(state->leftOutRows(), 1);
    // Created after the passes, so that the single signal expected is the one from clearing.
    QSignalSpy leftOut(state.get(), &AutoEncryptionState::leftOutRowsChanged);
    state->clearFileList();
    QCOMPARE(state->leftOutRows(), 0);
    QCOMPARE(leftOut.size(), 1);
    QCOMPARE(leftOut.first().first().toInt(), 0);
}

QTEST_GUILESS_MAIN(TestWatchRowLimit)
#include "tst_watchrowlimit.moc"
