/*
 * Checks how the processing log behaves as a SQLite file shared between connections and processes:
 * its journal mode, what readers see during a write, which files stay beside it, and what happens
 * when the folder or file cannot be written. Each test works on a log in a fresh temporary folder,
 * writes through LogSession or SqliteProcessLog, then looks at the same file from a second
 * connection or the sqlite3 command-line tool. The tool runs as a separate process, so it sees
 * only what has really reached the file and takes locks of its own. Scope matters throughout: a
 * connection closes when its object is destroyed, and several checks depend on which one closes
 * last.
 */
#include "Diagnostics.h"
#include "SqliteConnection.h"
#include "SqliteProcessLog.h"
#include "tst_auto_support.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

using namespace korvane;
using namespace korvane::testing;

namespace {

// Tests compare these with the whole list of captured lines, in order, so one extra or missing
// diagnostic fails them.
const QString kMapReady = QStringLiteral("✅ Folder license mapping table is ready");
const QString kRecordsReady = QStringLiteral("✅ File processing record table is ready");

// The sqlite3 command-line tool reading `path` as another program would; its
// standard output, or the reason it failed.
QString sqliteTool(const QString &path, const QString &sql)
{
    // Failures come back as ordinary text rather than failing the test here, so the caller's
    // QCOMPARE shows the reason next to the value it expected.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (tool.isEmpty())
        return QStringLiteral("the sqlite3 command-line tool is missing (Debian package sqlite3)");
    QProcess process;
    process.start(tool, {path, sql});
    // The limit is 30 seconds. The wait also returns false when the process could not be started.
    if (!process.waitForFinished(30000))
        return QStringLiteral("sqlite3 did not finish");
    // Trimming removes the newline after the last row, so a count printed as "1\n" compares equal
    // to "1". Newlines between rows stay, and a statement that returns no rows gives an empty
    // string.
    const QString out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    if (process.exitCode() != 0)
        return QStringLiteral("sqlite3 failed: ") + QString::fromUtf8(process.readAllStandardError()).trimmed();
    return out;
}

// A handle of another copy of the tool that holds the write lock with a
// row it has not committed, until it goes.
struct HeldWrite
{
    // A constructor cannot fail the test, so callers must check `held`. It stays false if the file
    // does not exist, since the open flags do not create it, or if the table is not there yet.
    explicit HeldWrite(const QString &path)
    {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return;
        // In write-ahead mode BEGIN EXCLUSIVE keeps out other writers but lets readers on. With a
        // rollback journal it would shut readers out too, which is what makes this lock a useful
        // probe.
        held =
            sqlite3_exec(
                db,
                "BEGIN EXCLUSIVE; INSERT INTO File_Process_Details (file_name, file_path, profile_id, "
                "license_profile, process_time) VALUES ('late.mp4', '/w/A/late.mp4', '1', 'A', '2026-01-01 00:00:00');",
                nullptr, nullptr, nullptr)
            == SQLITE_OK;
    }
    ~HeldWrite()
    {
        // The rollback comes before the close so that the late.mp4 row never reaches the log.
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // A copy would roll back and close the same handle a second time.
    HeldWrite(const HeldWrite &) = delete;
    HeldWrite &operator=(const HeldWrite &) = delete;
    sqlite3 *db = nullptr;
    bool held = false;
};

// SQLite adds the suffix to the full file name, so "-wal" for log.db means log.db-wal.
bool besideTheLog(const QString &path, const char *suffix)
{
    return QFileInfo::exists(path + QLatin1String(suffix));
}

} // namespace

class TestSqliteConnection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setDiagnosticsToStandardOutput(false); }
    void init();

    void theLogIsKeptInWriteAheadModeWithFullSyncs_data();
    void theLogIsKeptInWriteAheadModeWithFullSyncs();
    void readersGoOnWhileAWriterHoldsATransaction_data();
    void readersGoOnWhileAWriterHoldsATransaction();
    void anotherProgramSeesWhatAPassWroteAndTheOtherWayRound();
    void noFilesAreLeftBesideTheLogOnceItIsClosed();
    void openingAnotherConnectionKeepsThePassesLocks();
    void withoutSharedMemoryTheLogKeepsItsJournalAndSaysSo();
    void aLogInAFolderThatCannotBeWrittenIsStillRead();
    void aLogMadeReadOnlyForAWhileIsWritableAgain();

private:
    QString dbPath() const { return m_dir->filePath(QStringLiteral("log.db")); }
    // Replaced by init() before each test function and each data row. Assigning the new folder
    // deletes the previous one with its contents, so no log carries over between rows.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSqliteConnection::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestSqliteConnection::theLogIsKeptInWriteAheadModeWithFullSyncs_data()
{
    QTest::addColumn<QString>("before");
    QTest::newRow("made by the tool") << "";
    QTest::newRow("made by an older copy with a rollback journal") << "PRAGMA journal_mode=DELETE;";
}

void TestSqliteConnection::theLogIsKeptInWriteAheadModeWithFullSyncs()
{
    QFETCH(QString, before);
    if (!before.isEmpty()) {
        QVERIFY(sqlExec(dbPath(), before + QStringLiteral("CREATE TABLE Other (a TEXT);")));
        QCOMPARE(sqliteTool(dbPath(), QStringLiteral("PRAGMA journal_mode")), QStringLiteral("delete"));
    }
    DiagnosticCapture capture;
    SqliteProcessLog(dbPath()).prepare();
    QCOMPARE(capture.lines(), (QStringList{kMapReady, kRecordsReady}));
    // The mode is the file's: a program that knows nothing of the tool finds it.
    QCOMPARE(sqliteTool(dbPath(), QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
    SqliteConnection connection(dbPath());
    QVERIFY(connection.isOpen());
    QCOMPARE(connection.journalMode(), QStringLiteral("wal"));
    // Unlike the journal mode, the synchronous setting belongs to a connection and is not stored
    // in the file, so it has to be asked of a SqliteConnection and not of the command-line tool.
    SqliteStatement synchronous = connection.prepare("PRAGMA synchronous");
    QCOMPARE(synchronous.step(), SQLITE_ROW);
    QCOMPARE(synchronous.columnInt64(0), 2); // FULL
}

void TestSqliteConnection::readersGoOnWhileAWriterHoldsATransaction_data()
{
    // The value picks the branch in the test. "session" has no comparison of its own and is
    // handled by the final else.
    QTest::addColumn<QString>("reader");
    QTest::newRow("another connection that does not wait") << "connection";
    QTest::newRow("the sqlite3 command-line tool") << "tool";
    QTest::newRow("history") << "history";
    QTest::newRow("a pass's session") << "session";
}

void TestSqliteConnection::readersGoOnWhileAWriterHoldsATransaction()
{
    QFETCH(QString, reader);
    // Seeding creates the table that the writer's INSERT needs and commits the one row readers
    // should find. The session ends before the writer takes its lock.
    LogSession seed(dbPath());
    QVERIFY(seed.session->recordFile({"a.mp4", "/w/A/a.mp4", "1", "A"}));
    seed.session.reset();

    const HeldWrite writer(dbPath());
    QVERIFY(writer.held);
    // Each reader sees what was committed, not the row still being written.
    if (reader == u"connection") {
        // With no waiting time, a read that needed the writer's lock would fail at once instead of
        // being hidden by a retry.
        SqliteConnection connection(dbPath(), std::chrono::milliseconds(0));
        SqliteStatement paths = connection.prepare("SELECT file_path FROM File_Process_Details");
        QVERIFY2(paths.isValid(), qPrintable(connection.errorMessage()));
        QCOMPARE(paths.step(), SQLITE_ROW);
        QCOMPARE(paths.columnText(0), QStringLiteral("/w/A/a.mp4"));
        // The end of the rows after a.mp4 shows that the uncommitted late.mp4 is not visible.
        QCOMPARE(paths.step(), SQLITE_DONE);
    } else if (reader == u"tool") {
        QCOMPARE(sqliteTool(dbPath(), QStringLiteral("SELECT file_path FROM File_Process_Details")),
                 QStringLiteral("/w/A/a.mp4"));
    } else if (reader == u"history") {
        const History history = SqliteProcessLog(dbPath()).history({});
        QVERIFY2(history.readable, qPrintable(history.problem));
        QCOMPARE(history.records.size(), 1);
        QCOMPARE(history.records.first().filePath, QStringLiteral("/w/A/a.mp4"));
    } else {
        // The write lock is still held here, so opening a session must succeed without obtaining
        // it.
        SqliteProcessLog log(dbPath());
        QString problem;
        const std::unique_ptr<ProcessLogSession> session = log.openSession(&problem);
        QVERIFY2(session, qPrintable(problem));
        QVERIFY(session->isFileRecorded("/w/A/a.mp4"));
        QVERIFY(!session->isFileRecorded("/w/A/late.mp4"));
        QCOMPARE(session->recordedFilesBelow("/w/A"), std::optional<QSet<QString>>(QSet<QString>{"/w/A/a.mp4"}));
    }
}

void TestSqliteConnection::anotherProgramSeesWhatAPassWroteAndTheOtherWayRound()
{
    // A watcher's pass holds its connection (and its prepared statements)
    // while another program reads and changes the file.
    LogSession pass(dbPath());
    QVERIFY(pass.session->recordFile({"a.mp4", "/w/A/a.mp4", "1", "A"}));
    QCOMPARE(sqliteTool(dbPath(), QStringLiteral("SELECT file_path FROM File_Process_Details")),
             QStringLiteral("/w/A/a.mp4"));
    DiagnosticCapture capture;
    QCOMPARE(SqliteProcessLog(dbPath()).forget("/w/A/a.mp4"), ForgetResult::removed);
    // The pass has to notice a deletion made through another connection. A prepared statement left
    // unreset after its last use would keep its read transaction open and go on answering from the
    // old snapshot.
    QVERIFY(!pass.session->isFileRecorded("/w/A/a.mp4"));
    // A successful INSERT prints nothing, so an empty result means it worked; a failure would
    // return its error text.
    QCOMPARE(sqliteTool(dbPath(), QStringLiteral("INSERT INTO File_Process_Details (file_name, file_path, profile_id, "
                                                 "license_profile, process_time) VALUES ('b.mp4', '/w/A/b.mp4', '1', "
                                                 "'A', '2026-01-01 00:00:00')")),
             QString());
    QVERIFY(pass.session->isFileRecorded("/w/A/b.mp4"));
    // One row written, one forgotten, one inserted by the tool: 1 - 1 + 1 = 1.
    QCOMPARE(SqliteProcessLog(dbPath()).history({}).records.size(), 1);
}

void TestSqliteConnection::noFilesAreLeftBesideTheLogOnceItIsClosed()
{
    {
        LogSession pass(dbPath());
        QVERIFY(pass.session->recordFile({"a.mp4", "/w/A/a.mp4", "1", "A"}));
        // Confirms that the file exists while the pass is open; otherwise its absence after the
        // block would prove nothing.
        QVERIFY(besideTheLog(dbPath(), "-wal"));
        QVERIFY(SqliteProcessLog(dbPath()).history({}).readable);
    }
    // The last connection folds the write-ahead log into the file: a copy
    // of the file alone holds every record.
    QVERIFY(!besideTheLog(dbPath(), "-wal"));
    QVERIFY(!besideTheLog(dbPath(), "-shm"));
    const QString copy = m_dir->filePath(QStringLiteral("copy.db"));
    QVERIFY(QFile::copy(dbPath(), copy));
    QCOMPARE(sqlRows(copy, QStringLiteral("SELECT file_path FROM File_Process_Details")),
             QList<QStringList>{{"/w/A/a.mp4"}});
}

void TestSqliteConnection::openingAnotherConnectionKeepsThePassesLocks()
{
    // A watcher's pass holds its connection while the same process opens
    // others (the status page, History). Each open must leave the pass's
    // locks on the file in place: without them the next program to close the
    // file takes itself for the last one and removes the write-ahead log
    // under the pass, whose later records then reach no one.
    LogSession pass(dbPath());
    QVERIFY(pass.session->recordFile({"a.mp4", "/w/A/a.mp4", "1", "A"}));
    // On POSIX systems, closing any descriptor of a file drops all the locks the process holds on
    // it through fcntl. Opening and closing a second connection here exercises that case while the
    // pass is still open.
    QVERIFY(SqliteProcessLog(dbPath()).history({}).readable);
    QCOMPARE(sqliteTool(dbPath(), QStringLiteral("SELECT COUNT(*) FROM File_Process_Details")), QStringLiteral("1"));
    QVERIFY(besideTheLog(dbPath(), "-wal"));
    // Written after the tool has closed the file, so it reaches the second tool run only if the
    // write-ahead log is still the one in use.
    QVERIFY(pass.session->recordFile({"b.mp4", "/w/A/b.mp4", "1", "A"}));
    QCOMPARE(sqliteTool(dbPath(), QStringLiteral("SELECT file_path FROM File_Process_Details ORDER BY file_path")),
             QStringLiteral("/w/A/a.mp4\n/w/A/b.mp4"));
}

void TestSqliteConnection::withoutSharedMemoryTheLogKeepsItsJournalAndSaysSo()
{
    // SQLite's dot-file locking gives no shared memory, as some network and
    // user-space file systems do not.
    sqlite3_vfs *plain = sqlite3_vfs_find(nullptr);
    sqlite3_vfs *noSharedMemory = sqlite3_vfs_find("unix-dotfile");
    QVERIFY2(noSharedMemory, "this SQLite has no unix-dotfile file system layer");
    // Registering it as the default makes connections that name no layer use it. The setting
    // covers the whole process, hence the guard below, which also runs when a check returns early;
    // later tests would otherwise inherit it.
    QCOMPARE(sqlite3_vfs_register(noSharedMemory, 1), SQLITE_OK);
    const auto restore = qScopeGuard([plain] { sqlite3_vfs_register(plain, 1); });

    DiagnosticCapture capture;
    SqliteProcessLog log(dbPath());
    log.prepare();
    const QString line =
        QStringLiteral("⚠️ The processing log %1 keeps its delete journal: its file system offers no "
                       "shared memory for a write-ahead log, so each record costs more syncs; keep "
                       "the log on a local disk")
            .arg(dbPath());
    QCOMPARE(capture.lines(), (QStringList{line, kMapReady, kRecordsReady}));
    // Said once; the log works as it always did.
    QString problem;
    const std::unique_ptr<ProcessLogSession> session = log.openSession(&problem);
    QVERIFY2(session, qPrintable(problem));
    QVERIFY(session->recordFile({"a.mp4", "/w/A/a.mp4", "1", "A"}));
    QCOMPARE(capture.count(line), 1);
    QVERIFY(log.history({}).readable);
    // The tool is another process with its own default layer, so this answer comes from the file
    // and not from the layer registered above.
    QCOMPARE(sqliteTool(dbPath(), QStringLiteral("PRAGMA journal_mode")), QStringLiteral("delete"));
}

void TestSqliteConnection::aLogInAFolderThatCannotBeWrittenIsStillRead()
{
    if (::geteuid() == 0)
        QSKIP("permissions do not stop the superuser from writing to a folder");
    const QString folder = m_dir->filePath(QStringLiteral("kept"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/log.db");
    {
        // Closing this session before the folder is locked lets SQLite fold in and remove its side
        // files while it still can.
        LogSession pass(path);
        QVERIFY(pass.session->recordFile({"a.mp4", "/w/A/a.mp4", "1", "A"}));
    }
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
    // Write permission must return even after a failed check, or the temporary folder could not
    // delete what is inside.
    const auto writable = qScopeGuard([&] { ::chmod(QFile::encodeName(folder).constData(), 0755); });
    SqliteProcessLog log(path);
    const History history = log.history({});
    QVERIFY2(history.readable, qPrintable(history.problem));
    QCOMPARE(history.records.size(), 1);
    QVERIFY(!besideTheLog(path, "-wal"));
    QVERIFY(!besideTheLog(path, "-shm"));
}

void TestSqliteConnection::aLogMadeReadOnlyForAWhileIsWritableAgain()
{
    {
        LogSession pass(dbPath());
        QVERIFY(pass.session->recordFile({"a.mp4", "/w/A/a.mp4", "1", "A"}));
    }
    const QByteArray native = QFile::encodeName(dbPath());
    QCOMPARE(::chmod(native.constData(), 0400), 0);
    const auto writable = qScopeGuard([&] { ::chmod(native.constData(), 0600); });
    // Asks the system directly instead of testing for the superuser, so other privileges that
    // bypass the file mode also lead to a skip.
    if (::access(native.constData(), W_OK) == 0)
        QSKIP("permissions do not stop this user from writing to a file");
    // Another program reads it meanwhile, and leaves its files beside it.
    QCOMPARE(sqliteTool(dbPath(), QStringLiteral("SELECT COUNT(*) FROM File_Process_Details")), QStringLiteral("1"));
    {
        SqliteProcessLog log(dbPath());
        QCOMPARE(log.history({}).records.size(), 1);
        // A session still opens on the read-only file; it is recording that must report failure.
        const std::unique_ptr<ProcessLogSession> session = log.openSession();
        QVERIFY(session);
        DiagnosticCapture capture;
        QVERIFY(!session->recordFile({"b.mp4", "/w/A/b.mp4", "1", "A"}));
    }
    QCOMPARE(::chmod(native.constData(), 0600), 0);
    // Nothing the read-only time left beside the file keeps it from taking records.
    LogSession pass(dbPath());
    QVERIFY(pass.session->recordFile({"b.mp4", "/w/A/b.mp4", "1", "A"}));
    // a.mp4 from the start plus b.mp4 just now gives 2; the refused attempt at b.mp4 left no row.
    QCOMPARE(SqliteProcessLog(dbPath()).history({}).records.size(), 2);
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestSqliteConnection)
#include "tst_sqliteconnection.moc"
